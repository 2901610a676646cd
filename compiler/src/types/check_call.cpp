// check_call.cpp — Call typing: the confident type of every call form
// (methods, static methods, library members, free functions, variants,
// `call`, builtins), the argument checks against the callee's parameters,
// the choice and recording of `using` extensions (KS-E220), variant arity,
// `send` and `call` (KS-E203, KS-E201, KS-E226), builtin requirements, and
// the typing of `spawn` (KS-E221, KS-E222).
#include "types/check.h"
#include "ks_image.h"
#include "types/builtins.h"

namespace Types {

using Ast::Expr;
using Ast::ExprKind;

static OptTyp ret_of(CheckContext& cx, const Ast::FieldTy* ret) {
  if (!ret) return Typ::void_();
  return field_typ(cx, *ret);
}

namespace {
// A `using` extension a method call may reach: its function and the module
// path of the module that declares it.
struct Extension {
  const FnInfo* fn;
  const std::string* module;
};
}  // namespace

// The pub functions named `m` of the `using` modules whose first parameter
// is the type named `recv`: the extensions `x.m(...)` may reach when that
// type has no method `m`.
static std::vector<Extension> extensions_of(CheckContext& cx, const std::string& recv,
                                            std::string_view m) {
  std::vector<Extension> out;
  for (const UsedModule* u : cx.usings) {
    auto it = u->env->fns.find(m);
    if (it == u->env->fns.end()) continue;
    const FnInfo& fn = it->second;
    if (!fn.pub || fn.params.empty()) continue;
    if (field_typ(cx, *fn.params[0].ty) == Typ::named(recv)) out.push_back({&fn, &u->module});
  }
  return out;
}

// The function `alias.m` of the used module of that alias, or null.
static const FnInfo* module_fn_of(const CheckContext& cx, std::string_view alias,
                                  std::string_view m) {
  for (const UsedModule& u : cx.scope.used) {
    if (u.edge.alias != alias || !u.env) continue;
    auto f = u.env->fns.find(m);
    return f == u.env->fns.end() ? nullptr : &f->second;
  }
  return nullptr;
}

OptTyp call_confident(CheckContext& cx, const Expr& call) {
  const SymbolEnv& env = *cx.env;
  const Expr& callee = *call.call.callee;
  if (callee.kind == ExprKind::Field) {
    const Expr& recv = *callee.field.obj;
    std::string_view m = callee.field.name.sv();
    OptTyp r = conf_of(cx, recv);
    if (r && r->is_named()) {
      if (const ClassInfo* c = class_of(cx, r->name)) {
        if (const MethodInfo* mi = method_of(*c, m)) return ret_of(cx, mi->ret);
      } else {
        auto i = env.interfaces.find(r->name);
        if (i != env.interfaces.end()) {
          if (const SigInfo* si = sig_of(i->second, m)) return ret_of(cx, si->ret);
        }
      }
      std::vector<Extension> ext = extensions_of(cx, r->name, m);
      if (ext.size() == 1) return ret_of(cx, ext[0].fn->ret);
      return std::nullopt;
    }
    if (recv.kind == ExprKind::Ident) {
      std::string_view n = recv.ident.sv();
      if (const MethodInfo* sm = static_method_of(env, n, m)) return ret_of(cx, sm->ret);
      if (!r && !cx.decl.find(n))
        if (const FnInfo* fn = module_fn_of(cx, n, m)) return ret_of(cx, fn->ret);
      if (const StdlibMember* row = stdlib_member(n, m)) {
        if (row->result) return *row->result;
        return Typ::void_();
      }
    }
    return std::nullopt;
  }
  if (callee.kind == ExprKind::Ident) {
    std::string_view f = callee.ident.sv();
    if (const FnInfo* fn = free_fn_of(cx.scope, f)) return ret_of(cx, fn->ret);
    if (VariantRef v = find_variant(env, f)) return Typ::named(v.un->name);
    // A send gives nothing: its result in a typed place is a void value.
    if (f == "send") return Typ::void_();
    if (f == "call") {
      if (call.call.args.empty()) return std::nullopt;
      OptTyp a = conf_of(cx, *call.call.args[0]);
      if (a && a->is_actor()) return call_reply_typ(env.classes, a->name);
      return std::nullopt;
    }
    if (builtin_sig(f)) {
      OptTyp first;
      if (!call.call.args.empty()) first = conf_of(cx, *call.call.args[0]);
      return builtin_confident_ret(f, first);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- actors

// The address and message of a `send` or `call`, by the types checking
// determined for them (`known`): the message is a plain value of the type
// the actor's `receive` takes, which reads it as that type.
static bool actor_address(CheckContext& cx, const char* prim, const Expr& call,
                          const std::vector<OptTyp>& known, std::string* msg) {
  auto args = call.call.args;
  if (args.size() != 2) {
    report(cx, code_arity, call.pos,
           fmt("`%s` takes 2 arguments (address, message), given %d", prim,
               std::to_string(args.size())));
    return false;
  }
  const OptTyp& a = known[0];
  if (!a) return false;
  if (!a->is_actor()) {
    report(cx, code_mismatch, args[0]->pos,
           fmt("`%s`'s first argument must be an `actor M` address", prim));
    return false;
  }
  const OptTyp& m = known[1];
  if (args[1]->kind == ExprKind::Nil || (m && m->is_nullable()))
    e211(cx, args[1]->pos, expr_label(*args[1]));
  else if (m && !typ_equal(*cx.env, *m, Typ::named(a->name)))
    report(cx, code_mismatch, args[1]->pos,
           fmt("this actor receives `%s` — the message is a `%s`", a->name, typ_label(*m)));
  *msg = a->name;
  return true;
}

static void check_call_reply(CheckContext& cx, const Expr& call, const std::string& msg) {
  std::vector<CallReceiver> recs = call_receivers(cx.env->classes, msg);
  if (recs.empty()) return;
  for (size_t i = 1; i < recs.size(); ++i) {
    if (recs[i].reply != recs[0].reply) {
      report(cx, code_call_reply, call.pos,
             fmt("`call` on `actor %s` needs one reply type, but `%s` and `%s` declare different "
                 "`receive` returns",
                 msg, recs[0].cls, recs[i].cls));
      return;
    }
  }
  if (!recs[0].reply) {
    report(cx, code_call_reply, call.pos,
           fmt("`call` needs a reply: `%s`'s `receive(msg: %s)` declares no return type — use "
               "`send`",
               recs[0].cls, msg));
    return;
  }
  if (!call_reply_scalar(*recs[0].reply))
    report(cx, code_call_reply, call.pos,
           fmt("`call`'s reply type `%s` is not a copyable scalar — v1 replies are scalars (Int, "
               "Bool, Float, an actor address, ...)",
               typ_label(*recs[0].reply)));
}

// ---------------------------------------------------------------- builtins

// Arguments that a builtin stores or compares by the container's element,
// key or value kind: a value of another representation would be read as one.
// An argument whose requirement KS-E209 already refused is not reported
// again here: one mistake, one diagnostic. `known` holds each argument's
// determined type.
static void builtin_value_kinds(CheckContext& cx, std::string_view f, Ast::Span<const Expr*> args,
                                const std::vector<OptTyp>& known) {
  const BuiltinSig* sig = builtin_sig(f);
  if (!sig || static_cast<size_t>(sig->arity) != args.size() || args.empty()) return;
  const OptTyp& first = known[0];
  if (first && !sig->reqs.empty() && !matches_req(sig->reqs[0], *first)) return;
  auto what = [&](const char* part) {
    return [part, f] { return fmt("the %s of builtin `%s`", part, f); };
  };
  if (f == "len") {
    if (!first) return;
    int k = ksb_kind_of_typ(*cx.env, unwrap_nullable(*first));
    // Bytes have bytes_len; an object has no length at all.
    if (k != TEXT && k != MULTI && k != MAP)
      report(cx, code_mismatch, args[0]->pos,
             fmt("builtin `len` needs a text, a `multi` or a `map`, got `%s`", typ_label(*first)));
    return;
  }
  if (f == "join") {
    check_value_kind_by(cx, Typ::multi(text_typ()), first, args[0]->pos,
                        what("first argument"));
    return;
  }
  if (!first) return;
  const Typ& c = unwrap_nullable(*first);
  if (f == "sort" && c.is_multi()) {
    int k = ksb_kind_of_typ(*cx.env, c.elem());
    if (k != SCALAR && k != FLOAT && k != TEXT && k != BYTES)
      report(cx, code_mismatch, args[0]->pos,
             fmt("builtin `sort` orders items that are numbers, Bools, texts or bytes, got items "
                 "of `%s` — sort a `multi` of keys and look the items up by them",
                 typ_label(c.elem())));
    return;
  }
  // A slice copies its items: words as they are, texts and bytes anew; an
  // object has one owner, so a multi of objects has no slice.
  if (f == "slice" && c.is_multi()) {
    const Typ& el = unwrap_nullable(c.elem());
    int k = ksb_kind_of_typ(*cx.env, el);
    const ClassInfo* row = el.is_named() ? class_of(cx, el.name) : nullptr;
    if ((k == OWNED || k == GCREF) && !(row && row->table))
      report(cx, code_mismatch, args[0]->pos,
             fmt("builtin `slice` copies items that are numbers, Bools, texts or bytes, got "
                 "items of `%s` — walk the `multi` and move the items wanted instead",
                 typ_label(c.elem())));
  }
  const BuiltinRow* row = builtin_named(f);
  for (size_t i = 1; row && i < args.size(); ++i) {
    ArgOf of = row->args[i].of;
    const Typ* into = nullptr;
    const char* role = nullptr;
    if (of == ArgOf::Elem && c.is_multi()) {
      into = &c.elem();
      role = "element";
    } else if (of == ArgOf::Key && c.is_map()) {
      into = &c.key();
      role = "key";
    } else if (of == ArgOf::Key && c.is_multi()) {
      into = &int_typ();  // a `multi` is looked up by position: the word is read as an Int
      role = "index";
    } else if (of == ArgOf::Val && c.is_map()) {
      into = &c.val();
      role = "value";
    }
    if (!into) continue;
    check_value_kind_by(cx, *into, known[i], args[i]->pos, what(role));
    iface_boundary(cx, *into, *args[i], what(role));
  }
}

// A builtin or library member takes plain values only: a possibly-nil
// argument gets the nil diagnostic of every other boundary.
static void plain_arguments(CheckContext& cx, Ast::Span<const Expr*> args,
                            const std::vector<OptTyp>& known) {
  for (size_t i = 0; i < args.size(); ++i) {
    const Expr* a = args[i];
    if (a->kind == ExprKind::Nil) {
      e211(cx, a->pos, expr_label(*a));
      continue;
    }
    // An operator's value is as nullable as its left operand, which the
    // operator's own check has refused already: one mistake, one report.
    bool op = a->kind == ExprKind::Binary || a->kind == ExprKind::Unary;
    const OptTyp& t = op ? conf_of(cx, *a) : known[i];
    if (t && t->is_nullable()) e211(cx, a->pos, expr_label(*a));
  }
}

// ---------------------------------------------------------------- library members

// KS-E201 for an argument of a library member whose representation differs
// from the one the member reads (the builtin table's argument types; a
// scalar handed to a member that reads a text, or the reverse, would be
// taken for the other representation). A wrong count is left alone, as the
// member's arguments are otherwise unchecked here.
static void stdlib_value_kinds(CheckContext& cx, std::string_view module, std::string_view member,
                               Ast::Span<const Expr*> args, const std::vector<OptTyp>& known) {
  const BuiltinRow* row = builtin_member(module, member);
  if (!row || static_cast<size_t>(row->arity) != args.size()) return;
  plain_arguments(cx, args, known);
  for (size_t i = 0; i < args.size(); ++i) {
    const BuiltinArg& a = row->args[i];
    if (!a.ty) continue;
    check_value_kind_by(cx, typ_of_builtin_ty(a.ty), known[i], args[i]->pos,
                        [&] { return fmtv("the %s of `%s.%s`", {a.label, module, member}); });
  }
}

// ---------------------------------------------------------------- calls

// The receiver of `R.m(...)` is no value when R is a bare name that is no
// local and names a class, the alias of a `use` or a library namespace:
// named_receiver checks such a call. Any other receiver is checked as the
// operand it is.
static bool names_no_value(CheckContext& cx, const Expr& recv) {
  if (!is_ident(recv)) return false;
  std::string_view n = recv.ident.sv();
  if (cx.decl.find(n)) return false;
  return class_of(cx, n) || cx.use_aliases.count(n) || is_stdlib_module(n);
}

OptTyp check_call(CheckContext& cx, const Expr& call) {
  const SymbolEnv& env = *cx.env;
  const Expr& callee = *call.call.callee;
  auto args = call.call.args;
  OptTyp result;  // the result of the method a value's call reaches
  std::vector<OptTyp> known;  // each argument's determined type
  known.reserve(args.size());
  for (const Expr* a : args) {
    CheckedTyp r = check_expr(cx, *a);
    known.push_back(known_typ(cx, *a, r));
  }

  const std::vector<ParamInfo>* params = nullptr;
  size_t skip = 0;
  std::string_view callee_name;
  const FnInfo* free_fn = nullptr;  // the free function a bare callee names
  std::string arity_label;          // the callee as a wrong argument count names it
  if (callee.kind == ExprKind::Field) {
    const Expr& recv = *callee.field.obj;
    std::string_view m = callee.field.name.sv();
    callee_name = m;
    OptTyp rc;  // the receiver's type: its confident type, else its checked one
    if (names_no_value(cx, recv)) {
      rc = conf_of(cx, recv);
    } else {
      CheckedTyp rr = check_expr(cx, recv);
      rc = known_typ(cx, recv, rr);
      // A method is called on a value: a nil receiver has none to run.
      if (rr.is_nil || (rc && rc->is_nullable())) e213(cx, recv.pos, expr_label(recv));
    }
    const Typ* t = rc ? &unwrap_nullable(*rc) : nullptr;
    if (t && t->is_named()) {
      const std::string& c = t->name;
      std::vector<Extension> cands = extensions_of(cx, c, m);
      auto ci = env.classes.find(c);
      const MethodInfo* mi = ci != env.classes.end() ? method_of(ci->second, m) : nullptr;
      auto ii = env.interfaces.find(c);
      const SigInfo* si = ii != env.interfaces.end() ? sig_of(ii->second, m) : nullptr;
      if (mi && mi->is_static) {
        static_on_instance(cx, callee, c);
      } else if (mi) {
        params = &mi->params;
        result = ret_of(cx, mi->ret);
        if (!cands.empty())
          report(cx, code_ext_clash, callee.pos,
                 fmt("`%s` is both a real method of `%s` and a `using` extension — rename one; an "
                     "extension never overrides a method",
                     m, c));
      } else if (si) {
        params = &si->params;
        result = ret_of(cx, si->ret);
      } else if (cands.size() == 1) {
        record_using_rewrite(cx.file, call.id, cands[0].fn->name, *cands[0].module);
        params = &cands[0].fn->params;
        result = ret_of(cx, cands[0].fn->ret);
        skip = 1;
      } else {
        unknown_method(cx, callee, *t, cands.size());
      }
      if (params) arity_label = c + "." + std::string(m);
    } else if (t) {
      unknown_method(cx, callee, *t, 0);
    } else if (recv.kind == ExprKind::Ident) {
      if (const MethodInfo* sm = static_method_of(env, recv.ident.sv(), m)) {
        params = &sm->params;
        arity_label = recv.ident.str() + "." + std::string(m);
      } else if (const FnInfo* mf = alias_fn_of(cx, recv.ident.sv(), m)) {
        params = &mf->params;
        arity_label = recv.ident.str() + "." + std::string(m);
      } else {
        stdlib_value_kinds(cx, recv.ident.sv(), m, args, known);
      }
      named_receiver(cx, call);
    }
  } else if (callee.kind == ExprKind::Ident) {
    callee_name = callee.ident.sv();
    free_fn = free_fn_of(cx.scope, callee.ident.sv());
    if (free_fn) params = &free_fn->params;
    arity_label = std::string(callee_name);
  }
  if (params && params->size() >= skip)
    call_arity(cx, call, arity_label, params->size() - skip, args.size());

  if (params && params->size() - skip == args.size() && params->size() >= skip) {
    for (size_t i = 0; i < args.size(); ++i) {
      const ParamInfo& p = (*params)[i + skip];
      const Expr& a = *args[i];
      const Typ& target = field_typ(cx, *p.ty);
      iface_boundary(cx, target, a, [&] { return fmt("parameter `%s` of `%s`", p.name, callee_name); });
      nil_boundary(cx, target, a, fmt("parameter `%s`", p.name));
      check_value_kind_by(cx, target, known[i], a.pos,
                          [&] { return fmt("parameter `%s` of `%s`", p.name, callee_name); });
    }
  }

  if (callee.kind != ExprKind::Ident) return result;
  std::string_view f = callee.ident.sv();
  if (free_fn) return std::nullopt;
  if (VariantRef v = find_variant(env, f)) {
    const VariantInfo& vi = *v.variant;
    if (args.size() != vi.payload.size()) {
      variant_arity(cx, call.pos, v, args.size());
    } else {
      for (size_t i = 0; i < args.size(); ++i) {
        const Typ& target = field_typ(cx, *vi.payload[i].second);
        nil_boundary(cx, target, *args[i], fmt("payload `%s` of `%s`", vi.payload[i].first, f));
        check_value_kind_by(cx, target, known[i], args[i]->pos,
                            [&] { return fmt("payload `%s` of `%s`", vi.payload[i].first, f); });
      }
    }
    return std::nullopt;
  }
  if (f == "send") {
    std::string msg;
    actor_address(cx, "send", call, known, &msg);
    return std::nullopt;
  }
  if (f == "call") {
    std::string msg;
    if (actor_address(cx, "call", call, known, &msg)) check_call_reply(cx, call, msg);
    return std::nullopt;
  }
  if (!builtin_sig(f)) {
    unknown_callee(cx, call);
    return std::nullopt;
  }
  std::vector<const Expr*> arg_ptrs(args.begin(), args.end());
  // A builtin trusts its operands: each argument is tested by the type
  // checking determined for it (a `switch`'s or an operator's value too).
  check_builtin_call(cx.file, *cx.diag, f, call.pos, arg_ptrs, known);
  const BuiltinSig* sig = builtin_sig(f);
  if (static_cast<size_t>(sig->arity) == args.size()) plain_arguments(cx, args, known);
  builtin_value_kinds(cx, f, args, known);
  return std::nullopt;
}

// ---------------------------------------------------------------- spawn

CheckedTyp check_spawn(CheckContext& cx, const Expr& e) {
  const ClassInfo* c = check_ctor_fields(cx, e, "unknown type `%s` in constructor",
                                         "missing field `%s` in constructor of `%s`");
  if (!c) return CheckedTyp{int_typ(), false, false};
  std::string reason;
  std::string msg;
  const MethodInfo* rcv = method_of(*c, "receive");
  if (!rcv) {
    reason = fmt("`%s` has no `receive` method", c->name);
  } else if (rcv->params.size() != 1) {
    reason = "its `receive` must take exactly one parameter";
  } else if (rcv->is_static) {
    // The engine calls receive on the actor's instance.
    reason = "its `receive` must be an instance method, not a `static fn`";
  } else {
    const Typ& m = field_typ(cx, *rcv->params[0].ty);
    if (!m.is_named()) {
      reason = "receive's parameter must be a plain class, record, or union type";
    } else if (!cx.env->classes.count(m.name) && !cx.env->unions.count(m.name)) {
      reason = fmt("receive's message type `%s` is not a declared class, record, or union", m.name);
    } else {
      msg = m.name;
    }
  }
  if (!reason.empty()) {
    report(cx, code_not_actor, e.pos,
           fmt("`spawn %s { ... }`: %s — an actor is a class with `fn receive(msg: M)` where M is "
               "a class, record, or union",
               c->name, reason));
    return CheckedTyp{int_typ(), false, false};
  }
  const char* traced_fmt =
      "%s type `%s` is traced (or contains a traced class) — aliased graphs cannot cross shard "
      "heaps; spawn placement makes every actor potentially remote";
  if (contains_traced(*cx.env, c->name))
    report(cx, code_traced_actor, e.pos, fmt(traced_fmt, "actor state", c->name));
  if (contains_traced(*cx.env, msg)) report(cx, code_traced_actor, e.pos, fmt(traced_fmt, "message", msg));
  return CheckedTyp{Typ::actor(msg), false};
}

}  // namespace Types
