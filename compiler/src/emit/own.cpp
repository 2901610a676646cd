// own.cpp — Ownership lowering: the views of a file's ownership tables, the
// DROP instructions of scope ends, joins, returns and jumps, the drop masks
// that tell the VM what a trap must release, the run-time borrow guards of
// residual sites, and the rules for fresh temporaries (which intermediate
// values the statement owns and drops, which Texts are copied out of a place).
#include "emit/emit_impl.h"
#include "types/builtins.h"

namespace Emit::detail {

using Owner::AccessKind;
using Owner::DropItem;
using Owner::DropTag;

static_assert(Owner::register_window == KS_MAX_REGS, "rows are cut past the register window");

Views build_views(const Owner::Tables& t) {
  Views v;
  for (const auto& m : t.moves) v.moves_by_site[m.site] = m.text;
  for (const auto& d : t.drops) {
    if (d.cut) {
      v.cut_sites.emplace(d.site, d.pos);
      continue;
    }
    switch (d.kind.tag) {
      case DropTag::SCOPE: v.scope_drops[{d.site, d.kind.region}] = d.items; break;
      case DropTag::JOIN_DROP: v.join_drops[{d.site, d.kind.region}] = d.items; break;
      case DropTag::RETURN: v.return_drops[d.site] = d.items; break;
      case DropTag::BREAK: v.break_drops[d.site] = d.items; break;
      case DropTag::CONTINUE: v.continue_drops[d.site] = d.items; break;
      case DropTag::OVERWRITE: v.overwrite_sites.insert(d.site); break;
      case DropTag::LIVE_MASK: v.live_masks[d.site] = d.items; break;
    }
    for (const auto& it : d.items) v.item_gc[it.decl] = it.gc;
  }
  auto add = [](Views::Residual& r, NodeId n, AccessKind a) {
    for (auto& op : r.ops)
      if (op.first == n) {
        op.second = (op.second == AccessKind::BORROW_S && a == AccessKind::BORROW_S)
                        ? AccessKind::BORROW_S
                        : AccessKind::BORROW_X;
        return;
      }
    r.ops.emplace_back(n, a);
  };
  for (const auto& r : t.residual) {
    Views::Residual& e = v.residual_sites[r.site];
    add(e, r.accessed_id, r.access);
    add(e, r.borrowed_id, r.holder);
    if (r.accessed_held) e.held.insert(r.accessed_id);
    if (r.borrowed_held) e.held.insert(r.borrowed_id);
    e.pos = r.pos;
  }
  return v;
}

// A binding declared by that node under that name first (a two-variable
// `for` declares both its variables at the statement's node), then the
// register of the node's declaration.
static std::optional<int> decl_reg(Ctx& c, const DropItem& it) {
  if (const Local* l = c.locals.newest_of(it.decl, it.name)) return l->reg;
  if (const int* d = c.decl_regs.find(it.decl)) return *d;
  return std::nullopt;
}

std::optional<int> reg_of_item(Ctx& c, const DropItem& it) {
  if (auto r = decl_reg(c, it)) return r;
  if (const Local* l = find_local(c, it.name))
    if (l->reg >= 0) return l->reg;
  err(c.st, unguardable_code, c.file, Pos{0, 0},
      fmt("ownership table names `%s`, which has no register in `%s`", it.name.c_str(),
          c.method_name.c_str()));
  return std::nullopt;
}

void emit_drops(Ctx& c, const std::vector<DropItem>& items) {
  for (const auto& it : items) {
    auto r = reg_of_item(c, it);
    if (!r) continue;
    if (it.gc)
      mask_clear(c, *r);
    else
      drop(c, *r);
  }
}

void emit_scope_drops(Ctx& c, NodeId site, Region r) {
  auto it = c.v.scope_drops.find({site, r});
  if (it != c.v.scope_drops.end()) emit_drops(c, it->second);
}

void emit_join_drops(Ctx& c, NodeId site, Region r) {
  auto it = c.v.join_drops.find({site, r});
  if (it != c.v.join_drops.end()) emit_drops(c, it->second);
}

bool has_scope_drops(Ctx& c, NodeId site, Region r) { return c.v.scope_drops.count({site, r}) != 0; }
bool has_join_drops(Ctx& c, NodeId site, Region r) { return c.v.join_drops.count({site, r}) != 0; }

void refuse_cut_site(Ctx& c, NodeId site) {
  // Each value the row would list sits in a register of its own since its
  // declaration, so the budget was exceeded there already; this only makes
  // sure no code is kept without the row.
  auto it = c.v.cut_sites.find(site);
  if (it != c.v.cut_sites.end()) over_budget(c, it->second);
}

void sync_mask(Ctx& c, NodeId site) {
  refuse_cut_site(c, site);
  auto it = c.v.live_masks.find(site);
  // Without a row the ownership pass listed nothing for this site: the
  // masks already describe the registers, so they stay.
  if (it == c.v.live_masks.end()) return;
  c.owned_mask = 0;
  c.gc_mask = 0;
  for (const auto& item : it->second) {
    // Resolve silently: a row may name a local of an enclosing method scope
    // that this lowering never bound (reported at its drop, not here).
    if (auto r = decl_reg(c, item)) mask_set(c, *r, item.gc);
  }
  for (int p : c.pending_owned) mask_set(c, p, false);
}

int residual_count(Ctx& c, NodeId site) {
  auto it = c.v.residual_sites.find(site);
  return it == c.v.residual_sites.end() ? 0 : static_cast<int>(it->second.ops.size());
}

std::vector<Guard> residual_guards(Ctx& c, NodeId site, std::optional<int> window) {
  std::vector<Guard> out;
  auto it = c.v.residual_sites.find(site);
  if (it == c.v.residual_sites.end()) return out;
  c.v.guarded_sites.insert(site);
  int i = 0;
  for (const auto& [n, a] : it->second.ops) {
    const int* r = c.expr_regs.find(n);
    if (!r) {
      err(c, unguardable_code, it->second.pos,
          fmt("residual borrow site in `%s` names an operand with no live register — the runtime "
              "guard cannot be placed",
              c.method_name.c_str()));
      ++i;
      continue;
    }
    int reg = *r;
    if (window) {
      move(c, *window + i, reg);
      reg = *window + i;
    }
    Guard g{reg, a, true};
    g.held = it->second.held.count(n) != 0;
    out.push_back(g);
    ++i;
  }
  return out;
}

bool sees_gc_class(Ctx& c) {
  for (const auto& [name, ci] : c.st.syms.classes)
    if (Types::is_gc_class(c.st.syms, name)) return true;
  return false;
}

// One guard instruction; retake first lets go of the exclusive borrow the
// guard holds. A nil value (a nullable operand, a missing map entry) holds
// nothing to guard: the guard is skipped for it.
static void guard_op(Ctx& c, const Guard& x, bool retake, int op, int b) {
  int j = x.may_be_nil ? op_jump(c, OP_JZ, x.reg) : -1;
  if (retake) op_abc(c, OP_RELEASE_X, x.reg, 0, 0);
  op_abc(c, op, x.reg, b, 0);
  if (j >= 0) patch_jump(c, c.pos, j, here(c));
}

// A replaced value's guard is taken in list order; when other guards follow
// it, it is let go and taken again with the check of what the value owns
// once they hold theirs.
// A held guard is taken last, as a check of what its value owns only.
void acquire_guards(Ctx& c, const std::vector<Guard>& g) {
  for (size_t i = 0; i < g.size(); ++i) {
    const Guard& x = g[i];
    if (x.held) continue;
    bool excl = x.access != AccessKind::BORROW_S;
    int deep = excl && x.replaced && i + 1 == g.size() ? 1 : 0;
    guard_op(c, x, false, excl ? OP_BORROW_X : OP_BORROW_S, deep);
  }
  for (size_t i = 0; i + 1 < g.size(); ++i)
    if (!g[i].held && g[i].replaced && g[i].access != AccessKind::BORROW_S)
      guard_op(c, g[i], true, OP_BORROW_X, 1);
  for (const Guard& x : g)
    if (x.held && x.access != AccessKind::BORROW_S) guard_op(c, x, false, OP_BORROW_X, 2);
}

void release_guards(Ctx& c, const std::vector<Guard>& g) {
  for (auto x = g.rbegin(); x != g.rend(); ++x)
    if (!x->held)
      op_abc(c, x->access == AccessKind::BORROW_S ? OP_RELEASE_S : OP_RELEASE_X, x->reg, 0, 0);
}

bool is_borrowing_builtin(std::string_view name) { return Types::builtin_gives_item(name); }

// The collected instance nearest to what e reads, when e reaches its value
// through it by owned fields and items (g.cur in g.cur.inner.words); null
// for a chain from a local, which holds the instance itself. Replacing or
// removing the reference to it elsewhere (h.cur = ..., pop(h.items)) frees
// nothing at once, but the collector may free it, and what it owns, while
// e's value is still borrowed: a register kept for the borrow's scope is a
// collector root (the unmasked register test).
const Expr* gc_owner_of(Ctx& c, const Expr& e) {
  const Expr* x = &e;
  for (;;) {
    const Expr* o = nullptr;
    if (x->kind == ExprKind::Field) o = x->field.obj;
    else if (x->kind == ExprKind::Index) o = x->index.obj;
    else if (x->kind == ExprKind::Call && x->call.callee->kind == ExprKind::Ident &&
             is_borrowing_builtin(x->call.callee->ident.sv()) && !x->call.args.empty())
      o = x->call.args[0];
    if (!o || o->kind == ExprKind::Ident) return nullptr;
    if (kind_of(c, *o) == GCREF) return o;
    x = o;
  }
}

// Copies the owner's register, just after e is lowered, into keep.
void keep_gc_owner_in(Ctx& c, const Expr& owner, int keep) {
  if (const int* r = c.expr_regs.find(owner.id))
    if (*r != keep) move(c, keep, *r);
}

void keep_gc_owner(Ctx& c, const Expr& e, Pos pos) {
  const Expr* o = gc_owner_of(c, e);
  if (o && c.expr_regs.find(o->id)) keep_gc_owner_in(c, *o, alloc_local(c, pos));
}

// A call of get/latest/key_at/val_at that reaches the builtin (no program
// function of that name): its result is the container's own item.
static bool is_container_builtin_call(Ctx& c, const Expr& e) {
  if (e.kind != ExprKind::Call || e.call.callee->kind != ExprKind::Ident) return false;
  std::string_view n = e.call.callee->ident;
  if (!is_borrowing_builtin(n)) return false;
  if (resolve_fn(c, e, n).fn) return false;
  return !Types::find_variant(c.st.syms, n);
}

static bool is_owned_kind(int k) { return k == OWNED || k == MULTI || k == MAP; }

// A field read out of a parked fresh object whose value the object owns is
// moved out of it (the field is cleared): the value is then fresh itself.
static bool is_detached_field(Ctx& c, const Expr& e) {
  return e.kind == ExprKind::Field && parks_object(c, e) && is_owned_kind(kind_of(c, e)) &&
         !is_table_ty(c.st, ty_of_expr(c, e));
}

// A field read of a stored row (db_get) or a backlink (db_find) gives a
// fresh copy, not a place.
static bool is_row_read(Ctx& c, const Expr& e) {
  return e.kind == ExprKind::Field && is_table_ty(c.st, ty_of_expr(c, *e.field.obj));
}

// A name that is no local but a payload-free variant of a union with
// payloads: each use makes a new instance.
static bool is_variant_instance(Ctx& c, const Expr& e) {
  if (e.kind != ExprKind::Ident || find_local(c, e.ident)) return false;
  Types::VariantRef v = Types::find_variant(c.st.syms, e.ident);
  return v && v.un->has_payload;
}

bool is_borrowed_place(Ctx& c, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Ident: return !is_variant_instance(c, e);
    case ExprKind::Index: return true;
    case ExprKind::Field: return !is_detached_field(c, e) && !is_row_read(c, e);
    case ExprKind::Call: return is_container_builtin_call(c, e);
    case ExprKind::Interp:
      return is_text(c, *e.inner) && is_borrowed_place(c, *e.inner);
    default: return false;
  }
}

