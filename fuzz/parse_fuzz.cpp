// parse_fuzz.cpp — libFuzzer target over the compiler's front end: lexing,
// parsing, constant substitution, the syntax-tree dump and diagnostic
// rendering of arbitrary bytes. Any crash, sanitizer report, hang or stack
// overflow is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "dump/dump.h"
#include "lexer/lexer.h"
#include "parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = "fuzz.ks";
  std::string src(reinterpret_cast<const char*>(data), size);
  Diag::Collector diag;
  std::vector<Lexer::Token> toks = Lexer::tokenize(diag, path, src);
  Ast::Program prog = Parser::parse(diag, path, toks);
  // The driver's cross-file step: the file's constants over a second copy.
  Ast::Program again = Parser::subst_consts(Parser::top_level_consts(prog), prog);
  std::string out = Dump::dump_ast(again);
  out += Dump::dump_tokens(toks);
  Diag::SourceLookup lookup = [&](const std::string& p) -> const std::string* {
    return p == path ? &src : nullptr;
  };
  out += diag.render_all(lookup);
  return out.size() == 0 ? 0 : 0;
}
