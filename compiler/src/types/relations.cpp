// relations.cpp — Relations between checker types: equality with record
// shapes, interface conformance, nil facts of conditions and the narrowing
// of local maps, builtin argument requirements (KS-E209) and reachability
// of garbage-collected classes.
#include <cstdio>

#include "types/types.h"

namespace Types {

// KS-E209: a builtin called with the wrong number or kind of arguments.
//   print(1, 2)          -> builtin `print` takes 1 argument(s), given 2
//   substr("a", 1.5, 2)  -> builtin `substr` expects Int, got `Float`
static constexpr const char* builtin_arg_code = "KS-E209";

const Typ& unwrap_nullable(const Typ& t) {
  const Typ* p = &t;
  while (p->kind == TypKind::TNullable) p = p->inner.get();
  return *p;
}

bool is_nullable(const Typ& t) { return t.kind == TypKind::TNullable; }

bool record_shapes_equal(const SymbolEnv& env, std::string_view a, std::string_view b) {
  auto ia = env.classes.find(a);
  auto ib = env.classes.find(b);
  if (ia == env.classes.end() || ib == env.classes.end()) return false;
  const ClassInfo& ca = ia->second;
  const ClassInfo& cb = ib->second;
  if (!ca.is_typedef || !cb.is_typedef) return false;
  if (ca.fields.size() != cb.fields.size()) return false;
  for (size_t i = 0; i < ca.fields.size(); ++i) {
    if (ca.fields[i].name != cb.fields[i].name) return false;
    const Ast::FieldTy* ta = ca.fields[i].ty;
    const Ast::FieldTy* tb = cb.fields[i].ty;
    if (!ta || !tb) {
      if (ta != tb) return false;
      continue;
    }
    if (!field_ty_equal(*ta, *tb)) return false;
  }
  return true;
}

bool typ_equal(const SymbolEnv& env, const Typ& a, const Typ& b) {
  if (a == b) return true;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TypKind::TNamed: return record_shapes_equal(env, a.name, b.name);
    case TypKind::TNullable:
    case TypKind::TMulti: return typ_equal(env, *a.inner, *b.inner);
    case TypKind::TMap:
      return typ_equal(env, *a.inner, *b.inner) && typ_equal(env, *a.value, *b.value);
    case TypKind::TVoid:
    case TypKind::TRef:
    case TypKind::TActor: return false;
  }
  return false;
}

// Both absent, or the same type once written forms are read as types.
static bool same_written(const Ast::FieldTy* a, const Ast::FieldTy* b) {
  if (!a || !b) return a == b;
  return typ_of_field_ty(*a) == typ_of_field_ty(*b);
}

// The same parameters (types and conventions) and result.
static bool same_shape(const std::vector<ParamInfo>& ap, const Ast::FieldTy* ar, const std::vector<ParamInfo>& bp,
                       const Ast::FieldTy* br) {
  if (ap.size() != bp.size() || !same_written(ar, br)) return false;
  for (size_t i = 0; i < ap.size(); ++i)
    if (ap[i].conv != bp[i].conv || !same_written(ap[i].ty, bp[i].ty)) return false;
  return true;
}

bool method_meets_sig(const MethodInfo& m, const SigInfo& s) {
  return !m.is_static && same_shape(m.params, m.ret, s.params, s.ret);
}

bool iface_covers(const InterfaceInfo& given, const InterfaceInfo& want) {
  for (const auto& s : want.sigs) {
    const SigInfo* g = sig_of(given, s.name);
    if (!g || !same_shape(g->params, g->ret, s.params, s.ret)) return false;
  }
  return true;
}

std::optional<std::string> class_satisfies(const ClassInfo& cls, const InterfaceInfo& iface) {
  for (const auto& s : iface.sigs) {
    const MethodInfo* m = method_of(cls, s.name);
    if (!m || !method_meets_sig(*m, s)) return s.name;
  }
  return std::nullopt;
}

