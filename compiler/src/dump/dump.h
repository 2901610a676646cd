// dump.h — Printers for the debug dumps of ksc: tokens (--dump-tokens) and
// the forms shared with diagnostics and later phases (token labels, the
// hexadecimal float notation). Every printer is a pure function returning text;
// the driver writes it out.
#pragma once

#include <string>
#include <vector>

#include "lexer/lexer.h"

namespace Dump {

// The bare name of a kind ("KW_FN", "LBRACE", "#if", "NEWLINE", "EOF",
// "IDENT", ...), without any payload.
const char* kind_name(Lexer::TokenKind k);
// The token's label: its kind name, or for value kinds "IDENT(name)",
// "INT(-3)", "FLOAT(0x1.8p+1)", "STR(text)", "INTERP_STR(TEXT(a),EXPR(x),TEXT())".
std::string kind_label(const Lexer::Token& t);
// "TEXT(%s)", "EXPR(%s)" or "ESC(%s)".
std::string part_str(const Lexer::InterpPart& p);
// One "LINE:COL LABEL" line per token, each ending in "\n"; "" for none.
std::string dump_tokens(const std::vector<Lexer::Token>& toks);
// "=== PATH ===\n": precedes each file's dump when several files are dumped.
std::string file_header(const std::string& path);
// "LINE:COL".
std::string pos_str(int line, int col);
// Hexadecimal floating-point notation: 0x1.8p+1, -0x0p+0, 0x1p-1074 as
// 0x0.0000000000001p-1022, infinity, -infinity, nan.
std::string hex_float(double v);

}  // namespace Dump
