// dump.h — Printers for the debug dumps of ksc: tokens (--dump-tokens), the
// syntax tree (--dump-ast) and the ownership tables (--dump-owner). Token
// labels come from the lexer, the float notation from fmt. Every printer is a
// pure function returning text; the driver writes it out.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "lexer/lexer.h"

namespace Owner {
struct Tables;
}

namespace Dump {

// One "LINE:COL LABEL" line per token, each ending in "\n"; "" for none.
std::string dump_tokens(const Lexer::TokenList& toks);
// Appends the dump lines of the tokens to `out` (for streaming).
void append_tokens(std::string& out, const std::vector<Lexer::Token>& toks);
// The same lines handed to `sink` in pieces of some tens of kilobytes, in
// order (a stream of them, written as they come, is never held whole).
void put_tokens(const std::vector<Lexer::Token>& toks,
                const std::function<void(std::string_view)>& sink);
// "=== PATH ===\n": precedes each file's dump when several files are dumped.
std::string file_header(const std::string& path);
// "LINE:COL".
std::string pos_str(int line, int col);

// ---- syntax-tree dump (--dump-ast) and the printers it shares

// "LINE:COL" of a tree position.
std::string pos_str(Ast::Pos p);
// A written type as written: "ref C", "multi T", "map<K, V>", "backlink C.f",
// "?T", "actor M", or the name.
std::string field_ty_str(const Ast::FieldTy& t);
// "", "mut " or "take ".
const char* conv_str(Ast::Conv c);
// "mut x: Int".
std::string param_str(const Ast::Param& p);
// Parameters joined by ", ".
std::string params_str(Ast::Span<Ast::Param> ps);
// "name(params)" plus " -> T" when there is a result type.
std::string sig_str(Ast::Str name, Ast::Span<Ast::Param> ps, const Ast::FieldTy* ret);
// " = now()", " = " and the default's token labels, or "" (no default).
std::string default_str(const Ast::FieldDefault* d);
// " @name" per annotation.
std::string annotations_str(Ast::Span<Ast::Str> anns);
// "POS FIELD name: T[ = default][ @ann...]".
std::string dump_field(const Ast::Field& f);
// "+", "..", "and", "<<", ...
const char* binop_str(Ast::BinOp op);
// The tokens' labels joined by " ".
std::string dbstub_tokens_str(Ast::Span<Lexer::Token> toks);
// One line, no parentheses added (the text does not show grouping).
std::string expr_str(const Ast::Expr& e);
// A statement's lines, nested statements indented by two spaces per level.
std::vector<std::string> dump_stmt(const Ast::Stmt& s);
// A declaration's lines, members indented by two spaces.
std::vector<std::string> dump_decl(const Ast::Decl& d);
// Every declaration's lines, each ending in "\n"; "" for no declarations.
std::string dump_ast(const Ast::Program& prog);
// The same text handed to `sink` in pieces of about a megabyte, in order.
void dump_ast_to(const Ast::Program& prog, const std::function<void(std::string_view)>& sink);

// ---- ownership-table dump (--dump-owner; dump_owner.cpp)

// "== MOVES ==", "== DROPS ==" and "== RESIDUAL ==", each followed by its
// rows in table order; every line ends in "\n".
std::string dump_owner(const Owner::Tables& t);

}  // namespace Dump
