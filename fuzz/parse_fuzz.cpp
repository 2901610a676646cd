// parse_fuzz.cpp — libFuzzer target over the compiler's front end: the road's
// parse step (lexing, parsing, constant substitution), the token and
// syntax-tree dumps and diagnostic rendering of arbitrary bytes. Any crash,
// sanitizer report, hang or stack overflow is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "driver/road.h"
#include "dump/dump.h"
#include "lexer/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Main::FileList files(1);
  files[0].path = "fuzz.ks";
  files[0].text.assign(reinterpret_cast<const char*>(data), size);
  Diag::Collector diag;
  Main::ParsedList parsed = Main::parse_all(diag, files);
  std::string out = Dump::dump_ast(parsed[0].second);
  out += Dump::dump_tokens(Lexer::tokenize(diag, files[0].path, files[0].text));
  out += diag.render_all(Main::build_lookup(files));
  return out.size() == 0 ? 0 : 0;
}
