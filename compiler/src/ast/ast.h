// ast.h — The syntax tree of one parsed source file: the one representation
// every phase after the parser reads. The parser builds one `Program` per
// file; constant substitution and the `using` rewrite build changed copies
// that share the unchanged subtrees. Nothing here checks or types anything.
//
// Design: every node lives in an `Arena` (bump allocation, no destructors), so
// building is cheap and releasing a tree never recurses however deep it is.
// Names are interned `Str` slices of arena memory; children are `Span`s
// (pointer + length) into arena memory, never owning containers. All payload
// types are trivially copyable and trivially destructible. Nodes are
// immutable once the builder hands them out; a phase that wants a changed
// tree makes new nodes in its own arena and keeps the old arena alive
// (`Arena::keep`).
//
// Node ids: handed out per file from 1 in creation order (the parser's
// counter; `${...}` segments continue it). Ids of dropped nodes are not
// reused, so there are small gaps, but every id is below `Program::id_limit`:
// later phases key side tables by `std::vector<T>(prog.id_limit)`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lexer/lexer.h"

namespace Ast {

using NodeId = int32_t;

// A line and a column, both from 1, the column in bytes.
struct Pos {
  int32_t line;
  int32_t col;
  friend bool operator==(Pos a, Pos b) { return a.line == b.line && a.col == b.col; }
};

// A byte string in arena memory (names are interned, so equal names of one
// arena share storage; compare by content anyway). May hold NUL bytes.
// Trivial on purpose: it sits inside the node unions.
struct Str {
  const char* ptr;
  uint32_t len;

  std::string_view sv() const { return std::string_view(ptr ? ptr : "", len); }
  operator std::string_view() const { return sv(); }
  std::string str() const { return std::string(sv()); }
  const char* data() const { return ptr ? ptr : ""; }
  size_t size() const { return len; }
  bool empty() const { return len == 0; }
  friend bool operator==(Str a, Str b) { return a.sv() == b.sv(); }
  friend bool operator==(Str a, std::string_view b) { return a.sv() == b; }
  friend bool operator<(Str a, Str b) { return a.sv() < b.sv(); }
};

// A read-only run of T in arena memory, in source order unless said otherwise.
template <class T>
struct Span {
  const T* ptr;
  uint32_t len;

