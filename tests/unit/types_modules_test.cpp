// Module tables, the module checks of each file, free-function resolution
// and the deferred warning of `using` edges.
#include <gtest/gtest.h>

#include "lexer/lexer.h"
#include "parser/parser.h"
#include "types/types.h"

namespace {

// One source of a test program: the path decides the module, and the text is what gets lexed and
// parsed.
struct Src {
  const char* path;
  const char* text;
};

// Takes everything before the last slash as the module name: "x/util/a.ks" gives "x/util". A path
// without a slash, such as "m.ks", gives ".", so top-level files share one module.
std::string dir_of(const std::string& f) {
  size_t s = f.rfind('/');
  return s == std::string::npos ? "." : f.substr(0, s);
}

// Parses the sources in the constructor and keeps both vectors in source order, so tests can pick
// a file by position: programs[2] is the third source given.
struct Program {
  std::vector<Types::FileProgram> programs;
  std::vector<Types::FileTable> tables;
  Types::ModuleOf module_of = dir_of;

  explicit Program(const std::vector<Src>& srcs) {
    // This collector stays inside the constructor. The tests pass a new one to check_modules, so
    // the lists they compare hold nothing from parsing.
    Diag::Collector diag;
    for (const auto& s : srcs) {
      Ast::Program p = Parser::parse(diag, s.path, Lexer::tokenize(diag, s.path, s.text));
      programs.emplace_back(s.path, p);
    }
    // Asked before declarations are collected, so a typo in a test source shows up here rather
    // than as a puzzling mismatch in a later list.
    EXPECT_TRUE(diag.added().empty());
    for (const auto& [path, p] : programs)
      tables.emplace_back(path, Types::collect_declarations(path, p, diag));
  }
};

// Flattens each diagnostic to "CODE file:line:col message" and appends every related site after "
// | ", so one string comparison covers code, place, wording and the link to the first declaration.
std::vector<std::string> rendered(const Diag::Collector& diag) {
  std::vector<std::string> out;
  for (const auto& d : diag.diagnostics()) {
    std::string s = d.code + " " + d.site.file + ":" + std::to_string(d.site.line) + ":" +
                    std::to_string(d.site.col) + " " + d.message;
    for (const auto& r : d.related)
      s += " | " + r.site.file + ":" + std::to_string(r.site.line) + ":" +
           std::to_string(r.site.col) + " " + r.text;
    out.push_back(s);
  }
  return out;
}

TEST(TypesModules, Checks) {
  struct Case {
    const char* what;
    std::vector<Src> files;
    std::vector<std::string> diags;
  };
  // Positions are one-based. An unresolved plain call is reported at its parenthesis: `helper()`
  // indented by two has its name in columns 3 to 8, hence 2:9. A call through a module is reported
  // at the dot, so `util.f()` gives 4:7, and a record literal at its name. Each list is complete:
  // `net/x` gets its error but no unused warning beside it, and `util.priv()` on a parameter gives
  // no privacy error because it is not a module call, which leaves `use util` unused.
  const Case cases[] = {
      {"stdlib namespace and unknown modules",
       {{"m.ks", "use net\nuse net/x\nuse fs\nfn f() { fs.exists(\"a\") }\n"}},
       {"KS-W202 m.ks:1:1 unused `use net`",
        "KS-E216 m.ks:2:1 unknown module `net/x` — not a discovered project module and not a "
        "reserved stdlib namespace"}},
      {"a name of an unused module",
       {{"a/x.ks", "pub fn helper() {}\nfn own() {}\n"},
        {"b/y.ks", "fn g() {\n  helper()\n  own()\n}\n"}},
       {"KS-E210 b/y.ks:2:9 `helper` is declared in module `a`, which is not `use`d here",
        "KS-E210 b/y.ks:3:6 `own` is declared in module `a`, which is not `use`d here"}},
      {"a used module's private name is no candidate",
       {{"a/x.ks", "fn hidden() {}\npub fn shown() {}\n"},
        {"b/y.ks", "use a\nfn g() {\n  hidden()\n  shown()\n  a.hidden()\n}\n"}},
       {"KS-E217 b/y.ks:5:4 `hidden` is not `pub` in module `a`"}},
      {"ambiguous exports",
       {{"p/a.ks", "pub class C {\n  n: Int\n}\n"},
        {"q/a.ks", "pub class C {\n  n: Int\n}\n"},
        {"r.ks", "use p\nuse q\nfn g() {\n  let c = C { n: 1 }\n  let d = C { n: 2 }\n}\n"}},
       {"KS-E218 r.ks:4:11 `C` is ambiguous — exported `pub` by more than one used module (p, q)",
        "KS-E218 r.ks:5:11 `C` is ambiguous — exported `pub` by more than one used module (p, q)"}},
      {"the own module wins over used modules",
       {{"p/a.ks", "pub class C {\n  n: Int\n}\n"},
        {"c.ks", "class C {\n  n: Int\n}\n"},
        {"d.ks", "use p\nfn g() {\n  let c = C { n: 1 }\n}\n"}},
       {"KS-W202 d.ks:1:1 unused `use p`"}},
      {"a local hides an alias",
       {{"util/a.ks", "fn priv() {}\n"},
        {"m.ks", "use util\nfn g(util: Int) {\n  util.priv()\n}\n"}},
       {"KS-W202 m.ks:1:1 unused `use util`"}},
      {"uses sharing an alias: one use marks both, calls go to the later",
       {{"x/util/a.ks", "pub fn f() {}\n"},
        {"y/util/a.ks", "fn f() {}\n"},
        {"m.ks", "use x/util\nuse y/util\nfn g() {\n  util.f()\n}\n"}},
       {"KS-E217 m.ks:4:7 `f` is not `pub` in module `util`"}},
      {"functions and unions redeclared in one module",
       {{"a/one.ks", "fn f() {}\ntype U = A | B\n"},
        {"a/two.ks", "fn f() {}\ntype U = C\n"},
        {"b/three.ks", "fn f() {}\n"}},
       {"KS-E215 a/two.ks:1:1 fn `f` already declared | a/one.ks:1:1 `f` first declared here",
        "KS-E215 a/two.ks:2:1 union `U` already declared | a/one.ks:2:1 `U` first declared here"}},
  };
  for (const auto& c : cases) {
    Program p(c.files);
    Diag::Collector diag;
    std::vector<Types::PendingUsing> pending =
        Types::check_modules(diag, p.module_of, p.tables, p.programs);
    // Only `using` edges are handed back as pending, and no source in these cases has one.
    EXPECT_TRUE(pending.empty()) << c.what;
    EXPECT_EQ(rendered(diag), c.diags) << c.what;
  }
}

// Both files of module `a` declare `f`, one `pub` and one not, so the flag of the surviving entry
// shows which file supplied it. The order of p.tables decides this.
TEST(TypesModules, ModuleTablesKeepTheLaterFile) {
  Program p({{"a/one.ks", "pub fn f() -> Int { return 1 }\n"},
             {"a/two.ks", "fn f() {}\nclass K {\n  n: Int\n}\n"},
             {"top.ks", "fn main() {}\n"}});
  Types::ModuleTable t = Types::module_symbols(p.module_of, p.tables);
  // Three files but two keys: the files under a/ merge into "a", and top.ks goes under ".".
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FALSE(t.at("a").fns.at("f").pub);  // a/two.ks comes later and wins
  EXPECT_TRUE(t.at("a").classes.count("K"));
  EXPECT_TRUE(t.at(".").fns.count("main"));
}

TEST(TypesModules, UsingWarningWaitsForExtensionCalls) {
  Program p({{"ext/a.ks", "pub fn twice(x: Int) -> Int { return x }\n"},
             {"other/b.ks", "pub fn nothing() {}\n"},
             {"m.ks", "using ext\nusing other\nfn g(v: Int) {\n  v.twice()\n}\n"}});
  // Recorded rewrites outlive the objects of a single test, so they are cleared before and after;
  // a leftover record could make an unused `using` look used.
  Types::reset_using_rewrites();
  Diag::Collector diag;
  std::vector<Types::PendingUsing> pending =
      Types::check_modules(diag, p.module_of, p.tables, p.programs);
  // check_modules stays silent about `using` edges and returns them, because whether one is needed
  // depends on extension calls that are recorded later.
  EXPECT_TRUE(diag.added().empty());
  ASSERT_EQ(pending.size(), 2u);
  // The checker chose ext.twice for the call at node id 0 of m.ks (any id).
  Types::record_using_rewrite("m.ks", 12, "twice", "ext");
  Types::report_unused_usings(diag, p.module_of, pending);
  EXPECT_EQ(rendered(diag), (std::vector<std::string>{"KS-W202 m.ks:2:1 unused `use other`"}));
  Types::reset_using_rewrites();
}

TEST(TypesModules, FreeFunctionResolution) {
  Program p({{"a/x.ks", "pub fn shared() {}\npub fn only_a() {}\nfn private_a() {}\n"},
             {"b/y.ks", "pub fn shared() {}\n"},
             {"m.ks", "use a\nuse b\nfn local() {}\nfn shared() {}\n"},
             {"n.ks", "use a\nuse b\n"}});
  Types::ModuleTable t = Types::module_symbols(p.module_of, p.tables);
  Types::FnScope m = Types::fn_scope_of("m.ks", p.module_of, t, p.programs[2].second);
  // The path given here, not the one the file was parsed under, sets the scope's module.
  // "sub/n.ks" gives module "sub", which has no entry in the table, so names can come only from
  // the used modules `a` and `b`.
  Types::FnScope n = Types::fn_scope_of("sub/n.ks", p.module_of, t, p.programs[3].second);
  struct Case {
    const Types::FnScope* scope;
    const char* name;
    const char* module;  // nullptr: none
  };
  // `shared` exists in three modules. From m.ks its own module is tried first and wins; from n the
  // exports of `a` and `b` tie and nothing is returned. `private_a` is not `pub`, so a `use` does
  // not reach it.
  const Case cases[] = {
      {&m, "local", "."},   {&m, "shared", "."},   {&m, "only_a", "a"},
      {&m, "private_a", nullptr},  {&n, "shared", nullptr},  // two pub candidates
      {&n, "only_a", "a"},  {&n, "local", nullptr},  // n.ks's scope is module sub
  };
  for (const auto& c : cases) {
    Types::ResolvedFn r = Types::resolve_free_fn(*c.scope, c.name);
    if (!c.module) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    // Has to be an ASSERT, since r.fn is dereferenced below.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r.module, c.module);
    EXPECT_EQ(r.fn->name, c.name);
  }
  // A rewritten extension call reaches the recorded module's function, even
  // when the name alone would resolve elsewhere or nowhere.
  Types::reset_using_rewrites();
  // The record is tied to file, node id and name, so the path must be the one scope n was built
  // with.
  Types::record_using_rewrite("sub/n.ks", 40, "shared", "b");
  Types::ResolvedFn r = Types::resolve_call_fn(n, t, 40, "shared");
  ASSERT_TRUE(r);
  EXPECT_EQ(r.module, "b");
  // Node 41 has no record, so the lookup falls back to the name alone, which is ambiguous between
  // `a` and `b`.
  EXPECT_FALSE(Types::resolve_call_fn(n, t, 41, "shared"));
  Types::reset_using_rewrites();
}

TEST(TypesModules, UsesOfProgram) {
  Program p(std::vector<Src>{{"m.ks", "use app/util\nuse net\nusing net/extra\n"}});
  std::vector<Types::UseEdge> uses = Types::uses_of_program(p.programs[0].second);
  ASSERT_EQ(uses.size(), 3u);
  // The alias is the last segment of the path: `app/util` is called as `util`.
  EXPECT_EQ(uses[0].alias, "util");
  EXPECT_FALSE(uses[0].is_stdlib);
  EXPECT_EQ(Types::path_str(uses[0].path), "app/util");
  EXPECT_EQ(uses[1].alias, "net");
  EXPECT_TRUE(uses[1].is_stdlib);
  // Starting with a reserved name is not enough: `net` is a stdlib namespace, `net/extra` is not.
  EXPECT_FALSE(uses[2].is_stdlib);
  EXPECT_TRUE(uses[2].is_using);
  EXPECT_EQ(uses[2].pos.line, 3);
}

}  // namespace
