// emit_impl.h — Private model of the emitter, shared by its source files:
// buffers and the constant pool (buf.cpp), type metadata (meta.cpp), static
// types (static_types.cpp), the method context and registers (ctx.cpp),
// ownership lowering (own.cpp), expressions (expr.cpp), statements
// (stmt.cpp), calls (call.cpp), builtins (builtin.cpp), constructors and
// variants (ctor.cpp), switch and try (switch.cpp), queries and inserts
// (query.cpp), method emission (method.cpp) and image assembly (image.cpp).
// Not included outside compiler/src/emit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "emit/emit.h"
#include "ks_image.h"

namespace Emit::detail {

using Ast::Expr;
using Ast::ExprKind;
using Ast::FieldTy;
using Ast::FieldTyKind;
using Ast::NodeId;
using Ast::Pos;
using Ast::Stmt;
using Ast::StmtKind;

// ---------------------------------------------------------------- buffers (buf.cpp)

// Growable little-endian byte buffer.
struct Buf {
  std::string bytes;
  void u8(uint32_t v) { bytes.push_back(static_cast<char>(v & 0xFF)); }
  void u16(uint32_t v);
  void u32(uint32_t v);
  void i64(int64_t v);
  void str(std::string_view s) { bytes.append(s.data(), s.size()); }
};

// One interned constant.
struct Const {
  uint8_t tag;       // CONST_INT, CONST_TEXT, CONST_FLOAT
  int64_t bits = 0;  // Int value or Float bits
  std::string text;  // Text bytes
};

// The one constant index space; lookups by hash, the list in interning order.
struct Pool {
  std::unordered_map<int64_t, uint32_t> ints;
  std::unordered_map<uint64_t, uint32_t> floats;
  std::unordered_map<std::string, uint32_t> texts;
  std::vector<Const> list;
};
uint32_t const_int(Pool& p, int64_t v);
uint32_t const_float(Pool& p, double d);
uint32_t const_text(Pool& p, std::string_view s);

// ---------------------------------------------------------------- emitter state

struct ClassEntry {
  std::string name;
  bool gc = false;
  std::vector<std::pair<std::string, const FieldTy*>> fields;  // stored fields
  Types::NameHashMap<uint32_t> field_at;                       // a name's first index in fields
  std::vector<std::string> methods;                            // names the declaration lists
  Types::StringSet method_names;                               // of methods
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> indexes;  // (flags, columns)
  bool table = false;
  struct Backlink {
    std::string field, target_class, target_field;
  };
  std::vector<Backlink> backlinks;
  std::string file;  // declaring file ("" for built-in records)
  Pos pos{0, 0};
};

struct IfaceEntry {
  std::string name;
  uint32_t slot_base = 0;
  std::vector<std::pair<std::string, size_t>> sigs;  // (name, parameter count)
  Types::NameHashMap<uint32_t> sig_at;                // a name's first index in sigs
  std::string file;
  Pos pos{0, 0};
};

struct MethodEntry {
  std::string name;
  uint32_t cls = NO_INDEX;
  uint32_t arg_count = 0;
  uint32_t reg_count = 1;
  std::vector<uint32_t> code;
  std::vector<std::pair<uint32_t, uint32_t>> lines;  // (pc, line), emission order
  struct DropRow {
    uint32_t pc;
    uint64_t owned, gc;
  };
  std::vector<DropRow> drops;  // emission order
};

struct State {
  State(const Types::SymbolEnv& s, Diag::Collector& d, const Types::ModuleTable& m,
        const Types::ModuleOf& mo)
      : syms(s), diag(d), modules(m), module_of(mo) {}
  const Types::SymbolEnv& syms;
  Diag::Collector& diag;
  const Types::ModuleTable& modules;
  const Types::ModuleOf& module_of;
  std::vector<ClassEntry> classes;
  std::map<std::string, uint32_t, std::less<>> class_index;
  std::vector<IfaceEntry> ifaces;
  std::map<std::string, uint32_t, std::less<>> iface_index;
  std::map<std::string, uint32_t, std::less<>> method_index;
  std::vector<MethodEntry> methods;
  std::map<std::string, std::vector<Types::UseEdge>, std::less<>> uses;
  std::set<std::string, std::less<>> colliding;
  Pool pool;
  // Written types the emitter makes itself (element types, builtin results).
  Ast::Arena arena;
  std::unordered_map<std::string, const FieldTy*> named_cache;
  // field_kind by written type: the types live in trees and arenas that
  // outlive the emission, and the kind depends only on `syms`.
  mutable std::unordered_map<const FieldTy*, int> kind_memo;
  // The checker's recorded types as written types, one node per type (by
  // its long label), so that a type met at many nodes is converted once.
  Types::NameHashMap<const FieldTy*> checked_tys;
};

// ---------------------------------------------------------------- views (own.cpp)

// The lowerings ask the ownership tables for the drops of a region (a scope
// that closes, a branch that reaches a join) as the pass recorded it.
using Owner::arm_region;
using Owner::Region;
using Owner::RegionKind;

// The ownership tables of one file as lookup tables, plus the file's
// function scope and the memo of static types by node id.
struct Views {
  std::unordered_map<NodeId, std::string> moves_by_site;
  std::map<std::pair<NodeId, Region>, std::vector<Owner::DropItem>> scope_drops, join_drops;
  std::unordered_map<NodeId, std::vector<Owner::DropItem>> return_drops, break_drops,
      continue_drops, live_masks;
  std::unordered_set<NodeId> overwrite_sites;
  // Sites of cut rows (Owner::DropEntry::cut), with their positions: more
  // values live there than the register window holds.
  std::unordered_map<NodeId, Pos> cut_sites;
  std::unordered_map<NodeId, bool> item_gc;
  Owner::ForLends for_lends;
  struct Residual {
    Pos pos{0, 0};
    std::vector<std::pair<NodeId, Owner::AccessKind>> ops;
    std::set<NodeId> held;  // operands a caller holds exclusively (Guard::held)
  };
  std::map<NodeId, Residual> residual_sites;
  std::set<NodeId> guarded_sites;

