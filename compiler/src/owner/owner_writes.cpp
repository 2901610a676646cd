// owner_writes.cpp — Which borrowed names of a function or method its body
// may change: `self` and the plain parameters as well as the `mut` ones. A
// caller holds such an argument exclusively, as it holds a `mut` one, so
// another argument, the receiver or a loop of the caller cannot read the
// same value while the callee frees part of it.
//
// A body changes a name when it assigns through it, hands it to a builtin
// that frees an item of its container (pop, shift, remove, set), passes it
// as a `mut` argument, passes it to a parameter the callee changes, or calls
// a method that changes `self` on it; a binding that borrows from the name
// (let, for, a payload binding, a query variable) counts as the name. The
// walk reads syntax only: a method call on a receiver whose written type
// names a class counts that class's method; on any other receiver it counts
// every method and extension function of that name, so it may say "changes"
// where the checker's types would not, never the reverse. The facts of all functions are computed
// together, to a fixpoint, once per program cache (ProgramCache).
#include "owner/owner_ctx.h"
#include "types/builtins.h"

namespace Owner::detail {

using Ast::ExprKind;
using Ast::StmtKind;

namespace {

// One function or method: its body, its parameters and the slots it
// changes (0 `self`, i + 1 parameter i).
struct Unit {
  Ast::Span<const Stmt*> body{nullptr, 0};
  const std::vector<Types::ParamInfo>* params = nullptr;
  bool method = false;
  std::string_view cls{};  // a method's class
  std::vector<uint8_t> writes;
};

}  // namespace

struct WriteFacts {
  std::vector<Unit> units;
  std::unordered_map<const void*, size_t> by_body;
  // Candidates of a call by its callee's name.
  std::unordered_map<std::string_view, std::vector<size_t>> fns, methods;
  std::unordered_map<std::string_view, std::vector<const Types::SigInfo*>> sigs;
};

namespace {

struct Scan {
  FileAcc& a;
  const WriteFacts& f;
  std::vector<uint8_t>& out;
  // What a name that stands for a slot names: the slot and the value's
  // written type (null: not known).
  struct Named {
    size_t slot;
    const FieldTy* ty;
  };
  std::unordered_map<std::string_view, Named> slot;
  // This body's own locals; names in neither map are modules or classes.
  std::unordered_set<std::string_view> locals;

