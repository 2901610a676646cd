// preprocess.cpp — Build-flag sections over a token list: #if FLAG keeps its
// region only when FLAG is defined, #else flips the innermost section, #end
// closes it. Works on tokens, so regions may start and end anywhere.
#include "lexer/lexer.h"

namespace Lexer {

namespace {

struct Section {
  bool active;
  bool seen_else;
  int line, col;  // of the section's #if
};

}  // namespace

std::vector<Token> preprocess(Diag::Collector& diag, const std::string& path,
                              std::vector<Token> toks) {
  std::vector<Token> out;
  out.reserve(toks.size());
  std::vector<Section> open;
  int inactive = 0;  // open sections that are not active; tokens are kept only at 0
  auto err = [&](const Token& t, const char* msg) {
    diag.add(Diag::error(directive_code, path, t.line, t.col, msg));
  };
  for (size_t i = 0; i < toks.size(); ++i) {
    Token& t = toks[i];
    switch (t.kind) {
      case TokenKind::HASH_IF: {
        Section s{false, false, t.line, t.col};
        if (i + 1 < toks.size() && toks[i + 1].kind == TokenKind::IDENT) {
          s.active = is_defined(toks[i + 1].text);
          ++i;
        } else {
          err(t, "#if needs a flag name (`#if portable`)");
        }
        if (!s.active) ++inactive;
        open.push_back(s);
        break;
      }
      case TokenKind::HASH_ELSE:
        if (open.empty()) {
          err(t, "#else outside any #if");
        } else if (open.back().seen_else) {
          err(t, "second #else in one #if section");
        } else {
          Section& s = open.back();
          inactive += s.active ? 1 : -1;
          s.active = !s.active;
          s.seen_else = true;
        }
        break;
      case TokenKind::HASH_END:
        if (open.empty()) {
          err(t, "#end outside any #if");
        } else {
          if (!open.back().active) --inactive;
          open.pop_back();
        }
        break;
      case TokenKind::EOF_:
        out.push_back(std::move(t));
        break;
      default:
        if (inactive == 0) out.push_back(std::move(t));
        break;
    }
  }
  if (!open.empty()) {
    const Section& s = open.back();
    diag.add(Diag::error(directive_code, path, s.line, s.col,
                         "#if left open \xE2\x80\x94 missing #end"));
  }
  return out;
}

}  // namespace Lexer
