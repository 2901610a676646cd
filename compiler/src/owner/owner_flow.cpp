// owner_flow.cpp — The ownership pass over statements and functions: one
// context per function with `self` and the parameters, lexical scopes whose
// ends drop owned values, branches analysed from one snapshot and joined,
// loops analysed twice, and the file entry point `Owner::analyze`.
#include <algorithm>
#include <cassert>
#include <functional>
#include <unordered_map>

#include "owner/owner_ctx.h"
#include "types/builtins.h"

namespace Owner::detail {

using Ast::ExprKind;
using Ast::StmtKind;

// ---------------------------------------------------------------- self writes

static bool root_is_self(const Expr* e) {
  while (e) {
    if (e->kind == ExprKind::Field) e = e->field.obj;
    else if (e->kind == ExprKind::Index) e = e->index.obj;
    else return e->kind == ExprKind::Ident && e->ident.sv() == "self";
  }
  return false;
}

static bool stmt_writes_self(const Stmt& s) {
  switch (s.kind) {
    case StmtKind::Assign: return root_is_self(s.assign.target);
    case StmtKind::If: return stmts_write_self(s.if_.then_body) || stmts_write_self(s.if_.else_body);
    case StmtKind::While: return stmts_write_self(s.while_.body);
    case StmtKind::For: return stmts_write_self(s.for_.body);
    case StmtKind::DoWhile: return stmts_write_self(s.do_while.body);
    default: return false;
  }
}

bool stmts_write_self(Ast::Span<const Stmt*> body) {
  for (const Stmt* s : body)
    if (stmt_writes_self(*s)) return true;
  return false;
}

bool method_writes_self(FileAcc& a, const Types::MethodInfo& m) {
  auto it = a.writes_self_memo.find(&m);
  if (it != a.writes_self_memo.end()) return it->second;
  bool w = stmts_write_self(m.body);
  a.writes_self_memo.emplace(&m, w);
  return w;
}

// ---------------------------------------------------------------- loop items

// Which loops of one body assign one of their own variables, in one walk
// for a loop and every loop nested in it. Each loop variable's name maps to
// the stack of the enclosing loops that bind it. An assignment to a name
// marks the innermost of them, and a binding that ends marked marks the
// next one out, whose body holds the assignment too: conservatively, an
// assignment to any local of the name, in any nested statement, counts.
struct LendWalk {
  struct Binding {
    const Ast::StmtFor* f;
    bool assigned;
  };
  std::unordered_map<std::string_view, std::vector<Binding>> bound;
  std::unordered_map<const Ast::StmtFor*, bool>& lends;

  void assign_to(const Expr* e) {
    while (e) {
      if (e->kind == ExprKind::Field) e = e->field.obj;
      else if (e->kind == ExprKind::Index) e = e->index.obj;
      else break;
    }
    if (!e || e->kind != ExprKind::Ident) return;
    auto it = bound.find(e->ident.sv());
    if (it != bound.end() && !it->second.empty()) it->second.back().assigned = true;
  }

  // Statements nested in the expression (switch arms, catch handlers).
  void expr(const Expr* e) {
    if (!e) return;
    switch (e->kind) {
      case ExprKind::Field: expr(e->field.obj); return;
      case ExprKind::Index: expr(e->index.obj); expr(e->index.index); return;
      case ExprKind::Call:
        expr(e->call.callee);
        for (const Expr* a : e->call.args) expr(a);
        return;
      case ExprKind::Unary: expr(e->unary.operand); return;
      case ExprKind::Binary: expr(e->binary.lhs); expr(e->binary.rhs); return;
      case ExprKind::Ctor: case ExprKind::Insert: case ExprKind::Spawn:
        for (const Ast::FieldInit& f : e->ctor->fields) expr(f.value);
        return;
      case ExprKind::Delete: case ExprKind::Interp: expr(e->inner); return;
      case ExprKind::Switch:
        expr(e->switch_.subject);
        for (const Ast::Arm& a : e->switch_.arms) stmts(a.body);
        return;
      case ExprKind::List:
        for (const Expr* x : e->items) expr(x);
        return;
      case ExprKind::As: expr(e->as.expr); return;
      case ExprKind::Try: expr(e->try_->expr); stmts(e->try_->handler); return;
      case ExprKind::Query: {
        const Ast::Query& q = *e->query;
        expr(q.source.expr);
        expr(q.group_key);
        expr(q.order_key);
        expr(q.take);
        expr(q.select);
        for (const Expr* w : q.wheres) expr(w);
        return;
      }
      default: return;
    }
  }

  void stmt(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Let: expr(s.let.value); return;
      case StmtKind::Assign:
        assign_to(s.assign.target);
        expr(s.assign.target);
        expr(s.assign.value);
        return;
      case StmtKind::If: expr(s.if_.cond); stmts(s.if_.then_body); stmts(s.if_.else_body); return;
      case StmtKind::While: expr(s.while_.cond); stmts(s.while_.body); return;
      case StmtKind::For: expr(s.for_.iterable); loop(s.for_); return;
      case StmtKind::DoWhile: stmts(s.do_while.body); expr(s.do_while.cond); return;
      case StmtKind::Return: expr(s.ret); return;
      case StmtKind::ExprStmt: expr(s.expr); return;
      default: return;
    }
  }

  void stmts(Ast::Span<const Stmt*> body) {
    for (const Stmt* s : body) stmt(*s);
  }

