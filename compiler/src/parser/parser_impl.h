// parser_impl.h — The parser's working state and the routines its files
// share. Private to the parser module.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ast/ast.h"
#include "diag/diag.h"
#include "lexer/lexer.h"
#include "parser/parser.h"

namespace Parser {

using Lexer::TokenKind;

// Raised after a syntax diagnostic was added; caught by the recovery points
// (top-level loop, statement loops, interpolation segments).
struct ParseError {};
// Raised when the input nests deeper than the stack allows; caught only by
// the top-level loop, which stops the file's parse there.
struct TooDeep {};

// Bounds the parser's recursion: the lowest stack address the recursive
// routines may reach, and the number of them active at once (which also
// bounds the depth of the tree that later walkers recurse over).
struct Nesting {
  const char* stack_floor = nullptr;
  // The file's own collector: the too-deep diagnostic goes there, also when
  // it is raised inside a `${...}` segment, whose parse has a scratch one.
  Diag::Collector* collector = nullptr;
  int depth = 0;
  bool reported = false;
  // Tokens read a second time for compound-assignment targets. A target that
  // itself holds compound assignments (inside a switch arm) doubles the work
  // per level, so the total is bounded (see reread_limit).
  int64_t reread = 0;
  int64_t reread_limit = 0;
  // Bytes of `${...}` bodies lexed again by the segment parses. Each nesting
  // level re-lexes the whole body inside it while the outer levels' tokens
  // stay alive, so deeply nested interpolation needs memory quadratic in its
  // length; the total is bounded (see relex_limit).
  int64_t relexed = 0;
  int64_t relex_limit = 0;
};
inline constexpr int max_nesting = 1000000;

// One per file being parsed, and one per `${...}` segment.
struct State {
  // The tokens readable now, never empty. Without a stream, the whole list,
  // ending with EOF_; with one, its window, which grows as the parse reads
  // past its end (tok_more) and ends with EOF_ once the text is done.
  mutable const Lexer::Token* tokens;
  mutable int count;
  Lexer::Stream* stream = nullptr;
  const std::string* file;
  Diag::Collector* collector;
  Ast::Arena* arena;
  int cursor = 0;
  int next_id = 1;
  // While true, `Name {` is no constructor literal and `{` starts no expression.
  bool no_brace = false;
  Nesting* nesting = nullptr;  // shared with the file's segment states
  // The file's list, released behind each top-level declaration (no parse
  // step reads back across one); null for a segment's.
  Lexer::TokenList* list = nullptr;
};


void init_nesting(Nesting& n, const Lexer::Token* tokens, int token_count);
// The limits of a streamed parse after `tokens` kept tokens holding
// `body_bytes` bytes of interpolation bodies: those init_nesting sets for a
// whole list of them.
void set_nesting_limits(Nesting& n, int64_t tokens, int64_t body_bytes);
// Reports the too-deep diagnostic once and stops the file's parse.
[[noreturn]] void too_deep(State& st);

// Entered by each recursive routine; when the stack is nearly used up or the
// nesting passes max_nesting, the file's parse stops with one diagnostic.
class NestGuard {
 public:
  explicit NestGuard(State& st);
  ~NestGuard() { --n_->depth; }
  NestGuard(const NestGuard&) = delete;
  NestGuard& operator=(const NestGuard&) = delete;

 private:
  Nesting* n_;
};

// Held by a loop that builds a left spine without recursing (operator
// chains, postfix chains, `as` chains, the pieces of an interpolation):
// each node it adds on the spine counts as one level of nesting until the
// loop ends, so that the tree later walkers recurse over is bounded by
// max_nesting as the recursive forms are.
class SpineDepth {
 public:
  explicit SpineDepth(State& st) : n_(st.nesting) {}
  ~SpineDepth() { n_->depth -= added_; }
  SpineDepth(const SpineDepth&) = delete;
  SpineDepth& operator=(const SpineDepth&) = delete;
  void grow(State& st);

 private:
  Nesting* n_;
  int added_ = 0;
};

// ---- primitives
inline Ast::NodeId fresh_id(State& st) { return st.next_id++; }
// The token at index i of a streamed window the parse has not lexed yet:
// lexes up to it. Past the end of the text, the EOF_; before the start, the first.
const Lexer::Token& tok_more(const State& st, int i);
inline const Lexer::Token& tok_at(const State& st, int i) {
  if (i >= 0 && i < st.count) return st.tokens[i];
  return tok_more(st, i);
}
inline const Lexer::Token& cur(const State& st) { return tok_at(st, st.cursor); }
inline TokenKind peek(const State& st) { return cur(st).kind; }
inline Ast::Pos tok_pos(const Lexer::Token& t) { return Ast::Pos{t.line, t.col}; }
inline Ast::Pos peek_pos(const State& st) { return tok_pos(cur(st)); }
inline bool at_end(const State& st) { return peek(st) == TokenKind::EOF_; }
inline const Lexer::Token& advance(State& st) {
  const Lexer::Token& t = cur(st);
  if (t.kind != TokenKind::EOF_) ++st.cursor;
  return t;
}
inline void skip_newlines(State& st) {
  while (peek(st) == TokenKind::NEWLINE) ++st.cursor;
}
inline bool is_ident(const State& st, std::string_view text) {
  const Lexer::Token& t = cur(st);
  return t.kind == TokenKind::IDENT && t.text() == text;
}

[[noreturn]] void fail(State& st, Ast::Pos pos, const char* code, const std::string& message);
[[noreturn]] void unexpected(State& st, const char* what);
void expect(State& st, TokenKind kind, const char* what);
bool accept(State& st, TokenKind kind);
Ast::Str expect_ident(State& st, const char* what);
Ast::Str expect_field_name(State& st, const char* what);
bool looks_like_field(const State& st);
bool is_sync_ident(std::string_view text);
void reject_doctrine_word(State& st, Ast::Pos pos, std::string_view word, const char* why);
void end_of_stmt(State& st);
void skip_paren_args(State& st);
void sync_to_next_top_level(State& st);
void sync_to_next_stmt(State& st);

// What skip_balanced does with a token it meets at bracket depth 0.
enum class AtTop { over, stop_before, stop_after };
// The one balanced skip: passes tokens from the cursor counting brackets,
// ( [ { opening a level and ) ] } closing one. EOF, and a } at depth 0, end
// the skip before them; every other token at depth 0 is passed, or ends the
// skip before or after it, as `at_top` says (a ) or ] passed there takes the
// depth below 0, so only later openers bring it back). Tokens passed are
// appended to *taken when it is given.
void skip_balanced(State& st, AtTop (*at_top)(TokenKind),
                   std::vector<Lexer::Token>* taken = nullptr);

template <class F>
auto with_no_brace(State& st, bool flag, F&& action) {
  struct Restore {
    State& st;
    bool old;
    ~Restore() { st.no_brace = old; }
  } restore{st, st.no_brace};
  st.no_brace = flag;
  return action();
}

// ---- written types, fields and signatures
const Ast::FieldTy* parse_field_ty(State& st);
Ast::Sig parse_sig_head(State& st);
Ast::Field parse_field(State& st, bool comma_ends, bool pub_read);

// ---- declarations
Ast::Program parse_program(State& st);

// ---- statements and expressions
std::vector<const Ast::Stmt*> parse_block_vec(State& st);
Ast::Span<const Ast::Stmt*> parse_block(State& st);
const Ast::Stmt* parse_stmt(State& st);
const Ast::Expr* parse_expr(State& st);
const Ast::Expr* parse_expr_no_brace(State& st);

}  // namespace Parser