  // Where a place expression leads from a slot: its type, and whether no
  // collected instance lies on the way (what is replaced through one stays
  // alive while the caller reads it, and the run-time guards see to it).
  struct Path {
    size_t slot;
    const FieldTy* ty;
    bool direct;
  };
  static bool borrowing_builtin(std::string_view n) {
    return n == "get" || n == "latest" || n == "key_at" || n == "val_at";
  }
  bool collected(const FieldTy* t) { return t && oclass_of(a, t) == OClass::Gc; }
  std::optional<Path> path(const Expr* e) {
    if (e->kind == ExprKind::Ident) {
      auto it = slot.find(e->ident.sv());
      if (it == slot.end()) return std::nullopt;
      return Path{it->second.slot, it->second.ty, true};
    }
    const Expr* inner = nullptr;
    if (e->kind == ExprKind::Field) inner = e->field.obj;
    else if (e->kind == ExprKind::Index) inner = e->index.obj;
    else if (e->kind == ExprKind::Call && e->call.callee->kind == ExprKind::Ident &&
             !e->call.args.empty() && borrowing_builtin(e->call.callee->ident.sv()))
      inner = e->call.args[0];
    if (!inner) return std::nullopt;
    std::optional<Path> p = path(inner);
    if (!p) return std::nullopt;
    if (collected(p->ty)) p->direct = false;
    const FieldTy* t = strip(p->ty);
    if (e->kind == ExprKind::Field)
      p->ty = t && t->kind == FieldTyKind::Named ? field_ty_of(a, t->name.sv(), e->field.name.sv()) : nullptr;
    else
      p->ty = elem_ty(a, t);
    return p;
  }
  // e, a value the body hands on to be changed or changes in place.
  void mark(const Expr* e) {
    std::optional<Path> p = path(e);
    if (p && p->direct && !collected(p->ty)) out[p->slot] = 1;
  }
  // e, the container of a builtin that frees one of its items: nothing is
  // freed when the items are collected (and a map's keys are not owned).
  void mark_items(const Expr* e) {
    std::optional<Path> p = path(e);
    if (!p || !p->direct || collected(p->ty)) return;
    const FieldTy* c = strip(p->ty);
    if (c && c->kind == FieldTyKind::Multi && collected(elem_ty(a, c))) return;
    if (c && c->kind == FieldTyKind::Map && collected(elem_ty(a, c)) &&
        oclass_of(a, a.pool.named(c->name.sv())) != OClass::Owned)
      return;
    out[p->slot] = 1;
  }
  // e, a place the body stores into: what it replaces is freed unless it
  // is a copied or collected value.
  void mark_store(const Expr* e) {
    std::optional<Path> p = path(e);
    if (p && p->direct && (!p->ty || oclass_of(a, p->ty) == OClass::Owned)) out[p->slot] = 1;
  }
  // `name` borrows from what e names (Whole), from one of its items (Item;
  // Key: a map's key, a list's item), or from a part of no known type.
  enum class Part { Whole, Item, Key, Unknown };
  void bind(std::string_view name, const Expr* e, Part part) {
    locals.insert(name);
    std::optional<Path> p = path(e);
    if (!p || !p->direct) return;
    const FieldTy* t = p->ty;
    if (part == Part::Unknown) {
      t = nullptr;
    } else if (part != Part::Whole) {
      const FieldTy* c = strip(t);
      if (part == Part::Key && c && c->kind == FieldTyKind::Map) t = a.pool.named(c->name.sv());
      else t = elem_ty(a, c);
    }
    slot[name] = Named{p->slot, t};
  }
  static bool writes_at(const Unit& u, size_t param) {
    return param < u.params->size() &&
           ((*u.params)[param].conv == Ast::Conv::Mut || u.writes[param + 1]);
  }

  void call(const Expr& e) {
    const Expr& callee = *e.call.callee;
    Ast::Span<const Expr*> args = e.call.args;
    if (callee.kind == ExprKind::Ident) {
      std::string_view n = callee.ident.sv();
      for (size_t i = 0; i < args.size(); ++i)
        if (Types::builtin_arg_fx(n, i) == Types::ArgFx::Mut) mark_items(args[i]);
      plain_fns(n, args, 0);
    } else if (callee.kind == ExprKind::Field) {
      const Expr* r = callee.field.obj;
      std::string_view m = callee.field.name.sv();
      expr(r);
      bool module_call = r->kind == ExprKind::Ident && r->ident.sv() != "self" &&
                         !locals.count(r->ident.sv()) && !slot.count(r->ident.sv());
      if (module_call) {
        // alias.f(...) or C.m(...): a module's function or a static method.
        plain_fns(m, args, 0);
        methods(m, nullptr, args, {});
      } else {
        // r.m(...): a method of r's class, an interface's, or an
        // extension function m(r, ...). When r's class is known and has a
        // method m, that method is the one called.
        const Types::ClassInfo* rc = receiver_class(r);
        if (rc && Types::method_of(*rc, m)) {
          methods(m, r, args, rc->name);
        } else {
          methods(m, r, args, {});
          plain_fns(m, args, 1);
          auto fi = f.fns.find(m);
          if (fi != f.fns.end())
            for (size_t u : fi->second)
              if (writes_at(f.units[u], 0)) mark(r);
        }
      }
    } else {
      expr(&callee);
    }
    for (const Expr* a : args) expr(a);
  }
  // Free functions named n; argument i is parameter i + shift.
  void plain_fns(std::string_view n, Ast::Span<const Expr*> args, size_t shift) {
    auto fi = f.fns.find(n);
    if (fi == f.fns.end()) return;
    for (size_t u : fi->second)
      for (size_t i = 0; i < args.size(); ++i)
        if (writes_at(f.units[u], i + shift)) mark(args[i]);
  }
  // The class of a receiver whose written type names one (null: not known,
  // or an interface, whose call may reach any class's method m).
  const Types::ClassInfo* receiver_class(const Expr* r) {
    std::optional<Path> p = path(r);
    const FieldTy* t = p ? strip(p->ty) : nullptr;
    if (!t || t->kind != FieldTyKind::Named) return nullptr;
    auto ci = a.env.classes.find(t->name.sv());
    return ci == a.env.classes.end() ? nullptr : &ci->second;
  }
  // Methods named m: only class cls's when it is given, else every class's
  // and every interface signature's.
  void methods(std::string_view m, const Expr* recv, Ast::Span<const Expr*> args, std::string_view cls) {
    auto mi = f.methods.find(m);
    if (mi != f.methods.end()) {
      for (size_t u : mi->second) {
        const Unit& un = f.units[u];
        if (!cls.empty() && un.cls != cls) continue;
        if (recv && un.writes[0]) mark(recv);
        for (size_t i = 0; i < args.size(); ++i)
          if (writes_at(un, i)) mark(args[i]);
      }
    }
    if (!cls.empty()) return;
    auto si = f.sigs.find(m);
    if (si != f.sigs.end())
      for (const Types::SigInfo* s : si->second)
        for (size_t i = 0; i < args.size() && i < s->params.size(); ++i)
          if (s->params[i].conv == Ast::Conv::Mut) mark(args[i]);
  }

