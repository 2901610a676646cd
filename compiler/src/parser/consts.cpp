// consts.cpp — The parse entry and constant substitution: every use of a
// constant's name in a body becomes a copy of its literal (keeping the
// name's node id and position), except where the name is locally bound.
#include <string_view>
#include <unordered_map>

#include "parser/parser_impl.h"

namespace Parser {

using Ast::Expr;
using Ast::ExprKind;
using Ast::Span;
using Ast::Stmt;
using Ast::StmtKind;

Ast::Program parse(Diag::Collector& diag, const std::string& file,
                   const std::vector<Lexer::Token>& tokens) {
  // The lexer always ends the list with EOF_, and every loop of the parser
  // relies on it; a list without one (built by hand) gets one added.
  std::vector<Lexer::Token> with_eof;
  const std::vector<Lexer::Token>* toks = &tokens;
  if (tokens.empty() || tokens.back().kind != Lexer::TokenKind::EOF_) {
    with_eof = tokens;
    Lexer::Token eof;
    eof.kind = Lexer::TokenKind::EOF_;
    if (!tokens.empty()) {
      eof.line = tokens.back().line;
      eof.col = tokens.back().col;
    }
    with_eof.push_back(std::move(eof));
    toks = &with_eof;
  }
  auto arena = std::make_shared<Ast::Arena>();
  Nesting nesting;
  init_nesting(nesting, int(toks->size()));
  State st;
  st.tokens = toks->data();
  st.count = int(toks->size());
  st.file = &file;
  st.collector = &diag;
  st.arena = arena.get();
  st.nesting = &nesting;
  Ast::Program prog = parse_program(st);
  prog.arena = std::move(arena);
  return subst_consts(ConstMap{}, prog);
}

ConstMap const_map(const std::vector<const Ast::ConstDecl*>& consts) {
  ConstMap m;
  for (const Ast::ConstDecl* c : consts) m[c->name.str()] = c->value;
  return m;
}

ConstMap const_map(Span<Ast::ConstDecl> consts) {
  ConstMap m;
  for (const Ast::ConstDecl& c : consts) m[c.name.str()] = c.value;
  return m;
}

ConstMap top_level_consts(const Ast::Program& prog) {
  ConstMap m;
  for (const Ast::Decl& d : prog.decls)
    if (d.kind == Ast::DeclKind::Const) m[d.const_->name.str()] = d.const_->value;
  return m;
}

namespace {

// The names bound at the current point of a body, as counts so that
// shadowing binds nest; `mark`/`restore` scope the names a block adds.
class Bound {
 public:
  bool has(std::string_view n) const {
    auto it = counts_.find(n);
    return it != counts_.end() && it->second > 0;
  }
  void add(std::string_view n) {
    ++counts_[n];
    added_.push_back(n);
  }
  size_t mark() const { return added_.size(); }
  void restore(size_t m) {
    while (added_.size() > m) {
      --counts_[added_.back()];
      added_.pop_back();
    }
  }

 private:
  std::unordered_map<std::string_view, int> counts_;
  std::vector<std::string_view> added_;
};

struct Subst {
  // Searched in order: a class's own constants (or null), the file's own
  // top-level constants, the constants given by the driver. Layering them
  // avoids copying the maps per file and per class.
  const ConstMap* local = nullptr;
  const ConstMap* own = nullptr;
  const ConstMap* given = nullptr;
  Ast::Arena* arena;
  Bound bound;

  const Expr* lookup(std::string_view name) const {
    for (const ConstMap* m : {local, own, given}) {
      if (m == nullptr) continue;
      auto it = m->find(name);
      if (it != m->end()) return it->second;
    }
    return nullptr;
  }

  const Expr* expr(const Expr* e);
  const Stmt* stmt(const Stmt* s);
  Span<const Stmt*> block(Span<const Stmt*> b);

  const Expr* literal_for(const Expr* id_node, const Expr* lit) {
    Expr* e = arena->expr(lit->kind, id_node->id, id_node->pos);
    switch (lit->kind) {
      case ExprKind::IntLit: e->int_val = lit->int_val; break;
      case ExprKind::FloatLit: e->float_val = lit->float_val; break;
      case ExprKind::BoolLit: e->bool_val = lit->bool_val; break;
      case ExprKind::StrLit: e->str_val = arena->text(lit->str_val); break;
      default: break;
    }
    return e;
  }

