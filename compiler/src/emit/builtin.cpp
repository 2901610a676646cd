// builtin.cpp — Builtin lowering by the builtin table (types/builtins.h): the
// fixed argument windows, the container dispatch of push/get/set/has, the
// element kinds of multi_new and map_new, and which arguments a builtin takes
// over, borrows, or leaves to be dropped after it.
#include "emit/emit_impl.h"
#include "types/builtins.h"

namespace Emit::detail {

namespace {

using Types::ArgFx;
using Types::BuiltinRow;

enum class ArgClass { Take, Borrow, Other };
ArgClass arg_class(const BuiltinRow& r) {
  for (int i = 0; i < r.arity; ++i)
    if (r.args[i].fx == ArgFx::Store || r.args[i].fx == ArgFx::Send) return ArgClass::Take;
  if (r.result == Types::ResFx::Item) return ArgClass::Borrow;
  return ArgClass::Other;
}

// Whether the builtin stores into its first argument's container (push, set).
bool stores(const BuiltinRow& r) {
  for (int i = 0; i < r.arity; ++i)
    if (r.args[i].fx == ArgFx::Store) return true;
  return false;
}

const FieldTy* first_arg_ty(Ctx& c, const Expr& e) {
  return e.call.args.empty() ? nullptr : unwrap(ty_of_expr(c, *e.call.args[0]));
}

bool is_kind(const FieldTy* t, FieldTyKind k) { return t && t->kind == k; }

// Whether the builtin's result is an owned item that stays in its container
// (a Text or Bytes item is copied, a scalar or collected one is a value).
bool borrows_from_container(Ctx& c, const Expr& e) {
  int k = kind_of(c, e);
  return k == OWNED || k == MULTI || k == MAP || k < 0;
}

// pop, shift, remove and set free an item of their container (set the
// value it replaces). When the container has an exclusive guard (a
// collected reference may reach it), the item also goes with what it owns:
// it is read, and its exclusive guard is taken with the check that nothing
// inside it is borrowed, then let go. A missing item (an empty list, an
// absent key) is left to the builtin.
void check_freed_item(Ctx& c, const Expr& e, int id, int w, const std::vector<Guard>& g) {
  if (id != BI_POP && id != BI_SHIFT && id != BI_REMOVE && id != BI_MAP_SET) return;
  bool held = false;
  for (const Guard& x : g) held = held || (x.reg == w && x.access != Owner::AccessKind::BORROW_S);
  if (!held || !sees_gc_class(c)) return;
  const FieldTy* t = first_arg_ty(c, e);
  bool map = is_kind(t, FieldTyKind::Map);
  if (!map && !is_kind(t, FieldTyKind::Multi)) return;
  uint32_t meta = field_elem_meta(c.st, t);
  uint32_t k = map ? KS_ELEM_VAL(meta) : KS_ELEM_KEY(meta);
  if (k != OWNED && k != MULTI && k != MAP) return;
  int item = alloc_temp(c, e.pos);
  int empty = -1;
  if (map) {
    op_abc(c, OP_GETE, item, w, w + 1);
  } else {
    builtin(c, item, w, BI_COUNT);
    empty = op_jump(c, OP_JZ, item);
    if (id == BI_POP) {
      int one = alloc_temp(c, e.pos);
      load_int(c, one, 1, e.pos);
      op_abc(c, OP_SUB, item, item, one);
    } else {
      load_int(c, item, 0, e.pos);
    }
    op_abc(c, OP_GETE, item, w, item);
  }
  std::vector<Guard> x{Guard{item, Owner::AccessKind::BORROW_X, true, true}};
  acquire_guards(c, x);
  release_guards(c, x);
  if (empty >= 0) patch_jump(c, e.pos, empty, here(c));
}

}  // namespace

void fixed_at(Ctx& c, int dst, const Expr& e, std::string_view name, int id) {
  const BuiltinRow* found = Types::builtin_named(name);
  if (!found)
    return cannot_lower(c, e.pos, dst, fmt("unknown builtin `%s`", std::string(name).c_str()));
  const BuiltinRow& row = *found;
  int n = row.arity;
  Ast::Span<const Expr*> args = e.call.args;
  if (static_cast<int>(args.size()) != n)
    return cannot_lower(c, e.pos, dst,
                        fmt("builtin `%s` takes %d argument(s), given %zu",
                            std::string(name).c_str(), n, args.size()));
  ArgClass cls = arg_class(row);
  // get, latest, key_at and val_at give an item of their container: a fresh
  // container dies after the builtin unless the item is owned (it would be
  // read out of a freed container), which leaves it alive.
  bool keeps_container = cls == ArgClass::Borrow && borrows_from_container(c, e);
  // As a field read's object or a receiver, an owned item of a fresh
  // container is a borrow of the container, parked until the statement ends.
  bool item_of_fresh = keeps_container && reads_owned_item_of_fresh(c, e);
  // As a `let`'s value, an owned item of a fresh multi (get, latest) or an
  // owned value of a fresh map (get, val_at) is taken out of it.
  if (take_item_out(c) && item_of_fresh) {
    if (id == BI_MULTI_GET || id == BI_LATEST)
      return take_item_of_fresh(c, dst, e.pos, *args[0], id == BI_MULTI_GET ? args[1] : nullptr);
    if (id == BI_MAP_GET || id == BI_VAL_AT)
      return take_value_of_fresh(c, dst, e.pos, *args[0], *args[1], id);
    // A key stays in its map: key_at cannot give it up.
    return refuse_item_of_fresh(c, e.pos, dst);
  }
  int park_into = -1;
  bool park_container = item_of_fresh && take_park_item(c, park_into);
  int entry = c.next_temp;
  // The window never starts at the destination: the result is written there
  // before the arguments are dropped.
  raise_temp(c, dst + 1);
  int w = alloc_temps(c, e.pos, n > 1 ? n : 1);
  // A Text read from a field that a later argument's call may replace is
  // passed as a copy, dropped after the builtin.
  std::vector<bool> copy = copies_before_calls(c, args);
  // What the code drops after the builtin, and an owned value that push or
  // set takes over only once it is stored, is owned by this frame until
  // then: in the masks while later arguments and the builtin run, so a trap
  // releases it (send and call release their message themselves). A local
  // moved in is listed by its own register until the builtin.
  enum Keep : uint8_t { NONE, HELD, TAKEN_FRESH, TAKEN_LOCAL };
  std::vector<Keep> own(static_cast<size_t>(n), NONE);
  // Each argument's value, with its ownership decided once.
  std::vector<Val> vals(static_cast<size_t>(n), Val{-1, Own::None});
  // An owned item of a fresh container as an argument is taken out of it
  // (then fresh itself: stored, sent, or dropped after the builtin), except
  // as the container whose own item the builtin gives.
  std::vector<bool> taken(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    const Expr& a = *args[static_cast<size_t>(i)];
    Val& v = vals[static_cast<size_t>(i)];
    v = Val{w + i, own_of(c, a)};
    if (reads_owned_item_of_fresh(c, a) && !(cls == ArgClass::Borrow && i == 0 && keeps_container)) {
      taken[static_cast<size_t>(i)] = true;
      v.own = Own::Owned;
    }
    Keep& o = own[static_cast<size_t>(i)];
    if (copy[static_cast<size_t>(i)]) {
      o = HELD;
    } else if (cls == ArgClass::Take) {
      if (!stores(row)) continue;
      if (i == 0) {
        if (v.own == Own::Owned) o = HELD;
        continue;
      }
      int k = kind_of(c, a);
      if (k == OWNED || k == MULTI || k == MAP) {
        if (v.own == Own::Owned) o = TAKEN_FRESH;
        else if (c.v.moves_by_site.count(a.id)) o = TAKEN_LOCAL;
      } else if (v.held()) {
        o = HELD;
      }
    } else if (!(cls == ArgClass::Borrow && i == 0 && keeps_container && !park_container) &&
               v.held()) {
      o = HELD;
    }
  }
  // A container or instance read from a field that a later argument's
  // call may replace is read last.
  std::vector<bool> late = reads_after_calls(c, nullptr, args);
  size_t pend_mark = c.pending_owned.size();
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      if (late[static_cast<size_t>(i)] != (pass == 1)) continue;
      int s = c.next_temp;
      c.take_item = taken[static_cast<size_t>(i)] ? 1 : 0;
      emit_expr(c, w + i, nullptr, *args[static_cast<size_t>(i)]);
      c.take_item = 0;
      c.next_temp = s;
      bool moved_out =
          cls == ArgClass::Take && clear_moved_local(c, *args[static_cast<size_t>(i)]);
      if (copy[static_cast<size_t>(i)]) builtin(c, w + i, w + i, BI_CLONE_TEXT);
      Keep o = own[static_cast<size_t>(i)];
      if (i + 1 < n && (o == HELD || o == TAKEN_FRESH || moved_out)) pend(c, w + i);
    }
  }
  unpend(c, pend_mark);
  if (n == 2 && row.args[1].fx == ArgFx::Send) {
    // The receiver takes ownership of its message: a Text or Bytes read
    // from a place is sent as a copy.
    copy_place_text(c, vals[1], *args[1]);
  }
  // A residual borrow (an argument the builtin changes that may alias one
  // a borrow holds) is checked on the argument registers around the builtin.
  std::vector<Guard> guards = residual_guards(c, e.id, std::nullopt);
  // The guards are taken once the arguments are in the masks: a guard that
  // traps releases what the builtin would have taken or dropped.
  sync_mask(c, e.id);
  if (cls == ArgClass::Take) forget_moved_args(c, args);
  for (int i = 0; i < n; ++i)
    if (own[static_cast<size_t>(i)] != NONE) mask_set(c, w + i, false);
  c.cur_line = e.pos.line;
  acquire_guards(c, guards);
  check_freed_item(c, e, id, w, guards);
  builtin(c, dst, w, id);
  release_guards(c, guards);
  // get, latest, key_at, val_at give the container's own item: a Text or
  // Bytes result becomes an owned copy (before the container may go); any
  // other result stays borrowed.
  if (cls == ArgClass::Borrow) {
    int k = kind_of(c, e);
    if (k == TEXT || k == BYTES) builtin(c, dst, dst, BI_CLONE_TEXT);
  }
  for (int i = 0; i < n; ++i)
    if (own[static_cast<size_t>(i)] == TAKEN_FRESH || own[static_cast<size_t>(i)] == TAKEN_LOCAL)
      mask_clear(c, w + i);
  if (park_container) park_container_of(c, e.pos, w, park_into);
  for (int i = 0; i < n; ++i) {
    Val v = vals[static_cast<size_t>(i)];
    if (copy[static_cast<size_t>(i)]) {
      drop(c, w + i);
      continue;
    }
    switch (cls) {
      case ArgClass::Take:
        if (!stores(row)) break;
        // A container made for the call only (its items die with it).
        if (i == 0) {
          if (v.own == Own::Owned) drop(c, w);
        } else {
          release_text(c, -1, v);
        }
        break;
      case ArgClass::Borrow:
        if (i == 0 && keeps_container) break;
        release(c, -1, v);
        break;
      case ArgClass::Other:
        release(c, -1, v);
        break;
    }
  }
  c.next_temp = entry;
}

