// token_names.cpp — The names and labels of tokens.
#include <cstdint>

#include "fmt/fmt.h"
#include "lexer/lexer.h"

namespace Lexer {

namespace {

// Indexed by the numeric value of TokenKind, so the entries must stand in the order of that enum;
// a missing entry would shift the later names and leave a null pointer at the end.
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

// The text goes in unescaped, so a ')' or ',' inside it looks the same as the label's own
// punctuation.
void append_part(std::string& out, const InterpPart& p) {
  switch (p.kind) {
    case PartKind::TEXT: out += "TEXT("; break;
    case PartKind::EXPR: out += "EXPR("; break;
    case PartKind::ESC: out += "ESC("; break;
  }
  out += p.text();
  out += ')';
}

// Writes the digits backwards from the end of the buffer; 24 bytes are enough for the 19 digits
// and sign of the lowest 64-bit value.
void append_int(std::string& out, long long v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* p = e;
  // Negating as unsigned avoids signed overflow on the lowest value; -5 becomes 5 by wrapping
  // around.
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  // Runs at least once, so that 0 yields "0" and not an empty text.
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--p = '-';
  out.append(p, size_t(e - p));
}

void append_label(std::string& out, const Token& t) {
  switch (t.kind) {
    case TokenKind::IDENT:
      out += "IDENT(";
      out += t.text();
      out += ')';
      break;
    case TokenKind::INT:
      out += "INT(";
      append_int(out, t.int_val);
      out += ')';
      break;
    case TokenKind::FLOAT:
      out += "FLOAT(";
      out += Fmt::hex_float(t.float_val);
      out += ')';
      break;
    case TokenKind::STR:
      out += "STR(";
      out += t.text();
      out += ')';
      break;
    case TokenKind::INTERP_STR:
      out += "INTERP_STR(";
      // For this kind len counts the parts, giving for example INTERP_STR(TEXT(a),EXPR(b)).
      for (size_t i = 0; i < t.len; ++i) {
        if (i) out += ',';
        append_part(out, t.part[i]);
      }
      out += ')';
      break;
    default:
      out += kind_name(t.kind);
      break;
  }
}

}  // namespace

const char* kind_name(TokenKind k) {
  int i = int(k);
  // A value outside the table yields "?" where indexing would read out of bounds.
  return i >= 0 && i < kind_count ? kind_names[i] : "?";
}

std::string kind_label(const Token& t) {
  std::string out;
  append_label(out, t);
  return out;
}

// Spells a part exactly as kind_label does inside an INTERP_STR label, since both go through
// append_part.
std::string part_str(const InterpPart& p) {
  std::string out;
  append_part(out, p);
  return out;
}

}  // namespace Lexer