  Span<const Expr*> exprs(Span<const Expr*> xs, bool* changed) {
    std::vector<const Expr*> out;
    bool any = false;
    out.reserve(xs.size());
    for (const Expr* x : xs) {
      const Expr* y = expr(x);
      any |= y != x;
      out.push_back(y);
    }
    if (!any) return xs;
    *changed = true;
    return arena->copy(out);
  }

  Span<Ast::FieldInit> inits(Span<Ast::FieldInit> fs, bool* changed) {
    std::vector<Ast::FieldInit> out(fs.begin(), fs.end());
    bool any = false;
    for (Ast::FieldInit& f : out) {
      const Expr* v = expr(f.value);
      any |= v != f.value;
      f.value = v;
    }
    if (!any) return fs;
    *changed = true;
    return arena->copy(out);
  }

  Expr* clone(const Expr* e) {
    Expr* c = arena->make<Expr>();
    *c = *e;
    return c;
  }
};

const Expr* Subst::expr(const Expr* e) {
  switch (e->kind) {
    case ExprKind::IntLit:
    case ExprKind::FloatLit:
    case ExprKind::StrLit:
    case ExprKind::BoolLit:
    case ExprKind::Nil:
    case ExprKind::EmptyMap:
    case ExprKind::DbStub: return e;
    case ExprKind::Ident: {
      const Expr* lit = lookup(e->ident.sv());
      if (lit == nullptr || bound.has(e->ident.sv())) return e;
      return literal_for(e, lit);
    }
    case ExprKind::Field: {
      const Expr* o = expr(e->field.obj);
      if (o == e->field.obj) return e;
      Expr* c = clone(e);
      c->field.obj = o;
      return c;
    }
    case ExprKind::Index: {
      const Expr* o = expr(e->index.obj);
      const Expr* i = expr(e->index.index);
      if (o == e->index.obj && i == e->index.index) return e;
      Expr* c = clone(e);
      c->index.obj = o;
      c->index.index = i;
      return c;
    }
    case ExprKind::Call: {
      bool changed = false;
      const Expr* f = expr(e->call.callee);
      Span<const Expr*> args = exprs(e->call.args, &changed);
      if (f == e->call.callee && !changed) return e;
      Expr* c = clone(e);
      c->call.callee = f;
      c->call.args = args;
      return c;
    }
    case ExprKind::Unary: {
      const Expr* o = expr(e->unary.operand);
      if (o == e->unary.operand) return e;
      Expr* c = clone(e);
      c->unary.operand = o;
      return c;
    }
    case ExprKind::Binary: {
      // Long left-nested chains (`a .. b .. c ...`) are walked as a loop.
      std::vector<const Expr*> spine;
      const Expr* x = e;
      while (x->kind == ExprKind::Binary) {
        spine.push_back(x);
        x = x->binary.lhs;
      }
      const Expr* acc = expr(x);
      bool changed = acc != x;
      for (size_t i = spine.size(); i-- > 0;) {
        const Expr* b = spine[i];
        const Expr* r = expr(b->binary.rhs);
        if (!changed && r == b->binary.rhs) {
          acc = b;
          continue;
        }
        changed = true;
        Expr* c = clone(b);
        c->binary.lhs = acc;
        c->binary.rhs = r;
        acc = c;
      }
      return acc;
    }
    case ExprKind::Ctor:
    case ExprKind::Insert:
    case ExprKind::Spawn: {
      bool changed = false;
      Span<Ast::FieldInit> fs = inits(e->ctor.fields, &changed);
      if (!changed) return e;
      Expr* c = clone(e);
      c->ctor.fields = fs;
      return c;
    }
    case ExprKind::Delete:
    case ExprKind::Interp: {
      const Expr* o = expr(e->inner);
      if (o == e->inner) return e;
      Expr* c = clone(e);
      c->inner = o;
      return c;
    }
    case ExprKind::Switch: {
      bool changed = false;
      const Expr* subj = expr(e->switch_.subject);
      std::vector<Ast::Arm> arms(e->switch_.arms.begin(), e->switch_.arms.end());
      for (Ast::Arm& a : arms) {
        a.values = exprs(a.values, &changed);
        Span<const Stmt*> body = block(a.body);
        changed |= body.ptr != a.body.ptr;
        a.body = body;
      }
      if (subj == e->switch_.subject && !changed) return e;
      Expr* c = clone(e);
      c->switch_.subject = subj;
      c->switch_.arms = arena->copy(arms);
      return c;
    }
    case ExprKind::List: {
      bool changed = false;
      Span<const Expr*> items = exprs(e->items, &changed);
      if (!changed) return e;
      Expr* c = clone(e);
      c->items = items;
      return c;
    }
    case ExprKind::As: {
      const Expr* o = expr(e->as.expr);
      if (o == e->as.expr) return e;
      Expr* c = clone(e);
      c->as.expr = o;
      return c;
    }
    case ExprKind::Try: {
      const Expr* t = expr(e->try_.expr);
      size_t m = bound.mark();
      bound.add(e->try_.var.sv());
      Span<const Stmt*> h = block(e->try_.handler);
      bound.restore(m);
      if (t == e->try_.expr && h.ptr == e->try_.handler.ptr) return e;
      Expr* c = clone(e);
      c->try_.expr = t;
      c->try_.handler = h;
      return c;
    }
    case ExprKind::Query: {
      const Ast::Query* q = e->query;
      Ast::Query nq = *q;
      bool changed = false;
      if (q->source.kind == Ast::QuerySourceKind::Navigation) {
        nq.source.expr = expr(q->source.expr);
        changed |= nq.source.expr != q->source.expr;
      }
      size_t m = bound.mark();
      bound.add(q->var.sv());
      if (q->group_key != nullptr) bound.add(q->group_name.sv());
      nq.wheres = exprs(q->wheres, &changed);
      auto sub = [&](const Expr* x) {
        if (x == nullptr) return x;
        const Expr* y = expr(x);
        changed |= y != x;
        return y;
      };
      nq.group_key = sub(q->group_key);
      nq.order_key = sub(q->order_key);
      nq.take = sub(q->take);
      nq.select = sub(q->select);
      bound.restore(m);
      if (!changed) return e;
      Ast::Query* qq = arena->make<Ast::Query>();
      *qq = nq;
      Expr* c = clone(e);
      c->query = qq;
      return c;
    }
  }
  return e;
}

Span<const Stmt*> Subst::block(Span<const Stmt*> b) {
  size_t m = bound.mark();
  std::vector<const Stmt*> out;
  out.reserve(b.size());
  bool changed = false;
  for (const Stmt* s : b) {
    const Stmt* t = stmt(s);
    changed |= t != s;
    out.push_back(t);
    if (s->kind == StmtKind::Let) bound.add(s->let.name.sv());
  }
  bound.restore(m);
  if (!changed) return b;
  return arena->copy(out);
}

const Stmt* Subst::stmt(const Stmt* s) {
  auto clone = [&]() {
    Stmt* c = arena->make<Stmt>();
    *c = *s;
    return c;
  };
  switch (s->kind) {
    case StmtKind::Let: {
      const Expr* v = expr(s->let.value);
      if (v == s->let.value) return s;
      Stmt* c = clone();
      c->let.value = v;
      return c;
    }
    case StmtKind::Assign: {
      const Expr* t = expr(s->assign.target);
      const Expr* v = expr(s->assign.value);
      if (t == s->assign.target && v == s->assign.value) return s;
      Stmt* c = clone();
      c->assign.target = t;
      c->assign.value = v;
      return c;
    }
    case StmtKind::If: {
      const Expr* cond = expr(s->if_.cond);
      Span<const Stmt*> th = block(s->if_.then_body);
      Span<const Stmt*> el = s->if_.has_else ? block(s->if_.else_body) : s->if_.else_body;
      if (cond == s->if_.cond && th.ptr == s->if_.then_body.ptr && el.ptr == s->if_.else_body.ptr)
        return s;
      Stmt* c = clone();
      c->if_.cond = cond;
      c->if_.then_body = th;
      c->if_.else_body = el;
      return c;
    }
    case StmtKind::While: {
      const Expr* cond = expr(s->while_.cond);
      Span<const Stmt*> body = block(s->while_.body);
      if (cond == s->while_.cond && body.ptr == s->while_.body.ptr) return s;
      Stmt* c = clone();
      c->while_.cond = cond;
      c->while_.body = body;
      return c;
    }
    case StmtKind::For: {
      const Expr* it = expr(s->for_.iterable);
      size_t m = bound.mark();
      bound.add(s->for_.name.sv());
      if (s->for_.has_second) bound.add(s->for_.second.sv());
      Span<const Stmt*> body = block(s->for_.body);
      bound.restore(m);
      if (it == s->for_.iterable && body.ptr == s->for_.body.ptr) return s;
      Stmt* c = clone();
      c->for_.iterable = it;
      c->for_.body = body;
      return c;
    }
    case StmtKind::Return: {
      if (s->ret == nullptr) return s;
      const Expr* v = expr(s->ret);
      if (v == s->ret) return s;
      Stmt* c = clone();
      c->ret = v;
      return c;
    }
    case StmtKind::ExprStmt: {
      const Expr* v = expr(s->expr);
      if (v == s->expr) return s;
      Stmt* c = clone();
      c->expr = v;
      return c;
    }
    case StmtKind::DoWhile: {
      Span<const Stmt*> body = block(s->do_while.body);
      const Expr* cond = expr(s->do_while.cond);
      if (cond == s->do_while.cond && body.ptr == s->do_while.body.ptr) return s;
      Stmt* c = clone();
      c->do_while.body = body;
      c->do_while.cond = cond;
      return c;
    }
    case StmtKind::Break:
    case StmtKind::Continue: return s;
  }
  return s;
}

Span<const Stmt*> method_body(Subst& sub, const Ast::Method& m, bool is_method) {
  size_t mark = sub.bound.mark();
  if (is_method) sub.bound.add("self");
  for (const Ast::Param& p : m.params) sub.bound.add(p.name.sv());
  Span<const Stmt*> body = sub.block(m.body);
  sub.bound.restore(mark);
  return body;
}

}  // namespace

Ast::Program subst_consts(const ConstMap& consts, const Ast::Program& prog) {
  ConstMap own = top_level_consts(prog);
  bool any_class_consts = false;
  for (const Ast::Decl& d : prog.decls)
    if (d.kind == Ast::DeclKind::Class && !d.class_->consts.empty()) any_class_consts = true;
  if (consts.empty() && own.empty() && !any_class_consts) return prog;

  auto arena = std::make_shared<Ast::Arena>();
  arena->keep(prog.arena);
  Subst sub;
  sub.arena = arena.get();
  sub.own = &own;
  sub.given = &consts;
  std::vector<Ast::Decl> decls(prog.decls.begin(), prog.decls.end());
  bool changed = false;
  for (Ast::Decl& d : decls) {
    if (d.kind == Ast::DeclKind::Fn) {
      sub.local = nullptr;
      Span<const Stmt*> body = method_body(sub, *d.fn, false);
      if (body.ptr == d.fn->body.ptr) continue;
      Ast::Method* m = arena->make<Ast::Method>();
      *m = *d.fn;
      m->body = body;
      d.fn = m;
      changed = true;
    } else if (d.kind == Ast::DeclKind::Class) {
      const Ast::ClassDecl* c = d.class_;
      ConstMap local = const_map(c->consts);
      sub.local = &local;
      std::vector<Ast::Method> methods(c->methods.begin(), c->methods.end());
      bool mchanged = false;
      for (Ast::Method& m : methods) {
        Span<const Stmt*> body = method_body(sub, m, true);
        mchanged |= body.ptr != m.body.ptr;
        m.body = body;
      }
      sub.local = nullptr;
      if (!mchanged) continue;
      Ast::ClassDecl* nc = arena->make<Ast::ClassDecl>();
      *nc = *c;
      nc->methods = arena->copy(methods);
      d.class_ = nc;
      changed = true;
    }
  }
  if (!changed) return prog;
  Ast::Program out;
  out.decls = arena->copy(decls);
  out.id_limit = prog.id_limit;
  out.arena = std::move(arena);
  return out;
}

}  // namespace Parser
