// dump_tokens.cpp — Token labels and the token dump.
#include <cstdio>
#include <cstring>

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
  char buf[32];
  int n = snprintf(buf, sizeof buf, "%lld", v);
  out.append(buf, size_t(n));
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
  out.reserve(toks.size() * 16);
  for (const Lexer::Token& t : toks) {
    append_int(out, t.line);
    out += ':';
    append_int(out, t.col);
    out += ' ';
    append_label(out, t);
    out += '\n';
  }
  return out;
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
