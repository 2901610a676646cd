// `using` extensions across modules: the choice of an extension for a method
// call (KS-E220, ambiguity, argument checks), the recorded rewrites with
// their module, and the rewritten trees.
#include <gtest/gtest.h>

#include "lexer/lexer.h"
#include "parser/parser.h"
#include "types/types.h"

namespace {

// Result of one run. `progs` follows the order of the sources passed in, so a test reaches a tree
// by index, and the trees stay available for apply_using_rewrites after the check. A diagnostic is
// flattened to one string, so one comparison covers file, code, position and message.
struct Checked {
  std::vector<Types::FileProgram> progs;
  std::vector<std::string> diags;  // "file CODE line:col message"
};

// The module is the directory part of the path: `ext/e.ks` gives `ext`, the name that `using ext`
// refers to, and a path without a slash, such as `main.ks`, gives `.`.
std::string module_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Runs the front end over several sources in two passes. Declarations of all files are collected
// before the first file is checked, because a call in main.ks may need a function that a later
// source declares.
Checked check_files(const std::vector<std::pair<std::string, std::string>>& srcs) {
  Checked r;
  Diag::Collector diag;
  // The recorded rewrites live outside this function and would otherwise carry over from the
  // previous case, which would spoil the counts the tests make.
  Types::reset_using_rewrites();
  std::vector<Types::FileTable> files;
  for (const auto& [path, src] : srcs) {
    r.progs.emplace_back(path, Parser::parse(diag, path, Lexer::tokenize(diag, path, src)));
    files.emplace_back(path, Types::collect_declarations(path, r.progs.back().second, diag));
  }
  Types::ModuleOf mo = module_of;
  Types::ModuleTable modules = Types::module_symbols(mo, files);
  std::vector<const Types::SymbolEnv*> envs;
  // The pointers are taken only now that `files` has its final size; taken in the loop above, they
  // could dangle when the vector grows.
  for (const auto& f : files) envs.push_back(&f.second);
  Types::SymbolEnv global = Types::with_builtin_records(Types::merge_syms_for_module(envs));
  // One index serves both vectors because the first loop appends to `files` and `r.progs`
  // together.
  for (size_t i = 0; i < files.size(); ++i)
    Types::typecheck_program(files[i].first, mo, modules, files[i].second, r.progs[i].second,
                             global, diag);
  // One collector served every step, so a syntax error in a test source would show up here as well
  // and not pass unnoticed.
  for (const auto& d : diag.diagnostics())
    r.diags.push_back(d.site.file + " " + d.code + " " + std::to_string(d.site.line) + ":" +
                      std::to_string(d.site.col) + " " + d.message);
  return r;
}

// The recorded rewrites as "file:id fn@module".
std::vector<std::string> rewrites() {
  std::vector<std::string> out;
  // The key is a pair of file path and call id, so calls in different files cannot collide even
  // when their ids are equal.
  for (const auto& [k, v] : Types::using_rewrites())
    out.push_back(k.first + ":" + std::to_string(k.second) + " " + v.fn + "@" + v.module);
  return out;
}

// The extension shared by the tests. `v` takes the receiver and `k` is a plain Int, so passing
// `nil` for it must raise KS-E212; that makes `nil` a probe for whether the arguments were checked
// against this function.
const char* const kExt = "pub fn size(v: V, k: Int) -> Int {\n  return k\n}\n";

// Walks the rules by which a call `v.size(...)` finds an extension. Each case compares the
// complete list of diagnostics and the number of recorded rewrites, so a call that is refused must
// also leave nothing recorded.
TEST(TypesUsing, Choice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> diags;
    size_t rewrites;
  };
  // Columns tell which part is blamed. In `  let a = v.size(nil)` the dot is column 12, where a
  // missing or ambiguous method is reported, and `nil` is column 18, where the argument is. In the
  // ambiguous case only column 12 appears: with no extension chosen there is no parameter to check
  // `nil` against.
  const Case cases[] = {
      {"one extension: recorded, arguments checked after the receiver",
       {{"main.ks", "using ext\nclass V { n: Int }\nfn f(v: V) {\n  let a = v.size(nil)\n}\n"},
        {"ext/e.ks", kExt}},
       {"main.ks KS-E212 4:18 `nil` cannot be stored in parameter `k` — the target is not "
        "nullable; declare it `?T` or narrow the value first"},
       1},
      {"two modules export it: nothing",
       {{"main.ks", "using ext\nusing more\nclass V { n: Int }\nfn f(v: V) {\n  let a = v.size(nil)\n}\n"},
        {"ext/e.ks", kExt},
        {"more/m.ks", kExt}},
       {"main.ks KS-E227 5:12 `V` has no method `size`, and more than one `using` extension "
        "`size` takes it — call the one meant as a plain function"},
       0},
      {"a private function is no extension",
       {{"main.ks", "using ext\nclass V { n: Int }\nfn f(v: V) {\n  let a = v.size(1)\n}\n"},
        {"ext/e.ks", "fn size(v: V, k: Int) -> Int {\n  return k\n}\n"}},
       {"main.ks KS-E227 4:12 `V` has no method `size`"},
       0},
      {"a plain use is no extension source",
       {{"main.ks", "use ext\nclass V { n: Int }\nfn f(v: V) {\n  let a = v.size(1)\n}\n"},
        {"ext/e.ks", kExt}},
       {"main.ks KS-E227 4:12 `V` has no method `size`"},
       0},
      {"the receiver must be of the first parameter's type",
       {{"main.ks", "using ext\nclass V { n: Int }\nclass W { n: Int }\nfn f(w: W) {\n  let a = w.size(1)\n}\n"},
        {"ext/e.ks", kExt}},
       {"main.ks KS-E227 5:12 `W` has no method `size`"},
       0},
  };
  for (const Case& c : cases) {
    Checked r = check_files(c.files);
    EXPECT_EQ(r.diags, c.diags) << c.name;
    EXPECT_EQ(rewrites().size(), c.rewrites) << c.name;
  }
  // Here V has its own `size` next to the extension. The method has the same parameter `k: Int`,
  // so the `nil` argument shows that the call is still checked after the clash is reported.
  Checked r = check_files(
      {{"main.ks",
        "using ext\nclass V {\n  n: Int\n  fn size(k: Int) -> Int {\n    return k\n  }\n}\n"
        "fn f(v: V) {\n  let a = v.size(nil)\n}\n"},
       {"ext/e.ks", kExt}});
  // Two reports in this order: the name clash at the dot, then the bad argument. KS-E220 does not
  // end the checking of the call.
  EXPECT_EQ(r.diags,
            (std::vector<std::string>{
                "main.ks KS-E220 9:12 `size` is both a real method of `V` and a `using` "
                "extension — rename one; an extension never overrides a method",
                "main.ks KS-E212 9:18 `nil` cannot be stored in parameter `k` — the target is "
                "not nullable; declare it `?T` or narrow the value first"}));
  // The call stays a method call, so there is nothing to rewrite.
  EXPECT_TRUE(rewrites().empty());
}

