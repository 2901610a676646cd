// The program walk the module checks and the emitter share: visiting order
// and the set of bound local names at each expression.
#include <gtest/gtest.h>

#include "lexer/lexer.h"
#include "parser/parser.h"
#include "types/types.h"

namespace {

// Every identifier the walk visits, as "name{bound names}", in visiting order.
std::vector<std::string> idents(const std::string& src) {
  Diag::Collector diag;
  Ast::Program prog = Parser::parse(diag, "f.ks", Lexer::tokenize(diag, "f.ks", src));
  EXPECT_TRUE(diag.added().empty()) << src;
  std::vector<std::string> out;
  Types::walk_program(
      [&](const Types::StringSet& bound, const Ast::Expr& e) {
        if (e.kind != Ast::ExprKind::Ident) return;
        std::string s = e.ident.str() + "{";
        bool first = true;
        for (const auto& b : bound) {
          if (!first) s += ",";
          s += b;
          first = false;
        }
        out.push_back(s + "}");
      },
      prog);
  return out;
}

TEST(TypesWalk, BoundNames) {
  struct Case {
    const char* src;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      // A method binds self and its parameters; a let binds after its value.
      {"class C {\n  fn m(a: Int) {\n    let b = a\n    let c = b\n  }\n}\n",
       {"a{a,self}", "b{a,b,self}"}},
      // Free functions bind their parameters only; operands left to right.
      {"fn f(x: Int) {\n  let y = x + z * w\n}\n", {"x{x}", "z{x}", "w{x}"}},
      // Branch and loop bodies keep their names to themselves.
      {"fn f() {\n  if c {\n    let a = 1\n    g(a)\n  } else {\n    h(a)\n  }\n  k(a)\n}\n",
       {"c{}", "g{a}", "a{a}", "h{}", "a{}", "k{}", "a{}"}},
      {"fn f(xs: multi Int) {\n  for k, v in xs {\n    g(k, v)\n  }\n  g(k)\n}\n",
       {"xs{xs}", "g{k,v,xs}", "k{k,v,xs}", "v{k,v,xs}", "g{xs}", "k{xs}"}},
      // The condition of a do loop sees the names before the loop.
      {"fn f() {\n  do {\n    let n = 1\n  } while n\n}\n", {"n{}"}},
      // A catch name is bound in the handler only.
      {"fn f() {\n  let r = try g() catch (e) e\n  h(e)\n}\n",
       {"g{}", "e{e}", "h{r}", "e{r}"}},
      // Switch patterns bind nothing for the walk.
      {"fn f(s: Int) {\n  let r = switch s {\n    case Circle(rad): rad\n    default: 0\n  }\n}\n",
       {"s{s}", "Circle{s}", "rad{s}", "rad{s}"}},
      // Callees before arguments, receivers before indexes.
      {"fn f() {\n  a.m(b)[c]\n}\n", {"a{}", "b{}", "c{}"}},
  };
  for (const auto& c : cases) EXPECT_EQ(idents(c.src), c.seen) << c.src;
}

TEST(TypesWalk, QueriesBindTheirVariable) {
  std::vector<std::string> seen =
      idents("fn f(o: Int) {\n  let q = from x in o.items where x.n > lim select x.n\n}\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"o{o}", "x{o,x}", "lim{o,x}", "x{o,x}"}));
}

TEST(TypesWalk, LongOperatorChainsKeepPreOrder) {
  std::string src = "fn f() {\n  let s = a0";
  for (int i = 1; i < 2000; ++i) src += " + a" + std::to_string(i);
  src += "\n}\n";
  std::vector<std::string> seen = idents(src);
  ASSERT_EQ(seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(seen[i], "a" + std::to_string(i) + "{}");
}

}  // namespace
