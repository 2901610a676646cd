// Ownership pass on small parsed programs: the dumped tables and the
// diagnostics (code, position, message and note) of each case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/diag.h"
#include "dump/dump.h"
#include "lexer/lexer.h"
#include "owner/owner.h"
#include "parser/parser.h"
#include "types/types.h"

namespace {

// Both halves are kept as text, so a mismatch prints as a readable difference and row order is
// part of what is checked.
struct Result {
  std::string dump;
  std::string diags;  // "CODE L:C message | L:C note" per line
};

// Gives an empty string when there are no diagnostics, which is how the tests assert a clean
// parse. Related notes are appended to the same line after ` | `, so one diagnostic is always one
// line unless its text holds a newline.
std::string render_diags(const Diag::Collector& d) {
  std::string out;
  for (const Diag::Diagnostic& x : d.diagnostics()) {
    out += x.code + " " + std::to_string(x.site.line) + ":" + std::to_string(x.site.col) + " " +
           x.message;
    for (const auto& r : x.related)
      out += " | " + std::to_string(r.site.line) + ":" + std::to_string(r.site.col) + " " + r.text;
    out += "\n";
  }
  return out;
}

// Parses and declares one file, then runs the pass without inference.
Result run(const std::string& src) {
  // Parse problems go to their own collector and must be none, so a typo in a case's source fails
  // here instead of showing up as a strange ownership result. The second collector takes the
  // declaration and ownership diagnostics, and both end up in `diags`.
  Diag::Collector parse_diag;
  const std::string path = "t.ks";
  Ast::Program prog = Parser::parse(parse_diag, path, Lexer::tokenize(parse_diag, path, src));
  EXPECT_EQ(render_diags(parse_diag), "") << src;
  Diag::Collector d;
  Types::SymbolEnv env = Types::with_builtin_records(Types::collect_declarations(path, prog, d));
  Owner::Tables t = Owner::analyze(path, nullptr, prog, env, d);
  return Result{Dump::dump_owner(t), render_diags(d)};
}

// One program with its full expected output. Both expected strings are compared exactly, so a new
// kind of row in the dump means updating every case it touches.
struct Case {
  const char* name;
  const char* src;
  const char* dump;   // body after the three headers is checked whole
  const char* diags;
};

const Case cases[] = {
    {"empty function has only headers", "fn main() {\n}\n",
     "== MOVES ==\n== DROPS ==\n== RESIDUAL ==\n", ""},
    {"let moves a whole owned local; scope drops the new owner",
     "class A {\n  n: Int\n}\nfn main() {\n  let a = A { n: 1 }\n  let b = a\n}\n",
     "== MOVES ==\n6:11 MOVE a LET\n== DROPS ==\n4:1 SCOPE BODY [b]\n== RESIDUAL ==\n", ""},
    {"use after move names the move",
     "class A {\n  n: Int\n}\nfn main() {\n  let a = A { n: 1 }\n  let b = a\n  print_int(a.n)\n}\n",
     "== MOVES ==\n6:11 MOVE a LET\n== DROPS ==\n4:1 SCOPE BODY [b]\n7:12 LIVE-MASK [b]\n"
     "== RESIDUAL ==\n",
     "KS-E301 7:13 use of `a` after it was moved | 6:11 `a` moved here\n"},
    {"branches, bindings, element places, variant and container moves",
     "class A {\n"
     "  n: Int\n"
     "}\n"
     "type Msg = Note(t: Text) | Quiet\n"
     "fn sink(take a: A) {\n"
     "}\n"
     "fn main() {\n"
     "  let a = A { n: 1 }\n"
     "  let y = A { n: 2 }\n"
     "  sink(y)\n"
     "  if a.n > 0 {\n"
     "    let t = A { n: 3 }\n"
     "    y = A { n: 4 }\n"
     "    sink(a)\n"
     "  }\n"
     "  let xs = [A { n: 5 }]\n"
     "  let i = 0\n"
     "  let r = xs[i]\n"
     "  let j = 1\n"
     "  xs[j] = A { n: 6 }\n"
     "  let g = get(xs, 0)\n"
     "  xs[0] = A { n: 7 }\n"
     "  let s = \"x\"\n"
     "  let m = Note(s)\n"
     "  let ts = [\"a\"]\n"
     "  let s2 = \"y\"\n"
     "  push(ts, s2)\n"
     "  let b = A { n: 8 }\n"
     "  push(xs, b)\n"
     "}\n"
     "fn f(bs: multi A) {\n"
     "  sink(bs[0])\n"
     "}\n",
     "== MOVES ==\n"
     "10:8 MOVE y ARG(a)\n"
     "14:10 MOVE a ARG(a)\n"
     "24:16 MOVE s CTOR(t)\n"
     "29:12 MOVE b ARG(element)\n"
     "== DROPS ==\n"
     "5:1 SCOPE BODY [a]\n"
     "7:1 SCOPE BODY [s2, ts, m, xs]\n"
     "10:7 LIVE-MASK [a]\n"
     "11:3 SCOPE THEN [t]\n"
     "11:3 JOIN-DROP ELSE [a]\n"
     "11:3 JOIN-DROP THEN [y]\n"
     "14:9 LIVE-MASK [t, y]\n"
     "20:3 OVERWRITE xs[j]\n"
     "21:14 LIVE-MASK [xs]\n"
     "22:3 OVERWRITE xs[0]\n"
     "27:7 LIVE-MASK [s2, ts, m, xs]\n"
     "29:7 LIVE-MASK [s2, ts, m, xs]\n"
     "== RESIDUAL ==\n"
     "20:3 RESIDUAL BORROW_X xs[j] vs BORROW_S xs[i]\n"
     "22:3 RESIDUAL BORROW_X xs[0] vs BORROW_S xs[i]\n",
     "KS-E303 22:3 cannot mutate `xs[0]` while `xs[0]` is borrowed | 21:3 `g` borrows `xs[0]` here\n"
     "KS-E304 32:8 borrow of `bs[0]` cannot be passed to `take a` — borrows cannot outlive their scope | 31:6 `bs` is borrowed here — declare it `take bs: T` to pass ownership in\n"},
    {"a move three loops deep is seen on the next iteration of each",
     "class A {\n"
     "  n: Int\n"
     "}\n"
     "fn sink(take a: A) {\n"
     "}\n"
     "fn main() {\n"
     "  let a = A { n: 1 }\n"
     "  let i = 0\n"
     "  while i < 2 {\n"
     "    print_int(a.n)\n"
     "    while i < 3 {\n"
     "      do {\n"
     "        sink(a)\n"
     "      } while i < 4\n"
     "    }\n"
     "  }\n"
     "}\n",
     "== MOVES ==\n"
     "== DROPS ==\n"
     "4:1 SCOPE BODY [a]\n"
     "9:3 JOIN-DROP ENTRY [a]\n"
     "== RESIDUAL ==\n",
     "KS-E301 10:15 use of `a` after it was moved | 13:14 `a` moved here\n"
     "KS-E301 13:14 use of `a` after it was moved on the previous loop iteration | 13:14 `a` is moved here, once per iteration\n"},
    {"a user function named push takes nothing; arms that all return leave nothing to drop",
     "class A {\n"
     "  n: Int\n"
     "}\n"
     "fn push(a: A, b: A) {\n"
     "}\n"
     "fn pick(k: Int) -> A {\n"
     "  let a = A { n: 1 }\n"
     "  let b = A { n: 2 }\n"
     "  push(a, b)\n"
     "  let xs = [a]\n"
     "  let t = \"x\"\n"
     "  let ts = [\"y\"]\n"
     "  push(ts, t)\n"
     "  switch k {\n"
     "    case 1:\n"
     "      return a\n"
     "    default:\n"
     "      return b\n"
     "  }\n"
     "}\n",
     "== MOVES ==\n"
     "10:13 MOVE a ARG(element)\n"
     "18:14 MOVE b RETURN\n"
     "== DROPS ==\n"
     "9:7 LIVE-MASK [b, a]\n"
     "13:7 LIVE-MASK [ts, t, xs, b]\n"
     "16:7 RETURN [ts, t, xs, b]\n"
     "18:7 RETURN [ts, t, xs]\n"
     "== RESIDUAL ==\n",
     "KS-E301 16:14 use of `a` after it was moved | 10:13 `a` moved here\n"},
    {"a name shadowed in a loop body is the outer local again after it; branch locals reuse "
     "storage",
     "class A {\n  n: Int\n}\nfn sink(take a: A) {\n}\nfn main(flag: Bool) {\n"
     "  let a = A { n: 1 }\n  let i = 0\n  while i < 2 {\n    let a = A { n: 2 }\n    sink(a)\n"
     "    i = i + 1\n  }\n  if flag {\n    let b = A { n: 3 }\n    sink(b)\n  } else {\n"
     "    let c = A { n: 4 }\n    sink(a)\n  }\n  print_int(a.n)\n}\n",
     "== MOVES ==\n11:10 MOVE a ARG(a)\n16:10 MOVE b ARG(a)\n19:10 MOVE a ARG(a)\n== DROPS ==\n"
     "4:1 SCOPE BODY [a]\n11:9 LIVE-MASK [a]\n14:3 JOIN-DROP THEN [a]\n16:9 LIVE-MASK [a]\n"
     "17:5 SCOPE ELSE [c]\n19:9 LIVE-MASK [c]\n== RESIDUAL ==\n",
     "KS-E301 21:13 use of `a` after it was moved | 19:10 `a` moved here\n"},
};

}  // namespace