bool is_container_read(Ctx& c, const Expr& e) {
  if (e.kind == ExprKind::Index) return true;
  if (e.kind == ExprKind::Call) return is_container_builtin_call(c, e);
  if (e.kind == ExprKind::Interp) return is_container_read(c, *e.inner);
  return false;
}

// A call of the multi_new or map_new builtin: a new container whose type
// only its destination knows.
static bool is_new_container(Ctx& c, const Expr& e) {
  if (e.kind != ExprKind::Call || e.call.callee->kind != ExprKind::Ident) return false;
  std::string_view n = e.call.callee->ident;
  const Types::BuiltinRow* r = Types::builtin_named(n);
  return r && r->result == Types::ResFx::NewContainer && !resolve_fn(c, e, n).fn;
}

bool is_fresh_owned_temp(Ctx& c, const Expr& e) {
  if (is_new_container(c, e)) return true;
  // A list or map literal is a new container, also `[]` and `{}`, whose
  // types only their destinations tell.
  if (e.kind == ExprKind::List || e.kind == ExprKind::EmptyMap) return true;
  if (is_borrowed_place(c, e)) return false;
  const FieldTy* t = ty_of_expr(c, e);
  if (!t || is_table_ty(c.st, t)) return false;
  return is_owned_kind(field_kind(c.st, t));
}

