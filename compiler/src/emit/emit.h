// emit.h — The bytecode emitter: lowers the checked, ownership-analysed
// program to the .ksb image that ksvm runs. Numbers classes, interfaces and
// methods, lowers every method body to register code with its line table and
// drop masks (the ownership tables decide where owned values die, which
// registers are live at calls and which borrows need a run-time guard), and
// writes the image. It never fails: every problem is a KS-E4xx diagnostic
// followed by placeholder code, and an image is always returned; the driver
// writes it only when no diagnostic is an error.
//
// Design: one pass per method over the immutable trees, typed by the
// checker's side table (its own static types only where the table has no
// entry); all side tables are keyed by node id. No
// hash-table order reaches the image: every table that is walked to write
// bytes is a vector in numbering order or an ordered map.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ast/ast.h"
#include "diag/diag.h"
#include "owner/owner.h"
#include "types/types.h"

namespace Emit {

// One source file of the program: its path, tree and ownership tables.
struct FileInput {
  std::string path;
  const Ast::Program* prog = nullptr;
  const Owner::Tables* tables = nullptr;
  // The checker's type of each expression of the file, or null.
  const Types::ExprTypes* types = nullptr;
};

// Whether a file's `main` may be the program's entry (files outside
// dependency checkouts). Without one every file qualifies.
using EntryTest = std::function<bool(const std::string& path)>;

// Diagnostic codes of the emitter (all errors).
// A method needs more than the VM's 64 registers.
//   fn f() -> Int { let a0 = 0 ... let a64 = 64 }   -- `f` needs more than 64 registers
inline constexpr const char* over_budget_code = "KS-E401";
// An operand, jump or image limit does not fit the image format.
//   a function of more than 32767 instructions inside one loop
//   -- jump displacement -40000 does not fit the 16-bit signed field
inline constexpr const char* limit_code = "KS-E402";
// A construct the emitter cannot lower (or a bad index declaration).
//   let xs = []                       -- a list literal needs a destination of declared type ...
inline constexpr const char* cannot_lower_code = "KS-E403";
// A run-time borrow guard that cannot be placed.
//   a residual borrow site no lowering guarded
inline constexpr const char* unguardable_code = "KS-E404";
// The entry `main` does not return Int.
//   fn main() -> Text { return "" }   -- entry `main` declares return type `Text` ...
inline constexpr const char* entry_return_code = "KS-E405";
// A standard-library member this VM does not provide.
//   use fs  ... fs.frobnicate(x)      -- stdlib module `fs` has no member `frobnicate`
inline constexpr const char* stdlib_not_linked_code = "KS-E406";

// The complete image of the program (also after errors).
std::string emit(const EntryTest* entry_ok, const Types::SymbolEnv& syms,
                 const Types::ModuleOf& module_of, const Types::ModuleTable& modules,
                 Diag::Collector& diag, const std::vector<FileInput>& files);

}  // namespace Emit