// Uses non-fatal checks, so one run reports every case that differs, and the name tells which one.
TEST(Owner, Cases) {
  for (const Case& c : cases) {
    Result r = run(c.src);
    EXPECT_EQ(r.dump, c.dump) << c.name;
    EXPECT_EQ(r.diags, c.diags) << c.name;
  }
}

// A place whose projections outrun one block of the pass's storage, in a
// function followed by others that reuse that storage.
TEST(Owner, PlaceLongerThanAStorageBlock) {
  // The 1500 projections are meant to exceed one storage block. The expected OVERWRITE row spells
  // out the whole chain, so a place that was cut or joined wrongly would show in the dump.
  std::string chain;
  for (int i = 0; i < 1500; ++i) chain += ".f";
  std::string src = "class A {\n  f: ?A\n  n: Int\n}\nfn main(take a: A) {\n  let r = a" + chain +
                    ".n\n  a" + chain + " = A { f: nil, n: 1 }\n  let s = a\n  let u = s.f\n}\n" +
                    "fn other(take b: A) {\n  let t = b.f.f\n  b.f = A { f: nil, n: 2 }\n}\n";
  Result r = run(src);
  EXPECT_EQ(r.dump,
            "== MOVES ==\n8:11 MOVE a LET\n== DROPS ==\n5:1 SCOPE BODY [s]\n7:3 OVERWRITE a" + chain +
                "\n11:1 SCOPE BODY [b]\n13:3 OVERWRITE b.f\n== RESIDUAL ==\n");
  EXPECT_EQ(r.diags,
            "KS-E303 13:3 cannot mutate `b.f` while `b.f.f` is borrowed | 12:3 `t` borrows `b.f.f` "
            "here\n");
}