  void loop(const Ast::StmtFor& f) {
    bound[f.name.sv()].push_back(Binding{&f, false});
    if (f.has_second) bound[f.second.sv()].push_back(Binding{&f, false});
    stmts(f.body);
    bool assigned = false;
    auto unbind = [&](std::string_view name) {
      std::vector<Binding>& b = bound[name];
      bool a = b.back().assigned;
      b.pop_back();
      assigned = assigned || a;
      if (a && !b.empty()) b.back().assigned = true;
    };
    if (f.has_second) unbind(f.second.sv());
    unbind(f.name.sv());
    lends[&f] = !assigned;
  }
};

}  // namespace Owner::detail

namespace Owner {

bool ForLends::operator()(const Ast::StmtFor& f) {
  auto it = lends_.find(&f);
  if (it != lends_.end()) return it->second;
  detail::LendWalk{{}, lends_}.loop(f);
  return lends_.at(&f);
}

}  // namespace Owner

namespace Owner::detail {

// ---------------------------------------------------------------- joins and loops

// Locals live in `self_snap` but moved in `other` die at the end of this
// branch; the items list them innermost scope first, newest first. Both
// snapshots are relative to one mark, and a local in neither has one state
// in both.
static std::vector<DropItem> join_drop_items(Ctx& c, const Snapshot& other,
                                             const Snapshot& self_snap) {
  uint32_t g = ++c.gen;
  for (const SnapEntry& e : other.changed) {
    e.l->join_gen = g;
    e.l->join_state = e.now;
  }
  std::vector<Local*> dying;
  auto consider = [&](Local* l, MoveState mine, MoveState theirs) {
    if (mine.kind == St::Live && l->owns && l->cls == OClass::Owned && theirs.kind == St::Moved)
      dying.push_back(l);
  };
  for (const SnapEntry& e : self_snap.changed) {
    e.l->seen_gen = g;
    consider(e.l, e.now, e.l->join_gen == g ? e.l->join_state : e.base);
  }
  for (const SnapEntry& e : other.changed)
    if (e.l->seen_gen != g) consider(e.l, e.base, e.now);
  std::sort(dying.begin(), dying.end(), [](const Local* x, const Local* y) { return x->slot > y->slot; });
  std::vector<DropItem> items;
  items.reserve(dying.size());
  for (const Local* l : dying) items.push_back(DropItem{std::string(l->name), false, l->decl});
  return items;
}

static void branch_join_drops(Ctx& c, NodeId site, Region region, Pos pos,
                              const Snapshot& other, const Snapshot& self_snap) {
  if (!c.report) return;
  record_drop(c, site, pos, DropKind{DropTag::JOIN_DROP, region},
              join_drop_items(c, other, self_snap));
}

static std::vector<Ctx::SlotEntry> to_slots(const Snapshot& s) {
  std::vector<Ctx::SlotEntry> out;
  out.reserve(s.changed.size());
  for (const SnapEntry& e : s.changed) out.push_back(Ctx::SlotEntry{e.l->slot, e.now, e.base});
  return out;
}

// The snapshot of to_slots, in a state whose open locals are laid out as
// they were when it was taken.
static Snapshot from_slots(Ctx& c, const std::vector<Ctx::SlotEntry>& v) {
  Snapshot s;
  s.changed.reserve(v.size());
  for (const Ctx::SlotEntry& e : v) {
    assert(e.slot < c.open.size());
    s.changed.push_back(SnapEntry{c.open[e.slot], e.now, e.base});
  }
  return s;
}

static bool unchanged(const Snapshot& s) {
  for (const SnapEntry& e : s.changed)
    if (!(e.now == e.base)) return false;
  return true;
}

// The per-row clauses of a query run once per row: analysed like a loop
// body, silently first, so that what one row moves is moved for the next.
// Inside a silent pass one run is enough: a second run starts with at least
// as much moved and re-moves nothing (transfers only succeed on live values,
// and what an assignment makes live it makes live on both runs), so the
// joined state is the same and nested repeats cost polynomial, not
// exponential, time.
void repeat_rows(Ctx& c, const std::function<void()>& action) {
  size_t m = mark(c);
  Snapshot s0;  // the entry state: no change since the mark
  bool d0 = c.diverged;
  bool r0 = c.report;
  c.repeats.push_back(true);
  // Loops in the clauses neither retrace a silent run of an enclosing loop
  // nor are retraced. After the clauses, a reporting run still retraces
  // the silent run it follows when the second run left what the first did:
  // a silent run (one run) leaves what the first run here left.
  const uint64_t replay0 = c.replay;
  std::vector<Ctx::SlotEntry> first;
  if (r0) {
    const uint64_t rec0 = c.recording;
    c.recording = 0;
    c.replay = 0;
    c.report = false;
    action();
    c.report = r0;
    c.recording = rec0;
    c.diverged = d0;
    Snapshot once = join(c, s0, snapshot(c, m));
    first = to_slots(once);
    restore(c, m, once);
  }
  action();
  Snapshot twice = join(c, s0, snapshot(c, m));
  restore(c, m, twice);
  if (r0) c.replay = replay0 && to_slots(twice) == first ? replay0 : 0;
  c.diverged = d0;
  c.repeats.pop_back();
}

// The right operand runs on one path only: what it moves is moved after
// the operator, and the path that skips it gives those locals up (Skip);
// what it makes live (an assignment in a switch arm) the path that ran it
// gives up (Right).
void analyze_short_circuit(Ctx& c, const Expr& e) {
  read_expr(c, *e.binary.lhs);
  size_t m = mark(c);
  Snapshot s0;
  bool d0 = c.diverged;
  read_expr(c, *e.binary.rhs);
  if (c.diverged) {
    // Every path through the right operand leaves: only the skip goes on.
    restore(c, m, s0);
    c.diverged = d0;
    return;
  }
  Snapshot s1 = snapshot(c, m);
  branch_join_drops(c, e.id, RegionKind::Skip, e.pos, s1, s0);
  branch_join_drops(c, e.id, RegionKind::Right, e.pos, s0, s1);
  restore(c, m, join(c, s0, s1));
}

// The state of the locals that were open when the loop was entered (the
// body's own locals are closed before its states are used).
static Snapshot outer_snapshot(Ctx& c, const LoopFrame& f) {
  Snapshot s = snapshot(c, f.mark);
  std::erase_if(s.changed, [&](const SnapEntry& e) { return e.l->slot >= f.open_at_entry; });
  return s;
}

static Snapshot join_opt(Ctx& c, const std::optional<Snapshot>& a, const Snapshot& b) {
  return a ? join(c, *a, b) : b;
}

// A loop: `head` runs before each iteration (a `while` condition; the loop
// exits after it unless exit_after_tail), `body` is the block, `tail` runs
// after the body and the `continue`s (a `do` condition, after which the loop
// exits or repeats). The body is analysed silently first, then again from
// the join of the entry state and every state that goes back to the head
// (the end of the body, each `continue`), so that what one iteration moves
// is moved at the start of the next. After the loop the state is the join
// of its exits: the head (or tail) and each `break`.
//
// Every edge into a join point where a local is moved on another edge gives
// that local up (JOIN_DROP rows at the loop, or items of the jump's row), so
// each local has one state at the head and one after the loop: Entry
// before the loop, the body's region at its end, Again after a `do`
// condition that repeats, Exit where the loop ends by its condition.
template <class Head, class Body, class Tail>
static void analyze_loop(Ctx& c, const Stmt& s, Region body_region, bool exit_after_tail,
                         Head&& head, Body&& body, Tail&& tail) {
  size_t m = mark(c);
  bool d0 = c.diverged;
  bool r0 = c.report;
  c.loops.push_back(LoopFrame{s.id, m, c.open.size(), {}, {}});
  c.repeats.push_back(false);
  struct Pass {
    std::optional<Snapshot> end;    // the end of the body, when reached
    std::optional<Snapshot> joined; // the end of the body joined with the `continue`s
    std::optional<Snapshot> back;   // what goes back to the head
    std::optional<Snapshot> exit;   // what leaves by the condition
  };
  auto run = [&](const Snapshot& start) {
    Pass r;
    restore(c, m, start);
    c.diverged = d0;
    c.loops.back().breaks.clear();
    c.loops.back().conts.clear();
    head();
    if (!exit_after_tail) r.exit = outer_snapshot(c, c.loops.back());
    body();
    if (!c.diverged) r.end = outer_snapshot(c, c.loops.back());
    r.joined = r.end;
    for (const LoopFrame::Jump& j : c.loops.back().conts) r.joined = join_opt(c, r.joined, j.snap);
    r.back = r.joined;
    if (r.joined && exit_after_tail) {
      restore(c, m, *r.joined);
      c.diverged = d0;
      tail();
      r.back = outer_snapshot(c, c.loops.back());
      r.exit = r.back;
    }
    return r;
  };
  Snapshot s0;  // the entry state: no change since the mark
  // A reporting run that retraces a silent run (c.replay) meets this loop
  // in the state that run met it in: the head it found there is the head
  // here, and the silent run of the body is not repeated.
  const Ctx::LoopMemo* memo = nullptr;
  if (r0 && c.replay) {
    auto it = c.loop_memos.find(s.id);
    if (it != c.loop_memos.end() && it->second.epoch == c.replay && !it->second.twice)
      memo = &it->second;
  }
  const uint64_t replay0 = c.replay;
  uint64_t retrace = replay0;
  Pass p;
  Snapshot h;
  if (memo) {
    h = from_slots(c, memo->head);
  } else {
    const uint64_t rec0 = c.recording;
    if (r0) {
      c.report = false;
      c.recording = ++c.epochs;
      retrace = c.recording;
    }
    p = run(s0);
    c.report = r0;
    c.recording = rec0;
    h = p.back ? join(c, s0, *p.back) : s0;
  }
  std::optional<Snapshot> after;
  if (r0) {
    // From an unchanged head the reporting run meets every nested loop as
    // the silent run did.
    c.replay = unchanged(h) ? retrace : 0;
    p = run(h);
  } else {
    // Inside a silent pass one run is enough (see repeat_rows); its exits
    // are joined with the head state the run did not start from.
    after = h;
  }
  if (p.exit) after = join_opt(c, after, *p.exit);
  for (const LoopFrame::Jump& j : c.loops.back().breaks) after = join_opt(c, after, j.snap);
  if (!after) after = h;  // a loop that never ends by itself
  if (c.report) {
    LoopFrame& f = c.loops.back();
    auto row = [&](Region r, const std::optional<Snapshot>& from, const Snapshot& to) {
      if (from) branch_join_drops(c, s.id, r, s.pos, to, *from);
    };
    row(RegionKind::Entry, s0, h);
    if (exit_after_tail) {
      if (p.end) row(body_region, p.end, *p.joined);
      if (p.back) row(RegionKind::Again, p.back, h);
    } else if (p.end) {
      row(body_region, p.end, h);
    }
    if (p.exit) row(RegionKind::Exit, p.exit, *after);
    auto jump_rows = [&](std::vector<LoopFrame::Jump>& js, const Snapshot& to) {
      for (LoopFrame::Jump& j : js) {
        if (j.cut) {
          record_cut(c, j.site, j.pos, j.tag);
          continue;
        }
        for (DropItem& it : join_drop_items(c, to, j.snap)) j.items.push_back(std::move(it));
        record_drop(c, j.site, j.pos, DropKind{j.tag, RegionKind::None}, std::move(j.items));
      }
    };
    jump_rows(f.conts, exit_after_tail && p.joined ? *p.joined : h);
    jump_rows(f.breaks, *after);
  }
  restore(c, m, *after);
  if (!r0 && c.recording) {
    Ctx::LoopMemo& e = c.loop_memos[s.id];
    if (e.epoch == c.recording) {
      e.twice = true;
    } else {
      e = Ctx::LoopMemo{c.recording, false, to_slots(h), to_slots(*after)};
    }
  }
  // The enclosing run still retraces its silent run when this loop left
  // the state that run left.
  if (r0) c.replay = memo && to_slots(*after) == memo->after ? replay0 : 0;
  c.diverged = d0;
  c.repeats.pop_back();
  c.loops.pop_back();
}

// ---------------------------------------------------------------- statements

static void analyze_stmt(Ctx& c, const Stmt& s);

// The value of a switch arm, a `try` body or a catch handler becomes the
// expression's own result: with take set, an owned place is moved into it,
// as into a `let` (a Text or Bytes place is copied instead). A switch there
// is lowered as a value too.
static void read_value(Ctx& c, const Expr& e, bool take) {
  if (e.kind == ExprKind::Switch)
    analyze_switch(c, e, true);
  else
    read_expr(c, e);
  if (!take) return;
  const Place* p = place_of(c, e);
  if (!p) escape_unnamed_gc(c, e, Context{{"cannot be moved out"}});
  if (!p || stores_by_copy(c, *p)) return;
  // A payload of a fresh subject leaves that value, which dies after the
  // switch: nothing of a local moves.
  if (const Local* l = find_local(c, p->rid); l && l->fresh_payload && p->projs.empty()) return;
  if (transfer(c, *p, Context{{"cannot be moved out"}}))
    record_move(c, *p, MoveKind{MoveTag::LET, ""});
}

// A block; the last statement, when an expression, is read as the block's
// value with last set (read_value, which takes it over for BlockValue::Take).
void analyze_block(Ctx& c, std::vector<Local> locals, NodeId id, Pos pos, Region region,
                   Ast::Span<const Stmt*> body, BlockValue last) {
  push_scope(c, id, pos, region);
  // Targets name what they meant before any of these is declared.
  for (Local& l : locals) bind_target(c, l);
  for (Local& l : locals) declare(c, std::move(l));
  for (size_t k = 0; k < body.size(); ++k) {
    const Stmt& s = *body[k];
    if (last != BlockValue::None && k + 1 == body.size() && s.kind == StmtKind::ExprStmt)
      read_value(c, *s.expr, last == BlockValue::Take);
    else
      analyze_stmt(c, s);
  }
  pop_scope(c);
}

static bool is_element_read(const Expr& e) {
  if (e.kind == ExprKind::Index) return true;
  if (e.kind != ExprKind::Call || e.call.callee->kind != ExprKind::Ident) return false;
  return Types::builtin_gives_item(e.call.callee->ident.sv());
}

static bool is_heap_scalar_ty(const FieldTy* t) {
  t = strip(t);
  return t && t->kind == FieldTyKind::Named && Types::is_heap_scalar(t->name.sv());
}

static void analyze_let(Ctx& c, const Stmt& s) {
  const Expr& e = *s.let.value;
  read_expr(c, e);
  const FieldTy* ty = s.let.ty ? s.let.ty : expr_ty(c, e);
  if (!ty) ty = c.acc.pool.named("Int");
  OClass cls = oclass_of(c.acc, ty);
  bool elem = is_element_read(e);
  bool copied_text = elem && is_heap_scalar_ty(ty);
  const Place* p = copied_text ? nullptr : place_of(c, e);
  Local l;
  l.name = s.let.name.sv();
  l.ty = ty;
  l.cls = cls;
  l.decl = s.id;
  l.pos = s.pos;
  auto borrow_from = [&](const Place* t) {
    l.owns = false;
    if (t) {
      l.has_target = true;
      l.target = t;
    }
    l.state = MoveState{St::Borrowed, s.pos};
  };
  switch (cls) {
    case OClass::Copy: break;
    case OClass::Owned: {
      Local* root = p ? find_local(c, p->rid) : nullptr;
      if (!p && unnamed_gc_holder(c, e)) {
        // The collected instance keeps the value; the emitter keeps the
        // instance alive while the binding is in scope.
        borrow_from(nullptr);
      } else if (!p || stores_by_copy(c, *p) || !root || root->state.kind == St::Moved) {
        l.owns = true;
      } else if (root->state.kind == St::Live && p->projs.empty() && root->owns) {
        if (transfer(c, *p, Context{{"cannot be moved out"}}))
          record_move(c, *p, MoveKind{MoveTag::LET, ""});
        l.owns = true;
      } else {
        borrow_from(p);
      }
      break;
    }
    case OClass::Gc:
      if (elem) {
        borrow_from(p);
      } else {
        l.owns = true;
        if (p) {
          l.has_target = true;
          l.target = p;
        }
      }
      break;
  }
  declare(c, std::move(l));
}

// The index expressions inside an assignment target's place.
static void read_target_indices(Ctx& c, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Field: read_target_indices(c, *e.field.obj); break;
    case ExprKind::Index:
      read_target_indices(c, *e.index.obj);
      read_expr(c, *e.index.index);
      break;
    case ExprKind::Call:
      if (!e.call.args.empty()) {
        read_target_indices(c, *e.call.args[0]);
        for (size_t i = 1; i < e.call.args.size(); ++i) read_expr(c, *e.call.args[i]);
      }
      break;
    default: break;
  }
}

