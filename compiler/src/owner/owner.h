// owner.h — The ownership pass. Walks every function body of one type-checked
// file, tracks for each local whether its value is there, moved away or
// borrowed, reports uses after moves, moves of borrowed values, conflicting
// borrows and escaping borrows (KS-E301..KS-E304), and records the moves,
// drop sites and undecided borrow conflicts that the emitter lowers. Reads the
// tree and the environment, never changes them.
//
// Design: the tables below are plain data keyed by node id, so the dumper and
// the emitter read them without linking the pass. Branches and loops are
// analysed from snapshots of the local states and joined (moved wins); a loop
// body is analysed twice, silently first, so a move in one iteration is seen
// by the next. Callees are resolved with the checker's module-aware resolver
// and the recorded `using` extension calls, so the check road and the emit
// road (which sees rewritten trees) give the same result.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ast/ast.h"
#include "diag/diag.h"
#include "types/types.h"

namespace Owner {

// ---------------------------------------------------------------- tables

enum class AccessKind : int { BORROW_S = 0, BORROW_X = 1, MOVE = 2 };

// Why a value left its owning local. `text` is the parameter name for ARG
// ("element" for a value stored in a container or sent), the field name for
// CTOR ("argN" for a variant argument beyond its payload fields), else "".
enum class MoveTag : int { LET, ASSIGN, RETURN, ARG, CTOR };
struct MoveKind {
  MoveTag tag = MoveTag::LET;
  std::string text;
};

struct MoveEntry {
  Ast::NodeId site = 0;  // the expression naming the moved place (outermost)
  Ast::Pos pos{0, 0};    // the place's root identifier
  std::string text;      // the place as written
  MoveKind kind;
};

// A part of a statement or expression whose end a drop row is for: a scope
// that closes (SCOPE rows) or a branch that reaches a join (JOIN_DROP rows).
// The emitter looks rows up by it; the dump prints it by region_label.
enum class RegionKind : uint8_t {
  None,       // a row of another kind
  Body,       // a method's body
  Then,       // an `if`'s then branch
  Else,       // an `if`'s else branch (or its absence)
  Entry,      // a loop: what the first test runs past
  Exit,       // a loop: the way out when its test fails
  While,      // a `while` body
  Do,         // a `do ... while` body
  Again,      // a `do ... while`: back to the top
  For,        // a `for` body
  Right,      // `and` / `or`: the right operand ran
  Skip,       // `and` / `or`: the right operand was skipped
  TryBody,    // a `try` body that finished
  Catch,      // a `catch` handler's scope
  CatchJoin,  // a `catch` handler that finished
  Query,      // a query's row scope
  Arm,        // a switch arm, by its number in lowering order
};
struct Region {
  Region(RegionKind k = RegionKind::None, uint32_t arm_no = 0) : kind(k), arm(arm_no) {}  // NOLINT: a kind is a region
  RegionKind kind;
  uint32_t arm;  // Arm: the arm's number; otherwise 0
  auto operator<=>(const Region&) const = default;
};
inline Region arm_region(size_t i) { return Region(RegionKind::Arm, static_cast<uint32_t>(i)); }

// The region's name in the ownership dump: "BODY", "THEN", "ARM2", ...; ""
// for None.
inline std::string region_label(Region r) {
  static const char* const names[] = {"",      "BODY", "THEN",  "ELSE",    "ENTRY", "EXIT",
                                      "WHILE", "DO",   "AGAIN", "FOR",     "RIGHT", "SKIP",
                                      "TRYBODY", "CATCH", "CATCHJOIN", "QUERY"};
  if (r.kind == RegionKind::Arm) return "ARM" + std::to_string(r.arm);
  return names[static_cast<size_t>(r.kind)];
}

// Where owned values die or live values are listed. `region` is the scope
// for SCOPE and the branch for JOIN_DROP rows, else None.
enum class DropTag : int { RETURN, OVERWRITE, LIVE_MASK, BREAK, CONTINUE, SCOPE, JOIN_DROP };
struct DropKind {
  DropTag tag = DropTag::RETURN;
  Region region;
};

struct DropItem {
  std::string name;      // the local (OVERWRITE: the target place's text)
  bool gc = false;       // LIVE_MASK only: the local is collector-managed
  Ast::NodeId decl = 0;  // the declaring node (OVERWRITE: the target expression)
};

// A method holds at most this many values in registers at once (the VM's
// register window). A RETURN, BREAK, CONTINUE or LIVE_MASK row naming more
// live values than that belongs to a method the emitter refuses (KS-E401).
inline constexpr size_t register_window = 64;

struct DropEntry {
  Ast::NodeId site = 0;
  Ast::Pos pos{0, 0};
  DropKind kind;
  std::vector<DropItem> items;  // never empty unless cut
  // More than register_window values were live at the site and the pass
  // was not asked for whole rows: items is empty, since listing every live
  // value at every such site would cost the square of their number.
  bool cut = false;
};

// A borrow conflict decided only at run time; texts resolved through
// borrowing bindings.
struct ResidualEntry {
  Ast::NodeId site = 0;
  Ast::Pos pos{0, 0};
  std::string accessed;
  AccessKind access = AccessKind::BORROW_S;
  Ast::NodeId accessed_id = 0;
  std::string borrowed;
  AccessKind holder = AccessKind::BORROW_S;
  Ast::NodeId borrowed_id = 0;
  // The side is a whole `mut` parameter or writing `self` that a collected
  // reference may reach: a caller holds it exclusively while this function
  // runs, so its guard only checks what the value owns (see held_root).
  bool accessed_held = false;
  bool borrowed_held = false;
};

// One file's result. Each list is in recording order stably sorted by
// (line, column) of its rows' pos.
struct Tables {
  std::vector<MoveEntry> moves;
  std::vector<DropEntry> drops;
  std::vector<ResidualEntry> residual;
};

// ---------------------------------------------------------------- the pass

// Diagnostic codes (all errors, each with exactly one related note).
// A value used after it moved away.
//   let b = a
//   print_int(a.n)           -- use of `a` after it was moved
inline constexpr const char* use_after_move_code = "KS-E301";
// An owner moved while a binding still borrows part of it.
//   let r = a.b
//   consume(a)               -- `take` parameter: cannot move `a` while `a.b` is borrowed
inline constexpr const char* move_while_borrowed_code = "KS-E302";
// A mutation that overlaps a live borrow, or one value passed twice as `mut`.
//   let r = a.b
//   a.b = B { n: 2 }         -- cannot mutate `a.b` while `a.b` is borrowed
inline constexpr const char* conflicting_borrow_code = "KS-E303";
// A borrowed value (or a field of a live owner) leaving its scope.
//   fn f(a: A) -> A {
//     return a               -- borrow of `a` escapes `f`
inline constexpr const char* borrow_escape_code = "KS-E304";

// Called with a class name whose borrowed values would escape (collector
// inference makes that class collected and runs the pass again).
using DemandFn = std::function<void(const std::string& cls)>;

namespace detail {
struct WriteFacts;
}

// What the pass learns of the whole program rather than of one file, kept
// between the files of one run: these facts depend only on the environment
// and the module table, and working them out again for every file would make
// the pass quadratic in the program. A cache holds for the environment and
// table it was filled from while they live unchanged; a file passed another
// one empties it first.
struct ProgramCache {
  const Types::SymbolEnv* env = nullptr;
  const Types::ModuleTable* modules = nullptr;
  // Whether some class of the environment is collected (-1: not yet known).
  int has_gc = -1;
  // The owned classes whose instances may sit inside a collected one
  // (names owned by the environment), once in_gc_known.
  bool in_gc_known = false;
  std::unordered_set<std::string_view, Types::NameHash> in_gc{};
  // Which borrowed names each function changes (null: not yet built).
  std::shared_ptr<detail::WriteFacts> writes{};
};

// Where free functions are found. Without it only the environment's global
// function table is searched; with it, the file's own module, its used
// modules, module aliases (alias.f(...)) and the recorded `using` extension
// calls, exactly as the checker and the emitter resolve them.
struct Resolver {
  const Types::FnScope* scope = nullptr;
  const Types::ModuleTable* modules = nullptr;
  // Without the checker's records of extension calls (a caller that runs
  // the pass on an unchecked tree): choose them here by the checker's rule.
  bool choose_extensions = false;
  // The checker's type of each expression of the file, read wherever it has
  // one (the road checks before collector inference and the final pass).
  const Types::ExprTypes* types = nullptr;
  // Every row listed whole, however many values are live (a dump shows
  // them); otherwise rows past register_window are cut (DropEntry::cut).
  bool whole_rows = false;
  // Facts shared with the other files of the run (null: this file's own).
  ProgramCache* cache = nullptr;
};

// Whether a `for` lends its Text and Bytes items to the body instead of
// copying each one: when the body assigns no loop variable. The container
// stays borrowed for the whole loop, so the body cannot free a lent item;
// what stores or takes the item copies it, as for a Text parameter.
// Answers are kept; the first question about a loop answers it for every
// loop nested in it too, in one walk of its body.
class ForLends {
 public:
  bool operator()(const Ast::StmtFor& f);

 private:
  std::unordered_map<const Ast::StmtFor*, bool> lends_;
};

Tables analyze(const std::string& path, const DemandFn* demand, const Ast::Program& prog,
               const Types::SymbolEnv& env, Diag::Collector& diag,
               const Resolver& resolver = Resolver{});

}  // namespace Owner
