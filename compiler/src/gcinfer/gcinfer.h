// gcinfer.h — Decides which classes the run-time collector manages instead of
// compiler-placed drops: every class on a cycle of owning fields, then, round
// after round, every class whose borrowed values the ownership pass finds
// escaping, until the set is stable. Also prints that decision (--dump-gc).
//
// Design: cycles come from Tarjan's algorithm run with an explicit stack, so
// a chain of any length costs heap only. The escape rounds run the real
// ownership pass with a demand callback and a scratch collector; the set only
// grows and is bounded by the number of classes, so the rounds end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "owner/owner.h"
#include "types/types.h"

namespace Gcinfer {

using SuccFn = std::function<std::vector<std::string>(const std::string&)>;

// Strongly connected components; each finished component goes to the front
// of the result, its members in the order they were pushed. Only the given
// nodes start a visit.
std::vector<std::vector<std::string>> sccs(const std::vector<std::string>& nodes,
                                           const SuccFn& successors);
// The same over dense indices: succ[i] are the successors of node i; nodes
// 0..roots-1 start visits.
std::vector<std::vector<int>> sccs_indexed(int n, const std::vector<std::vector<int>>& succ,
                                           int roots);

// Classes owned by one field type: Named/Multi n, map key and value, through `?`.
std::vector<std::string> refs_of_ty(const Types::SymbolEnv& env, const Ast::FieldTy& ty);
// Union over the fields of class `cls`, byte-sorted without duplicates.
std::vector<std::string> edges(const Types::SymbolEnv& env, const std::string& cls);

struct Classified {
  // class -> "cycle A -> B -> A"; the members of one component share the text.
  Types::StringMap<std::shared_ptr<const std::string>> cycle_reasons;
  std::vector<std::string> names;  // all class names, byte order
};
Classified classify(const Types::SymbolEnv& env);

// Where the ownership pass finds free functions during inference (optional).
struct Modules {
  const Types::ModuleOf* module_of = nullptr;
  const Types::ModuleTable* table = nullptr;
};

// The ownership pass's result on one file in the last round. When that run
// made no demand, found its functions through the file's modules and had no
// `using` edge to choose extension calls through, it is exactly what the pass
// without a demand callback gives on the same tree against the inferred
// environment, so the road takes it instead of running the pass again.
struct FileRound {
  bool reusable = false;
  const Ast::Decl* tree = nullptr;  // the analysed tree's decls
  Owner::Tables tables;
  std::vector<Diag::Diagnostic> diags;  // in the order the pass added them
};

// env with `traced` replaced by the inferred set; everything else kept.
// `last`, when given, gets one FileRound per file. `types`, when given, is
// the checker's table of each file (parallel to `files`), which the rounds
// read instead of typing again.
Types::SymbolEnv infer(const std::vector<std::pair<std::string, Ast::Program>>& files,
                       const Types::SymbolEnv& env, const Modules& modules = Modules{},
                       std::vector<FileRound>* last = nullptr,
                       const std::vector<Types::ExprTypes>* types = nullptr);

// The --dump-gc text: one line per class in byte order.
std::string render_final(const Types::SymbolEnv& env);

}  // namespace Gcinfer
