// rewrite.h — Copy-on-write rewriting of a program's bodies, shared by
// constant substitution and the `using` rewrite. A rewriter visits every
// expression and statement of every free function and method; a subclass
// replaces the nodes it cares about through one hook, and every node above a
// replacement is copied into a new arena while unchanged subtrees are shared.
// Field defaults, signatures and other declarations are never visited.
//
// Design: the walk knows which names each construct binds (let, for, catch,
// query variables, parameters and self) and reports them through bind(), in
// scopes opened by mark() and closed by restore(), so a rewriter that must
// not touch bound names keeps its own set. Long left-nested operator chains
// are walked as a loop, so their length costs heap only.
#pragma once

#include <cstddef>
#include <string_view>

#include "ast/ast.h"

namespace Ast {

class Rewriter {
 public:
  virtual ~Rewriter() = default;

  // The program with every body rewritten: `prog` itself when nothing
  // changed, else a program whose new arena keeps the old one alive.
  Program program(const Program& prog);

  // The rewritten expression, statement or block; the argument itself when
  // nothing inside changed. A block is one scope for the names its lets bind.
  const Expr* expr(const Expr* e);
  const Stmt* stmt(const Stmt* s);
  Span<const Stmt*> block(Span<const Stmt*> b);

 protected:
  // A replacement for `e`, or null to rewrite e's children as usual. Called
  // once for every expression visited, before its children.
  virtual const Expr* replace(const Expr* e) = 0;
  // Before the bodies of a class's methods (null before a free function).
  virtual void enter_class(const ClassDecl* c) { (void)c; }
  // Names bound from here to the matching restore(mark()).
  virtual void bind(std::string_view name) { (void)name; }
  virtual size_t mark() { return 0; }
  virtual void restore(size_t m) { (void)m; }

  // The arena new nodes go into while program() runs.
  Arena& arena() { return *arena_; }
  Expr* clone(const Expr* e);

 private:
  Arena* arena_ = nullptr;

  const Expr* children(const Expr* e);
  const Expr* chain(const Expr* e);
  const Expr* opt(const Expr* e, bool* changed);
  Span<const Expr*> list(Span<const Expr*> xs, bool* changed);
  Span<const Stmt*> scoped_block(Span<const Stmt*> b, bool* changed);
  Span<const Stmt*> body(const Method& m, bool is_method);
};

}  // namespace Ast
