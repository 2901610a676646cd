// road_deps.cpp — The road's step for projects with dependencies: `use` paths
// inside a checkout are named from the dependency's root, and the root's files
// may not reach a dependency's `internal` modules (KS-E108).
#include "driver/road.h"

namespace Main {

namespace {

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

const Dep* checkout_of(const DepList& deps, const std::string& path) {
  for (const Dep& d : deps)
    if (starts_with(path, d.dir + "/")) return &d;
  return nullptr;
}

bool needs_prefix(const std::string& name, const Ast::UseDecl& u) {
  if (u.path.size() == 0) return false;
  std::string_view first = u.path[0].sv();
  return first != name && !Types::is_stdlib_module(first);
}

// The program with redecl applied to every declaration; the same program
// when nothing changes. New nodes live in a fresh arena that keeps the old one.
Ast::Program redecl_program(const std::string& name, const Ast::Program& prog) {
  bool any = false;
  for (const Ast::Decl& d : prog.decls)
    if (d.kind == Ast::DeclKind::Use && needs_prefix(name, *d.use)) any = true;
  if (!any) return prog;
  auto arena = std::make_shared<Ast::Arena>();
  arena->keep(prog.arena);
  std::vector<Ast::Decl> decls;
  decls.reserve(prog.decls.size());
  for (const Ast::Decl& d : prog.decls) decls.push_back(redecl(name, d, *arena));
  Ast::Program out;
  out.decls = arena->copy(decls);
  out.id_limit = prog.id_limit;
  out.arena = std::move(arena);
  return out;
}

void check_internal_uses(Diag::Collector& diag, const DepList& deps, const std::string& path,
                         const Ast::Program& prog) {
  for (const Ast::Decl& d : prog.decls) {
    if (d.kind != Ast::DeclKind::Use || d.use->path.size() < 2) continue;
    const Ast::UseDecl& u = *d.use;
    const Dep* dep = nullptr;
    for (const Dep& x : deps)
      if (u.path[0] == std::string_view(x.name)) dep = &x;
    if (!dep) continue;
    bool internal = false;
    for (size_t i = 1; i < u.path.size(); ++i)
      if (u.path[i] == std::string_view("internal")) internal = true;
    if (!internal) continue;
    std::vector<std::string> segs;
    for (size_t i = 0; i < u.path.size(); ++i) segs.push_back(u.path[i].str());
    // Appended piece by piece: operator+ on a leading literal trips a false
    // -Wrestrict in g++ 12.
    std::string msg = "`";
    msg += Types::path_str(segs);
    msg += "` is internal to the dependency `";
    msg += dep->name;
    msg += "` — a module under `internal/` is the library's own business and cannot be imported across the "
           "`[deps]` boundary";
    diag.add(Diag::error(dep_internal_code, path, u.pos.line, u.pos.col, std::move(msg)));
  }
}

}  // namespace

Ast::Decl redecl(const std::string& name, const Ast::Decl& decl, Ast::Arena& arena) {
  if (decl.kind != Ast::DeclKind::Use || !needs_prefix(name, *decl.use)) return decl;
  const Ast::UseDecl& u = *decl.use;
  std::vector<Ast::Str> path;
  path.reserve(u.path.size() + 1);
  path.push_back(arena.intern(name));
  for (size_t i = 0; i < u.path.size(); ++i) path.push_back(u.path[i]);
  Ast::UseDecl* nu = arena.make<Ast::UseDecl>();
  *nu = u;
  nu->path = arena.copy(path);
  Ast::Decl out = decl;
  out.use = nu;
  return out;
}

void apply_dep_paths(Diag::Collector& diag, const DepList& deps, ParsedList& parsed) {
  if (deps.empty()) return;
  for (auto& [path, prog] : parsed) {
    if (const Dep* d = checkout_of(deps, path))
      prog = redecl_program(d->name, prog);
    else
      check_internal_uses(diag, deps, path, prog);
  }
}

}  // namespace Main
