// Declaration collection (duplicates, built-in record shadowing, the
// collected records) and the test of written type names.
#include <gtest/gtest.h>

#include "lexer/lexer.h"
#include "parser/parser.h"
#include "types/types.h"

namespace {

// The fixed name `f.ks` is the one that appears in the notes of the expected texts. Syntax errors
// go to the collector passed in, so a caller can keep them apart from the reports under test.
Ast::Program parse(const std::string& src, Diag::Collector& diag) {
  return Parser::parse(diag, "f.ks", Lexer::tokenize(diag, "f.ks", src));
}

// "CODE line:col message [| note line:col text]" per diagnostic.
std::vector<std::string> rendered(const Diag::Collector& diag) {
  std::vector<std::string> out;
  // The result keeps the order of the collector, and the tests compare whole lists, so their
  // tables fix the order of the reports too.
  for (const auto& d : diag.added()) {
    std::string s = d.code + " " + std::to_string(d.site.line) + ":" +
                    std::to_string(d.site.col) + " " + d.message;
    // A note is printed with its own file name, as in `| f.ks 1:1 ...`, because it points to a
    // different place than the report itself.
    for (const auto& r : d.related)
      s += " | " + r.site.file + " " + std::to_string(r.site.line) + ":" +
           std::to_string(r.site.col) + " " + r.text;
    out.push_back(s);
  }
  return out;
}

// Each case is parsed and collected by itself. A repeated declaration is reported at its own
// position, with a note pointing to the one that came first.
TEST(TypesDeclare, Duplicates) {
  struct Case {
    const char* src;
    // An empty list means that the declarations are accepted side by side.
    std::vector<std::string> diags;
  };
  // The note for a repeated variant depends on where the first one is. Within one union it points
  // to the variant: the first `A` of `type U = A | B | A` is at 1:10. Across unions it points to
  // the start of the other union, so `B` is noted at 1:1 although it stands at 1:14. For a static
  // method the report is at `fn`, column 10, and not at `static`, column 3.
  const Case cases[] = {
      {"class Point { x: Int }\nclass Point { y: Int }\n",
       {"KS-E215 2:1 class `Point` already declared | f.ks 1:1 `Point` first declared here"}},
      {"typedef P = { x: Int }\nclass P { y: Int }\n",
       {"KS-E215 2:1 class `P` already declared | f.ks 1:1 `P` first declared here"}},
      {"interface I {\n  fn a()\n}\ninterface I {\n  fn b()\n}\n",
       {"KS-E215 4:1 interface `I` already declared | f.ks 1:1 `I` first declared here"}},
      {"fn f() {}\nfn f() {}\n",
       {"KS-E215 2:1 fn `f` already declared | f.ks 1:1 `f` first declared here"}},
      {"type U = A | B | A\n",
       {"KS-E215 1:18 variant `A` already declared | f.ks 1:10 `A` first declared here"}},
      {"type U = A | B\ntype V = C | B\n",
       {"KS-E215 2:14 variant `B` already declared | f.ks 1:1 `B` first declared here"}},
      // Methods and signatures: one name, one member, static or not.
      {"class C {\n  fn m() {}\n  fn m(n: Int) {}\n}\n",
       {"KS-E215 3:3 fn `m` already declared | f.ks 2:3 `m` first declared here"}},
      {"class C {\n  fn m() {}\n  static fn m() {}\n}\n",
       {"KS-E215 3:10 fn `m` already declared | f.ks 2:3 `m` first declared here"}},
      {"interface I {\n  fn a()\n  fn a() -> Int\n}\n",
       {"KS-E215 3:3 fn `a` already declared | f.ks 2:3 `a` first declared here"}},
      // A duplicate union is dropped whole: its clashing variant is not reported.
      {"type U = A | B\ntype U = B\n",
       {"KS-E215 2:1 union `U` already declared | f.ks 1:1 `U` first declared here"}},
      // Separate name spaces: a class, a union and an interface may share a name.
      {"class S { x: Int }\ntype S = One | Two\ninterface S {\n  fn a()\n}\n", {}},
      // Built-in record names: only a differently shaped class is an error.
      {"class Error { code: Int }\n",
       {"KS-E215 1:1 class `Error` shadows the built-in record `Error` with different fields — "
        "rename it, or declare exactly the built-in fields"}},
      {"typedef Stat = { size: Int, mtime: Int, inode: Int, dir: Text }\n",
       {"KS-E215 1:1 class `Stat` shadows the built-in record `Stat` with different fields — "
        "rename it, or declare exactly the built-in fields"}},
      {"class Proc {\n  code: Int\n  out: Text\n  err: Text\n}\n", {}},
  };
  for (const auto& c : cases) {
    // Parsing gets its own collector, so `diag` below holds only what the collection reports.
    Diag::Collector pd;
    Ast::Program prog = parse(c.src, pd);
    // A source that does not parse would say nothing about the collection, so the test stops here
    // and names it.
    ASSERT_TRUE(pd.added().empty()) << c.src;
    Diag::Collector diag;
    Types::collect_declarations("f.ks", prog, diag);
    EXPECT_EQ(rendered(diag), c.diags) << c.src;
  }
}

// Reads back what one source leaves in the symbol tables. The source declares Point twice on
// purpose, to see which declaration is kept; the report about it is not looked at here.
TEST(TypesDeclare, CollectedRecords) {
  Diag::Collector diag;
  Ast::Program prog = parse(
      "class Point {\n  x: Int\n}\nclass Point {\n  y: Int\n}\n"
      "class Acct {\n  pub(read) total: Int @unique\n  note: ?Text = \"n\"\n"
      "  fn add(mut n: Int) -> Int { return n }\n  static fn make() -> Acct { return Acct { total: 0 } }\n}\n"
      "type Shape = Circle(r: Float) | Dot\npub fn main() {}\n"
      "interface Area {\n  fn area(k: Int) -> Float\n}\nuse net\nconst N = 1\n",
      diag);
  Types::SymbolEnv env = Types::collect_declarations("f.ks", prog, diag);
  // Point and Acct. The built-in records are not among them, since only with_builtin_records adds
  // those.
  ASSERT_EQ(env.classes.size(), 2u);
  // One field, so the fields of the second Point were not merged into the first.
  ASSERT_EQ(env.classes.at("Point").fields.size(), 1u);
  EXPECT_EQ(env.classes.at("Point").fields[0].name, "x");  // the first declaration stays

  const Types::ClassInfo& a = env.classes.at("Acct");
  EXPECT_TRUE(a.is_class);
  EXPECT_FALSE(a.is_typedef);
  EXPECT_EQ(a.pos.line, 7);
  ASSERT_EQ(a.fields.size(), 2u);
  // The `pub(read)` before the name and the `@unique` after the type end up in one list, in the
  // order written, the first one spelled `pub_read`.
  EXPECT_EQ(a.fields[0].annotations, (std::vector<std::string>{"pub_read", "unique"}));
  EXPECT_EQ(a.fields[0].default_value, nullptr);
  // `note` is written with a default and `total` without one, which is kept as a null pointer.
  EXPECT_NE(a.fields[1].default_value, nullptr);
  EXPECT_EQ(Types::typ_label(Types::typ_of_field_ty(*a.fields[1].ty)), "?Text");
  ASSERT_EQ(a.methods.size(), 2u);
  EXPECT_EQ(a.methods[0].params[0].conv, Ast::Conv::Mut);
  EXPECT_FALSE(a.methods[0].is_static);
  EXPECT_TRUE(a.methods[1].is_static);
  EXPECT_EQ(a.methods[1].body.size(), 1u);

  const Types::UnionInfo& u = env.unions.at("Shape");
  // One variant with fields is enough: Circle has `r`, Dot has nothing.
  EXPECT_TRUE(u.has_payload);
  ASSERT_EQ(u.variants.size(), 2u);
  EXPECT_EQ(u.variants[1].name, "Dot");
  // Indexes count from 0 in the order written and include variants without fields.
  EXPECT_EQ(u.variants[1].index, 1);
  EXPECT_EQ(u.variants[0].payload[0].first, "r");

  EXPECT_TRUE(env.fns.at("main").pub);
  EXPECT_EQ(env.interfaces.at("Area").sigs[0].params.size(), 1u);
  // Collecting these declarations puts no class into `traced`; the set is filled by hand in the
  // library tests, where it makes a class count as garbage collected.
  EXPECT_TRUE(env.traced.empty());
}

// Tests each place where a type name can be written: fields, parameters, results, interface
// members and variant payloads, including names nested in containers.
TEST(TypesDeclare, FieldTypeNames) {
  struct Case {
    const char* src;
    std::vector<std::string> diags;
  };
  // Positions are those of the enclosing item, not of the type name. In `fn f(a: Int, take b:
  // Nope)` the report is at 1:14, where `take` begins, and a payload is reported at its variant,
  // so `Nope` in `B(z: Nope)` is at 1:33. Both names of a map share one position, key first. In
  // the last case class A names types declared further down, which is allowed because collection
  // is finished before names are tested.
  const Case cases[] = {
      {"class A {\n  w: ?Widget\n}\n", {"KS-E225 2:3 unknown type `Widget`"}},
      // Names inside containers, refs and maps are tested too: an unknown
      // element type would be lowered as a plain copy of an owned value.
      {"class A {\n  w: multi Widget\n  r: ref Widget\n  m: map<Nope, Widget>\n}\n",
       {"KS-E225 2:3 unknown type `Widget`", "KS-E225 3:3 unknown type `Widget`",
        "KS-E225 4:3 unknown type `Nope`", "KS-E225 4:3 unknown type `Widget`"}},
      // Parameters (at the parameter), results (at the signature), methods
      // and interface members.
      {"fn f(a: Int, take b: Nope) -> ?Gone {\n}\nclass C {\n  fn m(x: multi Q) {\n  }\n}\n"
       "interface I {\n  fn s(y: Zed) -> W\n}\n",
       {"KS-E225 1:14 unknown type `Nope`", "KS-E225 1:1 unknown type `Gone`",
        "KS-E225 4:8 unknown type `Q`", "KS-E225 8:8 unknown type `Zed`", "KS-E225 8:3 unknown type `W`"}},
      {"class A {\n  d: Dynamic\n}\n",
       {"KS-E225 2:3 `Dynamic` is rejected: static typing all the way to the register — typed "
        "`json.decode … as T -> ?T` covers the real use (principle 13)"}},
      {"class A {\n  s: net.Socket\n  v: json.Value\n  t: web.Socket\n}\n",
       {"KS-E225 4:3 unknown type `web.Socket`"}},
      {"type U = A(x: Int, y: Gadget) | B(z: Nope)\n",
       {"KS-E225 1:10 unknown type `Gadget`", "KS-E225 1:33 unknown type `Nope`"}},
      {"class A {\n  b: B\n  e: Error\n  i: Shape\n  u: U2\n}\nclass B { x: Int }\n"
       "interface Shape {\n  fn a()\n}\ntype U2 = P | Q\n",
       {}},
  };
  for (const auto& c : cases) {
    Diag::Collector pd;
    Ast::Program prog = parse(c.src, pd);
    ASSERT_TRUE(pd.added().empty()) << c.src;
    Diag::Collector diag;
    // The built-in records are added first so that `Error`, which the last case uses without
    // declaring it, is a known name.
    Types::SymbolEnv env =
        Types::with_builtin_records(Types::collect_declarations("f.ks", prog, diag));
    Types::check_field_types("f.ks", env, diag, prog);
    // Collection and the name test write to the same collector, so a case also fails when its
    // declarations raise a report.
    EXPECT_EQ(rendered(diag), c.diags) << c.src;
  }
}

}  // namespace