// The program's facts are worked out by the first file and reused by the
// next one that sees the same environment, with the same tables and
// diagnostics as without the cache; another environment empties it.
TEST(Owner, ProgramCacheSharedByFilesOfOneEnvironment) {
  // The conflict in this program comes from `drain`, which pops from `b.xs` while `r` in `main`
  // still borrows an item of it. Finding it takes knowledge of what another function writes, which
  // makes the case depend on the facts being cached.
  const std::string path = "t.ks";
  const std::string src =
      "class G {\n  next: ?G\n}\nclass It {\n  n: Int\n}\nclass Box {\n  xs: multi It\n}\n"
      "fn drain(b: Box) {\n  pop(b.xs)\n}\n"
      "fn main() {\n  let b = Box { xs: [It { n: 1 }] }\n  let r = get(b.xs, 0)\n  drain(b)\n"
      "  print_int(r.n)\n}\n";
  Diag::Collector parse_diag;
  Ast::Program prog = Parser::parse(parse_diag, path, Lexer::tokenize(parse_diag, path, src));
  ASSERT_EQ(render_diags(parse_diag), "");
  Diag::Collector decl_diag;
  Types::SymbolEnv env = Types::with_builtin_records(Types::collect_declarations(path, prog, decl_diag));
  // Marks `G` as traced by hand, which is what makes `has_gc` 1 below; clearing the set later
  // turns it to 0.
  env.traced.insert("G");
  // Each call gets a new collector and resolver, so the environment and the cache are the only
  // things that carry over from one run to the next.
  auto one = [&](const Types::SymbolEnv& e, Owner::ProgramCache* cache) {
    Diag::Collector d;
    Owner::Resolver res;
    res.cache = cache;
    Owner::Tables t = Owner::analyze(path, nullptr, prog, e, d, res);
    return Result{Dump::dump_owner(t), render_diags(d)};
  };
  // The run without a cache is the reference for all the others. Its first 13 characters are
  // checked so that the comparisons below cannot pass on empty diagnostics.
  Result alone = one(env, nullptr);
  EXPECT_EQ(alone.diags.substr(0, 13), "KS-E303 16:9 ");
  Owner::ProgramCache cache;
  Result first = one(env, &cache);
  ASSERT_TRUE(cache.writes);
  EXPECT_EQ(cache.has_gc, 1);
  // Kept to tell reuse from rebuilding: the second run must leave `writes` equal to this, and the
  // run with the other environment must replace it.
  auto built = cache.writes;
  Result second = one(env, &cache);
  EXPECT_EQ(cache.writes, built);
  for (const Result* r : {&first, &second}) {
    EXPECT_EQ(r->dump, alone.dump);
    EXPECT_EQ(r->diags, alone.diags);
  }
  // A copy at another address. The cache records which environment it was filled for by pointer,
  // as the check against `&other` shows, so this run may not use the earlier facts.
  Types::SymbolEnv other = env;
  other.traced.clear();
  Result third = one(other, &cache);
  EXPECT_EQ(cache.env, &other);
  EXPECT_EQ(cache.has_gc, 0);
  // The program is the same as before, so a different value here means the facts were built again
  // and not just kept.
  EXPECT_NE(cache.writes, built);
  EXPECT_EQ(third.diags, alone.diags);
}

