// modules.cpp — Module tables, the module checks of each file (KS-E210,
// KS-E215 across one module's files, KS-E216, KS-E217, KS-E218, KS-W202),
// free-function resolution and the run's table of `using` rewrites.
#include "types/types.h"

namespace Types {

ModuleTable module_symbols(const ModuleOf&, const std::vector<FileTable>&) { return {}; }
std::vector<PendingUsing> check_modules(Diag::Collector&, const ModuleOf&,
                                        const std::vector<FileTable>&,
                                        const std::vector<FileProgram>&) {
  return {};
}
void report_unused_usings(Diag::Collector&, const ModuleOf&, const std::vector<PendingUsing>&) {}
NameResolution resolve_name(SymbolKind, const SymbolEnv&, const std::vector<UsedModule>&,
                            const std::vector<std::pair<std::string, const SymbolEnv*>>&,
                            std::string_view) {
  return {};
}
FnScope fn_scope_of(const std::string& file, const ModuleOf&, const ModuleTable&,
                    const Ast::Program&) {
  FnScope s;
  s.file = file;
  return s;
}
ResolvedFn resolve_free_fn(const FnScope&, std::string_view) { return {}; }
ResolvedFn resolve_call_fn(const FnScope&, const ModuleTable&, int, std::string_view) { return {}; }

UsingRewriteTable& using_rewrites() {
  static UsingRewriteTable table;
  return table;
}
void record_using_rewrite(const std::string& file, int call_id, std::string fn,
                          std::string module) {
  using_rewrites()[{file, call_id}] = UsingRewrite{std::move(fn), std::move(module)};
}
const UsingRewrite* using_rewrite_of(const std::string& file, int call_id) {
  auto& t = using_rewrites();
  auto it = t.find({file, call_id});
  return it == t.end() ? nullptr : &it->second;
}
void reset_using_rewrites() { using_rewrites().clear(); }

}  // namespace Types