  const T* begin() const { return ptr; }
  const T* end() const { return ptr + len; }
  size_t size() const { return len; }
  bool empty() const { return len == 0; }
  const T& operator[](size_t i) const { return ptr[i]; }
  const T& front() const { return ptr[0]; }
  const T& back() const { return ptr[len - 1]; }
};

struct Expr;
struct Stmt;
struct FieldTy;

// ---------------------------------------------------------------- types

// The written form of a type, in the case order of the language.
enum class FieldTyKind : uint8_t { Named, Ref, Multi, Map, Backlink, Nullable, Actor };

// Payload by kind:
//   Named     name (may hold one dot: "json.Value")
//   Ref       name = class name
//   Multi     name = element type name
//   Map       name = key type name, name2 = value type name
//   Backlink  name = class name, name2 = field name
//   Nullable  inner (any other case; Nullable(Nullable ..) only from `fn f() ? -> ?T`)
//   Actor     name = message type name
struct FieldTy {
  FieldTyKind kind;
  Str name;
  Str name2;
  const FieldTy* inner;  // Nullable only, else null
};

// Parameter convention: none, `mut`, `take`.
enum class Conv : uint8_t { Borrow, Mut, Take };

struct Param {
  NodeId id;
  Pos pos;  // first token: `mut`, `take` or the name
  Str name;
  Conv conv;
  const FieldTy* ty;
};

struct Sig {
  NodeId id;
  Pos pos;  // the `fn` keyword
  Str name;
  Span<Param> params;
  const FieldTy* ret;  // null when no `->` was written
};

// ---------------------------------------------------------------- expressions

enum class BinOp : uint8_t {
  Add, Sub, Mul, Div, Mod, Concat, Eq, Neq, Lt, Le, Gt, Ge, And, Or,
  BitAnd, BitOr, BitXor, Shl, Shr,
};
inline constexpr int binop_count = 19;

enum class UnOp : uint8_t { Neg, Not };

// The 21 payload cases in their fixed order (0-20), then Nil and EmptyMap.
enum class ExprKind : uint8_t {
  IntLit, FloatLit, StrLit, BoolLit, Ident, Field, Index, Call, Unary, Binary,
  Ctor, DbStub, Insert, Delete, Interp, Switch, Spawn, List, As, Try, Query,
  Nil, EmptyMap,
};

// One `name: value` entry of a constructor, insert or spawn literal.
struct FieldInit {
  Str name;
  const Expr* value;
  Pos pos;  // the field name, where a diagnostic about the name points
};

// A switch arm. A case value written `Variant(a, b)` is a Call that later
// phases read as a payload-binding pattern. A default arm has no values.
struct Arm {
  Pos pos;  // the `case` or `default` keyword
  Span<const Expr*> values;
  bool is_default;
  Span<const Stmt*> body;
};

enum class QuerySourceKind : uint8_t { Table, Navigation };

struct QuerySource {
  QuerySourceKind kind;
  Str table;         // Table: the class name
  const Expr* expr;  // Navigation: the source expression
};

// `from var in source {where c} [group g by key into name] [order by key
// [desc]] [take n] select e`. The Query expression carries the node id.
struct Query {
  Str var;
  QuerySource source;
  Span<const Expr*> wheres;
  // group: present when group_key is non-null (the grouped element itself is
  // parsed and discarded)
  Str group_name;
  const Expr* group_key;
  // order: present when order_key is non-null
  const Expr* order_key;
  bool order_desc;
  const Expr* take;  // null when absent
  const Expr* select;
  Pos pos;  // the `from` word
};

struct ExprField { const Expr* obj; Str name; };
struct ExprIndex { const Expr* obj; const Expr* index; };
struct ExprCall { const Expr* callee; Span<const Expr*> args; };
struct ExprUnary { UnOp op; const Expr* operand; };
struct ExprBinary { BinOp op; const Expr* lhs; const Expr* rhs; };
struct ExprCtor { Str cls; Span<FieldInit> fields; };  // Ctor, Insert, Spawn
struct ExprSwitch { const Expr* subject; Span<Arm> arms; };
struct ExprAs { const Expr* expr; const FieldTy* ty; Pos ty_pos; };  // ty_pos: the type after `as`
struct ExprTry { const Expr* expr; Str var; Span<const Stmt*> handler; };

// An expression node. Read the union member named for `kind`:
//   IntLit int_val · FloatLit float_val · StrLit str_val · BoolLit bool_val
//   Ident ident (also `self`) · Field field · Index index · Call call
//   (a method call is a Call whose callee is a Field) · Unary unary ·
//   Binary binary · Ctor / Insert / Spawn ctor · DbStub tokens (raw, as
//   lexed) · Delete / Interp inner · Switch switch_ · List items · As as ·
//   Try try_ · Query query · Nil, EmptyMap nothing.
// The payload is at most 24 bytes, so a node is 40: the two larger forms,
// rare next to names and operators, sit behind a pointer (ctor, try_).
struct Expr {
  NodeId id;
  ExprKind kind;
  Pos pos;
  union {
    int64_t int_val;
    double float_val;
    Str str_val;
    bool bool_val;
    Str ident;
    ExprField field;
    ExprIndex index;
    ExprCall call;
    ExprUnary unary;
    ExprBinary binary;
    const ExprCtor* ctor;
    Span<Lexer::Token> tokens;
    const Expr* inner;
    ExprSwitch switch_;
    Span<const Expr*> items;
    ExprAs as;
    const ExprTry* try_;
    const Query* query;
  };
};
static_assert(sizeof(Expr) <= 40, "expression nodes are the bulk of a tree");

// ---------------------------------------------------------------- statements

// Eight payload cases in their fixed order (0-7), then Break and Continue.
enum class StmtKind : uint8_t {
  Let, Assign, If, While, For, Return, ExprStmt, DoWhile, Break, Continue,
};

struct StmtLet { Str name; const FieldTy* ty; const Expr* value; };  // ty null: none written
struct StmtAssign { const Expr* target; const Expr* value; };
// An `else if` is an else part holding exactly one If statement.
struct StmtIf {
  const Expr* cond;
  Span<const Stmt*> then_body;
  bool has_else;
  Pos else_pos;  // the `else` keyword
  Span<const Stmt*> else_body;
};
struct StmtWhile { const Expr* cond; Span<const Stmt*> body; };
struct StmtFor {
  Str name;
  bool has_second;
  Str second;  // `for k, v in e`: v
  const Expr* iterable;
  Span<const Stmt*> body;
};
struct StmtDoWhile { Span<const Stmt*> body; const Expr* cond; };

// A statement node. Read the union member named for `kind`:
//   Let let · Assign assign (`t op= e` is Assign(t, Binary(op, t', e))) ·
//   If if_ · While while_ · For for_ · Return ret (null: bare `return`) ·
//   ExprStmt expr · DoWhile do_while · Break, Continue nothing.
struct Stmt {
  NodeId id;
  StmtKind kind;
  Pos pos;
  union {
    StmtLet let;
    StmtAssign assign;
    StmtIf if_;
    StmtWhile while_;
    StmtFor for_;
    const Expr* ret;
    const Expr* expr;
    StmtDoWhile do_while;
  };
};

// ---------------------------------------------------------------- declarations

enum class FieldDefaultKind : uint8_t { Now, Tokens };

// A field default: `now()` / `now`, or any other default kept unparsed as
// its raw tokens (up to the end of the field; may be empty).
struct FieldDefault {
  FieldDefaultKind kind;
  Span<Lexer::Token> tokens;  // Tokens only
};

struct Field {
  NodeId id;
  Pos pos;  // the field name
  Str name;
  const FieldTy* ty;
  const FieldDefault* default_;  // null: no default
  Span<Str> annotations;         // `@name` after the type, without arguments
  bool pub_read;                 // declared `pub(read)`
};

// Functions, methods: the five fields of their Sig, then the body. Free
// functions have is_static false; class methods always have pub false.
struct Method {
  NodeId id;
  Pos pos;
  Str name;
  Span<Param> params;
  const FieldTy* ret;  // null when no `->` was written
  Span<const Stmt*> body;
  bool pub;
  bool is_static;
};

// `const NAME = literal`: value is an IntLit, FloatLit, StrLit or BoolLit
// (a `-` before a number is folded into the literal).
struct ConstDecl {
  NodeId id;
  Pos pos;  // the `const` keyword
  Str name;
  const Expr* value;
};

struct TableCfg {
  bool has_name;
  Str name;                  // the `name:` argument
  Span<Span<Str>> indexes;   // one entry per `index:` argument, columns in order
};

// `class`, record `type` and `typedef` declarations. A typedef has is_class
// false, gc false, no table, no methods and no consts.
struct ClassDecl {
  NodeId id;
  Pos pos;
  Str name;
  bool is_class;
  bool is_typedef;
  bool gc;                // false as parsed; printed by the dump when true
  const TableCfg* table;  // null: no @table
  Span<Field> fields;
  Span<Method> methods;   // instance and static, in source order
  Span<ConstDecl> consts; // `const` and `static const`
  bool pub;
};

struct InterfaceDecl {
  NodeId id;
  Pos pos;
  Str name;
  Span<Sig> sigs;
  bool pub;
};

struct UseDecl {
  NodeId id;
  Pos pos;  // the `use` or `using` keyword
  Span<Str> path;
  bool using_;  // `using` rather than `use`
};

struct PayloadField {
  Str name;
  const FieldTy* ty;
};

struct Variant {
  Pos pos;  // the variant name
  Str name;
  Span<PayloadField> payload;  // empty for `A` and `A()`
};

struct UnionDecl {
  NodeId id;
  Pos pos;  // the `type` keyword
  Str name;
  Span<Variant> variants;  // at least one
  bool pub;
};

enum class DeclKind : uint8_t { Class, Interface, Fn, Use, Const, Union };

// A top-level declaration: read the pointer named for `kind`.
struct Decl {
  DeclKind kind;
  union {
    const ClassDecl* class_;
    const InterfaceDecl* interface;
    const Method* fn;
    const UseDecl* use;
    const ConstDecl* const_;
    const UnionDecl* union_;
  };

