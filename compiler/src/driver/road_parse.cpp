// road_parse.cpp — The first step of the road: Main::parse_all. Reads only the
// lexer and the parser, so the parser fuzzer builds it alone.
#include "driver/road.h"
#include "lexer/lexer.h"
#include "parser/parser.h"

namespace Main {

ParsedList parse_all(Diag::Collector& diag, const FileList& files) {
  ParsedList parsed;
  parsed.reserve(files.size());
  for (const SourceFile& f : files) parsed.emplace_back(f.path, Parser::parse_source(diag, f.path, f.text));
  Parser::ConstMap merged;
  for (const auto& [path, prog] : parsed)
    for (auto& [name, lit] : Parser::top_level_consts(prog)) merged[name] = lit;
  if (!merged.empty())
    for (auto& entry : parsed) entry.second = Parser::subst_consts(merged, entry.second);
  return parsed;
}

}  // namespace Main
