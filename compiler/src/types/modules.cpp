// modules.cpp — Module tables, the module checks of each file (KS-E210,
// KS-E215 across one module's files, KS-E216, KS-E217, KS-E218, KS-W202),
// free-function resolution and the run's table of `using` rewrites.
#include <algorithm>

#include "types/types.h"

namespace Types {

// KS-E210: a name used from a module the file does not `use`.
//   (a/x.ks) pub fn f() {}   (b/y.ks) fn g() { f() }  -> `f` is declared in module `a`, ...
// KS-E216: `use` of a path that names no module and no stdlib namespace.
//   use nowhere/x                                     -> unknown module `nowhere/x` — ...
// KS-E217: a call through an alias of a function that is not `pub`.
//   use util   fn g() { util.helper() }               -> `helper` is not `pub` in module `util`
// KS-E218: a name exported `pub` by two used modules.
//   use a   use b   fn g() { f() }                    -> `f` is ambiguous — ...
// KS-W202: a `use` nothing in the file needs.
//   use util   fn g() {}                              -> unused `use util`
// KS-E215 (shared with declaration collection): two files of one module
// declaring the same free function or union.

namespace {

using OtherModules = std::vector<std::pair<std::string, const SymbolEnv*>>;

const SymbolEnv& empty_env() {
  static const SymbolEnv e;
  return e;
}

// Does the env hold `name` in the selected map, and is that entry `pub`?
bool has_name(SymbolKind sel, const SymbolEnv& env, std::string_view name, bool* pub) {
  if (sel == SymbolKind::Class) {
    auto it = env.classes.find(name);
    if (it == env.classes.end()) return false;
    if (pub) *pub = it->second.pub;
    return true;
  }
  auto it = env.fns.find(name);
  if (it == env.fns.end()) return false;
  if (pub) *pub = it->second.pub;
  return true;
}

void add_error(Diag::Collector& diag, const char* code, const std::string& file, Ast::Pos at,
               std::string msg) {
  diag.add(Diag::error(code, file, at.line, at.col, std::move(msg)));
}

std::string bt(std::string_view s) {
  std::string out = "`";
  out.append(s);
  out += '`';
  return out;
}

// Later files of one module that redeclare a free function or union.
void check_module_duplicates(Diag::Collector& diag, const ModuleOf& module_of,
                             const std::vector<FileTable>& files) {
  struct First {
    const std::string* file;
    Ast::Pos pos;
  };
  std::map<std::string, std::pair<StringMap<First>, StringMap<First>>, std::less<>> seen;
  for (const auto& [path, env] : files) {
    auto& [fns, unions] = seen[module_of(path)];
    for (const auto& [name, fn] : env.fns) {
      auto it = fns.find(name);
      if (it == fns.end())
        fns.emplace(name, First{&path, fn.pos});
      else
        report_duplicate_decl(diag, path, "fn", name, fn.pos, *it->second.file, it->second.pos);
    }
    for (const auto& [name, un] : env.unions) {
      auto it = unions.find(name);
      if (it == unions.end())
        unions.emplace(name, First{&path, un.pos});
      else
        report_duplicate_decl(diag, path, "union", name, un.pos, *it->second.file, it->second.pos);
    }
  }
}

// For each class and free-function name, the modules declaring it, in table
// order: the "other modules" step of a resolution looks there instead of
// walking every module for every name.
struct OwnerIndex {
  StringMap<std::vector<const std::string*>> classes, fns;
  explicit OwnerIndex(const ModuleTable& table) {
    for (const auto& [mod, env] : table) {
      for (const auto& kv : env.classes) classes[kv.first].push_back(&mod);
      for (const auto& kv : env.fns) fns[kv.first].push_back(&mod);
    }
  }
};

struct FileCheck {
  Diag::Collector& diag;
  const std::string& file;
  const std::string& own_module;
  const SymbolEnv& own;
  const OwnerIndex& owners;
  std::vector<UsedModule> used;
  StringSet named;  // module paths of the used modules
  StringSet stdlib_aliases;
  std::map<std::string, const SymbolEnv*, std::less<>> alias_table;
  StringSet used_aliases;

  // resolve_name, with the other modules taken from the owner index: the
  // first module in table order that is neither this file's nor used.
  NameResolution resolve(SymbolKind sel, std::string_view name) const {
    NameResolution r = resolve_name(sel, own, used, {}, name);
    if (r.kind != ResolutionKind::NotFound) return r;
    const auto& idx = sel == SymbolKind::Class ? owners.classes : owners.fns;
    auto it = idx.find(name);
    if (it == idx.end()) return r;
    for (const std::string* m : it->second)
      if (*m != own_module && !named.count(*m)) {
        r.kind = ResolutionKind::InUnusedModule;
        r.module = *m;
        return r;
      }
    return r;
  }

  // resolve's answers by kind and name: the tables do not change during
  // the walk, and a name is usually used many times.
  NameHashMap<NameResolution> resolved[2];

  const NameResolution& resolve_cached(SymbolKind sel, std::string_view name) {
    auto& m = resolved[sel == SymbolKind::Class ? 0 : 1];
    auto it = m.find(name);
    if (it == m.end()) it = m.emplace(std::string(name), resolve(sel, name)).first;
    return it->second;
  }

