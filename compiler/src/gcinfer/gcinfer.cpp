// gcinfer.cpp — Cycle classification, the inference rounds and the collector
// dump.
#include "gcinfer/gcinfer.h"

#include <algorithm>
#include <unordered_map>

namespace Gcinfer {

// Drops names that are not classes of env, so every name that reaches edges is a key of
// env.classes; classify's lookup by name relies on this.
static void add_if_class(const Types::SymbolEnv& env, Ast::Str n, std::vector<std::string>& out) {
  if (env.classes.find(n.sv()) != env.classes.end()) out.push_back(n.str());
}

// Ref, Backlink and Actor fields add nothing, so a loop that passes through one of them does not
// count as a cycle. The result may hold duplicates, as for a map whose key and value are the same
// class; edges removes them.
std::vector<std::string> refs_of_ty(const Types::SymbolEnv& env, const Ast::FieldTy& ty) {
  std::vector<std::string> out;
  const Ast::FieldTy* t = &ty;
  while (t && t->kind == Ast::FieldTyKind::Nullable) t = t->inner;
  if (!t) return out;
  switch (t->kind) {
    case Ast::FieldTyKind::Named:
    case Ast::FieldTyKind::Multi: add_if_class(env, t->name, out); break;
    case Ast::FieldTyKind::Map:
      add_if_class(env, t->name, out);
      add_if_class(env, t->name2, out);
      break;
    case Ast::FieldTyKind::Ref:
    case Ast::FieldTyKind::Backlink:
    case Ast::FieldTyKind::Actor:
    case Ast::FieldTyKind::Nullable: break;
  }
  return out;
}

std::vector<std::string> edges(const Types::SymbolEnv& env, const std::string& cls) {
  std::vector<std::string> out;
  auto it = env.classes.find(cls);
  if (it == env.classes.end()) return out;
  for (const Types::FieldInfo& f : it->second.fields) {
    if (!f.ty) continue;
    std::vector<std::string> r = refs_of_ty(env, *f.ty);
    out.insert(out.end(), r.begin(), r.end());
  }
  // Sorting is needed twice: unique removes only neighbours, and classify runs a binary search on
  // the result.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Numbers the classes by their position in env.classes, runs the component search on those
// numbers, and turns each component that is a real cycle into a reason text.
Classified classify(const Types::SymbolEnv& env) {
  Classified r;
  r.names.reserve(env.classes.size());
  for (const auto& [name, info] : env.classes) r.names.push_back(name);
  std::unordered_map<std::string, int> at;
  at.reserve(r.names.size() * 2 + 1);
  for (size_t i = 0; i < r.names.size(); ++i) at.emplace(r.names[i], (int)i);
  std::vector<std::vector<int>> succ(r.names.size());
  std::vector<std::vector<std::string>> edge_names(r.names.size());
  for (size_t i = 0; i < r.names.size(); ++i) {
    edge_names[i] = edges(env, r.names[i]);
    for (const std::string& w : edge_names[i]) succ[i].push_back(at.at(w));
  }
  int n = (int)r.names.size();
  for (const std::vector<int>& comp : sccs_indexed(n, succ, n)) {
    if (comp.size() == 1) {
      int c = comp[0];
      const auto& es = edge_names[c];
      // Each class off any cycle is also a component of one, so only an edge to itself makes it
      // cyclic.
      if (std::binary_search(es.begin(), es.end(), r.names[c]))
        r.cycle_reasons[r.names[c]] =
            std::make_shared<const std::string>("cycle " + r.names[c] + " -> " + r.names[c]);
      continue;
    }
    std::vector<std::string> members;
    for (int m : comp) members.push_back(r.names[m]);
    // The text lists the members in byte order, not along the edges: A -> C, C -> B, B -> A reads
    // "cycle A -> B -> C -> A".
    std::sort(members.begin(), members.end());
    std::string text = "cycle ";
    for (const std::string& m : members) {
      text += m;
      text += " -> ";
    }
    text += members[0];
    auto shared = std::make_shared<const std::string>(std::move(text));
    for (const std::string& m : members) r.cycle_reasons[m] = shared;
  }
  return r;
}

static bool has_using_edge(const Types::FnScope& scope) {
  for (const Types::UsedModule& u : scope.used)
    if (u.edge.is_using) return true;
  return false;
}

// Seeds the set with the classes on cycles, then analyses all files against it and adds what they
// demand, until a round adds nothing. The traced set that env came with is not read for the seed
// and is replaced in the result.
Types::SymbolEnv infer(const std::vector<std::pair<std::string, Ast::Program>>& files,
                       const Types::SymbolEnv& env, const Modules& modules,
                       std::vector<FileRound>* last,
                       const std::vector<Types::ExprTypes>* types) {
  Types::StringSet current;
  for (const auto& [name, reason] : classify(env).cycle_reasons) current.insert(name);
  Types::SymbolEnv work = env;
  std::vector<Types::FnScope> scopes;
  bool with_modules = modules.module_of && modules.table;
  if (with_modules)
    for (const auto& [path, prog] : files)
      scopes.push_back(Types::fn_scope_of(path, *modules.module_of, *modules.table, prog));
  if (last) last->assign(files.size(), FileRound{});
  for (;;) {
    work.traced = current;
    Types::StringSet demanded;
    size_t demands = 0;
    Owner::DemandFn demand = [&demanded, &demands](const std::string& cls) {
      // Counts every call, not only new names: a file that demands a class an earlier file already
      // demanded must still be seen as demanding.
      demanded.insert(cls);
      ++demands;
    };
    // `work` changes between rounds: each round's files share a fresh cache.
    Owner::ProgramCache cache;
    for (size_t i = 0; i < files.size(); ++i) {
      Owner::Resolver res;
      res.cache = &cache;
      if (with_modules) {
        res.scope = &scopes[i];
        res.modules = modules.table;
      }
      res.choose_extensions = true;
      if (types && i < types->size()) res.types = &(*types)[i];
      // Diagnostics of the rounds are shown only through a reused result.
      Diag::Collector scratch;
      size_t before = demands;
      Owner::Tables t = Owner::analyze(files[i].first, &demand, files[i].second, work, scratch, res);
      // The pass has run by now even when its tables are not wanted, since its demands drive the
      // rounds.
      if (!last) continue;
      FileRound& r = (*last)[i];
      // Clears what an earlier round stored, which was computed against a smaller traced set.
      r = FileRound{};
      if (!with_modules || demands != before || has_using_edge(scopes[i])) continue;
      r.reusable = true;
      // Borrowed from files, not copied, so it is of use only while the caller keeps those trees
      // alive.
      r.tree = files[i].second.decls.ptr;
      r.tables = std::move(t);
      r.diags = scratch.added();
    }
    // Insertion only adds, so an equal size means an equal set. The round that ends the loop
    // therefore ran with the final set, and the entries in last belong to it.
    size_t before = current.size();
    current.insert(demanded.begin(), demanded.end());
    if (current.size() == before) break;
  }
  Types::SymbolEnv out = env;
  out.traced = std::move(current);
  return out;
}

// Pads to ten columns; a longer name is kept whole, and the space that starts the text after it
// still separates the two.
static void pad_name(std::string& out, const std::string& name) {
  out += name;
  for (size_t i = name.size(); i < 10; ++i) out += ' ';
}

std::string render_final(const Types::SymbolEnv& env) {
  Classified cl = classify(env);
  std::string out;
  out.reserve(256);
  for (const std::string& name : cl.names) {
    pad_name(out, name);
    if (!Types::is_gc_class(env, name)) {
      out += " owned\n";
      continue;
    }
    out += " gc     (";
    // The cycle reason is looked up first because infer puts cycle classes into traced as well;
    // testing traced first would report them as alias escapes.
    auto it = cl.cycle_reasons.find(name);
    if (it != cl.cycle_reasons.end())
      out += *it->second;
    else if (env.traced.count(name))
      out += "alias escape (demand)";
    else
      out += "@gc annotation (redundant — inference covers it)";
    out += ")\n";
  }
  return out;
}

}  // namespace Gcinfer
