// call.cpp — Call lowering: resolution of the callee (instance, interface,
// static, module and free functions, library members, `json`, variants,
// builtins), the argument window with the result in its first register, the
// arity check, the run-time borrow guards of a call and the drops of fresh
// arguments the callee only borrowed.
#include "emit/emit_impl.h"

namespace Emit::detail {

bool check_arity(Ctx& c, const Expr& e, const std::string& name, size_t expected, size_t given) {
  if (expected == given) return true;
  err(c, cannot_lower_code, e.pos,
      fmt("%s takes %zu argument(s), given %zu", name.c_str(), expected, given));
  return false;
}

// A local the call moves into the callee leaves the masks at the call (an
// argument's own call site may list it live again, and a call with nothing
// live keeps the masks as they were).
void forget_moved_args(Ctx& c, Ast::Span<const Expr*> args) {
  for (const Expr* a : args) {
    if (a->kind != ExprKind::Ident || !c.v.moves_by_site.count(a->id)) continue;
    if (const Local* l = find_local(c, a->ident))
      if (l->reg >= 0) mask_clear(c, l->reg);
  }
}

// Inside a `try` body a moved local's register is cleared once the value
// left it, so the handler's join drops do not release it a second time.
// True when it was: the value is then only in the register it moved to.
bool clear_moved_local(Ctx& c, const Expr& e) {
  if (!c.try_depth || e.kind != ExprKind::Ident) return false;
  if (!c.v.moves_by_site.count(e.id)) return false;
  const Local* l = find_local(c, e.ident);
  if (!l || l->reg < 0) return false;
  load_int(c, l->reg, 0, e.pos);
  mask_clear(c, l->reg);
  return true;
}

namespace {

struct Window {
  int base, width;
  std::vector<int> holding;
  size_t pend_mark;  // pending_owned entries above this are the window's fresh arguments
};

// A fresh argument (own: its ownership) the callee only borrows (shared or
// `mut`: a value with no place of its own) is the caller's to drop; a `take`
// parameter owns it.
bool held_arg(Ctx& c, const Expr& a, Own own, const Types::ParamInfo* p) {
  if (p && p->conv == Ast::Conv::Take) return false;
  if (a.kind == ExprKind::Ident && !find_local(c, a.ident)) {
    const FieldTy* t = unwrap(ty_of_expr(c, a));
    if (!t || t->kind != FieldTyKind::Named) return false;
    auto u = c.st.syms.unions.find(t->name.sv());
    if (u != c.st.syms.unions.end()) return u->second.has_payload;
    return c.st.syms.classes.count(t->name.sv()) && !Types::is_gc_class(c.st.syms, t->name.sv()) &&
           !is_table_ty(c.st, t);
  }
  return own != Own::None;
}

// The register a call's window may start at so that its result needs no
// MOVE: dst itself when it is the newest temporary or the `let` being
// bound with no temporary above it (nothing above it is live and no
// argument reads it) and the result is a number, so no mask or
// drop follows the value; -1 otherwise. Guards and holding registers sit
// below the window, so a call with either keeps its own window.
int window_at(Ctx& c, int dst, const Expr& e) {
  if (dst != c.next_temp - 1 || (dst < c.next_local && dst != c.let_reg) ||
      residual_count(c, e.id) > 0)
    return -1;
  int k = kind_of(c, e);
  return k == SCALAR || k == FLOAT ? dst : -1;
}

Window call_window(Ctx& c, const Expr& e, const Expr* receiver,
                   const std::vector<Types::ParamInfo>& params, Ast::Span<const Expr*> args,
                   int at) {
  int self = receiver ? 1 : 0;
  int width = self + static_cast<int>(args.size());
  // A Text read from a field that a later argument's call may replace is
  // passed as a copy: held and dropped after the call (a shared or `mut`
  // parameter only borrows it), or owned by a `take` parameter.
  std::vector<bool> copy = copies_before_calls(c, args);
  std::vector<Own> own(args.size());
  std::vector<size_t> held;
  // An owned item of a fresh container: a `take` parameter gets it taken
  // out of the container; any other parameter borrows it, and the container
  // is held in its own register until the call returns (items[i] is that
  // register's number among the holding registers, else -1).
  std::vector<int> items(args.size(), -1);
  int nitems = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const Types::ParamInfo* p = i < params.size() ? &params[i] : nullptr;
    own[i] = own_of(c, *args[i]);
    if (reads_owned_item_of_fresh(c, *args[i])) {
      if (p && p->conv == Ast::Conv::Take)
        own[i] = Own::Owned;
      else
        items[i] = nitems++;
      continue;
    }
    if (held_arg(c, *args[i], own[i], p) || (copy[i] && (!p || p->conv != Ast::Conv::Take)))
      held.push_back(i);
  }
  // A receiver built for the call (a call result, a constructor) is only
  // borrowed by the method: held like a borrowed fresh argument.
  bool hold_recv = receiver && own_of(c, *receiver) == Own::Owned;
  int nheld = static_cast<int>(held.size()) + (hold_recv ? 1 : 0);
  // A borrowed operand read through a collected instance keeps that
  // instance below the window while the callee runs (gc_owner_of).
  std::vector<int> keep(static_cast<size_t>(width), -1);
  std::vector<const Expr*> owner(static_cast<size_t>(width), nullptr);
  int nkeep = 0;
  for (int i = 0; i < width; ++i) {
    const Expr& a = i < self ? *receiver : *args[static_cast<size_t>(i - self)];
    size_t ai = static_cast<size_t>(i - self);
    if (i >= self && (own[ai] != Own::None || items[ai] >= 0 || copy[ai])) continue;
    if (i < self && hold_recv) continue;
    int k = kind_of(c, a);
    if (k != OWNED && k != MULTI && k != MAP && k != TEXT && k != BYTES) continue;
    owner[static_cast<size_t>(i)] = gc_owner_of(c, a);
    if (owner[static_cast<size_t>(i)]) keep[static_cast<size_t>(i)] = nkeep++;
  }
  if (at >= 0 && nheld + nitems + nkeep == 0) c.next_temp = at;
  int h = alloc_temps(c, e.pos, nheld + nitems);
  int hitems = h + nheld;
  int hkeep = alloc_temps(c, e.pos, nkeep);
  auto kept = [&](int i) {
    if (keep[static_cast<size_t>(i)] >= 0)
      keep_gc_owner_in(c, *owner[static_cast<size_t>(i)], hkeep + keep[static_cast<size_t>(i)]);
  };
  int base = alloc_temps(c, e.pos, width > 1 ? width : 1);
  std::vector<bool> late = reads_after_calls(c, receiver, args);
  // A fresh argument is this frame's until the call: owned in the masks
  // while later arguments run.
  size_t pend_mark = c.pending_owned.size();
  if (receiver && !late[0]) {
    int s = c.next_temp;
    if (reads_owned_item_of_fresh(c, *receiver)) ++c.park_items;
    emit_expr(c, base, nullptr, *receiver);
    kept(0);
    c.park_items = 0;
    c.next_temp = s;
    if (hold_recv && !args.empty()) pend(c, base);
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (late[self + i]) continue;
    int s = c.next_temp;
    int r = base + self + static_cast<int>(i);
    const FieldTy* hint = i < params.size() ? params[i].ty : nullptr;
    if (items[i] >= 0) {
      c.park_items = 1;
      c.park_into = hitems + items[i];
    } else if (own[i] == Own::Owned && reads_owned_item_of_fresh(c, *args[i])) {
      c.take_item = 1;
    }
    emit_expr(c, r, hint, *args[i]);
    kept(self + static_cast<int>(i));
    c.park_items = 0;
    c.park_into = -1;
    c.take_item = 0;
    Val v{r, own[i]};
    c.next_temp = s;
    // A local moved into the argument is this frame's until the call, as a
    // fresh argument is: a later argument's trap drops it.
    bool moved_out = clear_moved_local(c, *args[i]);
    if (copy[i])
      builtin(c, r, r, BI_CLONE_TEXT);
    else if (i < params.size() && params[i].conv == Ast::Conv::Take &&
             !c.v.moves_by_site.count(args[i]->id))
      copy_place_text(c, v, *args[i]);  // a `take` parameter owns a copy of a Text place
    if (i + 1 < args.size() && (copy[i] || v.held() || moved_out)) pend(c, r);
  }
  for (size_t i = 0; i < late.size(); ++i) {
    if (!late[i]) continue;
    int s = c.next_temp;
    const Expr& a = i < static_cast<size_t>(self) ? *receiver : *args[i - self];
    emit_expr(c, base + static_cast<int>(i), nullptr, a);
    kept(static_cast<int>(i));
    c.next_temp = s;
  }
  Window w{base, width, {}, pend_mark};
  if (hold_recv) {
    move(c, h, base);
    w.holding.push_back(h);
  }
  int h0 = h + (hold_recv ? 1 : 0);
  for (size_t j = 0; j < held.size(); ++j) {
    move(c, h0 + static_cast<int>(j), base + self + static_cast<int>(held[j]));
    w.holding.push_back(h0 + static_cast<int>(j));
  }
  for (int j = 0; j < nitems; ++j) w.holding.push_back(hitems + j);
  return w;
}

// The CALL / ICALL itself with its guards, masks and the drops of held
// arguments; the result moves to dst.
void finish_call(Ctx& c, int dst, const Expr& e, int g, const Window& w, int op, uint32_t bx) {
  unpend(c, w.pend_mark);
  std::vector<Guard> guards = residual_guards(c, e.id, g);
  // A `mut` argument (or receiver) that a collected reference may reach:
  // the callee may free anything inside it, so its guard also checks that
  // nothing it owns is borrowed.
  auto site = c.v.residual_sites.find(e.id);
  if (site != c.v.residual_sites.end() && site->second.ops.size() == guards.size() &&
      sees_gc_class(c)) {
    for (size_t i = 0; i < guards.size(); ++i) {
      const auto& [n, a] = site->second.ops[i];
      if (a != Owner::AccessKind::BORROW_X) continue;
      bool operand = e.call.callee->kind == ExprKind::Field && e.call.callee->field.obj->id == n;
      for (const Expr* x : e.call.args) operand = operand || x->id == n;
      if (operand) guards[i].replaced = true;
    }
  }
  acquire_guards(c, guards);
  sync_mask(c, e.id);
  forget_moved_args(c, e.call.args);
  for (int h : w.holding) c.owned_mask |= uint64_t(1) << h;
  // The callee's frame starts at the window: nothing there belongs to this
  // frame's masks while it runs.
  uint64_t below = w.base >= 64 ? ~uint64_t(0) : ((uint64_t(1) << w.base) - 1);
  c.owned_mask &= below;
  c.gc_mask &= below;
  c.cur_line = e.pos.line;
  op_abx(c, op, w.base, bx);
  release_guards(c, guards);
  for (int h : w.holding) drop(c, h);
  move(c, dst, w.base);
}

void emit_direct(Ctx& c, int dst, const Expr& e, const std::string& key, const Expr* receiver,
                 const std::vector<Types::ParamInfo>& params, Ast::Span<const Expr*> args) {
  auto mi = c.st.method_index.find(key);
  if (mi == c.st.method_index.end())
    return cannot_lower(c, e.pos, dst, fmt("no emitted method for `%s`", key.c_str()));
  if (!check_arity(c, e, "`" + key + "`", params.size(), args.size())) {
    load_int(c, dst, 0, e.pos);
    return;
  }
  int at = window_at(c, dst, e);
  int g = alloc_temps(c, e.pos, residual_count(c, e.id));
  Window w = call_window(c, e, receiver, params, args, at);
  finish_call(c, dst, e, g, w, OP_CALL, check_bx(c, e.pos, "method", mi->second));
}

void emit_iface(Ctx& c, int dst, const Expr& e, uint32_t slot, const Expr& receiver,
                const std::vector<Types::ParamInfo>& params, Ast::Span<const Expr*> args) {
  if (!check_arity(c, e, "the interface method", params.size(), args.size())) {
    load_int(c, dst, 0, e.pos);
    return;
  }
  int at = window_at(c, dst, e);
  int g = alloc_temps(c, e.pos, residual_count(c, e.id));
  Window w = call_window(c, e, &receiver, params, args, at);
  finish_call(c, dst, e, g, w, OP_ICALL, check_bx(c, e.pos, "interface slot", slot));
}

void emit_library(Ctx& c, int dst, const Expr& e, const Types::StdlibMember& m,
                  Ast::Span<const Expr*> args) {
  if (static_cast<int>(args.size()) != m.arity)
    return cannot_lower(c, e.pos, dst,
                        fmt("`%s.%s` takes %d argument(s), given %zu", m.module, m.member, m.arity,
                            args.size()));
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  int n = m.arity + (m.record ? 1 : 0);
  int w = alloc_temps(c, e.pos, n > 1 ? n : 1);
  std::vector<bool> copy = copies_before_calls(c, args);
  std::vector<Val> vals;
  size_t pend_mark = c.pending_owned.size();
  for (size_t i = 0; i < args.size(); ++i) {
    int r = w + static_cast<int>(i);
    int s = c.next_temp;
    vals.push_back(lower_kept_into(c, r, nullptr, *args[i]));
    c.next_temp = s;
    if (copy[i]) builtin(c, r, r, BI_CLONE_TEXT);
    if (i + 1 < args.size() && (copy[i] || vals[i].held())) pend(c, r);
  }
  unpend(c, pend_mark);
  if (m.record) {
    auto cls = class_of_name(c.st, m.record);
    if (!cls)
      err(c, cannot_lower_code, e.pos,
          fmt("no class-table entry for the `%s` record — `%s.%s` cannot build its result",
              m.record, m.module, m.member));
    else
      loadk(c, w + m.arity, const_int(c.st.pool, *cls), e.pos);
  }
  sync_mask(c, e.id);
  for (size_t i = 0; i < args.size(); ++i) {
    int r = w + static_cast<int>(i);
    if (copy[i]) mask_set(c, r, false);
    hold(c, dst, vals[i]);
  }
  c.cur_line = e.pos.line;
  builtin(c, dst, w, m.builtin_id);
  for (size_t i = 0; i < args.size(); ++i) {
    if (copy[i]) drop(c, w + static_cast<int>(i));
    release(c, dst, vals[i]);
  }
  c.next_temp = entry;
}

void emit_json(Ctx& c, int dst, const Expr& e, std::string_view member,
               Ast::Span<const Expr*> args) {
  if (member == "encode") {
    if (args.size() != 1)
      return cannot_lower(c, e.pos, dst, "`json.encode` takes exactly one argument");
    const Expr& x = *args[0];
    int entry = c.next_temp;
    raise_temp(c, dst + 1);
    int w = alloc_temps(c, e.pos, 2);
    int s = c.next_temp;
    Val v = lower_kept_into(c, w, nullptr, x);
    c.next_temp = s;
    const FieldTy* t = ty_of_expr(c, x);
    const FieldTy* u = unwrap(t);
    int kind = !t ? TEXT
               : (u && u->kind == FieldTyKind::Named && u->name == Types::json_value_name)
                   ? KS_JSON_RAW_KIND
                   : field_kind(c.st, t) | static_cast<int>(json_bool_flags(t));
    loadk(c, w + 1, const_int(c.st.pool, kind), e.pos);
    sync_mask(c, e.id);
    hold(c, dst, v);
    c.cur_line = e.pos.line;
    builtin(c, dst, w, BI_JSON_ENCODE);
    release(c, dst, v);
    c.next_temp = entry;
    return;
  }
  if (member == "decode")
    return cannot_lower(c, e.pos, dst,
                        "`json.decode(text)` needs a target type — write `json.decode(text) as T`, "
                        "whose result is `?T`");
  err(c, stdlib_not_linked_code, e.pos,
      fmt("stdlib module `%s` has no member `%s`", "json", std::string(member).c_str()));
  load_int(c, dst, 0, e.pos);
}

}  // namespace

