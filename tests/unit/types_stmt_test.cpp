// Statement typing through the public entry points: the binding of loop
// names by the iterable's type, and the state each statement hands on.
#include <gtest/gtest.h>

#include "lexer/lexer.h"
#include "parser/parser.h"
#include "types/check.h"

namespace {

using Types::LocalMap;
using Types::OptTyp;
using Types::Typ;

std::string show(const LocalMap& m) {
  std::string s;
  for (const auto& [k, v] : m) s += (s.empty() ? "" : " ") + k + ":" + Types::typ_label(v);
  return s;
}

TEST(TypesStmt, Bind) {
  Typ i = Typ::named("Int"), t = Typ::named("Text");
  struct Case {
    OptTyp it;
    bool two;
    std::string want;  // the map {x: Bool, y: Bool, z: Bool} after binding x (and y)
  };
  const Case cases[] = {
      {std::nullopt, false, "y:Bool z:Bool"},
      {std::nullopt, true, "z:Bool"},
      {Typ::multi(t), false, "x:Text y:Bool z:Bool"},
      {Typ::multi(t), true, "z:Bool"},
      {Typ::map(t, i), false, "x:map y:Bool z:Bool"},
      {Typ::map(t, i), true, "x:Text y:Int z:Bool"},
      {i, false, "x:Int y:Bool z:Bool"},
      {i, true, "z:Bool"},
  };
  for (const Case& c : cases) {
    LocalMap m{{"x", Typ::named("Bool")}, {"y", Typ::named("Bool")}, {"z", Typ::named("Bool")}};
    std::string_view y = "y";
    LocalMap out = Types::bind(m, "x", c.two ? &y : nullptr, c.it);
    EXPECT_EQ(show(out), c.want);
  }
}

// Checks the statements of `fn f(PARAMS) { BODY }` one by one from the
// parameters' state and returns the declared and confident maps after each.
std::vector<std::string> states(const std::string& params, const std::string& body) {
  Diag::Collector diag;
  std::string text = "fn f(" + params + ") {\n" + body + "\n}\n";
  Ast::Program prog = Parser::parse(diag, "f.ks", Lexer::tokenize(diag, "f.ks", text));
  Types::SymbolEnv env = Types::with_builtin_records(Types::collect_declarations("f.ks", prog, diag));
  Types::FnScope scope;
  scope.own = &env;
  Types::CheckContext cx;
  Types::init_context(cx, "f.ks", env, diag, scope);
  const Types::FnInfo& fn = env.fns.at("f");
  Types::StmtState st;
  for (const Types::ParamInfo& p : fn.params) {
    st.declared.emplace(p.name, Types::typ_of_field_ty(*p.ty));
    st.confident.emplace(p.name, Types::typ_of_field_ty(*p.ty));
  }
  std::vector<std::string> out;
  for (const Ast::Stmt* s : fn.body) {
    st = Types::typecheck_stmt(cx, st, *s);
    out.push_back(show(st.declared) + " | " + show(st.confident));
  }
  return out;
}

TEST(TypesStmt, States) {
  struct Case {
    const char* params;
    const char* body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", "let a = 1\nlet b: ?Int = a\nlet c = undefined_fn()",
       {"a:Int | a:Int", "a:Int b:?Int | a:Int b:?Int", "a:Int b:?Int c:Int | a:Int b:?Int"}},
      {"x: ?Int", "if x == nil {\n  return\n}\nlet y = x",
       {"x:Int | x:Int", "x:Int y:Int | x:Int y:Int"}},
      {"x: ?Int", "if x != nil {\n  let y = x\n}",
       {"x:?Int y:Int | x:?Int y:Int"}},
      {"x: ?Int", "if x == nil {\n  let y = 1\n} else {\n  let z = x\n}",
       {"x:Int z:Int | x:Int z:Int"}},
      {"c: Bool", "while c {\n  let w = 1\n}\ndo {\n  let d = 2\n} while c",
       {"c:Bool | c:Bool", "c:Bool d:Int | c:Bool d:Int"}},
      {"xs: multi Text", "for x in xs {\n}\nlet s = switch 1 {\n  default: 1\n}",
       // A switch's determined type is confident too.
       {"x:Text xs:multi | x:Text xs:multi", "s:Int x:Text xs:multi | s:Int x:Text xs:multi"}},
  };
  for (const Case& c : cases) EXPECT_EQ(states(c.params, c.body), c.want) << c.body;
}

}  // namespace
