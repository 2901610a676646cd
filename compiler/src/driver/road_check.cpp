// road_check.cpp — The checking steps of the road: collect, collide, check
// modules, build module tables, merge, add built-in records, check each file,
// infer the collected classes on the checker's types, then settle the `using`
// warnings that depend on the extension calls the checker recorded.
#include "driver/road.h"
#include "gcinfer/gcinfer.h"

namespace Main {

void report_collision(Diag::Collector& diag, const char* kind, const std::string& name,
                      const std::string& file, Ast::Pos pos, const std::string& first_file,
                      Ast::Pos first_pos) {
  std::string msg =
      std::string(kind) + " `" + name + "` already declared in `" + first_file + "`";
  diag.add(Diag::error(duplicate_symbol_code, file, pos.line, pos.col, std::move(msg),
                       {Diag::related_site(first_file, first_pos.line, first_pos.col,
                                           "`" + name + "` first declared here")}));
}

void check_symbol_collisions(Diag::Collector& diag, const std::vector<Types::FileTable>& files) {
  struct First {
    const std::string* file;
    Ast::Pos pos;
  };
  Types::StringMap<First> classes, interfaces;
  for (const auto& [path, env] : files) {
    for (const auto& [name, c] : env.classes) {
      auto it = classes.find(name);
      if (it == classes.end())
        classes.emplace(name, First{&path, c.pos});
      else
        report_collision(diag, "class", name, path, c.pos, *it->second.file, it->second.pos);
    }
    for (const auto& [name, i] : env.interfaces) {
      auto it = interfaces.find(name);
      if (it == interfaces.end())
        interfaces.emplace(name, First{&path, i.pos});
      else
        report_collision(diag, "interface", name, path, i.pos, *it->second.file, it->second.pos);
    }
  }
  // A union takes no name of a class or interface, in any file: a written
  // type of that name is read as the union wherever a value's kind is
  // decided, so the class's objects would be handled as numbers.
  for (const auto& [path, env] : files)
    for (const auto& [name, u] : env.unions) {
      const First* first = nullptr;
      if (auto c = classes.find(name); c != classes.end()) first = &c->second;
      else if (auto i = interfaces.find(name); i != interfaces.end()) first = &i->second;
      if (first) report_collision(diag, "union", name, path, u.pos, *first->file, first->pos);
    }
}

Types::SymbolEnv merge_symbols(const std::vector<Types::FileTable>& files) {
  std::vector<const Types::SymbolEnv*> envs;
  envs.reserve(files.size());
  for (const auto& f : files) envs.push_back(&f.second);
  return Types::merge_syms_for_module(envs);
}

Checked typecheck_all(Diag::Collector& diag, const std::string& root, const DepList& deps,
                      const ParsedList& parsed) {
  Checked out;
  out.files.reserve(parsed.size());
  for (const auto& [path, prog] : parsed)
    out.files.emplace_back(path, Types::collect_declarations(path, prog, diag));
  check_symbol_collisions(diag, out.files);
  out.module_of = module_fn(root, deps);
  std::vector<Types::PendingUsing> pending =
      Types::check_modules(diag, out.module_of, out.files, parsed);
  out.modules = Types::module_symbols(out.module_of, out.files);
  out.global = Types::with_builtin_records(merge_symbols(out.files));
  // Checking comes before inference, whose ownership rounds read the
  // checker's types. An expression's type never depends on which classes
  // are collected, but a few refusals do (actor state reaching a collected
  // class, a collected object in another kind of place): the files are
  // checked against the set inference starts from (the cycles), their
  // reports held back, and checked again only when inference grows it.
  Types::SymbolEnv start = out.global;
  for (const auto& [name, reason] : Gcinfer::classify(start).cycle_reasons)
    start.traced.insert(name);
  Diag::Collector held = diag;
  size_t first_held = held.added().size();
  out.types.resize(parsed.size());
  for (size_t i = 0; i < parsed.size(); ++i)
    Types::typecheck_program(parsed[i].first, out.module_of, out.modules, out.files[i].second,
                             parsed[i].second, start, held, &out.types[i]);
  out.global = Gcinfer::infer(parsed, out.global, Gcinfer::Modules{&out.module_of, &out.modules},
                              &out.rounds, &out.types);
  if (out.global.traced == start.traced) {
    const std::vector<Diag::Diagnostic>& got = held.added();
    for (size_t i = first_held; i < got.size(); ++i) diag.add(got[i]);
  } else {
    for (size_t i = 0; i < parsed.size(); ++i)
      Types::typecheck_program(parsed[i].first, out.module_of, out.modules, out.files[i].second,
                               parsed[i].second, out.global, diag, &out.types[i]);
  }
  Types::report_unused_usings(diag, out.module_of, pending);
  return out;
}

}  // namespace Main
