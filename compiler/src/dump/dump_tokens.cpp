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

// "00" to "99": column c < 100 is the two bytes at 2c, or the one at 2c + 1
// below 10.
constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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

// Copies s to w (which has room) and moves w past it. Short texts, nearly
// all of them, are copied as two overlapping words instead of a call.
void put(char*& w, std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  if (n >= 8 && n <= 16) {
    memcpy(w, p, 8);
    memcpy(w + n - 8, p + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    memcpy(w, p, 4);
    memcpy(w + n - 4, p + n - 4, 4);
  } else if (n > 16) {
    memcpy(w, p, n);
  } else {
    for (size_t i = 0; i < n; ++i) w[i] = p[i];
  }
  w += n;
}

// The names of the kinds with their lengths, in padded slots: a plain
// token's name is one fixed-size copy.
struct Names {
  char text[Lexer::kind_count][16] = {};
  uint8_t len[Lexer::kind_count] = {};
  Names() {
    for (int k = 0; k < Lexer::kind_count; ++k) {
      const char* n = Lexer::kind_name(Lexer::TokenKind(k));
      len[k] = uint8_t(strlen(n));
      memcpy(text[k], n, len[k]);
    }
  }
};

// The "LINE:" prefix of the last line number written: tokens of one line
// share it.
struct LinePrefix {
  int32_t line = -1;
  char text[16];
  size_t len = 0;
  void set(int32_t l) {
    line = l;
    char* e = text + sizeof text;
    char* p = digits_before(e - 1, uint32_t(l));
    e[-1] = ':';
    len = size_t(e - p);
    memmove(text, p, len);
  }
};

// Writes one token's line at w, which has room for line_bound(t) bytes.
char* put_token(char* w, const Lexer::Token& t, const Names& names, LinePrefix& lp) {
  using Lexer::TokenKind;
  if (t.line != lp.line) lp.set(t.line);
  memcpy(w, lp.text, 16);  // the prefix buffer is always 16 bytes
  w += lp.len;
  char num[40];  // digits end at num + 24; the fixed copy reads 16 bytes
  char* e = num + 24;
  if (t.col >= 1 && t.col < 100) {  // nearly every column: one two-byte copy
    memcpy(w, two_digits + 2 * t.col + (t.col < 10), 2);
    w += t.col < 10 ? 1 : 2;
  } else {
    char* p = digits_before(e, uint32_t(t.col));
    memcpy(w, p, 16);
    w += e - p;
  }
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
      memcpy(w, names.text[int(t.kind)], 16);
      w += names.len[int(t.kind)];
      break;
  }
  *w++ = '\n';
  return w;
}

}  // namespace

void put_tokens(const std::vector<Lexer::Token>& toks,
                const std::function<void(std::string_view)>& sink) {
  // Lines go into a local buffer with plain stores and reach the sink in
  // large pieces: the dump of a large file is tens of millions of tiny
  // writes otherwise. A token too large for the buffer gets a buffer of its
  // own.
  static const Names names;
  LinePrefix lp;
  char buf[1 << 15];
  char* w = buf;
  for (const Lexer::Token& t : toks) {
    size_t need = line_bound(t);
    if (size_t(buf + sizeof buf - w) < need) {
      if (w != buf) sink(std::string_view(buf, size_t(w - buf)));
      w = buf;
      if (need > sizeof buf) {
        std::string big(need, '\0');
        char* e = put_token(big.data(), t, names, lp);
        sink(std::string_view(big.data(), size_t(e - big.data())));
        continue;
      }
    }
    w = put_token(w, t, names, lp);
  }
  if (w != buf) sink(std::string_view(buf, size_t(w - buf)));
}

void append_tokens(std::string& out, const std::vector<Lexer::Token>& toks) {
  put_tokens(toks, [&out](std::string_view piece) { out.append(piece); });
}

std::string file_header(const std::string& path) { return "=== " + path + " ===\n"; }

std::string pos_str(int line, int col) {
  char buf[32];
  snprintf(buf, sizeof buf, "%d:%d", line, col);
  return buf;
}

}  // namespace Dump