static void analyze_assign(Ctx& c, const Stmt& s) {
  const Expr& target = *s.assign.target;
  const Expr& value = *s.assign.value;
  read_expr(c, value);
  const Place* tp = place_of(c, target);
  // A Text or Bytes read out of a container is a copy, as for `let`: it
  // has no place to move from.
  const Place* vp = nullptr;
  if (!(is_element_read(value) && is_heap_scalar_ty(expr_ty(c, value)))) vp = place_of(c, value);
  bool self_assign = tp && vp && relate_places(c, *tp, *vp) == Rel::Overlap;
  // A whole local stored into a part of itself (a.f = a) leaves the local
  // before the store reaches through it: the store uses a moved value, and
  // the object would own itself, which no drop ever frees.
  bool into_itself = self_assign && !tp->projs.empty() && is_real_transfer(c, *vp);
  auto overwrite = [&]() {
    record_drop(c, s.id, tp->pos, DropKind{DropTag::OVERWRITE, RegionKind::None},
                {DropItem{place_text(*tp), false, target.id}});
  };
  if (!tp) {
    read_expr(c, target);
  } else {
    check_against_borrows(c, s.id, tp->pos, Ast::Span<uint64_t>{nullptr, 0}, *tp, AccessKind::BORROW_X);
    if (tp->projs.empty()) {
      Local* tl = find_local(c, tp->rid);
      if (tl) check_assign_to_borrow(c, *tl, *tp);
      if (tl && tl->owns && tl->state.kind == St::Live && tl->cls == OClass::Owned && !self_assign)
        overwrite();
    } else {
      if (!into_itself) use_place(c, *tp);
      read_target_indices(c, target);
      if (!self_assign && place_class(c, *tp) == OClass::Owned) {
        overwrite();
        // Another collected reference, or a caller, may have lent the value
        // a field or element store replaces.
        guard_gc_place(c, s.id, tp->pos, *tp, AccessKind::BORROW_X);
      }
    }
  }
  if (vp) {
    bool into_field = !tp || !tp->projs.empty();
    bool moved = false;
    if (into_field) {
      if (!stores_by_copy(c, *vp)) {
        std::string where = tp ? shown_text(*tp) : "a field";
        moved = transfer(c, *vp, Context{{"cannot be stored in `", where, "`"}});
      }
    } else if (!stores_by_copy(c, *vp) || is_real_transfer(c, *vp)) {
      // A Text or Bytes that the local does not own outright (a borrowed
      // parameter, a field) is copied into the target, never moved.
      moved = transfer(c, *vp, Context{{"cannot be moved out"}});
    }
    if (moved) record_move(c, *vp, MoveKind{MoveTag::ASSIGN, ""});
    if (into_itself) use_place(c, *tp);
  } else if (!tp || !tp->projs.empty()) {
    std::string where = tp ? shown_text(*tp) : "a field";
    escape_unnamed_gc(c, value, Context{{"cannot be stored in `", where, "`"}});
  } else {
    escape_unnamed_gc(c, value, Context{{"cannot be moved out"}});
  }
  if (tp && tp->projs.empty()) {
    Local* tl = find_local(c, tp->rid);
    if (tl && tl->owns) set_state(c, tl, MoveState{St::Live, Pos{0, 0}});
  }
}