  void handle(SymbolKind sel, std::string_view name, Ast::Pos at) {
    const NameResolution& r = resolve_cached(sel, name);
    switch (r.kind) {
      case ResolutionKind::InOwnModule:
      case ResolutionKind::NotFound: break;
      case ResolutionKind::FromUse: used_aliases.insert(r.aliases[0]); break;
      case ResolutionKind::FromSeveralUses: {
        std::string list;
        for (size_t i = 0; i < r.aliases.size(); ++i) {
          used_aliases.insert(r.aliases[i]);
          if (i) list += ", ";
          list += r.aliases[i];
        }
        add_error(diag, use_collision_code, file, at,
                  bt(name) + " is ambiguous — exported `pub` by more than one used module (" +
                      list + ")");
        break;
      }
      case ResolutionKind::InUnusedModule:
        add_error(diag, module_not_imported_code, file, at,
                  bt(name) + " is declared in module " + bt(r.module) +
                      ", which is not `use`d here");
        break;
    }
  }

  void visit(const StringSet& bound, const Ast::Expr& e) {
    if (e.kind == Ast::ExprKind::Ctor) {
      handle(SymbolKind::Class, e.ctor->cls.sv(), e.pos);
      return;
    }
    if (e.kind != Ast::ExprKind::Call) return;
    const Ast::Expr& callee = *e.call.callee;
    if (callee.kind == Ast::ExprKind::Ident) {
      handle(SymbolKind::Fn, callee.ident.sv(), e.pos);
      return;
    }
    if (callee.kind != Ast::ExprKind::Field || callee.field.obj->kind != Ast::ExprKind::Ident)
      return;
    std::string_view a = callee.field.obj->ident.sv();
    if (bound.count(a)) return;
    if (stdlib_aliases.count(a)) {
      used_aliases.emplace(a);
      return;
    }
    auto it = alias_table.find(a);
    if (it == alias_table.end()) return;
    used_aliases.emplace(a);
    auto f = it->second->fns.find(callee.field.name.sv());
    if (f != it->second->fns.end() && !f->second.pub)
      add_error(diag, private_name_code, file, callee.pos,
                bt(callee.field.name.sv()) + " is not `pub` in module " + bt(a));
  }
};

}  // namespace

ModuleTable module_symbols(const ModuleOf& module_of, const std::vector<FileTable>& files) {
  std::map<std::string, std::vector<const SymbolEnv*>, std::less<>> groups;
  for (const auto& [path, env] : files) groups[module_of(path)].push_back(&env);
  ModuleTable table;
  for (auto& [mod, envs] : groups) {
    // Each file goes in front of those seen before: the later file wins the merge.
    std::reverse(envs.begin(), envs.end());
    table.emplace(mod, merge_syms_for_module(envs));
  }
  return table;
}

NameResolution resolve_name(SymbolKind select, const SymbolEnv& own,
                            const std::vector<UsedModule>& used, const OtherModules& others,
                            std::string_view name) {
  NameResolution r;
  if (has_name(select, own, name, nullptr)) {
    r.kind = ResolutionKind::InOwnModule;
    return r;
  }
  for (const auto& u : used) {
    bool pub = false;
    if (u.env && has_name(select, *u.env, name, &pub) && pub) r.aliases.push_back(u.edge.alias);
  }
  if (r.aliases.size() == 1) {
    r.kind = ResolutionKind::FromUse;
    return r;
  }
  if (r.aliases.size() > 1) {
    r.kind = ResolutionKind::FromSeveralUses;
    return r;
  }
  for (const auto& [mod, env] : others)
    if (has_name(select, *env, name, nullptr)) {
      r.kind = ResolutionKind::InUnusedModule;
      r.module = mod;
      return r;
    }
  r.kind = ResolutionKind::NotFound;
  return r;
}

std::vector<PendingUsing> check_modules(Diag::Collector& diag, const ModuleOf& module_of,
                                        const std::vector<FileTable>& files,
                                        const std::vector<FileProgram>& programs) {
  ModuleTable table = module_symbols(module_of, files);
  check_module_duplicates(diag, module_of, files);
  OwnerIndex owners(table);
  std::vector<PendingUsing> pending;
  for (const auto& [file, prog] : programs) {
    std::string mod = module_of(file);
    auto own_it = table.find(mod);
    const SymbolEnv& own = own_it == table.end() ? empty_env() : own_it->second;
    FileCheck fc{diag, file, mod, own, owners, {}, {}, {}, {}, {}, {}};
    std::vector<UseEdge> uses = uses_of_program(prog);

    for (const auto& u : uses) {
      if (u.is_stdlib) {
        fc.stdlib_aliases.insert(u.alias);
        continue;
      }
      std::string p = path_str(u.path);
      auto it = table.find(p);
      if (it == table.end()) {
        fc.used_aliases.insert(u.alias);
        add_error(diag, unknown_module_code, file, u.pos,
                  "unknown module " + bt(p) +
                      " — not a discovered project module and not a reserved stdlib namespace");
        continue;
      }
      fc.used.push_back(UsedModule{u, p, &it->second});
      fc.alias_table.insert_or_assign(u.alias, &it->second);
      fc.named.insert(p);
    }

    // The bound names only matter for a call through a name that could be
    // an alias; without aliases the walk need not track them. A file with no
    // `use` in a program of one module has nothing the walk could report
    // (every name resolves in its own module or nowhere), so it is skipped.
    bool no_aliases = fc.stdlib_aliases.empty() && fc.alias_table.empty();
    bool alone = uses.empty() && table.size() == 1 && own_it != table.end();
    Visitor visit = [&fc](const StringSet& bound, const Ast::Expr& e) { fc.visit(bound, e); };
    if (!alone) {
      if (no_aliases)
        walk_program_exprs(visit, prog);
      else
        walk_program(visit, prog);
    }

    for (const auto& u : uses) {
      if (fc.used_aliases.count(u.alias)) continue;
      if (u.is_using) {
        pending.push_back(PendingUsing{file, u});
        continue;
      }
      diag.add(Diag::warning(unused_use_code, file, u.pos.line, u.pos.col,
                             "unused `use " + path_str(u.path) + "`"));
    }
  }
  return pending;
}

void report_unused_usings(Diag::Collector& diag, const ModuleOf&,
                          const std::vector<PendingUsing>& pending) {
  if (pending.empty()) return;
  // (file, module) pairs that some recorded extension call reaches.
  std::set<std::pair<std::string_view, std::string_view>> reached;
  for (const auto& [key, rw] : using_rewrites()) reached.emplace(key.first, rw.module);
  for (const auto& p : pending) {
    std::string path = path_str(p.edge.path);
    if (reached.count({p.file, path})) continue;
    diag.add(Diag::warning(unused_use_code, p.file, p.edge.pos.line, p.edge.pos.col,
                           "unused `use " + path + "`"));
  }
}

FnScope fn_scope_of(const std::string& file, const ModuleOf& module_of, const ModuleTable& modules,
                    const Ast::Program& prog) {
  FnScope s;
  s.file = file;
  s.module = module_of(file);
  auto it = modules.find(s.module);
  if (it != modules.end()) s.own = &it->second;
  for (auto& u : uses_of_program(prog)) {
    if (u.is_stdlib) continue;
    std::string p = path_str(u.path);
    auto m = modules.find(p);
    if (m == modules.end()) continue;
    s.used.push_back(UsedModule{std::move(u), std::move(p), &m->second});
  }
  return s;
}

static FnScope::Found find_free_fn(const FnScope& scope, std::string_view name) {
  if (scope.own) {
    auto it = scope.own->fns.find(name);
    if (it != scope.own->fns.end()) return {&it->second, -1};
  }
  FnScope::Found found{nullptr, -1};
  for (size_t i = 0; i < scope.used.size(); ++i) {
    auto it = scope.used[i].env->fns.find(name);
    if (it == scope.used[i].env->fns.end() || !it->second.pub) continue;
    if (found.fn && found.fn != &it->second) return {nullptr, -1};  // several: none
    found = {&it->second, (int)i};
  }
  return found;
}

static const FnScope::Found& found_free_fn(const FnScope& scope, std::string_view name) {
  auto it = scope.resolved.find(name);
  if (it == scope.resolved.end())
    it = scope.resolved.emplace(std::string(name), find_free_fn(scope, name)).first;
  return it->second;
}

const FnInfo* free_fn_of(const FnScope& scope, std::string_view name) {
  return found_free_fn(scope, name).fn;
}

ResolvedFn resolve_free_fn(const FnScope& scope, std::string_view name) {
  const FnScope::Found& f = found_free_fn(scope, name);
  ResolvedFn r;
  if (!f.fn) return r;
  r.fn = f.fn;
  r.module = f.used < 0 ? scope.module : scope.used[(size_t)f.used].module;
  return r;
}

ResolvedFn resolve_call_fn(const FnScope& scope, const ModuleTable& modules, int call_id,
                           std::string_view name) {
  if (const UsingRewrite* rw = using_rewrite_of(scope.file, call_id)) {
    if (rw->fn == name) {
      auto m = modules.find(rw->module);
      if (m != modules.end()) {
        auto f = m->second.fns.find(name);
        if (f != m->second.fns.end()) return ResolvedFn{&f->second, rw->module};
      }
    }
  }
  return resolve_free_fn(scope, name);
}

UsingRewriteTable& using_rewrites() {
  static UsingRewriteTable table;
  return table;
}
void record_using_rewrite(const std::string& file, int call_id, std::string fn,
                          std::string module) {
  using_rewrites()[{file, call_id}] = UsingRewrite{std::move(fn), std::move(module)};
}
const UsingRewrite* using_rewrite_of(const std::string& file, int call_id) {
  const auto& t = using_rewrites();
  if (t.empty()) return nullptr;
  auto it = t.find(std::pair<std::string_view, int>(file, call_id));
  return it == t.end() ? nullptr : &it->second;
}
void reset_using_rewrites() { using_rewrites().clear(); }

}  // namespace Types