  NodeId id() const;
  Pos pos() const;
  Str name() const;  // empty for Use
};

// ---------------------------------------------------------------- arena

// Owns the memory of the nodes built in it. Allocation is a bump pointer in
// large blocks; nothing is destructed one by one. Raw token lists (field
// defaults, data-base stubs) are copied in with their payloads, so they view
// arena memory only. An arena may keep other arenas alive (a rewritten tree
// shares subtrees of the original).
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // A zero-initialised T, valid as long as the arena.
  template <class T>
  T* make() {
    static_assert(std::is_trivially_destructible_v<T>, "arena types are never destructed");
    void* p = alloc(sizeof(T), alignof(T));
    return new (p) T();
  }
  // A copy of `v` in arena memory.
  template <class T>
  Span<T> copy(const std::vector<T>& v) {
    static_assert(std::is_trivially_copyable_v<T>, "arena spans hold trivial values");
    if (v.empty()) return Span<T>{nullptr, 0};
    T* p = static_cast<T*>(alloc(sizeof(T) * v.size(), alignof(T)));
    std::memcpy(static_cast<void*>(p), v.data(), sizeof(T) * v.size());
    return Span<T>{p, static_cast<uint32_t>(v.size())};
  }
  // A copy of raw tokens whose payloads (texts, parts) are copied too.
  Span<Lexer::Token> tokens(const std::vector<Lexer::Token>& toks);

