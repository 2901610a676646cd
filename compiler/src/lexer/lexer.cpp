// lexer.cpp — the main lexing loop (first cut: end of input only).
#include "lexer/lexer.h"

namespace Lexer {

std::vector<Token> tokenize_at(Diag::Collector& diag, const std::string& path,
                               const std::string& src, int line, int col) {
  (void)src;
  std::vector<Token> out;
  Token t;
  t.kind = TokenKind::EOF_;
  t.line = line;
  t.col = col;
  out.push_back(std::move(t));
  return preprocess(diag, path, std::move(out));
}

std::vector<Token> tokenize(Diag::Collector& diag, const std::string& path, const std::string& src) {
  return tokenize_at(diag, path, src, 1, 1);
}

std::vector<Token> preprocess(Diag::Collector&, const std::string&, std::vector<Token> toks) {
  return toks;
}

bool keyword_kind(std::string_view, TokenKind*) { return false; }
void add_define(const std::string&) {}
bool is_defined(std::string_view) { return false; }
void reset_defines() {}
std::vector<InterpPart> dedent(std::vector<InterpPart> parts) { return parts; }
std::string segments_shadow(const std::vector<InterpPart>&) { return {}; }
int min_indent(std::string_view) { return 0; }
std::vector<InterpPart> strip_margin(int, std::vector<InterpPart> parts) { return parts; }
std::vector<InterpPart> drop_trailing_margin(std::vector<InterpPart> parts) { return parts; }

}  // namespace Lexer
