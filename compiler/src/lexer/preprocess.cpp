// preprocess.cpp — Build-flag sections over a token stream: #if FLAG keeps
// its region only when FLAG is defined, #else flips the innermost section,
// #end closes it. Works on tokens, so regions may start and end anywhere. The
// filter is a small state machine fed one token at a time, so it serves both
// the whole-list entry and the streaming lexer.
#include "lexer/preprocess.h"

namespace Lexer {

void Preproc::error(int line, int col, const char* msg) {
  diag_.add(Diag::error(directive_code, path_, line, col, msg));
}

void Preproc::open_section(bool active, int line, int col) {
  if (!active) ++inactive_;
  open_.push_back(Section{active, false, line, col});
}

bool Preproc::feed(Token& t) {
  if (pending_if_) {
    pending_if_ = false;
    if (t.kind == TokenKind::IDENT) {
      open_section(is_defined(t.text()), if_line_, if_col_);
      return false;
    }
    // The token after a bare #if is processed normally inside the new,
    // inactive section.
    error(if_line_, if_col_, "#if needs a flag name (`#if portable`)");
    open_section(false, if_line_, if_col_);
  }
  switch (t.kind) {
    case TokenKind::HASH_IF:
      pending_if_ = true;
      if_line_ = t.line;
      if_col_ = t.col;
      return false;
    case TokenKind::HASH_ELSE:
      if (open_.empty()) {
        error(t.line, t.col, "#else outside any #if");
      } else if (open_.back().seen_else) {
        error(t.line, t.col, "second #else in one #if section");
      } else {
        Section& s = open_.back();
        inactive_ += s.active ? 1 : -1;
        s.active = !s.active;
        s.seen_else = true;
      }
      return false;
    case TokenKind::HASH_END:
      if (open_.empty()) {
        error(t.line, t.col, "#end outside any #if");
      } else {
        if (!open_.back().active) --inactive_;
        open_.pop_back();
      }
      return false;
    case TokenKind::EOF_:
      return true;
    default:
      return inactive_ == 0;
  }
}

void Preproc::finish() {
  if (pending_if_) {  // #if as the very last token before a missing EOF
    pending_if_ = false;
    error(if_line_, if_col_, "#if needs a flag name (`#if portable`)");
    open_section(false, if_line_, if_col_);
  }
  if (!open_.empty()) {
    const Section& s = open_.back();
    error(s.line, s.col, "#if left open \xE2\x80\x94 missing #end");
  }
}

void preprocess(Diag::Collector& diag, const std::string& path, std::vector<Token>& toks) {
  // Kept tokens are compacted in place: the write index never passes the
  // read index, so no second token array is needed.
  Preproc pp(diag, path);
  size_t kept = 0;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (!pp.feed(toks[i])) continue;
    if (kept != i) toks[kept] = toks[i];
    ++kept;
  }
  pp.finish();
  toks.resize(kept);
}

}  // namespace Lexer
