// check.h — The checker's private context, shared by the expression, switch,
// statement and call typing files (check_expr.cpp, check_switch.cpp,
// check_stmt.cpp, check_call.cpp). Not for other modules: they use the
// entry points of types.h.
//
// Design: the two local type maps of a body (declared and confident) are one
// mutable map each with an undo journal instead of immutable copies. A
// statement extends them in place; a branch, loop body, switch arm, `try`
// handler, query or narrowed operand takes a mark and rolls back to it, so
// no state is ever copied. Confident types are memoised per node for the
// current generation of the confident map (any change of that map starts a
// new generation), which keeps long method chains and nested operators
// linear.
#pragma once
#include <functional>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "types/types.h"

namespace Types {

// Diagnostic codes of the checker.
// Operand, comparison, switch, actor and value-kind mismatches:
//   fn f() { let a = 1 + 2.5 }          -- `+` mixes Int and Float
inline constexpr const char* code_mismatch = "KS-E201";
// Unknown field on a class:
//   fn f(p: P) { let a = p.nope }
inline constexpr const char* code_unknown_field = "KS-E202";
// Wrong number of arguments or payload names (variants, patterns, send, call):
//   fn f() { let s = Circle(1.0, 2.0) }   -- Circle(r: Float)
inline constexpr const char* code_arity = "KS-E203";
// A class value passed where an interface it does not satisfy is expected:
//   fn g(s: Shape) {}  fn f(p: Point) { g(p) }
inline constexpr const char* code_iface = "KS-E205";
// A constructor or insert that omits a required field:
//   fn f() { let p = Point { x: 1 } }   -- Point also has y: Int
inline constexpr const char* code_missing_field = "KS-E206";
// A constructor, insert or spawn of a name that is no class:
//   fn f() { let p = Nope { x: 1 } }
inline constexpr const char* code_unknown_ctor = "KS-E207";
// A switch without `default` that does not cover its subject:
//   fn f(s: Shape) { switch s { case Circle(r): 1 } }
inline constexpr const char* code_switch_default = "KS-E208";
// A nullable value used where a plain one is required:
//   fn f(x: ?Int) { let y = x + 1 }
inline constexpr const char* code_nil_use = "KS-E211";
// `nil` or a nullable value stored into a plain place:
//   fn f() { let x: Int = nil }
inline constexpr const char* code_nil_store = "KS-E212";
// A field or index read through a nullable value:
//   fn f(p: ?P) { let a = p.x }
inline constexpr const char* code_nil_reach = "KS-E213";
// A write to a pub(read) field outside its class:
//   fn f(c: Counter) { c.n = 1 }   -- n declared pub(read)
inline constexpr const char* code_pub_read = "KS-E219";
// A real method and a `using` extension share a name:
//   using ext  fn f(v: Vec) { v.len() }   -- Vec has len, ext exports len(v: Vec)
inline constexpr const char* code_ext_clash = "KS-E220";
// A spawn of a class that is no actor:
//   class A { n: Int }  fn f() { let a = spawn A { n: 1 } }
inline constexpr const char* code_not_actor = "KS-E221";
// Actor state or message that reaches a garbage-collected class:
//   spawn Worker { graph: g }   -- Graph is collected
inline constexpr const char* code_traced_actor = "KS-E222";
// A literal shift count outside 0..63:
//   fn f(x: Int) { let y = x << 64 }
inline constexpr const char* code_shift = "KS-E223";
// A `call` whose receivers give no single scalar reply:
//   fn f(a: actor Ping) { let r = call(a, Ping {}) }   -- receive returns nothing
inline constexpr const char* code_call_reply = "KS-E226";
// A body with a result that can end without `return`, or a `return` that
// does not match the declared result:
//   fn f(x: Int) -> Int { if x > 0 { return 1 } }
inline constexpr const char* code_result = "KS-E224";
// Table queries, deletes and groupings the checker refuses:
//   fn f() { delete 5 }
inline constexpr const char* code_table = "KS-E250";
// A name that names nothing in scope (a local, a function, a module member):
//   fn f() { prnt("x") }   -- unknown function `prnt`
inline constexpr const char* code_unknown_name = "KS-E204";
// A method the receiver's type does not have, or one called the wrong way:
//   fn f(p: P) { p.nope() }   -- `P` has no method `nope`
inline constexpr const char* code_unknown_method = "KS-E227";
// A library member called in a form it does not take (the builtin family):
//   fn f() { let v = json.decode("{}") }   -- needs `as T`
inline constexpr const char* code_builtin_form = "KS-E209";
// A `break` or `continue` outside every loop of its body:
//   fn f() { break }
inline constexpr const char* code_jump_outside_loop = "KS-E230";
// A `default` arm that is not last:
//   switch x { default: 0  case 1: 1 }
inline constexpr const char* code_default_order = "KS-W203";

// One local type map with an undo journal. Lookups are by name; the map is
// never iterated, so its hash order reaches nothing.
//
// Each entry remembers how many `?` layers narrowing took off its bound
// type, so the type the local was bound with is always at hand (an
// assignment stores into that type, and ending a narrowing goes back to it).
// `bind` and `stamp` are values of the shared generation counter: the
// moment the entry's binding was made and the moment its latest narrowing
// was, which tells whether a narrowing is older than a loop.
class Locals {
 public:
  struct Entry {
    Typ ty;                 // the type as narrowed
    uint64_t bind = 0;      // identity of the binding
    uint64_t stamp = 0;     // when the latest narrowing was made (0: never)
    uint32_t narrowed = 0;  // `?` layers narrowing removed from the bound type
  };

