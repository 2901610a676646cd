// dump_tokens.cpp — The token dump, the file header and positions.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dump/dump.h"
#include "fmt/fmt.h"

namespace Dump {

std::string dump_tokens(const Lexer::TokenList& toks) {
  std::string out;
  out.reserve(toks.size() * 24);
  append_tokens(out, toks.toks);
  return out;
}

namespace {

// Writes the decimal digits of v ending just before `end`; returns the start.
char* digits_before(char* end, uint64_t v) {
  do {
    *--end = char('0' + v % 10);
    v /= 10;
  } while (v);
  return end;
}

// Room one token's line needs: position and separators (at most 24 bytes),
// the longest label frame, and the payload's bytes.
size_t line_bound(const Lexer::Token& t) {
  using Lexer::TokenKind;
  size_t n = 64;
  if (t.kind == TokenKind::IDENT || t.kind == TokenKind::STR) n += t.len;
  if (t.kind == TokenKind::INTERP_STR)
    for (const Lexer::InterpPart& p : t.parts()) n += p.len + 8;
  return n;
}

void put(char*& w, std::string_view s) {
  memcpy(w, s.data(), s.size());
  w += s.size();
}

}  // namespace

void append_tokens(std::string& out, const std::vector<Lexer::Token>& toks) {
  using Lexer::TokenKind;
  // One resize for the whole batch, then plain stores: the dump of a large
  // file is tens of millions of tiny appends otherwise.
  size_t bound = 0;
  for (const Lexer::Token& t : toks) bound += line_bound(t);
  size_t start = out.size();
  out.resize(start + bound);
  char* w = out.data() + start;
  for (const Lexer::Token& t : toks) {
    char num[24];
    char* e = num + sizeof num;
    char* p = digits_before(e, uint32_t(t.col));
    *--p = ':';
    p = digits_before(p, uint32_t(t.line));
    put(w, std::string_view(p, size_t(e - p)));
    *w++ = ' ';
    switch (t.kind) {
      case TokenKind::IDENT:
        put(w, "IDENT(");
        put(w, t.text());
        *w++ = ')';
        break;
      case TokenKind::STR:
        put(w, "STR(");
        put(w, t.text());
        *w++ = ')';
        break;
      case TokenKind::INT: {
        put(w, "INT(");
        uint64_t u = t.int_val < 0 ? uint64_t(0) - uint64_t(t.int_val) : uint64_t(t.int_val);
        if (t.int_val < 0) *w++ = '-';
        char* q = digits_before(e, u);
        put(w, std::string_view(q, size_t(e - q)));
        *w++ = ')';
        break;
      }
      case TokenKind::FLOAT:
        put(w, "FLOAT(");
        put(w, Fmt::hex_float(t.float_val));
        *w++ = ')';
        break;
      case TokenKind::INTERP_STR:
        put(w, "INTERP_STR(");
        for (size_t i = 0; i < t.len; ++i) {
          const Lexer::InterpPart& part = t.part[i];
          if (i) *w++ = ',';
          put(w, part.kind == Lexer::PartKind::TEXT ? "TEXT(" : part.kind == Lexer::PartKind::EXPR ? "EXPR(" : "ESC(");
          put(w, part.text());
          *w++ = ')';
        }
        *w++ = ')';
        break;
      default:
        put(w, Lexer::kind_name(t.kind));
        break;
    }
    *w++ = '\n';
  }
  out.resize(size_t(w - out.data()));
}

std::string file_header(const std::string& path) { return "=== " + path + " ===\n"; }

std::string pos_str(int line, int col) {
  char buf[32];
  snprintf(buf, sizeof buf, "%d:%d", line, col);
  return buf;
}

}  // namespace Dump
