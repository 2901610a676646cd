// Ownership pass on small parsed programs: the dumped tables and the
// diagnostics (code, position, message and note) of each case.
#include <gtest/gtest.h>

#include <string>

#include "diag/diag.h"
#include "dump/dump.h"
#include "lexer/lexer.h"
#include "owner/owner.h"
#include "parser/parser.h"
#include "types/types.h"

namespace {

struct Result {
  std::string dump;
  std::string diags;  // "CODE L:C message | L:C note" per line
};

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
  Diag::Collector parse_diag;
  const std::string path = "t.ks";
  Ast::Program prog = Parser::parse(parse_diag, path, Lexer::tokenize(parse_diag, path, src));
  EXPECT_EQ(render_diags(parse_diag), "") << src;
  Diag::Collector d;
  Types::SymbolEnv env = Types::with_builtin_records(Types::collect_declarations(path, prog, d));
  Owner::Tables t = Owner::analyze(path, nullptr, prog, env, d);
  return Result{Dump::dump_owner(t), render_diags(d)};
}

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
};

}  // namespace

TEST(Owner, Cases) {
  for (const Case& c : cases) {
    Result r = run(c.src);
    EXPECT_EQ(r.dump, c.dump) << c.name;
    EXPECT_EQ(r.diags, c.diags) << c.name;
  }
}
