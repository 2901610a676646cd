// types.h — The type checker and module system. Collects each file's
// declarations into a symbol_env, checks names across files and modules, and
// types every expression of every body, reporting KS-E2xx/KS-W2xx
// diagnostics. There is no typed tree: the checker records each
// expression's type in a side table by node id (ExprTypes), which the
// ownership pass, collector inference and emitter read instead of typing
// again; they fall back on the helpers declared here only for nodes the
// table leaves out. All maps that can reach output are ordered (byte order).
//
// Layout (each section below names the file that defines it): env.cpp (typ,
// conversions, lookups, merging), library.cpp (built-in records, library
// member and builtin tables), declare.cpp (declaration collection, type-name
// test), relations.cpp (equality, conformance, nil facts, builtin argument
// check), walk.cpp (the program walk), modules.cpp (module tables and checks,
// free-function resolution, the table of `using` rewrites), check_*.cpp
// (expression, switch, statement and call typing; their private context
// lives in check.h), using.cpp (apply_using_rewrites).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "diag/diag.h"

namespace Types {

// ---------------------------------------------------------------------------
// Containers

// Ordered string map (increasing byte order of the key); std::less<> allows
// lookups by string_view without building a string.
template <class V>
using StringMap = std::map<std::string, V, std::less<>>;
using StringSet = std::set<std::string, std::less<>>;

// A hash for short names (FNV-1a), transparent so that a hash map keyed by
// std::string is searched by string_view without building a string. Only
// for lookups: a container iterated for output must be ordered instead.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
template <class V>
using NameHashMap = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// ---------------------------------------------------------------------------
// The checker's type

enum class TypKind : uint8_t { TVoid, TNamed, TNullable, TMulti, TMap, TRef, TActor };

// A checker type. Immutable once built; inner types are shared.
//   TVoid      no payload
//   TNamed     name: a scalar, class, record, union, interface or dotted stdlib type
//   TNullable  inner: the type under the '?'
//   TMulti     inner: the element type
//   TMap       inner: the key type, value: the value type
//   TRef       name: the class
//   TActor     name: the message type
struct Typ {
  TypKind kind = TypKind::TVoid;
  std::string name;
  std::shared_ptr<const Typ> inner;
  std::shared_ptr<const Typ> value;

  static Typ void_();
  static Typ named(std::string n);
  static Typ nullable(Typ t);
  static Typ multi(Typ elem);
  static Typ map(Typ key, Typ val);
  static Typ ref(std::string cls);
  static Typ actor(std::string msg);

