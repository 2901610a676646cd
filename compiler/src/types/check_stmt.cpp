// check_stmt.cpp — Statement typing and the checking driver of one file:
// the type-name test, the context, and every method and free-function body
// walked with the declared and confident maps, which statements extend and
// narrow in place (see check.h for the undo journal).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "types/check.h"

namespace Types {

using Ast::Expr;
using Ast::ExprKind;
using Ast::Stmt;
using Ast::StmtKind;

static bool ends_jump(Ast::Span<const Stmt*> body) {
  if (body.empty()) return false;
  StmtKind k = body.back()->kind;
  return k == StmtKind::Return || k == StmtKind::Break || k == StmtKind::Continue;
}

// The entries of `names` in both maps, before a narrowing, to restore them after.
struct Saved {
  std::string name;
  std::optional<Locals::Entry> decl, conf;
};

// A block's own `let`s and a loop's names are locals of the block: after it
// the outer local of that name is the one read, so the entries such a name
// had before the block are kept here and put back when the block is left
// (a name bound only inside the block is refused after it by the name
// checks).
static void save_outer(CheckContext& cx, std::string_view n, std::vector<Saved>& out) {
  const Locals::Entry* d = cx.decl.entry(n);
  const Locals::Entry* c = cx.conf.entry(n);
  if (!d && !c) return;
  for (const Saved& sv : out)
    if (sv.name == n) return;
  Saved sv{std::string(n), std::nullopt, std::nullopt};
  if (d) sv.decl = *d;
  if (c) sv.conf = *c;
  out.push_back(std::move(sv));
}

static std::vector<Saved> shadowed_by(CheckContext& cx, Ast::Span<const Stmt*> body) {
  std::vector<Saved> out;
  for (const Stmt* st : body)
    if (st->kind == StmtKind::Let) save_outer(cx, st->let.name.sv(), out);
  return out;
}

static void unshadow(CheckContext& cx, const std::vector<Saved>& outer) {
  for (const Saved& sv : outer) {
    if (sv.decl)
      cx.decl.put(sv.name, *sv.decl);
    else
      cx.decl.erase(sv.name);
    if (sv.conf)
      cx.conf.put(sv.name, *sv.conf);
    else
      cx.conf.erase(sv.name);
  }
}

void check_block(CheckContext& cx, Ast::Span<const Stmt*> body) {
  for (const Stmt* s : body) check_stmt(cx, *s);
}

// ---------------------------------------------------------------- ended narrowings

void end_narrowing(CheckContext& cx, std::string_view name) {
  const Locals::Entry* d = cx.decl.entry(name);
  const Locals::Entry* c = cx.conf.entry(name);
  bool dn = d && d->narrowed > 0, cn = c && c->narrowed > 0;
  if (!dn && !cn) return;
  NarrowEnd e;
  e.name = std::string(name);
  e.stamp = UINT64_MAX;
  if (dn) {
    e.decl_bind = d->bind;
    e.stamp = d->stamp;
    cx.decl.widen(name, e.decl_bind);
  }
  if (cn) {
    e.conf_bind = c->bind;
    e.stamp = std::min(e.stamp, c->stamp);
    cx.conf.widen(name, e.conf_bind);
  }
  cx.ended.push_back(std::move(e));
}

void reapply_ends(CheckContext& cx, size_t from) {
  for (size_t i = from; i < cx.ended.size(); ++i) {
    const NarrowEnd& e = cx.ended[i];
    if (e.decl_bind) cx.decl.widen(e.name, e.decl_bind);
    if (e.conf_bind) cx.conf.widen(e.name, e.conf_bind);
  }
}

void leave_block(CheckContext& cx, Ast::Span<const Stmt*> body, size_t from) {
  if (body.empty() || from >= cx.ended.size()) return;
  StmtKind k = body.back()->kind;
  if (k == StmtKind::Break || k == StmtKind::Continue)
    cx.jumped.insert(cx.jumped.end(), std::make_move_iterator(cx.ended.begin() + from),
                     std::make_move_iterator(cx.ended.end()));
  if (k == StmtKind::Return || k == StmtKind::Break || k == StmtKind::Continue)
    cx.ended.resize(from);
}

// Runs `pass` (the checks of a loop's condition and body, starting from the
// loop's entry state) and leaves the maps as the pass leaves them. Every
// iteration after the first starts where the body ended, so when the body
// ends a narrowing that was made before the loop and that the loop's
// condition does not make again (`remade`), the name is un-narrowed at the
// entry and the pass runs again, its earlier diagnostics dropped; each new
// pass can only add names, so this stops. The ends recorded in the body,
// those that left by `break` or `continue` included, are kept in `ended`
// from `em` on for the statement after the loop.
static void check_loop_passes(CheckContext& cx, const std::vector<std::string>& remade,
                              const std::function<void()>& pass);
static void check_loop(CheckContext& cx, const std::vector<std::string>& remade,
                       const std::function<void()>& pass) {
  ++cx.loops;
  check_loop_passes(cx, remade, pass);
  --cx.loops;
}

static void check_loop_passes(CheckContext& cx, const std::vector<std::string>& remade,
                              const std::function<void()>& pass) {
  size_t em = cx.ended.size(), jm = cx.jumped.size();
  auto finish = [&] {
    cx.ended.insert(cx.ended.end(), std::make_move_iterator(cx.jumped.begin() + jm),
                    std::make_move_iterator(cx.jumped.end()));
    cx.jumped.resize(jm);
  };
  if (cx.decl.narrowed_count() == 0 && cx.conf.narrowed_count() == 0) {
    pass();
    finish();
    return;
  }
  uint64_t start = cx.generation;
  size_t md = cx.decl.mark(), mc = cx.conf.mark();
  std::vector<std::string> carried;
  Diag::Collector* real = cx.diag;
  auto is_new = [&](const NarrowEnd& e) {
    if (e.stamp > start) return false;  // made inside the loop
    for (const std::string& n : remade)
      if (n == e.name) return false;
    for (const std::string& n : carried)
      if (n == e.name) return false;
    return true;
  };
  for (;;) {
    Diag::Collector scratch;
    cx.diag = &scratch;
    pass();
    cx.diag = real;
    size_t before = carried.size();
    for (size_t i = em; i < cx.ended.size(); ++i)
      if (is_new(cx.ended[i])) carried.push_back(cx.ended[i].name);
    for (size_t i = jm; i < cx.jumped.size(); ++i)
      if (is_new(cx.jumped[i])) carried.push_back(cx.jumped[i].name);
    if (carried.size() == before) {
      for (const Diag::Diagnostic& d : scratch.added()) real->add(d);
      break;
    }
    cx.decl.undo(md);
    cx.conf.undo(mc);
    cx.ended.resize(em);
    cx.jumped.resize(jm);
    for (const std::string& n : carried) end_narrowing(cx, n);
  }
  finish();
}

static void bind_loop(Locals& m, std::string_view x, const std::string_view* y, const OptTyp& it) {
  if (!it) {
    m.erase(x);
    if (y) m.erase(*y);
    return;
  }
  if (it->is_map()) {
    if (y) {
      m.set(x, it->key());
      m.set(*y, it->val());
    } else {
      m.set(x, *it);
    }
    return;
  }
  if (y) {
    m.erase(x);
    m.erase(*y);
    return;
  }
  if (it->is_multi())
    m.set(x, it->elem());
  else
    m.set(x, *it);
}

LocalMap bind(LocalMap m, std::string_view x, const std::string_view* y, const OptTyp& iterable) {
  uint64_t gen = 0;
  Locals l(&gen);
  l.load(m);
  bind_loop(l, x, y, iterable);
  return l.snapshot();
}

static void check_let(CheckContext& cx, const Stmt& s) {
  const Expr& e = *s.let.value;
  std::string_view x = s.let.name.sv();
  CheckedTyp r = check_expr(cx, e);
  // What the checker determined (a switch's or an operator's type too), so
  // later uses of the name are checked against it.
  OptTyp ce = known_typ(cx, e, r);
  if (s.let.ty) {
    test_type_names(cx.file, *cx.env, *cx.diag, s.let.ty, s.pos);
    const Typ& t = field_typ(cx, *s.let.ty);
    if (crosses_boundary(t, r))
      e212(cx, e.pos, expr_label(e), fmt("`%s: %s`", x, typ_label(t)));
    iface_boundary(cx, t, e, [&] { return fmt("`%s`", x); });
    check_value_kind_by(cx, t, ce, e.pos, [&] { return fmt("`%s`", x); });
    cx.decl.set(x, t);
    cx.conf.set(x, t);
    return;
  }
  // A name bound to the bare `nil` holds nil: it is possibly nil wherever a
  // plain value is required, like any `?T` local.
  if (r.is_nil) {
    Typ t = Typ::nullable(r.ty);
    record_typ(cx, e, t);
    cx.decl.set(x, t);
    cx.conf.set(x, t);
    return;
  }
  // A call's checked result may be the Int that stands in for a type the
  // checker could not work out while its confident type is known: the name
  // is declared with what is known.
  cx.decl.set(x, ce ? *ce : r.ty);
  if (ce)
    cx.conf.set(x, *ce);
  else
    cx.conf.erase(x);
}

// An element store c[i] = v: the key or index fits the container, and the
// value fits its elements like a value bound with an annotation.
static void check_index_store(CheckContext& cx, const Expr& target, const Expr& value,
                              const CheckedTyp& r) {
  OptTyp ct = conf_of(cx, *target.index.obj);
  if (!ct) return;
  const Typ& c = unwrap_nullable(*ct);
  if (!c.is_multi() && !c.is_map()) return;
  std::string owner = expr_label(*target.index.obj);
  std::string what = (c.is_multi() ? "an element of " : "a value of ") + owner;
  const Typ& elem = c.is_multi() ? c.elem() : c.val();
  if (crosses_boundary(elem, r))
    e212(cx, value.pos, expr_label(value), what + " (`" + typ_label(elem) + "`)");
  iface_boundary(cx, elem, value, [&] { return what; });
  check_value_kind(cx, elem, known_typ(cx, value, r), value.pos, what);
}

static void check_assign(CheckContext& cx, const Stmt& s) {
  const Expr& target = *s.assign.target;
  const Expr& value = *s.assign.value;
  check_expr(cx, target);
  CheckedTyp r = check_expr(cx, value);
  OptTyp tt;
  if (target.kind == ExprKind::Field) {
    OptTyp ot = conf_of(cx, *target.field.obj);
    if (ot) {
      const Typ& u = unwrap_nullable(*ot);
      if (u.is_named() || u.is_ref()) {
        auto c = cx.env->classes.find(u.name);
        if (c != cx.env->classes.end()) {
          if (const FieldInfo* f = field_of(c->second, target.field.name.sv())) {
            if (f->has_annotation("pub_read") && !(cx.has_class && cx.cur_class == u.name))
              report(cx, code_pub_read, target.pos,
                     fmt("field `%s` of class `%s` is pub(read) — readable anywhere, writable "
                         "only inside `%s`",
                         f->name, u.name, u.name));
            tt = field_typ(cx, *f->ty);
          }
        }
      }
    }
  } else if (target.kind == ExprKind::Ident) {
    // The store goes into the type the name was bound with: a narrowing
    // makes reads safe, it does not make the local non-nullable.
    std::string_view x = target.ident.sv();
    if (const Locals::Entry* e = cx.conf.entry(x)) tt = Locals::bound_typ(*e);
    OptTyp vc = conf_of(cx, value);
    if (r.is_nil || r.ty.is_nullable() || (vc && vc->is_nullable())) end_narrowing(cx, x);
  } else if (target.kind == ExprKind::Index) {
    check_index_store(cx, target, value, r);
    return;
  }
  if (!tt) return;
  if (crosses_boundary(*tt, r))
    e212(cx, value.pos, expr_label(value), expr_label(target) + " (`" + typ_label(*tt) + "`)");
  iface_boundary(cx, *tt, value, [&] { return expr_label(target); });
  check_value_kind_by(cx, *tt, known_typ(cx, value, r), value.pos,
                      [&] { return expr_label(target); });
}

void check_condition(CheckContext& cx, const char* what, const Expr& c) {
  CheckedTyp r = check_expr(cx, c);
  OptTyp t = known_typ(cx, c, r);
  if (!t) return;
  if (t->is_nullable()) e211(cx, c.pos, expr_label(c));
  if (!unwrap_nullable(*t).is_named("Bool"))
    report(cx, code_mismatch, c.pos,
           fmt("`%s` condition must be `Bool`, got `%s` -- no truthiness in this language", what,
               typ_label(*t)));
}

static void check_if(CheckContext& cx, const Stmt& s) {
  const Expr& c = *s.if_.cond;
  check_condition(cx, "if", c);
  NilFacts facts = nil_facts(c);
  size_t md = cx.decl.mark(), mc = cx.conf.mark();
  size_t em = cx.ended.size();
  std::vector<Saved> earlier;
  if (!s.if_.has_else && !ends_jump(s.if_.then_body)) {
    for (const std::string& n : facts.then_names) {
      Saved sv{n, std::nullopt, std::nullopt};
      if (const Locals::Entry* e = cx.decl.entry(n)) sv.decl = *e;
      if (const Locals::Entry* e = cx.conf.entry(n)) sv.conf = *e;
      earlier.push_back(std::move(sv));
    }
  }
  narrow_names(cx, facts.then_names);
  std::vector<Saved> outer = shadowed_by(cx, s.if_.then_body);
  check_block(cx, s.if_.then_body);
  leave_block(cx, s.if_.then_body, em);
  unshadow(cx, outer);
  if (!s.if_.has_else) {
    if (ends_jump(s.if_.then_body)) {
      cx.decl.undo(md);
      cx.conf.undo(mc);
      narrow_names(cx, facts.else_names);
    } else {
      for (const Saved& sv : earlier) {
        if (sv.decl) cx.decl.put(sv.name, *sv.decl);
        if (sv.conf) cx.conf.put(sv.name, *sv.conf);
      }
      // A restored name whose narrowing the branch ended stays un-narrowed.
      reapply_ends(cx, em);
    }
    return;
  }
  cx.decl.undo(md);
  cx.conf.undo(mc);
  narrow_names(cx, facts.else_names);
  size_t ee = cx.ended.size();
  std::vector<Saved> outer_else = shadowed_by(cx, s.if_.else_body);
  check_block(cx, s.if_.else_body);
  leave_block(cx, s.if_.else_body, ee);
  unshadow(cx, outer_else);
  // The then-branch's end state is dropped, but a narrowing it ended may
  // be gone when the statement after the `if` runs.
  reapply_ends(cx, em);
}

void check_stmt(CheckContext& cx, const Stmt& s) {
  switch (s.kind) {
    case StmtKind::Let: check_let(cx, s); return;
    case StmtKind::Assign: check_assign(cx, s); return;
    case StmtKind::If: check_if(cx, s); return;
    case StmtKind::While: {
      NilFacts facts = nil_facts(*s.while_.cond);
      size_t md = cx.decl.mark(), mc = cx.conf.mark();
      size_t em = cx.ended.size();
      check_loop(cx, facts.then_names, [&] {
        check_condition(cx, "while", *s.while_.cond);
        narrow_names(cx, facts.then_names);
        size_t eb = cx.ended.size();
        check_block(cx, s.while_.body);
        leave_block(cx, s.while_.body, eb);
      });
      cx.decl.undo(md);
      cx.conf.undo(mc);
      // The body may have run: what it un-narrowed stays so.
      reapply_ends(cx, em);
      return;
    }
    case StmtKind::For: {
      const Expr& it = *s.for_.iterable;
      CheckedTyp r = check_expr(cx, it);
      if (r.is_nil || r.ty.is_nullable()) e211(cx, it.pos, expr_label(it));
      OptTyp ct = known_typ(cx, it, r);
      std::string_view y = s.for_.second.sv();
      const std::string_view* yp = s.for_.has_second ? &y : nullptr;
      size_t em = cx.ended.size();
      std::vector<Saved> outer = shadowed_by(cx, s.for_.body);
      save_outer(cx, s.for_.name.sv(), outer);
      if (yp) save_outer(cx, *yp, outer);
      check_loop(cx, {}, [&] {
        bind_loop(cx.decl, s.for_.name.sv(), yp, r.ty);
        keep_bound(cx, s.for_.name.sv(), yp);
        bind_loop(cx.conf, s.for_.name.sv(), yp, ct);
        size_t eb = cx.ended.size();
        check_block(cx, s.for_.body);
        leave_block(cx, s.for_.body, eb);
      });
      unshadow(cx, outer);
      reapply_ends(cx, em);
      return;
    }
    case StmtKind::Return: {
      if (!s.ret) {
        if (cx.cur_ret)
          report(cx, code_result, s.pos,
                 fmt("`return` without a value in `%s`, which declares the result `%s` -- return "
                     "a value of that type",
                     cx.cur_fn, typ_label(*cx.cur_ret)));
        return;
      }
      const Expr& e = *s.ret;
      CheckedTyp r = check_expr(cx, e);
      if (!cx.cur_ret) {
        report(cx, code_result, e.pos,
               fmt("`%s` declares no result, but this `return` gives a value -- declare the "
                   "result (`-> T`) or return without a value",
                   cx.cur_fn));
        return;
      }
      const Typ& t = *cx.cur_ret;
      if (crosses_boundary(t, r)) e211(cx, e.pos, expr_label(e));
      iface_boundary(cx, t, e, [] { return std::string("the declared result"); });
      check_value_kind(cx, t, known_typ(cx, e, r), e.pos, "the declared result");
      return;
    }
    case StmtKind::ExprStmt:
      if (s.expr->kind == ExprKind::Switch) {
        check_switch(cx, false, *s.expr->switch_.subject, s.expr->switch_.arms);
        record_typ(cx, *s.expr, Typ::void_());
      } else {
        if (s.expr->kind == ExprKind::Try) cx.discarded_try = s.expr;
        check_expr(cx, *s.expr);
      }
      return;
    case StmtKind::DoWhile: {
      size_t em = cx.ended.size();
      std::vector<Saved> outer = shadowed_by(cx, s.do_while.body);
      check_loop(cx, {}, [&] {
        check_condition(cx, "while", *s.do_while.cond);
        size_t eb = cx.ended.size();
        check_block(cx, s.do_while.body);
        leave_block(cx, s.do_while.body, eb);
      });
      unshadow(cx, outer);
      reapply_ends(cx, em);
      return;
    }
    case StmtKind::Break:
    case StmtKind::Continue: jump_outside_loop(cx, s); return;
  }
}

StmtState typecheck_stmt(CheckContext& cx, StmtState st, const Stmt& s) {
  LocalMap sd = cx.decl.snapshot(), sc = cx.conf.snapshot();
  cx.decl.load(st.declared);
  cx.conf.load(st.confident);
  check_stmt(cx, s);
  StmtState out{cx.decl.snapshot(), cx.conf.snapshot()};
  cx.decl.load(sd);
  cx.conf.load(sc);
  return out;
}

// ---------------------------------------------------------------- falling off the end

// A `break` that leaves the loop whose body this is (one inside a nested
// loop leaves that loop instead).
static bool breaks_out(Ast::Span<const Stmt*> body) {
  for (const Stmt* s : body) {
    switch (s->kind) {
      case StmtKind::Break: return true;
      case StmtKind::If:
        if (breaks_out(s->if_.then_body) || breaks_out(s->if_.else_body)) return true;
        break;
      case StmtKind::ExprStmt:
        if (s->expr->kind == ExprKind::Switch)
          for (const Ast::Arm& a : s->expr->switch_.arms)
            if (breaks_out(a.body)) return true;
        break;
      default: break;
    }
  }
  return false;
}

static bool is_true(const Expr& c) { return c.kind == ExprKind::BoolLit && c.bool_val; }


// Control never runs past this statement: it returns, every branch of it
// does, or it loops for ever.
static bool stmt_ends(const CheckContext& cx, const Stmt& s) {
  switch (s.kind) {
    case StmtKind::Return: return true;
    case StmtKind::If:
      return s.if_.has_else && block_ends(cx, s.if_.then_body) &&
             block_ends(cx, s.if_.else_body);
    case StmtKind::While: return is_true(*s.while_.cond) && !breaks_out(s.while_.body);
    case StmtKind::DoWhile: return is_true(*s.do_while.cond) && !breaks_out(s.do_while.body);
    case StmtKind::ExprStmt: {
      if (s.expr->kind != ExprKind::Switch) return false;
      auto arms = s.expr->switch_.arms;
      if (arms.empty() || !cx.total_switches.count(arms.ptr)) return false;
      for (const Ast::Arm& a : arms)
        if (!block_ends(cx, a.body)) return false;
      return true;
    }
    default: return false;
  }
}

bool block_ends(const CheckContext& cx, Ast::Span<const Stmt*> body) {
  for (const Stmt* s : body)
    if (stmt_ends(cx, *s)) return true;
  return false;
}

// KS-E224 for a body with a result that can end without `return`.
static void check_body_ends(CheckContext& cx, Ast::Pos pos, Ast::Span<const Stmt*> body) {
  if (!cx.cur_ret || block_ends(cx, body)) return;
  report(cx, code_result, pos,
         fmt("`%s` declares the result `%s`, but its body can end without `return` -- end every "
             "path with `return` (an `if` that returns needs an `else` that returns too)",
             cx.cur_fn, typ_label(*cx.cur_ret)));
}

// ---------------------------------------------------------------- the file

// In a program without errors, every expression has the checker's type:
// a statement's switch and a call that gives nothing have the empty type.
// Left out are what is no value of its own: callees, case values and their
// payload names, class and module names before a call, and `nil`, `{}`,
// `[]`, `multi_new()` and `map_new()`, which take the type of their place.
// Left out too are the reads the checker gives no type and leaves to the
// emitter to refuse: a field of what is no class, an index into what is no
// container, a list whose first element has no type, a negation or an
// operator over an operand of no type, a call of what is no
// name or `receiver.method` (and everything in its callee), a method
// called on a receiver of no type, a local bound to a value of no type
// (`let x = nil`), a `try` of an operand of no type and a `switch` whose
// first arm's value has no type.
[[maybe_unused]] static void assert_typed(const Ast::Program& prog, const ExprTypes& types,
                                          const SymbolEnv& env) {
  std::unordered_set<const Expr*> exempt;
  auto untyped_read = [&](const StringSet& bound, const Expr& e) {
    auto of = [&](const Expr& x) -> const Typ* {
      const Typ* t = types.of(x.id);
      return t ? &unwrap_nullable(*t) : nullptr;
    };
    switch (e.kind) {
      case ExprKind::Field: {
        const Typ* o = of(*e.field.obj);
        return !o || !(o->is_named() || o->is_ref()) || !env.classes.count(o->name);
      }
      case ExprKind::Index: {
        const Typ* o = of(*e.index.obj);
        return !o || !(o->is_multi() || o->is_map());
      }
      case ExprKind::List: return !e.items.empty() && !of(*e.items[0]);
      case ExprKind::Unary: return e.unary.op == Ast::UnOp::Neg && !of(*e.unary.operand);
      case ExprKind::Binary: return !of(*e.binary.lhs) || !of(*e.binary.rhs);
      case ExprKind::Ident: return bound.count(e.ident.sv()) != 0;
      case ExprKind::Try: return !of(*e.try_->expr);
      case ExprKind::Switch: {
        if (e.switch_.arms.empty()) return false;
        const Expr* v = Ast::block_value(e.switch_.arms[0].body);
        return v && !of(*v);
      }
      case ExprKind::Call: {
        const Expr& callee = *e.call.callee;
        if (callee.kind == ExprKind::Ident) return false;
        if (callee.kind != ExprKind::Field) return true;
        const Expr& recv = *callee.field.obj;
        if (is_ident(recv) && !bound.count(recv.ident.sv())) return false;
        return of(recv) == nullptr;
      }
      default: return false;
    }
  };
  Types::walk_program(
      [&](const StringSet& bound, const Expr& e) {
        if (e.kind == ExprKind::Call) {
          const Expr& callee = *e.call.callee;
          // A callee of another form is not checked at all: nothing in it
          // has a type (once per nest of such calls: the inner ones' callees
          // are already in).
          if (callee.kind != ExprKind::Ident && callee.kind != ExprKind::Field &&
              !exempt.count(&callee))
            Types::walk_expr(bound, [&](const StringSet&, const Expr& x) { exempt.insert(&x); },
                             callee);
          exempt.insert(&callee);
          // `C.f(...)`, `mod.f(...)`: a class or module name is no value.
          if (callee.kind == ExprKind::Field && is_ident(*callee.field.obj) &&
              !bound.count(callee.field.obj->ident.sv()))
            exempt.insert(callee.field.obj);
        }
        if (e.kind == ExprKind::Switch)
          for (const Ast::Arm& a : e.switch_.arms)
            for (const Expr* v : a.values) {
              exempt.insert(v);
              if (v->kind == ExprKind::Call)
                for (const Expr* x : v->call.args) exempt.insert(x);
            }
        if (exempt.count(&e)) return;
        switch (e.kind) {
          case ExprKind::Nil: case ExprKind::EmptyMap: case ExprKind::DbStub: return;
          case ExprKind::List:
            if (e.items.empty()) return;
            break;
          case ExprKind::Call:
            if (bare_callee(e) == "multi_new" || bare_callee(e) == "map_new") return;
            break;
          default: break;
        }
        if (!types.of(e.id) && !untyped_read(bound, e)) {
          std::fprintf(stderr, "ksc: internal error: no checked type for node %d (kind %d) at %d:%d\n",
                       e.id, static_cast<int>(e.kind), e.pos.line, e.pos.col);
          std::fflush(stderr);
          std::abort();
        }
      },
      prog);
}

static OptTyp result_of(CheckContext& cx, const Ast::FieldTy* ret) {
  if (!ret) return std::nullopt;
  return field_typ(cx, *ret);
}

void typecheck_program(const std::string& file, const ModuleOf& module_of,
                       const ModuleTable& modules, const SymbolEnv& own_env,
                       const Ast::Program& prog, const SymbolEnv& global, Diag::Collector& diag,
                       ExprTypes* types) {
  check_field_types(file, global, diag, prog);
  CheckContext cx;
  init_context(cx, file, global, diag, fn_scope_of(file, module_of, modules, prog), prog.id_limit);
  for (const UseEdge& u : uses_of_program(prog)) cx.use_aliases.insert(u.alias);
  if (types) {
    types->by_id.assign(static_cast<size_t>(std::max<Ast::NodeId>(prog.id_limit, 1)), std::nullopt);
    cx.types = types;
  }
  check_field_defaults(cx, prog);

  for (const auto& [cname, cls] : own_env.classes) {
    for (const MethodInfo& m : cls.methods) {
      cx.decl.clear();
      cx.conf.clear();
      Typ self = Typ::named(cname);
      for (const ParamInfo& p : m.params) cx.decl.set(p.name, field_typ(cx, *p.ty));
      cx.decl.set("self", self);
      cx.conf.set("self", self);
      for (const ParamInfo& p : m.params) cx.conf.set(p.name, field_typ(cx, *p.ty));
      cx.cur_ret = result_of(cx, m.ret);
      cx.cur_fn = m.name;
      cx.has_class = true;
      cx.cur_class = cname;
      cx.ended.clear();
      cx.jumped.clear();
      check_block(cx, m.body);
      check_body_ends(cx, m.pos, m.body);
      report_mixed_lists(cx);
      cx.cur_ret.reset();
      cx.has_class = false;
      cx.cur_class.clear();
    }
  }
  for (const auto& [fname, fn] : own_env.fns) {
    (void)fname;
    cx.decl.clear();
    cx.conf.clear();
    for (const ParamInfo& p : fn.params) {
      const Typ& t = field_typ(cx, *p.ty);
      cx.decl.set(p.name, t);
      cx.conf.set(p.name, t);
    }
    cx.cur_ret = result_of(cx, fn.ret);
    cx.cur_fn = fn.name;
    cx.ended.clear();
    cx.jumped.clear();
    check_block(cx, fn.body);
    check_body_ends(cx, fn.pos, fn.body);
    report_mixed_lists(cx);
    cx.cur_ret.reset();
  }
  cx.decl.clear();
  cx.conf.clear();
#ifndef NDEBUG
  if (types && !diag.has_error()) assert_typed(prog, *types, global);
#endif
}

}  // namespace Types