static void analyze_if(Ctx& c, const Stmt& s) {
  const Ast::StmtIf& f = s.if_;
  read_expr(c, *f.cond);
  size_t m = mark(c);
  Snapshot s0;
  bool d0 = c.diverged;
  analyze_block(c, {}, s.id, s.pos, RegionKind::Then, f.then_body);
  Snapshot s1 = snapshot(c, m);
  bool d1 = c.diverged;
  restore(c, m, s0);
  c.diverged = d0;
  Snapshot s2;
  bool d2 = d0;
  Pos else_pos = s.pos;
  if (f.has_else) {
    else_pos = f.else_pos;
    analyze_block(c, {}, s.id, f.else_pos, RegionKind::Else, f.else_body);
    s2 = snapshot(c, m);
    d2 = c.diverged;
    restore(c, m, s0);
  }
  if (d1 && d2) {
    restore(c, m, s1);
    c.diverged = true;
  } else if (d1) {
    restore(c, m, s2);
    c.diverged = d0;
  } else if (d2) {
    restore(c, m, s1);
    c.diverged = d0;
  } else {
    branch_join_drops(c, s.id, RegionKind::Else, else_pos, s1, s2);
    branch_join_drops(c, s.id, RegionKind::Then, s.pos, s2, s1);
    restore(c, m, join(c, s1, s2));
    c.diverged = d0;
  }
}

