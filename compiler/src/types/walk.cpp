// walk.cpp — The program walk: every expression of every method and free
// function body, visited with the set of local names bound at that point.
#include "types/types.h"

namespace Types {

void walk_program(const Visitor&, const Ast::Program&) {}
void walk_block(const StringSet&, const Visitor&, Ast::Span<const Ast::Stmt*>) {}
StringSet walk_stmt(const StringSet& bound, const Visitor&, const Ast::Stmt&) { return bound; }
void walk_expr(const StringSet&, const Visitor&, const Ast::Expr&) {}

}  // namespace Types
