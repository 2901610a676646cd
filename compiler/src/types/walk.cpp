// walk.cpp — The program walk: every expression of every method and free
// function body, visited before its sub-expressions with the set of local
// names bound at that point. One set is kept and changed in place, with an
// undo log per scope, so a long body costs no copies of the set.
#include "types/types.h"

namespace Types {

namespace {

// Members are initialised by position, as in {bound, {}, {}, visit, track}, so their order matters
// to each function below that builds a Walker.
struct Walker {
  StringSet bound;
  std::vector<std::string> added;  // names this walk inserted, in order
  // Right operands of the operator chains being walked, innermost last;
  // each expr() call uses the part above the size it found.
  std::vector<const Ast::Expr*> rights;
  const Visitor& visit;
  bool track = true;  // false: `bound` stays empty (the visitor ignores it)

  size_t mark() const { return added.size(); }
  // Only a name that was really inserted is logged. If x is already bound and an inner block has
  // its own let x, emplace reports false, nothing is logged, and the undo at the end of that block
  // leaves the outer x in place.
  void bind(std::string_view n) {
    if (track && bound.emplace(n).second) added.emplace_back(n);
  }
  // Marks must be undone in reverse order of taking, since this cuts the log back to length m. The
  // name is erased from the set before pop_back destroys the string it is read from.
  void undo(size_t m) {
    while (added.size() > m) {
      bound.erase(added.back());
      added.pop_back();
    }
  }
  void block(Ast::Span<const Ast::Stmt*> stmts);
  void stmt(const Ast::Stmt& s);
  void expr(const Ast::Expr& e);
  void scoped_block(Ast::Span<const Ast::Stmt*> stmts) {
    size_t m = mark();
    block(stmts);
    undo(m);
  }
};

void Walker::block(Ast::Span<const Ast::Stmt*> stmts) {
  for (const Ast::Stmt* s : stmts) stmt(*s);
}

void Walker::stmt(const Ast::Stmt& s) {
  switch (s.kind) {
    case Ast::StmtKind::Let:
      // The value is walked before the name is bound, so a let does not see itself. The binding
      // has no undo here: it lasts until the enclosing scope is undone.
      expr(*s.let.value);
      bind(s.let.name.sv());
      break;
    case Ast::StmtKind::Assign:
      expr(*s.assign.target);
      expr(*s.assign.value);
      break;
    case Ast::StmtKind::If:
      expr(*s.if_.cond);
      scoped_block(s.if_.then_body);
      if (s.if_.has_else) scoped_block(s.if_.else_body);
      break;
    case Ast::StmtKind::While:
      expr(*s.while_.cond);
      scoped_block(s.while_.body);
      break;
    case Ast::StmtKind::For: {
      expr(*s.for_.iterable);
      // The iterable has been walked without the loop names. Those names and any let in the body
      // share one mark and leave together.
      size_t m = mark();
      bind(s.for_.name.sv());
      if (s.for_.has_second) bind(s.for_.second.sv());
      block(s.for_.body);
      undo(m);
      break;
    }
    case Ast::StmtKind::Return:
      if (s.ret) expr(*s.ret);
      break;
    case Ast::StmtKind::ExprStmt: expr(*s.expr); break;
    case Ast::StmtKind::DoWhile:
      scoped_block(s.do_while.body);
      // The body's scope is already undone here, so its lets are not bound in the condition.
      expr(*s.do_while.cond);
      break;
    case Ast::StmtKind::Break:
    case Ast::StmtKind::Continue: break;
  }
}

// Leaves both `bound` and `rights` as it found them. For a + b + c, parsed as (a + b) + c, the
// loop visits the outer +, then the inner +, and pushes c, then b. After a is visited, the
// operands are taken from the end: b, then c.
void Walker::expr(const Ast::Expr& e0) {
  const Ast::Expr* e = &e0;
  // Left-nested operator chains are followed iteratively; their right
  // operands are walked afterwards, innermost first (pre-order overall).
  size_t base = rights.size();
  while (e->kind == Ast::ExprKind::Binary) {
    visit(bound, *e);
    rights.push_back(e->binary.rhs);
    e = e->binary.lhs;
  }
  visit(bound, *e);
  switch (e->kind) {
    case Ast::ExprKind::IntLit:
    case Ast::ExprKind::FloatLit:
    case Ast::ExprKind::StrLit:
    case Ast::ExprKind::BoolLit:
    case Ast::ExprKind::Ident:
    case Ast::ExprKind::DbStub:
    case Ast::ExprKind::Nil:
    case Ast::ExprKind::EmptyMap:
    case Ast::ExprKind::Binary: break;
    case Ast::ExprKind::Field: expr(*e->field.obj); break;
    case Ast::ExprKind::Index:
      expr(*e->index.obj);
      expr(*e->index.index);
      break;
    case Ast::ExprKind::Call:
      expr(*e->call.callee);
      for (const Ast::Expr* a : e->call.args) expr(*a);
      break;
    case Ast::ExprKind::Unary: expr(*e->unary.operand); break;
    case Ast::ExprKind::Ctor:
    case Ast::ExprKind::Insert:
    case Ast::ExprKind::Spawn:
      for (const auto& f : e->ctor->fields) expr(*f.value);
      break;
    case Ast::ExprKind::Delete:
    case Ast::ExprKind::Interp: expr(*e->inner); break;
    case Ast::ExprKind::Switch:
      expr(*e->switch_.subject);
      for (const auto& arm : e->switch_.arms) {
        // Arm values are walked outside the arm's scope, so they see only the names bound around
        // the switch.
        for (const Ast::Expr* v : arm.values) expr(*v);
        scoped_block(arm.body);
      }
      break;
    case Ast::ExprKind::List:
      for (const Ast::Expr* x : e->items) expr(*x);
      break;
    case Ast::ExprKind::As: expr(*e->as.expr); break;
    case Ast::ExprKind::Try: {
      expr(*e->try_->expr);
      // The handler's variable is bound only after the tried expression has been walked.
      size_t m = mark();
      bind(e->try_->var.sv());
      block(e->try_->handler);
      undo(m);
      break;
    }
    case Ast::ExprKind::Query: {
      const Ast::Query& q = *e->query;
      if (q.source.kind == Ast::QuerySourceKind::Navigation && q.source.expr) expr(*q.source.expr);
      // The source is walked before this mark, so it does not see the query's own names. Each
      // clause below does.
      size_t m = mark();
      bind(q.var.sv());
      if (q.group_key) bind(q.group_name.sv());
      for (const Ast::Expr* w : q.wheres) expr(*w);
      if (q.group_key) expr(*q.group_key);
      if (q.order_key) expr(*q.order_key);
      if (q.take) expr(*q.take);
      if (q.select) expr(*q.select);
      undo(m);
      break;
    }
  }
  // Nested calls push onto the same vector but shrink it back to the size they found, so index i
  // stays valid even if the storage moved.
  for (size_t i = rights.size(); i-- > base;) expr(*rights[i]);
  rights.resize(base);
}

}  // namespace

static void walk_bodies(const Visitor& visit, const Ast::Program& prog, bool track) {
  for (const auto& d : prog.decls) {
    if (d.kind == Ast::DeclKind::Class) {
      for (const auto& m : d.class_->methods) {
        // Each body gets a new Walker, so parameters need no undo and cannot leak into the next
        // body.
        Walker w{{}, {}, {}, visit, track};
        w.bind("self");
        for (const auto& p : m.params) w.bind(p.name.sv());
        w.block(m.body);
      }
    } else if (d.kind == Ast::DeclKind::Fn) {
      Walker w{{}, {}, {}, visit, track};
      for (const auto& p : d.fn->params) w.bind(p.name.sv());
      w.block(d.fn->body);
    }
  }
}

void walk_program(const Visitor& visit, const Ast::Program& prog) { walk_bodies(visit, prog, true); }

void walk_program_exprs(const Visitor& visit, const Ast::Program& prog) {
  walk_bodies(visit, prog, false);
}

// Works on a copy of the caller's set. Names already in it are never logged, so no undo can remove
// them.
void walk_block(const StringSet& bound, const Visitor& visit, Ast::Span<const Ast::Stmt*> stmts) {
  Walker w{bound, {}, {}, visit};
  w.block(stmts);
}

// Returns the names bound after s: a let adds its name, while other kinds give back the set passed
// in. A caller can feed the result to the next statement.
StringSet walk_stmt(const StringSet& bound, const Visitor& visit, const Ast::Stmt& s) {
  Walker w{bound, {}, {}, visit};
  w.stmt(s);
  // The move is explicit because returning a member of a local object would otherwise copy it.
  return std::move(w.bound);
}

void walk_expr(const StringSet& bound, const Visitor& visit, const Ast::Expr& e) {
  Walker w{bound, {}, {}, visit};
  w.expr(e);
}

}  // namespace Types