void emit_call(Ctx& c, int dst, const FieldTy* hint, const Expr& e) {
  const Expr& callee = *e.call.callee;
  Ast::Span<const Expr*> args = e.call.args;
  if (callee.kind == ExprKind::Field) {
    const Expr& r = *callee.field.obj;
    std::string name = callee.field.name.str();
    const FieldTy* rt = ty_of_expr(c, r);
    if (rt) {
      const FieldTy* u = unwrap(rt);
      if (!u || u->kind != FieldTyKind::Named)
        return cannot_lower(c, e.pos, dst,
                            fmt("method `%s` called on a value that is not a class instance",
                                name.c_str()));
      std::string cls = u->name.str();
      if (const Types::MethodInfo* m = class_method(c.st, cls, name)) {
        if (m->is_static)
          return cannot_lower(c, e.pos, dst,
                              fmt("`%s` is a `static fn` — call it as `%s.%s(...)`, not on an "
                                  "instance",
                                  name.c_str(), cls.c_str(), name.c_str()));
        return emit_direct(c, dst, e, cls + "." + name, &r, m->params, args);
      }
      if (auto s = iface_method(c.st, cls, name))
        return emit_iface(c, dst, e, s->slot, r, s->sig->params, args);
      return cannot_lower(c, e.pos, dst, fmt("`%s` has no method `%s`", cls.c_str(), name.c_str()));
    }
    if (r.kind != ExprKind::Ident)
      return cannot_lower(c, e.pos, dst,
                          fmt("cannot resolve the receiver's type for the call to `%s`",
                              name.c_str()));
    std::string rn = r.ident.str();
    if (const Types::MethodInfo* sm = static_method(c.st, rn, name))
      return emit_direct(c, dst, e, rn + "." + name, nullptr, sm->params, args);
    const Types::UseEdge* edge = use_edge_for(c.st, c.file, rn);
    // A standard-library namespace is reached without a `use` as well (the
    // checker accepts fs.exists(...) in any file).
    bool stdlib = edge ? edge->is_stdlib : Types::is_stdlib_module(rn);
    if (!edge && !stdlib)
      return cannot_lower(c, e.pos, dst,
                          fmt("cannot resolve the receiver's type for the call to `%s`",
                              name.c_str()));
    if (!stdlib) {
      std::string mod = Types::path_str(edge->path);
      auto mt = c.st.modules.find(mod);
      const Types::FnInfo* fn = nullptr;
      if (mt != c.st.modules.end()) {
        auto f = mt->second.fns.find(name);
        if (f != mt->second.fns.end()) fn = &f->second;
      }
      if (!fn)
        return cannot_lower(c, e.pos, dst,
                            fmt("call to `%s.%s`, which is not a declared fn in module `%s`",
                                rn.c_str(), name.c_str(), mod.c_str()));
      return emit_direct(c, dst, e, free_fn_key(c.st, mod, name), nullptr, fn->params, args);
    }
    if (rn == "json") return emit_json(c, dst, e, name, args);
    const Types::StdlibMember* m = Types::stdlib_member(rn, name);
    if (!m) {
      err(c, stdlib_not_linked_code, e.pos,
          fmt("stdlib module `%s` has no member `%s`", rn.c_str(), name.c_str()));
      load_int(c, dst, 0, e.pos);
      return;
    }
    return emit_library(c, dst, e, *m, args);
  }
  if (callee.kind == ExprKind::Ident) {
    std::string f = callee.ident.str();
    FnTarget t = resolve_fn(c, e, f);
    if (t.fn) return emit_direct(c, dst, e, t.key, nullptr, t.fn->params, args);
    if (auto v = Types::find_variant(c.st.syms, f))
      return emit_variant_ctor(c, dst, e, *v.un, *v.variant, args);
    if (is_builtin_name(f)) return emit_builtin(c, dst, hint, e, f);
    std::string suffix =
        f == "esc" ? " (a `{{ ... }}` hole calls it -- add `use html`, or declare your own `fn "
                     "esc(t: Text) -> Text`)"
                   : "";
    return cannot_lower(c, e.pos, dst,
                        fmt("call to `%s`, which is not a declared fn or a builtin%s", f.c_str(),
                            suffix.c_str()));
  }
  cannot_lower(c, e.pos, dst, "only a name or a `receiver.method` form can be called");
}

}  // namespace Emit::detail