  bool is_void() const { return kind == TypKind::TVoid; }
  bool is_named() const { return kind == TypKind::TNamed; }
  bool is_named(std::string_view n) const { return kind == TypKind::TNamed && name == n; }
  bool is_nullable() const { return kind == TypKind::TNullable; }
  bool is_multi() const { return kind == TypKind::TMulti; }
  bool is_map() const { return kind == TypKind::TMap; }
  bool is_ref() const { return kind == TypKind::TRef; }
  bool is_actor() const { return kind == TypKind::TActor; }
  // TNullable/TMulti inner type, TMap key type. Only valid for those kinds.
  const Typ& elem() const { return *inner; }
  const Typ& key() const { return *inner; }
  const Typ& val() const { return *value; }
};

// Structural equality (kind, names, inner types).
bool operator==(const Typ& a, const Typ& b);
inline bool operator!=(const Typ& a, const Typ& b) { return !(a == b); }

using OptTyp = std::optional<Typ>;

// ---------------------------------------------------------------------------
// Symbol environment

// The records below point into the syntax trees they were collected from
// (written types, bodies, defaults): they are valid while those programs'
// arenas live, which is the whole run. Built-in records point at static text.

struct ParamInfo {
  std::string name;
  const Ast::FieldTy* ty = nullptr;
  Ast::Conv conv = Ast::Conv::Borrow;
};

using Body = Ast::Span<const Ast::Stmt*>;

// Name -> position of the first entry of that name in a list of members
// (fields, methods, signatures), so that a lookup in a class of many members
// is not a walk over all of them. A lookup trusts it only while the list
// still has the length it was built for; otherwise it walks the list.
struct NameIndex {
  NameHashMap<uint32_t> first;
  size_t built_for = ~size_t(0);
};

struct FieldInfo {
  std::string name;
  const Ast::FieldTy* ty = nullptr;
  const Ast::FieldDefault* default_value = nullptr;  // null: no default written
  // Annotation words in source order; "pub_read" first when declared pub(read).
  std::vector<std::string> annotations;
  bool has_annotation(std::string_view a) const {
    for (const auto& s : annotations)
      if (s == a) return true;
    return false;
  }
};

struct MethodInfo {
  std::string name;
  std::vector<ParamInfo> params;
  const Ast::FieldTy* ret = nullptr;  // null: no result declared
  Body body{nullptr, 0};
  bool is_static = false;
  int id = 0;
  Ast::Pos pos{0, 0};
};

struct ClassInfo {
  std::string name;
  bool is_class = false;    // `class`; false for records, typedefs, built-in records
  bool is_typedef = false;  // typedef records and built-in records
  bool gc = false;          // @gc written on the declaration
  const Ast::TableCfg* table = nullptr;  // null: no @table
  std::vector<FieldInfo> fields;
  std::vector<MethodInfo> methods;
  NameIndex field_index;    // of `fields` (index_members)
  NameIndex method_index;   // of `methods` (index_members)
  int id = -1;              // node_id; -1 for built-in records
  Ast::Pos pos{0, 0};       // line 0, column 0 for built-in records
  bool pub = false;         // true for built-in records
};

struct FnInfo {
  std::string name;
  std::vector<ParamInfo> params;
  const Ast::FieldTy* ret = nullptr;
  Body body{nullptr, 0};
  int id = 0;
  Ast::Pos pos{0, 0};
  bool pub = false;
};

struct SigInfo {
  std::string name;
  std::vector<ParamInfo> params;
  const Ast::FieldTy* ret = nullptr;
  Ast::Pos pos{0, 0};
  int id = 0;
};

struct InterfaceInfo {
  std::string name;
  std::vector<SigInfo> sigs;
  NameIndex sig_index;  // of `sigs` (index_members)
  int id = 0;
  Ast::Pos pos{0, 0};
  bool pub = false;
};

struct VariantInfo {
  std::string name;
  std::vector<std::pair<std::string, const Ast::FieldTy*>> payload;  // empty: no payload
  int index = 0;        // 0-based position in the union's declaration
  Ast::Pos pos{0, 0};   // the variant name's position
};

struct UnionInfo {
  std::string name;
  std::vector<VariantInfo> variants;
  NameIndex variant_index;  // of `variants` (index_members)
  bool has_payload = false;
  int id = 0;
  Ast::Pos pos{0, 0};
  bool pub = false;
};

struct VariantRef {
  const UnionInfo* un = nullptr;
  const VariantInfo* variant = nullptr;
  explicit operator bool() const { return un != nullptr; }
};

// The unions of an environment by name (an ordered map, used like one),
// which also answers which union a variant name belongs to: the first in
// name order that declares it. That index is built on the first such
// question after a change, and any non-const access counts as a change, so
// a program with many variants and many variant uses stays linear.
class UnionMap {
 public:
  using Map = StringMap<UnionInfo>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using value_type = Map::value_type;

