// road.cpp — The road after checking: the `using` rewrite, the ownership pass
// on the rewritten trees, the checking road as one call, and the full road
// ending in emission.
#include "driver/road.h"

#include <algorithm>

#include "emit/emit.h"

namespace Main {

ParsedList rewrite_usings(const ParsedList& parsed) {
  ParsedList out;
  out.reserve(parsed.size());
  for (const auto& [path, prog] : parsed)
    out.emplace_back(path, Types::apply_using_rewrites(path, prog));
  return out;
}

Owner::Tables owner_of_file(Diag::Collector& diag, const Checked& checked,
                            const std::string& path, const Ast::Program& prog,
                            const Types::ExprTypes* types, bool whole_rows,
                            Owner::ProgramCache* cache) {
  Types::FnScope scope = Types::fn_scope_of(path, checked.module_of, checked.modules, prog);
  Owner::Resolver res;
  res.scope = &scope;
  res.modules = &checked.modules;
  res.types = types;
  res.whole_rows = whole_rows;
  res.cache = cache;
  return Owner::analyze(path, nullptr, prog, checked.global, diag, res);
}

static bool has_cut_row(const Owner::Tables& t) {
  return std::any_of(t.drops.begin(), t.drops.end(), [](const Owner::DropEntry& d) { return d.cut; });
}

std::vector<Owner::Tables> owner_all(Diag::Collector& diag, Checked& checked,
                                     const ParsedList& parsed, bool whole_rows) {
  std::vector<Owner::Tables> out;
  out.reserve(parsed.size());
  Owner::ProgramCache cache;
  for (size_t i = 0; i < parsed.size(); ++i) {
    const auto& [path, prog] = parsed[i];
    Gcinfer::FileRound* r = i < checked.rounds.size() ? &checked.rounds[i] : nullptr;
    // A tree the `using` rewrite changed is a new tree; one it left alone is
    // the analysed one, and no extension call was recorded in it.
    if (r && r->reusable && r->tree == prog.decls.ptr && !Types::has_using_rewrites(path) &&
        !(whole_rows && has_cut_row(r->tables))) {
      for (Diag::Diagnostic& d : r->diags) diag.add(std::move(d));
      out.push_back(std::move(r->tables));
    } else {
      const Types::ExprTypes* types = i < checked.types.size() ? &checked.types[i] : nullptr;
      out.push_back(owner_of_file(diag, checked, path, prog, types, whole_rows, &cache));
    }
    if (r) *r = Gcinfer::FileRound{};
  }
  return out;
}

Program check_road(Diag::Collector& diag, const std::string& root, const DepList& deps,
                   const FileList& files, OwnerTrees trees) {
  Types::reset_using_rewrites();
  Program p;
  p.root = root;
  p.deps = deps;
  p.parsed = parse_all(diag, files);
  apply_dep_paths(diag, deps, p.parsed);
  p.checked = typecheck_all(diag, root, deps, p.parsed);
  if (trees == OwnerTrees::as_checked) {
    // The ownership dump reads these trees, and shows every row whole.
    p.owners = owner_all(diag, p.checked, p.parsed, true);
    return p;
  }
  p.rewritten = rewrite_usings(p.parsed);
  p.owners = owner_all(diag, p.checked, p.rewritten);
  return p;
}

FileList read_road_sources(const std::string& root, const DepList& deps) {
  std::vector<FileList> dep_files;
  dep_files.reserve(deps.size());
  for (const Dep& d : deps) dep_files.push_back(discover_and_read(d.dir));
  FileList files = discover_and_read(root);
  for (FileList& more : dep_files)
    for (SourceFile& f : more) files.push_back(std::move(f));
  return files;
}

Compiled compile_image(const std::string& root, const DepList& deps) {
  Compiled c;
  c.files = read_road_sources(root, deps);
  c.program = check_road(c.diag, root, deps, c.files);
  // Lowering reads only checked programs: after a refusal of the checker or
  // the ownership pass its own reports would be consequences of that one.
  if (c.diag.has_error()) return c;
  std::vector<Emit::FileInput> inputs;
  inputs.reserve(c.program.rewritten.size());
  for (size_t i = 0; i < c.program.rewritten.size(); ++i)
    inputs.push_back(Emit::FileInput{c.program.rewritten[i].first, &c.program.rewritten[i].second,
                                     &c.program.owners[i], &c.program.checked.types[i]});
  const DepList& d = c.program.deps;
  Emit::EntryTest test = [&d](const std::string& file) { return entry_ok(d, file); };
  const Checked& k = c.program.checked;
  c.image = Emit::emit(&test, k.global, k.module_of, k.modules, c.diag, inputs);
  return c;
}

}  // namespace Main
