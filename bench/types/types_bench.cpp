// types_bench — reads one source file, parses it, and prints the seconds the
// declaration collection and the type checking of it take (best of three),
// separately from lexing and parsing.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lexer/lexer.h"
#include "parser/parser.h"
#include "types/types.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: types_bench FILE.ks\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = argv[1];
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  Diag::Collector parse_diag;
  Ast::Program prog = Parser::parse(parse_diag, file, Lexer::tokenize(parse_diag, file, ss.str()));
  double parse_s = std::chrono::duration<double>(clock::now() - t0).count();
  double best = 1e9;
  size_t ndiag = 0;
  for (int round = 0; round < 3; ++round) {
    Diag::Collector diag;
    Types::reset_using_rewrites();
    auto t1 = clock::now();
    std::vector<Types::FileTable> files;
    files.emplace_back(file, Types::collect_declarations(file, prog, diag));
    Types::ModuleOf module_of = [](const std::string&) { return std::string("."); };
    Types::ModuleTable modules = Types::module_symbols(module_of, files);
    Types::SymbolEnv global = Types::with_builtin_records(files[0].second);
    Types::typecheck_program(file, module_of, modules, files[0].second, prog, global, diag);
    double s = std::chrono::duration<double>(clock::now() - t1).count();
    if (s < best) best = s;
    ndiag = diag.added().size();
  }
  std::printf("parse %.3f s, check %.3f s, %zu diagnostics\n", parse_s, best, ndiag);
  return 0;
}