bool reads_owned_item_of_fresh(Ctx& c, const Expr& e) {
  const Expr* cont = nullptr;
  if (e.kind == ExprKind::Index) cont = e.index.obj;
  else if (is_container_builtin_call(c, e) && !e.call.args.empty()) cont = e.call.args[0];
  if (!cont || !is_fresh_owned_temp(c, *cont)) return false;
  return is_owned_kind(kind_of(c, e)) && !is_table_ty(c.st, ty_of_expr(c, e));
}

bool parks_object(Ctx& c, const Expr& field_read) {
  const Expr& o = *field_read.field.obj;
  return is_fresh_owned_temp(c, o) || reads_owned_item_of_fresh(c, o);
}

int emit_item_operand(Ctx& c, const Expr& e) {
  if (!reads_owned_item_of_fresh(c, e)) return emit_operand(c, e);
  ++c.park_items;
  int r = emit_operand(c, e);
  c.park_items = 0;
  return r;
}

bool take_park_item(Ctx& c, int& into) {
  bool ok = c.park_items > 0;
  into = ok ? c.park_into : -1;
  c.park_items = 0;
  c.park_into = -1;
  return ok;
}

void park_container_of(Ctx& c, Pos pos, int reg, int into) {
  int l = into >= 0 ? into : park(c, pos);
  move(c, l, reg);
  mask_clear(c, reg);
  if (into >= 0) pend(c, into);
}