  UnionMap() = default;
  UnionMap(const UnionMap& o) : map_(o.map_) {}
  UnionMap(UnionMap&& o) noexcept : map_(std::move(o.map_)) { o.changed(); }
  UnionMap& operator=(const UnionMap& o) {
    map_ = o.map_;
    changed();
    return *this;
  }
  UnionMap& operator=(UnionMap&& o) noexcept {
    map_ = std::move(o.map_);
    changed();
    o.changed();
    return *this;
  }

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  template <class K>
  const_iterator find(const K& k) const { return map_.find(k); }
  template <class K>
  size_t count(const K& k) const { return map_.count(k); }
  template <class K>
  const UnionInfo& at(const K& k) const { return map_.at(k); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  iterator begin() { return changed(), map_.begin(); }
  iterator end() { return changed(), map_.end(); }
  template <class K>
  iterator find(const K& k) { return changed(), map_.find(k); }
  template <class K>
  UnionInfo& at(const K& k) { return changed(), map_.at(k); }
  UnionInfo& operator[](const std::string& k) { return changed(), map_[k]; }
  template <class... A>
  std::pair<iterator, bool> emplace(A&&... a) { return changed(), map_.emplace(std::forward<A>(a)...); }
  std::pair<iterator, bool> insert(const value_type& v) { return changed(), map_.insert(v); }
  template <class K>
  size_t erase(const K& k) { return changed(), map_.erase(k); }

  VariantRef find_variant(std::string_view variant) const;

 private:
  void changed() {
    built_ = false;
    index_.clear();
  }
  Map map_;
  // Variant name (viewing VariantInfo::name in map_) -> first holder.
  mutable std::map<std::string_view, VariantRef> index_;
  mutable bool built_ = false;
};

// The classes, interfaces, free functions and unions of a file, a module or
// the whole program, and the garbage-collected classes (empty until inference).
struct SymbolEnv {
  StringMap<ClassInfo> classes;
  StringMap<InterfaceInfo> interfaces;
  StringMap<FnInfo> fns;
  UnionMap unions;
  StringSet traced;
};

// Module path ("." for the root directory, "a/b" otherwise) → the module's
// symbols: the merge of its own files' tables. Ordered, so every walk over it
// is deterministic.
using ModuleTable = std::map<std::string, SymbolEnv, std::less<>>;

// Maps a file path to its module path (the driver's module-of-file function).
using ModuleOf = std::function<std::string(const std::string&)>;

// One `use` or `using` declaration.
struct UseEdge {
  Ast::Pos pos{0, 0};
  std::string alias;              // last path segment; "" for an empty path
  std::vector<std::string> path;
  bool is_stdlib = false;         // exactly one segment naming a stdlib namespace
  bool is_using = false;          // written `using`
};

// A non-stdlib use whose module exists: the edge, its module path and that
// module's table (points into the ModuleTable, which outlives it).
struct UsedModule {
  UseEdge edge;
  std::string module;
  const SymbolEnv* env = nullptr;
};

// ---------------------------------------------------------------------------
// Fixed name lists

extern const char* const builtin_scalar_names[7];  // Int Bool Text Timestamp Id Float Bytes
extern const char* const heap_scalar_names[3];     // Text Bytes json.Value
extern const char* const stdlib_namespaces[6];     // fs proc net time json env
extern const char* const stdlib_scalar_types[1];   // net.Conn
inline constexpr const char* json_value_name = "json.Value";
inline constexpr const char* error_record_name = "Error";

// ---------------------------------------------------------------------------
// Conversions and names (env.cpp)

Typ typ_of_field_ty(const Ast::FieldTy& ft);
// The written form of t, built in `arena` (names copied); null when t has none.
const Ast::FieldTy* field_ty_of_typ(const Typ& t, Ast::Arena& arena);
// Whether field_ty_of_typ gives a written type for t (not for a container of
// containers); answered in the depth of t's `?` chain, not in its size.
bool has_field_ty(const Typ& t);
// Structural equality of written types (kinds and names).
bool field_ty_equal(const Ast::FieldTy& a, const Ast::FieldTy& b);
// A written `Named` type over static text (the name must outlive it).
Ast::FieldTy named_field_ty(const char* static_name);
std::string typ_label(const Typ& t);
// A type's label with its element types ("multi Int", "map<Text, Int>"):
// different types have different long labels (check_expr.cpp).
std::string long_label(const Typ& t);
std::string path_str(const std::vector<std::string>& path);

bool is_builtin_scalar(std::string_view name);
bool is_heap_scalar(std::string_view name);
enum class NumWorld { None, Int, Float };
NumWorld numeric_world(std::string_view name);
bool is_stdlib_module(std::string_view name);
bool is_stdlib_scalar_type(std::string_view name);

// ---------------------------------------------------------------------------
// Lookups (env.cpp)

// First union in name order holding a variant of that name.
VariantRef find_variant(const SymbolEnv& env, std::string_view variant);
VariantRef find_variant_in(const UnionMap& unions, std::string_view variant);
// The first static method of that name, or null.
const MethodInfo* static_method_of(const SymbolEnv& env, std::string_view cls,
                                   std::string_view method);
// First method of that name (static or not), or null; first signature, or null.
const MethodInfo* method_of(const ClassInfo& cls, std::string_view method);
const SigInfo* sig_of(const InterfaceInfo& iface, std::string_view sig);
const FieldInfo* field_of(const ClassInfo& cls, std::string_view field);
// Builds the name indexes of a class's fields and methods, of an interface's
// signatures, once the lists are complete.
void index_members(ClassInfo& cls);
void index_members(InterfaceInfo& iface);
void index_members(UnionInfo& un);
// The first variant of `un` named `name`, or null.
const VariantInfo* variant_of(const UnionInfo& un, std::string_view name);
bool is_gc_class(const SymbolEnv& env, std::string_view cls);
std::vector<UseEdge> uses_of_program(const Ast::Program& prog);

// The one rule from a type to the image's value_kind (ks_image.h), or the
// compiler-internal NULLABLE, which no image holds.
inline constexpr int NULLABLE = 8;
int ksb_kind_of_typ(const SymbolEnv& env, const Typ& t);

// Folds the list from its first element; the earlier environment wins a name;
// traced sets are unioned.
SymbolEnv merge_syms_for_module(const std::vector<const SymbolEnv*>& envs);
SymbolEnv merge_syms_for_module(const std::vector<SymbolEnv>& envs);

// ---------------------------------------------------------------------------
// Built-in library tables (library.cpp). The member and signature tables
// are views of the builtin table's rows (builtins.h).

struct BuiltinRecord {
  const char* name;
  std::vector<std::pair<const char*, const char*>> fields;  // (field, Named type)
};
// Error, Stat, TimeParts, Proc, in that order.
const std::vector<BuiltinRecord>& builtin_records();
const BuiltinRecord* builtin_record(std::string_view name);

struct StdlibMember {
  const char* module;
  const char* member;
  int arity;
  int builtin_id;
  OptTyp result;       // none: no value, or typed elsewhere (json.decode)
  const char* record;  // built-in record the call needs, or nullptr
};
const std::vector<StdlibMember>& stdlib_members();
const StdlibMember* stdlib_member(std::string_view module, std::string_view member);

// Requirement on one builtin argument.
enum BuiltinReq : int {
  REQ_TEXT = 0, REQ_INTLIKE = 1, REQ_FLOAT = 2, REQ_BYTES = 3, REQ_MULTI = 4,
  REQ_MAP = 5, REQ_CONTAINER = 6, REQ_ANY = 7
};
const char* req_label(int req);
struct BuiltinSig {
  const char* name;
  int arity;
  std::vector<int> reqs;
};
const std::vector<BuiltinSig>& builtin_sigs();
const BuiltinSig* builtin_sig(std::string_view name);

// The four built-in records added to `classes` where the name is free.
SymbolEnv with_builtin_records(SymbolEnv env);
// Static result of a builtin call; first_arg is the first argument's type.
OptTyp builtin_confident_ret(std::string_view name, const OptTyp& first_arg);

struct CallReceiver {
  std::string cls;
  OptTyp reply;  // the `receive` result converted; none when it declares none
};
// Classes whose first `receive` takes exactly one parameter of type TNamed msg;
// decreasing class-name order.
std::vector<CallReceiver> call_receivers(const StringMap<ClassInfo>& classes,
                                         std::string_view msg);
bool call_reply_scalar(const Typ& t);
OptTyp call_reply_typ(const StringMap<ClassInfo>& classes, std::string_view msg);

// ---------------------------------------------------------------------------
// Declarations and type names (declare.cpp)

// The file's own symbols; reports KS-E215 for duplicates within the file and
// for a class that shadows a built-in record with different fields.
SymbolEnv collect_declarations(const std::string& file, const Ast::Program& prog,
                               Diag::Collector& diag);
void report_duplicate_decl(Diag::Collector& diag, const std::string& file,
                           std::string_view kind, std::string_view name, Ast::Pos dup,
                           Ast::Pos first);
// The same with the first declaration in another file.
void report_duplicate_decl(Diag::Collector& diag, const std::string& file,
                           std::string_view kind, std::string_view name, Ast::Pos dup,
                           const std::string& first_file, Ast::Pos first);
bool is_known_type_name(const SymbolEnv& env, std::string_view name);
// The Named name under any Nullable layers; none for other forms.
std::optional<std::string_view> scalar_name_of(const Ast::FieldTy& ft);
void check_field_types(const std::string& file, const SymbolEnv& env, Diag::Collector& diag,
                       const Ast::Program& prog);
// KS-E225 at `at` for every name in the written type that nothing declares.
void test_type_names(const std::string& file, const SymbolEnv& env, Diag::Collector& diag,
                     const Ast::FieldTy* ty, Ast::Pos at);
std::string unknown_type_msg(std::string_view name);

// ---------------------------------------------------------------------------
// Relations (relations.cpp)

using LocalMap = StringMap<Typ>;

const Typ& unwrap_nullable(const Typ& t);
bool is_nullable(const Typ& t);
bool typ_equal(const SymbolEnv& env, const Typ& a, const Typ& b);
bool record_shapes_equal(const SymbolEnv& env, std::string_view a, std::string_view b);
// True when instance method M may stand for signature S in an interface's
// table: not static, and the same parameter count, conventions and types and
// the same result. A call through the interface passes and takes values as
// S says, so any difference would hand the method values of another kind.
bool method_meets_sig(const MethodInfo& m, const SigInfo& s);
// Name of the first interface signature the class does not meet; none if it satisfies.
std::optional<std::string> class_satisfies(const ClassInfo& cls, const InterfaceInfo& iface);
// Whether every signature of `want` is one of `given`'s (same parameters,
// conventions and result), so that a value of `given` may stand for `want`.
bool iface_covers(const InterfaceInfo& given, const InterfaceInfo& want);

struct NilFacts {
  std::vector<std::string> then_names;
  std::vector<std::string> else_names;
};
NilFacts nil_facts(const Ast::Expr& cond);
LocalMap narrow_env(const std::vector<std::string>& names, LocalMap m);
LocalMap unnarrow_env(const std::vector<std::string>& names, const LocalMap& earlier,
                      LocalMap current);

bool is_scalar_shaped(std::string_view name);
bool matches_req(int req, const Typ& t);
// arg_types: the confident type of each argument (none: unknown). Reports KS-E209.
void check_builtin_call(const std::string& file, Diag::Collector& diag, std::string_view name,
                        Ast::Pos call_pos, const std::vector<const Ast::Expr*>& args,
                        const std::vector<OptTyp>& arg_types);
bool contains_traced(const SymbolEnv& env, std::string_view name);
// A value of the type holds an `actor` address somewhere (a field of it, of
// a class or union it holds, of the items of a multi or map it holds).
bool contains_actor(const SymbolEnv& env, std::string_view name);
// The type is a union, or a value of it holds one in the same places.
bool contains_union(const SymbolEnv& env, std::string_view name);
// The type is a table class, or a value of it holds one in the same places.
bool contains_table_row(const SymbolEnv& env, std::string_view name);

// ---------------------------------------------------------------------------
// The program walk (walk.cpp)

// Called for every expression node before its sub-expressions, with the
// local names bound there.
using Visitor = std::function<void(const StringSet& bound, const Ast::Expr& e)>;
void walk_program(const Visitor& visit, const Ast::Program& prog);
// The same visits with `bound` always empty, for visitors that ignore it.
void walk_program_exprs(const Visitor& visit, const Ast::Program& prog);
void walk_block(const StringSet& bound, const Visitor& visit, Ast::Span<const Ast::Stmt*> stmts);
StringSet walk_stmt(const StringSet& bound, const Visitor& visit, const Ast::Stmt& s);
void walk_expr(const StringSet& bound, const Visitor& visit, const Ast::Expr& e);

// ---------------------------------------------------------------------------
// Free-function resolution: one rule for the checker, ownership pass and
// emitter (modules.cpp).

// The function scope of one file: its own module's table and its used modules.
struct FnScope {
  std::string file;
  std::string module;                // the file's module path
  const SymbolEnv* own = nullptr;    // null when the module has no table entry
  std::vector<UsedModule> used;      // non-stdlib uses found in the table, source order
  // resolve_free_fn's answers by name: the tables do not change once the
  // scope is made. `used` -1 is the own module, else an index in `used`.
  struct Found {
    const FnInfo* fn;
    int used;
  };
  mutable NameHashMap<Found> resolved;
};
FnScope fn_scope_of(const std::string& file, const ModuleOf& module_of,
                    const ModuleTable& modules, const Ast::Program& prog);

struct ResolvedFn {
  const FnInfo* fn = nullptr;
  std::string module;  // module path of the function's module
  explicit operator bool() const { return fn != nullptr; }
};
// Own module's function of that name (pub or not), else the only pub function
// of that name among the used modules; none otherwise.
ResolvedFn resolve_free_fn(const FnScope& scope, std::string_view name);
// The same function without its module path.
const FnInfo* free_fn_of(const FnScope& scope, std::string_view name);
// The function a plain call reaches after the `using` rewrite: the recorded
// extension (by file and call node id) when there is one, else resolve_free_fn.
ResolvedFn resolve_call_fn(const FnScope& scope, const ModuleTable& modules, int call_id,
                           std::string_view name);

// ---------------------------------------------------------------------------
// `using` rewrites: the run-wide table (modules.cpp) and the rewrite of
// recorded extension calls into plain calls (apply_using_rewrites: using.cpp)

struct UsingRewrite {
  std::string fn;      // the chosen extension function
  std::string module;  // module path of the module that declares it
};
// Key (file path, node_id of the call expression). The comparator also
// takes (string_view, int), so lookups build no string.
struct UsingKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    int c = std::string_view(a.first).compare(std::string_view(b.first));
    return c < 0 || (c == 0 && a.second < b.second);
  }
};
using UsingRewriteTable = std::map<std::pair<std::string, int>, UsingRewrite, UsingKeyLess>;
// The run's table (the one module-level mutable table of the checker).
UsingRewriteTable& using_rewrites();
void record_using_rewrite(const std::string& file, int call_id, std::string fn,
                          std::string module);
