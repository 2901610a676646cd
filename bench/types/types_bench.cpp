// types_bench — reads one source file, parses it, and prints the seconds the
// road's checking step (declarations, modules, collector inference and the
// type checking of the file) takes (best of three), separately from lexing
// and parsing.
#include <chrono>
#include <cstdio>
#include <string>

#include "driver/road.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: types_bench FILE.ks\n");
    return 2;
  }
  const std::string file = argv[1];
  Main::FileList files(1);
  std::string err;
  if (!Main::read_source(file, &files[0].text, &err)) {
    std::fprintf(stderr, "types_bench: %s\n", err.c_str());
    return 2;
  }
  files[0].path = file;
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  Diag::Collector parse_diag;
  Main::ParsedList parsed = Main::parse_all(parse_diag, files);
  double parse_s = std::chrono::duration<double>(clock::now() - t0).count();
  double best = 1e9;
  size_t ndiag = 0;
  for (int round = 0; round < 3; ++round) {
    Diag::Collector diag;
    Types::reset_using_rewrites();
    auto t1 = clock::now();
    Main::typecheck_all(diag, file, {}, parsed);
    double s = std::chrono::duration<double>(clock::now() - t1).count();
    if (s < best) best = s;
    ndiag = diag.added().size();
  }
  std::printf("parse %.3f s, check %.3f s, %zu diagnostics\n", parse_s, best, ndiag);
  return 0;
}