static std::vector<Local> for_locals(Ctx& c, const Stmt& s, const Place* p,
                                     const FieldTy* t) {
  const Ast::StmtFor& f = s.for_;
  FileAcc& a = c.acc;
  const FieldTy* xt = nullptr;
  const FieldTy* yt = nullptr;
  if (!t) {
    xt = a.pool.named("Int");
  } else {
    const FieldTy* one = t->kind == FieldTyKind::Nullable ? t->inner : t;
    if (one && one->kind == FieldTyKind::Map && f.has_second) {
      xt = a.pool.named(one->name.sv());
      yt = a.pool.named(one->name2.sv());
    } else {
      const FieldTy* st = strip(t);
      const FieldTy* el = nullptr;
      if (st && st->kind == FieldTyKind::Multi) el = a.pool.named(st->name.sv());
      else if (st && st->kind == FieldTyKind::Map) el = a.pool.named(st->name2.sv());
      xt = el ? el : t;
    }
  }
  // A Text or Bytes item is lent to the body (no copy) unless the body
  // gives a loop variable a new value; the emitter asks the same question.
  const bool lent = c.acc.for_lends(f);
  auto make = [&](Ast::Str name, const FieldTy* ty) {
    Local l;
    l.name = name.sv();
    l.ty = ty;
    l.decl = s.id;
    l.pos = s.pos;
    if (is_heap_scalar_ty(ty) && !lent) {
      l.cls = OClass::Owned;
      l.owns = true;
    } else if (is_heap_scalar_ty(ty)) {
      // Like a Text parameter: stores and `take` arguments copy it. The
      // hidden binding below keeps the body from freeing it.
      l.cls = OClass::Owned;
      l.state = MoveState{St::Borrowed, s.pos};
    } else {
      l.cls = oclass_of(a, ty);
      if (p) {
        l.has_target = true;
        l.target = p;
      }
      l.state = MoveState{St::Borrowed, s.pos};
    }
    return l;
  };
  std::vector<Local> out;
  out.push_back(make(f.name, xt));
  if (yt) out.push_back(make(f.second, yt));
  // The loop reads the container in place until it ends: when no loop
  // variable borrows it (Text, scalars, collected objects), a
  // borrowing binding that no name reaches (the loop variable hides it)
  // holds it, so the body can neither replace nor empty it.
  bool held = false;
  for (const Local& l : out) held = held || (l.has_target && l.cls == OClass::Owned);
  if (p && !held && oclass_of(a, t) == OClass::Owned) {
    out.insert(out.begin(), borrowing_local(f.name.sv(), t, s.id, s.pos, p));
  }
  return out;
}

