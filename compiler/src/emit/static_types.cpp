// static_types.cpp — The emitter's static type of an expression: a written
// type or none, the checker's recorded type where it has one, else from the
// expression, the method's locals and the program's tables. Memoised per node (each node sits at one program point), so long
// operator chains stay linear.
#include "emit/emit_impl.h"

namespace Emit::detail {

FnTarget resolve_fn(Ctx& c, const Expr& call, std::string_view name) {
  Types::ResolvedFn r = Types::resolve_call_fn(c.v.scope, c.st.modules, call.id, name);
  if (r) return FnTarget{r.fn, free_fn_key(c.st, r.module, name)};
  // Only a file outside every module table sees the program's functions
  // directly; elsewhere a function the file's module neither declares nor
  // takes `pub` from a used module is not this call's callee (the checker
  // typed it as the variant or builtin of that name, or refused it).
  if (c.v.scope.own) return FnTarget{};
  auto it = c.st.syms.fns.find(name);
  if (it != c.st.syms.fns.end()) return FnTarget{&it->second, std::string(name)};
  return FnTarget{};
}

const FieldTy* builtin_ret(Ctx& c, std::string_view name, const FieldTy* first,
                           const FieldTy* second) {
  if (name == "call") {
    // The reply type of the `receive` method that takes the message.
    const FieldTy* m = unwrap(second);
    if (!m || m->kind != FieldTyKind::Named) return nullptr;
    return ty_of_typ(c.st, Types::call_reply_typ(c.st.syms.classes, m->name));
  }
  Types::OptTyp a;
  if (first) a = Types::typ_of_field_ty(*first);
  return ty_of_typ(c.st, Types::builtin_confident_ret(name, a));
}

const FieldTy* binding_ty_of_arm(Ctx& c, const Expr& subject, const Ast::Arm& arm,
                                 std::string_view name) {
  const FieldTy* st = unwrap(ty_of_expr(c, subject));
  if (!st || st->kind != FieldTyKind::Named) return nullptr;
  auto u = c.st.syms.unions.find(st->name.sv());
  if (u == c.st.syms.unions.end() || !u->second.has_payload) return nullptr;
  if (arm.values.size() != 1) return nullptr;
  const Expr& v = *arm.values[0];
  if (v.kind != ExprKind::Call || v.call.callee->kind != ExprKind::Ident) return nullptr;
  const Types::VariantInfo* var = nullptr;
  for (const auto& x : u->second.variants)
    if (x.name == v.call.callee->ident) var = &x;
  if (!var || var->payload.size() != v.call.args.size()) return nullptr;
  for (size_t k = 0; k < v.call.args.size(); ++k) {
    const Expr& a = *v.call.args[k];
    if (a.kind == ExprKind::Ident && a.ident == name) return var->payload[k].second;
  }
  return nullptr;
}

// The type of a block's value (its last statement when that is an
// expression), with the block's own `let`s bound on the way; the caller
// binds what the block sees first and drops the additions after.
static const FieldTy* block_value_ty(Ctx& c, Ast::Span<const Stmt*> body) {
  if (!Ast::block_value(body)) return nullptr;
  ++c.peek;
  for (size_t k = 0; k + 1 < body.size(); ++k) {
    const Stmt& s = *body[k];
    if (s.kind != StmtKind::Let) continue;
    const FieldTy* t = s.let.ty ? s.let.ty : ty_of_expr(c, *s.let.value);
    if (t) c.locals.push_back(Local{s.let.name.str(), -1, t, 0});
  }
  const FieldTy* t = ty_of_expr(c, *body.back()->expr);
  --c.peek;
  return t;
}

// The type of one switch arm's value, its payload bindings in scope.
static const FieldTy* arm_value_ty(Ctx& c, const Expr& subject, const Ast::Arm& arm) {
  size_t mark = c.locals.size();
  if (arm.values.size() == 1 && arm.values[0]->kind == ExprKind::Call) {
    for (const Expr* a : arm.values[0]->call.args) {
      if (a->kind != ExprKind::Ident) continue;
      if (const FieldTy* b = binding_ty_of_arm(c, subject, arm, a->ident))
        c.locals.push_back(Local{a->ident.str(), -1, b, 0});
    }
  }
  const FieldTy* t = block_value_ty(c, arm.body);
  c.locals.resize(mark);
  return t;
}

static const FieldTy* field_read_ty(Ctx& c, const Expr& e) {
  const FieldTy* o = unwrap(ty_of_expr(c, *e.field.obj));
  if (!o || (o->kind != FieldTyKind::Named && o->kind != FieldTyKind::Ref)) return nullptr;
  auto cls = class_of_name(c.st, o->name);
  if (!cls) return nullptr;
  if (auto f = field_of(c.st, *cls, e.field.name)) return f->ty;
  for (const auto& b : c.st.classes[*cls].backlinks)
    if (b.field == e.field.name) return multi_ty(c.st, b.target_class);
  return nullptr;
}

static const FieldTy* call_ty(Ctx& c, const Expr& e) {
  const Expr& callee = *e.call.callee;
  if (callee.kind == ExprKind::Ident) {
    std::string_view f = callee.ident;
    FnTarget t = resolve_fn(c, e, f);
    if (t.fn) return t.fn->ret;
    if (auto v = Types::find_variant(c.st.syms, f)) return named_ty(c.st, v.un->name);
    if (is_builtin_name(f)) {
      const FieldTy* a0 = e.call.args.size() > 0 ? ty_of_expr(c, *e.call.args[0]) : nullptr;
      const FieldTy* a1 =
          f == "call" && e.call.args.size() > 1 ? ty_of_expr(c, *e.call.args[1]) : nullptr;
      return builtin_ret(c, f, a0, a1);
    }
    return nullptr;
  }
  if (callee.kind != ExprKind::Field) return nullptr;
  const Expr& r = *callee.field.obj;
  std::string_view m = callee.field.name;
  const FieldTy* rt = ty_of_expr(c, r);
  if (rt) {
    const FieldTy* u = unwrap(rt);
    if (!u || u->kind != FieldTyKind::Named) return nullptr;
    if (const Types::MethodInfo* mi = class_method(c.st, u->name, m)) return mi->ret;
    auto ie = c.st.syms.interfaces.find(u->name.sv());
    if (ie != c.st.syms.interfaces.end())
      if (const Types::SigInfo* s = Types::sig_of(ie->second, m)) return s->ret;
    return nullptr;
  }
  if (r.kind != ExprKind::Ident) return nullptr;
  if (const Types::MethodInfo* sm = static_method(c.st, r.ident, m)) return sm->ret;
  const Types::UseEdge* edge = use_edge_for(c.st, c.file, r.ident);
  bool stdlib = edge ? edge->is_stdlib : Types::is_stdlib_module(r.ident);
  if (!edge && !stdlib) return nullptr;
  if (stdlib) {
    const Types::StdlibMember* mem = Types::stdlib_member(r.ident, m);
    return mem ? ty_of_typ(c.st, mem->result) : nullptr;
  }
  auto mod = c.st.modules.find(Types::path_str(edge->path));
  if (mod == c.st.modules.end()) return nullptr;
  auto fn = mod->second.fns.find(m);
  return fn == mod->second.fns.end() ? nullptr : fn->second.ret;
}

static const FieldTy* compute_ty(Ctx& c, const Expr& e) {
  State& st = c.st;
  switch (e.kind) {
    case ExprKind::IntLit: return named_ty(st, "Int");
    case ExprKind::FloatLit: return named_ty(st, "Float");
    case ExprKind::StrLit: return named_ty(st, "Text");
    case ExprKind::BoolLit: return named_ty(st, "Bool");
    case ExprKind::Ident: {
      if (const Local* l = find_local(c, e.ident)) return l->ty;
      if (auto v = Types::find_variant(st.syms, e.ident)) return named_ty(st, v.un->name);
      return nullptr;
    }
    case ExprKind::Field: return field_read_ty(c, e);
    case ExprKind::Index: {
      const FieldTy* t = unwrap(ty_of_expr(c, *e.index.obj));
      if (!t) return nullptr;
      if (t->kind == FieldTyKind::Multi) return named_ty(st, t->name);
      if (t->kind == FieldTyKind::Map) return named_ty(st, t->name2);
      return nullptr;
    }
    case ExprKind::Call: return call_ty(c, e);
    case ExprKind::Unary:
      if (e.unary.op == Ast::UnOp::Not) return named_ty(st, "Bool");
      return ty_of_expr(c, *e.unary.operand);
    case ExprKind::Binary:
      switch (e.binary.op) {
        case Ast::BinOp::Add: case Ast::BinOp::Sub: case Ast::BinOp::Mul:
        case Ast::BinOp::Div: case Ast::BinOp::Mod: {
          const FieldTy* l = ty_of_expr(c, *e.binary.lhs);
          return l ? l : named_ty(st, "Int");
        }
        case Ast::BinOp::Concat: return named_ty(st, "Text");
        case Ast::BinOp::BitAnd: case Ast::BinOp::BitOr: case Ast::BinOp::BitXor:
        case Ast::BinOp::Shl: case Ast::BinOp::Shr:
          return named_ty(st, "Int");
        default: return named_ty(st, "Bool");
      }
    case ExprKind::Ctor: return named_ty(st, e.ctor->cls);
    case ExprKind::Insert: case ExprKind::Delete: return named_ty(st, "Int");
    case ExprKind::Interp: return named_ty(st, "Text");
    case ExprKind::Switch: {
      // The first arm whose value has a type gives the switch's. An arm's
      // payload bindings and `let`s are not in scope yet: they are bound for
      // the look-ahead, which is not memoised.
      for (const Ast::Arm& arm : e.switch_.arms) {
        if (const FieldTy* t = arm_value_ty(c, *e.switch_.subject, arm)) return t;
      }
      return nullptr;
    }
    case ExprKind::Spawn: {
      const Types::MethodInfo* m = class_method(st, e.ctor->cls, "receive");
      if (!m || m->params.size() != 1 || !m->params[0].ty ||
          m->params[0].ty->kind != FieldTyKind::Named)
        return nullptr;
      return actor_ty(st, m->params[0].ty->name);
    }
    case ExprKind::List: {
      if (e.items.empty()) return nullptr;
      const FieldTy* t = ty_of_expr(c, *e.items[0]);
      if (!t || t->kind != FieldTyKind::Named) return nullptr;
      return multi_ty(st, t->name);
    }
    case ExprKind::As: return nullable_ty(st, e.as.ty);
    case ExprKind::Try: {
      if (const FieldTy* t = ty_of_expr(c, *e.try_->expr)) return t;
      const auto& h = e.try_->handler;
      if (h.empty()) return nullptr;
      size_t mark = c.locals.size();
      c.locals.push_back(Local{e.try_->var.str(), -1, named_ty(st, Types::error_record_name), 0});
      const FieldTy* t = block_value_ty(c, h);
      c.locals.resize(mark);
      return t;
    }
    case ExprKind::Query: {
      const Ast::Query& q = *e.query;
      const FieldTy* sel = nullptr;
      // The element type is the select expression's type with the variable
      // bound to the source's element type.
      const FieldTy* elem = nullptr;
      if (q.source.kind == Ast::QuerySourceKind::Table) {
        elem = named_ty(st, q.source.table);
      } else if (q.source.expr) {
        const FieldTy* s = unwrap(ty_of_expr(c, *q.source.expr));
        if (s && s->kind == FieldTyKind::Multi) elem = named_ty(st, s->name);
      }
      if (elem && q.select) {
        c.locals.push_back(Local{q.var.str(), -1, elem, 0});
        ++c.peek;
        sel = ty_of_expr(c, *q.select);
        --c.peek;
        c.locals.pop_back();
      }
      const FieldTy* u = unwrap(sel);
      if (u && u->kind == FieldTyKind::Named) return multi_ty(st, u->name);
      return multi_ty(st, "Int");
    }
    case ExprKind::Nil: case ExprKind::EmptyMap: case ExprKind::DbStub:
      return nullptr;
  }
  return nullptr;
}

// The checker's type of a node, the one source of an expression's type
// wherever it recorded one (the empty type of a call that gives nothing
// is no written type).
static const FieldTy* checked_ty(Ctx& c, const Expr& e) {
  if (!c.v.checked) return nullptr;
  const Types::Typ* t = c.v.checked->of(e.id);
  // A container of containers has no written type: not looked up by label,
  // so a list nested N deep does not spell N long labels.
  if (!t || !Types::has_field_ty(*t)) return nullptr;
  std::string key = Types::long_label(*t);
  auto it = c.st.checked_tys.find(key);
  if (it != c.st.checked_tys.end()) return it->second;
  const FieldTy* ft = ty_of_typ(c.st, *t);
  c.st.checked_tys.emplace(std::move(key), ft);
  return ft;
}

const FieldTy* plain_checked_ty(Ctx& c, const Expr& e) {
  const FieldTy* t = checked_ty(c, e);
  return t && t->kind != FieldTyKind::Nullable ? t : nullptr;
}

const FieldTy* ty_of_expr(Ctx& c, const Expr& e) {
  // Names are cheap and depend on the bindings in scope (switch arms, query
  // variables): never memoised.
  if (e.kind == ExprKind::Ident) {
    if (const FieldTy* t = checked_ty(c, e)) return t;
    return compute_ty(c, e);
  }
  size_t id = static_cast<size_t>(e.id);
  if (c.peek == 0 && id < c.v.ty_known.size() && c.v.ty_known[id]) return c.v.ty_memo[id];
  const FieldTy* t = checked_ty(c, e);
  if (!t) t = compute_ty(c, e);
  if (c.peek == 0 && id < c.v.ty_known.size()) {
    c.v.ty_known[id] = 1;
    c.v.ty_memo[id] = t;
  }
  return t;
}

static bool named_is(const FieldTy* t, std::string_view n) {
  t = unwrap(t);
  return t && t->kind == FieldTyKind::Named && t->name == n;
}

bool is_text(Ctx& c, const Expr& e) { return named_is(ty_of_expr(c, e), "Text"); }
bool is_float(Ctx& c, const Expr& e) {
  return e.kind == ExprKind::FloatLit || named_is(ty_of_expr(c, e), "Float");
}
bool is_bytes(Ctx& c, const Expr& e) { return named_is(ty_of_expr(c, e), "Bytes"); }
int kind_of(Ctx& c, const Expr& e) { return field_kind(c.st, ty_of_expr(c, e)); }

}  // namespace Emit::detail
