// owner_ctx.h — Private model of the ownership pass, shared by its two source
// files: owner.cpp (types, places, scopes, snapshots, expressions and calls)
// and owner_flow.cpp (statements, control flow, functions, the entry point).
// Not included outside compiler/src/owner.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "owner/owner.h"

namespace Owner::detail {

using Ast::Expr;
using Ast::FieldTy;
using Ast::FieldTyKind;
using Ast::NodeId;
using Ast::Pos;
using Ast::Stmt;

// Ownership class of a written type; numbered like SCALAR, OWNED, GCREF.
enum class OClass : uint8_t { Copy = 0, Owned = 1, Gc = 2 };

enum class St : uint8_t { Live, Moved, Borrowed };
// Moved: where it moved. Borrowed: where the borrow began.
struct MoveState {
  St kind = St::Live;
  Pos pos{0, 0};
  friend bool operator==(MoveState a, MoveState b) { return a.kind == b.kind && a.pos == b.pos; }
};

enum class ProjKind : uint8_t { Field, Index, Key };
struct Proj {
  ProjKind kind;
  int64_t n;              // Index
  std::string_view text;  // Field name, Key text
  uint32_t tid = 0;       // Field, Key: the text's name id (equal ids, equal texts)
  // Key: how diagnostics show it when text is no written form ("" for a
  // name or a field path, whose text is the written form); with wraps, the
  // builtin whose call gives the item (latest(c) rather than c[...]).
  std::string_view shown{};
  bool wraps = false;
};

// Storage reachable from a local: root name, projections, the root
// identifier's position and the outermost expression's id. A place depends
// only on the expression it is read from, so each is built once per node and
// shared (texts view the tree or the file's name table).
struct Place {
  std::string_view root;
  Ast::Span<Proj> projs{nullptr, 0};  // in the file's ProjStore (or a caller's scratch)
  uint32_t rid = 0;                   // the root's name id
  NodeId id = 0;
  Pos pos{0, 0};
};

// Storage of one function's places and their projection lists: blocks that
// never move, so locals and resolutions keep pointers into them, and are
// reused by the next function.
template <class T>
class Blocks {
 public:
  // A run of n values copied from p, contiguous.
  Ast::Span<T> copy(const T* p, size_t n) {
    if (n == 0) return Ast::Span<T>{nullptr, 0};
    if (blocks_.empty() || cap_ - used_ < n) next_block(n);
    T* at = blocks_[cur_].data.get() + used_;
    std::copy(p, p + n, at);
    used_ += n;
    return Ast::Span<T>{at, (uint32_t)n};
  }
  const T* push(const T& v) { return copy(&v, 1).ptr; }
  void reset() {
    cur_ = 0;
    used_ = 0;
    cap_ = blocks_.empty() ? 0 : blocks_[0].cap;
  }

 private:
  struct Block {
    std::unique_ptr<T[]> data;
    size_t cap;
  };
  void next_block(size_t n) {
    size_t want = std::max<size_t>(n, 1024);
    if (!blocks_.empty() && cur_ + 1 < blocks_.size() && blocks_[cur_ + 1].cap >= n) {
      ++cur_;
    } else {
      // A run too long for the next spare block gets a fresh one after the current.
      size_t at = blocks_.empty() ? 0 : cur_ + 1;
      blocks_.insert(blocks_.begin() + (ptrdiff_t)at, Block{std::make_unique<T[]>(want), want});
      cur_ = at;
    }
    used_ = 0;
    cap_ = blocks_[cur_].cap;
  }
  std::vector<Block> blocks_;
  size_t cur_ = 0, used_ = 0, cap_ = 0;
};

// Node id -> small value for one function: open addressing whose slots are
// stale unless stamped with the current generation, so emptying it between
// functions costs nothing.
class IdMemo {
 public:
  uint32_t& at(NodeId id);  // 0 when new
  void clear() { ++gen_, count_ = 0; }