static void analyze_for(Ctx& c, const Stmt& s) {
  const Ast::StmtFor& f = s.for_;
  read_expr(c, *f.iterable);
  const Place* p = place_of(c, *f.iterable);
  const FieldTy* t = expr_ty(c, *f.iterable);
  analyze_loop(
      c, s, RegionKind::For, false, [] {},
      [&] { analyze_block(c, for_locals(c, s, p, t), s.id, s.pos, RegionKind::For, f.body); }, [] {});
}

static void analyze_return(Ctx& c, const Stmt& s) {
  if (s.ret) {
    read_expr(c, *s.ret);
    const Place* p = place_of(c, *s.ret);
    Context where{{"escapes `", c.fn_name, "`"}};
    if (!p) escape_unnamed_gc(c, *s.ret, where);
    else if (!stores_by_copy(c, *p) && transfer(c, *p, where))
      record_move(c, *p, MoveKind{MoveTag::RETURN, ""});
  }
  record_holders(c, s.id, s.pos, DropTag::RETURN, live_holders(c, nullptr));
  c.diverged = true;
}

// The row is recorded when the loop ends (analyze_loop), with the outer
// locals that the jump gives up added.
static void analyze_jump(Ctx& c, const Stmt& s, DropTag tag) {
  if (!c.loops.empty()) {
    LoopFrame& f = c.loops.back();
    NodeId loop = f.id;
    std::optional<std::vector<Local*>> hs = live_holders(c, &loop);
    LoopFrame::Jump j{s.id, s.pos, tag, hs ? owned_items(*hs) : std::vector<DropItem>{}, !hs,
                      outer_snapshot(c, f)};
    (tag == DropTag::BREAK ? f.breaks : f.conts).push_back(std::move(j));
  }
  c.diverged = true;
}

static void analyze_stmt(Ctx& c, const Stmt& s) {
  switch (s.kind) {
    case StmtKind::ExprStmt:
      // A switch statement's arms give nothing away (BlockValue::Discard).
      if (s.expr->kind == ExprKind::Switch)
        analyze_switch(c, *s.expr, false);
      else
        read_expr(c, *s.expr);
      return;
    case StmtKind::Let: analyze_let(c, s); return;
    case StmtKind::Assign: analyze_assign(c, s); return;
    case StmtKind::If: analyze_if(c, s); return;
    case StmtKind::While:
      analyze_loop(
          c, s, RegionKind::While, false, [&] { read_expr(c, *s.while_.cond); },
          [&] { analyze_block(c, {}, s.id, s.pos, RegionKind::While, s.while_.body); }, [] {});
      return;
    case StmtKind::DoWhile:
      analyze_loop(
          c, s, RegionKind::Do, true, [] {},
          [&] { analyze_block(c, {}, s.id, s.pos, RegionKind::Do, s.do_while.body); },
          [&] { read_expr(c, *s.do_while.cond); });
      return;
    case StmtKind::For: analyze_for(c, s); return;
    case StmtKind::Return: analyze_return(c, s); return;
    case StmtKind::Break: analyze_jump(c, s, DropTag::BREAK); return;
    case StmtKind::Continue: analyze_jump(c, s, DropTag::CONTINUE); return;
  }
}

