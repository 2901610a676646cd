// owner_ctx.h — Private model of the ownership pass, shared by its two source
// files: owner.cpp (types, places, scopes, snapshots, expressions and calls)
// and owner_flow.cpp (statements, control flow, functions, the entry point).
// Not included outside compiler/src/owner.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "owner/owner.h"

namespace Owner::detail {

using Ast::Expr;
using Ast::FieldTy;
using Ast::FieldTyKind;
using Ast::NodeId;
using Ast::Pos;
using Ast::Stmt;

// Ownership class of a written type; numbered like SCALAR, OWNED, GCREF.
enum class OClass : uint8_t { Copy = 0, Owned = 1, Gc = 2 };

enum class St : uint8_t { Live, Moved, Borrowed };
// Moved: where it moved. Borrowed: where the borrow began.
struct MoveState {
  St kind = St::Live;
  Pos pos{0, 0};
};

enum class ProjKind : uint8_t { Field, Index, Key };
struct Proj {
  ProjKind kind;
  int64_t n;         // Index
  std::string text;  // Field name, Key text
};

// Storage reachable from a local: root name, projections, the root
// identifier's position and the outermost expression's id.
struct Place {
  std::string root;
  std::vector<Proj> projs;
  Pos pos{0, 0};
  NodeId id = 0;
};

enum class Rel : uint8_t { Overlap, Disjoint, Unknown };

struct Local {
  std::string name;
  const FieldTy* ty = nullptr;  // never null once declared
  OClass cls = OClass::Copy;
  NodeId decl = 0;
  Pos pos{0, 0};
  bool owns = false;         // must drop its value
  bool has_target = false;   // a borrowing binding of `target`
  Place target;
  bool writable = false;     // an exclusive borrow (`mut` parameter, writing `self`)
  MoveState state;           // the only field that changes
  // Scratch for joins: the state in the other snapshot when join_gen matches.
  uint32_t join_gen = 0;
  MoveState join_state;
};

// A scope's locals are open[start..] of its context while it is innermost
// (declarations always go to the innermost scope).
struct Scope {
  NodeId id = 0;
  Pos pos{0, 0};
  std::string label;
  size_t start = 0;
};

// Every open local with its state, innermost scope first, newest first.
using Snapshot = std::vector<std::pair<Local*, MoveState>>;

// Written types the pass makes itself (element types, builtin results) live
// here; everything else points into the tree or the environment.
class TyPool {
 public:
  const FieldTy* named(std::string_view n);
  const FieldTy* make(FieldTyKind k, std::string_view a, std::string_view b,
                      const FieldTy* inner);
  // Conversion of a checker type to a written type; null when it has none.
  const FieldTy* of_typ(const Types::Typ& t);

 private:
  Ast::Str keep(std::string_view s);
  std::deque<FieldTy> nodes_;
  std::deque<std::string> texts_;
  std::unordered_map<std::string, const FieldTy*> named_;
};

struct Callee {
  std::vector<std::pair<std::string, Ast::Conv>> params;
  const FieldTy* ret = nullptr;
  bool writes_self = false;
  bool extension = false;  // r.m(...) is the extension call m(r, ...)
};

// One call of `analyze`: inputs, the file's rows, caches.
struct FileAcc {
  const std::string& file;
  const Types::SymbolEnv& env;
  Diag::Collector& diag;
  const DemandFn* demand;
  const Resolver& res;
  Tables tables;
  TyPool pool;
  // Static types by node id (each expression sits at one program point).
  std::vector<const FieldTy*> ty_memo;
  std::vector<uint8_t> ty_known;
  std::unordered_map<const void*, bool> writes_self_memo;
};

struct Ctx {
  explicit Ctx(FileAcc& a) : acc(a) {}
  FileAcc& acc;
  std::string fn_name;
  std::vector<Scope> scopes;  // innermost last
  // Every local of every open scope, oldest first: reversed, innermost scope
  // first and newest first, so lookups and snapshots never walk empty scopes.
  std::vector<Local*> open;
  std::vector<NodeId> loops;  // innermost last
  bool report = true;
  bool diverged = false;
  std::deque<Local> store;  // locals by identity, for snapshots
  uint32_t gen = 0;
};

// ---- owner.cpp
OClass oclass_of(const FileAcc& a, const FieldTy* t);
const FieldTy* strip(const FieldTy* t);
const FieldTy* expr_ty(Ctx& c, const Expr& e);
std::optional<Place> place_of(Ctx& c, const Expr& e);
std::string place_text(const Place& p);
Local* find_local(Ctx& c, std::string_view name);
Rel relate_places(Ctx& c, const Place& a, const Place& b);
const FieldTy* place_ty(Ctx& c, const Place& p);
OClass place_class(Ctx& c, const Place& p);
bool stores_by_copy(Ctx& c, const Place& p);
// The place is a whole local that owns a live value.
bool is_real_transfer(Ctx& c, const Place& p);

void push_scope(Ctx& c, NodeId id, Pos pos, std::string label);
Local* declare(Ctx& c, Local l);
void pop_scope(Ctx& c);
// Closes the innermost scope without a drop row (scopes of plain copies).
void drop_scope(Ctx& c);
std::vector<Local*> live_holders(Ctx& c, const NodeId* upto_loop);
std::vector<DropItem> owned_items(const std::vector<Local*>& hs);
std::vector<DropItem> mask_items(const std::vector<Local*>& hs);
Snapshot snapshot(Ctx& c);
void restore(const Snapshot& s);
Snapshot join(Ctx& c, const Snapshot& a, const Snapshot& b);

void record_move(Ctx& c, const Place& p, MoveKind k);
void record_drop(Ctx& c, NodeId site, Pos pos, DropKind k, std::vector<DropItem> items);
void record_live_mask(Ctx& c, const Expr& e);

void read_expr(Ctx& c, const Expr& e);
void use_place(Ctx& c, const Place& p);
bool transfer(Ctx& c, const Place& p, const std::string& context);
void check_against_borrows(Ctx& c, NodeId site, Pos pos, const std::vector<std::string>& skip,
                           const Place& p, AccessKind access);

// ---- owner_flow.cpp
void analyze_switch(Ctx& c, const Expr& sw);
void analyze_try(Ctx& c, const Expr& t);
void analyze_block(Ctx& c, std::vector<Local> locals, NodeId id, Pos pos, std::string label,
                   Ast::Span<const Stmt*> body);
bool stmts_write_self(Ast::Span<const Stmt*> body);
bool method_writes_self(FileAcc& a, const Types::MethodInfo& m);

}  // namespace Owner::detail