namespace {

// The output of one way of running the pass, held as text so that the three ways can be compared
// with the same expected strings.
struct Road {
  std::string dump;
  std::string diags;
};

// A `using` extension that takes its receiver, and a call through a module
// alias: the check road (recorded extension calls), the emit road (rewritten
// trees) and the inference road (extensions chosen by the pass) agree.
TEST(Owner, EveryRoadSeesExtensionAndModuleMoves) {
  // `main.ks` comes first because the roads below analyze `progs[0]`. `b.eat()` reaches `eat`
  // through `using util` and `util.eat(c)` through the module name; both hand their argument to
  // `take b`, so each later read is an error.
  const std::vector<std::pair<std::string, std::string>> srcs = {
      {"main.ks",
       "using util\nfn main() {\n  let b = Box { n: 1 }\n  b.eat()\n  print_int(b.n)\n"
       "  let c = Box { n: 2 }\n  util.eat(c)\n  print_int(c.n)\n}\n"},
      {"util/lib.ks", "pub class Box {\n  n: Int\n}\npub fn eat(take b: Box) {\n}\n"}};
  // `rfind` with position 0 can match only at the start, so this is a prefix test: `util/lib.ks`
  // belongs to `util`, and `main.ks` to the module `.`.
  Types::ModuleOf module_of = [](const std::string& f) {
    return f.rfind("util/", 0) == 0 ? std::string("util") : std::string(".");
  };
  // Shared by parsing, declaring and type checking, and checked to be empty only after the last of
  // them.
  Diag::Collector d;
  std::vector<Types::FileProgram> progs;
  std::vector<Types::FileTable> tables;
  for (const auto& [path, src] : srcs) {
    progs.emplace_back(path, Parser::parse(d, path, Lexer::tokenize(d, path, src)));
    tables.emplace_back(path, Types::collect_declarations(path, progs.back().second, d));
  }
  Types::ModuleTable modules = Types::module_symbols(module_of, tables);
  std::vector<const Types::SymbolEnv*> envs;
  // These point into `tables`, which must not grow from here on while they are in use, since a
  // reallocation would leave them dangling.
  for (const auto& t : tables) envs.push_back(&t.second);
  Types::SymbolEnv global = Types::with_builtin_records(Types::merge_syms_for_module(envs));
  // Recorded extension calls are kept outside any object of this test. Clearing them first makes
  // sure the inference road finds none left by an earlier test.
  Types::reset_using_rewrites();
  // Runs the pass on `main.ks` with only the tree and the choice of extensions varying. The
  // resolver holds a pointer to `scope`, so `scope` has to stay alive until `analyze` returns.
  auto road = [&](const Ast::Program& prog, bool choose) {
    Types::FnScope scope = Types::fn_scope_of("main.ks", module_of, modules, prog);
    Owner::Resolver res;
    res.scope = &scope;
    res.modules = &modules;
    res.choose_extensions = choose;
    Diag::Collector od;
    Owner::Tables t = Owner::analyze("main.ks", nullptr, prog, global, od, res);
    return Road{Dump::dump_owner(t), render_diags(od)};
  };
  // Before checking nothing is recorded: the pass chooses the extension itself.
  Road infer = road(progs[0].second, true);
  // Type checking is what records the extension calls, so it must come after the inference road
  // and before the other two.
  for (size_t i = 0; i < progs.size(); ++i)
    Types::typecheck_program(progs[i].first, module_of, modules, tables[i].second,
                             progs[i].second, global, d);
  EXPECT_EQ(render_diags(d), "");
  // Takes the original tree, where `b.eat()` is still written as a method call, and relies on the
  // calls recorded just above.
  Road check = road(progs[0].second, false);
  // The rewritten tree is a temporary that lives until the end of this statement. That is enough,
  // because the result holds only strings.
  Road emit = road(Types::apply_using_rewrites("main.ks", progs[0].second), false);
  // There are no drop rows because both locals are moved away and nothing else in `main` owns
  // anything. `ARG(b)` names the parameter of `eat`, which is why the move of `c` shows it too.
  const char* dump =
      "== MOVES ==\n4:3 MOVE b ARG(b)\n7:12 MOVE c ARG(b)\n== DROPS ==\n== RESIDUAL ==\n";
  const char* diags =
      "KS-E301 5:13 use of `b` after it was moved | 4:3 `b` moved here\n"
      "KS-E301 8:13 use of `c` after it was moved | 7:12 `c` moved here\n";
  EXPECT_EQ(check.dump, dump);
  EXPECT_EQ(check.diags, diags);
  EXPECT_EQ(emit.dump, dump);
  EXPECT_EQ(emit.diags, diags);
  EXPECT_EQ(infer.dump, dump);
  EXPECT_EQ(infer.diags, diags);
  Types::reset_using_rewrites();
}

}  // namespace

