// expr.cpp — Expression lowering: the dispatch over every expression form,
// operands, arithmetic, comparisons (Text ordering by content), `and`/`or`,
// concatenation and interpolation, list and map literals, field and element
// reads (table rows and backlinks included), `delete`, `spawn` and `as`.
#include "dump/dump.h"
#include "emit/emit_impl.h"

namespace Emit::detail {

using Ast::BinOp;

int emit_operand(Ctx& c, const Expr& e) {
  if (e.kind == ExprKind::Ident)
    if (const Local* l = find_local(c, e.ident))
      if (l->reg >= 0) {
        c.expr_regs[e.id] = l->reg;
        return l->reg;
      }
  int t = alloc_temp(c, e.pos);
  emit_expr(c, t, nullptr, e);
  return t;
}

// emit_operand, with the operand's own temporaries handed back once its
// value is in place: a new temporary keeps only itself.
int operand_here(Ctx& c, const Expr& e) {
  int before = c.next_temp;
  int r = emit_operand(c, e);
  if (r == before) c.next_temp = r + 1;
  return r;
}

// The last operand of a statement. Its register stays reserved while the
// expression lowers, so no sub-expression temporary can land on it (a
// builtin window or a binary operand at the destination would be dropped
// after the result was written there).
int emit_tail(Ctx& c, const Expr& e) { return emit_operand(c, e); }

static void nil_compare_into(Ctx& c, int dst, const Expr& v, const Expr& nil_lit, Pos pos, int op) {
  Val a = lower_operand(c, v);
  const FieldTy* ty = ty_of_expr(c, v);
  int saved = c.next_temp;
  int t = alloc_temp(c, pos);
  if (const FieldTy* plain = plain_checked_ty(c, v))
    loadk(c, t, nil_const_of_value(c.st, plain), pos);
  else
    emit_expr(c, t, ty, nil_lit);
  c.cur_line = pos.line;
  op_abc(c, op, dst, a.reg, t);
  release(c, dst, a);
  c.next_temp = saved;
}

// A left operand that is itself an operator over numbers is computed in the
// destination, so a long left-leaning chain needs a fixed number of
// registers (the destination is never read by its own expression).
static bool chains_into_dst(Ctx& c, const Expr& lhs) {
  if (lhs.kind != ExprKind::Binary) return false;
  int k = kind_of(c, lhs);
  return k == SCALAR || k == FLOAT;
}

// A fresh left operand (or its copy) waits in reg while the right operand
// runs: when that may call, it is pending until unpend of the returned mark.
static size_t pend_lhs(Ctx& c, Val lhs, bool copied, const Expr& rhs) {
  size_t mark = c.pending_owned.size();
  bool fresh = lhs.own == Own::Owned || lhs.own == Own::Text;  // held while the right one runs
  if ((copied || fresh) && contains_call(&rhs)) pend(c, lhs.reg);
  return mark;
}

// Whether a number literal on the left of op goes after the right operand
// (see common_form): an Int literal added or multiplied, or a Float literal
// divided, when the right operand is no literal itself. A Float sum or
// product keeps its order: a Float constant on its right has no run of its
// own, and the one on its left starts the runs the fuser chains today.
static bool literal_last(const Expr& lhs, const Expr& rhs, int op) {
  if (rhs.kind == ExprKind::IntLit || rhs.kind == ExprKind::FloatLit) return false;
  if (op == OP_ADD || op == OP_MUL) return lhs.kind == ExprKind::IntLit;
  return op == OP_FDIV && lhs.kind == ExprKind::FloatLit;
}

static void common_form(Ctx& c, int dst, int op, const Expr& e, bool swap) {
  const Expr& lhs = *e.binary.lhs;
  const Expr& rhs = *e.binary.rhs;
  if (!swap && literal_last(lhs, rhs, op)) {
    // The right operand first, then the literal just before the operator,
    // where the fuser takes the two words as one run: a constant load has
    // no effect any other word sees. An Int + or * also takes the literal
    // as its right operand, the order in which it wraps being immaterial.
    int saved = c.next_temp;
    Val b = lower_here(c, rhs);
    int k = alloc_temp(c, e.pos);
    emit_expr(c, k, nullptr, lhs);
    c.cur_line = e.pos.line;
    if (op == OP_FDIV)
      op_abc(c, op, dst, k, b.reg);
    else
      op_abc(c, op, dst, b.reg, k);
    release(c, dst, b);
    c.next_temp = saved;
    return;
  }
  if (chains_into_dst(c, lhs)) {
    emit_expr(c, dst, nullptr, lhs);
    int saved = c.next_temp;
    Val b = lower_operand(c, rhs);
    c.cur_line = e.pos.line;
    if (swap)
      op_abc(c, op, dst, b.reg, dst);
    else
      op_abc(c, op, dst, dst, b.reg);
    release(c, dst, b);
    c.next_temp = saved;
    return;
  }
  Val a = lower_operand(c, lhs);
  bool copied = copy_before_later_call(c, lhs, rhs);
  if (copied) builtin(c, a.reg, a.reg, BI_CLONE_TEXT);
  size_t pm = pend_lhs(c, a, copied, rhs);
  Val b = lower_operand(c, rhs);
  unpend(c, pm);
  c.cur_line = e.pos.line;
  if (swap)
    op_abc(c, op, dst, b.reg, a.reg);
  else
    op_abc(c, op, dst, a.reg, b.reg);
  if (copied && a.reg != dst) drop(c, a.reg);
  release(c, dst, a);
  release(c, dst, b);
}

// `==`, or `!=` when ne: one compare into dst.
static void eq_into(Ctx& c, int dst, const Expr& e, bool ne) {
  const Expr& lhs = *e.binary.lhs;
  const Expr& rhs = *e.binary.rhs;
  int word = ne ? OP_NE : OP_EQ;
  if (rhs.kind == ExprKind::Nil) return nil_compare_into(c, dst, lhs, rhs, e.pos, word);
  if (lhs.kind == ExprKind::Nil) return nil_compare_into(c, dst, rhs, lhs, e.pos, word);
  bool text = is_text(c, lhs) || is_text(c, rhs);
  bool fl = is_float(c, lhs) || is_float(c, rhs);
  int op = text ? (ne ? OP_NES : OP_EQS) : fl ? (ne ? OP_FNE : OP_FEQ) : word;
  common_form(c, dst, op, e, false);
}

// Text ordering compares contents: text_lt(a, b) for a < b; the others by
// swapping the operands and negating (invert: the negation of e).
static void text_order(Ctx& c, int dst, const Expr& e, bool invert) {
  const Expr& lhs = *e.binary.lhs;
  const Expr& rhs = *e.binary.rhs;
  BinOp op = e.binary.op;
  bool swap = op == BinOp::Gt || op == BinOp::Le;
  bool negate = (op == BinOp::Le || op == BinOp::Ge) != invert;
  // A switch or try lowered into a register takes the registers above it
  // for its arms, so it never goes below the left operand: a swapped window
  // is then filled in source order and exchanged afterwards.
  bool late_swap = swap && (rhs.kind == ExprKind::Switch || rhs.kind == ExprKind::Try);
  raise_temp(c, dst + 1);
  int saved = c.next_temp;
  int w = alloc_temps(c, e.pos, 2);
  int s = c.next_temp;
  int lr = swap && !late_swap ? w + 1 : w;
  int rr = lr == w ? w + 1 : w;
  Own lo = lower_into(c, lr, nullptr, lhs).own;
  bool copied = copy_before_later_call(c, lhs, rhs);
  if (copied) builtin(c, lr, lr, BI_CLONE_TEXT);
  c.next_temp = s;
  size_t pm = pend_lhs(c, Val{lr, lo}, copied, rhs);
  Own ro = lower_into(c, rr, nullptr, rhs).own;
  unpend(c, pm);
  c.next_temp = s;
  if (late_swap) {
    int t = alloc_temp(c, e.pos);
    move(c, t, w);
    move(c, w, w + 1);
    move(c, w + 1, t);
    c.next_temp = s;
  }
  c.cur_line = e.pos.line;
  if (!negate) {
    builtin(c, dst, w, BI_TEXT_LT);
  } else {
    int t = alloc_temp(c, e.pos);
    builtin(c, t, w, BI_TEXT_LT);
    int z = alloc_temp(c, e.pos);
    load_int(c, z, 0, e.pos);
    op_abc(c, OP_EQ, dst, t, z);
  }
  // The exchange leaves the left operand in w + 1 whenever swapped.
  if (copied)
    drop(c, swap ? w + 1 : w);
  else
    release_text(c, -1, Val{swap ? w + 1 : w, lo});
  release_text(c, -1, Val{swap ? w : w + 1, ro});
  c.next_temp = saved;
}

static bool is_ordering(BinOp op) {
  return op == BinOp::Lt || op == BinOp::Le || op == BinOp::Gt || op == BinOp::Ge;
}

// An Int ordering, or with invert its negation (not (a < b) is b <= a), as
// one compare into dst.
static void int_order(Ctx& c, int dst, const Expr& e, bool invert) {
  BinOp op = e.binary.op;
  bool lt = (op == BinOp::Lt || op == BinOp::Gt) != invert;
  bool swap = (op == BinOp::Gt || op == BinOp::Ge) != invert;
  common_form(c, dst, lt ? OP_LT : OP_LE, e, swap);
}

bool not_folds(Ctx& c, const Expr& x) {
  if (x.kind != ExprKind::Binary) return false;
  BinOp op = x.binary.op;
  if (op == BinOp::Eq || op == BinOp::Neq) return true;
  if (!is_ordering(op)) return false;
  const Expr& lhs = *x.binary.lhs;
  const Expr& rhs = *x.binary.rhs;
  // A Float ordering is false both ways when an operand is NaN.
  return is_text(c, lhs) || is_text(c, rhs) || !(is_float(c, lhs) || is_float(c, rhs));
}

// not x: the comparison x inverted when not_folds, else x == false.
static void emit_not(Ctx& c, int dst, const Expr& e) {
  const Expr& x = *e.unary.operand;
  if (!not_folds(c, x)) {
    int r = emit_operand(c, x);
    c.cur_line = e.pos.line;
    int z = alloc_temp(c, e.pos);
    load_int(c, z, 0, e.pos);
    op_abc(c, OP_EQ, dst, r, z);
    return;
  }
  c.cur_line = x.pos.line;
  BinOp op = x.binary.op;
  if (op == BinOp::Eq || op == BinOp::Neq)
    eq_into(c, dst, x, op == BinOp::Eq);
  else if (is_text(c, *x.binary.lhs) || is_text(c, *x.binary.rhs))
    text_order(c, dst, x, true);
  else
    int_order(c, dst, x, true);
  c.expr_regs[x.id] = dst;
}

void emit_binary(Ctx& c, int dst, const Expr& e) {
  const Expr& lhs = *e.binary.lhs;
  const Expr& rhs = *e.binary.rhs;
  bool fl = is_float(c, lhs) || is_float(c, rhs);
  switch (e.binary.op) {
    case BinOp::Add: return common_form(c, dst, fl ? OP_FADD : OP_ADD, e, false);
    case BinOp::Sub: return common_form(c, dst, fl ? OP_FSUB : OP_SUB, e, false);
    case BinOp::Mul: return common_form(c, dst, fl ? OP_FMUL : OP_MUL, e, false);
    case BinOp::Div: return common_form(c, dst, fl ? OP_FDIV : OP_DIV, e, false);
    case BinOp::Mod: {
      int a = emit_operand(c, lhs);
      int b = emit_operand(c, rhs);
      int t = alloc_temp(c, e.pos);
      c.cur_line = e.pos.line;
      op_abc(c, OP_DIV, t, a, b);
      op_abc(c, OP_MUL, t, t, b);
      op_abc(c, OP_SUB, dst, a, t);
      return;
    }
    case BinOp::Concat: {
      if (lhs.kind == ExprKind::Binary && lhs.binary.op == BinOp::Concat) {
        // A concatenation chain grows in the destination: the previous text
        // is fresh and dies once the longer one is made.
        Val a = lower_into(c, dst, nullptr, lhs);
        int saved = c.next_temp;
        size_t pm = pend_lhs(c, a, false, rhs);
        Val b = lower_operand(c, rhs);
        unpend(c, pm);
        int t = alloc_temp(c, e.pos);
        c.cur_line = e.pos.line;
        op_abc(c, OP_CONCAT, t, dst, b.reg);
        drop(c, dst);
        move(c, dst, t);
        release_text(c, dst, b);
        c.next_temp = saved;
        return;
      }
      Val a = lower_operand(c, lhs);
      bool copied = copy_before_later_call(c, lhs, rhs);
      if (copied) builtin(c, a.reg, a.reg, BI_CLONE_TEXT);
      size_t pm = pend_lhs(c, a, copied, rhs);
      Val b = lower_operand(c, rhs);
      unpend(c, pm);
      c.cur_line = e.pos.line;
      op_abc(c, OP_CONCAT, dst, a.reg, b.reg);
      if (copied && a.reg != dst) drop(c, a.reg);
      release_text(c, dst, a);
      release_text(c, dst, b);
      return;
    }
    case BinOp::Eq: return eq_into(c, dst, e, false);
    case BinOp::Neq: return eq_into(c, dst, e, true);
    case BinOp::Lt: case BinOp::Le: case BinOp::Gt: case BinOp::Ge: {
      if (is_text(c, lhs) || is_text(c, rhs)) return text_order(c, dst, e, false);
      if (!fl) return int_order(c, dst, e, false);
      bool lt = e.binary.op == BinOp::Lt || e.binary.op == BinOp::Gt;
      bool swap = e.binary.op == BinOp::Gt || e.binary.op == BinOp::Ge;
      return common_form(c, dst, lt ? OP_FLT : OP_FLE, e, swap);
    }
    case BinOp::And:
    case BinOp::Or: {
      // The right operand runs on one path: the other gives up what it
      // moves ("SKIP"), and it gives up what it makes live ("RIGHT").
      bool is_and = e.binary.op == BinOp::And;
      emit_expr(c, dst, nullptr, lhs);
      c.cur_line = lhs.pos.line;
      int skip = -1;
      if (is_and) {
        skip = op_jump(c, OP_JZ, dst);
      } else {
        int j1 = op_jump(c, OP_JZ, dst);
        skip = op_jump(c, OP_JMP, 0);
        patch_jump(c, e.pos, j1, here(c));
      }
      uint64_t m0o = c.owned_mask, m0g = c.gc_mask;
      emit_expr(c, dst, nullptr, rhs);
      emit_join_drops(c, e.id, RegionKind::Right);
      if (has_join_drops(c, e.id, RegionKind::Skip)) {
        int end = op_jump(c, OP_JMP, 0);
        uint64_t m1o = c.owned_mask, m1g = c.gc_mask;
        c.owned_mask = m0o;
        c.gc_mask = m0g;
        patch_jump(c, e.pos, skip, here(c));
        emit_join_drops(c, e.id, RegionKind::Skip);
        mask_meet(c, m1o, m1g);
        skip = end;
      } else {
        mask_meet(c, m0o, m0g);
      }
      patch_jump(c, e.pos, skip, here(c));
      return;
    }
    case BinOp::BitAnd: return common_form(c, dst, OP_BAND, e, false);
    case BinOp::BitOr: return common_form(c, dst, OP_BOR, e, false);
    case BinOp::BitXor: return common_form(c, dst, OP_BXOR, e, false);
    case BinOp::Shl: return common_form(c, dst, OP_SHL, e, false);
    case BinOp::Shr: return common_form(c, dst, OP_SHR, e, false);
  }
}

static void emit_name(Ctx& c, int dst, const Expr& e) {
  if (const Local* l = find_local(c, e.ident)) {
    if (l->reg >= 0) {
      move(c, dst, l->reg);
      return;
    }
  }
  if (auto v = Types::find_variant(c.st.syms, e.ident)) {
    if (!v.un->has_payload) {
      loadk(c, dst, const_int(c.st.pool, v.variant->index), e.pos);
      return;
    }
    auto cls = class_of_name(c.st, variant_class_key(v.un->name, v.variant->name));
    if (!cls) return cannot_lower(c, e.pos, dst, fmt("variant `%s` has no class", e.ident.str().c_str()));
    op_abx(c, OP_NEW, dst, check_bx(c, e.pos, "class", *cls));
    return;
  }
  cannot_lower(c, e.pos, dst,
               fmt("`%s` is not a local, parameter, or `self` — nothing to load",
                   e.ident.str().c_str()));
}

static void emit_field_read(Ctx& c, int dst, const Expr& e) {
  std::string f = e.field.name.str();
  const FieldTy* ot = ty_of_expr(c, *e.field.obj);
  if (!ot)
    return cannot_lower(c, e.pos, dst,
                        fmt("cannot resolve the type of the value `%s` is read from", f.c_str()));
  const FieldTy* u = unwrap(ot);
  if (!u || (u->kind != FieldTyKind::Named && u->kind != FieldTyKind::Ref))
    return cannot_lower(c, e.pos, dst,
                        fmt("field `%s` read from a value that is not a class instance", f.c_str()));
  auto cls = class_of_name(c.st, u->name);
  if (!cls)
    return cannot_lower(c, e.pos, dst,
                        fmt("field access on `%s`, which is not a declared class",
                            u->name.str().c_str()));
  if (is_table_class(c.st, *cls)) {
    if (auto bt = backlink_target(c.st, *cls, f)) {
      int r = emit_operand(c, *e.field.obj);
      int t = alloc_temps(c, e.pos, 3);
      loadk(c, t, const_int(c.st.pool, bt->first), e.pos);
      loadk(c, t + 1, const_int(c.st.pool, bt->second), e.pos);
      move(c, t + 2, r);
      sync_mask(c, e.id);
      c.cur_line = e.pos.line;
      builtin(c, dst, t, BI_DB_FIND);
      return;
    }
  }
  auto fr = field_of(c.st, *cls, f);
  if (!fr)
    return cannot_lower(c, e.pos, dst,
                        fmt("`%s` has no field `%s`", c.st.classes[*cls].name.c_str(), f.c_str()));
  bool item = reads_owned_item_of_fresh(c, *e.field.obj);
  int r = emit_item_operand(c, *e.field.obj);
  bool parked = parks_object(c, e);
  // An item's container is parked already: the item dies with it.
  if (parked && !item) {
    int l = park(c, e.pos);
    move(c, l, r);
    r = l;
  }
  if (is_table_class(c.st, *cls)) {
    int t = alloc_temps(c, e.pos, 3);
    loadk(c, t, const_int(c.st.pool, *cls), e.pos);
    move(c, t + 1, r);
    loadk(c, t + 2, const_int(c.st.pool, fr->num), e.pos);
    sync_mask(c, e.id);
    c.cur_line = e.pos.line;
    builtin(c, dst, t, BI_DB_GET);
    return;
  }
  uint32_t fi = check_field_idx(c, e.pos, fr->num);
  c.cur_line = e.pos.line;
  op_abc(c, OP_GETF, dst, r, static_cast<int>(fi));
  if (parked && !is_borrowed_place(c, e)) {
    // The value moves out of the parked object, which is dropped at the end
    // of the statement: clear the field so the object no longer owns it.
    int z = alloc_temp(c, e.pos);
    load_int(c, z, 0, e.pos);
    op_abc(c, OP_SETF, r, static_cast<int>(fi), z);
  }
}

// The GETE first traps an index out of range as any read does.
void take_item_of_fresh(Ctx& c, int dst, Pos pos, const Expr& cont, const Expr* index) {
  raise_temp(c, dst + 1);
  int saved = c.next_temp;
  Val a{operand_here(c, cont), Own::Owned};
  c.cur_line = pos.line;
  if (!index) {
    // The last item: `latest` traps on an empty multi, then it is popped.
    hold(c, dst, a);
    builtin(c, dst, a.reg, BI_LATEST);
    builtin(c, dst, a.reg, BI_POP);
    release(c, dst, a);
    c.next_temp = saved;
    return;
  }
  const Expr& idx = *index;
  // The multi is this frame's while a call in the index runs.
  size_t pm = c.pending_owned.size();
  if (contains_call(&idx)) pend(c, a.reg);
  Val b = lower_here(c, idx);
  unpend(c, pm);
  c.cur_line = pos.line;
  hold(c, dst, a);
  op_abc(c, OP_GETE, dst, a.reg, b.reg);
  int after = alloc_temp(c, pos);
  int n = alloc_temp(c, pos);
  load_int(c, n, 1, pos);
  op_abc(c, OP_ADD, after, b.reg, n);
  release(c, dst, b);
  int top = here(c);
  builtin(c, n, a.reg, BI_COUNT);
  op_abc(c, OP_LT, n, after, n);
  int done = op_jump(c, OP_JZ, n);
  builtin(c, n, a.reg, BI_POP);
  drop(c, n);
  int back = op_jump(c, OP_JMP, 0);
  patch_jump(c, pos, back, top);
  patch_jump(c, pos, done, here(c));
  builtin(c, dst, a.reg, BI_POP);
  release(c, dst, a);
  c.next_temp = saved;
}

// The read of the form the take stands for comes first: `get` traps on an
// absent key as map_get does, and val_at on a position out of range (it
// gives the key at that position); an index read lets map_take give 0 for
// an absent key, as map_get_or_zero does.
void take_value_of_fresh(Ctx& c, int dst, Pos pos, const Expr& map, const Expr& key, int read_id) {
  raise_temp(c, dst + 1);
  int saved = c.next_temp;
  int w = alloc_temps(c, pos, 2);
  Val a{lower_into(c, w, nullptr, map).reg, Own::Owned};
  // The map is this frame's while a call in the key runs.
  size_t pm = c.pending_owned.size();
  if (contains_call(&key)) pend(c, a.reg);
  Val b = lower_into(c, w + 1, nullptr, key);
  unpend(c, pm);
  c.cur_line = pos.line;
  hold(c, dst, a);
  hold(c, dst, b);
  if (read_id == BI_VAL_AT) builtin(c, w + 1, w, BI_KEY_AT);
  if (read_id == BI_MAP_GET) builtin(c, dst, w, BI_MAP_GET);
  builtin(c, dst, w, BI_MAP_TAKE);
  release(c, dst, b);
  release(c, dst, a);
  c.next_temp = saved;
}

// m[k] of an absent key reads 0 (map_get_or_zero) only where 0 is a value
// of the read's type: an Int, 0.0, false, a union's first variant, or the
// nil of a `?` type. A plain Text, Bytes, container, object, reference or
// actor would read a nil where the type says there is none, so such a read
// is map_get's, which traps 7.
static bool absent_key_traps(Ctx& c, const Expr& e) {
  const FieldTy* t = ty_of_expr(c, e);
  if (!t || t->kind == FieldTyKind::Nullable) return false;
  if (t->kind == FieldTyKind::Ref || t->kind == FieldTyKind::Actor) return true;
  int k = field_kind(c.st, t);
  return k != SCALAR && k != FLOAT && k >= 0;
}

// c[i]: GETE on the container's and the index's own registers (a local is
// read where it lives).
static void emit_index_read(Ctx& c, int dst, const Expr& e) {
  const FieldTy* ct = unwrap(ty_of_expr(c, *e.index.obj));
  if (!ct || (ct->kind != FieldTyKind::Multi && ct->kind != FieldTyKind::Map))
    return cannot_lower(c, e.pos, dst, "indexing a value that is neither a `multi` nor a `map`");
  const Expr& obj = *e.index.obj;
  const Expr& idx = *e.index.index;
  int k = kind_of(c, e);
  bool park_container = false;
  int park_into = -1;
  bool take = take_item_out(c);
  bool strict = ct->kind == FieldTyKind::Map && absent_key_traps(c, e);
  if (reads_owned_item_of_fresh(c, e)) {
    if (take && ct->kind == FieldTyKind::Multi)
      return take_item_of_fresh(c, dst, e.pos, obj, &idx);
    if (take) return take_value_of_fresh(c, dst, e.pos, obj, idx, strict ? BI_MAP_GET : BI_MAP_GET_OR_ZERO);
    if (!take_park_item(c, park_into))
      return refuse_item_of_fresh(c, e.pos, dst);
    park_container = true;
  }
  raise_temp(c, dst + 1);
  int saved = c.next_temp;
  size_t pm = c.pending_owned.size();
  Val a{-1, Own::None}, b{-1, Own::None};
  if (read_after_call(c, obj, idx)) {
    // The index's call may replace the field that holds the container; a
    // fresh key is this frame's while the container is read.
    b = lower_here(c, idx);
    if (b.held()) pend(c, b.reg);
    a = lower_here(c, obj);
  } else {
    a = lower_here(c, obj);
    // A container built for the read is this frame's while a call in the
    // index runs.
    if (a.held() && contains_call(&idx)) pend(c, a.reg);
    // A collected instance the container is read out of (mk().items[i])
    // stays in its register for the keep that borrows the item (gc_owner_of).
    if (const Expr* o = gc_owner_of(c, e))
      if (const int* r = c.expr_regs.find(o->id)) raise_temp(c, *r + 1);
    b = lower_here(c, idx);
  }
  unpend(c, pm);
  c.cur_line = e.pos.line;
  // A read that traps (an index out of range) releases a container built
  // for it and a fresh key.
  hold(c, dst, a);
  hold(c, dst, b);
  if (strict) {
    // map_get on a window of copies: the map and the key stay where they are.
    int w = alloc_temps(c, e.pos, 2);
    move(c, w, a.reg);
    move(c, w + 1, b.reg);
    builtin(c, dst, w, BI_MAP_GET);
  } else {
    op_abc(c, OP_GETE, dst, a.reg, b.reg);
  }
  if (k == TEXT || k == BYTES) builtin(c, dst, dst, BI_CLONE_TEXT);
  release(c, dst, b);
  if (park_container) {
    // The item is read as a borrow: its container lives until the
    // statement ends (or until the call the item is an argument of).
    park_container_of(c, e.pos, a.reg, park_into);
  } else {
    // A container built for this read dies after it (its element was copied).
    release(c, dst, a);
  }
  c.next_temp = saved;
}

static void emit_interp(Ctx& c, int dst, const Expr& e) {
  const Expr& x = *e.inner;
  const FieldTy* t = unwrap(ty_of_expr(c, x));
  if (!t)
    return cannot_lower(c, e.pos, dst, "cannot resolve the interpolated expression's type");
  if (t->kind == FieldTyKind::Named && t->name == "Text") {
    emit_expr(c, dst, nullptr, x);
    return;
  }
  int id = -1;
  if (t->kind == FieldTyKind::Named && t->name == "Float") id = BI_FLOAT_TO_TEXT;
  if (t->kind == FieldTyKind::Named && t->name == "Int") id = BI_INT_TO_TEXT;
  if (id < 0)
    return cannot_lower(c, e.pos, dst,
                        fmt("cannot interpolate a value of type `%s` in \"${...}\" — only Text, "
                            "Int, and Float are supported",
                            Dump::field_ty_str(*t).c_str()));
  raise_temp(c, dst + 1);
  int saved = c.next_temp;
  int w = alloc_temp(c, e.pos);
  emit_expr(c, w, nullptr, x);
  c.cur_line = e.pos.line;
  builtin(c, dst, w, id);
  c.next_temp = saved;
}

// Whether e is what v gives: v itself, or the value of an arm of a switch
// or of either side of a try that v gives.
static bool gives(const Expr* v, const Expr& e) {
  if (!v) return false;
  if (v == &e) return true;
  if (v->kind == ExprKind::Switch) {
    for (const auto& arm : v->switch_.arms)
      if (gives(Ast::block_value(arm.body), e)) return true;
    return false;
  }
  if (v->kind == ExprKind::Try)
    return gives(v->try_->expr, e) || gives(Ast::block_value(v->try_->handler), e);
  return false;
}

const FieldTy* result_dest(const Ctx& c, const Expr& e) {
  return gives(c.return_value, e) ? c.return_ty : nullptr;
}

bool is_placed_literal(const Expr& e) {
  return e.kind == ExprKind::Nil || e.kind == ExprKind::EmptyMap ||
         (e.kind == ExprKind::List && e.items.empty());
}

static void emit_list(Ctx& c, int dst, const FieldTy* hint, const Expr& e) {
  const FieldTy* dt = hint;
  if (!unwrap(dt) || unwrap(dt)->kind != FieldTyKind::Multi) dt = ty_of_expr(c, e);
  if (!unwrap(dt) || unwrap(dt)->kind != FieldTyKind::Multi) dt = result_dest(c, e);
  auto kinds = container_imm(c.st, dt, false);
  if (!kinds)
    return cannot_lower(c, e.pos, dst,
                        "a list literal needs a destination of declared type `multi T` — its "
                        "element kind is the container's drop plan and cannot be guessed");
  const FieldTy* elem_hint = named_ty(c.st, unwrap(dt)->name);
  sync_mask(c, e.id);
  c.cur_line = e.pos.line;
  builtin(c, dst, static_cast<int>(*kinds), BI_MULTI_NEW);
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  // The new list is this frame's while its items' calls and pushes run.
  size_t pend_mark = c.pending_owned.size();
  if (!e.items.empty()) pend(c, dst);
  for (const Expr* item : e.items) {
    int t = alloc_temps(c, e.pos, 2);
    move(c, t, dst);
    Val v = lower_kept_into(c, t + 1, elem_hint, *item);
    sync_mask(c, e.id);
    c.cur_line = e.pos.line;
    // The list keeps its own copy of a Text or Bytes element (an owned one
    // it takes over).
    if (v.own == Own::Text) mask_set(c, v.reg, false);
    builtin(c, t, t, BI_MULTI_PUSH);
    release_text(c, -1, v);
    c.next_temp = t;
  }
  unpend(c, pend_mark);
  c.next_temp = entry;
}

static void emit_delete(Ctx& c, int dst, const Expr& e) {
  const FieldTy* t = unwrap(ty_of_expr(c, *e.inner));
  if (!t) return cannot_lower(c, e.pos, dst, "cannot resolve the `delete` target's type");
  std::optional<uint32_t> cls;
  if (t->kind == FieldTyKind::Named || t->kind == FieldTyKind::Ref) cls = class_of_name(c.st, t->name);
  if (!cls || !is_table_class(c.st, *cls))
    return cannot_lower(c, e.pos, dst, "`delete` target is not a table row");
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  int w = alloc_temps(c, e.pos, 2);
  loadk(c, w, const_int(c.st.pool, *cls), e.pos);
  int s = c.next_temp;
  emit_expr(c, w + 1, nullptr, *e.inner);
  c.next_temp = s;
  move(c, dst, w + 1);
  sync_mask(c, e.id);
  c.cur_line = e.pos.line;
  builtin(c, w, w, BI_DB_DELETE);
  c.next_temp = entry;
}

static void emit_spawn(Ctx& c, int dst, const Expr& e) {
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  int t = alloc_temps(c, e.pos, 2);
  emit_ctor(c, t, e, e.ctor->cls, e.ctor->fields);
  auto m = c.st.method_index.find(e.ctor->cls.str() + ".receive");
  if (m == c.st.method_index.end()) {
    c.next_temp = entry;
    return cannot_lower(c, e.pos, dst,
                        fmt("`spawn %s`: no `receive` method (typecheck should have refused)",
                            e.ctor->cls.str().c_str()));
  }
  // A union whose variants carry no payload is a plain number at run time:
  // spawn is told so, and the engine then never treats the actor's messages
  // as objects.
  const Types::MethodInfo* rcv = class_method(c.st, e.ctor->cls.str(), "receive");
  const FieldTy* mt = rcv && rcv->params.size() == 1 ? unwrap(rcv->params[0].ty) : nullptr;
  const int mk = mt ? field_kind(c.st, mt) : -1;
  const bool plain = mk == SCALAR || mk == FLOAT;
  const uint64_t word = (uint64_t)m->second | (plain ? KS_SPAWN_PLAIN_MESSAGE : 0);
  loadk(c, t + 1, const_int(c.st.pool, (int64_t)word), e.pos);
  sync_mask(c, e.id);
  c.cur_line = e.pos.line;
  builtin(c, dst, t, BI_SPAWN);
  c.next_temp = entry;
}

static void emit_as(Ctx& c, int dst, const Expr& e) {
  const Expr& x = *e.as.expr;
  const char* cast_msg =
      "`as` is only a checked JSON decode (`json.decode(text) as T`) — this language has no "
      "reinterpret cast";
  bool is_decode = x.kind == ExprKind::Call && x.call.callee->kind == ExprKind::Field &&
                   x.call.callee->field.name == "decode" &&
                   x.call.callee->field.obj->kind == ExprKind::Ident &&
                   x.call.callee->field.obj->ident == "json" &&
                   // A local `json` is a value and a class `json` with a
                   // static `decode` is called as one: neither is the decoder.
                   !find_local(c, "json") && !static_method(c.st, "json", "decode");
  if (!is_decode) return cannot_lower(c, e.pos, dst, cast_msg);
  const FieldTy* t = unwrap(e.as.ty);
  std::optional<uint32_t> cls;
  if (t && t->kind == FieldTyKind::Named) cls = class_of_name(c.st, t->name);
  if (!cls) return cannot_lower(c, e.pos, dst, "`as` needs a declared class or record type to decode into");
  if (x.call.args.size() != 1) return cannot_lower(c, e.pos, dst, cast_msg);
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  int w = alloc_temps(c, e.pos, 2);
  int s = c.next_temp;
  Val text = lower_into(c, w, nullptr, *x.call.args[0]);
  c.next_temp = s;
  loadk(c, w + 1, const_int(c.st.pool, *cls), e.pos);
  sync_mask(c, e.id);
  c.cur_line = e.pos.line;
  builtin(c, dst, w, BI_JSON_DECODE);
  release_text(c, dst, text);
  c.next_temp = entry;
}

void emit_expr(Ctx& c, int dst, const FieldTy* hint, const Expr& e) {
  c.cur_line = e.pos.line;
  switch (e.kind) {
    case ExprKind::Nil:
      loadk(c, dst, nil_const_for(c.st, hint ? hint : c.return_ty), e.pos);
      break;
    case ExprKind::EmptyMap: {
      auto kinds = container_imm(c.st, hint ? hint : result_dest(c, e), true);
      if (!kinds) {
        cannot_lower(c, e.pos, dst,
                     "an empty map literal needs a destination of declared type `map<K, V>` — "
                     "its key and value kinds are the container's drop plan and cannot be "
                     "guessed");
        break;
      }
      sync_mask(c, e.id);
      builtin(c, dst, static_cast<int>(*kinds), BI_MAP_NEW);
      break;
    }
    case ExprKind::IntLit: loadk(c, dst, const_int(c.st.pool, e.int_val), e.pos); break;
    case ExprKind::FloatLit: loadk(c, dst, const_float(c.st.pool, e.float_val), e.pos); break;
    case ExprKind::StrLit: loadk(c, dst, const_text(c.st.pool, e.str_val.sv()), e.pos); break;
    case ExprKind::BoolLit: load_int(c, dst, e.bool_val ? 1 : 0, e.pos); break;
    case ExprKind::Ident: emit_name(c, dst, e); break;
    case ExprKind::Field: emit_field_read(c, dst, e); break;
    case ExprKind::Index: emit_index_read(c, dst, e); break;
    case ExprKind::Call: emit_call(c, dst, hint, e); break;
    case ExprKind::Unary: {
      if (e.unary.op != Ast::UnOp::Neg) {
        emit_not(c, dst, e);
        break;
      }
      int r = emit_operand(c, *e.unary.operand);
      c.cur_line = e.pos.line;
      op_abc(c, is_float(c, *e.unary.operand) ? OP_FNEG : OP_NEG, dst, r, 0);
      break;
    }
    case ExprKind::Binary: emit_binary(c, dst, e); break;
    case ExprKind::Ctor: emit_ctor(c, dst, e, e.ctor->cls, e.ctor->fields); break;
    case ExprKind::DbStub:
      sync_mask(c, e.id);
      op_abc(c, OP_DB_STUB, 0, 0, 0);
      break;
    case ExprKind::Insert: emit_insert(c, dst, e); break;
    case ExprKind::Query: emit_query(c, dst, hint, e); break;
    case ExprKind::Delete: emit_delete(c, dst, e); break;
    case ExprKind::Interp: emit_interp(c, dst, e); break;
    case ExprKind::Switch: emit_switch(c, true, e, dst); break;
    case ExprKind::Spawn: emit_spawn(c, dst, e); break;
    case ExprKind::List: emit_list(c, dst, hint, e); break;
    case ExprKind::As: emit_as(c, dst, e); break;
    case ExprKind::Try: emit_try(c, dst, hint, e); break;
  }
  c.expr_regs[e.id] = dst;
  // A collected reference written to a register is a collector root until
  // the register is overwritten (put clears the bit at the next write).
  if (kind_of(c, e) == GCREF && dst >= 0 && dst < KS_MAX_REGS) c.gc_mask |= uint64_t(1) << dst;
  apply_move_rule(c, e);
}

}  // namespace Emit::detail
