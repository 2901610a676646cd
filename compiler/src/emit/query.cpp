// query.cpp — Query and insert lowering.
#include "emit/emit_impl.h"

namespace Emit::detail {

void emit_query(Ctx& c, int dst, const FieldTy* hint, const Expr& e) {
  (void)hint;
  cannot_lower(c, e.pos, dst, "cannot lower a query in this build");
}

void emit_insert(Ctx& c, int dst, const Expr& e) {
  cannot_lower(c, e.pos, dst, "cannot lower an `insert` in this build");
}

}  // namespace Emit::detail