  std::string file;
  const Ast::Program* prog = nullptr;
  Types::FnScope scope;
  const Types::ExprTypes* checked = nullptr;  // the checker's types, or null
  std::vector<const FieldTy*> ty_memo;
  std::vector<uint8_t> ty_known;
  // The slots of Ctx::decl_regs and Ctx::expr_regs (RegTable), and the last
  // stamp given to a method.
  std::vector<std::pair<uint32_t, int>> decl_slots, expr_slots;
  uint32_t reg_stamp = 0;
};
Views build_views(const Owner::Tables& t);

// Registers by node id for the method being lowered: a dense table per file
// shared by its methods, each slot valid only under the stamp of the method
// that wrote it (so a method sees none of another's entries), with a map for
// ids beyond the file's limit.
class RegTable {
 public:
  void start(std::vector<std::pair<uint32_t, int>>* slots, uint32_t stamp) {
    slots_ = slots;
    stamp_ = stamp;
  }
  int& operator[](NodeId id) {
    size_t i = static_cast<size_t>(id);
    if (!slots_ || id < 0 || i >= slots_->size()) return spill_[id];
    auto& s = (*slots_)[i];
    if (s.first != stamp_) s = {stamp_, 0};
    return s.second;
  }
  const int* find(NodeId id) const {
    size_t i = static_cast<size_t>(id);
    if (!slots_ || id < 0 || i >= slots_->size()) {
      auto it = spill_.find(id);
      return it == spill_.end() ? nullptr : &it->second;
    }
    const auto& s = (*slots_)[i];
    return s.first == stamp_ ? &s.second : nullptr;
  }

 private:
  std::vector<std::pair<uint32_t, int>>* slots_ = nullptr;
  uint32_t stamp_ = 0;
  std::unordered_map<NodeId, int> spill_;
};

// ---------------------------------------------------------------- method context (ctx.cpp)

struct Local {
  std::string name;
  int reg;
  const FieldTy* ty;
  NodeId decl;
};

// The locals in scope, newest last, with the positions of each name's
// bindings: a lookup by name costs the same however many locals are open.
class LocalStack {
 public:
  void push_back(Local l);
  void pop_back();
  void resize(size_t n);  // n <= size()
  size_t size() const { return items_.size(); }
  // The newest binding of the name, or null.
  const Local* newest(std::string_view name) const;
  // The newest binding of the name that node `decl` declared and that has
  // a register, or null.
  const Local* newest_of(NodeId decl, std::string_view name) const;