  void expr(const Expr* e) {
    if (!e) return;
    switch (e->kind) {
      case ExprKind::Field: expr(e->field.obj); return;
      case ExprKind::Index: expr(e->index.obj); expr(e->index.index); return;
      case ExprKind::Call: call(*e); return;
      case ExprKind::Unary: expr(e->unary.operand); return;
      case ExprKind::Binary: expr(e->binary.lhs); expr(e->binary.rhs); return;
      case ExprKind::Ctor: case ExprKind::Insert: case ExprKind::Spawn:
        for (const Ast::FieldInit& fi : e->ctor->fields) expr(fi.value);
        return;
      case ExprKind::Delete: case ExprKind::Interp: expr(e->inner); return;
      case ExprKind::Switch:
        expr(e->switch_.subject);
        for (const Ast::Arm& a : e->switch_.arms) {
          for (const Expr* v : a.values)
            if (v->kind == ExprKind::Call)
              for (const Expr* b : v->call.args)
                if (b->kind == ExprKind::Ident) bind(b->ident.sv(), e->switch_.subject, Part::Unknown);
          stmts(a.body);
        }
        return;
      case ExprKind::List:
        for (const Expr* x : e->items) expr(x);
        return;
      case ExprKind::As: expr(e->as.expr); return;
      case ExprKind::Try:
        expr(e->try_->expr);
        locals.insert(e->try_->var.sv());
        stmts(e->try_->handler);
        return;
      case ExprKind::Query: {
        const Ast::Query& q = *e->query;
        expr(q.source.expr);
        if (q.source.kind == Ast::QuerySourceKind::Navigation) bind(q.var.sv(), q.source.expr, Part::Item);
        else locals.insert(q.var.sv());
        for (const Expr* w : q.wheres) expr(w);
        expr(q.group_key);
        expr(q.order_key);
        expr(q.take);
        expr(q.select);
        return;
      }
      default: return;
    }
  }

