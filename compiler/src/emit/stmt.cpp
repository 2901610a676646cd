// stmt.cpp — Statement lowering: `let`, assignments to locals, fields and
// elements (write-through for table rows), expression statements, `return`,
// `break`, `continue`, `if`, `while`, `do ... while` and `for`, with the jump
// shapes, the drops of each statement and the masks across branches and loops.
#include "emit/emit_impl.h"

namespace Emit::detail {

namespace {

int count_parks(const Expr* e);

int count_last_value(Ast::Span<const Stmt*> body) {
  const Expr* v = Ast::block_value(body);
  return v ? count_parks(v) : 0;
}

// An upper bound of the parks the expression's own lowering makes: field
// reads whose object is not a name. Statement bodies nested inside (switch
// arms, catch blocks) count their own, except the value they end with.
int count_parks(const Expr* e) {
  if (!e) return 0;
  switch (e->kind) {
    case ExprKind::Field:
      return (e->field.obj->kind != ExprKind::Ident ? 1 : 0) + count_parks(e->field.obj);
    case ExprKind::Index: return count_parks(e->index.obj) + count_parks(e->index.index);
    case ExprKind::Call: {
      int n = count_parks(e->call.callee);
      for (const Expr* a : e->call.args) n += count_parks(a);
      return n;
    }
    case ExprKind::Unary: return count_parks(e->unary.operand);
    case ExprKind::Binary: return count_parks(e->binary.lhs) + count_parks(e->binary.rhs);
    case ExprKind::Ctor: case ExprKind::Insert: case ExprKind::Spawn: {
      int n = 0;
      for (const auto& f : e->ctor->fields) n += count_parks(f.value);
      return n;
    }
    case ExprKind::Delete: case ExprKind::Interp: return count_parks(e->inner);
    case ExprKind::Switch: {
      int n = count_parks(e->switch_.subject);
      for (const auto& arm : e->switch_.arms) {
        for (const Expr* v : arm.values) n += count_parks(v);
        n += count_last_value(arm.body);
      }
      return n;
    }
    case ExprKind::List: {
      int n = 0;
      for (const Expr* x : e->items) n += count_parks(x);
      return n;
    }
    case ExprKind::As: return count_parks(e->as.expr);
    case ExprKind::Try: return count_parks(e->try_->expr) + count_last_value(e->try_->handler);
    case ExprKind::Query: {
      const Ast::Query& q = *e->query;
      // Each comparison of the sort lowers the order key twice (both sides
      // live until the test).
      int n = count_parks(q.source.expr) + count_parks(q.group_key) + 2 * count_parks(q.order_key) +
              count_parks(q.take) + count_parks(q.select);
      for (const Expr* w : q.wheres) n += count_parks(w);
      return n;
    }
    default: return 0;
  }
}

// The expressions a statement evaluates itself (not those of its blocks).
std::vector<const Expr*> stmt_exprs(const Stmt& s) {
  switch (s.kind) {
    case StmtKind::Let: return {s.let.value};
    case StmtKind::Assign: return {s.assign.target, s.assign.value};
    case StmtKind::If: return {s.if_.cond};
    case StmtKind::While: return {s.while_.cond};
    case StmtKind::For: return {s.for_.iterable};
    case StmtKind::Return: return {s.ret};
    case StmtKind::ExprStmt: return {s.expr};
    case StmtKind::DoWhile: return {s.do_while.cond};
    default: return {};
  }
}

int stmt_parks(const Stmt& s) {
  int n = 0;
  for (const Expr* e : stmt_exprs(s)) n += count_parks(e);
  return n;
}

// Whether some path through the statement's expressions may skip a part of
// them (`and`, `or`, a switch arm, a try body that traps, a query's rows):
// a park register is then not written on every path that reaches its drop.
bool stmt_branches(const Stmt& s) {
  bool any = false;
  auto visit = [&](const Types::StringSet&, const Expr& e) {
    switch (e.kind) {
      case ExprKind::Switch: case ExprKind::Try: case ExprKind::Query: any = true; break;
      case ExprKind::Binary:
        if (e.binary.op == Ast::BinOp::And || e.binary.op == Ast::BinOp::Or) any = true;
        break;
      default: break;
    }
  };
  for (const Expr* e : stmt_exprs(s))
    if (e) Types::walk_expr({}, visit, *e);
  return any;
}

// Whether the expression reads the name (conservatively: any occurrence).
bool mentions(const Expr* e, std::string_view name) {
  if (!e) return false;
  switch (e->kind) {
    case ExprKind::Ident: return e->ident == name;
    case ExprKind::Field: return mentions(e->field.obj, name);
    case ExprKind::Index: return mentions(e->index.obj, name) || mentions(e->index.index, name);
    case ExprKind::Call:
      if (mentions(e->call.callee, name)) return true;
      for (const Expr* a : e->call.args)
        if (mentions(a, name)) return true;
      return false;
    case ExprKind::Unary: return mentions(e->unary.operand, name);
    case ExprKind::Binary: return mentions(e->binary.lhs, name) || mentions(e->binary.rhs, name);
    case ExprKind::Ctor: case ExprKind::Insert: case ExprKind::Spawn:
      for (const auto& f : e->ctor->fields)
        if (mentions(f.value, name)) return true;
      return false;
    case ExprKind::Delete: case ExprKind::Interp: return mentions(e->inner, name);
    case ExprKind::List:
      for (const Expr* x : e->items)
        if (mentions(x, name)) return true;
      return false;
    case ExprKind::As: return mentions(e->as.expr, name);
    // Blocks inside: assume they read it.
    case ExprKind::Switch: case ExprKind::Try: case ExprKind::Query: return true;
    default: return false;
  }
}

// Whether lowering the value straight into the target's register could
// overwrite the target before the value has read it: every form that
// writes its destination before its last read of the operands (NEW of a
// constructor or variant, `and`/`or`, a chain grown in its destination,
// list literals, switch, try).
bool writes_dst_early(Ctx& c, const Expr& v) {
  switch (v.kind) {
    case ExprKind::Binary:
      return v.binary.op == Ast::BinOp::And || v.binary.op == Ast::BinOp::Or ||
             v.binary.lhs->kind == ExprKind::Binary;
    case ExprKind::Unary: case ExprKind::Field: case ExprKind::Index:
      return false;
    case ExprKind::Call:
      return v.call.callee->kind == ExprKind::Ident && !resolve_fn(c, v, v.call.callee->ident).fn &&
             Types::find_variant(c.st.syms, v.call.callee->ident);
    default:
      return true;
  }
}

// A loop or branch condition: parks it makes are dropped right after it
// (before the jump), once per evaluation.
void emit_cond(Ctx& c, int t, const Expr& cond) {
  ParkMark m = park_mark(c);
  emit_expr(c, t, nullptr, cond);
  drop_parks_since(c, m);
}

// A branch condition in t and the jump taken when it is false, returned for
// patching. `not x` (unless it folds into one compare) branches on x itself:
// a JZ over that jump, with no compare. A local in a register is tested
// where it lives, with no copy into t.
static int jump_unless(Ctx& c, int t, const Expr& cond, Pos pos) {
  bool negated = cond.kind == ExprKind::Unary && cond.unary.op == Ast::UnOp::Not &&
                 !not_folds(c, *cond.unary.operand);
  const Expr& test = negated ? *cond.unary.operand : cond;
  const Local* l = test.kind == ExprKind::Ident ? find_local(c, test.ident) : nullptr;
  if (l && l->reg >= 0)
    t = emit_operand(c, test);
  else
    emit_cond(c, t, test);
  c.cur_line = pos.line;
  if (!negated) return op_jump(c, OP_JZ, t);
  int over = op_jump(c, OP_JZ, t);
  int unless = op_jump(c, OP_JMP, 0);
  patch_jump(c, pos, over, here(c));
  return unless;
}

void emit_let(Ctx& c, const Stmt& s, int r) {
  const Ast::StmtLet& l = s.let;
  const FieldTy* ty = l.ty ? l.ty : ty_of_expr(c, *l.value);
  if (!ty) ty = named_ty(c.st, "Int");
  c.let_reg = r;
  if (reads_owned_item_of_fresh(c, *l.value)) c.take_item = 1;
  // A bare `nil` holds the nil of the type the local is bound with.
  const FieldTy* hint = l.ty ? l.ty : l.value->kind == ExprKind::Nil ? ty : nullptr;
  Val v = lower_into(c, r, hint, *l.value);
  c.take_item = 0;
  c.let_reg = -1;
  copy_place_text(c, v, *l.value);
  int k = kind_of(c, *l.value);
  if (v.own == Own::None && (k == OWNED || k == MULTI || k == MAP)) {
    int before = c.next_local;
    keep_gc_owner(c, *l.value, s.pos);
    if (c.next_local != before) c.let_keep = c.next_local - 1;
  }
  bind_local(c, l.name.str(), r, ty, s.id);
  auto g = c.v.item_gc.find(s.id);
  if (g != c.v.item_gc.end()) mask_set(c, r, g->second);
}

void remask_local(Ctx& c, const Local& l) {
  auto g = c.v.item_gc.find(l.decl);
  if (g != c.v.item_gc.end()) mask_set(c, l.reg, g->second);
}

void emit_assign(Ctx& c, const Stmt& s) {
  const Expr& target = *s.assign.target;
  const Expr& value = *s.assign.value;
  bool overwrite = c.v.overwrite_sites.count(s.id) != 0;
  if (target.kind == ExprKind::Ident) {
    const Local* lp = find_local(c, target.ident);
    if (!lp || lp->reg < 0) {
      err(c, cannot_lower_code, target.pos,
          fmt("assignment to `%s`, which is not a local or parameter", target.ident.str().c_str()));
      return;
    }
    Local l = *lp;
    int R = l.reg;
    c.expr_regs[target.id] = R;
    // `t = t` (also through an interpolation) stores nothing: a copy into R
    // would lose the value R holds.
    const Expr* vr = value.kind == ExprKind::Interp ? value.inner : &value;
    if (!overwrite && vr->kind == ExprKind::Ident && vr->ident == target.ident) return;
    // A Text place is copied into the local, unless the ownership pass
    // moved it (a whole local that owns it gives it up).
    bool moved = c.v.moves_by_site.count(value.id) != 0;
    if (overwrite || (mentions(&value, target.ident) && writes_dst_early(c, value))) {
      // The new value is complete before the old one goes (it may read it).
      int t = alloc_temp(c, value.pos);
      Val v = lower_kept_into(c, t, l.ty, value);
      if (!moved) copy_place_text(c, v, value);
      c.cur_line = s.pos.line;
      if (overwrite) drop(c, R);
      move(c, R, t);
    } else {
      Val v = lower_kept_into(c, R, l.ty, value);
      if (!moved) copy_place_text(c, v, value);
    }
    std::vector<Guard> g = residual_guards(c, s.id, std::nullopt);
    acquire_guards(c, g);
    release_guards(c, g);
    apply_move_rule(c, value);
    remask_local(c, l);
    return;
  }
  if (target.kind == ExprKind::Field) {
    std::string f = target.field.name.str();
    const FieldTy* ot = ty_of_expr(c, *target.field.obj);
    if (!ot) {
      err(c, cannot_lower_code, target.pos,
          fmt("cannot resolve the type of the value `%s` is written to", f.c_str()));
      return;
    }
    const FieldTy* u = unwrap(ot);
    if (!u || (u->kind != FieldTyKind::Named && u->kind != FieldTyKind::Ref)) {
      err(c, cannot_lower_code, target.pos,
          fmt("assignment into field `%s` of a non-class value", f.c_str()));
      return;
    }
    auto cls = class_of_name(c.st, u->name);
    if (!cls) {
      err(c, cannot_lower_code, target.pos,
          fmt("assignment into `%s`, which is not a declared class", u->name.str().c_str()));
      return;
    }
    auto fr = field_of(c.st, *cls, f);
    if (!fr) {
      err(c, cannot_lower_code, target.pos,
          fmt("`%s` has no field `%s`", c.st.classes[*cls].name.c_str(), f.c_str()));
      return;
    }
    if (is_table_class(c.st, *cls)) {
      int t = alloc_temps(c, target.pos, 4);
      load_int(c, t, *cls, target.pos);
      int s0 = c.next_temp;
      emit_expr(c, t + 1, nullptr, *target.field.obj);
      c.next_temp = s0;
      load_int(c, t + 2, fr->num, target.pos);
      Val v = lower_into(c, t + 3, fr->ty, value);
      c.next_temp = s0;
      sync_mask(c, s.id);
      // The row keeps an encoded copy: a container or instance that the
      // statement made, or a local moved into the field, dies at the update
      // (and with a trap of it).
      int k = field_kind(c.st, fr->ty);
      bool dies = (k == OWNED || k == MULTI || k == MAP) &&
                  (v.own == Own::Owned || value.kind == ExprKind::List ||
                   value.kind == ExprKind::EmptyMap ||
                   (value.kind == ExprKind::Ident && c.v.moves_by_site.count(value.id) &&
                    find_local(c, value.ident)));
      if (dies) {
        apply_move_rule(c, value);
        mask_set(c, t + 3, false);
      }
      c.cur_line = s.pos.line;
      builtin(c, t, t, BI_DB_UPDATE);
      if (dies) drop(c, t + 3);
      release_text(c, -1, v);
      return;
    }
    // A row's field is read as a copy of what the row keeps: a write into
    // that copy would be lost (and the copy never dropped).
    const Expr& holder = *target.field.obj;
    if (holder.kind == ExprKind::Field && is_table_ty(c.st, ty_of_expr(c, *holder.field.obj))) {
      err(c, cannot_lower_code, target.pos,
          fmt("a write into field `%s` of a row's field `%s`: the row keeps a copy, so the write "
              "would be lost — assign the whole field",
              f.c_str(), holder.field.name.str().c_str()));
      return;
    }
    int r = -1;
    Val v{-1, Own::None};
    if (read_after_call(c, holder, value)) {
      // The value's call may replace the field the object is read from: the
      // object is read after it, when the store is made.
      v = lower_kept_into(c, alloc_temp(c, value.pos), fr->ty, value);
      size_t pm = c.pending_owned.size();
      if (v.held()) pend(c, v.reg);
      r = emit_operand(c, holder);
      unpend(c, pm);
    } else {
      r = emit_operand(c, holder);
      v = lower_kept_into(c, alloc_temp(c, value.pos), fr->ty, value);
    }
    c.expr_regs[target.id] = r;
    int fi = static_cast<int>(check_field_idx(c, target.pos, fr->num));
    // `{}` is a new map whose type only the field tells: fresh all the same.
    if (value.kind == ExprKind::EmptyMap) v.own = Own::Owned;
    c.cur_line = s.pos.line;
    int fk = field_kind(c.st, fr->ty);
    bool pointer = fk != SCALAR && fk != FLOAT && fk != GCREF;
    // The store copies a Text or Bytes, so the field's old one goes even
    // when the ownership tables list no overwrite (`x.s = x.s`).
    bool text = fk == TEXT || fk == BYTES;
    int old = -1;
    if ((overwrite || text || residual_count(c, s.id) > 0) && pointer) {
      old = alloc_temp(c, target.pos);
      op_abc(c, OP_GETF, old, r, fi);
      // A guard of the store is a guard of the value it replaces.
      c.expr_regs[target.id] = old;
    }
    // A fresh value is this frame's until stored: a guard that traps
    // releases it.
    hold(c, -1, v);
    std::vector<Guard> g = residual_guards(c, s.id, std::nullopt);
    // The old value goes with what it owns: its guard also checks that
    // nothing inside it is borrowed (a loop over one of its fields reached
    // through another collected reference).
    if (old >= 0 && (fk == OWNED || fk == MULTI || fk == MAP) && !g.empty() && sees_gc_class(c))
      for (Guard& x : g)
        if (x.reg == old) x.replaced = true;
    acquire_guards(c, g);
    op_abc(c, OP_SETF, r, fi, v.reg);
    unhold(c, -1, v);
    release_guards(c, g);
    if ((overwrite || text) && old >= 0) drop(c, old);
    release_text(c, -1, v);
    apply_move_rule(c, value);
    return;
  }
  if (target.kind == ExprKind::Index) {
    const FieldTy* ct = unwrap(ty_of_expr(c, *target.index.obj));
    if (!ty_of_expr(c, *target.index.obj)) {
      err(c, cannot_lower_code, target.pos,
          "cannot resolve the container's type for an element assignment");
      return;
    }
    bool map = ct && ct->kind == FieldTyKind::Map;
    bool multi = ct && ct->kind == FieldTyKind::Multi;
    if (!map && !multi) {
      err(c, cannot_lower_code, target.pos,
          "element assignment into a value that is neither a `multi` nor a `map`");
      return;
    }
    const Expr& held = *target.index.obj;
    if (held.kind == ExprKind::Field && is_table_ty(c.st, ty_of_expr(c, *held.field.obj))) {
      err(c, cannot_lower_code, target.pos,
          fmt("an element assignment into a row's field `%s`: the row keeps a copy, so the "
              "write would be lost — assign the whole field",
              held.field.name.str().c_str()));
      return;
    }
    // SETE on the operands' own registers (a local is stored through where
    // it lives).
    const Expr& index = *target.index.index;
    const Expr& cont = *target.index.obj;
    // A call of the index or the value may replace the field that holds the
    // container: the container is then read last, when the store is made.
    bool late = read_after_call(c, cont, index) || read_after_call(c, cont, value);
    int a = late ? -1 : operand_here(c, cont);
    // A fresh key (and, when the container is read last, a fresh value) is
    // this frame's while what follows it is worked out: a trap there
    // releases it.
    size_t pm = c.pending_owned.size();
    Val b = lower_here(c, index);
    if (b.held()) pend(c, b.reg);
    Val v = lower_kept_here(c, value);
    if (late) {
      if (v.held()) pend(c, v.reg);
      a = operand_here(c, cont);
    }
    unpend(c, pm);
    c.expr_regs[target.id] = a;
    c.cur_line = s.pos.line;
    // A fresh value (and a fresh key) is this frame's until stored: the read
    // of the element a guard checks, the guard or the store trapping (an
    // index out of range) releases it.
    hold(c, -1, v);
    if (map) hold(c, -1, b);
    int cur = -1;
    if (residual_count(c, s.id) > 0) {
      // Guard the element the store replaces, not the container.
      cur = alloc_temp(c, target.pos);
      op_abc(c, OP_GETE, cur, a, b.reg);
      c.expr_regs[target.id] = cur;
    }
    // The store releases the element it replaces: the guards are taken and
    // given back before it (the check is their acquisition).
    std::vector<Guard> g = residual_guards(c, s.id, std::nullopt);
    // As for a field store, nothing the replaced element owns may be borrowed.
    int ek = kind_of(c, target);
    if ((ek == OWNED || ek == MULTI || ek == MAP) && !g.empty() && sees_gc_class(c))
      for (Guard& x : g)
        if (cur >= 0 && x.reg == cur) x.replaced = true;
    acquire_guards(c, g);
    release_guards(c, g);
    op_abc(c, OP_SETE, a, b.reg, v.reg);
    unhold(c, -1, v);
    if (map) release_text(c, -1, b);
    release_text(c, -1, v);
    apply_move_rule(c, value);
    return;
  }
  err(c, cannot_lower_code, target.pos, "assignment target must be a local, a field, or an element");
}

void emit_return(Ctx& c, const Stmt& s) {
  refuse_cut_site(c, s.id);
  if (!s.ret) {
    auto d = c.v.return_drops.find(s.id);
    if (d != c.v.return_drops.end()) emit_drops(c, d->second);
    for (int p : c.pending_owned) drop(c, p);
    c.cur_line = s.pos.line;
    op_abc(c, OP_RET0, 0, 0, 0);
    c.diverged = true;
    return;
  }
  const Expr& v = *s.ret;
  // An owned item of a fresh container is taken out of it: the result owns it.
  if (reads_owned_item_of_fresh(c, v)) c.take_item = 1;
  const Expr* outer = c.return_value;
  c.return_value = &v;
  int r = emit_tail(c, v);
  c.return_value = outer;
  c.take_item = 0;
  int ret = r;
  int k = kind_of(c, v);
  if ((k == TEXT || k == BYTES) && own_of(c, v) == Own::None) {
    // A Text or Bytes place is returned as a copy (the place keeps its own).
    int t = alloc_temp(c, v.pos);
    move(c, t, r);
    builtin(c, t, t, BI_CLONE_TEXT);
    ret = t;
  }
  auto d = c.v.return_drops.find(s.id);
  if (d != c.v.return_drops.end()) emit_drops(c, d->second);
  for (int p : c.pending_owned)
    if (p != ret) drop(c, p);
  c.cur_line = s.pos.line;
  op_abc(c, OP_RET, ret, 0, 0);
  c.diverged = true;
}

void emit_jump_out(Ctx& c, const Stmt& s, bool is_break) {
  if (c.loops.empty()) {
    err(c, cannot_lower_code, s.pos, is_break ? "`break` outside of a loop" : "`continue` outside of a loop");
    return;
  }
  refuse_cut_site(c, s.id);
  auto& table = is_break ? c.v.break_drops : c.v.continue_drops;
  auto d = table.find(s.id);
  if (d != table.end()) emit_drops(c, d->second);
  // Fresh values held by the statements the jump leaves (a switch subject,
  // an argument) die with them; those of the loop itself stay.
  for (size_t i = c.pending_owned.size(); i > c.loops.back().pending; --i)
    drop(c, c.pending_owned[i - 1]);
  c.cur_line = s.pos.line;
  // A jump out of a `try` body leaves its catch region: a later trap must
  // not resume in a handler whose body is no longer running.
  for (int k = c.loops.back().try_depth; k < c.try_depth; ++k) op_abc(c, OP_ENDTRY, 0, 0, 0);
  int j = op_jump(c, OP_JMP, 0);
  LoopFrame& f = c.loops.back();
  (is_break ? f.breaks : f.continues).push_back(j);
  if (!is_break) f.continue_masks.emplace_back(c.owned_mask, c.gc_mask);
  c.diverged = true;
}

// The masks where a loop's `continue`s land (a `for` step, a `do`
// condition): what holds on every edge that arrives there. The body's own
// end is one of them only when it does not diverge: the code after a
// `continue` or `return` never runs, and what it left in the masks (a
// subject it did not drop, a temporary) is not in the registers there.
static void continue_target_masks(Ctx& c, const LoopFrame& f) {
  if (f.continue_masks.empty()) return;
  uint64_t o = c.diverged ? ~uint64_t(0) : c.owned_mask;
  uint64_t g = c.diverged ? ~uint64_t(0) : c.gc_mask;
  for (const auto& [co, cg] : f.continue_masks) {
    o &= co;
    g &= cg;
  }
  c.owned_mask = o;
  c.gc_mask = g;
}

void emit_if(Ctx& c, const Stmt& s) {
  const Ast::StmtIf& i = s.if_;
  int t = alloc_temp(c, s.pos);
  int jz = jump_unless(c, t, *i.cond, s.pos);
  uint64_t m0o = c.owned_mask, m0g = c.gc_mask;
  bool d0 = c.diverged;
  emit_block(c, s.id, RegionKind::Then, i.then_body);
  emit_join_drops(c, s.id, RegionKind::Then);
  bool has_else = i.has_else && !i.else_body.empty();
  bool need_jump = has_else || has_join_drops(c, s.id, RegionKind::Else) || has_scope_drops(c, s.id, RegionKind::Else);
  int jmp = -1;
  if (need_jump) {
    c.cur_line = s.pos.line;
    jmp = op_jump(c, OP_JMP, 0);
  }
  uint64_t m1o = c.owned_mask, m1g = c.gc_mask;
  bool d1 = c.diverged;
  c.owned_mask = m0o;
  c.gc_mask = m0g;
  c.diverged = d0;
  patch_jump(c, s.pos, jz, here(c));
  if (need_jump) {
    if (!has_else) {
      emit_scope_drops(c, s.id, RegionKind::Else);
    } else {
      c.cur_line = i.else_pos.line;
      emit_block(c, s.id, RegionKind::Else, i.else_body);
    }
    emit_join_drops(c, s.id, RegionKind::Else);
    patch_jump(c, s.pos, jmp, here(c));
  }
  bool d2 = c.diverged;
  if (d1 && d2) {
    c.diverged = true;
  } else if (d1) {
    c.diverged = d0;
  } else if (d2) {
    c.owned_mask = m1o;
    c.gc_mask = m1g;
    c.diverged = d0;
  } else {
    mask_meet(c, m1o, m1g);
    c.diverged = d0;
  }
}

void loop_masks(Ctx& c, uint64_t m0o, uint64_t m0g, bool d0) {
  if (c.diverged) {
    c.owned_mask = m0o;
    c.gc_mask = m0g;
  } else {
    mask_meet(c, m0o, m0g);
  }
  c.diverged = d0;
}

// The loop's own exit (its condition is false): the locals that a `break`
// moved die here, before the `break`s join it. The masks there are the
// head's; what is dropped leaves the masks after the loop.
void loop_exit_drops(Ctx& c, NodeId site, uint64_t& m0o, uint64_t& m0g) {
  if (!has_join_drops(c, site, RegionKind::Exit)) return;
  uint64_t eo = c.owned_mask, eg = c.gc_mask;
  c.owned_mask = m0o;
  c.gc_mask = m0g;
  emit_join_drops(c, site, RegionKind::Exit);
  m0o = c.owned_mask;
  m0g = c.gc_mask;
  c.owned_mask = eo & m0o;
  c.gc_mask = eg & m0g;
}

void emit_while(Ctx& c, const Stmt& s) {
  emit_join_drops(c, s.id, RegionKind::Entry);
  forget_free_gc(c);
  int head = here(c);
  uint64_t m0o = c.owned_mask, m0g = c.gc_mask;
  bool d0 = c.diverged;
  int t = alloc_temp(c, s.pos);
  int jz = jump_unless(c, t, *s.while_.cond, s.pos);
  c.loops.push_back(LoopFrame{s.id, {}, {}, c.pending_owned.size(), c.try_depth});
  emit_block(c, s.id, RegionKind::While, s.while_.body);
  emit_join_drops(c, s.id, RegionKind::While);
  LoopFrame f = std::move(c.loops.back());
  c.loops.pop_back();
  c.cur_line = s.pos.line;
  int back = op_jump(c, OP_JMP, 0);
  patch_jump(c, s.pos, back, head);
  for (int j : f.continues) patch_jump(c, s.pos, j, head);
  patch_jump(c, s.pos, jz, here(c));
  loop_exit_drops(c, s.id, m0o, m0g);
  int exit = here(c);
  for (int j : f.breaks) patch_jump(c, s.pos, j, exit);
  loop_masks(c, m0o, m0g, d0);
}

void emit_do_while(Ctx& c, const Stmt& s) {
  emit_join_drops(c, s.id, RegionKind::Entry);
  forget_free_gc(c);
  int head = here(c);
  uint64_t m0o = c.owned_mask, m0g = c.gc_mask;
  bool d0 = c.diverged;
  c.loops.push_back(LoopFrame{s.id, {}, {}, c.pending_owned.size(), c.try_depth});
  emit_block(c, s.id, RegionKind::Do, s.do_while.body);
  emit_join_drops(c, s.id, RegionKind::Do);
  LoopFrame f = std::move(c.loops.back());
  c.loops.pop_back();
  for (int j : f.continues) patch_jump(c, s.pos, j, here(c));
  continue_target_masks(c, f);
  int t = alloc_temp(c, s.pos);
  int jz = jump_unless(c, t, *s.do_while.cond, s.pos);
  uint64_t eo = c.owned_mask, eg = c.gc_mask;
  emit_join_drops(c, s.id, RegionKind::Again);
  int back = op_jump(c, OP_JMP, 0);
  patch_jump(c, s.pos, back, head);
  c.owned_mask = eo;
  c.gc_mask = eg;
  patch_jump(c, s.pos, jz, here(c));
  // The exit leaves from the condition, with the masks there.
  uint64_t xo = eo, xg = eg;
  loop_exit_drops(c, s.id, xo, xg);
  int exit = here(c);
  for (int j : f.breaks) patch_jump(c, s.pos, j, exit);
  loop_masks(c, m0o & xo, m0g & xg, d0);
}

// A loop variable's value: a Text or Bytes element is copied unless the
// loop lends it (Owner::ForLends). Its mask bit: owned for a copy,
// gc for a collected reference; a borrowed element gets none.
void own_loop_var(Ctx& c, int reg, int kind, bool lent) {
  if ((kind == TEXT || kind == BYTES) && !lent) {
    builtin(c, reg, reg, BI_CLONE_TEXT);
    mask_set(c, reg, false);
  }
  if (kind == GCREF) c.gc_mask |= uint64_t(1) << reg;
}

void emit_for(Ctx& c, const Stmt& s) {
  const Ast::StmtFor& f = s.for_;
  const FieldTy* it = unwrap(ty_of_expr(c, *f.iterable));
  bool map = it && it->kind == FieldTyKind::Map && f.has_second;
  if (!map && !(it && it->kind == FieldTyKind::Multi)) {
    err(c, cannot_lower_code, s.pos,
        "`for` can only iterate a `multi` — the v1 builtins expose no key enumeration for a `map`");
    return;
  }
  int nl = c.next_local;
  size_t nlocals = c.locals.size();
  bool d0 = c.diverged;
  int coll = alloc_local(c, s.pos);
  int i = alloc_local(c, s.pos);
  int n = alloc_local(c, s.pos);
  int x = alloc_local(c, s.pos);
  int y = map ? alloc_local(c, s.pos) : -1;
  c.next_temp = c.next_local;
  bool fresh = lower_into(c, coll, nullptr, *f.iterable).own == Own::Owned;
  if (fresh) {
    c.pending_owned.push_back(coll);
    mask_set(c, coll, false);
  } else {
    keep_gc_owner(c, *f.iterable, s.pos);
  }
  c.cur_line = s.pos.line;
  builtin(c, n, coll, map ? BI_LEN : BI_COUNT);
  load_int(c, i, 0, s.pos);
  const FieldTy* xt = named_ty(c.st, it->name);
  const FieldTy* yt = map ? named_ty(c.st, it->name2) : nullptr;
  bind_local(c, f.name.str(), x, xt, s.id);
  if (map) {
    c.locals.push_back(Local{f.second.str(), y, yt, s.id});
    c.decl_regs[s.id] = x;
  }
  int xk = field_kind(c.st, xt), yk = map ? field_kind(c.st, yt) : -1;
  emit_join_drops(c, s.id, RegionKind::Entry);
  c.next_temp = c.next_local;
  forget_free_gc(c);
  int head = here(c);
  uint64_t m0o = c.owned_mask, m0g = c.gc_mask;
  int t = alloc_temp(c, s.pos);
  op_abc(c, OP_LT, t, i, n);
  int jz = op_jump(c, OP_JZ, t);
  const bool lent = c.v.for_lends(f);
  if (!map) {
    builtin(c, x, coll, BI_MULTI_GET);
    own_loop_var(c, x, xk, lent);
  } else {
    int w = alloc_temps(c, s.pos, 2);
    move(c, w, coll);
    move(c, w + 1, i);
    builtin(c, x, w, BI_KEY_AT);
    builtin(c, y, w, BI_VAL_AT);
    own_loop_var(c, x, xk, lent);
    own_loop_var(c, y, yk, lent);
  }
  c.loops.push_back(LoopFrame{s.id, {}, {}, c.pending_owned.size(), c.try_depth});
  for (const Stmt* b : f.body) emit_stmt(c, *b);
  LoopFrame fr = std::move(c.loops.back());
  c.loops.pop_back();
  emit_scope_drops(c, s.id, RegionKind::For);
  emit_join_drops(c, s.id, RegionKind::For);
  for (int j : fr.continues) patch_jump(c, s.pos, j, here(c));
  continue_target_masks(c, fr);
  c.next_temp = c.next_local;
  c.cur_line = s.pos.line;
  int one = alloc_temp(c, s.pos);
  load_int(c, one, 1, s.pos);
  op_abc(c, OP_ADD, i, i, one);
  int back = op_jump(c, OP_JMP, 0);
  patch_jump(c, s.pos, back, head);
  patch_jump(c, s.pos, jz, here(c));
  loop_exit_drops(c, s.id, m0o, m0g);
  int exit = here(c);
  for (int j : fr.breaks) patch_jump(c, s.pos, j, exit);
  loop_masks(c, m0o, m0g, d0);
  // The loop variables die with the loop.
  mask_clear(c, x);
  if (y >= 0) mask_clear(c, y);
  if (fresh) {
    drop(c, coll);
    c.pending_owned.pop_back();
  }
  c.next_local = nl;
  c.locals.resize(nlocals);
  c.next_temp = c.next_local;
}

void emit_stmt_body(Ctx& c, const Stmt& s, int let_reg) {
  switch (s.kind) {
    case StmtKind::Let: emit_let(c, s, let_reg); break;
    case StmtKind::Assign: emit_assign(c, s); break;
    case StmtKind::If: emit_if(c, s); break;
    case StmtKind::While: emit_while(c, s); break;
    case StmtKind::For: emit_for(c, s); break;
    case StmtKind::Return: emit_return(c, s); break;
    case StmtKind::DoWhile: emit_do_while(c, s); break;
    case StmtKind::Break: emit_jump_out(c, s, true); break;
    case StmtKind::Continue: emit_jump_out(c, s, false); break;
    case StmtKind::ExprStmt: {
      const Expr& e = *s.expr;
      if (e.kind == ExprKind::Switch) {
        int t = alloc_temp(c, e.pos);
        c.next_temp = t;
        c.cur_line = e.pos.line;
        emit_switch(c, false, e, t);
        c.expr_regs[e.id] = t;
        apply_move_rule(c, e);
        break;
      }
      Val v = lower_operand(c, e);
      release(c, -1, v);
      apply_move_rule(c, e);
      break;
    }
  }
}

}  // namespace

void emit_stmt(Ctx& c, const Stmt& s) {
  stmt_reset(c);
  std::vector<int> saved_drops = std::move(c.stmt_drops);
  std::vector<int> saved_pending = c.pending_owned;
  std::vector<int> saved_pool = std::move(c.park_pool);
  c.stmt_drops.clear();
  c.park_pool.clear();
  c.cur_line = s.pos.line;
  int nl = c.next_local;
  int let_reg = s.kind == StmtKind::Let ? alloc_local(c, s.pos) : -1;
  // Park registers are taken before any temporary of the statement, so a
  // parked object never lands on a live temporary.
  int parks = stmt_parks(s);
  for (int k = 0; k < parks; ++k) c.park_pool.push_back(alloc_local(c, s.pos));
  std::reverse(c.park_pool.begin(), c.park_pool.end());
  // A park register that a path leaves unwritten holds nil at the drop.
  if (parks > 0 && stmt_branches(s))
    for (int r : c.park_pool) load_int(c, r, 0, s.pos);
  emit_stmt_body(c, s, let_reg);
  for (auto r = c.stmt_drops.rbegin(); r != c.stmt_drops.rend(); ++r) drop(c, *r);
  c.stmt_drops = std::move(saved_drops);
  c.pending_owned = std::move(saved_pending);
  c.park_pool = std::move(saved_pool);
  if (parks > 0) {
    c.next_local = let_reg >= 0 ? let_reg + 1 : nl;
    c.next_temp = c.next_local;
    // The instance a borrowing `let` keeps stays past the park registers.
    if (c.let_keep >= 0) {
      int k = alloc_local(c, s.pos);
      if (k != c.let_keep) move(c, k, c.let_keep);
    }
  }
  c.let_keep = -1;
}

void emit_block(Ctx& c, NodeId site, Region r, Ast::Span<const Stmt*> stmts) {
  int nl = c.next_local;
  size_t nlocals = c.locals.size();
  for (const Stmt* s : stmts) emit_stmt(c, *s);
  emit_scope_drops(c, site, r);
  c.next_local = nl;
  c.locals.resize(nlocals);
  c.next_temp = c.next_local;
}

}  // namespace Emit::detail