// Two files in different modules call the same extension. What is recorded is the module that
// holds the function, `ext`, and not the caller's module, which for the second file is `other`.
TEST(TypesUsing, RecordedWithModule) {
  Checked r = check_files(
      {{"main.ks", "using ext\nclass V { n: Int }\nfn f(v: V) {\n  let a = v.size(1)\n}\n"},
       {"ext/e.ks", kExt},
       {"other/o.ks", "using ext\nfn g(v: V) -> Int {\n  return v.size(2)\n}\n"}});
  EXPECT_TRUE(r.diags.empty());
  // The call ids are those of the two `(` nodes; both files keep their own key.
  std::vector<std::string> rw = rewrites();
  // A fatal check, since the lines below index both entries.
  ASSERT_EQ(rw.size(), 2u);
  // The lengths 8 and 11 are those of `main.ks:` and `other/o.ks:`. The id that follows is left
  // out of the comparison, so the test does not depend on how the parser numbers its nodes.
  EXPECT_EQ(rw[0].substr(0, 8), "main.ks:");
  EXPECT_NE(rw[0].find(" size@ext"), std::string::npos);
  EXPECT_EQ(rw[1].substr(0, 11), "other/o.ks:");
  EXPECT_NE(rw[1].find(" size@ext"), std::string::npos);
}

