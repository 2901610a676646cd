// using.cpp — The `using` rewrite: every method call the checker recorded as
// an extension call, r.m(a, ...), becomes the plain call f(r, a, ...) of the
// chosen function, keeping the call's node id and position (and those of the
// former callee for the new name), so later diagnostics and ownership rows
// still point at the call as written. The module the checker chose stays in
// the run's table under the same key, for the resolvers of later phases.
//
// Design: the new tree lives in a fresh arena that keeps the old one alive;
// subtrees without a recorded call are shared, not copied.
#include <climits>

#include "types/check.h"

namespace Types {

using Ast::Expr;
using Ast::ExprKind;
using Ast::Stmt;
using Ast::StmtKind;

namespace {

struct Rewriter {
  const std::string& file;
  Ast::Arena& arena;

  Ast::Span<const Stmt*> block(Ast::Span<const Stmt*> body, bool* changed) {
    std::vector<const Stmt*> out;
    out.reserve(body.size());
    bool any = false;
    for (const Stmt* s : body) {
      const Stmt* n = stmt(s);
      any |= n != s;
      out.push_back(n);
    }
    if (!any) return body;
    *changed = true;
    return arena.copy(out);
  }

  Ast::Span<const Expr*> list(Ast::Span<const Expr*> xs, bool* changed) {
    std::vector<const Expr*> out;
    out.reserve(xs.size());
    bool any = false;
    for (const Expr* x : xs) {
      const Expr* n = expr(x);
      any |= n != x;
      out.push_back(n);
    }
    if (!any) return xs;
    *changed = true;
    return arena.copy(out);
  }

  const Expr* opt(const Expr* e, bool* changed) {
    if (!e) return e;
    const Expr* n = expr(e);
    if (n != e) *changed = true;
    return n;
  }

  Expr* clone(const Expr* e) {
    Expr* n = arena.expr(e->kind, e->id, e->pos);
    *n = *e;
    return n;
  }

  const Expr* expr(const Expr* e) {
    bool ch = false;
    switch (e->kind) {
      case ExprKind::IntLit: case ExprKind::FloatLit: case ExprKind::StrLit:
      case ExprKind::BoolLit: case ExprKind::Ident: case ExprKind::DbStub:
      case ExprKind::Nil: case ExprKind::EmptyMap:
        return e;
      case ExprKind::Field: {
        const Expr* o = opt(e->field.obj, &ch);
        if (!ch) return e;
        Expr* n = clone(e);
        n->field.obj = o;
        return n;
      }
      case ExprKind::Index: {
        const Expr* o = opt(e->index.obj, &ch);
        const Expr* i = opt(e->index.index, &ch);
        if (!ch) return e;
        Expr* n = clone(e);
        n->index.obj = o;
        n->index.index = i;
        return n;
      }
      case ExprKind::Call: return call(e);
      case ExprKind::Unary: {
        const Expr* o = opt(e->unary.operand, &ch);
        if (!ch) return e;
        Expr* n = clone(e);
        n->unary.operand = o;
        return n;
      }
      case ExprKind::Binary: {
        const Expr* l = opt(e->binary.lhs, &ch);
        const Expr* r = opt(e->binary.rhs, &ch);
        if (!ch) return e;
        Expr* n = clone(e);
        n->binary.lhs = l;
        n->binary.rhs = r;
        return n;
      }
      case ExprKind::Ctor: case ExprKind::Insert: case ExprKind::Spawn: {
        std::vector<Ast::FieldInit> fs;
        fs.reserve(e->ctor.fields.size());
        for (const Ast::FieldInit& fi : e->ctor.fields)
          fs.push_back(Ast::FieldInit{fi.name, opt(fi.value, &ch)});
        if (!ch) return e;
        Expr* n = clone(e);
        n->ctor.fields = arena.copy(fs);
        return n;
      }
      case ExprKind::Delete: case ExprKind::Interp: {
        const Expr* o = opt(e->inner, &ch);
        if (!ch) return e;
        Expr* n = clone(e);
        n->inner = o;
        return n;
      }
      case ExprKind::Switch: {
        const Expr* subj = opt(e->switch_.subject, &ch);
        std::vector<Ast::Arm> arms;
        arms.reserve(e->switch_.arms.size());
        for (const Ast::Arm& a : e->switch_.arms) {
          Ast::Arm na = a;
          na.values = list(a.values, &ch);
          na.body = block(a.body, &ch);
          arms.push_back(na);
        }
        if (!ch) return e;
        Expr* n = clone(e);
        n->switch_.subject = subj;
        n->switch_.arms = arena.copy(arms);
        return n;
      }
      case ExprKind::List: {
        auto items = list(e->items, &ch);
        if (!ch) return e;
        Expr* n = clone(e);
        n->items = items;
        return n;
      }
      case ExprKind::As: {
        const Expr* o = opt(e->as.expr, &ch);
        if (!ch) return e;
        Expr* n = clone(e);
        n->as.expr = o;
        return n;
      }
      case ExprKind::Try: {
        const Expr* o = opt(e->try_.expr, &ch);
        auto h = block(e->try_.handler, &ch);
        if (!ch) return e;
        Expr* n = clone(e);
        n->try_.expr = o;
        n->try_.handler = h;
        return n;
      }
      case ExprKind::Query: {
        const Ast::Query& q = *e->query;
        Ast::Query nq = q;  // the variable, source and position stay
        nq.wheres = list(q.wheres, &ch);
        nq.group_key = opt(q.group_key, &ch);
        nq.order_key = opt(q.order_key, &ch);
        nq.take = opt(q.take, &ch);
        nq.select = opt(q.select, &ch);
        if (!ch) return e;
        Ast::Query* qp = arena.make<Ast::Query>();
        *qp = nq;
        Expr* n = clone(e);
        n->query = qp;
        return n;
      }
    }
    return e;
  }