 private:
  std::vector<Local> items_;
  std::unordered_map<std::string, std::vector<uint32_t>, Types::NameHash, std::equal_to<>> at_;
};

struct LoopFrame {
  NodeId site;
  std::vector<int> breaks, continues;
  size_t pending;  // size of Ctx::pending_owned when the loop began
  int try_depth;   // Ctx::try_depth when the loop began: a jump out of the
                   // loop closes the catch regions opened since
  // The masks at each `continue` jump, in the order of `continues`.
  std::vector<std::pair<uint64_t, uint64_t>> continue_masks = {};
};

struct Ctx {
  Ctx(State& s, Views& v) : st(s), v(v) {
    uint32_t stamp = ++v.reg_stamp;
    decl_regs.start(&v.decl_slots, stamp);
    expr_regs.start(&v.expr_slots, stamp);
  }
  State& st;
  Views& v;
  std::string file, method_name;
  const FieldTy* return_ty = nullptr;
  // The value of the `return` being lowered, else null: a `[]` or `{}` that
  // it gives (itself, or as the value of a switch arm or try it gives) and
  // that has no other destination takes return_ty as its own.
  const Expr* return_value = nullptr;
  Pos pos{0, 0};
  std::vector<int> stmt_drops;     // dropped when the current statement ends (newest last)
  std::vector<int> pending_owned;  // parked fresh owned values; a `return` drops them
  std::vector<uint32_t> code;
  int cur_line = 0, last_line = -1;
  std::vector<std::pair<uint32_t, uint32_t>> lines;
  uint64_t owned_mask = 0, gc_mask = 0, last_owned = 0, last_gc = 0;
  std::vector<MethodEntry::DropRow> drops;
  int next_local = 0, next_temp = 0, max_reg = 0;
  LocalStack locals;  // newest last
  RegTable decl_regs;
  RegTable expr_regs;
  std::unordered_map<int, bool> reg_gc;
  bool diverged = false;
  int max_jump_target = 0;
  bool over_budget = false;
  std::vector<LoopFrame> loops;  // innermost last
  std::vector<int> park_pool;    // registers reserved for the current statement's parks
  int try_depth = 0;             // >0 while a `try` body is lowered
  int peek = 0;                  // >0: static types computed for a look-ahead, not memoised
  // >0 while the object of a field read or a method's receiver is lowered
  // and is an owned item of a fresh container (reads_owned_item_of_fresh):
  // that read parks the container until the statement ends. Taken by the
  // read (take_park_item), so no nested expression sees it.
  int park_items = 0;
  // >0 while the value of a `let` is lowered and is an owned item read out
  // of a fresh container (reads_owned_item_of_fresh): the new local owns the
  // item, so the read takes it out of the container. Taken by the read
  // (take_item_out), as park_items is.
  int take_item = 0;
  // >= 0 while park_items is set for a call's argument: the register (one
  // of the call's holding registers) the read moves its container to
  // instead of parking it until the statement ends. Taken with park_items.
  int park_into = -1;
  // The register of the `let` being lowered: not yet bound, so no part of
  // its value reads it and a call may build its window there.
  int let_reg = -1;
  // The register a borrowing `let` keeps its collected owner in (keep_gc_owner).
  int let_keep = -1;
};

int alloc_local(Ctx& c, Pos pos);
int alloc_temp(Ctx& c, Pos pos);
int alloc_temps(Ctx& c, Pos pos, int n);
void stmt_reset(Ctx& c);
void raise_temp(Ctx& c, int r);  // next_temp >= r (and max_reg)
void over_budget(Ctx& c, Pos pos);
void put(Ctx& c, uint32_t word);
inline int here(const Ctx& c) { return static_cast<int>(c.code.size()); }
void patch_jump(Ctx& c, Pos pos, int at, int target);
void mask_set(Ctx& c, int reg, bool gc);
void mask_clear(Ctx& c, int reg);
void mask_meet(Ctx& c, uint64_t owned, uint64_t gc);
// Clears the gc bits of the free registers (next_temp and up) where control
// can come back to from code emitted later: a loop head, a handler.
void forget_free_gc(Ctx& c);
uint32_t check_bx(Ctx& c, Pos pos, const char* what, uint32_t n);
uint32_t check_field_idx(Ctx& c, Pos pos, uint32_t idx);
void err(State& st, const char* code, const std::string& file, Pos pos, const std::string& msg);
void err(Ctx& c, const char* code, Pos pos, const std::string& msg);
// KS-E403 at pos and the placeholder LOADK dst, 0.
void cannot_lower(Ctx& c, Pos pos, int dst, const std::string& msg);
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// Instruction helpers (all through put).
void op_abc(Ctx& c, int op, int a, int b, int cc);
void op_abx(Ctx& c, int op, int a, uint32_t bx);
int op_jump(Ctx& c, int op, int a);  // emits with displacement 0, returns its pc
void loadk(Ctx& c, int dst, uint32_t k, Pos pos);
void load_int(Ctx& c, int dst, int64_t v, Pos pos);
void builtin(Ctx& c, int dst, int b, int id);
void move(Ctx& c, int dst, int src);
void drop(Ctx& c, int reg);

const Local* find_local(const Ctx& c, std::string_view name);
void bind_local(Ctx& c, std::string name, int reg, const FieldTy* ty, NodeId decl);

// ---------------------------------------------------------------- metadata (meta.cpp)

const FieldTy* unwrap(const FieldTy* t);
const FieldTy* named_ty(State& st, std::string_view name);
const FieldTy* multi_ty(State& st, std::string_view elem);
const FieldTy* map_ty(State& st, std::string_view k, std::string_view v);
const FieldTy* nullable_ty(State& st, const FieldTy* inner);
const FieldTy* actor_ty(State& st, std::string_view msg);
const FieldTy* ty_of_typ(State& st, const Types::OptTyp& t);
int field_kind(const State& st, const FieldTy* t);  // 0..7; -1 when t is null
bool is_heap_kind(const State& st, const FieldTy* t);
uint32_t field_class_meta(const State& st, const FieldTy* t);
uint32_t field_elem_meta(const State& st, const FieldTy* t);
// The Bool flags json.encode's kind argument carries for a value of type t
// (KS_JSON_RAW_KIND's comment in ks_image.h).
uint32_t json_bool_flags(const FieldTy* t);
std::optional<uint32_t> container_imm(const State& st, const FieldTy* t, bool want_map);
uint32_t nil_const_for(State& st, const FieldTy* t);
// The nil a value of the plain (not nullable) type t is tested against: the
// nil of t's nullable form, so a plain Int 0, false or 0.0 is never nil.
uint32_t nil_const_of_value(State& st, const FieldTy* t);
std::optional<uint32_t> class_of_name(const State& st, std::string_view name);
bool is_table_class(const State& st, uint32_t cls);
struct FieldRef {
  uint32_t num;
  const FieldTy* ty;
};
std::optional<FieldRef> field_of(const State& st, uint32_t cls, std::string_view name);
// Fills ce.field_at from ce.fields (once the fields are all there).
void index_fields(ClassEntry& ce);
std::optional<std::pair<uint32_t, uint32_t>> backlink_target(const State& st, uint32_t cls,
                                                             std::string_view field);
const Types::MethodInfo* class_method(const State& st, std::string_view cls, std::string_view m);
const Types::MethodInfo* static_method(const State& st, std::string_view cls, std::string_view m);
struct IfaceSlot {
  uint32_t slot;
  const Types::SigInfo* sig;
};
std::optional<IfaceSlot> iface_method(const State& st, std::string_view iface, std::string_view m);
const Types::UseEdge* use_edge_for(const State& st, const std::string& file,
                                   std::string_view alias);
bool is_builtin_name(std::string_view name);
uint32_t variant_tag_value(const State& st, const Types::UnionInfo& u,
                           const Types::VariantInfo& v);
std::string variant_class_key(std::string_view u, std::string_view v);
std::string free_fn_key(const State& st, std::string_view module, std::string_view name);
// Whether values of this type are row ids of a table class.
bool is_table_ty(const State& st, const FieldTy* t);

// ---------------------------------------------------------------- static types (static_types.cpp)

const FieldTy* ty_of_expr(Ctx& c, const Expr& e);
// The destination of a `[]` or `{}` written where no type is given: the
// method's result type when the literal is what the current `return` gives,
// else null (a `let x = {}` or an operand declares none, and the checker
// knows none for it either).
const FieldTy* result_dest(const Ctx& c, const Expr& e);
// Whether e is a `nil`, `[]` or `{}`: a value whose type only its place says.
bool is_placed_literal(const Expr& e);
// The type the checker gave e when that type is not nullable (a value that is
// never nil), else null: a value bound to a bare `nil` has no such type.
const FieldTy* plain_checked_ty(Ctx& c, const Expr& e);
const FieldTy* builtin_ret(Ctx& c, std::string_view name, const FieldTy* first,
                           const FieldTy* second);
const FieldTy* binding_ty_of_arm(Ctx& c, const Expr& subject, const Ast::Arm& arm,
                                 std::string_view name);
bool is_text(Ctx& c, const Expr& e);
bool is_float(Ctx& c, const Expr& e);
bool is_bytes(Ctx& c, const Expr& e);
int kind_of(Ctx& c, const Expr& e);  // field_kind of the static type; -1 when unknown
// A call of a free function resolved for the current file: (info, key).
struct FnTarget {
  const Types::FnInfo* fn = nullptr;
  std::string key;
};
FnTarget resolve_fn(Ctx& c, const Expr& call, std::string_view name);

// ---------------------------------------------------------------- ownership lowering (own.cpp)

std::optional<int> reg_of_item(Ctx& c, const Owner::DropItem& it);
void emit_drops(Ctx& c, const std::vector<Owner::DropItem>& items);
void emit_scope_drops(Ctx& c, NodeId site, Region r);
void emit_join_drops(Ctx& c, NodeId site, Region r);
bool has_scope_drops(Ctx& c, NodeId site, Region r);
bool has_join_drops(Ctx& c, NodeId site, Region r);
// Masks before a call or other safepoint: the site's live set when the
// ownership tables list one (unchanged otherwise), plus parked values.
void sync_mask(Ctx& c, NodeId site);
// At a site whose row the ownership pass cut: the method is over its
// register budget (KS-E401), so nothing of the row is needed.
void refuse_cut_site(Ctx& c, NodeId site);
int residual_count(Ctx& c, NodeId site);
struct Guard {
  int reg;
  Owner::AccessKind access;
  bool may_be_nil;
  // An exclusive guard of a value about to be replaced: it also traps when
  // anything the value owns is borrowed (taken after the site's other guards).
  bool replaced = false;
  // A whole `mut` parameter or writing `self` that a collected reference may
  // reach: a caller holds it exclusively while this method runs, so its
  // guard neither takes nor lets go of its counter; an exclusive one checks,
  // after the site's other guards, that nothing the value owns is borrowed.
  bool held = false;
};
std::vector<Guard> residual_guards(Ctx& c, NodeId site, std::optional<int> window);
void acquire_guards(Ctx& c, const std::vector<Guard>& g);
// Whether the program has a collected class: only then can a borrow reach a
// value that another reference replaces with what holds it (a replaced
// guard is needed).
bool sees_gc_class(Ctx& c);
void release_guards(Ctx& c, const std::vector<Guard>& g);
bool is_borrowing_builtin(std::string_view name);
// The collected instance that owns what a borrowing e reads (null for a
// chain from a local), and keeping it in a register for the borrow's scope:
// a given one, or a new local.
const Expr* gc_owner_of(Ctx& c, const Expr& e);
void keep_gc_owner_in(Ctx& c, const Expr& owner, int keep);
void keep_gc_owner(Ctx& c, const Expr& e, Pos pos);
bool is_borrowed_place(Ctx& c, const Expr& e);
bool is_container_read(Ctx& c, const Expr& e);
bool is_fresh_owned_temp(Ctx& c, const Expr& e);
// A Text or Bytes the expression's code made for the statement: not read
// from a local or a field (an element read is a copy, so it counts).
bool is_fresh_text(Ctx& c, const Expr& e);
// A fresh value in a temporary that later operands of the same expression
// run past (their calls may trap or return): owned in the masks, listed in
// pending_owned (so sync_mask keeps it and a `return` or a jump out of the
// statement drops it) until unpend takes the entries above mark off again
// (and their mask bits, which the code that consumes them sets anew).
// Where a lowered value lives and what its register owes: decided once, when
// the expression is lowered, and acted on by whatever consumes the value.
enum class Own : uint8_t {
  None,     // a scalar, or a borrowed place (a local, a field, a parameter): nothing to release
  Owned,    // a fresh owned instance, multi or map this statement made: dropped after use
  Text,     // a fresh Text or Bytes (a copy read from a container counts): dropped after use
  Literal,  // a Text constant: static, so a trap has nothing to release, but released as a Text
};
struct Val {
  int reg;
  Own own;
  // Whether a trap must release the value: fresh, and not a static literal.
  bool held() const { return own == Own::Owned || own == Own::Text; }
};
Own own_of(Ctx& c, const Expr& e);
// emit_operand with the value's ownership, for a user that releases a
// fresh value after its use (an owned item of a fresh container is taken
// out of it).
Val lower_operand(Ctx& c, const Expr& e);
// emit_expr into dst with the value's ownership.
Val lower_into(Ctx& c, int dst, const FieldTy* hint, const Expr& e);
// operand_here with the value's ownership.
Val lower_here(Ctx& c, const Expr& e);
// After the value's last use: its DROP when it is fresh (not when it is in
// skip, the register the result overwrote).
void release(Ctx& c, int skip, Val v);
// release for a consumer that only drops Texts (an owned value was taken over).
void release_text(Ctx& c, int skip, Val v);
// Before an instruction that may trap and after which the value is released:
// owned in the masks, so the trap releases it (the release clears the bit).
void hold(Ctx& c, int skip, Val v);
// The instruction a held value was held for has run: out of the masks again
// (an owned value now belongs to what it was stored in).
void unhold(Ctx& c, int skip, Val v);
void pend(Ctx& c, int reg);
void unpend(Ctx& c, size_t mark);
// A Text or Bytes value v (of e) borrowed from a place becomes an owned
// copy in its register.
void copy_place_text(Ctx& c, Val v, const Expr& e);
// Whether evaluating e may run a call (or another construct that can trap
// past a statement's temporaries or return from inside the expression).
bool contains_call(const Expr* e);
// Whether a Text or Bytes read from a field must be copied before a later
// operand runs a call (which may replace that field and free the Text).
bool copy_before_later_call(Ctx& c, const Expr& earlier, const Expr& later);
// For each argument of a call, whether copy_before_later_call holds against
// some later argument: the argument is then passed as a copy that the
// caller drops after the call.
std::vector<bool> copies_before_calls(Ctx& c, Ast::Span<const Expr*> args);
// For each operand of a call (the receiver first when there is one), whether
// it is an owned instance, multi or map read from a field (with no call in
// the read) while a later operand runs a call, which may replace that field
// and free the value. No copy of such a value keeps its identity, so it is
// read after the later operands, when the call is made.
std::vector<bool> reads_after_calls(Ctx& c, const Expr* receiver, Ast::Span<const Expr*> args);
// The same for one value e read before the expression `later` (the index
// of an element access into e, the value stored into e's field or element):
// whether e, or the container an element e is read from, must be read after
// later runs, when the access is made.
bool read_after_call(Ctx& c, const Expr& e, const Expr& later);
// Reports KS-E403 when e, the value of a switch arm or a try, is an owned
// instance, multi or map read from a place that keeps it (a local, parameter,
// field or element not moved there): result and place would both drop it.
bool refuse_shared_owned_place(Ctx& c, const Expr& e, const char* form);
// Removes a moved local (recorded at e) from the masks.
void apply_move_rule(Ctx& c, const Expr& e);
// A register that holds a fresh owned value until the statement ends.
int park(Ctx& c, Pos pos);
// Marks of the parks made so far (stmt_drops, pending_owned sizes).
struct ParkMark {
  size_t drops;
  size_t pending;
};
ParkMark park_mark(const Ctx& c);
// Drops the parks made since m. A part of a statement that runs once per
// round of a loop (a condition, a query's row) ends with this: the next
// round writes the same park registers again, which would lose their values.
void drop_parks_since(Ctx& c, ParkMark m);
// Whether a field read's object is a fresh value that gets parked, or an
// owned item of a fresh container (which gets parked instead).
bool parks_object(Ctx& c, const Expr& field_read);
// An element read (c[i], get, latest, key_at, val_at) of an owned item out
// of a fresh container. As the object of a field read or as a method's
// receiver the container is parked until the statement ends and the item is
// read as a borrow of it; as a `let`'s value (c[i], get or latest of a
// multi) the item is taken out of the container (take_item_of_fresh).
// Elsewhere it is refused (the item would outlive its container or be
// dropped twice).
bool reads_owned_item_of_fresh(Ctx& c, const Expr& e);
// emit_operand, with the parking of such an item's container allowed.
int emit_item_operand(Ctx& c, const Expr& e);
// Whether the element read being lowered may park its container (and
// clears the permission). into receives the register park_into named (-1
// for none), cleared too.
bool take_park_item(Ctx& c, int& into);
// Whether the element read being lowered takes its item out of its fresh
// container (and clears the permission).
bool take_item_out(Ctx& c);
// The owned item at index (the last one when index is null) of the fresh
// multi cont, taken out of it into dst (the reader owns it): the items
// after it are popped and dropped, then it is popped, and the multi is
// dropped. The read traps as any read does (an index out of range, an
// empty multi) and the trap releases the multi.
void take_item_of_fresh(Ctx& c, int dst, Pos pos, const Expr& cont, const Expr* index);
// The owned value of the fresh map `map` that the read read_id (an index
// read's BI_MAP_GET_OR_ZERO, get's BI_MAP_GET or BI_VAL_AT) of key gives,
// taken out of it into dst by map_take (the reader owns it), and the map
// dropped. The read checks and traps as that read does, and the trap
// releases the map.
void take_value_of_fresh(Ctx& c, int dst, Pos pos, const Expr& map, const Expr& key, int read_id);
// KS-E403 for such a read that is neither parked nor taken.
void refuse_item_of_fresh(Ctx& c, Pos pos, int dst);
// After a read that parks its container (in reg): the container moves to
// into (the register park_into named when the read took its permission),
// owned by this frame until the caller drops it, or with into -1 to a
// register dropped when the statement ends.
void park_container_of(Ctx& c, Pos pos, int reg, int into);
// lower_into and lower_here for a consumer that keeps the value (a store, a
// push, a `take` parameter) or drops a fresh one after its use: an owned
// item of a fresh container is taken out of it and is then fresh itself.
Val lower_kept_into(Ctx& c, int dst, const FieldTy* hint, const Expr& e);
Val lower_kept_here(Ctx& c, const Expr& e);

// ---------------------------------------------------------------- lowering

void emit_expr(Ctx& c, int dst, const FieldTy* hint, const Expr& e);
int emit_operand(Ctx& c, const Expr& e);
// emit_operand, with the operand's own temporaries handed back once its
// value is in place: a new temporary keeps only itself.
int operand_here(Ctx& c, const Expr& e);
int emit_tail(Ctx& c, const Expr& e);
void emit_binary(Ctx& c, int dst, const Expr& e);
// Whether `not x` is one compare: x is a comparison whose negation is one
// (every `==` and `!=`, an Int or Text ordering; not a Float ordering).
bool not_folds(Ctx& c, const Expr& x);
void emit_call(Ctx& c, int dst, const FieldTy* hint, const Expr& e);
bool clear_moved_local(Ctx& c, const Expr& e);
void forget_moved_args(Ctx& c, Ast::Span<const Expr*> args);
void emit_builtin(Ctx& c, int dst, const FieldTy* hint, const Expr& e, std::string_view name);
// The common lowering of a builtin with a fixed window of n arguments.
void fixed_at(Ctx& c, int dst, const Expr& e, std::string_view name, int id);
bool check_arity(Ctx& c, const Expr& e, const std::string& name, size_t expected, size_t given);
void emit_ctor(Ctx& c, int dst, const Expr& e, std::string_view cls, Ast::Span<Ast::FieldInit> fields);
void emit_default_value(Ctx& c, int r, const FieldTy* ty, Pos pos, const Ast::FieldDefault& d);
void emit_variant_ctor(Ctx& c, int dst, const Expr& e, const Types::UnionInfo& u,
                       const Types::VariantInfo& v, Ast::Span<const Expr*> args);
void emit_switch(Ctx& c, bool as_expression, const Expr& e, int dst);
void emit_try(Ctx& c, int dst, const FieldTy* hint, const Expr& e);
void emit_query(Ctx& c, int dst, const FieldTy* hint, const Expr& e);
void emit_insert(Ctx& c, int dst, const Expr& e);

void emit_stmt(Ctx& c, const Stmt& s);
void emit_block(Ctx& c, NodeId site, Region r, Ast::Span<const Stmt*> stmts);

// ---------------------------------------------------------------- methods (method.cpp)

struct QueueEntry {
  Views* views;
  std::optional<std::pair<uint32_t, std::string>> receiver;
  const Ast::Method* method;
  uint32_t index;
};
void emit_method(State& st, Views& v, const QueueEntry& q, MethodEntry& out);
std::vector<std::string> needed_records(const Ast::Program& prog);
std::optional<std::vector<uint32_t>> satisfies(const State& st, uint32_t cls, const IfaceEntry& i);

}  // namespace Emit::detail