void emit_builtin(Ctx& c, int dst, const FieldTy* hint, const Expr& e, std::string_view name) {
  size_t given = e.call.args.size();
  std::string n(name);
  const BuiltinRow* row = Types::builtin_named(name);
  if (!row) return cannot_lower(c, e.pos, dst, fmt("unknown builtin `%s`", n.c_str()));
  if (given > 0 && (stores(*row) || row->args[0].fx == ArgFx::Mut || row->id == BI_SORT ||
                    row->id == BI_REVERSE)) {
    // A row's container field is read as a copy of what the row keeps.
    const Expr& a = *e.call.args[0];
    if (a.kind == ExprKind::Field && is_table_ty(c.st, ty_of_expr(c, *a.field.obj)))
      return cannot_lower(c, e.pos, dst,
                          fmt("`%s` of a row's field `%s`: the row keeps a copy, so the change "
                              "would be lost — change a local copy and assign it to the field",
                              n.c_str(), a.field.name.str().c_str()));
  }
  if (row->on_container) {
    if (given == 0)
      return cannot_lower(c, e.pos, dst,
                          fmt("builtin `%s` takes %d arguments, given 0", n.c_str(), row->arity));
    const FieldTy* t = first_arg_ty(c, e);
    bool multi = is_kind(t, FieldTyKind::Multi), map = is_kind(t, FieldTyKind::Map);
    if (!multi && !map) {
      if (row->args[0].req == Types::REQ_CONTAINER)
        return cannot_lower(c, e.pos, dst,
                            fmt("builtin `%s` needs a `multi` or a `map` as its first argument",
                                n.c_str()));
      const char* need = row->args[0].req == Types::REQ_MULTI ? "multi" : "map";
      return cannot_lower(c, e.pos, dst,
                          fmt("builtin `%s` needs a `%s` as its first argument", n.c_str(), need));
    }
    return fixed_at(c, dst, e, name, map && row->map_id >= 0 ? row->map_id : row->id);
  }
  if (row->result == Types::ResFx::NewContainer) {
    if (given != 0)
      return cannot_lower(c, e.pos, dst, fmt("builtin `%s` takes no arguments", n.c_str()));
    bool want_map = row->id == BI_MAP_NEW;
    auto kinds = container_imm(c.st, hint, want_map);
    if (!kinds)
      return cannot_lower(c, e.pos, dst,
                          fmt("`%s` needs a destination of declared type `%s` — its element kinds "
                              "are the               container's drop plan and cannot be guessed; "
                              "build it into a field of that type",
                              n.c_str(), want_map ? "map<K, V>" : "multi T"));
    sync_mask(c, e.id);
    c.cur_line = e.pos.line;
    builtin(c, dst, static_cast<int>(*kinds), row->id);
    return;
  }
  fixed_at(c, dst, e, name, row->id);
}

}  // namespace Emit::detail