namespace {

// The `for` statements of a body, outer before inner, as the pass meets them.
void collect_fors(Ast::Span<const Ast::Stmt*> body, std::vector<const Ast::StmtFor*>& out) {
  // Descends into `for` and `if` bodies only, which covers the cases below; a loop placed inside a
  // `while` or a `switch` would not be collected. The pointers go into the tree, so the program
  // must outlive `out`.
  for (const Ast::Stmt* s : body) {
    if (s->kind == Ast::StmtKind::For) {
      // Added before the recursion, so that a loop's index is lower than those of the loops inside
      // it.
      out.push_back(&s->for_);
      collect_fors(s->for_.body, out);
    } else if (s->kind == Ast::StmtKind::If) {
      collect_fors(s->if_.then_body, out);
      collect_fors(s->if_.else_body, out);
    }
  }
}

// Whether each loop lends its items: an assignment to a loop variable's
// name in any loop nested in it counts for it too, and one answer serves
// the loop and every loop inside it whichever is asked first.
TEST(Owner, ForLendsNestedLoops) {
  struct LendCase {
    const char* body;
    const char* lends;  // per loop, outer first: 'y' lends, 'n' copies
  };
  // Matching is by name and by nesting. In the `yny` case the innermost loop assigns `b`, so only
  // the middle loop copies. In the `nn` case both loops use the name `a`, so one assignment counts
  // for both. An assignment after a loop has ended, or in a sibling loop, does not count against
  // it, and with `k, v` an assignment to either variable is enough.
  const LendCase cases[] = {
      {"for a in xs {\n}\n", "y"},
      {"for a in xs {\n  a = \"z\"\n}\n", "n"},
      {"for a in xs {\n  for b in xs {\n    a = \"z\"\n  }\n}\n", "ny"},
      {"for a in xs {\n  for a in xs {\n    a = \"z\"\n  }\n}\n", "nn"},
      {"for a in xs {\n  for b in xs {\n    for c in xs {\n      b = \"z\"\n    }\n  }\n}\n", "yny"},
      {"for a in xs {\n  for b in xs {\n  }\n  if true {\n    b = \"z\"\n  }\n}\n", "yy"},
      {"for a in xs {\n}\nfor b in xs {\n  a = \"z\"\n}\n", "yy"},
      {"for k, v in m {\n  for w in xs {\n    v = \"z\"\n  }\n}\n", "ny"},
  };
  for (const LendCase& lc : cases) {
    // The wrapper supplies `xs` and `m` and makes the function the first declaration. Parsing is
    // all that is needed, since the answer is asked straight from the tree.
    const std::string src =
        std::string("fn f(xs: multi Text, m: map<Text, Text>) {\n") + lc.body + "}\n";
    Diag::Collector d;
    Ast::Program prog = Parser::parse(d, "t.ks", Lexer::tokenize(d, "t.ks", src));
    ASSERT_EQ(render_diags(d), "") << src;
    std::vector<const Ast::StmtFor*> fors;
    collect_fors(prog.decls[0].fn->body, fors);
    for (bool inner_first : {false, true}) {
      // A new object for each order, because answers are remembered; with a shared one the second
      // order would only read back the first one's results.
      Owner::ForLends lends;
      std::string got(fors.size(), '?');
      for (size_t k = 0; k < fors.size(); ++k) {
        // Going backwards asks about an inner loop before the one around it: three loops are
        // visited as 2, 1, 0. Results are stored by index, so the string stays outer first.
        size_t i = inner_first ? fors.size() - 1 - k : k;
        got[i] = lends(*fors[i]) ? 'y' : 'n';
      }
      EXPECT_EQ(got, lc.lends) << src << (inner_first ? " (inner first)" : "");
    }
  }
}

}  // namespace