void refuse_item_of_fresh(Ctx& c, Pos pos, int dst) {
  cannot_lower(c, pos, dst,
               "an owned element read out of a temporary container — bind the container to a "
               "local first");
}

bool take_item_out(Ctx& c) {
  bool ok = c.take_item > 0;
  c.take_item = 0;
  return ok;
}

bool is_fresh_text(Ctx& c, const Expr& e) {
  int k = kind_of(c, e);
  if (k != TEXT && k != BYTES) return false;
  return !is_borrowed_place(c, e) || is_container_read(c, e);
}

Own own_of(Ctx& c, const Expr& e) {
  if (is_fresh_owned_temp(c, e)) return Own::Owned;
  if (is_fresh_text(c, e)) return e.kind == ExprKind::StrLit ? Own::Literal : Own::Text;
  return Own::None;
}

Val lower_operand(Ctx& c, const Expr& e) {
  // Every user releases a fresh operand after its use: an owned item of a
  // fresh container is taken out of it, fresh itself.
  if (reads_owned_item_of_fresh(c, e)) {
    c.take_item = 1;
    int r = emit_operand(c, e);
    c.take_item = 0;
    return Val{r, Own::Owned};
  }
  int r = emit_operand(c, e);
  return Val{r, own_of(c, e)};
}