// The bare name compared with `nil` by `l op r`, when there is one.
static const Ast::Str* nil_compared_name(const Ast::Expr& l, const Ast::Expr& r) {
  if (l.kind == Ast::ExprKind::Nil && r.kind == Ast::ExprKind::Ident) return &r.ident;
  if (r.kind == Ast::ExprKind::Nil && l.kind == Ast::ExprKind::Ident) return &l.ident;
  return nullptr;
}

static void append(std::vector<std::string>& to, std::vector<std::string>&& from) {
  for (auto& s : from) to.push_back(std::move(s));
}

NilFacts nil_facts(const Ast::Expr& cond) {
  NilFacts f;
  if (cond.kind != Ast::ExprKind::Binary) return f;
  const Ast::ExprBinary& b = cond.binary;
  switch (b.op) {
    case Ast::BinOp::Eq:
      if (const Ast::Str* n = nil_compared_name(*b.lhs, *b.rhs)) f.else_names.push_back(n->str());
      break;
    case Ast::BinOp::Neq:
      if (const Ast::Str* n = nil_compared_name(*b.lhs, *b.rhs)) f.then_names.push_back(n->str());
      break;
    case Ast::BinOp::And:
      // Long `and` chains nest to the left: the walk follows the left spine
      // iteratively and recurses only into right operands.
      {
        std::vector<const Ast::Expr*> rights;
        const Ast::Expr* e = &cond;
        while (e->kind == Ast::ExprKind::Binary && e->binary.op == Ast::BinOp::And) {
          rights.push_back(e->binary.rhs);
          e = e->binary.lhs;
        }
        append(f.then_names, nil_facts(*e).then_names);
        for (size_t i = rights.size(); i-- > 0;) append(f.then_names, nil_facts(*rights[i]).then_names);
      }
      break;
    case Ast::BinOp::Or: {
      std::vector<const Ast::Expr*> rights;
      const Ast::Expr* e = &cond;
      while (e->kind == Ast::ExprKind::Binary && e->binary.op == Ast::BinOp::Or) {
        rights.push_back(e->binary.rhs);
        e = e->binary.lhs;
      }
      append(f.else_names, nil_facts(*e).else_names);
      for (size_t i = rights.size(); i-- > 0;) append(f.else_names, nil_facts(*rights[i]).else_names);
      break;
    }
    default: break;
  }
  return f;
}

LocalMap narrow_env(const std::vector<std::string>& names, LocalMap m) {
  for (const auto& n : names) {
    auto it = m.find(n);
    if (it == m.end() || !it->second.is_nullable()) continue;
    Typ inner = *it->second.inner;
    it->second = std::move(inner);
  }
  return m;
}

LocalMap unnarrow_env(const std::vector<std::string>& names, const LocalMap& earlier,
                      LocalMap current) {
  for (const auto& n : names) {
    auto it = earlier.find(n);
    if (it == earlier.end()) continue;
    current.insert_or_assign(n, it->second);
  }
  return current;
}

bool is_scalar_shaped(std::string_view name) {
  return name == "Int" || name == "Bool" || name == "Timestamp" || name == "Id";
}

bool matches_req(int req, const Typ& t0) {
  const Typ& t = unwrap_nullable(t0);
  switch (req) {
    case REQ_TEXT: return t.is_named("Text");
    // A Bool is no number: `print_int(true)` would print its bits.
    case REQ_INTLIKE: return t.is_named() && is_scalar_shaped(t.name) && t.name != "Bool";
    case REQ_FLOAT: return t.is_named("Float");
    case REQ_BYTES: return t.is_named("Bytes");
    case REQ_MULTI: return t.is_multi();
    case REQ_MAP: return t.is_map();
    case REQ_CONTAINER: return t.is_multi() || t.is_map();
    default: return true;
  }
}

