// switch.cpp — `switch` (over union variants with payload bindings, or over
// plain values) and `try ... catch`: their jump layouts, arm and handler
// scopes, join drops and the meeting of the paths' drop masks.
#include "emit/emit_impl.h"

namespace Emit::detail {

namespace {

struct Binding {
  std::string name;
  int reg;
  uint32_t field;
  const FieldTy* ty;
};

struct PathState {
  uint64_t owned, gc;
  bool diverged;
};

const Types::VariantInfo* pattern_variant(const Types::UnionInfo& u, const Expr& v) {
  const Expr* name = nullptr;
  if (v.kind == ExprKind::Ident) name = &v;
  if (v.kind == ExprKind::Call && v.call.callee->kind == ExprKind::Ident) name = v.call.callee;
  if (!name) return nullptr;
  return Types::variant_of(u, name->ident.sv());
}

}  // namespace

void emit_switch(Ctx& c, bool as_expression, const Expr& e, int dst) {
  const Expr& subject = *e.switch_.subject;
  int entry_local = c.next_local;
  bool text = is_text(c, subject);
  bool fl = is_float(c, subject);
  c.cur_line = e.pos.line;
  // The destination is reserved before the subject is evaluated: a switch
  // statement's destination is the next temporary, which the subject would
  // otherwise take (and an arm's value would then overwrite the subject).
  if (c.next_local < dst + 1) c.next_local = dst + 1;
  raise_temp(c, dst + 1);
  if (dst > c.max_reg) c.max_reg = dst;
  Val sv = lower_operand(c, subject);
  int s = sv.reg;
  const Types::UnionInfo* un = nullptr;
  if (const FieldTy* st = unwrap(ty_of_expr(c, subject)); st && st->kind == FieldTyKind::Named) {
    auto u = c.st.syms.unions.find(st->name.sv());
    if (u != c.st.syms.unions.end()) un = &u->second;
  }
  // A subject built for the switch (an owned value or a Text) is dropped
  // after it (also on a return inside an arm).
  bool fresh = sv.own != Own::None;
  if (c.next_local < s + 1) c.next_local = s + 1;
  raise_temp(c, s + 1);
  if (!fresh) keep_gc_owner(c, subject, e.pos);
  if (fresh) {
    c.pending_owned.push_back(s);
    mask_set(c, s, false);
  }
  int m = s;
  if (un && un->has_payload) {
    int t = alloc_temp(c, e.pos);
    c.cur_line = e.pos.line;
    // A nullable subject may be nil, which has no tag: its tag register
    // stays 0 then, and only `case nil` (which tests the subject itself)
    // or `default` can match it.
    const FieldTy* sty = ty_of_expr(c, subject);
    int skip = -1;
    if (sty && sty->kind == FieldTyKind::Nullable) {
      move(c, t, s);
      skip = op_jump(c, OP_JZ, t);
    }
    builtin(c, t, s, BI_VARIANT_TAG);
    if (skip >= 0) patch_jump(c, e.pos, skip, here(c));
    if (c.next_local < t + 1) c.next_local = t + 1;
    m = t;
  }
  int saved_temp = c.next_temp;
  uint64_t m0o = c.owned_mask, m0g = c.gc_mask;
  bool d0 = c.diverged;
  std::vector<int> fails, ends;
  std::vector<PathState> states;
  std::vector<Ast::Arm> arms = Ast::switch_lowering_order(e.switch_.arms);
  for (size_t i = 0; i < arms.size(); ++i) {
    const Ast::Arm& arm = arms[i];
    Region region = arm_region(i);
    for (int j : fails) patch_jump(c, arm.pos, j, here(c));
    fails.clear();
    c.owned_mask = m0o;
    c.gc_mask = m0g;
    c.diverged = d0;
    c.next_temp = saved_temp;
    if (!arm.is_default) {
      std::vector<int> to_body;
      for (size_t j = 0; j < arm.values.size(); ++j) {
        const Expr& v = *arm.values[j];
        c.cur_line = v.pos.line;
        int u;
        Val computed{-1, Own::None};
        const Types::VariantInfo* var = un ? pattern_variant(*un, v) : nullptr;
        // `case nil` matches the nil of the subject's own type bit for bit:
        // a nil Float is a NaN, which no float comparison finds equal.
        bool nil_case = v.kind == ExprKind::Nil;
        if (var) {
          u = alloc_temp(c, v.pos);
          loadk(c, u, const_int(c.st.pool, variant_tag_value(c.st, *un, *var)), v.pos);
        } else if (nil_case) {
          u = alloc_temp(c, v.pos);
          const FieldTy* plain = plain_checked_ty(c, subject);
          loadk(c, u, plain ? nil_const_of_value(c.st, plain) : nil_const_for(c.st, ty_of_expr(c, subject)), v.pos);
        } else {
          Val uv = lower_operand(c, v);
          u = uv.reg;
          // A literal is static: only a computed one dies after its
          // comparison.
          if (uv.own == Own::Text) computed = uv;
        }
        int cr = alloc_temp(c, v.pos);
        op_abc(c, nil_case ? OP_EQ : text ? OP_EQS : fl ? OP_FEQ : OP_EQ, cr, nil_case ? s : m, u);
        release_text(c, -1, computed);
        int jz = op_jump(c, OP_JZ, cr);
        if (j + 1 < arm.values.size()) {
          to_body.push_back(op_jump(c, OP_JMP, 0));
          patch_jump(c, v.pos, jz, here(c));
        } else {
          fails.push_back(jz);
        }
      }
      for (int j : to_body) patch_jump(c, arm.pos, j, here(c));
    }
    int nl = c.next_local;
    size_t nlocals = c.locals.size();
    std::vector<Binding> binds;
    if (un && un->has_payload && arm.values.size() == 1 && arm.values[0]->kind == ExprKind::Call) {
      const Expr& pat = *arm.values[0];
      const Types::VariantInfo* var = pattern_variant(*un, pat);
      if (var && var->payload.size() == pat.call.args.size()) {
        for (size_t j = 0; j < pat.call.args.size(); ++j) {
          const Expr& a = *pat.call.args[j];
          if (a.kind != ExprKind::Ident) continue;
          int r = alloc_local(c, a.pos);
          c.cur_line = a.pos.line;
          uint32_t fi = check_field_idx(c, a.pos, static_cast<uint32_t>(j));
          op_abc(c, OP_GETF, r, s, static_cast<int>(fi));
          bind_local(c, a.ident.str(), r, var->payload[j].second, 0);
          // The binding is its own place: a residual guard of it uses r.
          c.expr_regs[a.id] = r;
          binds.push_back(Binding{a.ident.str(), r, fi, var->payload[j].second});
        }
      }
    }
    c.next_temp = c.next_local;
    for (size_t k = 0; k < arm.body.size(); ++k) {
      const Stmt& st = *arm.body[k];
      bool last = k + 1 == arm.body.size();
      if (!last || st.kind != StmtKind::ExprStmt) {
        emit_stmt(c, st);
        continue;
      }
      const Expr& x = *st.expr;
      c.next_temp = c.next_local;
      c.cur_line = st.pos.line;
      // An owned item of a fresh container is taken out of it: fresh, the
      // switch's own value (or dropped after a statement's arm). A `nil` arm
      // is the nil of the switch's own type (possibly nil).
      bool taken = reads_owned_item_of_fresh(c, x);
      const FieldTy* xh = as_expression && x.kind == ExprKind::Nil ? ty_of_expr(c, e) : nullptr;
      Val xv = lower_kept_into(c, dst, xh, x);
      if (!as_expression) {
        release(c, -1, xv);
      } else {
        const Binding* b = nullptr;
        if (x.kind == ExprKind::Ident)
          for (const auto& bb : binds)
            if (bb.name == x.ident && find_local(c, bb.name) && find_local(c, bb.name)->reg == bb.reg)
              b = &bb;
        int k2 = kind_of(c, x);
        if (b && k2 != SCALAR && k2 != FLOAT && k2 != GCREF && k2 != TEXT && k2 != BYTES) {
          if (!fresh) {
            err(c, cannot_lower_code, x.pos,
                "an owned payload taken out of a switch subject that stays alive — bind the "
                "subject with `take` or switch over a fresh value");
          } else {
            // The payload moves out of the fresh subject, which is dropped after the switch.
            int z = alloc_temp(c, x.pos);
            load_int(c, z, 0, x.pos);
            op_abc(c, OP_SETF, s, static_cast<int>(b->field), z);
          }
        } else {
          // A Text or Bytes place becomes the switch's own copy.
          copy_place_text(c, xv, x);
          if (!taken) refuse_shared_owned_place(c, x, "a switch arm");
        }
      }
      clear_moved_local(c, x);
      apply_move_rule(c, x);
    }
    emit_scope_drops(c, e.id, region);
    c.next_local = nl;
    c.locals.resize(nlocals);
    c.next_temp = c.next_local;
    emit_join_drops(c, e.id, region);
    if (!c.diverged) {
      c.cur_line = arm.pos.line;
      ends.push_back(op_jump(c, OP_JMP, 0));
    }
    states.push_back(PathState{c.owned_mask, c.gc_mask, c.diverged});
  }
  for (int j : fails) patch_jump(c, e.pos, j, here(c));
  for (int j : ends) patch_jump(c, e.pos, j, here(c));
  c.next_temp = saved_temp;
  bool any = false;
  for (const auto& p : states) {
    if (p.diverged) continue;
    if (!any) {
      c.owned_mask = p.owned;
      c.gc_mask = p.gc;
      any = true;
    } else {
      mask_meet(c, p.owned, p.gc);
    }
  }
  if (!any && !states.empty()) {
    c.diverged = true;
  } else {
    if (states.empty()) {
      c.owned_mask = m0o;
      c.gc_mask = m0g;
    }
    c.diverged = d0;
  }
  if (fresh) {
    c.pending_owned.pop_back();
    if (!c.diverged) drop(c, s);
  }
  // The arms' registers are free again; only the destination stays reserved
  // for the enclosing expression.
  c.next_local = entry_local;
  c.next_temp = std::max(saved_temp, dst + 1);
  if (c.next_temp < c.next_local) c.next_temp = c.next_local;
}

void emit_try(Ctx& c, int dst, const FieldTy* hint, const Expr& e) {
  int entry_local = c.next_local;
  if (c.next_local < dst + 1) c.next_local = dst + 1;
  raise_temp(c, dst + 1);
  if (dst > c.max_reg) c.max_reg = dst;
  int r = alloc_local(c, e.pos);
  c.cur_line = e.pos.line;
  forget_free_gc(c);
  int p = op_jump(c, OP_TRY, r);
  uint64_t m0o = c.owned_mask, m0g = c.gc_mask;
  bool d0 = c.diverged;
  ++c.try_depth;
  // An owned item of a fresh container is taken out of it, as a `let` does.
  bool taken = reads_owned_item_of_fresh(c, *e.try_->expr);
  // A tried `nil` holds the nil of the type the `try` gives.
  if (!hint && e.try_->expr->kind == ExprKind::Nil) hint = ty_of_expr(c, e);
  Val body = lower_kept_into(c, dst, hint, *e.try_->expr);
  copy_place_text(c, body, *e.try_->expr);
  if (!taken) refuse_shared_owned_place(c, *e.try_->expr, "a `try`");
  apply_move_rule(c, *e.try_->expr);
  --c.try_depth;
  c.cur_line = e.pos.line;
  op_abc(c, OP_ENDTRY, 0, 0, 0);
  // The handler starts from the body's end state: a local that some path
  // of the body moves or drops is gone there, so the handler's drop row
  // leaves it out and a trap taken while it is still live releases it.
  uint64_t mho = c.diverged ? m0o : m0o & c.owned_mask;
  uint64_t mhg = c.diverged ? m0g : m0g & c.gc_mask;
  emit_join_drops(c, e.id, RegionKind::TryBody);
  uint64_t m1o = c.owned_mask, m1g = c.gc_mask;
  bool d1 = c.diverged;
  int j = op_jump(c, OP_JMP, 0);
  patch_jump(c, e.pos, p, here(c));
  c.owned_mask = mho;
  c.gc_mask = mhg;
  c.diverged = d0;
  size_t nlocals = c.locals.size();
  int nl = c.next_local;
  auto err_cls = class_of_name(c.st, Types::error_record_name);
  if (!err_cls) {
    err(c, cannot_lower_code, e.pos,
        "no class-table entry for the `Error` record — a `try` cannot bind its error");
    load_int(c, r, 0, e.pos);
  } else {
    c.cur_line = e.pos.line;
    op_abx(c, OP_NEW, r, check_bx(c, e.pos, "class", *err_cls));
  }
  builtin(c, r, r, BI_ERROR_RECORD);
  bind_local(c, e.try_->var.str(), r, named_ty(c.st, Types::error_record_name), e.id);
  auto g = c.v.item_gc.find(e.id);
  if (g != c.v.item_gc.end()) mask_set(c, r, g->second);
  c.next_temp = c.next_local;
  const auto& h = e.try_->handler;
  // A handler that yields no value (empty, ending in a statement, or in a
  // call that gives nothing) leaves the nil of the try's type in dst, so
  // the drop of a discarded `try` value never meets what dst held before.
  // A last expression whose type only its place says (`[]`, `{}`, `nil`)
  // yields as the try's declared destination, else as the try's own type,
  // else as the result a `return` gives it: the checker refused a void call
  // in a typed place.
  const Expr* hv = Ast::block_value(h);
  const FieldTy* place = hint;
  if (!place && hv && is_placed_literal(*hv)) place = ty_of_expr(c, e);
  bool yields = hv && (ty_of_expr(c, *hv) || place || result_dest(c, *hv));
  for (size_t k = 0; k < h.size(); ++k) {
    const Stmt& st = *h[k];
    if (k + 1 < h.size() || !yields) {
      emit_stmt(c, st);
      continue;
    }
    c.next_temp = c.next_local;
    c.cur_line = st.pos.line;
    bool taken_h = reads_owned_item_of_fresh(c, *st.expr);
    Val handled = lower_kept_into(c, dst, place, *st.expr);
    copy_place_text(c, handled, *st.expr);
    if (!taken_h) refuse_shared_owned_place(c, *st.expr, "a `catch` handler");
    clear_moved_local(c, *st.expr);
    apply_move_rule(c, *st.expr);
  }
  if (!yields && !c.diverged) {
    const FieldTy* t = hint ? hint : ty_of_expr(c, e);
    if (!t) t = ty_of_expr(c, *e.try_->expr);
    loadk(c, dst, nil_const_for(c.st, t), e.pos);
  }
  emit_scope_drops(c, e.id, RegionKind::Catch);
  c.locals.resize(nlocals);
  c.next_local = nl;
  c.next_temp = c.next_local;
  emit_join_drops(c, e.id, RegionKind::CatchJoin);
  patch_jump(c, e.pos, j, here(c));
  c.next_local = entry_local;
  if (d1) {
    // the handler's state stands
  } else if (c.diverged) {
    c.owned_mask = m1o;
    c.gc_mask = m1g;
    c.diverged = d0;
  } else {
    mask_meet(c, m1o, m1g);
    c.diverged = d0;
  }
  raise_temp(c, dst + 1);
}

}  // namespace Emit::detail