Val lower_here(Ctx& c, const Expr& e) {
  int r = operand_here(c, e);
  return Val{r, own_of(c, e)};
}

Val lower_into(Ctx& c, int dst, const FieldTy* hint, const Expr& e) {
  emit_expr(c, dst, hint, e);
  return Val{dst, own_of(c, e)};
}

Val lower_kept_into(Ctx& c, int dst, const FieldTy* hint, const Expr& e) {
  if (!reads_owned_item_of_fresh(c, e)) return lower_into(c, dst, hint, e);
  c.take_item = 1;
  emit_expr(c, dst, hint, e);
  c.take_item = 0;
  return Val{dst, Own::Owned};
}

Val lower_kept_here(Ctx& c, const Expr& e) {
  if (!reads_owned_item_of_fresh(c, e)) return lower_here(c, e);
  c.take_item = 1;
  int r = operand_here(c, e);
  c.take_item = 0;
  return Val{r, Own::Owned};
}

void release(Ctx& c, int skip, Val v) {
  if (v.reg != skip && v.own != Own::None) drop(c, v.reg);
}

void release_text(Ctx& c, int skip, Val v) {
  if (v.own == Own::Text || v.own == Own::Literal) release(c, skip, v);
}

void hold(Ctx& c, int skip, Val v) {
  if (v.reg != skip && v.held()) mask_set(c, v.reg, false);
}

void unhold(Ctx& c, int skip, Val v) {
  if (v.reg != skip && v.held()) mask_clear(c, v.reg);
}

void pend(Ctx& c, int reg) {
  mask_set(c, reg, false);
  c.pending_owned.push_back(reg);
}

void unpend(Ctx& c, size_t mark) {
  // A parked value (listed in stmt_drops) stays pending until its
  // statement ends: a `return` inside the expression still drops it.
  std::vector<int> parked;
  while (c.pending_owned.size() > mark) {
    int r = c.pending_owned.back();
    c.pending_owned.pop_back();
    if (std::find(c.stmt_drops.begin(), c.stmt_drops.end(), r) != c.stmt_drops.end())
      parked.push_back(r);
    else
      mask_clear(c, r);
  }
  c.pending_owned.insert(c.pending_owned.end(), parked.rbegin(), parked.rend());
}

void copy_place_text(Ctx& c, Val v, const Expr& e) {
  // A Text that is not fresh is read from a local or a field.
  if (v.own != Own::None) return;
  int k = kind_of(c, e);
  if (k == TEXT || k == BYTES) builtin(c, v.reg, v.reg, BI_CLONE_TEXT);
}

bool refuse_shared_owned_place(Ctx& c, const Expr& e, const char* form) {
  if (c.v.moves_by_site.count(e.id)) return false;
  // A name that is no local is a variant without payload: a new instance.
  if (e.kind == ExprKind::Ident && !find_local(c, e.ident)) return false;
  if (!is_borrowed_place(c, e) && !is_container_read(c, e)) return false;
  int k = kind_of(c, e);
  if (k != OWNED && k != MULTI && k != MAP) return false;
  err(c, cannot_lower_code, e.pos,
      std::string("an owned value that its place keeps, as the value of ") + form +
          " — the place and the result would both drop it; give a fresh value");
  return true;
}

void apply_move_rule(Ctx& c, const Expr& e) {
  auto it = c.v.moves_by_site.find(e.id);
  if (it == c.v.moves_by_site.end()) return;
  const std::string& text = it->second;
  size_t end = text.find_first_of(".[");
  std::string root = text.substr(0, end);
  if (const Local* l = find_local(c, root))
    if (l->reg >= 0) mask_clear(c, l->reg);
}

