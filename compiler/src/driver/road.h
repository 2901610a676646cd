// road.h — The compile road, in order: parse every file and substitute the
// constants, collect declarations and check modules, type-check every file,
// infer the collected classes, rewrite the recorded `using` calls, run the
// ownership pass on the rewritten trees, and emit. Every mode of ksc, the
// tests, the benchmarks and the fuzzers run a prefix of this road instead of
// assembling the phases themselves.
//
// Each step is one function with its inputs by const reference and the
// diagnostics in the run's collector; check_road runs the steps up to the
// ownership pass and keeps everything a later step reads in one Program.
// Reading the sources and rendering are not part of the road: discover.h
// reads, modes.h prints.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "diag/diag.h"
#include "driver/discover.h"
#include "gcinfer/gcinfer.h"
#include "owner/owner.h"
#include "types/types.h"

namespace Main {

// (path, program) in compile order.
using ParsedList = std::vector<std::pair<std::string, Ast::Program>>;

// Every file lexed and parsed in order; then one constant map folded over
// the files in order (a later file's constant replaces an earlier one of the
// same name, silently) and, when it is not empty, substituted into every
// program.
ParsedList parse_all(Diag::Collector& diag, const FileList& files);

// KS-E108: a root file's `use` of a dependency's `internal` module.
//   [deps] jsonkit = {...}   (root) use jsonkit/internal/lexer
//   -> `jsonkit/internal/lexer` is internal to the dependency `jsonkit` — ...
inline constexpr const char* dep_internal_code = "KS-E108";

// A `use` or `using` declaration of a file inside dependency N's checkout with
// N put in front of its path, unless the path is empty or its first segment
// is N or a standard-library namespace; every other declaration unchanged.
// New nodes are made in `arena`.
Ast::Decl redecl(const std::string& name, const Ast::Decl& decl, Ast::Arena& arena);
// With dependencies: redecl over every file inside a checkout, and KS-E108
// for the `use` declarations of every other file. Nothing without them.
void apply_dep_paths(Diag::Collector& diag, const DepList& deps, ParsedList& parsed);

// KS-E214: a class or interface name declared in two files.
//   (a.ks) class Point { x: Int }   (b.ks) class Point { y: Int }
//   -> class `Point` already declared in `a.ks`   (note at a.ks)
inline constexpr const char* duplicate_symbol_code = "KS-E214";

// Everything later phases read after checking. `modules` and `files` stay
// alive with the result: resolvers (Types::FnScope) point into them.
struct Checked {
  Types::SymbolEnv global;              // merged, built-in records added, traced filled
  // Per module, for name lookups (functions, classes, interfaces); their
  // traced sets stay empty: which classes are collected is global's to say.
  Types::ModuleTable modules;
  std::vector<Types::FileTable> files;  // each file's own symbols, in file order
  Types::ModuleOf module_of;            // the run's module-of-file function
  // The last inference round's ownership results, per file; owner_all takes
  // the reusable ones (and leaves them empty).
  std::vector<Gcinfer::FileRound> rounds;
  // The type the checker determined for each expression, per file (parallel
  // to `files`); the `using` rewrite keeps node ids, so the rewritten trees
  // read the same tables.
  std::vector<Types::ExprTypes> types;
};

// Collects, checks collisions and modules, merges, type-checks every file in
// order and infers collected classes on the checker's types. Diagnostics go to `diag`; the run's
// table of `using` rewrites holds the extension calls the checker chose.
Checked typecheck_all(Diag::Collector& diag, const std::string& root, const DepList& deps,
                      const ParsedList& parsed);
// First declaration of a name wins; traced sets are unioned.
Types::SymbolEnv merge_symbols(const std::vector<Types::FileTable>& files);
void check_symbol_collisions(Diag::Collector& diag, const std::vector<Types::FileTable>& files);
void report_collision(Diag::Collector& diag, const char* kind, const std::string& name,
                      const std::string& file, Ast::Pos pos, const std::string& first_file,
                      Ast::Pos first_pos);

// Every program with its recorded extension calls x.f(...) made plain calls
// f(x, ...), node ids unchanged. Call after typecheck_all.
ParsedList rewrite_usings(const ParsedList& parsed);

// The ownership pass on one file without a demand callback, against the
// global environment; the file's functions are found through its own module,
// its uses and the recorded `using` extension calls. whole_rows: see
// Owner::Resolver (the ownership dump asks for it). cache: facts shared with
// the other files of the same run (null: worked out for this file alone).
Owner::Tables owner_of_file(Diag::Collector& diag, const Checked& checked,
                            const std::string& path, const Ast::Program& prog,
                            const Types::ExprTypes* types = nullptr, bool whole_rows = false,
                            Owner::ProgramCache* cache = nullptr);
// owner_of_file on every file in order, or the same result from the last
// inference round where that one is reusable for the file's tree (and, for
// whole rows, has no row cut).
std::vector<Owner::Tables> owner_all(Diag::Collector& diag, Checked& checked,
                                     const ParsedList& parsed, bool whole_rows = false);

// One run's checked program: what emission and the project builds read.
// `rewritten` and `owners` are parallel to `parsed` (file order). Moving a
// Program keeps the addresses the resolvers hold.
struct Program {
  std::string root;                   // the path the run was started on
  DepList deps;                       // empty outside project builds
  ParsedList parsed;                  // constants substituted, as type-checked
  Checked checked;
  ParsedList rewritten;               // `using` calls rewritten: ownership and emission see these
  std::vector<Owner::Tables> owners;  // the ownership tables of each rewritten file
};

// Which trees the ownership pass reads: the full road's rewritten ones, or
// the trees as checked (the check and ownership-dump modes, which never
// rewrite; `rewritten` stays empty then).
enum class OwnerTrees { rewritten, as_checked };

// The whole checking road on files already read (the root's files, then the
// dependencies' files in dependency order): parse all, type-check all, the
// `using` rewrite and the ownership pass. Resets the run-wide `using` table
// first, so one process may run the road again.
Program check_road(Diag::Collector& diag, const std::string& root, const DepList& deps,
                   const FileList& files, OwnerTrees trees = OwnerTrees::rewritten);

// The sources of a run in compile order: the root's files, then each
// dependency checkout's files in dependency order (read first). Exits with 2
// on an I/O failure.
FileList read_road_sources(const std::string& root, const DepList& deps);

// The full road on a path: read its sources, check_road, then emission
// (Emit::emit over the rewritten trees and their ownership tables) when
// checking found no error. The plain check runs this road too and drops the
// image, so it refuses exactly what a compile refuses.
struct Compiled {
  FileList files;  // the sources read, in compile order (build_lookup points into them)
  Diag::Collector diag;
  Program program;
  std::string image;  // the image bytes; empty when checking failed, never written after errors
};
Compiled compile_image(const std::string& root, const DepList& deps = {});

}  // namespace Main