const UsingRewrite* using_rewrite_of(const std::string& file, int call_id);
void reset_using_rewrites();  // for tests
// Some extension call of `file` is recorded.
bool has_using_rewrites(const std::string& file);
Ast::Program apply_using_rewrites(const std::string& file, const Ast::Program& prog);

// ---------------------------------------------------------------------------
// Module system (modules.cpp)

inline constexpr const char* module_not_imported_code = "KS-E210";
inline constexpr const char* unknown_module_code = "KS-E216";
inline constexpr const char* private_name_code = "KS-E217";
inline constexpr const char* use_collision_code = "KS-E218";
inline constexpr const char* unused_use_code = "KS-W202";

using FileTable = std::pair<std::string, SymbolEnv>;            // (path, file symbols)
using FileProgram = std::pair<std::string, Ast::Program>;       // (path, program)

ModuleTable module_symbols(const ModuleOf& module_of, const std::vector<FileTable>& files);

// A `using` edge nothing in the module checks used: its KS-W202 waits until
// type checking has recorded the file's extension calls.
struct PendingUsing {
  std::string file;
  UseEdge edge;
};
// Reports KS-E210/E215/E216/E217/E218 and the KS-W202 of plain uses; returns
// the `using` edges whose warning is decided by report_unused_usings.
std::vector<PendingUsing> check_modules(Diag::Collector& diag, const ModuleOf& module_of,
                                        const std::vector<FileTable>& files,
                                        const std::vector<FileProgram>& programs);
