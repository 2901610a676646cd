// check_names.cpp — The names a body uses must name something: a bare name
// is a local, a parameter, `self` or a payload-free variant; a called name a
// function, a variant or a builtin; a method one the receiver's type has; a
// module member one its module declares (KS-E204, KS-E224). A call passes as
// many arguments as its callee takes (KS-E203). Each refusal is made at the
// name, once; what these rules leave out is typed by the rest of the checker.
#include "types/check.h"

namespace Types {

using Ast::Expr;
using Ast::ExprKind;

void variant_arity(CheckContext& cx, Ast::Pos at, const VariantRef& v, size_t given) {
  report(cx, code_arity, at,
         fmtv("variant `%s` of `%s` takes %d payload argument(s), given %d",
              {v.variant->name, v.un->name, std::to_string(v.variant->payload.size()),
               std::to_string(given)}));
}

void unknown_local(CheckContext& cx, const Expr& e) {
  std::string_view n = e.ident.sv();
  if (VariantRef v = find_variant(*cx.env, n)) {
    // A bare name stands for the variant built with no payload values: a
    // variant that has some would hold zeros where its fields promise
    // texts, objects and nil-able values.
    if (!v.variant->payload.empty()) variant_arity(cx, e.pos, v, 0);
    return;
  }
  report(cx, code_unknown_name, e.pos,
         fmt("unknown name `%s` — no local, parameter or variant of that name is in scope", n));
}

void keep_bound(CheckContext& cx, std::string_view x, const std::string_view* y) {
  if (!cx.decl.find(x)) cx.decl.set(x, int_typ());
  if (y && !cx.decl.find(*y)) cx.decl.set(*y, int_typ());
}

void unknown_callee(CheckContext& cx, const Expr& call) {
  const Expr& callee = *call.call.callee;
  std::string_view f = callee.ident.sv();
  // A function of another module is found by the module checks (KS-E210,
  // KS-E218), except one that a used module declares without `pub`: that
  // call would go unchecked to a function the file cannot see. A local
  // cannot be called.
  if (cx.env->fns.count(f)) {
    for (const UsedModule& u : cx.scope.used) {
      auto it = u.env->fns.find(f);
      if (it == u.env->fns.end() || it->second.pub) continue;
      report(cx, private_name_code, callee.pos,
             fmt("`%s` is not `pub` in module `%s`", f, u.edge.alias));
      return;
    }
    return;
  }
  const char* hint =
      f == "esc" ? " (a `{{ ... }}` hole calls it -- add `use html`, or declare your own `fn "
                   "esc(t: Text) -> Text`)"
                 : "";
  report(cx, code_unknown_name, callee.pos,
         fmt("unknown function `%s` — not a declared fn, a variant or a builtin%s", f, hint));
}

void unknown_method(CheckContext& cx, const Expr& callee, const Typ& recv, size_t extensions) {
  std::string_view m = callee.field.name.sv();
  std::string t = long_label(recv);
  if (extensions > 1) {
    report(cx, code_unknown_method, callee.pos,
           fmt("`%s` has no method `%s`, and more than one `using` extension `%s` takes it — "
               "call the one meant as a plain function",
               t, m, m));
    return;
  }
  report(cx, code_unknown_method, callee.pos, fmt("`%s` has no method `%s`", t, m));
}

void static_on_instance(CheckContext& cx, const Expr& callee, std::string_view cls) {
  std::string_view m = callee.field.name.sv();
  report(cx, code_unknown_method, callee.pos,
         fmtv("`%s` is a `static fn` — call it as `%s.%s(...)`, not on an instance", {m, cls, m}));
}

void call_arity(CheckContext& cx, const Expr& call, std::string_view callee, size_t expected,
                size_t given) {
  if (expected == given) return;
  const Expr& at = *call.call.callee;
  report(cx, code_arity, at.pos,
         fmtv("`%s` takes %d argument(s), given %d",
              {callee, std::to_string(expected), std::to_string(given)}));
}

// The receiver of `recv.m(...)` when it is a bare name with no local type: a
// class (its static fn), a used module or a library namespace (a member).
void named_receiver(CheckContext& cx, const Expr& call) {
  const Expr& callee = *call.call.callee;
  const Expr& recv = *callee.field.obj;
  std::string_view r = recv.ident.sv();
  std::string_view m = callee.field.name.sv();
  size_t given = call.call.args.size();
  if (cx.decl.find(r)) return;
  if (const ClassInfo* c = class_of(cx, r)) {
    const MethodInfo* sm = static_method_of(*cx.env, r, m);
    if (!sm)
      report(cx, code_unknown_method, callee.pos,
             fmt(method_of(*c, m) ? "`%s.%s` is an instance method — call it on a `%s` value"
                                  : "`%s` has no static fn `%s`",
                 r, m, r));
    return;
  }
  // A used module's function has its arity and arguments checked with the
  // other calls (check_call).
  for (const UsedModule& u : cx.scope.used) {
    if (u.edge.alias != r || !u.env) continue;
    if (!u.env->fns.count(m))
      report(cx, code_unknown_name, callee.pos,
             fmtv("call to `%s.%s`, which is not a declared fn in module `%s`", {r, m, u.module}));
    return;
  }
  // Any other name may be the alias of a `use` whose module is missing,
  // which the module checks report (KS-E216).
  if (!is_stdlib_module(r)) return;
  if (r == "json" && (m == "encode" || m == "decode")) {
    call_arity(cx, call, fmt("json.%s", m), 1, given);
    if (m == "decode" && cx.as_operand != &call)
      report(cx, code_builtin_form, callee.pos,
             "`json.decode(text)` needs a target type — write `json.decode(text) as T`, whose "
             "result is `?T`");
    return;
  }
  const StdlibMember* row = stdlib_member(r, m);
  if (!row) {
    report(cx, code_unknown_name, callee.pos,
           fmt("stdlib module `%s` has no member `%s`", r, m));
    return;
  }
  call_arity(cx, call, fmt("%s.%s", r, m), static_cast<size_t>(row->arity), given);
}

const FnInfo* alias_fn_of(CheckContext& cx, std::string_view alias, std::string_view m) {
  if (cx.decl.find(alias) || class_of(cx, alias)) return nullptr;
  for (const UsedModule& u : cx.scope.used) {
    if (u.edge.alias != alias || !u.env) continue;
    auto f = u.env->fns.find(m);
    return f == u.env->fns.end() ? nullptr : &f->second;
  }
  return nullptr;
}

void unknown_ctor_field(CheckContext& cx, const Expr& ctor, const Ast::FieldInit& field) {
  report(cx, code_unknown_field, field.pos,
         fmt("unknown field `%s` on `%s`", field.name.sv(), ctor.ctor->cls.sv()));
}

void interp_kind(CheckContext& cx, const Expr& interp, const CheckedTyp& r) {
  OptTyp t = known_typ(cx, *interp.inner, r);
  if (!t) return;
  const Typ& u = unwrap_nullable(*t);
  if (u.is_named("Text") || u.is_named("Int") || u.is_named("Float")) return;
  report(cx, code_mismatch, interp.pos,
         fmt("cannot interpolate a value of type `%s` in \"${...}\" — only Text, Int, and Float "
             "are supported",
             long_label(u)));
}

void jump_outside_loop(CheckContext& cx, const Ast::Stmt& s) {
  if (cx.loops > 0) return;
  report(cx, code_jump_outside_loop, s.pos,
         fmt("`%s` outside of a loop", s.kind == Ast::StmtKind::Break ? "break" : "continue"));
}

}  // namespace Types
