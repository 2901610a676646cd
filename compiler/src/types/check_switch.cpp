// check_switch.cpp — Switch typing: case values against a union subject
// (variants, payload patterns) or another subject (variant names, scalar
// against text), the placement of `default` (KS-W203), exhaustiveness
// (KS-E208), payload bindings and the agreement of arm values. A switch does
// not narrow its subject.
#include <unordered_map>
#include <unordered_set>

#include "types/check.h"
#include "ks_image.h"

namespace Types {

using Ast::Expr;
using Ast::ExprKind;

ReprKind repr_kind(const SymbolEnv& env, const Typ& t) {
  switch (ksb_kind_of_typ(env, t)) {
    case SCALAR: return ReprKind::Scalar;
    case TEXT: return ReprKind::Text;
    case FLOAT: return ReprKind::Float;
    case BYTES: return ReprKind::Bytes;
    default: return ReprKind::Other;
  }
}

// The variants of one union by name, for one switch: big unions are indexed
// once so that matching every case value stays linear in the arms.
struct VariantIndex {
  const UnionInfo* u = nullptr;
  std::unordered_map<std::string_view, const VariantInfo*> by_name;  // big unions only

  void build(const UnionInfo* un) {
    u = un;
    by_name.clear();
    if (!u || u->variants.size() <= 8) return;
    by_name.reserve(u->variants.size());
    for (const VariantInfo& v : u->variants) by_name.emplace(v.name, &v);  // first wins
  }
  const VariantInfo* find(std::string_view name) const {
    if (!u) return nullptr;
    if (!by_name.empty()) {
      auto it = by_name.find(name);
      return it == by_name.end() ? nullptr : it->second;
    }
    for (const VariantInfo& v : u->variants)
      if (v.name == name) return &v;
    return nullptr;
  }
};

// The name of a bare-name case value or of a called bare name; empty otherwise.
static std::string_view case_name(const Expr& v) {
  if (v.kind == ExprKind::Ident) return v.ident.sv();
  return bare_callee(v);
}

// Case values against a union subject: variants and payload patterns.
static void union_cases(CheckContext& cx, const UnionInfo& u, const VariantIndex& vx,
                        Ast::Span<Ast::Arm> arms) {
  for (const Ast::Arm& arm : arms) {
    for (const Expr* vp : arm.values) {
      const Expr& v = *vp;
      std::string_view callee = bare_callee(v);
      if (!callee.empty()) {
        const VariantInfo* vi = vx.find(callee);
        if (!vi) {
          report(cx, code_mismatch, v.pos,
                 fmt("`%s` is not a variant of union `%s`", callee, u.name));
          continue;
        }
        auto args = v.call.args;
        bool plain = true;
        for (const Expr* a : args)
          if (a->kind != ExprKind::Ident) plain = false;
        if (args.size() != vi->payload.size())
          report(cx, code_arity, v.pos,
                 fmtv("pattern for `%s` binds %d payload field(s), but `%s` declares %d",
                      {callee, std::to_string(args.size()), callee,
                       std::to_string(vi->payload.size())}));
        else if (!plain)
          report(cx, code_arity, v.pos,
                 fmt("pattern for `%s` must bind plain names — payload fields are bound "
                     "positionally, never matched by value",
                     callee));
        else if (arm.values.size() > 1)
          report(cx, code_arity, v.pos,
                 fmt("a payload-binding pattern (`%s(...)`) must be its arm's only value", callee));
      } else if (v.kind == ExprKind::Ident) {
        if (!vx.find(v.ident.sv()))
          report(cx, code_mismatch, v.pos,
                 fmt("`%s` is not a variant of union `%s`", v.ident.sv(), u.name));
      } else {
        report(cx, code_mismatch, v.pos,
               fmt("switch over union `%s` matches variants — this case value is not one", u.name));
      }
    }
  }
}

// Case values against any other subject of known type.
static void other_cases(CheckContext& cx, const Typ& st, Ast::Span<Ast::Arm> arms) {
  for (const Ast::Arm& arm : arms) {
    for (const Expr* vp : arm.values) {
      const Expr& v = *vp;
      check_expr(cx, v);
      std::string_view n = case_name(v);
      if (!n.empty() && !cx.decl.find(n)) {
        if (VariantRef vr = find_variant(*cx.env, n))
          report(cx, code_mismatch, v.pos,
                 fmt("`%s` is a variant of union `%s`, but the switch subject has type `%s`", n,
                     vr.un->name, typ_label(st)));
      }
      if (OptTyp vt = conf_of(cx, v)) {
        // A case is compared with the subject by the subject's kind: a value
        // of another type (a Text against an Int, Float or Bool subject, an
        // Int against a Float) would be compared as something it is not.
        if (kinds_clash(*cx.env, st, *vt) || scalar_clash(*cx.env, st, *vt))
          report(cx, code_mismatch, v.pos,
                 fmt("switch case value has type `%s`, but the switch subject has type `%s`",
                     typ_label(*vt), typ_label(st)));
      }
    }
  }
}

// One arm's value: its bindings and body, with the maps rolled back after.
struct ArmValue {
  Typ ty;
  Ast::Pos pos;
  bool nil = false;  // the arm's value is the `nil` literal
};

static ArmValue arm_value(CheckContext& cx, const VariantIndex& binding, const Ast::Arm& arm,
                          bool as_expr) {
  size_t md = cx.decl.mark(), mc = cx.conf.mark();
  if (binding.u && arm.values.size() == 1) {
    const Expr& v = *arm.values[0];
    std::string_view callee = bare_callee(v);
    if (!callee.empty()) {
      const VariantInfo* vi = binding.find(callee);
      if (vi && v.call.args.size() == vi->payload.size()) {
        for (size_t i = 0; i < v.call.args.size(); ++i) {
          const Expr& a = *v.call.args[i];
          if (a.kind != ExprKind::Ident) continue;
          const Typ& t = field_typ(cx, *vi->payload[i].second);
          cx.decl.set(a.ident.sv(), t);
          cx.conf.set(a.ident.sv(), t);
        }
      }
    }
  }
  size_t em = cx.ended.size();
  BodyValue bv = check_body_value(cx, arm.body, as_expr);
  leave_block(cx, arm.body, em);
  cx.decl.undo(md);
  cx.conf.undo(mc);
  if (bv.empty) return ArmValue{Typ::void_(), arm.pos};
  if (!bv.has_value) return ArmValue{Typ::void_(), bv.pos};
  // A call's checked type says nothing about its value: its confident type
  // decides when it is known.
  return ArmValue{bv.confident ? *bv.confident : bv.checked.ty, bv.pos, bv.checked.is_nil};
}

CheckedTyp check_switch(CheckContext& cx, bool as_expr, const Expr& subject,
                        Ast::Span<Ast::Arm> arms) {
  const SymbolEnv& env = *cx.env;
  CheckedTyp sub = check_expr(cx, subject);
  OptTyp sc = conf_of(cx, subject);
  const UnionInfo* un = nullptr;
  const UnionInfo* nullable_un = nullptr;
  if (sc && sc->is_named()) {
    auto it = env.unions.find(sc->name);
    if (it != env.unions.end()) un = &it->second;
  } else if (sc && sc->is_nullable()) {
    const Typ& u = unwrap_nullable(*sc);
    if (u.is_named()) {
      auto it = env.unions.find(u.name);
      if (it != env.unions.end()) nullable_un = &it->second;
    }
  }

  if (nullable_un) {
    for (const Ast::Arm& arm : arms)
      for (const Expr* vp : arm.values) {
        std::string_view n = case_name(*vp);
        if (!n.empty() && find_variant(env, n))
          report(cx, code_mismatch, vp->pos,
                 fmt("`%s` can never match here — the subject is `?%s`, which may be nil and is "
                     "not narrowed by `switch`; handle the nil case first (forced `?T` handling "
                     "arrives with Task 6)",
                     n, nullable_un->name));
      }
  }
  if (OptTyp kt = known_typ(cx, subject, sub); kt && unwrap_nullable(*kt).is_named("Bytes")) {
    bool by_value = false;
    for (const Ast::Arm& arm : arms)
      for (const Expr* vp : arm.values) by_value = by_value || vp->kind != ExprKind::Nil;
    if (by_value) report_bytes_compare(cx, "switch", subject.pos);
  }
  VariantIndex vx;
  vx.build(un ? un : nullable_un);
  if (un)
    union_cases(cx, *un, vx, arms);
  else if (sc)
    other_cases(cx, *sc, arms);

  const Ast::Arm* first_default = nullptr;
  bool marked = false;
  for (const Ast::Arm& arm : arms) {
    if (arm.is_default) {
      if (!first_default) first_default = &arm;
    } else if (first_default) {
      marked = true;
    }
  }
  if (marked)
    warn(cx, code_default_order, first_default->pos,
         "`default` is not the last arm -- a `case` written after it still matches (this compiler "
         "evaluates `default` last regardless of source position), which reads as dead code");

  if (first_default) cx.total_switches.insert(arms.ptr);
  if (!first_default) {
    if (un) {
      std::string missing;
      std::unordered_set<std::string_view> covered;
      for (const Ast::Arm& arm : arms)
        for (const Expr* vp : arm.values) covered.insert(case_name(*vp));
      for (const VariantInfo& v : un->variants) {
        if (covered.count(v.name)) continue;
        if (!missing.empty()) missing += ", ";
        missing += v.name;
      }
      if (missing.empty()) cx.total_switches.insert(arms.ptr);
      if (!missing.empty())
        report(cx, code_switch_default, subject.pos,
               fmt("switch over `%s` has no `default` arm and does not cover: %s", un->name,
                   missing));
    } else {
      report(cx, code_switch_default, subject.pos,
             fmt("switch over `%s` has no `default` arm", typ_label(sub.ty)));
    }
  }

  std::vector<ArmValue> values;
  values.reserve(arms.size());
  size_t em = cx.ended.size();
  for (const Ast::Arm& arm : arms) values.push_back(arm_value(cx, vx, arm, as_expr));
  // Each arm starts from the state before the switch; what any of them
  // un-narrowed is un-narrowed after it.
  reapply_ends(cx, em);

  if (values.empty()) return CheckedTyp{Typ::void_(), false};
  if (!as_expr) return CheckedTyp{values[0].ty, false};
  // A `nil` arm takes the type of the others, and makes the switch's
  // value possibly nil.
  size_t ref = 0;
  while (ref + 1 < values.size() && values[ref].nil) ++ref;
  bool any_nil = false;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].nil) {
      any_nil = true;
      continue;
    }
    if (i > ref && !one_type(env, values[ref].ty, values[i].ty))
      report(cx, code_mismatch, values[i].pos,
             fmt("switch arm yields `%s`, but the switch's type is `%s` (from an earlier arm)",
                 typ_label(values[i].ty), typ_label(values[ref].ty)));
  }
  if (any_nil && !values[ref].nil && !values[ref].ty.is_nullable() && !values[ref].ty.is_void())
    return CheckedTyp{Typ::nullable(values[ref].ty), false};
  return CheckedTyp{values[ref].ty, values[ref].nil};
}

CheckedTyp typecheck_switch(CheckContext& cx, bool as_expr, const LocalMap& declared,
                            const LocalMap& confident, const Expr& subject,
                            Ast::Span<Ast::Arm> arms) {
  LocalMap sd = cx.decl.snapshot(), sc = cx.conf.snapshot();
  cx.decl.load(declared);
  cx.conf.load(confident);
  CheckedTyp r = check_switch(cx, as_expr, subject, arms);
  cx.decl.load(sd);
  cx.conf.load(sc);
  return r;
}

}  // namespace Types