// KS-W202 for each pending `using` edge whose module no recorded extension
// call of that file reaches. Call after every file is type-checked.
void report_unused_usings(Diag::Collector& diag, const ModuleOf& module_of,
                          const std::vector<PendingUsing>& pending);

enum class ResolutionKind { InOwnModule, NotFound, FromUse, FromSeveralUses, InUnusedModule };
struct NameResolution {
  ResolutionKind kind = ResolutionKind::NotFound;
  std::vector<std::string> aliases;  // FromUse: one; FromSeveralUses: all, in use order
  std::string module;                // InUnusedModule
};
enum class SymbolKind { Class, Fn };  // which map of a symbol_env the resolution reads
NameResolution resolve_name(SymbolKind select, const SymbolEnv& own,
                            const std::vector<UsedModule>& used,
                            const std::vector<std::pair<std::string, const SymbolEnv*>>& others,
                            std::string_view name);

// ---------------------------------------------------------------------------
// Checking (check_*.cpp). The context is private to the checker (check.h).
// Checkers record each chosen extension call with record_using_rewrite.

struct CheckContext;

struct CheckedTyp {
  Typ ty;
  bool is_nil = false;  // the `nil` literal itself
  // ty is the expression's type, not the Int that stands in for a type the
  // checker could not determine (unknown names, fields, calls, `nil`, `{}`).
  bool known = true;
};