int park(Ctx& c, Pos pos) {
  int r;
  if (!c.park_pool.empty()) {
    r = c.park_pool.back();
    c.park_pool.pop_back();
  } else {
    // Only reached where no temporaries are live above next_local (the
    // statement's own count covers every park of its expressions).
    r = alloc_local(c, pos);
  }
  c.stmt_drops.push_back(r);
  c.pending_owned.push_back(r);
  mask_set(c, r, false);
  return r;
}

ParkMark park_mark(const Ctx& c) { return ParkMark{c.stmt_drops.size(), c.pending_owned.size()}; }

void drop_parks_since(Ctx& c, ParkMark m) {
  for (size_t i = c.stmt_drops.size(); i > m.drops; --i) drop(c, c.stmt_drops[i - 1]);
  c.stmt_drops.resize(m.drops);
  c.pending_owned.resize(m.pending);
}

bool contains_call(const Expr* e) {
  if (!e) return false;
  switch (e->kind) {
    case ExprKind::Call: case ExprKind::Switch: case ExprKind::Try: case ExprKind::Query:
    case ExprKind::Insert: case ExprKind::Delete: case ExprKind::Spawn:
      return true;
    case ExprKind::Field: return contains_call(e->field.obj);
    case ExprKind::Index: return contains_call(e->index.obj) || contains_call(e->index.index);
    case ExprKind::Unary: return contains_call(e->unary.operand);
    case ExprKind::Binary: return contains_call(e->binary.lhs) || contains_call(e->binary.rhs);
    case ExprKind::Interp: return contains_call(e->inner);
    case ExprKind::As: return true;
    case ExprKind::Ctor:
      for (const auto& f : e->ctor->fields)
        if (contains_call(f.value)) return true;
      return false;
    case ExprKind::List:
      for (const Expr* x : e->items)
        if (contains_call(x)) return true;
      return false;
    default: return false;
  }
}

bool copy_before_later_call(Ctx& c, const Expr& earlier, const Expr& later) {
  if (earlier.kind != ExprKind::Field && earlier.kind != ExprKind::Interp) return false;
  int k = kind_of(c, earlier);
  if (k != TEXT && k != BYTES) return false;
  if (!is_borrowed_place(c, earlier) || is_container_read(c, earlier)) return false;
  return contains_call(&later);
}

// An owned instance, multi or map read from a field with no call in the
// read: a call that runs after it may replace the field and free the value.
static bool field_read_a_call_may_free(Ctx& c, const Expr& e) {
  if (e.kind != ExprKind::Field || contains_call(&e) || !is_borrowed_place(c, e)) return false;
  int k = kind_of(c, e);
  return k == OWNED || k == MULTI || k == MAP;
}

std::vector<bool> reads_after_calls(Ctx& c, const Expr* receiver, Ast::Span<const Expr*> args) {
  size_t self = receiver ? 1 : 0;
  std::vector<bool> out(self + args.size(), false);
  auto operand = [&](size_t i) -> const Expr& { return i < self ? *receiver : *args[i - self]; };
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (!field_read_a_call_may_free(c, operand(i))) continue;
    for (size_t j = i + 1; j < out.size() && !out[i]; ++j) out[i] = contains_call(&operand(j));
  }
  return out;
}

bool read_after_call(Ctx& c, const Expr& e, const Expr& later) {
  if (!contains_call(&later)) return false;
  if (field_read_a_call_may_free(c, e)) return true;
  // An element read out of such a field (b.xs[0]) goes with it.
  return e.kind == ExprKind::Index && !contains_call(&e) && is_borrowed_place(c, e) &&
         field_read_a_call_may_free(c, *e.index.obj);
}

std::vector<bool> copies_before_calls(Ctx& c, Ast::Span<const Expr*> args) {
  std::vector<bool> out(args.size(), false);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    for (size_t j = i + 1; j < args.size() && !out[i]; ++j)
      out[i] = copy_before_later_call(c, *args[i], *args[j]);
  return out;
}

}  // namespace Emit::detail