// ---------------------------------------------------------------- switch and try

// The target of a payload binding (node id `bind`) of a switch over the
// place `subject`: the subject's payload field. Built once per binding.
static const Place* payload_place(FileAcc& a, const Place& subject, const std::string& field,
                                  NodeId bind) {
  auto [it, fresh] = a.bind_memo.try_emplace(bind, nullptr);
  if (!fresh && bind > 0) return it->second;
  Place p = subject;
  a.proj_scratch.assign(subject.projs.begin(), subject.projs.end());
  auto [f, fid] = a.names.keep(field);
  a.proj_scratch.push_back(Proj{ProjKind::Field, 0, f, fid});
  p.projs = a.proj_store.copy(a.proj_scratch.data(), a.proj_scratch.size());
  p.id = bind;
  it->second = a.place_store.push(p);
  return it->second;
}

void analyze_switch(Ctx& c, const Expr& sw, bool value) {
  const Expr& subject = *sw.switch_.subject;
  read_expr(c, subject);
  const FieldTy* st = expr_ty(c, subject);
  const Types::UnionInfo* un = nullptr;
  if (st && st->kind == FieldTyKind::Named) {
    auto u = c.acc.env.unions.find(st->name.sv());
    if (u != c.acc.env.unions.end()) un = &u->second;
  }
  if (!un)
    for (const Ast::Arm& arm : sw.switch_.arms)
      for (const Expr* v : arm.values) read_expr(c, *v);
  size_t m = mark(c);
  Snapshot s0;
  bool d0 = c.diverged;
  const Place* sp = place_of(c, subject);
  struct ArmResult {
    Region region;
    Pos pos;
    Snapshot snap;
    bool diverged;
  };
  std::vector<ArmResult> results;
  std::vector<Ast::Arm> order = Ast::switch_lowering_order(sw.switch_.arms);
  for (size_t i = 0; i < order.size(); ++i) {
    const Ast::Arm& arm = order[i];
    restore(c, m, s0);
    c.diverged = d0;
    Region region = arm_region(i);
    std::vector<Local> binds;
    if (un && arm.values.size() == 1 && arm.values[0]->kind == ExprKind::Call &&
        arm.values[0]->call.callee->kind == ExprKind::Ident) {
      const Expr& v = *arm.values[0];
      std::string_view vn = v.call.callee->ident.sv();
      const Types::VariantInfo* found = Types::variant_of(*un, vn);
      if (found && found->payload.size() == v.call.args.size()) {
        const Types::VariantInfo& var = *found;
        for (size_t j = 0; j < v.call.args.size(); ++j) {
          const Expr& ai = *v.call.args[j];
          if (ai.kind != ExprKind::Ident) continue;
          Local l;
          l.name = ai.ident.sv();
          l.ty = var.payload[j].second;
          l.cls = oclass_of(c.acc, l.ty);
          l.decl = ai.id;
          l.pos = ai.pos;
          if (sp) {
            l.has_target = true;
            l.target = payload_place(c.acc, *sp, var.payload[j].first, ai.id);
          } else {
            l.fresh_payload = true;
          }
          l.state = MoveState{St::Borrowed, ai.pos};
          binds.push_back(std::move(l));
        }
      }
    }
    analyze_block(c, std::move(binds), sw.id, arm.pos, region, arm.body,
                  value ? BlockValue::Take : BlockValue::Discard);
    results.push_back(ArmResult{region, arm.pos, snapshot(c, m), c.diverged});
  }
  std::vector<size_t> live;
  for (size_t i = 0; i < results.size(); ++i)
    if (!results[i].diverged) live.push_back(i);
  if (live.empty()) {
    if (!results.empty()) restore(c, m, results.back().snap);
    c.diverged = true;
    return;
  }
  if (live.size() > 1 && c.report) {
    // What every other live arm leaves, as the join of a prefix and a suffix
    // of the arms (join is associative), so n arms cost O(n) joins.
    size_t n = live.size();
    std::vector<Snapshot> suffix(n);
    suffix[n - 1] = results[live[n - 1]].snap;
    for (size_t k = n - 1; k-- > 0;) suffix[k] = join(c, results[live[k]].snap, suffix[k + 1]);
    std::optional<Snapshot> prefix;
    for (size_t k = 0; k < n; ++k) {
      const ArmResult& r = results[live[k]];
      Snapshot others = !prefix       ? suffix[k + 1]
                        : k + 1 < n   ? join(c, *prefix, suffix[k + 1])
                                      : *prefix;
      branch_join_drops(c, sw.id, r.region, r.pos, others, r.snap);
      prefix = prefix ? join(c, *prefix, r.snap) : r.snap;
    }
  }
  Snapshot all = results[live[0]].snap;
  for (size_t k = 1; k < live.size(); ++k) all = join(c, all, results[live[k]].snap);
  restore(c, m, all);
  c.diverged = d0;
}

