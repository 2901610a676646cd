// The two typings of an expression through the public entry points, with
// explicit local maps: confident types (never reporting, possibly unknown)
// and checked types (with the nil flag), and the labels of expressions.
#include <gtest/gtest.h>

#include "lexer/lexer.h"
#include "parser/parser.h"
#include "types/check.h"

namespace {

// Declarations that the expressions can refer to. P has a method with a result, one without and a
// static one. W receives a P and answers with an Int, which is what gives `call` on an `actor P`
// its type and makes `spawn W` an `actor P`.
const char* const kDecls =
    "class P {\n  x: Int\n  tags: multi Text\n  fn get() -> Text {\n    return 'a'\n  }\n"
    "  fn run() {\n  }\n  static fn make() -> P {\n    return P { x: 1, tags: [] }\n  }\n}\n"
    "class W {\n  fn receive(m: P) -> Int {\n    return 1\n  }\n}\n"
    "interface I {\n  fn area() -> Float\n}\n"
    "type S = Circle(r: Float) | E\n"
    "fn two() -> Int {\n  return 2\n}\n";

// Everything one expression needs to be typed. `expr` points into `prog`, and the scope passed to
// init_context points to `env`, so the fixture has to stay alive and in place while they are in
// use.
struct Fixture {
  Diag::Collector diag;
  Ast::Program prog;
  Types::SymbolEnv env;
  Types::CheckContext cx;
  // Stays null unless the source parses to exactly one expression statement; the tests assert this
  // before they use it.
  const Ast::Expr* expr = nullptr;