  void stmt(const Stmt& s) {
    switch (s.kind) {
      case StmtKind::Let:
        expr(s.let.value);
        bind(s.let.name.sv(), s.let.value, Part::Whole);
        return;
      case StmtKind::Assign: {
        const Expr* t = s.assign.target;
        // A local of this body given a new value changes nothing it borrowed.
        if (t->kind != ExprKind::Ident || !locals.count(t->ident.sv())) mark_store(t);
        expr(t);
        expr(s.assign.value);
        if (t->kind == ExprKind::Ident && locals.count(t->ident.sv()))
          bind(t->ident.sv(), s.assign.value, Part::Whole);
        return;
      }
      case StmtKind::If: expr(s.if_.cond); stmts(s.if_.then_body); stmts(s.if_.else_body); return;
      case StmtKind::While: expr(s.while_.cond); stmts(s.while_.body); return;
      case StmtKind::For:
        expr(s.for_.iterable);
        bind(s.for_.name.sv(), s.for_.iterable, Part::Key);
        if (s.for_.has_second) bind(s.for_.second.sv(), s.for_.iterable, Part::Item);
        stmts(s.for_.body);
        return;
      case StmtKind::DoWhile: stmts(s.do_while.body); expr(s.do_while.cond); return;
      case StmtKind::Return: expr(s.ret); return;
      case StmtKind::ExprStmt: expr(s.expr); return;
      case StmtKind::Break: case StmtKind::Continue: return;
    }
  }
  void stmts(Ast::Span<const Stmt*> body) {
    for (const Stmt* s : body) stmt(*s);
  }
};

// The slots u's body changes, given the facts of every other unit so far.
std::vector<uint8_t> scan_unit(FileAcc& a, const WriteFacts& f, const Unit& u) {
  std::vector<uint8_t> out(u.params->size() + 1, 0);
  Scan s{a, f, out, {}, {}};
  if (u.method) s.slot.emplace("self", Scan::Named{0, u.cls.empty() ? nullptr : a.pool.named(u.cls)});
  for (size_t i = 0; i < u.params->size(); ++i) {
    const Types::ParamInfo& p = (*u.params)[i];
    // What the callee owns it may change: only borrowed values count.
    if (p.conv != Ast::Conv::Take) s.slot.emplace(p.name, Scan::Named{i + 1, p.ty});
  }
  s.stmts(u.body);
  return out;
}

void add_unit(WriteFacts& f, Ast::Span<const Stmt*> body, const std::vector<Types::ParamInfo>& params,
              std::string_view cls, bool method, std::string_view name) {
  if (!body.ptr || f.by_body.count(body.ptr)) return;
  f.by_body.emplace(body.ptr, f.units.size());
  (method ? f.methods : f.fns)[name].push_back(f.units.size());
  f.units.push_back(Unit{body, &params, method, cls, std::vector<uint8_t>(params.size() + 1, 0)});
}

void add_env(WriteFacts& f, const Types::SymbolEnv& env) {
  for (const auto& [name, fn] : env.fns) add_unit(f, fn.body, fn.params, {}, false, fn.name);
  for (const auto& [name, ci] : env.classes)
    for (const Types::MethodInfo& m : ci.methods) add_unit(f, m.body, m.params, ci.name, true, m.name);
  for (const auto& [name, ii] : env.interfaces)
    for (const Types::SigInfo& s : ii.sigs) f.sigs[s.name].push_back(&s);
}

const WriteFacts& facts(FileAcc& a) {
  if (a.prog->writes) return *a.prog->writes;
  auto f = std::make_shared<WriteFacts>();
  add_env(*f, a.env);
  if (a.res.modules)
    for (const auto& [name, env] : *a.res.modules) add_env(*f, env);
  // The facts only grow, and each is one bit per slot: this ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (Unit& u : f->units) {
      std::vector<uint8_t> w = scan_unit(a, *f, u);
      for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] && !u.writes[i]) {
          u.writes[i] = 1;
          changed = true;
        }
      }
    }
  }
  a.prog->writes = std::move(f);
  return *a.prog->writes;
}

}  // namespace

bool body_writes(FileAcc& a, Ast::Span<const Stmt*> body, size_t slot) {
  const WriteFacts& f = facts(a);
  auto it = f.by_body.find(body.ptr);
  if (it == f.by_body.end()) return false;
  const Unit& u = f.units[it->second];
  return slot < u.writes.size() && u.writes[slot];
}

bool sig_writes(FileAcc& a, std::string_view method, size_t slot) {
  const WriteFacts& f = facts(a);
  auto mi = f.methods.find(method);
  if (mi == f.methods.end()) return false;
  for (size_t u : mi->second)
    if (slot < f.units[u].writes.size() && f.units[u].writes[slot]) return true;
  return false;
}

}  // namespace Owner::detail