  explicit Locals(uint64_t* generation) : gen_(generation) {}

  // The type an entry was bound with: its narrowed layers put back.
  static Typ bound_typ(const Entry& e);

  const Typ* find(std::string_view name) const {
    const Slot* s = live_slot(name);
    return s ? &s->e.ty : nullptr;
  }
  const Entry* entry(std::string_view name) const {
    const Slot* s = live_slot(name);
    return s ? &s->e : nullptr;
  }
  // A new binding of `name` to `t`, not narrowed.
  void set(std::string_view name, const Typ& t);
  // Puts back an entry read earlier with entry().
  void put(std::string_view name, const Entry& e);
  // Removes one `?` from a nullable entry; false when there is none.
  bool narrow(std::string_view name);
  // Gives a narrowed entry its bound type back when it is still the binding
  // `bind`; false when nothing changed.
  bool widen(std::string_view name, uint64_t bind);
  void erase(std::string_view name);
  // The number of entries narrowed now.
  size_t narrowed_count() const { return narrowed_; }
  // A point to roll back to; undo restores the map as it was at the mark.
  size_t mark() const { return journal_.size(); }
  void undo(size_t mark);
  // Keeps the current contents and forgets the journal before the mark
  // (only valid when no outer mark is below it).
  void clear();
  void load(const LocalMap& m);
  LocalMap snapshot() const;

 private:
  // One slot per name ever bound in this map: a slot is never removed, only
  // marked unbound, so bindings, the journal and roll-backs make no node and
  // copy no name once a body's names have been seen (the slots outlive
  // clear(), which a file's next body finds again).
  struct Slot {
    Entry e;
    bool live = false;  // the name is bound
  };
  struct Undo {
    Slot* slot;
    bool had;   // the name was bound before the change
    Entry old;  // its entry then
  };
  using Map = NameHashMap<Slot>;
  const Slot* live_slot(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() || !it->second.live ? nullptr : &it->second;
  }
  Slot* live_slot(std::string_view name) {
    auto it = map_.find(name);
    return it == map_.end() || !it->second.live ? nullptr : &it->second;
  }
  Slot& slot_for(std::string_view name);
  // Records the entry of a bound slot in the journal and replaces it by `e`.
  void replace(Slot& s, Entry e);
  // Binds an unbound slot to `e`, recorded in the journal.
  void insert(Slot& s, Entry e);
  void bind_slot(Slot& s, Entry e);
  void unbind_slot(Slot& s);
  Map map_;                  // node-based: slot addresses are stable
  std::vector<Slot*> bound_;  // slots bound since the last clear (may repeat)
  std::vector<Undo> journal_;
  size_t narrowed_ = 0;  // entries with narrowed > 0
  uint64_t* gen_;        // bumped on every change; shared with the memo
};

// A narrowing ended by an assignment of a value that may be nil: the name
// and, per map, the binding it ended (0: the map has no entry) and the
// stamp of the narrowing that ended.
struct NarrowEnd {
  std::string name;
  uint64_t decl_bind = 0, conf_bind = 0;
  uint64_t stamp = 0;
};

// A confident type computed for one node under one generation of the
// confident map. Only the forms whose confident type recurses into a
// receiver (calls, fields, indexes) or a first element (lists, which a list
// of lists asks at every level) are memoised, in a direct-mapped cache
// indexed by node id: an entry is only worth anything until the map
// changes, and the receivers of a chain have neighbouring ids.
struct ConfMemo {
  const Ast::Expr* node = nullptr;  // the node the entry is for
  uint64_t gen = 0;
  OptTyp ty;
};

// The checking context of one file.
struct CheckContext {
  std::string file;
  const SymbolEnv* env = nullptr;  // global: all files merged, built-in records added
  Diag::Collector* diag = nullptr;
  FnScope scope;                   // own module and used modules (free functions)
  std::vector<const UsedModule*> usings;  // the used modules named by `using`
  StringSet use_aliases;           // the alias of every `use` and `using` of the file
  OptTyp cur_ret;                  // declared result of the body being checked
  std::string cur_fn;              // name of the function or method being checked
  ExprTypes* types = nullptr;      // where each expression's type is recorded, or null
  // The arms of the switches that always take an arm (a `default`, or every
  // variant of the subject's union covered), by their arms' address.
  std::unordered_set<const Ast::Arm*> total_switches;
  bool has_class = false;          // a method body is being checked
  std::string cur_class;