// The type the checker determined for each expression of one file, by node
// id (a dense table of Program::id_limit entries; none where it could not
// tell, or for nodes it never typed). Filled by typecheck_program and read
// by the ownership pass and the emitter instead of typing again.
struct ExprTypes {
  std::vector<OptTyp> by_id;
  const Typ* of(Ast::NodeId id) const {
    if (id <= 0 || static_cast<size_t>(id) >= by_id.size() || !by_id[id]) return nullptr;
    return &*by_id[id];
  }
};

// Checks one file against its module's table and the global environment.
// `types`, when given, receives the type of each expression.
void typecheck_program(const std::string& file, const ModuleOf& module_of,
                       const ModuleTable& modules, const SymbolEnv& own_env,
                       const Ast::Program& prog, const SymbolEnv& global, Diag::Collector& diag,
                       ExprTypes* types = nullptr);

struct StmtState {
  LocalMap declared;
  LocalMap confident;
};

OptTyp confident_typ(CheckContext& cx, const LocalMap& confident, const Ast::Expr& e);
CheckedTyp typecheck_expr(CheckContext& cx, const LocalMap& declared, const LocalMap& confident,
                          const Ast::Expr& e);
std::string expr_label(const Ast::Expr& e);
void report_nullable(CheckContext& cx, const char* code, Ast::Pos pos, std::string message);
void e211(CheckContext& cx, Ast::Pos pos, const std::string& label);
void e212(CheckContext& cx, Ast::Pos pos, const std::string& label, const std::string& target);
void e213(CheckContext& cx, Ast::Pos pos, const std::string& label);
bool crosses_boundary(const Typ& target, const CheckedTyp& value);
// A value flowing into a place of a plain type: the `nil` literal gives
// KS-E212 naming the place, a possibly nil value KS-E211.
void nil_boundary(CheckContext& cx, const Typ& target, const Ast::Expr& value,
                  const std::string& place);
void check_numeric_mix(CheckContext& cx, const LocalMap& confident, Ast::Pos pos,
                       std::string_view op, const Ast::Expr& left, const Ast::Expr& right);

CheckedTyp typecheck_switch(CheckContext& cx, bool as_expr, const LocalMap& declared,
                            const LocalMap& confident, const Ast::Expr& subject,
                            Ast::Span<Ast::Arm> arms);
enum class ReprKind { Scalar, Text, Float, Bytes, Other };
ReprKind repr_kind(const SymbolEnv& env, const Typ& t);

StmtState typecheck_stmt(CheckContext& cx, StmtState st, const Ast::Stmt& s);
// Binds a `for` loop's names by the iterable's type (none: unknown).
// y is null for a one-name loop.
LocalMap bind(LocalMap m, std::string_view x, const std::string_view* y, const OptTyp& iterable);

}  // namespace Types