// Prints an expression tree compactly: calls as name(args), fields as a.f.
std::string show(const Ast::Expr& e) {
  // Covers the node kinds that the calls in these tests are made of. A method call prints as
  // `v.size(1)` and its rewritten form as `size(v, 1)`, so the text alone shows whether a call was
  // rewritten.
  switch (e.kind) {
    case Ast::ExprKind::Ident: return e.ident.str();
    case Ast::ExprKind::IntLit: return std::to_string(e.int_val);
    case Ast::ExprKind::Field: return show(*e.field.obj) + "." + e.field.name.str();
    case Ast::ExprKind::Call: {
      std::string s = show(*e.call.callee) + "(";
      for (size_t i = 0; i < e.call.args.size(); ++i) s += (i ? ", " : "") + show(*e.call.args[i]);
      return s + ")";
    }
    default: return "?";
  }
}

// Every call of the program's free functions, in walk order, with its id.
std::vector<std::string> calls_of(const Ast::Program& prog) {
  std::vector<std::string> out;
  // The walk enters method bodies too: the call inside class H is the first one that Rewrite
  // expects.
  Types::walk_program(
      [&](const Types::StringSet&, const Ast::Expr& e) {
        // An entry reads `shape#id@line:col`. The shape changes with a rewrite while the part from
        // `#` on must not, and the Rewrite test splits the strings there.
        if (e.kind == Ast::ExprKind::Call)
          out.push_back(show(e) + "#" + std::to_string(e.id) + "@" + std::to_string(e.pos.line) +
                        ":" + std::to_string(e.pos.col));
      },
      prog);
  return out;
}

// Puts an extension call in each kind of place the rewriting has to reach: a method body, an
// argument of another call, a switch arm, both sides of try/catch and the filter of a query. The
// numbers 1 to 6 identify the calls in the results.
TEST(TypesUsing, Rewrite) {
  const std::string main_src =
      "using ext\nclass V { n: Int }\n"
      "class H {\n  fn m(v: V) -> Int {\n    return v.size(1)\n  }\n}\n"
      "class B { vs: multi V }\n"
      "fn f(v: V, b: B) {\n"
      "  print_int(v.size(2))\n"
      "  switch v.n {\n    case 1: v.size(3)\n    default: 0\n  }\n"
      "  let t = try v.size(4) catch (e) v.size(5)\n"
      "  let q = from w in b.vs where w.size(6) > 0 select w\n"
      "}\n";
  Checked r = check_files({{"main.ks", main_src}, {"ext/e.ks", kExt}});
  EXPECT_TRUE(r.diags.empty());
  // Six `size` calls are recorded; `print_int` is an ordinary call and adds none, although it does
  // appear in the call lists below.
  EXPECT_EQ(rewrites().size(), 6u);
  const Ast::Program& before = r.progs[0].second;
  Ast::Program after = Types::apply_using_rewrites("main.ks", before);
  std::vector<std::string> b = calls_of(before), a = calls_of(after);
  // Rewriting may neither add nor drop a call, and the loop at the end pairs the two lists by
  // index.
  ASSERT_EQ(a.size(), b.size());
  auto strip = [](const std::string& s) { return s.substr(0, s.find('#')); };
  std::vector<std::string> shapes;
  for (const auto& s : a) shapes.push_back(strip(s));
  // An outer call comes before its arguments, so call 2 shows up twice: inside `print_int` and
  // then by itself.
  EXPECT_EQ(shapes, (std::vector<std::string>{"size(v, 1)", "print_int(size(v, 2))", "size(v, 2)",
                                              "size(v, 3)", "size(v, 4)", "size(v, 5)",
                                              "size(w, 6)"}));
  // Ids and positions of the calls stay those of the calls as written.
  for (size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(a[i].substr(a[i].find('#')), b[i].substr(b[i].find('#')));
  // The extension file has nothing recorded: its tree is returned as it was.
  Ast::Program ext = Types::apply_using_rewrites("ext/e.ks", r.progs[1].second);
  // Compares the pointers and not the contents: the declarations must be the same array, not an
  // equal copy.
  EXPECT_EQ(ext.decls.ptr, r.progs[1].second.decls.ptr);
}

// With nothing recorded, applying the rewrites hands back the same declarations. Other tests
// record entries under the key `main.ks` as well, so this relies on the reset in check_files.
TEST(TypesUsing, NoRewritesKeepsTrees) {
  Checked r = check_files({{"main.ks", "fn f() {\n  print_int(1)\n}\n"}});
  Ast::Program after = Types::apply_using_rewrites("main.ks", r.progs[0].second);
  EXPECT_EQ(after.decls.ptr, r.progs[0].second.decls.ptr);
}

}  // namespace