 private:
  struct Slot {
    NodeId key = 0;
    uint32_t val = 0;
    uint32_t gen = 0;
  };
  void grow();
  std::vector<Slot> slots_;
  size_t count_ = 0;
  uint32_t gen_ = 1;
};

// A set of small numbers (the slots of open locals): its size, and its
// members from the largest down, each step costing the depth of a tree of
// 64-bit words (one bit per member below, one bit per non-zero word above).
class SlotSet {
 public:
  static constexpr size_t none = SIZE_MAX;
  void insert(size_t i);
  void erase(size_t i);
  size_t size() const { return n_; }
  // The largest member below `below` (none: no member is).
  size_t prev(size_t below) const;

 private:
  bool has(size_t i) const {
    return !levels_.empty() && (i >> 6) < levels_[0].size() && (levels_[0][i >> 6] >> (i & 63) & 1);
  }
  std::vector<std::vector<uint64_t>> levels_;  // levels_[0]: one bit per number
  size_t n_ = 0;
};

enum class Rel : uint8_t { Overlap, Disjoint, Unknown };

// A place resolved through borrowing bindings, as views into the places of
// the chain: the final root, every projection from the innermost target's
// out to the place's own, and the locals passed on the way. Each binding's
// target root is the local that name meant where the binding was declared,
// so a later local of the same name never joins the chain. Scratch that
// keeps its capacity between uses.
struct CanonView {
  uint32_t root = 0;         // name id
  std::string_view root_text;
  uint64_t root_serial = 0;  // the serial of the root's local (0: no local)
  std::vector<const Proj*> projs;
  std::vector<uint64_t> visited;  // serials of the locals on the chain
  std::vector<Ast::Span<Proj>> segs;  // the place's own list first
};

struct Local {
  std::string_view name;  // views the tree (or a literal)
  uint32_t nid = 0;       // the name's id
  const FieldTy* ty = nullptr;  // never null once declared
  OClass cls = OClass::Copy;
  NodeId decl = 0;
  Pos pos{0, 0};
  bool owns = false;         // must drop its value
  bool has_target = false;   // a borrowing binding of `*target`
  const Place* target = nullptr;
  // The local the target's root named where this one was declared (null:
  // none), valid while its serial is target_serial; bound once.
  bool target_bound = false;
  const Local* target_root = nullptr;
  uint64_t target_serial = 0;
  bool writable = false;     // an exclusive borrow (`mut` parameter, writing `self`)
  // A payload binding of a switch over a fresh value: the switch may take
  // the payload out of that value (the emitter clears the field).
  bool fresh_payload = false;
  MoveState state;           // the only field that changes, through set_state
  size_t slot = 0;           // index in Ctx::open while open
  bool open = false;         // in an open scope
  Local* shadowed = nullptr; // while open: the local of the same name it hides
  uint64_t serial = 0;       // unique per declaration (storage is reused)
  DropItem mask_item;        // this local's LIVE_MASK item, made once when declared
  // Scratch for joins: the state in the other snapshot when join_gen matches.
  uint32_t join_gen = 0;
  MoveState join_state;
  uint32_t seen_gen = 0;     // scratch: already taken into a snapshot or join
  // The target resolved through bindings (a fixed chain), once resolved.
  bool canon_known = false;
  CanonView canon;
};

// A scope's locals are open[start..] of its context while it is innermost
// (declarations always go to the innermost scope).
struct Scope {
  NodeId id = 0;
  Pos pos{0, 0};
  Region region;
  size_t start = 0;
  size_t borrow_start = 0;  // the same for Ctx::borrowers
};

// The state of every open local at one point, told by difference: the
// locals whose state changed since a mark of the state journal, each with
// its state now and at the mark; every other open local has its state at
// the mark. Snapshots that are joined, compared or restored together are
// relative to one mark, so branches and loops cost what they change, not
// every local in scope.
struct SnapEntry {
  Local* l;
  MoveState now;
  MoveState base;
};
struct Snapshot {
  std::vector<SnapEntry> changed;
};

// Written types the pass makes itself (element types, builtin results) live
// here; everything else points into the tree or the environment.
class TyPool {
 public:
  const FieldTy* named(std::string_view n);
  const FieldTy* make(FieldTyKind k, std::string_view a, std::string_view b,
                      const FieldTy* inner);
  // Conversion of a checker type to a written type; null when it has none.
  const FieldTy* of_typ(const Types::Typ& t);