  const Expr* call(const Expr* e) {
    bool ch = false;
    const Expr* callee = e->call.callee;
    const UsingRewrite* rw = nullptr;
    if (callee->kind == ExprKind::Field) rw = using_rewrite_of(file, e->id);
    if (rw) {
      Expr* name = arena.expr(ExprKind::Ident, callee->id, callee->pos);
      name->ident = arena.intern(rw->fn);
      std::vector<const Expr*> args;
      args.reserve(e->call.args.size() + 1);
      args.push_back(expr(callee->field.obj));
      for (const Expr* a : e->call.args) args.push_back(expr(a));
      Expr* n = clone(e);
      n->call.callee = name;
      n->call.args = arena.copy(args);
      return n;
    }
    const Expr* c = opt(callee, &ch);
    auto args = list(e->call.args, &ch);
    if (!ch) return e;
    Expr* n = clone(e);
    n->call.callee = c;
    n->call.args = args;
    return n;
  }

  const Stmt* stmt(const Stmt* s) {
    bool ch = false;
    Stmt copy = *s;
    switch (s->kind) {
      case StmtKind::Let: copy.let.value = opt(s->let.value, &ch); break;
      case StmtKind::Assign:
        copy.assign.target = opt(s->assign.target, &ch);
        copy.assign.value = opt(s->assign.value, &ch);
        break;
      case StmtKind::If:
        copy.if_.cond = opt(s->if_.cond, &ch);
        copy.if_.then_body = block(s->if_.then_body, &ch);
        copy.if_.else_body = block(s->if_.else_body, &ch);
        break;
      case StmtKind::While:
        copy.while_.cond = opt(s->while_.cond, &ch);
        copy.while_.body = block(s->while_.body, &ch);
        break;
      case StmtKind::For:
        copy.for_.iterable = opt(s->for_.iterable, &ch);
        copy.for_.body = block(s->for_.body, &ch);
        break;
      case StmtKind::Return: copy.ret = opt(s->ret, &ch); break;
      case StmtKind::ExprStmt: copy.expr = opt(s->expr, &ch); break;
      case StmtKind::DoWhile:
        copy.do_while.body = block(s->do_while.body, &ch);
        copy.do_while.cond = opt(s->do_while.cond, &ch);
        break;
      case StmtKind::Break:
      case StmtKind::Continue: return s;
    }
    if (!ch) return s;
    Stmt* n = arena.stmt(s->kind, s->id, s->pos);
    *n = copy;
    return n;
  }

  Ast::Method method(const Ast::Method& m) {
    Ast::Method n = m;
    bool ch = false;
    n.body = block(m.body, &ch);
    return n;
  }
};

bool file_has_rewrites(const std::string& file) {
  const UsingRewriteTable& t = using_rewrites();
  auto it = t.lower_bound({file, INT_MIN});
  return it != t.end() && it->first.first == file;
}

}  // namespace

Ast::Program apply_using_rewrites(const std::string& file, const Ast::Program& prog) {
  if (using_rewrites().empty() || !file_has_rewrites(file)) return prog;
  auto arena = std::make_shared<Ast::Arena>();
  arena->keep(prog.arena);
  Rewriter rw{file, *arena};
  std::vector<Ast::Decl> decls;
  decls.reserve(prog.decls.size());
  for (const Ast::Decl& d : prog.decls) {
    Ast::Decl nd = d;
    if (d.kind == Ast::DeclKind::Class) {
      const Ast::ClassDecl& c = *d.class_;
      std::vector<Ast::Method> ms;
      ms.reserve(c.methods.size());
      for (const Ast::Method& m : c.methods) ms.push_back(rw.method(m));
      Ast::ClassDecl* nc = arena->make<Ast::ClassDecl>();
      *nc = c;
      nc->methods = arena->copy(ms);
      nd.class_ = nc;
    } else if (d.kind == Ast::DeclKind::Fn) {
      Ast::Method* nf = arena->make<Ast::Method>();
      *nf = rw.method(*d.fn);
      nd.fn = nf;
    }
    decls.push_back(nd);
  }
  Ast::Program out;
  out.decls = arena->copy(decls);
  out.id_limit = prog.id_limit;
  out.arena = std::move(arena);
  return out;
}

}  // namespace Types