  uint64_t generation = 1;
  Locals decl{&generation};  // declared map
  Locals conf{&generation};  // confident map
  // Narrowings ended in the body so far, on paths that reach the statement
  // being checked, and on paths that left the innermost loop's body by
  // `break` or `continue`. A construct that rolls the maps back after a
  // branch ends these again (reapply_ends); a loop whose body ends a
  // narrowing made before the loop checks the body again without it.
  std::vector<NarrowEnd> ended;
  std::vector<NarrowEnd> jumped;
  // A power of two no larger than memo_size and no larger than the file
  // needs (its node ids are below id_limit): a small file clears a small memo.
  static constexpr size_t memo_size = size_t(1) << 14;
  std::vector<ConfMemo> memo;
  // typ_of_field_ty of each written type met so far (the written types live
  // as long as the run; references into this map stay valid).
  std::unordered_map<const Ast::FieldTy*, Typ> field_typs;
  // The operand of the innermost `as` being checked (null: none), and the
  // number of loops around the statement being checked.
  const Ast::Expr* as_operand = nullptr;
  int loops = 0;
  // The `try` of the expression statement being checked: its value is
  // discarded, so its handler need not yield one (null: none).
  const Ast::Expr* discarded_try = nullptr;
  // class_of's answers by name (null: no such class); env does not change.
  NameHashMap<const ClassInfo*> classes_by_name;
  // The list literals of the body being checked whose items are objects of
  // different types, each with the two types, until one is seen entering a
  // list of an interface type (iface_boundary); the rest are reported when
  // the body is done (report_mixed_lists).
  std::vector<std::pair<const Ast::Expr*, std::pair<Typ, Typ>>> mixed_lists;