 private:
  const FieldTy* make_of_typ(const Types::Typ& t);
  Ast::Str keep(std::string_view s);
  std::deque<FieldTy> nodes_;
  std::deque<std::string> texts_;
  Types::NameHashMap<const FieldTy*> named_;
  // of_typ's answers by the type's long label (Types::long_label, which
  // tells every type apart), so that a type met at many nodes makes one node.
  Types::NameHashMap<const FieldTy*> of_typ_;
};

// The file's names (locals, fields, index texts) as dense ids: equal texts
// get one id, so places compare and locals are found without touching bytes.
struct Names {
  std::unordered_map<std::string_view, uint32_t, Types::NameHash> ids;  // keys outlive the pass
  std::deque<std::string> kept;  // texts made by the pass
  // The ids of texts by their storage (open addressing, power-of-two size):
  // the tree's names are interned, so one lookup of a name's bytes serves
  // every later occurrence of the same storage.
  struct Slot {
    const char* ptr = nullptr;
    uint32_t len = 0;
    uint32_t id = 0;
  };
  std::vector<Slot> by_ptr;
  size_t by_ptr_count = 0;
  static size_t slot_of(const char* p, size_t mask) {
    return (size_t)(((uint64_t)(uintptr_t)p * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }
  uint32_t by_storage(std::string_view s) const {  // 0: not seen
    if (by_ptr.empty() || !s.data()) return 0;
    size_t mask = by_ptr.size() - 1;
    for (size_t i = slot_of(s.data(), mask);; i = (i + 1) & mask) {
      const Slot& sl = by_ptr[i];
      if (!sl.ptr) return 0;
      if (sl.ptr == s.data() && sl.len == s.size()) return sl.id;
    }
  }
  uint32_t id_of_new_storage(std::string_view s);
  // The id of s, which must outlive the table (the tree's names, literals).
  uint32_t id(std::string_view s) {
    uint32_t known = by_storage(s);
    return known ? known : id_of_new_storage(s);
  }
  // The id of s when it has one, else 0 (ids start at 1).
  uint32_t find(std::string_view s) const;
  // A copy of s owned by the table, and its id.
  std::pair<std::string_view, uint32_t> keep(std::string s);
};

struct Callee {
  const std::vector<Types::ParamInfo>* params = nullptr;  // the callee's own; null: none
  size_t nparams() const { return params ? params->size() : 0; }
  const FieldTy* ret = nullptr;
  bool writes_self = false;
  bool extension = false;  // r.m(...) is the extension call m(r, ...)
  // Whose facts tell which plain parameters the callee changes
  // (body_writes): its body, or for a call through an interface the
  // method name (sig_writes); neither: none.
  Ast::Span<const Stmt*> body{nullptr, 0};
  std::string_view sig_method{};
};

struct WriteFacts;

// One call of `analyze`: inputs, the file's rows, caches.
struct FileAcc {
  const std::string& file;
  const Types::SymbolEnv& env;
  Diag::Collector& diag;
  const DemandFn* demand;
  const Resolver& res;
  Tables tables{};
  TyPool pool{};
  // Static types by node id (each expression sits at one program point).
  std::vector<const FieldTy*> ty_memo{};
  std::vector<uint8_t> ty_known{};
  std::unordered_map<const void*, bool> writes_self_memo{};
  Names names{};
  // The current function's places by node id (a place depends only on
  // its expression) and payload bindings' targets by the binding's node id;
  // emptied after each function.
  // place_at: 0 not built, 1 no place, k + 2 place_list[k].
  IdMemo place_at{};
  std::vector<const Place*> place_list{};
  std::unordered_map<NodeId, const Place*> bind_memo{};
  Blocks<Place> place_store{};
  Blocks<Proj> proj_store{};
  std::vector<Proj> proj_scratch{};
  // The innermost open local of each name id (null: none), across the
  // file's functions (each closes all it opens).
  std::vector<Local*> top{};
  // What the environment says of a type name, by name id.
  struct NameFacts {
    bool known = false;
    OClass cls = OClass::Copy;                 // of a value of Named type `name`
    const Types::ClassInfo* info = nullptr;    // the class of that name, if any
  };
  std::vector<NameFacts> facts{};
  // The free function a plain call reaches, by the call's node id (in the
  // current function): 0 not looked up, k + 1 fn_list[k].
  IdMemo fn_at{};
  std::vector<const Types::FnInfo*> fn_list{};
  ForLends for_lends{};
  // The program's facts: res.cache, or own_cache without one.
  ProgramCache own_cache{};
  ProgramCache* prog = &own_cache;
};

// An enclosing loop while its body is analysed: the states at its `break`
// and `continue` statements (of the locals open at the loop's entry, so
// they outlive the body's scopes) and, on the reporting pass, their drop
// rows, finished once the loop's head and exit states are known.
struct LoopFrame {
  NodeId id = 0;
  size_t mark = 0;           // the journal mark the snapshots are relative to
  size_t open_at_entry = 0;  // locals open[0..this) were open at the entry
  struct Jump {
    NodeId site;
    Pos pos;
    DropTag tag;
    std::vector<DropItem> items;  // the locals of the scopes the jump leaves
    bool cut;                     // the row is cut (DropEntry::cut)
    Snapshot snap;
  };
  std::vector<Jump> breaks, conts;
};

// An operand of a call that is being evaluated, held while its later
// arguments run: a later argument must not move or free what it reaches.
struct InFlight {
  const Place* place;
  AccessKind kind;
};

struct Ctx {
  explicit Ctx(FileAcc& a) : acc(a) {}
  FileAcc& acc;
  std::string fn_name;
  std::vector<Scope> scopes;  // innermost last
  // Every local of every open scope, oldest first: reversed, innermost scope
  // first and newest first, so lookups and snapshots never walk empty scopes.
  std::vector<Local*> open;
  // The open borrowing bindings of class Owned, oldest first: the only
  // locals an access can conflict with.
  std::vector<Local*> borrowers;
  // The slots of the open locals that own a live value (kept by declare,
  // drop_scope and every change of state), so a site lists its live values
  // without walking the locals that hold none.
  SlotSet live;
  // Earlier states of locals, oldest change first, for rolling back to a mark.
  std::vector<std::pair<Local*, MoveState>> journal;
  std::vector<LoopFrame> loops;  // innermost last
  // The repeating constructs around the current point, innermost last:
  // true for the per-row clauses of a query, false for a loop.
  std::vector<bool> repeats;
  std::vector<InFlight> inflight;  // outermost call's first
  bool report = true;
  bool diverged = false;
  std::deque<Local> store;  // locals by identity, for snapshots
  // Locals of closed scopes, for reuse: a loop body analysed many times
  // keeps as many locals as are open at once. A snapshot never holds a
  // closed local, and the journal writes into one only when rolling back
  // past its scope, when the new owner of the storage is closed too.
  std::vector<Local*> free_locals;
  uint32_t gen = 0;
  uint64_t serials = 0;
  // What a silent run found of each loop nested in it, by the loop's node:
  // its head state and the state after it, by the slot of each changed
  // local (see analyze_loop). `epoch` tells the silent runs apart; a loop
  // met twice in one run has no single answer.
  struct SlotEntry {
    size_t slot;
    MoveState now;
    MoveState base;
    friend bool operator==(const SlotEntry& a, const SlotEntry& b) {
      return a.slot == b.slot && a.now == b.now && a.base == b.base;
    }
  };
  struct LoopMemo {
    uint64_t epoch = 0;
    bool twice = false;
    std::vector<SlotEntry> head, after;
  };
  std::unordered_map<NodeId, LoopMemo> loop_memos;
  uint64_t epochs = 0;
  uint64_t recording = 0;  // the silent run whose loops are recorded (0: none)
  uint64_t replay = 0;     // the silent run the reporting run retraces (0: none)
  // Scratch for relate_places and check_against_borrows (neither nests).
  CanonView canon_a, canon_b;
};

// A short list that lives on the stack until it outgrows N (T trivially
// copyable): the per-call scratch of the pass.
template <class T, size_t N>
class SmallVec {
 public:
  void push_back(const T& v) {
    if (heap_.empty() && n_ < N) {
      inline_[n_++] = v;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
    heap_.push_back(v);
    ++n_;
  }
  size_t size() const { return n_; }
  const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
  T* data() { return heap_.empty() ? inline_ : heap_.data(); }
  const T* begin() const { return data(); }
  const T* end() const { return data() + n_; }
  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }

 private:
  T inline_[N];
  size_t n_ = 0;
  std::vector<T> heap_;
};

// ---- owner.cpp
OClass oclass_of(FileAcc& a, const FieldTy* t);
const FieldTy* strip(const FieldTy* t);
// The written type of field f of class cls, or null.
const FieldTy* field_ty_of(FileAcc& a, std::string_view cls, std::string_view f);
// Element type of a container type (already stripped): multi n -> n, map -> value.
const FieldTy* elem_ty(FileAcc& a, const FieldTy* t);
const FieldTy* expr_ty(Ctx& c, const Expr& e);
// The place an expression names, or null; shared, built once per node.
const Place* place_of(Ctx& c, const Expr& e);
std::string place_text(const Place& p);
// The place as diagnostics show it: as written, keys included.
std::string shown_text(const Place& p);
Local* find_local(Ctx& c, std::string_view name);
inline Local* find_local(Ctx& c, uint32_t nid) {
  return nid < c.acc.top.size() ? c.acc.top[nid] : nullptr;
}
Rel relate_places(Ctx& c, const Place& a, const Place& b);
// Binds l's target root to the local its name means now (once).
void bind_target(Ctx& c, Local& l);
void canon_view(Ctx& c, const Place& p, CanonView& v);
const FieldTy* place_ty(Ctx& c, const Place& p);
OClass place_class(Ctx& c, const Place& p);
bool stores_by_copy(Ctx& c, const Place& p);
// The place is a whole local that owns a live value.
bool is_real_transfer(Ctx& c, const Place& p);

void push_scope(Ctx& c, NodeId id, Pos pos, Region region);
Local* declare(Ctx& c, Local l);
// An owned-class local that borrows `*target` from the moment it is
// declared (a range or loop variable over a list of objects, or the hidden
// binding that holds a container while a loop reads it).
Local borrowing_local(std::string_view name, const FieldTy* ty, NodeId decl, Pos pos,
                      const Place* target);
void pop_scope(Ctx& c);
// Closes the innermost scope without a drop row (scopes of plain copies).
void drop_scope(Ctx& c);
// The open locals that own a live value, innermost scope first and newest
// first, from the innermost scope out to the loop's own scope (null: all);
// nullopt when they are more than register_window and the rows may be cut.
std::optional<std::vector<Local*>> live_holders(Ctx& c, const NodeId* upto_loop);
std::vector<DropItem> owned_items(const std::vector<Local*>& hs);
// Changes a local's state, journaled.
void set_state(Ctx& c, Local* l, MoveState st);
// A point of the state journal that snapshots are taken relative to.
inline size_t mark(const Ctx& c) { return c.journal.size(); }
// The state now, relative to mark m.
Snapshot snapshot(Ctx& c, size_t m);
// Rolls the states back to mark m, then sets those of s (relative to m).
void restore(Ctx& c, size_t m, const Snapshot& s);
// The join of two snapshots relative to one mark.
Snapshot join(Ctx& c, const Snapshot& a, const Snapshot& b);

void record_move(Ctx& c, const Place& p, MoveKind k);
void record_drop(Ctx& c, NodeId site, Pos pos, DropKind k, std::vector<DropItem> items);
// A RETURN, BREAK or CONTINUE row of the holders live_holders found (none: cut).
void record_holders(Ctx& c, NodeId site, Pos pos, DropTag tag,
                    const std::optional<std::vector<Local*>>& holders);
void record_cut(Ctx& c, NodeId site, Pos pos, DropTag tag);
void record_live_mask(Ctx& c, const Expr& e);

void read_expr(Ctx& c, const Expr& e);
void use_place(Ctx& c, const Place& p);
// Why a value cannot go where it is going, as the concatenation of its
// parts: built only when a diagnostic is reported.
struct Context {
  std::string_view parts[5];
  std::string str() const;
};
bool transfer(Ctx& c, const Place& p, const Context& context);
// The collected instance that e reads an owned value out of, when no local
// holds it (mk().inner, mk().items[0] for a collected result of mk): the
// instance keeps the value, so e can only be borrowed. Null otherwise.
const Expr* unnamed_gc_holder(Ctx& c, const Expr& e);
// Where a consumer would take e over and unnamed_gc_holder finds its
// holder: a demand for e's class during inference, else KS-E304. True when
// it found one.
bool escape_unnamed_gc(Ctx& c, const Expr& e, const Context& context);
// A whole local that borrows its value (a plain or `mut` parameter, `self`,
// a borrowing binding) cannot be given a new one: KS-E303.
void check_assign_to_borrow(Ctx& c, const Local& l, const Place& target);
// A whole `mut` parameter or writing `self` (a value the function may
// change but does not own) of a type that may sit inside a collected
// instance: another parameter's collected reference may reach the same
// value. A caller that passes such a value on holds it exclusively (a
// run-time borrow) while the function runs, so in here its guards only
// check what it owns and never take its own counter.
bool held_root(Ctx& c, const Local& l);
// A resolved place whose storage a collected reference may reach.
bool gc_reached(Ctx& c, const CanonView& v);
// A residual row of p against itself when a collected reference may reach
// it: a run-time borrow of its value at the site (a store checks that
// nothing holds the value it replaces; a call holds what it lends).
void guard_gc_place(Ctx& c, NodeId site, Pos pos, const Place& p, AccessKind access);
// Borrowers whose serials are in skip are not checked against.
void check_against_borrows(Ctx& c, NodeId site, Pos pos, Ast::Span<uint64_t> skip,
                           const Place& p, AccessKind access);

// ---- owner_flow.cpp
// The per-row clauses of a query (they run once per row).
void repeat_rows(Ctx& c, const std::function<void()>& action);
// `a and b`, `a or b`: b may not run.
void analyze_short_circuit(Ctx& c, const Expr& e);
// A switch whose value is used (value) moves an arm's owned local into its
// result; a switch statement's arms give nothing away.
void analyze_switch(Ctx& c, const Expr& sw, bool value);
void analyze_try(Ctx& c, const Expr& t);
// How a block's last expression statement is read: as a statement, as a
// value that is dropped (a switch statement's arm: a switch there is still
// lowered as a value), or as a value the enclosing expression takes over.
enum class BlockValue { None, Discard, Take };
void analyze_block(Ctx& c, std::vector<Local> locals, NodeId id, Pos pos, Region region,
                   Ast::Span<const Stmt*> body, BlockValue last = BlockValue::None);
bool stmts_write_self(Ast::Span<const Stmt*> body);
bool method_writes_self(FileAcc& a, const Types::MethodInfo& m);
// Whether the function or method with this body may change slot 0 (`self`)
// or slot i + 1 (parameter i), through anything that borrows from it; false
// for a body the environment does not list.
bool body_writes(FileAcc& a, Ast::Span<const Stmt*> body, size_t slot);
// The same for any method of that name: a call through an interface may
// reach each of them.
bool sig_writes(FileAcc& a, std::string_view method, size_t slot);

}  // namespace Owner::detail
