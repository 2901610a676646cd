// rewrite.cpp — Ast::Rewriter: the copy-on-write walk over bodies.
#include "ast/rewrite.h"

#include <vector>

namespace Ast {

// Rebuilds just those parts of function and method bodies that a replacement touches, sharing the
// rest with the input. program() sets the target arena and hands each body to body(), from where
// block(), stmt() and expr() descend through one another; expr() sends operator chains to chain()
// and offers other nodes to replace() before children(). Change is reported as pointer identity: a
// result with the same address means nothing inside it changed. The flags passed down are set but
// not cleared, so one flag can gather several calls. clone() copies a single node shallowly,
// leaving its caller to assign the rewritten fields.
Expr* Rewriter::clone(const Expr* e) {
  Expr* c = arena_->make<Expr>();
  *c = *e;
  return c;
}

// Accepts null because optional parts, such as a query's take or a bare return's value, pass
// through here, while expr() reads e->kind at once.
const Expr* Rewriter::opt(const Expr* e, bool* changed) {
  if (e == nullptr) return e;
  const Expr* n = expr(e);
  if (n != e) *changed = true;
  return n;
}

Span<const Expr*> Rewriter::list(Span<const Expr*> xs, bool* changed) {
  std::vector<const Expr*> out;
  out.reserve(xs.size());
  bool any = false;
  for (const Expr* x : xs) {
    const Expr* n = expr(x);
    any |= n != x;
    out.push_back(n);
  }
  // The original span goes back when no element changed, so callers that compare ptr see it as
  // unchanged and the arena receives nothing.
  if (!any) return xs;
  *changed = true;
  return arena_->copy(out);
}

Span<const Stmt*> Rewriter::scoped_block(Span<const Stmt*> b, bool* changed) {
  Span<const Stmt*> n = block(b);
  // Comparing ptr is enough: block() returns its argument when unchanged and a fresh arena span
  // otherwise.
  if (n.ptr != b.ptr) *changed = true;
  return n;
}

const Expr* Rewriter::expr(const Expr* e) {
  // chain() makes the replace() call for the binary nodes on its spine, so calling it here as well
  // would run the hook twice on the top node.
  if (e->kind == ExprKind::Binary) return chain(e);
  if (const Expr* r = replace(e)) return r;
  return children(e);
}

// a op b op c ...: the left spine as a loop, then rebuilt from the bottom,
// copying only from the first changed node up.
const Expr* Rewriter::chain(const Expr* e) {
  // Left operands still to be rebuilt, outermost first. For (a+b)+c it ends up as [(a+b)+c, a+b],
  // with x at a.
  std::vector<const Expr*> spine;
  const Expr* x = e;
  const Expr* acc = nullptr;
  for (;;) {
    if (const Expr* r = replace(x)) {
      // A replacement part-way down ends the descent: nothing below x is walked, but the spine
      // nodes above it still get their right operands visited.
      acc = r;
      break;
    }
    if (x->kind != ExprKind::Binary) {
      acc = children(x);
      break;
    }
    spine.push_back(x);
    x = x->binary.lhs;
  }
  bool changed = acc != x;
  // Runs from the innermost operator outwards. In (a+b)+c, a change in c alone keeps the a+b node
  // and copies the top one, while a change in b copies both.
  for (size_t i = spine.size(); i-- > 0;) {
    const Expr* b = spine[i];
    const Expr* r = expr(b->binary.rhs);
    if (!changed && r == b->binary.rhs) {
      acc = b;
      continue;
    }
    // Once set it stays set: each operator further out must be copied to point at the new left
    // operand, even if its own right operand is unchanged.
    changed = true;
    Expr* c = clone(b);
    c->binary.lhs = acc;
    c->binary.rhs = r;
    acc = c;
  }
  return acc;
}

const Expr* Rewriter::children(const Expr* e) {
  bool ch = false;
  switch (e->kind) {
    case ExprKind::IntLit: case ExprKind::FloatLit: case ExprKind::StrLit:
    case ExprKind::BoolLit: case ExprKind::Ident: case ExprKind::DbStub:
    case ExprKind::Nil: case ExprKind::EmptyMap:
      return e;
    case ExprKind::Binary:
      return chain(e);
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
    case ExprKind::Call: {
      const Expr* f = opt(e->call.callee, &ch);
      Span<const Expr*> args = list(e->call.args, &ch);
      if (!ch) return e;
      Expr* n = clone(e);
      n->call.callee = f;
      n->call.args = args;
      return n;
    }
    case ExprKind::Unary: {
      const Expr* o = opt(e->unary.operand, &ch);
      if (!ch) return e;
      Expr* n = clone(e);
      n->unary.operand = o;
      return n;
    }
    case ExprKind::Ctor: case ExprKind::Insert: case ExprKind::Spawn: {
      // The initialisers are edited in a local vector, since the input tree is shared and must not
      // be written to.
      std::vector<FieldInit> fs(e->ctor->fields.begin(), e->ctor->fields.end());
      for (FieldInit& f : fs) f.value = opt(f.value, &ch);
      if (!ch) return e;
      Expr* n = clone(e);
      // The field list sits behind a pointer that clone() would leave shared with the old node, so
      // the ExprCtor needs a copy of its own.
      ExprCtor* c = arena_->make<ExprCtor>();
      *c = *e->ctor;
      c->fields = arena_->copy(fs);
      n->ctor = c;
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
      std::vector<Arm> arms(e->switch_.arms.begin(), e->switch_.arms.end());
      for (Arm& a : arms) {
        a.values = list(a.values, &ch);
        a.body = scoped_block(a.body, &ch);
      }
      if (!ch) return e;
      Expr* n = clone(e);
      n->switch_.subject = subj;
      n->switch_.arms = arena_->copy(arms);
      return n;
    }
    case ExprKind::List: {
      Span<const Expr*> items = list(e->items, &ch);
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
      // Rewritten before bind(), so the catch variable is in scope in the handler but not in the
      // guarded expression.
      const Expr* t = opt(e->try_->expr, &ch);
      size_t m = mark();
      bind(e->try_->var);
      Span<const Stmt*> h = scoped_block(e->try_->handler, &ch);
      restore(m);
      if (!ch) return e;
      Expr* n = clone(e);
      ExprTry* nt = arena_->make<ExprTry>();
      *nt = *e->try_;
      nt->expr = t;
      nt->handler = h;
      n->try_ = nt;
      return n;
    }
    case ExprKind::Query: {
      const Query* q = e->query;
      Query nq = *q;  // the variable, the names and the positions stay
      // The source is rewritten ahead of bind(q->var), so a name in it that equals the query
      // variable still refers to the outer scope.
      if (q->source.kind == QuerySourceKind::Navigation) nq.source.expr = opt(q->source.expr, &ch);
      size_t m = mark();
      bind(q->var);
      // The group name exists just when there is a key, and is bound before the wheres, so it
      // covers every clause rewritten below.
      if (q->group_key != nullptr) bind(q->group_name);
      nq.wheres = list(q->wheres, &ch);
      nq.group_key = opt(q->group_key, &ch);
      nq.order_key = opt(q->order_key, &ch);
      nq.take = opt(q->take, &ch);
      nq.select = opt(q->select, &ch);
      restore(m);
      if (!ch) return e;
      Query* qq = arena_->make<Query>();
      *qq = nq;
      Expr* n = clone(e);
      n->query = qq;
      return n;
    }
  }
  return e;
}

Span<const Stmt*> Rewriter::block(Span<const Stmt*> b) {
  size_t m = mark();
  std::vector<const Stmt*> out;
  out.reserve(b.size());
  bool changed = false;
  for (const Stmt* s : b) {
    const Stmt* t = stmt(s);
    changed |= t != s;
    out.push_back(t);
    // Bound after the statement is rewritten: in `let x = x + 1` the x on the right is still the
    // outer one, and later statements see the new name.
    if (s->kind == StmtKind::Let) bind(s->let.name);
  }
  restore(m);
  if (!changed) return b;
  return arena_->copy(out);
}

const Stmt* Rewriter::stmt(const Stmt* s) {
  bool ch = false;
  // Edits go into a stack copy that reaches the arena only if something changed, so unchanged
  // statements cost no arena memory.
  Stmt copy = *s;
  switch (s->kind) {
    case StmtKind::Let: copy.let.value = opt(s->let.value, &ch); break;
    case StmtKind::Assign:
      copy.assign.target = opt(s->assign.target, &ch);
      copy.assign.value = opt(s->assign.value, &ch);
      break;
    case StmtKind::If:
      copy.if_.cond = opt(s->if_.cond, &ch);
      copy.if_.then_body = scoped_block(s->if_.then_body, &ch);
      if (s->if_.has_else) copy.if_.else_body = scoped_block(s->if_.else_body, &ch);
      break;
    case StmtKind::While:
      copy.while_.cond = opt(s->while_.cond, &ch);
      copy.while_.body = scoped_block(s->while_.body, &ch);
      break;
    case StmtKind::For: {
      // The iterable comes before mark() and bind(), as the loop names are not in scope there.
      copy.for_.iterable = opt(s->for_.iterable, &ch);
      size_t m = mark();
      bind(s->for_.name);
      if (s->for_.has_second) bind(s->for_.second);
      copy.for_.body = scoped_block(s->for_.body, &ch);
      restore(m);
      break;
    }
    case StmtKind::Return: copy.ret = opt(s->ret, &ch); break;
    case StmtKind::ExprStmt: copy.expr = opt(s->expr, &ch); break;
    case StmtKind::DoWhile:
      copy.do_while.body = scoped_block(s->do_while.body, &ch);
      // By now block() has closed the body's scope, so names its lets bound are no longer reported
      // as bound in the condition.
      copy.do_while.cond = opt(s->do_while.cond, &ch);
      break;
    case StmtKind::Break:
    case StmtKind::Continue: return s;
  }
  if (!ch) return s;
  Stmt* n = arena_->make<Stmt>();
  *n = copy;
  return n;
}

Span<const Stmt*> Rewriter::body(const Method& m, bool is_method) {
  // The parameters get a scope outside the one block() opens, and restore() drops both them and
  // self before the next body.
  size_t mk = mark();
  if (is_method) bind("self");
  for (const Param& p : m.params) bind(p.name);
  Span<const Stmt*> b = block(m.body);
  restore(mk);
  return b;
}

Program Rewriter::program(const Program& prog) {
  auto arena = std::make_shared<Arena>();
  // Needed because the result points into the old arena for each unchanged subtree; without it,
  // releasing the input program would leave those pointers dangling.
  arena->keep(prog.arena);
  arena_ = arena.get();
  std::vector<Decl> decls(prog.decls.begin(), prog.decls.end());
  bool changed = false;
  for (Decl& d : decls) {
    if (d.kind == DeclKind::Fn) {
      enter_class(nullptr);
      Span<const Stmt*> b = body(*d.fn, false);
      if (b.ptr == d.fn->body.ptr) continue;
      Method* m = arena->make<Method>();
      *m = *d.fn;
      m->body = b;
      d.fn = m;
      changed = true;
    } else if (d.kind == DeclKind::Class) {
      const ClassDecl* c = d.class_;
      enter_class(c);
      // Methods are stored by value, so a change in one body means copying the class's whole
      // method list; the unchanged bodies inside it still share their statements.
      std::vector<Method> methods(c->methods.begin(), c->methods.end());
      bool mchanged = false;
      for (Method& m : methods) {
        Span<const Stmt*> b = body(m, true);
        mchanged |= b.ptr != m.body.ptr;
        m.body = b;
      }
      enter_class(nullptr);
      if (!mchanged) continue;
      ClassDecl* nc = arena->make<ClassDecl>();
      *nc = *c;
      nc->methods = arena->copy(methods);
      d.class_ = nc;
      changed = true;
    }
  }
  arena_ = nullptr;
  // The new arena is released here along with its shared_ptr, and the caller gets the input's own
  // nodes.
  if (!changed) return prog;
  Program out;
  out.decls = arena->copy(decls);
  out.id_limit = prog.id_limit;
  // Moved last, because the declarations above are copied through the same pointer.
  out.arena = std::move(arena);
  return out;
}

}  // namespace Ast
