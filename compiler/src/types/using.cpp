// using.cpp — The `using` rewrite: every method call the checker recorded as
// an extension call, r.m(a, ...), becomes the plain call f(r, a, ...) of the
// chosen function, keeping the call's node id and position (and those of the
// former callee for the new name), so later diagnostics and ownership rows
// still point at the call as written. The module the checker chose stays in
// the run's table under the same key, for the resolvers of later phases.
//
// Design: the copy-on-write walk of ast/rewrite.h; the new tree lives in a
// fresh arena that keeps the old one alive, and subtrees without a recorded
// call are shared, not copied.
#include <climits>

#include "ast/rewrite.h"
#include "types/check.h"

namespace Types {

using Ast::Expr;
using Ast::ExprKind;

namespace {

// Replaces each recorded extension call by the plain call.
class UsingRewriter : public Ast::Rewriter {
 public:
  explicit UsingRewriter(const std::string& file) : file_(file) {}

 protected:
  const Expr* replace(const Expr* e) override {
    if (e->kind != ExprKind::Call) return nullptr;
    const Expr* callee = e->call.callee;
    if (callee->kind != ExprKind::Field) return nullptr;
    const UsingRewrite* rw = using_rewrite_of(file_, e->id);
    if (rw == nullptr) return nullptr;
    Expr* name = arena().expr(ExprKind::Ident, callee->id, callee->pos);
    name->ident = arena().intern(rw->fn);
    std::vector<const Expr*> args;
    args.reserve(e->call.args.size() + 1);
    args.push_back(expr(callee->field.obj));
    for (const Expr* a : e->call.args) args.push_back(expr(a));
    Expr* n = clone(e);
    n->call.callee = name;
    n->call.args = arena().copy(args);
    return n;
  }

 private:
  const std::string& file_;
};

}  // namespace

bool has_using_rewrites(const std::string& file) {
  const UsingRewriteTable& t = using_rewrites();
  if (t.empty()) return false;
  auto it = t.lower_bound({file, INT_MIN});
  return it != t.end() && it->first.first == file;
}

Ast::Program apply_using_rewrites(const std::string& file, const Ast::Program& prog) {
  if (!has_using_rewrites(file)) return prog;
  UsingRewriter rw(file);
  return rw.program(prog);
}

}  // namespace Types