  CheckContext() = default;
  CheckContext(const CheckContext&) = delete;
  CheckContext& operator=(const CheckContext&) = delete;
};

// Sets up a context for one file (no body being checked, empty maps) whose
// node ids are below id_limit.
void init_context(CheckContext& cx, const std::string& file, const SymbolEnv& global,
                  Diag::Collector& diag, FnScope scope,
                  Ast::NodeId id_limit = Ast::NodeId(CheckContext::memo_size));

// Typing against the context's current maps.
OptTyp conf_of(CheckContext& cx, const Ast::Expr& e);
CheckedTyp check_expr(CheckContext& cx, const Ast::Expr& e);
// Records t as e's type in the context's table (when it keeps one).
void record_typ(CheckContext& cx, const Ast::Expr& e, OptTyp t);
// The type the checker determined for e (checked result r): its confident
// type, else r's type when that is no stand-in; none when it cannot tell.
OptTyp known_typ(CheckContext& cx, const Ast::Expr& e, const CheckedTyp& r);
// KS-E201 for a comparison of Bytes values (op as written): Bytes are copied
// wherever they go, so their places say nothing about their contents.
void report_bytes_compare(CheckContext& cx, const char* op, Ast::Pos pos);
CheckedTyp check_switch(CheckContext& cx, bool as_expr, const Ast::Expr& subject,
                        Ast::Span<Ast::Arm> arms);
void check_stmt(CheckContext& cx, const Ast::Stmt& s);
// Checks the condition of an `if`, a loop or a query's `where` (`what`
// names it): a value known to be no Bool would be taken by its bits
// (KS-E201), a nullable Bool may be nil (KS-E211).
void check_condition(CheckContext& cx, const char* what, const Ast::Expr& c);
void check_block(CheckContext& cx, Ast::Span<const Ast::Stmt*> body);
// Checks an expression for its side effects on the run (recorded extension
// calls) while dropping its diagnostics: for parts of the tree whose own
// diagnostics the rules leave out.
CheckedTyp check_silently(CheckContext& cx, const Ast::Expr& e);

// The value of a body that ends in an expression (a switch arm, a `catch`
// handler): all statements but the last are checked, the last one as an
// expression when it is an expression statement.
struct BodyValue {
  bool has_value = false;  // the last statement is an expression statement
  CheckedTyp checked;      // its checked result (TVoid without a value)
  OptTyp confident;        // its confident type under the maps reached
  Ast::Pos pos{0, 0};      // its position, or that of the last statement
  bool empty = true;
};
// Without `as_value` (a switch statement's arm, whose value nothing uses)
// the last statement is checked as a statement too.
BodyValue check_body_value(CheckContext& cx, Ast::Span<const Ast::Stmt*> body,
                           bool as_value = true);
// Control never runs past the end of body: a statement of it returns, every
// branch of one does, or it loops for ever.
bool block_ends(const CheckContext& cx, Ast::Span<const Ast::Stmt*> body);

// Calls (check_call.cpp).
OptTyp call_confident(CheckContext& cx, const Ast::Expr& call);
// Checks a call; gives the result of the method a call on a value reaches
// (found through the receiver's checked type where its confident type is
// unknown, as for a `switch` that gives an object), else none.
OptTyp check_call(CheckContext& cx, const Ast::Expr& call);
CheckedTyp check_spawn(CheckContext& cx, const Ast::Expr& e);
// Constructor checks shared by constructors, inserts and spawns: KS-E207,
// KS-E206 and the field-value kinds. Returns the class or null.
const ClassInfo* check_ctor_fields(CheckContext& cx, const Ast::Expr& e, const char* unknown_fmt,
                                   const char* missing_fmt);

// Name resolution (check_names.cpp): KS-E204 for a bare name that is no
// local or variant, and for a called name that is no function anywhere;
// KS-E227 for a method the receiver's type lacks (`extensions`: the `using`
// extensions of that name that take it) or a static fn called on a value;
// KS-E203 when a call's argument count is not the callee's.
void unknown_local(CheckContext& cx, const Ast::Expr& e);
// KS-E203 for a variant given a number of payload values other than its
// payload's count, at `at`.
void variant_arity(CheckContext& cx, Ast::Pos at, const VariantRef& v, size_t given);
void unknown_callee(CheckContext& cx, const Ast::Expr& call);
void unknown_method(CheckContext& cx, const Ast::Expr& callee, const Typ& recv, size_t extensions);
void static_on_instance(CheckContext& cx, const Ast::Expr& callee, std::string_view cls);
void call_arity(CheckContext& cx, const Ast::Expr& call, std::string_view callee, size_t expected,
                size_t given);
// KS-E202 for a constructor, insert or spawn field the class does not declare.
void unknown_ctor_field(CheckContext& cx, const Ast::Expr& ctor, const Ast::FieldInit& field);
// KS-E201 for an interpolated value that is no Text, Int or Float, by the
// type determined for it (checked result r), so a `switch` or `try` that
// gives a Bool or an object is refused as a name of that type is.
void interp_kind(CheckContext& cx, const Ast::Expr& interp, const CheckedTyp& r);
// KS-E230 for a `break` or `continue` that no loop encloses.
void jump_outside_loop(CheckContext& cx, const Ast::Stmt& s);
// Loop variables whose type the iterable does not tell stay bound in the
// declared map (as Int, the type an unknown name reads as), so a use of
// them is no unknown name.
void keep_bound(CheckContext& cx, std::string_view x, const std::string_view* y);
// The checks of `R.m(...)` whose receiver R is a bare name without a local
// type: a class's static fn, a used module's fn or a library member.
void named_receiver(CheckContext& cx, const Ast::Expr& call);

// The function m of the module a file's `use` names `alias`, or null (no
// such use, or the module declares no function m). Its `pub` is checked
// by the module checks.
const FnInfo* alias_fn_of(CheckContext& cx, std::string_view alias, std::string_view m);

// Narrowing of both maps in place.
void narrow_names(CheckContext& cx, const std::vector<std::string>& names);
// Ends the narrowing of `name` in both maps and records it in `ended`.
void end_narrowing(CheckContext& cx, std::string_view name);
// Ends again, in the maps as they are now, the narrowings recorded in
// `ended` from index `from` on (after a roll-back over the branch that
// ended them).
void reapply_ends(CheckContext& cx, size_t from);
// After the statements of a block whose narrowing ends were recorded from
// `from` on: a block that returns keeps none of them for what follows, one
// that ends with `break` or `continue` hands them to its loop only.
void leave_block(CheckContext& cx, Ast::Span<const Ast::Stmt*> body, size_t from);

// Reports KS-E201 when a value of confident type `given` flowing into a place
// of type `target` would hand the VM a value of another representation
// (a scalar where an object is expected, another class, a container of other
// elements), or KS-E205 when it is a class, or a container of a class, put
// where an interface the class does not satisfy is expected. `what` names
// the place ("field `x` of `P`", ...).
void check_value_kind(CheckContext& cx, const Typ& target, const OptTyp& given, Ast::Pos pos,
                      const std::string& what);
bool kinds_clash(const SymbolEnv& env, const Typ& target, const Typ& given);
// Equal types that the collector holds differently, where a value of
// `given` cannot stand in a place of `target` (an owned record's value in a
// collected record's place; `item`: as the items of containers, any
// difference).
bool held_apart(const SymbolEnv& env, const Typ& target, const Typ& given, bool item);
// `given`'s values can share one place of type `target`, as the arms of a
// switch or a `try` and the items of a list do: equal types held alike.
inline bool one_type(const SymbolEnv& env, const Typ& target, const Typ& given) {
  return typ_equal(env, target, given) && !held_apart(env, target, given, false);
}
// Scalars of one representation that are still different values (Int and
// Float, Bool and a number, unions): how to fix it, or null.
const char* scalar_clash(const SymbolEnv& env, const Typ& target, const Typ& given);
// A class value, or the items of a container, reaching an interface place
// the class does not satisfy (KS-E205, which check_value_kind reports first).
bool iface_misfit(const SymbolEnv& env, const Typ& target, const Typ& given);
// The same with the place named by `what()`, called only for a report.
template <class F>
void check_value_kind_by(CheckContext& cx, const Typ& target, const OptTyp& given, Ast::Pos pos,
                         F&& what) {
  if (given && (kinds_clash(*cx.env, target, *given) || scalar_clash(*cx.env, target, *given) ||
                iface_misfit(*cx.env, target, *given)))
    check_value_kind(cx, target, given, pos, what());
}
// Tests each field default of the program's classes against its field's
// type as a constructor's value is tested (KS-E201, KS-E205, KS-E212), and
// a `Rec {}` default against Rec's fields that would stay zeroed (KS-E206),
// at the field.
void check_field_defaults(CheckContext& cx, const Ast::Program& prog);
// The place a value goes to, named for a report ("field `x` of `P`", ...).
using PlaceLabel = std::function<std::string()>;
// KS-E205 when a class value flows into an interface place it does not meet;
// KS-E201 when a container held elsewhere would be taken as a container of
// a wider item type (a `multi C` as a `multi I`: the program could then put
// another class's object among C's).
void iface_boundary(CheckContext& cx, const Typ& target, const Ast::Expr& value, const PlaceLabel& what);
// KS-E201 for each list literal of the body whose items are objects of
// different types and that did not go into a list of an interface type: the
// list would be typed by its first item and the others read as that type.
void report_mixed_lists(CheckContext& cx);

void report(CheckContext& cx, const char* code, Ast::Pos pos, std::string message);
void warn(CheckContext& cx, const char* code, Ast::Pos pos, std::string message);
// printf-like filling of "%s" and "%d" holes with ready-made texts, in order.
std::string fmtv(const char* f, std::initializer_list<std::string_view> args);
std::string fmt(const char* f, std::string_view a);
std::string fmt(const char* f, std::string_view a, std::string_view b);
std::string fmt(const char* f, std::string_view a, std::string_view b, std::string_view c);

// The class of that name in the global environment, or null.
const ClassInfo* class_of(CheckContext& cx, std::string_view name);

// typ_of_field_ty(ft), converted once per written type and file.
const Typ& field_typ(CheckContext& cx, const Ast::FieldTy& ft);

// The scalar types the checker names most, built once.
const Typ& int_typ();
const Typ& bool_typ();
const Typ& text_typ();
const Typ& float_typ();
inline bool is_ident(const Ast::Expr& e) { return e.kind == Ast::ExprKind::Ident; }
// The callee name of a call of a bare name, or empty.
inline std::string_view bare_callee(const Ast::Expr& e) {
  if (e.kind == Ast::ExprKind::Call && e.call.callee->kind == Ast::ExprKind::Ident)
    return e.call.callee->ident.sv();
  return {};
}

}  // namespace Types
