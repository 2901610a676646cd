// main_types.h — The driver's side of type checking: per-file declaration
// collection, cross-file class and interface collisions (KS-E214), module
// checks and tables, the merged global environment, and the checking of
// every file against its module's table.
#pragma once

#include <string>
#include <vector>

#include "diag/diag.h"
#include "driver/driver.h"
#include "main_parse.h"
#include "types/types.h"

namespace Main {

// KS-E214: a class or interface name declared in two files.
//   (a.ks) class Point { x: Int }   (b.ks) class Point { y: Int }
//   -> class `Point` already declared in `a.ks`   (note at a.ks)
inline constexpr const char* duplicate_symbol_code = "KS-E214";

// Everything later phases read after checking. `modules` and `files` stay
// alive with the result: resolvers (Types::FnScope) point into them.
struct Checked {
  Types::SymbolEnv global;              // merged, built-in records added, traced filled
  Types::ModuleTable modules;           // per module, traced replaced by the global set
  std::vector<Types::FileTable> files;  // each file's own symbols, in file order
  Types::ModuleOf module_of;            // the run's module-of-file function
};

// Collects, checks collisions and modules, merges, infers collected classes
// and type-checks every file in order. Diagnostics go to `diag`.
Checked typecheck_all(Diag::Collector& diag, const std::string& root, const DepList& deps,
                      const ParsedList& parsed);
// First declaration of a name wins; traced sets are unioned.
Types::SymbolEnv merge_symbols(const std::vector<Types::FileTable>& files);
void check_symbol_collisions(Diag::Collector& diag, const std::vector<Types::FileTable>& files);
void report_collision(Diag::Collector& diag, const char* kind, const std::string& name,
                      const std::string& file, Ast::Pos pos, const std::string& first_file,
                      Ast::Pos first_pos);

}  // namespace Main
