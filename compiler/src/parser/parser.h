// parser.h — Turns the tokens of one file into its syntax tree (Ast::Program)
// and substitutes constants into function and method bodies. Syntax errors
// are diagnostics (KS-E101..KS-E105); the parser resynchronises at the next
// statement or declaration and always returns the declarations that parsed.
// It does not check names or types.
//
// Design: hand-written recursive descent over the token array with one token
// of lookahead; the one exception in the compiler (ParseError) never leaves
// this module. Nodes go into the program's arena. The parser watches its own
// stack use: input nested deeper than the stack allows stops the file's parse
// with one diagnostic instead of overflowing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ast/ast.h"
#include "diag/diag.h"
#include "lexer/lexer.h"

namespace Parser {

// Every syntax error: `fn f( {`
inline constexpr const char* syntax_code = "KS-E101";
// Bad @table arguments: `@table(indexes: [a]) class T { }`
inline constexpr const char* table_code = "KS-E102";
// `inline fn f() { }`
inline constexpr const char* inline_fn_code = "KS-E103";
// `@gc class A { }`
inline constexpr const char* gc_removed_code = "KS-E104";
// A rejected word (`extends`, `cast`, `macro`, ...): `class A extends B { }`
inline constexpr const char* doctrine_reject_code = "KS-E105";

// Lets the calling thread's stack guard take its stack as reaching `bytes`
// below the caller's frame instead of reading the thread's bounds, which on
// the main thread means parsing /proc/self/maps: for a caller that knows the
// limit (ksc's main from RLIMIT_STACK). At most 1 MiB changes nothing.
void assume_stack(size_t bytes);

// The file's program: parse, then substitute the file's own constants.
// The parse consumes the list: the tokens of each declaration are released
// once it is parsed.
Ast::Program parse(Diag::Collector& diag, const std::string& file, Lexer::TokenList&& tokens);

// As parse over Lexer::tokenize(diag, file, src), lexing as the parse goes:
// only the tokens of the declaration being parsed are held at once. `src`
// must outlive the call only.
Ast::Program parse_source(Diag::Collector& diag, const std::string& file, std::string_view src);

// Constant name -> its literal (IntLit, FloatLit, StrLit or BoolLit), ordered
// by name. The literals point into the arena of the program that declared
// them; substitution copies them into the substituted program's arena.
using ConstMap = std::map<std::string, const Ast::Expr*, std::less<>>;

// For a repeated name the later declaration wins.
ConstMap const_map(const std::vector<const Ast::ConstDecl*>& consts);
ConstMap const_map(Ast::Span<Ast::ConstDecl> consts);
// The program's top-level `const` declarations.
ConstMap top_level_consts(const Ast::Program& prog);
// A new program whose bodies have every use of a constant replaced by its
// literal (the node keeps the name's id and position). The map's constants
// come first; the program's own top-level constants and each class's
// constants are added over it. Locally bound names are never replaced.
Ast::Program subst_consts(const ConstMap& consts, const Ast::Program& prog);

// The explanation of a rejected word, or nullptr.
const char* doctrine_reject_reason(std::string_view word);

}  // namespace Parser
