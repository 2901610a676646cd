// dump_tokens.cpp — Token labels and the token dump.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dump/dump.h"

namespace Dump {

namespace {

const char* const kind_names[Lexer::kind_count] = {
    "KW_TYPE", "KW_CLASS", "KW_INTERFACE", "KW_FN", "KW_LET", "KW_MUT", "KW_TAKE",
    "KW_RETURN", "KW_IF", "KW_ELSE", "KW_WHILE", "KW_FOR", "KW_IN", "KW_TRUE", "KW_FALSE",
    "KW_USE", "KW_SPAWN", "KW_USING", "KW_PUB", "KW_BREAK", "KW_CONTINUE", "KW_DO",
    "KW_CONST", "KW_AND", "KW_OR", "KW_NOT", "KW_INLINE", "KW_SWITCH", "KW_CASE",
    "KW_DEFAULT", "KW_TRY", "KW_CATCH", "KW_NIL", "KW_AS", "KW_TYPEDEF", "KW_INSERT",
    "KW_SELECT", "LBRACE", "RBRACE", "LPAREN", "RPAREN", "LBRACKET", "RBRACKET", "COMMA",
    "SEMICOLON", "COLON", "DOT", "DOTDOT", "QUESTION", "AT", "PIPE", "ARROW", "FAT_ARROW",
    "DASH", "PLUS", "STAR", "SLASH", "PERCENT", "EQ", "EQEQ", "NOTEQ", "LT", "LTEQ", "GT",
    "GTEQ", "PLUSEQ", "MINUSEQ", "STAREQ", "SLASHEQ", "PERCENTEQ", "AMP", "CARET", "SHL",
    "SHR", "#if", "#else", "#end", "NEWLINE", "EOF", "IDENT", "INT", "FLOAT", "STR",
    "INTERP_STR",
};

// The names of the kinds without payload, with their lengths (at most 12 bytes).
const std::string_view kind_views[] = {
#define KS_NAME(i) std::string_view(kind_names[i]),
    KS_NAME(0) KS_NAME(1) KS_NAME(2) KS_NAME(3) KS_NAME(4) KS_NAME(5) KS_NAME(6) KS_NAME(7)
    KS_NAME(8) KS_NAME(9) KS_NAME(10) KS_NAME(11) KS_NAME(12) KS_NAME(13) KS_NAME(14)
    KS_NAME(15) KS_NAME(16) KS_NAME(17) KS_NAME(18) KS_NAME(19) KS_NAME(20) KS_NAME(21)
    KS_NAME(22) KS_NAME(23) KS_NAME(24) KS_NAME(25) KS_NAME(26) KS_NAME(27) KS_NAME(28)
    KS_NAME(29) KS_NAME(30) KS_NAME(31) KS_NAME(32) KS_NAME(33) KS_NAME(34) KS_NAME(35)
    KS_NAME(36) KS_NAME(37) KS_NAME(38) KS_NAME(39) KS_NAME(40) KS_NAME(41) KS_NAME(42)
    KS_NAME(43) KS_NAME(44) KS_NAME(45) KS_NAME(46) KS_NAME(47) KS_NAME(48) KS_NAME(49)
    KS_NAME(50) KS_NAME(51) KS_NAME(52) KS_NAME(53) KS_NAME(54) KS_NAME(55) KS_NAME(56)
    KS_NAME(57) KS_NAME(58) KS_NAME(59) KS_NAME(60) KS_NAME(61) KS_NAME(62) KS_NAME(63)
    KS_NAME(64) KS_NAME(65) KS_NAME(66) KS_NAME(67) KS_NAME(68) KS_NAME(69) KS_NAME(70)
    KS_NAME(71) KS_NAME(72) KS_NAME(73) KS_NAME(74) KS_NAME(75) KS_NAME(76) KS_NAME(77)
    KS_NAME(78)
#undef KS_NAME
};

void append_part(std::string& out, const Lexer::InterpPart& p) {
  switch (p.kind) {
    case Lexer::PartKind::TEXT: out += "TEXT("; break;
    case Lexer::PartKind::EXPR: out += "EXPR("; break;
    case Lexer::PartKind::ESC: out += "ESC("; break;
  }
  out += p.text;
  out += ')';
}

void append_int(std::string& out, long long v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* p = e;
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  out.append(p, size_t(e - p));
}

void append_label(std::string& out, const Lexer::Token& t) {
  using Lexer::TokenKind;
  switch (t.kind) {
    case TokenKind::IDENT:
      out += "IDENT(";
      out += t.text;
      out += ')';
      break;
    case TokenKind::INT:
      out += "INT(";
      append_int(out, t.int_val);
      out += ')';
      break;
    case TokenKind::FLOAT:
      out += "FLOAT(";
      out += hex_float(t.float_val);
      out += ')';
      break;
    case TokenKind::STR:
      out += "STR(";
      out += t.text;
      out += ')';
      break;
    case TokenKind::INTERP_STR:
      out += "INTERP_STR(";
      for (size_t i = 0; i < t.parts.size(); ++i) {
        if (i) out += ',';
        append_part(out, t.parts[i]);
      }
      out += ')';
      break;
    default:
      out += kind_name(t.kind);
      break;
  }
}

}  // namespace

const char* kind_name(Lexer::TokenKind k) {
  int i = int(k);
  return i >= 0 && i < Lexer::kind_count ? kind_names[i] : "?";
}

std::string kind_label(const Lexer::Token& t) {
  std::string out;
  append_label(out, t);
  return out;
}

std::string part_str(const Lexer::InterpPart& p) {
  std::string out;
  append_part(out, p);
  return out;
}

std::string dump_tokens(const std::vector<Lexer::Token>& toks) {
  std::string out;
  out.reserve(toks.size() * 24);
  append_tokens(out, toks);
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
  if (t.kind == TokenKind::IDENT || t.kind == TokenKind::STR) n += t.text.size();
  if (t.kind == TokenKind::INTERP_STR)
    for (const Lexer::InterpPart& p : t.parts) n += p.text.size() + 8;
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
        put(w, t.text);
        *w++ = ')';
        break;
      case TokenKind::STR:
        put(w, "STR(");
        put(w, t.text);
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
        put(w, hex_float(t.float_val));
        *w++ = ')';
        break;
      case TokenKind::INTERP_STR:
        put(w, "INTERP_STR(");
        for (size_t i = 0; i < t.parts.size(); ++i) {
          const Lexer::InterpPart& part = t.parts[i];
          if (i) *w++ = ',';
          put(w, part.kind == Lexer::PartKind::TEXT ? "TEXT(" : part.kind == Lexer::PartKind::EXPR ? "EXPR(" : "ESC(");
          put(w, part.text);
          *w++ = ')';
        }
        *w++ = ')';
        break;
      default:
        put(w, kind_views[int(t.kind)]);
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

std::string hex_float(double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  bool neg = bits >> 63;
  int exp_field = int((bits >> 52) & 0x7ff);
  uint64_t frac = bits & ((uint64_t(1) << 52) - 1);
  if (exp_field == 0x7ff) {
    if (frac) return "nan";
    return neg ? "-infinity" : "infinity";
  }
  std::string out = neg ? "-0x" : "0x";
  int exp;
  if (exp_field == 0) {
    out += '0';
    exp = frac ? -1022 : 0;
  } else {
    out += '1';
    exp = exp_field - 1023;
  }
  if (frac) {
    static const char hex[] = "0123456789abcdef";
    char digits[13];
    for (int i = 0; i < 13; ++i) digits[i] = hex[(frac >> (48 - 4 * i)) & 0xf];
    int n = 13;
    while (n > 0 && digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, size_t(n));
  }
  char buf[16];
  snprintf(buf, sizeof buf, "p%+d", exp);
  out += buf;
  return out;
}

}  // namespace Dump