namespace {

// n Texts of a loop's body live at a call, a `break` and a `return`.
std::string live_texts(int n) {
  // None of the Texts is moved, because `g` only borrows `s0`, so all n are alive at the call, the
  // `break` and the `return` alike. Each of the three kinds therefore gives exactly one row. The
  // loop items are Int and add no owner.
  std::string src = "fn g(s: Text) {\n}\nfn f(c: Bool, xs: multi Int) {\n  for x in xs {\n";
  for (int i = 0; i < n; ++i) src += "    let s" + std::to_string(i) + " = \"x\" .. \"y\"\n";
  src += "    g(s0)\n    if c {\n      break\n    }\n    if c {\n      return\n    }\n  }\n}\n";
  return src;
}

// The rows of one kind ("LIVE-MASK", "BREAK", "RETURN") in the dump.
std::vector<std::string> rows_of(const std::string& dump, const std::string& kind) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < dump.size()) {
    size_t end = dump.find('\n', at);
    std::string line = dump.substr(at, end - at);
    // The spaces on both sides matter: a move row such as `18:14 MOVE b RETURN` ends right after
    // the word and so is not taken for a RETURN row. The position before the bracket is cut off,
    // leaving only the list of names.
    if (line.find(" " + kind + " ") != std::string::npos) out.push_back(line.substr(line.find('[')));
    at = end + 1;
  }
  return out;
}

// Builds the expected list in drop order, newest first: 3 gives `[s2, s1, s0]`.
std::string names_down_from(int n) {
  std::string s = "[";
  for (int i = n - 1; i >= 0; --i) s += "s" + std::to_string(i) + (i ? ", " : "");
  return s + "]";
}

}  // namespace

// Past the register window the rows are cut unless whole rows are asked
// for; up to it they are the same either way.
TEST(Owner, RowsPastTheRegisterWindow) {
  // This text stands in place of the names when a row is cut; no partial list is printed.
  const std::string cut = "[cut: more than 64 live]";
  struct Row {
    int live;
    bool whole;
    bool cut;
  };
  // 64 is the last count that fits and 65 the first that does not, so an off-by-one in the limit
  // fails here. With `whole` set, even 200 names must be listed.
  const Row rows[] = {{64, false, false}, {64, true, false}, {65, false, true}, {65, true, false},
                      {200, false, true}, {200, true, false}};
  for (const Row& r : rows) {
    Diag::Collector d;
    const std::string src = live_texts(r.live);
    Ast::Program prog = Parser::parse(d, "t.ks", Lexer::tokenize(d, "t.ks", src));
    Types::SymbolEnv env = Types::with_builtin_records(Types::collect_declarations("t.ks", prog, d));
    Owner::Resolver res;
    res.whole_rows = r.whole;
    std::string dump = Dump::dump_owner(Owner::analyze("t.ks", nullptr, prog, env, d, res));
    // One collector serves all the phases, so this covers parsing, declarations and the pass. A
    // cut row is not reported as a problem.
    EXPECT_EQ(render_diags(d), "");
    const std::string all = r.cut ? cut : names_down_from(r.live);
    // Comparing with a one-element list also checks that the dump has exactly one row of each
    // kind.
    const std::vector<std::string> one{all};
    EXPECT_EQ(rows_of(dump, "LIVE-MASK"), one) << r.live << " " << r.whole;
    EXPECT_EQ(rows_of(dump, "BREAK"), one) << r.live << " " << r.whole;
    EXPECT_EQ(rows_of(dump, "RETURN"), one) << r.live << " " << r.whole;
  }
}