void check_builtin_call(const std::string& file, Diag::Collector& diag, std::string_view name,
                        Ast::Pos call_pos, const std::vector<const Ast::Expr*>& args,
                        const std::vector<OptTyp>& arg_types) {
  const BuiltinSig* sig = builtin_sig(name);
  if (!sig) return;
  char buf[256];
  if ((int)args.size() != sig->arity) {
    snprintf(buf, sizeof buf, "builtin `%.*s` takes %d argument(s), given %d", (int)name.size(),
             name.data(), sig->arity, (int)args.size());
    diag.add(Diag::error(builtin_arg_code, file, call_pos.line, call_pos.col, buf));
    return;
  }
  for (size_t i = 0; i < args.size() && i < sig->reqs.size(); ++i) {
    if (i >= arg_types.size() || !arg_types[i]) continue;
    if (matches_req(sig->reqs[i], *arg_types[i])) continue;
    std::string msg = "builtin `" + std::string(name) + "` expects " + req_label(sig->reqs[i]) +
                      ", got `" + typ_label(*arg_types[i]) + "`";
    diag.add(Diag::error(builtin_arg_code, file, args[i]->pos.line, args[i]->pos.col,
                         std::move(msg)));
  }
}

// A walk over the types a value of one type holds: a class's fields, a
// union's payload fields, through `?`, multis, backlinks and map values
// (`ref` and `actor` fields hold a number, no value of the named type).
// `name_hit` is asked for every type name met, `field_hit` for every
// written field type; either ends the walk with true. Each name is
// visited once, which also ends cycles.
struct Reach {
  const SymbolEnv& env;
  bool (*name_hit)(const SymbolEnv&, std::string_view);
  bool (*field_hit)(const Ast::FieldTy&);
  StringSet visited;
};

static bool reach_name(Reach& r, std::string_view name);

static bool reach_field(Reach& r, const Ast::FieldTy& ft) {
  if (r.field_hit && r.field_hit(ft)) return true;
  Typ t = typ_of_field_ty(ft);  // ft may be a Backlink: typed as the multi of its class
  const Typ& u = unwrap_nullable(t);
  if (u.is_named()) return reach_name(r, u.name);
  if (u.is_multi() && u.elem().is_named()) return reach_name(r, u.elem().name);
  if (u.is_map() && u.val().is_named()) return reach_name(r, u.val().name);
  return false;
}

static bool reach_name(Reach& r, std::string_view name) {
  if (r.visited.count(name)) return false;
  if (r.name_hit && r.name_hit(r.env, name)) return true;
  r.visited.emplace(name);
  auto c = r.env.classes.find(name);
  if (c != r.env.classes.end()) {
    for (const auto& f : c->second.fields)
      if (f.ty && reach_field(r, *f.ty)) return true;
    return false;
  }
  auto u = r.env.unions.find(name);
  if (u != r.env.unions.end()) {
    for (const auto& v : u->second.variants)
      for (const auto& p : v.payload)
        if (p.second && reach_field(r, *p.second)) return true;
  }
  return false;
}

bool contains_traced(const SymbolEnv& env, std::string_view name) {
  Reach r{env, is_gc_class, nullptr, {}};
  return reach_name(r, name);
}

bool contains_actor(const SymbolEnv& env, std::string_view name) {
  Reach r{env, nullptr, [](const Ast::FieldTy& ft) {
            const Ast::FieldTy* u = &ft;
            while (u->kind == Ast::FieldTyKind::Nullable && u->inner) u = u->inner;
            return u->kind == Ast::FieldTyKind::Actor;
          }, {}};
  return reach_name(r, name);
}

bool contains_union(const SymbolEnv& env, std::string_view name) {
  Reach r{env, [](const SymbolEnv& e, std::string_view n) { return e.unions.count(n) != 0; },
          nullptr, {}};
  return reach_name(r, name);
}

bool contains_table_row(const SymbolEnv& env, std::string_view name) {
  Reach r{env, [](const SymbolEnv& e, std::string_view n) {
            auto c = e.classes.find(n);
            return c != e.classes.end() && c->second.table;
          }, nullptr, {}};
  return reach_name(r, name);
}

}  // namespace Types