void analyze_try(Ctx& c, const Expr& t) {
  record_live_mask(c, t);
  size_t m = mark(c);
  Snapshot s0;
  bool d0 = c.diverged;
  read_value(c, *t.try_->expr, true);
  Snapshot s1 = snapshot(c, m);
  bool d1 = c.diverged;
  // The handler may run after any part of the body: what the body moved is
  // gone there too.
  restore(c, m, join(c, s0, s1));
  c.diverged = d0;
  Local v;
  v.name = t.try_->var.sv();
  v.ty = c.acc.pool.named(Types::error_record_name);
  v.cls = oclass_of(c.acc, v.ty);
  v.owns = v.cls != OClass::Copy;
  v.decl = t.id;
  v.pos = t.pos;
  std::vector<Local> locals;
  locals.push_back(std::move(v));
  analyze_block(c, std::move(locals), t.id, t.pos, RegionKind::Catch, t.try_->handler, BlockValue::Take);
  Snapshot s2 = snapshot(c, m);
  bool d2 = c.diverged;
  if (!d1 && !d2) {
    branch_join_drops(c, t.id, RegionKind::TryBody, t.pos, s2, s1);
    branch_join_drops(c, t.id, RegionKind::CatchJoin, t.pos, s1, s2);
  }
  if (d1) restore(c, m, s2);
  else if (d2) restore(c, m, s1);
  else restore(c, m, join(c, s1, s2));
  c.diverged = d1 && d2;
}

// ---------------------------------------------------------------- functions

// `writes`: the body changes the parameter (body_writes).
static Local param_local(FileAcc& a, const Ast::Param& p, bool writes) {
  Local l;
  l.name = p.name.sv();
  l.ty = p.ty;
  l.cls = oclass_of(a, p.ty);
  l.decl = p.id;
  l.pos = p.pos;
  if (l.cls == OClass::Copy) return l;
  if (p.conv == Ast::Conv::Take) {
    l.owns = true;
    return l;
  }
  l.writable = p.conv == Ast::Conv::Mut || writes;
  if (l.cls != OClass::Gc) l.state = MoveState{St::Borrowed, p.pos};
  return l;
}

// One function in c, which the file's functions share: every scope of the
// last one is closed, so its locals wait in free_locals for reuse.
static void analyze_fn(Ctx& c, const Ast::ClassDecl* cls, const Ast::Method& m) {
  FileAcc& a = c.acc;
  c.fn_name = m.name.str();
  c.report = true;
  c.diverged = false;
  c.journal.clear();
  push_scope(c, m.id, m.pos, RegionKind::Body);
  if (cls) {
    Local self;
    self.name = "self";
    self.ty = a.pool.named(cls->name.sv());
    self.cls = oclass_of(a, self.ty);
    self.decl = m.id;
    self.pos = m.pos;
    self.writable = stmts_write_self(m.body) || body_writes(a, m.body, 0);
    if (self.cls != OClass::Gc) self.state = MoveState{St::Borrowed, m.pos};
    declare(c, std::move(self));
  }
  for (size_t i = 0; i < m.params.size(); ++i)
    declare(c, param_local(a, m.params[i], body_writes(a, m.body, i + 1)));
  for (const Stmt* s : m.body) analyze_stmt(c, *s);
  pop_scope(c);
  // Nothing of the function's places outlives it.
  a.place_at.clear();
  a.place_list.clear();
  a.fn_at.clear();
  a.fn_list.clear();
  a.bind_memo.clear();
  a.place_store.reset();
  a.proj_store.reset();
}

// A stable sort by (line, column) that sorts small keys and moves each row
// once; rows already in order are left alone.
template <class Row>
static void sort_rows(std::vector<Row>& rows) {
  auto before = [](Pos x, Pos y) { return x.line < y.line || (x.line == y.line && x.col < y.col); };
  bool sorted = true;
  for (size_t i = 1; i < rows.size() && sorted; ++i) sorted = !before(rows[i].pos, rows[i - 1].pos);
  if (sorted) return;
  struct Key {
    Pos pos;
    uint32_t at;
  };
  std::vector<Key> keys(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys[i] = Key{rows[i].pos, (uint32_t)i};
  std::sort(keys.begin(), keys.end(), [&](const Key& x, const Key& y) {
    return before(x.pos, y.pos) || (!before(y.pos, x.pos) && x.at < y.at);
  });
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const Key& k : keys) out.push_back(std::move(rows[k.at]));
  rows.swap(out);
}

}  // namespace Owner::detail

namespace Owner {

Tables analyze(const std::string& path, const DemandFn* demand, const Ast::Program& prog,
               const Types::SymbolEnv& env, Diag::Collector& diag, const Resolver& resolver) {
  using namespace detail;
  FileAcc a{path, env, diag, demand, resolver};
  if (ProgramCache* pc = resolver.cache) {
    if (pc->env != &env || pc->modules != resolver.modules) *pc = ProgramCache{};
    pc->env = &env;
    pc->modules = resolver.modules;
    a.prog = pc;
  }
  size_t limit = prog.id_limit > 0 ? (size_t)prog.id_limit : 1;
  a.ty_memo.assign(limit, nullptr);
  a.ty_known.assign(limit, 0);

  a.top.assign(64, nullptr);
  Ctx c(a);
  for (const Ast::Decl& d : prog.decls) {
    if (d.kind == Ast::DeclKind::Class) {
      for (const Ast::Method& m : d.class_->methods) analyze_fn(c, d.class_, m);
    } else if (d.kind == Ast::DeclKind::Fn) {
      analyze_fn(c, nullptr, *d.fn);
    }
  }
  sort_rows(a.tables.moves);
  sort_rows(a.tables.drops);
  sort_rows(a.tables.residual);
  return std::move(a.tables);
}

}  // namespace Owner