  // An interned name: equal texts give the same storage.
  Str intern(std::string_view s);
  // A copy of arbitrary text (literal contents), not interned.
  Str text(std::string_view s);

  Expr* expr(ExprKind kind, NodeId id, Pos pos);
  Stmt* stmt(StmtKind kind, NodeId id, Pos pos);

  void keep(std::shared_ptr<Arena> other) { kept_.push_back(std::move(other)); }

  // Bytes handed out so far (for benchmarks and tests).
  size_t bytes_used() const { return used_; }

 private:
  void* alloc(size_t size, size_t align);

  std::vector<char*> blocks_;                          // from operator new
  std::vector<std::pair<char*, size_t>> mapped_;       // large blocks, mapped
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t used_ = 0;
  size_t next_block_ = 4 * 1024;  // size of the next block; doubles up to a cap
  // An interned name and its hash's low 32 bits (compared before the bytes);
  // ptr null: an empty slot.
  struct InternSlot {
    const char* ptr;
    uint32_t len;
    uint32_t hash;
  };
  std::vector<InternSlot> intern_slots_;  // open addressing, power-of-two size
  size_t intern_count_ = 0;
  std::vector<std::shared_ptr<Arena>> kept_;
};

// ---------------------------------------------------------------- program

// One file's tree. Copying a Program copies the handle, not the tree.
struct Program {
  Span<Decl> decls;  // in source order
  // One more than the largest node id in the tree: side tables indexed by
  // node id have this size.
  NodeId id_limit = 1;
  std::shared_ptr<Arena> arena;  // owns every node reachable from decls
};

// A block's value: its last statement's expression when that statement is
// an expression, else null.
inline const Expr* block_value(Span<const Stmt*> body) {
  return !body.empty() && body.back()->kind == StmtKind::ExprStmt ? body.back()->expr : nullptr;
}

// The arms whose is_default is false in written order, then the default arms
// in written order (a stable partition). The ownership pass and the emitter
// both walk switch arms in this order.
std::vector<Arm> switch_lowering_order(Span<Arm> arms);
std::vector<Arm> switch_lowering_order(const std::vector<Arm>& arms);

}  // namespace Ast

template <>
struct std::hash<Ast::Str> {
  size_t operator()(Ast::Str s) const { return std::hash<std::string_view>()(s.sv()); }
};