  // Parses the declarations and a function whose only statement is `src`.
  explicit Fixture(const std::string& src) {
    std::string text = std::string(kDecls) + "fn probe() {\n  " + src + "\n}\n";
    prog = Parser::parse(diag, "f.ks", Lexer::tokenize(diag, "f.ks", text));
    env = Types::with_builtin_records(Types::collect_declarations("f.ks", prog, diag));
    Types::FnScope scope;
    scope.file = "f.ks";
    scope.module = ".";
    // There is only one file, so its own symbols and the environment given to init_context are the
    // same object.
    scope.own = &env;
    Types::init_context(cx, "f.ks", env, diag, scope);
    // The size and kind checks turn down sources that parse into something else, for instance two
    // statements.
    for (const Ast::Decl& d : prog.decls)
      if (d.kind == Ast::DeclKind::Fn && d.fn->name == "probe" && d.fn->body.size() == 1 &&
          d.fn->body[0]->kind == Ast::StmtKind::ExprStmt)
        expr = d.fn->body[0]->expr;
  }
};

// Builds a map of local variables for one case. A name left out is unknown to the typing, which is
// what the cases with an empty map test.
Types::LocalMap locals(std::initializer_list<std::pair<const char*, Types::Typ>> xs) {
  Types::LocalMap m;
  for (const auto& [k, v] : xs) m.emplace(k, v);
  return m;
}

using Types::Typ;

TEST(TypesExpr, Confident) {
  Typ p = Typ::named("P");
  struct Case {
    const char* src;
    Types::LocalMap conf;
    // The word `unknown` stands for an empty optional, which differs from `void`: `v.run()` is
    // known to give no value.
    std::string want;  // label of the confident type, or "unknown"
  };
  // Pairs to note: `v.x` is unknown when `v` is nullable, yet `get(v, 0)` looks through the
  // nullable to the element type. `1 + 2` stays unknown while `1 & 2` is Int. The label of a list
  // is just `multi`, so `[1, 2]` does not show its element type here.
  const Case cases[] = {
      {"1", {}, "Int"},
      {"'a${1}'", {}, "Text"},
      {"v", {}, "unknown"},
      {"v", locals({{"v", Typ::nullable(Typ::named("Int"))}}), "?Int"},
      {"v.x", locals({{"v", p}}), "Int"},
      {"v.x", locals({{"v", Typ::nullable(p)}}), "unknown"},
      {"v.tags[0]", locals({{"v", p}}), "Text"},
      {"v.get()", locals({{"v", p}}), "Text"},
      {"v.run()", locals({{"v", p}}), "void"},
      {"v.nope()", locals({{"v", p}}), "unknown"},
      {"v.area()", locals({{"v", Typ::named("I")}}), "Float"},
      {"P.make()", {}, "P"},
      {"time.now()", {}, "Int"},
      {"fs.append('a', 'b')", {}, "void"},
      {"now()", {}, "Timestamp"},
      {"two()", {}, "Int"},
      {"Circle(1.0)", {}, "S"},
      {"get(v, 0)", locals({{"v", Typ::nullable(Typ::multi(Typ::named("Int")))}}), "Int"},
      {"call(a, P { x: 1, tags: [] })", locals({{"a", Typ::actor("P")}}), "Int"},
      {"spawn W { }", {}, "actor P"},
      {"1 + 2", {}, "unknown"},
      {"1 & 2", {}, "Int"},
      {"- 1", {}, "unknown"},
      {"not 1", {}, "Bool"},
      {"[1, 2]", {}, "multi"},
      {"[]", {}, "unknown"},
      {"1 as Text", {}, "?Text"},
      {"nil", {}, "unknown"},
      {"{}", {}, "unknown"},
      {"delete v", {}, "Int"},
  };
  for (const Case& c : cases) {
    Fixture f(c.src);
    ASSERT_NE(f.expr, nullptr) << c.src;
    Types::OptTyp t = Types::confident_typ(f.cx, c.conf, *f.expr);
    EXPECT_EQ(t ? Types::typ_label(*t) : "unknown", c.want) << c.src;
    EXPECT_TRUE(f.diag.added().empty()) << c.src;  // confident typing never reports
  }
}

// Unlike confident typing, this one returns a type for each of these expressions, and the flag
// marks a literal `nil`.
TEST(TypesExpr, Checked) {
  Typ p = Typ::named("P");
  struct Case {
    const char* src;
    Types::LocalMap decl;
    std::string want;
    bool is_nil;
  };
  // Int also serves as the fallback, so it does not always mean a known Int: the undeclared `v`,
  // `{}` and `[]` get it too. `nil` is Int as well, and only `is_nil` tells it apart from a
  // number.
  const Case cases[] = {
      {"nil", {}, "Int", true},
      {"{}", {}, "Int", false},
      {"v", {}, "Int", false},
      {"v", locals({{"v", p}}), "P", false},
      {"v.x", locals({{"v", Typ::ref("P")}}), "Int", false},
      {"v.tags[0]", locals({{"v", p}}), "Text", false},
      {"v.get()", locals({{"v", p}}), "Int", false},  // a call's checked type
      {"- v", locals({{"v", Typ::named("Float")}}), "Float", false},
      {"[v]", locals({{"v", p}}), "multi", false},
      {"[]", {}, "Int", false},
      {"v + 1", locals({{"v", Typ::named("Float")}}), "Int", false},  // confident map empty
      {"from q in P select q.x", {}, "multi", false},
      {"1 as Int", {}, "?Int", false},
      {"try two() catch (e) 0", {}, "Int", false},
  };
  for (const Case& c : cases) {
    Fixture f(c.src);
    ASSERT_NE(f.expr, nullptr) << c.src;
    // The empty map is the confident one, so what a case says about its locals reaches the checker
    // only through `decl`.
    Types::CheckedTyp r = Types::typecheck_expr(f.cx, c.decl, {}, *f.expr);
    EXPECT_EQ(Types::typ_label(r.ty), c.want) << c.src;
    EXPECT_EQ(r.is_nil, c.is_nil) << c.src;
  }
}

// Names are quoted where the expression has one, and a field is named without its receiver. Other
// values get a general phrase. Labels come from the tree alone, so `v` needs no type.
TEST(TypesExpr, Labels) {
  const std::pair<const char*, const char*> cases[] = {
      {"nil", "`nil`"}, {"v", "`v`"}, {"v.x", "field `x`"}, {"two()", "this call's result"},
      {"{}", "this value"}, {"1", "this value"}, {"v[0]", "this value"},
  };
  for (const auto& [src, want] : cases) {
    Fixture f(src);
    ASSERT_NE(f.expr, nullptr) << src;
    EXPECT_EQ(Types::expr_label(*f.expr), want) << src;
  }
}

}  // namespace
