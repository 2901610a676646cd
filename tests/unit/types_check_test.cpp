// Expression, switch, statement and call typing of whole files: each case is
// a source text and the diagnostics the checker reports for it, in the
// reported (sorted, de-duplicated) order.
#include <gtest/gtest.h>

#include "lexer/lexer.h"
#include "parser/parser.h"
#include "types/types.h"

namespace {

// "CODE line:col message" per reported diagnostic.
std::vector<std::string> check(const std::string& src) {
  Diag::Collector diag;
  const std::string file = "f.ks";
  Ast::Program prog = Parser::parse(diag, file, Lexer::tokenize(diag, file, src));
  Types::reset_using_rewrites();
  std::vector<Types::FileTable> files;
  files.emplace_back(file, Types::collect_declarations(file, prog, diag));
  Types::ModuleOf module_of = [](const std::string&) { return std::string("."); };
  Types::ModuleTable modules = Types::module_symbols(module_of, files);
  Types::SymbolEnv global = Types::with_builtin_records(files[0].second);
  Types::typecheck_program(file, module_of, modules, files[0].second, prog, global, diag);
  std::vector<std::string> out;
  for (const auto& d : diag.diagnostics())
    out.push_back(d.code + " " + std::to_string(d.site.line) + ":" + std::to_string(d.site.col) +
                  " " + d.message);
  return out;
}

struct Case {
  const char* name;
  const char* src;
  std::vector<std::string> diags;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(check(c.src), c.diags) << c.name << "\n" << c.src;
}

TEST(TypesCheck, Operators) {
  run({
      {"int plus float", "fn f() {\n  let a = 1 + 2.5\n}\n",
       {"KS-E201 2:13 `+` mixes Int and Float — there is no implicit conversion; wrap the left "
        "side in `float(...)`, or `trunc(...)` the Float side to stay in Int"}},
  });
}

}  // namespace
