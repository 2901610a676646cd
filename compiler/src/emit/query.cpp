// query.cpp — Query and insert lowering. A query is a loop over its source
// (a table scan, an index probe, or a navigated collection) that pushes the
// selected value of every row passing the `where` conditions into a new
// `multi`, then orders it (selection sort) and cuts it to the `take` count.
// An insert fills a window with the row's fields and calls `db_insert`.
#include "emit/emit_impl.h"

namespace Emit::detail {

namespace {

struct Probe {
  uint32_t index;
  const Expr* key;
};

bool is_var_field(const Ast::Query& q, const Expr& e) {
  return e.kind == ExprKind::Field && e.field.obj->kind == ExprKind::Ident &&
         e.field.obj->ident == q.var;
}

// The first `where` equality between a field of the query variable with a
// single-column index and an integer literal or another name.
std::optional<Probe> probe_key_of_where(Ctx& c, const Ast::Query& q, uint32_t cls) {
  for (const Expr* w : q.wheres) {
    if (w->kind != ExprKind::Binary || w->binary.op != Ast::BinOp::Eq) continue;
    const Expr* sides[2][2] = {{w->binary.lhs, w->binary.rhs}, {w->binary.rhs, w->binary.lhs}};
    for (auto& sd : sides) {
      const Expr& f = *sd[0];
      const Expr& k = *sd[1];
      if (!is_var_field(q, f)) continue;
      auto fr = field_of(c.st, cls, f.field.name);
      if (!fr) continue;
      int kind = field_kind(c.st, fr->ty);
      if (kind == FLOAT || kind == BYTES) continue;
      bool key_ok = k.kind == ExprKind::IntLit || (k.kind == ExprKind::Ident && k.ident != q.var);
      if (!key_ok) continue;
      const auto& idx = c.st.classes[cls].indexes;
      for (size_t i = 0; i < idx.size(); ++i)
        if (idx[i].second.size() == 1 && idx[i].second[0] == fr->num)
          return Probe{static_cast<uint32_t>(i), &k};
    }
  }
  return std::nullopt;
}

std::string source_class(Ctx& c, const Ast::Query& q) {
  if (q.source.kind == Ast::QuerySourceKind::Table) return q.source.table.str();
  const FieldTy* t = unwrap(ty_of_expr(c, *q.source.expr));
  if (t && (t->kind == FieldTyKind::Named || t->kind == FieldTyKind::Multi)) return t->name.str();
  return "";
}

// The selected value of each row: what `multi_get` of the result gives.
const FieldTy* elem_type(Ctx& c, const Expr& e) {
  const FieldTy* t = unwrap(ty_of_expr(c, e));
  if (t && t->kind == FieldTyKind::Multi) return named_ty(c.st, t->name);
  return named_ty(c.st, "Int");
}

// Whether the select gives a list or a map: the result would be a list of
// containers, which a written type cannot name, so its element kind (the
// result's drop plan) would be a plain number's.
bool selects_container(Ctx& c, const Ast::Query& q, const std::string& cls) {
  const Expr& e = *q.select;
  if (e.kind == ExprKind::List || e.kind == ExprKind::EmptyMap) return true;
  c.locals.push_back(Local{q.var.str(), -1, named_ty(c.st, cls), 0});
  ++c.peek;
  const FieldTy* t = unwrap(ty_of_expr(c, e));
  --c.peek;
  c.locals.pop_back();
  return t && (t->kind == FieldTyKind::Multi || t->kind == FieldTyKind::Map);
}

void bind_var(Ctx& c, const Ast::Query& q, int reg, const std::string& cls) {
  c.locals.push_back(Local{q.var.str(), reg, named_ty(c.st, cls), 0});
}

// A `[...]` or `{}` literal: a new container whose kinds the field's type
// gives (its own static type may not resolve). The insert stores a copy.
bool is_container_literal(const Expr& e) {
  return e.kind == ExprKind::List || e.kind == ExprKind::EmptyMap;
}

void unpin(Ctx& c, int reg) {
  for (size_t i = c.pending_owned.size(); i > 0; --i)
    if (c.pending_owned[i - 1] == reg) {
      c.pending_owned.erase(c.pending_owned.begin() + static_cast<long>(i - 1));
      break;
    }
}

// c := key(right) < key(left) for ascending order, key(left) < key(right)
// for descending: whether the right element goes first. Fresh keys (read
// from stored rows) die after the test.
void emit_key_less(Ctx& c, const Ast::Query& q, const std::string& cls, int xl, int xr, int out,
                   Pos pos) {
  const Expr& key = *q.order_key;
  ParkMark parks = park_mark(c);
  bind_var(c, q, xl, cls);
  int kk = kind_of(c, key);
  int kl = alloc_temp(c, pos);
  Val left = lower_into(c, kl, nullptr, key);
  // A fresh left key is the loop's own while the right key's calls run.
  size_t pend_mark = c.pending_owned.size();
  if (left.held()) pend(c, kl);
  c.locals.pop_back();
  bind_var(c, q, xr, cls);
  int kr = alloc_temp(c, pos);
  Val right = lower_into(c, kr, nullptr, key);
  unpend(c, pend_mark);
  int a = q.order_desc ? kl : kr, b = q.order_desc ? kr : kl;
  if (kk == TEXT || kk == FLOAT) {
    int w = alloc_temps(c, pos, 2);
    move(c, w, a);
    move(c, w + 1, b);
    builtin(c, out, w, kk == TEXT ? BI_TEXT_LT : BI_FLOAT_CMP);
    if (kk == FLOAT) {
      int z = alloc_temp(c, pos);
      load_int(c, z, 0, pos);
      op_abc(c, OP_LT, out, out, z);
    }
  } else {
    op_abc(c, OP_LT, out, a, b);
  }
  release_text(c, out, right);
  c.locals.pop_back();
  bind_var(c, q, xl, cls);
  release_text(c, out, left);
  c.locals.pop_back();
  drop_parks_since(c, parks);
}

// The result ordered by the key: a bottom-up merge sort (stable: of equal
// keys the earlier result stays first), each pass merging runs of D into a
// new list that then replaces D. O(n log n) key evaluations.
void emit_order(Ctx& c, const Expr& e, const Ast::Query& q, int d, int kind, int r0,
                const std::string& cls) {
  Pos pos = e.pos;
  c.next_temp = r0;
  int n = alloc_temp(c, pos), width = alloc_temp(c, pos), t = alloc_temp(c, pos);
  int lo = alloc_temp(c, pos), mid = alloc_temp(c, pos), hi = alloc_temp(c, pos);
  int i = alloc_temp(c, pos), j = alloc_temp(c, pos);
  int r1 = c.next_temp;
  builtin(c, n, d, BI_COUNT);
  load_int(c, width, 1, pos);
  int pass = here(c);
  c.next_temp = r1;
  int cp = alloc_temp(c, pos);
  op_abc(c, OP_LT, cp, width, n);
  int pass_exit = op_jump(c, OP_JZ, cp);
  builtin(c, t, kind, BI_MULTI_NEW);
  c.pending_owned.push_back(t);
  mask_set(c, t, false);
  load_int(c, lo, 0, pos);
  int run = here(c);
  c.next_temp = r1;
  int cr = alloc_temp(c, pos);
  op_abc(c, OP_LT, cr, lo, n);
  int run_exit = op_jump(c, OP_JZ, cr);
  // mid = min(lo + width, n); hi = min(mid + width, n)
  op_abc(c, OP_ADD, mid, lo, width);
  int cm = alloc_temp(c, pos);
  op_abc(c, OP_LT, cm, n, mid);
  int m_ok = op_jump(c, OP_JZ, cm);
  move(c, mid, n);
  patch_jump(c, pos, m_ok, here(c));
  op_abc(c, OP_ADD, hi, mid, width);
  op_abc(c, OP_LT, cm, n, hi);
  int h_ok = op_jump(c, OP_JZ, cm);
  move(c, hi, n);
  patch_jump(c, pos, h_ok, here(c));
  move(c, i, lo);
  move(c, j, mid);
  int merge = here(c);
  c.next_temp = r1;
  int ci = alloc_temp(c, pos), cj = alloc_temp(c, pos);
  op_abc(c, OP_LT, ci, i, mid);
  op_abc(c, OP_LT, cj, j, hi);
  int left_done = op_jump(c, OP_JZ, ci);
  int only_left = op_jump(c, OP_JZ, cj);
  int w = alloc_temps(c, pos, 2);
  int xl = alloc_temp(c, pos), xr = alloc_temp(c, pos), less = alloc_temp(c, pos);
  move(c, w, d);
  move(c, w + 1, i);
  builtin(c, xl, w, BI_MULTI_GET);
  move(c, w + 1, j);
  builtin(c, xr, w, BI_MULTI_GET);
  emit_key_less(c, q, cls, xl, xr, less, pos);
  int take_left = op_jump(c, OP_JZ, less);
  int take_right = op_jump(c, OP_JMP, 0);
  patch_jump(c, pos, left_done, here(c));
  int merged = op_jump(c, OP_JZ, cj);
  // Push D[from] onto T and advance from.
  auto take = [&](int from) {
    c.next_temp = r1;
    int w2 = alloc_temps(c, pos, 2);
    int x = alloc_temp(c, pos);
    move(c, w2, d);
    move(c, w2 + 1, from);
    builtin(c, x, w2, BI_MULTI_GET);
    move(c, w2, t);
    move(c, w2 + 1, x);
    builtin(c, w2, w2, BI_MULTI_PUSH);
    int one = alloc_temp(c, pos);
    load_int(c, one, 1, pos);
    op_abc(c, OP_ADD, from, from, one);
    patch_jump(c, pos, op_jump(c, OP_JMP, 0), merge);
  };
  patch_jump(c, pos, take_right, here(c));
  take(j);
  patch_jump(c, pos, take_left, here(c));
  patch_jump(c, pos, only_left, here(c));
  take(i);
  patch_jump(c, pos, merged, here(c));
  move(c, lo, hi);
  patch_jump(c, pos, op_jump(c, OP_JMP, 0), run);
  patch_jump(c, pos, run_exit, here(c));
  // T holds every item (its own copies of Text and Bytes): it replaces D.
  drop(c, d);
  move(c, d, t);
  c.pending_owned.pop_back();
  mask_clear(c, t);
  mask_set(c, d, false);
  op_abc(c, OP_ADD, width, width, width);
  patch_jump(c, pos, op_jump(c, OP_JMP, 0), pass);
  patch_jump(c, pos, pass_exit, here(c));
}

void emit_take(Ctx& c, const Expr& e, const Ast::Query& q, int d, int kind, int r0) {
  Pos pos = e.pos;
  c.next_temp = r0;
  int k = alloc_temp(c, pos);
  emit_expr(c, k, nullptr, *q.take);
  int n3 = alloc_temp(c, pos);
  builtin(c, n3, d, BI_COUNT);
  int cc = alloc_temp(c, pos);
  op_abc(c, OP_LT, cc, n3, k);
  int cut = op_jump(c, OP_JZ, cc);
  move(c, k, n3);
  patch_jump(c, pos, cut, here(c));
  if (kind == SCALAR || kind == TEXT) {
    int w = alloc_temps(c, pos, 3);
    int z = alloc_temp(c, pos);
    load_int(c, z, 0, pos);
    move(c, w, d);
    move(c, w + 1, z);
    move(c, w + 2, k);
    int r = alloc_temp(c, pos);
    builtin(c, r, w, BI_SLICE);
    drop(c, d);
    move(c, d, r);
    return;
  }
  // `slice` takes only Int-like and Text lists: copy the first K items.
  int r = alloc_temp(c, pos);
  builtin(c, r, kind, BI_MULTI_NEW);
  // The copy is a root of its loop too: a push that runs out of memory or a
  // stop at the backward jump releases it.
  size_t pend_mark = c.pending_owned.size();
  pend(c, r);
  int i = alloc_temp(c, pos);
  load_int(c, i, 0, pos);
  int head = here(c);
  int c2 = alloc_temp(c, pos);
  op_abc(c, OP_LT, c2, i, k);
  int exit = op_jump(c, OP_JZ, c2);
  int w = alloc_temps(c, pos, 2);
  move(c, w, d);
  move(c, w + 1, i);
  int x = alloc_temp(c, pos);
  builtin(c, x, w, BI_MULTI_GET);
  move(c, w, r);
  move(c, w + 1, x);
  builtin(c, w, w, BI_MULTI_PUSH);
  int one = alloc_temp(c, pos);
  load_int(c, one, 1, pos);
  op_abc(c, OP_ADD, i, i, one);
  patch_jump(c, pos, op_jump(c, OP_JMP, 0), head);
  patch_jump(c, pos, exit, here(c));
  drop(c, d);
  move(c, d, r);
  unpend(c, pend_mark);
  mask_set(c, d, false);
}

// The select of the row bound to the query variable, pushed onto dst.
void push_selected(Ctx& c, const Expr& e, const Ast::Query& q, int dst) {
  ParkMark parks = park_mark(c);
  int v = alloc_temp(c, e.pos);
  Val sel = lower_into(c, v, nullptr, *q.select);
  int w2 = alloc_temps(c, e.pos, 2);
  move(c, w2, dst);
  move(c, w2 + 1, v);
  c.cur_line = e.pos.line;
  // The result keeps its own copy of a Text or Bytes value: the fresh one is
  // released by a trap of the push and dropped after it.
  if (sel.own == Own::Text) mask_set(c, v, false);
  builtin(c, w2, w2, BI_MULTI_PUSH);
  release_text(c, -1, sel);
  drop_parks_since(c, parks);
}

// The head of a loop over the rows of list: while i < n, x is row i (the
// temporaries from r0 up). Gives the condition's jump out, for step_and_loop.
int item_at_head(Ctx& c, Pos pos, int list, int i, int n, int x, int r0) {
  c.next_temp = r0;
  int cc = alloc_temp(c, pos);
  op_abc(c, OP_LT, cc, i, n);
  int exit = op_jump(c, OP_JZ, cc);
  int w = alloc_temps(c, pos, 2);
  move(c, w, list);
  move(c, w + 1, i);
  builtin(c, x, w, BI_MULTI_GET);
  return exit;
}

// The end of a loop over rows: i advances, the loop goes back to head, and
// exit (its condition's jump out) lands after it.
void step_and_loop(Ctx& c, Pos pos, int i, int head, int exit, int r0) {
  c.next_temp = r0;
  int one = alloc_temp(c, pos);
  load_int(c, one, 1, pos);
  op_abc(c, OP_ADD, i, i, one);
  patch_jump(c, pos, op_jump(c, OP_JMP, 0), head);
  patch_jump(c, pos, exit, here(c));
}

}  // namespace

void emit_query(Ctx& c, int dst, const FieldTy* hint, const Expr& e) {
  (void)hint;
  const Ast::Query& q = *e.query;
  std::string cls = source_class(c, q);
  auto ci = class_of_name(c.st, cls);
  if (!ci)
    return cannot_lower(c, e.pos, dst,
                        fmt("query over `%s`, which is not a declared table class", cls.c_str()));
  bool is_table = q.source.kind == Ast::QuerySourceKind::Table;
  const FieldTy* et = elem_type(c, e);
  int kind = field_kind(c.st, et);
  if (kind == OWNED || kind == MULTI || kind == MAP)
    return cannot_lower(c, e.pos, dst,
                        "a query selecting owned values that its source still holds — select a "
                        "field of them, or query a table or collected class");
  if (selects_container(c, q, cls))
    return cannot_lower(c, e.pos, dst,
                        "a query selecting lists or maps — a list of containers cannot be lowered; "
                        "select a plain field, or gather them in a loop");
  bool select_var = q.select->kind == ExprKind::Ident && q.select->ident == q.var;
  // An `order by` reads its key from the rows: with any other `select` the
  // rows that pass are gathered (references the source keeps: the list
  // never drops them), ordered and cut, and only then selected.
  bool by_rows = q.order_key && !select_var;
  int row_kind = field_kind(c.st, named_ty(c.st, cls));
  if (row_kind != GCREF) row_kind = SCALAR;
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  int s = alloc_temp(c, e.pos), i = alloc_temp(c, e.pos), n = alloc_temp(c, e.pos);
  int x = alloc_temp(c, e.pos);
  int rows = by_rows ? alloc_temp(c, e.pos) : dst;
  int r0 = c.next_temp;
  sync_mask(c, e.id);
  c.cur_line = e.pos.line;
  bool owns_source = is_table;
  if (!is_table) {
    int saved = c.next_temp;
    c.next_temp = s + 1;
    emit_expr(c, s, nullptr, *q.source.expr);
    c.next_temp = std::max(saved, c.next_temp);
    owns_source = !is_borrowed_place(c, *q.source.expr);
  } else if (auto p = probe_key_of_where(c, q, *ci)) {
    int w = alloc_temps(c, e.pos, 3);
    load_int(c, w, *ci, e.pos);
    load_int(c, w + 1, p->index, e.pos);
    int k = emit_operand(c, *p->key);
    move(c, w + 2, k);
    c.cur_line = e.pos.line;
    builtin(c, s, w, BI_DB_FIND);
  } else {
    load_int(c, s, *ci, e.pos);
    builtin(c, s, s, BI_DB_SCAN);
  }
  c.next_temp = r0;
  builtin(c, rows, by_rows ? row_kind : kind < 0 ? SCALAR : kind, BI_MULTI_NEW);
  builtin(c, n, s, BI_LEN);
  load_int(c, i, 0, e.pos);
  // The source (when the query owns it) and the result are roots of the
  // loop: in the masks across every call inside it and released by a trap.
  if (owns_source) {
    c.pending_owned.push_back(s);
    mask_set(c, s, false);
  }
  c.pending_owned.push_back(rows);
  mask_set(c, rows, false);
  bind_var(c, q, x, cls);
  forget_free_gc(c);
  int head = here(c);
  int exit = item_at_head(c, e.pos, s, i, n, x, r0);
  std::vector<int> nexts;
  for (const Expr* cond : q.wheres) {
    int sv = c.next_temp;
    ParkMark parks = park_mark(c);
    int r = emit_operand(c, *cond);
    drop_parks_since(c, parks);
    c.cur_line = e.pos.line;
    nexts.push_back(op_jump(c, OP_JZ, r));
    c.next_temp = sv;
  }
  if (by_rows) {
    int w2 = alloc_temps(c, e.pos, 2);
    move(c, w2, rows);
    move(c, w2 + 1, x);
    c.cur_line = e.pos.line;
    builtin(c, w2, w2, BI_MULTI_PUSH);
  } else {
    push_selected(c, e, q, dst);
  }
  for (int j : nexts) patch_jump(c, e.pos, j, here(c));
  step_and_loop(c, e.pos, i, head, exit, r0);
  c.locals.pop_back();
  if (!by_rows && owns_source) {
    drop(c, s);
    unpin(c, s);
  }
  if (q.order_key) emit_order(c, e, q, rows, by_rows ? row_kind : kind, r0, cls);
  if (q.take) emit_take(c, e, q, rows, by_rows ? row_kind : kind, r0);
  if (by_rows) {
    // The ordered rows, selected into the result; the source that keeps
    // them goes after.
    c.next_temp = r0;
    c.cur_line = e.pos.line;
    builtin(c, dst, kind < 0 ? SCALAR : kind, BI_MULTI_NEW);
    c.pending_owned.push_back(dst);
    mask_set(c, dst, false);
    builtin(c, n, rows, BI_COUNT);
    load_int(c, i, 0, e.pos);
    bind_var(c, q, x, cls);
    int head2 = here(c);
    int exit2 = item_at_head(c, e.pos, rows, i, n, x, r0);
    push_selected(c, e, q, dst);
    step_and_loop(c, e.pos, i, head2, exit2, r0);
    c.locals.pop_back();
    drop(c, rows);
    unpin(c, rows);
    mask_clear(c, rows);
    if (owns_source) {
      drop(c, s);
      unpin(c, s);
    }
  }
  unpin(c, dst);
  mask_clear(c, dst);
  c.next_temp = entry;
  raise_temp(c, dst + 1);
}

void emit_insert(Ctx& c, int dst, const Expr& e) {
  std::string cn = e.ctor->cls.str();
  auto ci = class_of_name(c.st, cn);
  if (!ci)
    return cannot_lower(c, e.pos, dst, fmt("insert into `%s`, which is not a declared class", cn.c_str()));
  const ClassEntry& ce = c.st.classes[*ci];
  int nf = static_cast<int>(ce.fields.size());
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  int w = alloc_temps(c, e.pos, nf + 1);
  load_int(c, w, *ci, e.pos);
  std::vector<bool> given(static_cast<size_t>(nf), false);
  // A given field's value, and whether it is a container literal (a new
  // container the row stores a copy of).
  struct Init {
    Val v;
    bool literal;
  };
  std::vector<Init> inits;
  // Fresh field values are the insert's own until it returns: in the masks
  // while later fields and the insert run, so a trap releases them.
  size_t pend_mark = c.pending_owned.size();
  // A Text read from a field that a later initialiser's call may replace
  // is inserted as a copy, dropped after the insert.
  std::vector<const Expr*> values;
  for (const auto& init : e.ctor->fields) values.push_back(init.value);
  std::vector<bool> copy =
      copies_before_calls(c, Ast::Span<const Expr*>{values.data(), static_cast<uint32_t>(values.size())});
  std::vector<int> copies;
  size_t vi = 0;
  for (const auto& init : e.ctor->fields) {
    bool copied = copy[vi++];
    auto fr = field_of(c.st, *ci, init.name);
    if (!fr) {
      err(c, cannot_lower_code, e.pos, fmt("`%s` has no field `%s`", cn.c_str(), init.name.str().c_str()));
      continue;
    }
    int s = c.next_temp;
    int r = w + 1 + static_cast<int>(fr->num);
    Val v = lower_into(c, r, fr->ty, *init.value);
    c.next_temp = s;
    given[fr->num] = true;
    bool literal = is_container_literal(*init.value);
    inits.push_back(Init{v, literal});
    if (copied) {
      builtin(c, r, r, BI_CLONE_TEXT);
      copies.push_back(r);
    }
    if (copied || v.held() || literal) pend(c, r);
  }
  auto cinfo = c.st.syms.classes.find(cn);
  for (int f = 0; f < nf; ++f) {
    if (given[static_cast<size_t>(f)]) continue;
    const Types::FieldInfo* fi = nullptr;
    if (cinfo != c.st.syms.classes.end()) fi = Types::field_of(cinfo->second, ce.fields[static_cast<size_t>(f)].first);
    int s = c.next_temp;
    if (fi && fi->default_value)
      emit_default_value(c, w + 1 + f, fi->ty, e.pos, *fi->default_value);
    else
      loadk(c, w + 1 + f, nil_const_for(c.st, ce.fields[static_cast<size_t>(f)].second), e.pos);
    c.next_temp = s;
  }
  unpend(c, pend_mark);
  sync_mask(c, e.id);
  for (const Init& i : inits) {
    hold(c, dst, i.v);
    if (i.literal) mask_set(c, i.v.reg, false);
  }
  for (int r : copies) mask_set(c, r, false);
  for (int f = 0; f < nf; ++f) {
    if (given[static_cast<size_t>(f)]) continue;
    int k = field_kind(c.st, ce.fields[static_cast<size_t>(f)].second);
    if (k == OWNED || k == MULTI || k == MAP) mask_set(c, w + 1 + f, false);
  }
  c.cur_line = e.pos.line;
  builtin(c, dst, w, BI_DB_INSERT);
  for (int r : copies) drop(c, r);
  for (const Init& i : inits) {
    if (i.literal && i.v.own != Own::Owned) drop(c, i.v.reg);
    release(c, dst, i.v);
  }
  // Defaults of heap kinds are fresh values too (`[]`, `{}`, `Rec {}`).
  for (int f = 0; f < nf; ++f) {
    if (given[static_cast<size_t>(f)]) continue;
    int k = field_kind(c.st, ce.fields[static_cast<size_t>(f)].second);
    if (k == OWNED || k == MULTI || k == MAP) drop(c, w + 1 + f);
  }
  c.next_temp = entry;
}

}  // namespace Emit::detail
