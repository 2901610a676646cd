// core.cpp — Parser primitives, error recovery, rejected words, written
// types, fields, signatures and every declaration form (the top-level loop).
#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "parser/parser_impl.h"

namespace Parser {

using Ast::Pos;
using Ast::Str;

// ---------------------------------------------------------------- stack guard

namespace {
// Stack kept free below the floor: enough for the deepest non-checked chain
// of frames between two checks, for the diagnostic and for unwinding.
constexpr size_t stack_reserve = 512 * 1024;
}  // namespace

// The calling thread's stack floor once known (null before), set by
// thread_stack_floor or assume_stack.
static const char*& floor_of_thread() {
  // Both writers reach the same thread-local variable through the returned reference. Null means
  // the bounds of this thread have not been worked out yet.
  thread_local const char* floor = nullptr;
  return floor;
}

// The lowest usable stack address of the calling thread. Reading the bounds
// is slow on the main thread (it parses /proc/self/maps), and they never
// change for a thread, so each thread computes them once.
static const char* thread_stack_floor() {
  // A floor set earlier by assume_stack also returns here, so an explicit size given before the
  // first parse on a thread wins over the measured bounds.
  const char*& floor = floor_of_thread();
  if (floor != nullptr) return floor;
  // The address of this local stands for the current stack position; the arithmetic relies on a
  // stack that grows towards lower addresses.
  char here;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
      const char* low = static_cast<const char*>(addr);
      uintptr_t h = reinterpret_cast<uintptr_t>(&here), l = reinterpret_cast<uintptr_t>(low);
      // The bounds count only when this frame lies above the low end with more than 1 MiB (twice
      // the reserve) between them. For an 8 MiB stack the floor then sits 512 KiB above the lowest
      // address, which leaves 7.5 MiB for parsing.
      if (h > l && h - l > 2 * stack_reserve) floor = low + stack_reserve;
    }
    // The attribute object is released whenever pthread_getattr_np filled it, also when reading
    // the stack bounds from it failed.
    pthread_attr_destroy(&attr);
  }
  // Unknown bounds: assume the common 8 MiB default below this frame.
  if (floor == nullptr)
    floor = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(&here) - (size_t(8) << 20) +
                                          stack_reserve);
  return floor;
}

void assume_stack(size_t bytes) {
  char here;
  if (bytes > 2 * stack_reserve)
    floor_of_thread() = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(&here) - bytes + stack_reserve);
}

// Takes the floor of the calling thread, so the parse has to run on the thread that called this.
// The collector is not set here; parse_file does it before parsing. A streamed source passes null
// and 0, which skips the loop, and sets its limits separately once the first tokens are there.
void init_nesting(Nesting& n, const Lexer::Token* tokens, int token_count) {
  const char* floor = thread_stack_floor();
  n.stack_floor = floor;
  n.depth = 0;
  n.reported = false;
  n.reread = 0;
  n.relexed = 0;
  // Total length of all interpolated parts inside the tokens, the base for the limit on lexing
  // such bodies again.
  int64_t bodies = 0;
  for (int i = 0; i < token_count; ++i)
    for (const Lexer::InterpPart& p : tokens[i].parts()) bodies += int64_t(p.len);
  set_nesting_limits(n, token_count, bodies);
}

// Both limits grow linearly with the input and have a constant part so that small files are not
// cut short. 1000 tokens give 4 * 1000 + 100000 = 104000 rereads, and 1 MiB of bodies gives 64 +
// 64 = 128 MiB of relexing. For a stream this runs again as more tokens arrive.
void set_nesting_limits(Nesting& n, int64_t tokens, int64_t body_bytes) {
  n.reread_limit = 4 * tokens + 100000;
  // A body read at nesting depth d is lexed d times: allow every top-level
  // body to be read 64 times over, and 64 MiB besides.
  n.relex_limit = 64 * body_bytes + (int64_t(64) << 20);
}

// Slow path of a token read: i counts from the start of the current buffer, not of the file,
// because a stream drops the tokens of finished declarations.
const Lexer::Token& tok_more(const State& st, int i) {
  if (i >= st.count && st.stream && !st.stream->done()) {
    st.stream->fill(size_t(i));
    // The pointer and the count are both reloaded after a fill, so the State never pairs an old
    // buffer with a new length. Keep them together with fill wherever the stream is advanced.
    st.tokens = st.stream->data();
    st.count = int(st.stream->size());
    // The limits were computed from the tokens seen so far, so they have to rise with each fill or
    // a long stream would run into the limits of its first few tokens.
    set_nesting_limits(*st.nesting, int64_t(st.stream->kept()), st.stream->body_bytes());
  }
  // Out-of-range indexes are clamped: with 5 tokens, index 7 gives token 4 and index -1 gives
  // token 0. Lookahead such as cursor + 3 near the end therefore reads the closing token instead
  // of memory past the buffer; it needs at least one token present.
  return st.tokens[i < 0 ? 0 : i >= st.count ? st.count - 1 : i];
}

// Throws TooDeep rather than ParseError, so parse_program ends the parse instead of
// resynchronising. The flag lives in the Nesting, which keeps the message to one per parse even if
// several guards give up.
void too_deep(State& st) {
  Nesting* n = st.nesting;
  if (!n->reported) {
    n->reported = true;
    Pos p = peek_pos(st);
    n->collector->add(Diag::error(syntax_code, *st.file, p.line, p.col,
                                  "input nested too deeply for the parser"));
  }
  throw TooDeep{};
}

// Two independent limits are tested on each entry: the real stack position against the floor, and
// the logical depth against max_nesting. The first covers small stacks and large frames, the
// second keeps the depth bounded whatever the stack size.
NestGuard::NestGuard(State& st) : n_(st.nesting) {
  char here;
  ++n_->depth;
  if (reinterpret_cast<uintptr_t>(&here) >= reinterpret_cast<uintptr_t>(n_->stack_floor) &&
      n_->depth <= max_nesting)
    return;
  // A destructor does not run for an object whose constructor throws, so the increment has to be
  // undone here before too_deep throws.
  --n_->depth;
  too_deep(st);
}

// Adds a level without entering a new guard, and checks the count but not the stack address. The
// test comes before the increment, so at depth max_nesting it throws with both counters unchanged;
// added_ is this object's own share of the depth.
void SpineDepth::grow(State& st) {
  if (n_->depth >= max_nesting) too_deep(st);
  ++n_->depth;
  ++added_;
}

// ---------------------------------------------------------------- primitives

void fail(State& st, Pos pos, const char* code, const std::string& message) {
  // The diagnostic is recorded before the throw, because the handler in parse_program catches
  // ParseError without reading anything from it.
  st.collector->add(Diag::error(code, *st.file, pos.line, pos.col, message));
  throw ParseError{};
}

// The message and its position both describe the current token, so call this before advancing past
// the offending one. It ends in fail and never returns, which is why callers have no return or
// break after it.
void unexpected(State& st, const char* what) {
  std::string msg = "expected ";
  msg += what;
  msg += ", got ";
  msg += Lexer::kind_label(cur(st));
  fail(st, peek_pos(st), syntax_code, msg);
}

// On a mismatch nothing is consumed, so recovery starts at the token that did not fit.
void expect(State& st, TokenKind kind, const char* what) {
  if (peek(st) == kind)
    advance(st);
  else
    unexpected(st, what);
}

// Moves the cursor only on a match, which lets callers use it as the condition of an optional part
// or of a separator loop.
bool accept(State& st, TokenKind kind) {
  if (peek(st) != kind) return false;
  advance(st);
  return true;
}

// The name is interned in the arena, which the finished Program keeps, while the tokens themselves
// are released after each declaration.
Str expect_ident(State& st, const char* what) {
  if (peek(st) != TokenKind::IDENT) unexpected(st, what);
  return st.arena->intern(advance(st).text());
}

// `type` arrives as a keyword token, not as IDENT, so it needs its own branch to be usable as a
// field name.
Str expect_field_name(State& st, const char* what) {
  if (peek(st) == TokenKind::KW_TYPE) {
    advance(st);
    return st.arena->intern("type");
  }
  return expect_ident(st, what);
}

// Decides by two tokens without consuming either: an identifier directly followed by a colon. A
// word such as `on` is thereby a field in `on: Int` and a block in other positions.
bool looks_like_field(const State& st) {
  return peek(st) == TokenKind::IDENT && tok_at(st, st.cursor + 1).kind == TokenKind::COLON;
}

// These words are plain identifiers to the lexer, so they are recognised by their text, both when
// recovering from an error and when finding the end of an `on` block.
bool is_sync_ident(std::string_view text) {
  return text == "service" || text == "policy" || text == "on";
}

// Returns null for a word that is not rejected, so the result serves as both test and message. The
// words stay ordinary identifiers elsewhere; parse_decl asks at the start of a declaration and
// parse_class_or_type after a class name.
const char* doctrine_reject_reason(std::string_view w) {
  if (w == "extends" || w == "implements" || w == "super" || w == "override")
    return "no inheritance, ever \xE2\x80\x94 is-a is a tagged union, has-a is composition, "
           "polymorphism is structural interfaces (principle 4)";
  if (w == "operator") return "one name, one signature \xE2\x80\x94 no operator overloading";
  if (w == "macro")
    return "macros kill the fast-compile promise \xE2\x80\x94 codegen belongs to tooling";
  if (w == "cast")
    return "no unsafe casts \xE2\x80\x94 conversions are typed; `as` exists only in the "
           "json.decode target position";
  if (w == "extern")
    return "one FFI hole voids the whole memory-safety story \xE2\x80\x94 capabilities are "
           "audited typed builtins (principle 10)";
  if (w == "Dynamic" || w == "untyped")
    return "static typing all the way to the register \xE2\x80\x94 typed `json.decode \xE2\x80\xA6 "
           "as T -> ?T` covers the real use (principle 13)";
  return nullptr;
}

// Reports without throwing and leaves the next step to the caller: a class header goes on to its
// body, while parse_decl gives the declaration up.
void reject_doctrine_word(State& st, Pos pos, std::string_view word, const char* why) {
  std::string msg = "`";
  msg += word;
  msg += "` is rejected: ";
  msg += why;
  st.collector->add(Diag::error(doctrine_reject_code, *st.file, pos.line, pos.col, msg));
}

// end_of_stmt -> ';' | NEWLINE | (before '}' or EOF)
void end_of_stmt(State& st) {
  // Separators are consumed, but a closing brace or the end of input is left in place because the
  // enclosing loop has to see it. That makes `{ const A = 1 }` valid on one line.
  switch (peek(st)) {
    case TokenKind::SEMICOLON:
    case TokenKind::NEWLINE: advance(st); return;
    case TokenKind::RBRACE:
    case TokenKind::EOF_: return;
    default: unexpected(st, "end of statement (newline or ';')");
  }
}

// Does nothing without an opening parenthesis, so annotations with and without arguments take the
// same call. For `(a, (b))` the depth runs 1, 2, 1, 0 and the cursor ends after the last
// parenthesis; unclosed input stops at the end of the file.
void skip_paren_args(State& st) {
  if (peek(st) != TokenKind::LPAREN) return;
  advance(st);
  int depth = 1;
  while (depth > 0 && !at_end(st)) {
    TokenKind k = peek(st);
    if (k == TokenKind::LPAREN) ++depth;
    if (k == TokenKind::RPAREN) --depth;
    advance(st);
  }
}

namespace {
bool is_decl_starter(const Lexer::Token& t) {
  switch (t.kind) {
    case TokenKind::KW_TYPE:
    case TokenKind::KW_CLASS:
    case TokenKind::KW_INTERFACE:
    case TokenKind::KW_FN:
    case TokenKind::KW_USE:
    case TokenKind::KW_CONST:
    case TokenKind::KW_TYPEDEF:
    case TokenKind::AT: return true;
    case TokenKind::IDENT: return is_sync_ident(t.text());
    default: return false;
  }
}
}  // namespace

// Finds a restart point after a failed declaration. The depth is relative to the token where the
// failure happened, not to the file, so it can go negative when the failure lay inside a body.
void sync_to_next_top_level(State& st) {
  int depth = 0;
  int start = st.cursor;
  for (;;) {
    const Lexer::Token& t = cur(st);
    if (t.kind == TokenKind::EOF_) return;
    if (is_decl_starter(t)) {
      // The cursor must have moved past the starting token before a starter counts. Otherwise an
      // error raised on a declaration keyword would stop the skip at once, and parse_program would
      // fail on the same token forever.
      if (depth == 0 && st.cursor > start) return;
      advance(st);
      continue;
    }
    switch (t.kind) {
      case TokenKind::LBRACE:
      case TokenKind::LPAREN:
      case TokenKind::LBRACKET: ++depth; advance(st); break;
      case TokenKind::RBRACE:
        --depth;
        advance(st);
        // At -1 this brace closed the body the failure was in, at 0 it closed a block opened while
        // skipping. In both cases the declaration is taken as finished and the brace is already
        // consumed.
        if (depth <= 0) return;
        break;
      case TokenKind::RPAREN:
      case TokenKind::RBRACKET: --depth; advance(st); break;
      default: advance(st); break;
    }
  }
}

// Shared skipper for parts that are not parsed here. The callback is asked about tokens outside
// all brackets and picks whether to stop before one, after one, or pass over it. A closing brace
// at depth 0 ends the skip unconsumed, whatever the callback says, because it belongs to the
// enclosing body.
void skip_balanced(State& st, AtTop (*at_top)(TokenKind), std::vector<Lexer::Token>* taken) {
  int depth = 0;
  for (;;) {
    TokenKind k = peek(st);
    if (k == TokenKind::EOF_) return;
    if (k == TokenKind::LBRACE || k == TokenKind::LPAREN || k == TokenKind::LBRACKET) {
      // Opening brackets are counted before the callback could see them, so a callback cannot stop
      // at one.
      ++depth;
    } else if (k == TokenKind::RBRACE && depth == 0) {
      return;
    } else if (depth == 0) {
      AtTop what = at_top(k);
      if (what == AtTop::stop_before) return;
      if (k == TokenKind::RPAREN || k == TokenKind::RBRACKET) --depth;
      // The stopping token is consumed here but not added to `taken`, which holds just the tokens
      // passed over.
      if (what == AtTop::stop_after) {
        advance(st);
        return;
      }
    } else if (k == TokenKind::RBRACE || k == TokenKind::RPAREN || k == TokenKind::RBRACKET) {
      // The three bracket kinds share one counter and are not matched against each other; this is
      // a skip, not a syntax check.
      --depth;
    }
    if (taken != nullptr)
      taken->push_back(advance(st));
    else
      advance(st);
  }
}

// Consumes the separator too, so the next statement starts at the cursor. In `f(a; b); c` the
// first semicolon lies at depth 1 and is passed over, and the second one ends the skip.
void sync_to_next_stmt(State& st) {
  skip_balanced(st, [](TokenKind k) {
    return k == TokenKind::NEWLINE || k == TokenKind::SEMICOLON ? AtTop::stop_after : AtTop::over;
  });
}

// ---------------------------------------------------------------- written types

namespace {
// name2 stays null except for the two forms with two names, map and backlink.
const Ast::FieldTy* make_ty(State& st, Ast::FieldTyKind kind, Str a, Str b = Str{nullptr, 0}) {
  Ast::FieldTy* t = st.arena->make<Ast::FieldTy>();
  t->kind = kind;
  t->name = a;
  t->name2 = b;
  return t;
}

// Nullability is a wrapper node: the kind and names of the type itself are found in `inner`, so
// code that inspects a type has to unwrap it first.
const Ast::FieldTy* make_nullable(State& st, const Ast::FieldTy* inner) {
  Ast::FieldTy* t = st.arena->make<Ast::FieldTy>();
  t->kind = Ast::FieldTyKind::Nullable;
  t->inner = inner;
  return t;
}
}  // namespace

// field_ty -> ['?'] ( 'multi' IDENT | 'actor' IDENT | 'ref' IDENT
//            | 'map' '<' IDENT ',' IDENT '>' | 'backlink' IDENT '.' IDENT
//            | IDENT ['.' IDENT] )
const Ast::FieldTy* parse_field_ty(State& st) {
  using K = Ast::FieldTyKind;
  // The question mark is read first but applied last, so it wraps the complete type, as in
  // `?map<Text, Int>`.
  bool nullable = accept(st, TokenKind::QUESTION);
  if (peek(st) != TokenKind::IDENT) unexpected(st, "a field type");
  // The type words are identifiers and are compared by text. The view points at the current token,
  // so the comparisons come before any branch advances.
  std::string_view word = cur(st).text();
  const Ast::FieldTy* ty;
  if (word == "multi") {
    advance(st);
    ty = make_ty(st, K::Multi, expect_ident(st, "multi target type"));
  } else if (word == "actor") {
    advance(st);
    ty = make_ty(st, K::Actor, expect_ident(st, "actor message type"));
  } else if (word == "ref") {
    advance(st);
    ty = make_ty(st, K::Ref, expect_ident(st, "ref target type"));
  } else if (word == "map") {
    advance(st);
    expect(st, TokenKind::LT, "'<'");
    Str key = expect_ident(st, "map key type");
    expect(st, TokenKind::COMMA, "','");
    Str val = expect_ident(st, "map value type");
    expect(st, TokenKind::GT, "'>'");
    // Order matters to readers of the node: `map<Text, Int>` stores Text in name and Int in name2.
    ty = make_ty(st, K::Map, key, val);
  } else if (word == "backlink") {
    advance(st);
    Str cls = expect_ident(st, "backlink source class");
    expect(st, TokenKind::DOT, "'.'");
    Str field = expect_ident(st, "backlink source field");
    // `backlink Order.customer` stores the class in name and the field in name2.
    ty = make_ty(st, K::Backlink, cls, field);
  } else {
    // Copied into a string because a qualified name is joined into one: `geo.Point` becomes the
    // single name "geo.Point", not a pair. One dot at most is accepted; a second one is left for
    // the caller to reject.
    std::string first(advance(st).text());
    if (accept(st, TokenKind::DOT)) {
      Str second = expect_ident(st, "qualified type name");
      first += '.';
      first += second.sv();
    }
    ty = make_ty(st, K::Named, st.arena->intern(first));
  }
  return nullable ? make_nullable(st, ty) : ty;
}

namespace {
// ret -> ['?'] ['->' field_ty]
const Ast::FieldTy* parse_ret_type(State& st) {
  bool nullable = accept(st, TokenKind::QUESTION);
  // Without an arrow the result is null, the mark of a function with no written return type.
  if (!accept(st, TokenKind::ARROW)) return nullptr;
  const Ast::FieldTy* ty = parse_field_ty(st);
  return nullable ? make_nullable(st, ty) : ty;
}

// param -> ['mut' | 'take'] IDENT ':' field_ty
Ast::Param parse_param(State& st) {
  Ast::Param p{};
  p.pos = peek_pos(st);
  if (accept(st, TokenKind::KW_MUT))
    p.conv = Ast::Conv::Mut;
  else if (accept(st, TokenKind::KW_TAKE))
    p.conv = Ast::Conv::Take;
  else
    p.conv = Ast::Conv::Borrow;
  // A parameter without `mut` or `take` has been set to Borrow above, so the convention is filled
  // in for each parameter.
  p.name = expect_ident(st, "parameter name");
  expect(st, TokenKind::COLON, "':'");
  p.ty = parse_field_ty(st);
  p.id = fresh_id(st);
  return p;
}

// params -> '(' [param {',' param}] ')'
Ast::Span<Ast::Param> parse_params(State& st) {
  // Newlines may follow the opening parenthesis, each parameter and each comma. A trailing comma
  // is an error, since after a comma the loop goes straight to another parameter name.
  expect(st, TokenKind::LPAREN, "'('");
  skip_newlines(st);
  std::vector<Ast::Param> ps;
  if (peek(st) != TokenKind::RPAREN) {
    for (;;) {
      ps.push_back(parse_param(st));
      skip_newlines(st);
      if (!accept(st, TokenKind::COMMA)) break;
      skip_newlines(st);
    }
  }
  expect(st, TokenKind::RPAREN, "')'");
  return st.arena->copy(ps);
}

bool ends_default(TokenKind k) {
  return k == TokenKind::RBRACE || k == TokenKind::COMMA || k == TokenKind::NEWLINE ||
         k == TokenKind::EOF_;
}

// The raw tokens of a default up to the end of the field (depth 0).
Ast::Span<Lexer::Token> collect_default_tokens(State& st) {
  // The default is kept as raw tokens and not parsed here. They are copied into the arena because
  // the parser's own buffer is released after the declaration.
  std::vector<Lexer::Token> toks;
  skip_balanced(
      st,
      [](TokenKind k) {
        // Asked at depth 0 only, so in `= [1, 2], b: Int` the comma inside the brackets is kept
        // and the one after them ends the default, still unread.
        return k == TokenKind::NEWLINE || k == TokenKind::COMMA ? AtTop::stop_before : AtTop::over;
      },
      &toks);
  return st.arena->tokens(toks);
}

// default -> 'now' ['(' ')'] | tokens up to the end of the field
const Ast::FieldDefault* parse_default_expr(State& st) {
  Ast::FieldDefault* d = st.arena->make<Ast::FieldDefault>();
  bool now = false;
  if (is_ident(st, "now")) {
    // `now` is special just when it is the entire default, as `now` or `now()`. In `now + 1` or
    // `now(x)` the token after it is not an end, so the default is collected as tokens like
    // others. The lookahead reaches three tokens and consumes none.
    int c = st.cursor;
    if (tok_at(st, c + 1).kind == TokenKind::LPAREN && tok_at(st, c + 2).kind == TokenKind::RPAREN &&
        ends_default(tok_at(st, c + 3).kind))
      now = true;
    else if (ends_default(tok_at(st, c + 1).kind))
      now = true;
  }
  if (now) {
    advance(st);
    // The lookahead has already shown that a parenthesis here is followed by its closing one, so
    // two plain advances are enough.
    if (peek(st) == TokenKind::LPAREN) {
      advance(st);
      advance(st);
    }
    d->kind = Ast::FieldDefaultKind::Now;
  } else {
    d->kind = Ast::FieldDefaultKind::Tokens;
    d->tokens = collect_default_tokens(st);
  }
  return d;
}

// Stricter than end_of_stmt: a semicolon does not end a signature. A closing brace is left for the
// interface loop.
void end_of_sig_line(State& st) {
  TokenKind k = peek(st);
  if (k == TokenKind::NEWLINE) {
    advance(st);
    return;
  }
  if (k == TokenKind::RBRACE || k == TokenKind::EOF_) return;
  unexpected(st, "end of method signature (newline)");
}
}  // namespace

// sig -> 'fn' IDENT params ret
Ast::Sig parse_sig_head(State& st) {
  // Stops after the return type, so interface signatures and functions with bodies share it;
  // parse_method reads the block that follows.
  Ast::Sig s{};
  s.pos = peek_pos(st);
  expect(st, TokenKind::KW_FN, "`fn`");
  s.name = expect_ident(st, "function/method name");
  s.id = fresh_id(st);
  s.params = parse_params(st);
  s.ret = parse_ret_type(st);
  return s;
}

// field -> name ':' field_ty { '=' default | '@' IDENT [args] }
Ast::Field parse_field(State& st, bool comma_ends, bool pub_read) {
  // comma_ends tells the two callers apart: typedef records allow a comma between fields, class
  // bodies do not. The terminating token is left unread in both cases, and the caller skips it.
  Ast::Field f{};
  f.pos = peek_pos(st);
  f.name = expect_field_name(st, "field name");
  expect(st, TokenKind::COLON, "':'");
  f.ty = parse_field_ty(st);
  std::vector<Str> anns;
  for (;;) {
    TokenKind k = peek(st);
    if (k == TokenKind::EQ) {
      advance(st);
      f.default_ = parse_default_expr(st);
    } else if (k == TokenKind::AT) {
      advance(st);
      anns.push_back(expect_ident(st, "annotation name"));
      // Arguments of a field annotation are skipped without a check; the name alone reaches the
      // tree.
      skip_paren_args(st);
    } else if (k == TokenKind::RBRACE || k == TokenKind::NEWLINE || k == TokenKind::EOF_) {
      break;
    } else if (k == TokenKind::COMMA && comma_ends) {
      break;
    } else {
      unexpected(st, "an annotation, '=', or end of field");
    }
  }
  f.annotations = st.arena->copy(anns);
  f.pub_read = pub_read;
  f.id = fresh_id(st);
  return f;
}

// ---------------------------------------------------------------- declarations

namespace {

// What the annotations before a type say about it. `table` is null without `@table` and non-null
// even for a bare `@table`, so test the pointer and not its contents.
struct TypeAnnotations {
  bool gc = false;
  const Ast::TableCfg* table = nullptr;
};

// table_cfg -> ['(' [arg {',' arg} [',']] ')'] ; arg -> 'name' ':' STR | 'index' ':' '[' cols ']'
const Ast::TableCfg* parse_table_cfg(State& st) {
  // A bare `@table` returns here with neither name nor indexes set.
  Ast::TableCfg* cfg = st.arena->make<Ast::TableCfg>();
  if (peek(st) != TokenKind::LPAREN) return cfg;
  advance(st);
  std::vector<Ast::Span<Str>> indexes;
  for (;;) {
    skip_newlines(st);
    // Testing for the closing parenthesis at the top of the loop is what allows both `@table()`
    // and a trailing comma.
    if (accept(st, TokenKind::RPAREN)) break;
    Str arg = expect_ident(st, "@table argument");
    expect(st, TokenKind::COLON, "':'");
    if (arg == "index") {
      expect(st, TokenKind::LBRACKET, "'['");
      std::vector<Str> cols;
      cols.push_back(expect_ident(st, "index column"));
      while (accept(st, TokenKind::COMMA)) cols.push_back(expect_ident(st, "index column"));
      expect(st, TokenKind::RBRACKET, "']'");
      // `index` may be given several times and each one adds an entry: `index: [a, b], index: [c]`
      // gives two indexes, the first over two columns. An empty column list is an error.
      indexes.push_back(st.arena->copy(cols));
    } else if (arg == "name") {
      // Unlike `index`, `name` holds a single value, so a second one fails instead of replacing
      // the first.
      if (cfg->has_name) fail(st, peek_pos(st), table_code, "@table(name: ...) given twice");
      if (peek(st) != TokenKind::STR) unexpected(st, "a string for @table name");
      cfg->has_name = true;
      cfg->name = st.arena->text(advance(st).text());
    } else {
      std::string msg = "unknown @table argument `";
      msg += arg.sv();
      msg += "` (supported: name, index)";
      fail(st, peek_pos(st), table_code, msg);
    }
    skip_newlines(st);
    if (accept(st, TokenKind::COMMA)) continue;
    skip_newlines(st);
    expect(st, TokenKind::RPAREN, "')' or ','");
    break;
  }
  cfg->indexes = st.arena->copy(indexes);
  return cfg;
}

// annotations -> { '@' IDENT [args] }
TypeAnnotations parse_type_annotations(State& st) {
  TypeAnnotations out;
  while (peek(st) == TokenKind::AT) {
    advance(st);
    // Taken after the `@`, so a diagnostic points at the annotation's name.
    Pos pos = peek_pos(st);
    Str name = expect_ident(st, "annotation name");
    if (name == "table") {
      out.table = parse_table_cfg(st);
    } else if (name == "gc") {
      // Recorded without throwing: the annotation is skipped and the type after it is still parsed
      // and checked.
      st.collector->add(Diag::error(
          gc_removed_code, *st.file, pos.line, pos.col,
          "`@gc` is not a valid annotation: GC-ness is inferred by the compiler (run `ksc "
          "--dump-gc`). Remove it."));
      skip_paren_args(st);
    } else {
      // Unknown annotations are accepted silently together with their arguments.
      skip_paren_args(st);
    }
    skip_newlines(st);
  }
  out.gc = false;
  return out;
}

// A `service` or `policy` member: to the end of its line at depth 0.
void skip_block_line(State& st) {
  // Newlines inside brackets do not stop the skip, so a member with a braced block over several
  // lines is passed in one call.
  skip_balanced(st, [](TokenKind k) {
    return k == TokenKind::NEWLINE ? AtTop::stop_after : AtTop::over;
  });
}

// An `on` member: runs until a line starts with a member-like token.
void skip_on_block(State& st) {
  // Steps over `on` itself, then skips line by line, since the block has no closing mark of its
  // own. A closing brace at depth 0 belongs to the class and is left for its loop.
  advance(st);
  for (;;) {
    skip_block_line(st);
    TokenKind k = peek(st);
    if (k == TokenKind::RBRACE || k == TokenKind::EOF_) return;
    skip_newlines(st);
    const Lexer::Token& t = cur(st);
    if (t.kind == TokenKind::RBRACE || t.kind == TokenKind::KW_FN || t.kind == TokenKind::EOF_)
      return;
    if (t.kind == TokenKind::IDENT && (is_sync_ident(t.text()) || looks_like_field(st))) return;
  }
}

// method -> sig block
Ast::Method parse_method(State& st, bool pub, bool is_static) {
  // The method takes over the id and position of its signature, so both refer to the `fn` keyword
  // and no second id is spent. Top-level functions come through here too, with is_static false.
  Ast::Sig s = parse_sig_head(st);
  Ast::Method m{};
  m.id = s.id;
  m.pos = s.pos;
  m.name = s.name;
  m.params = s.params;
  m.ret = s.ret;
  m.body = parse_block(st);
  m.pub = pub;
  m.is_static = is_static;
  return m;
}

// const_literal -> 'true' | 'false' | INT | FLOAT | STR | '-' (INT | FLOAT)
const Ast::Expr* parse_const_literal(State& st) {
  using K = Ast::ExprKind;
  // Accepts a literal and no expression or other constant's name, which lets subst_consts replace
  // each use by a plain copy. literal_for copies the value of the four kinds built here; a new
  // kind needs a case there as well. Position and id are taken first, so a negative number is
  // placed at its minus sign.
  Pos pos = peek_pos(st);
  Ast::NodeId id = fresh_id(st);
  const Lexer::Token& t = cur(st);
  switch (t.kind) {
    case TokenKind::KW_TRUE:
    case TokenKind::KW_FALSE: {
      Ast::Expr* e = st.arena->expr(K::BoolLit, id, pos);
      e->bool_val = t.kind == TokenKind::KW_TRUE;
      advance(st);
      return e;
    }
    case TokenKind::INT: {
      Ast::Expr* e = st.arena->expr(K::IntLit, id, pos);
      e->int_val = t.int_val;
      advance(st);
      return e;
    }
    case TokenKind::FLOAT: {
      Ast::Expr* e = st.arena->expr(K::FloatLit, id, pos);
      e->float_val = t.float_val;
      advance(st);
      return e;
    }
    case TokenKind::STR: {
      Ast::Expr* e = st.arena->expr(K::StrLit, id, pos);
      e->str_val = st.arena->text(t.text());
      advance(st);
      return e;
    }
    case TokenKind::DASH: {
      advance(st);
      const Lexer::Token& n = cur(st);
      if (n.kind == TokenKind::INT) {
        Ast::Expr* e = st.arena->expr(K::IntLit, id, pos);
        // Negating in unsigned arithmetic is defined for each input: 5 becomes 2^64 - 5, which
        // reads back as -5, and the smallest Int64 maps to itself.
        e->int_val = int64_t(uint64_t(0) - uint64_t(n.int_val));  // wraps, no overflow
        advance(st);
        return e;
      }
      if (n.kind == TokenKind::FLOAT) {
        Ast::Expr* e = st.arena->expr(K::FloatLit, id, pos);
        e->float_val = -n.float_val;
        advance(st);
        return e;
      }
      // This throws, so the case does not run on into the default below.
      unexpected(st, "a numeric literal after '-'");
    }
    default: unexpected(st, "a literal (Int, Text, or Bool)");
  }
}

// const_decl -> 'const' IDENT '=' const_literal end
Ast::ConstDecl parse_const_decl(State& st) {
  // The caller has already seen `const`, so the keyword is skipped without a test. For `static
  // const` the caller consumes `static` first, and the position is that of `const`.
  Ast::ConstDecl c{};
  c.pos = peek_pos(st);
  c.id = fresh_id(st);
  advance(st);
  c.name = expect_ident(st, "const name");
  expect(st, TokenKind::EQ, "'=' in const declaration");
  c.value = parse_const_literal(st);
  end_of_stmt(st);
  return c;
}

// class_or_type -> ('class' | 'type') IDENT ['extends' ...] '{' { member } '}'
const Ast::ClassDecl* parse_class_or_type(State& st, bool pub, const TypeAnnotations& anns) {
  Ast::ClassDecl* c = st.arena->make<Ast::ClassDecl>();
  c->pos = peek_pos(st);
  if (peek(st) == TokenKind::KW_CLASS) {
    advance(st);
    c->is_class = true;
  } else {
    expect(st, TokenKind::KW_TYPE, "`type` or `class`");
    c->is_class = false;
  }
  c->name = expect_ident(st, "type/class name");
  // Inheritance is reported once and the header skipped up to the brace, so the body is still
  // parsed and its own errors show up in the same run.
  if (is_ident(st, "extends") || is_ident(st, "implements")) {
    const Lexer::Token& w = cur(st);
    reject_doctrine_word(st, tok_pos(w), w.text(), doctrine_reject_reason(w.text()));
    while (peek(st) != TokenKind::LBRACE && !at_end(st)) advance(st);
  }
  expect(st, TokenKind::LBRACE, "'{'");
  c->id = fresh_id(st);
  std::vector<Ast::Field> fields;
  std::vector<Ast::Method> methods;
  std::vector<Ast::ConstDecl> consts;
  // The order of the tests carries meaning: keywords first, then `static` with its lookahead, then
  // fields, and the block words last. An error in any member throws out of the whole declaration,
  // and the members read so far are dropped with it.
  for (;;) {
    skip_newlines(st);
    TokenKind k = peek(st);
    if (k == TokenKind::RBRACE) {
      advance(st);
      break;
    }
    if (k == TokenKind::EOF_)
      fail(st, peek_pos(st), syntax_code, "unexpected end of input inside type/class body");
    if (k == TokenKind::KW_FN) {
      methods.push_back(parse_method(st, false, false));
    } else if (k == TokenKind::KW_PUB) {
      advance(st);
      expect(st, TokenKind::LPAREN,
             "'(' after `pub` in a class body \xE2\x80\x94 the only member form is `pub(read)`");
      if (is_ident(st, "read"))
        advance(st);
      else
        unexpected(st, "`read` \xE2\x80\x94 the only accessor form is `pub(read)`");
      expect(st, TokenKind::RPAREN, "')'");
      fields.push_back(parse_field(st, false, true));
    } else if (k == TokenKind::KW_CONST) {
      consts.push_back(parse_const_decl(st));
    } else if (is_ident(st, "static") && tok_at(st, st.cursor + 1).kind == TokenKind::KW_CONST) {
      advance(st);
      consts.push_back(parse_const_decl(st));
    } else if (is_ident(st, "static") && tok_at(st, st.cursor + 1).kind == TokenKind::KW_FN) {
      advance(st);
      methods.push_back(parse_method(st, false, true));
    } else if (looks_like_field(st)) {
      fields.push_back(parse_field(st, false, false));
    } else if (is_ident(st, "on")) {
      // These blocks are passed over and leave no trace in the tree.
      skip_on_block(st);
    } else if (is_ident(st, "service") || is_ident(st, "policy")) {
      skip_block_line(st);
    } else {
      unexpected(st, "a field, method, or service/policy/on block");
    }
  }
  c->is_typedef = false;
  c->gc = anns.gc;
  c->table = anns.table;
  // The vectors end with this call, so the members are copied into the arena that the tree points
  // into.
  c->fields = st.arena->copy(fields);
  c->methods = st.arena->copy(methods);
  c->consts = st.arena->copy(consts);
  c->pub = pub;
  return c;
}

// typedef -> 'typedef' IDENT '=' '{' { ['?'] field [','] } '}'
const Ast::ClassDecl* parse_record_decl(State& st, bool pub) {
  // A record is stored as a ClassDecl too, told apart by is_typedef, so code that walks class
  // declarations meets both.
  Ast::ClassDecl* c = st.arena->make<Ast::ClassDecl>();
  c->pos = peek_pos(st);
  advance(st);
  c->name = expect_ident(st, "typedef name");
  expect(st, TokenKind::EQ, "'=' in typedef declaration");
  expect(st, TokenKind::LBRACE, "'{' to open typedef record body");
  c->id = fresh_id(st);
  std::vector<Ast::Field> fields;
  for (;;) {
    skip_newlines(st);
    if (accept(st, TokenKind::RBRACE)) break;
    if (at_end(st)) fail(st, peek_pos(st), syntax_code, "unexpected end of input inside typedef body");
    bool q = accept(st, TokenKind::QUESTION);
    Ast::Field f = parse_field(st, true, false);
    // A field can be marked nullable before its name or before its type. `?a: ?Int` has both marks
    // and must not be wrapped twice, hence the test of the kind.
    if (q && f.ty->kind != Ast::FieldTyKind::Nullable) f.ty = make_nullable(st, f.ty);
    fields.push_back(f);
    // The comma is optional because a newline also separates fields; parse_field has left either
    // one unread.
    accept(st, TokenKind::COMMA);
  }
  c->is_class = false;
  c->is_typedef = true;
  c->fields = st.arena->copy(fields);
  c->pub = pub;
  return c;
}

// variant -> IDENT ['(' [IDENT ':' field_ty {',' IDENT ':' field_ty}] ')']
Ast::Variant parse_variant(State& st) {
  Ast::Variant v{};
  v.pos = peek_pos(st);
  v.name = expect_ident(st, "variant name");
  std::vector<Ast::PayloadField> payload;
  // `None` and `None()` give the same variant with an empty payload.
  if (accept(st, TokenKind::LPAREN)) {
    if (peek(st) != TokenKind::RPAREN) {
      for (;;) {
        Ast::PayloadField pf{};
        pf.name = expect_ident(st, "payload field name");
        expect(st, TokenKind::COLON, "':'");
        pf.ty = parse_field_ty(st);
        payload.push_back(pf);
        if (!accept(st, TokenKind::COMMA)) break;
      }
    }
    expect(st, TokenKind::RPAREN, "')'");
  }
  v.payload = st.arena->copy(payload);
  return v;
}

// union -> 'type' IDENT '=' variant { '|' variant } end
const Ast::UnionDecl* parse_union_decl(State& st, bool pub) {
  Ast::UnionDecl* u = st.arena->make<Ast::UnionDecl>();
  u->pos = peek_pos(st);
  advance(st);
  u->name = expect_ident(st, "union name");
  u->id = fresh_id(st);
  expect(st, TokenKind::EQ, "'=' in union declaration");
  std::vector<Ast::Variant> vs;
  vs.push_back(parse_variant(st));
  // A line may break after a bar but not before it: a newline after a variant fails this test and
  // ends the union.
  while (accept(st, TokenKind::PIPE)) {
    skip_newlines(st);
    vs.push_back(parse_variant(st));
  }
  end_of_stmt(st);
  u->variants = st.arena->copy(vs);
  u->pub = pub;
  return u;
}

// interface -> 'interface' IDENT '{' { sig end_of_sig_line } '}'
const Ast::InterfaceDecl* parse_interface(State& st, bool pub) {
  Ast::InterfaceDecl* d = st.arena->make<Ast::InterfaceDecl>();
  d->pos = peek_pos(st);
  expect(st, TokenKind::KW_INTERFACE, "`interface`");
  d->name = expect_ident(st, "interface name");
  expect(st, TokenKind::LBRACE, "'{'");
  d->id = fresh_id(st);
  std::vector<Ast::Sig> sigs;
  for (;;) {
    skip_newlines(st);
    TokenKind k = peek(st);
    if (k == TokenKind::KW_FN) {
      sigs.push_back(parse_sig_head(st));
      // A block after the signature is an error here, because an opening brace does not end a
      // signature line.
      end_of_sig_line(st);
    } else if (k == TokenKind::RBRACE) {
      advance(st);
      break;
    } else if (k == TokenKind::EOF_) {
      fail(st, peek_pos(st), syntax_code, "unexpected end of input inside interface body");
    } else {
      unexpected(st, "a method signature (`fn ...`)");
    }
  }
  d->sigs = st.arena->copy(sigs);
  d->pub = pub;
  return d;
}

// use -> ('use' | 'using') IDENT { '/' IDENT } end
const Ast::UseDecl* parse_use_decl(State& st, bool using_) {
  // Both keywords lead here and are skipped unread, so the caller passes which one it was. `use
  // a/b` gives the path [a, b].
  Ast::UseDecl* u = st.arena->make<Ast::UseDecl>();
  u->pos = peek_pos(st);
  u->id = fresh_id(st);
  advance(st);
  std::vector<Str> path;
  path.push_back(expect_ident(st, "module name"));
  while (accept(st, TokenKind::SLASH)) path.push_back(expect_ident(st, "module path segment"));
  end_of_stmt(st);
  u->path = st.arena->copy(path);
  u->using_ = using_;
  return u;
}

// Called with the cursor on `type`: a name followed by `=` starts a union, while the record form
// has a brace there.
bool looks_like_union(const State& st) {
  return tok_at(st, st.cursor + 1).kind == TokenKind::IDENT &&
         tok_at(st, st.cursor + 2).kind == TokenKind::EQ;
}

Ast::Decl class_decl(const Ast::ClassDecl* c) {
  Ast::Decl d{};
  d.kind = Ast::DeclKind::Class;
  d.class_ = c;
  return d;
}

Ast::Decl fn_decl(State& st, bool pub) {
  // Decl holds a pointer, so the method is placed in the arena and not on this stack frame.
  Ast::Method* m = st.arena->make<Ast::Method>();
  *m = parse_method(st, pub, false);
  Ast::Decl d{};
  d.kind = Ast::DeclKind::Fn;
  d.fn = m;
  return d;
}

Ast::Decl type_decl(State& st, bool pub) {
  Ast::Decl d{};
  if (looks_like_union(st)) {
    d.kind = Ast::DeclKind::Union;
    d.union_ = parse_union_decl(st, pub);
    return d;
  }
  return class_decl(parse_class_or_type(st, pub, TypeAnnotations{}));
}

Ast::Decl interface_decl(State& st, bool pub) {
  Ast::Decl d{};
  d.kind = Ast::DeclKind::Interface;
  d.interface = parse_interface(st, pub);
  return d;
}

// decl -> one top-level declaration (see the dispatch below)
Ast::Decl parse_decl(State& st) {
  // Each path either consumes at least one token or throws, which parse_program needs in order to
  // make progress. `t` refers into the token buffer, so its fields are read before anything moves
  // the cursor.
  const Lexer::Token& t = cur(st);
  switch (t.kind) {
    case TokenKind::KW_TYPE: return type_decl(st, false);
    case TokenKind::KW_CLASS: return class_decl(parse_class_or_type(st, false, TypeAnnotations{}));
    case TokenKind::KW_INTERFACE: return interface_decl(st, false);
    case TokenKind::KW_FN: return fn_decl(st, false);
    case TokenKind::KW_USE:
    case TokenKind::KW_USING: {
      Ast::Decl d{};
      d.kind = Ast::DeclKind::Use;
      d.use = parse_use_decl(st, t.kind == TokenKind::KW_USING);
      return d;
    }
    case TokenKind::KW_CONST: {
      Ast::ConstDecl* c = st.arena->make<Ast::ConstDecl>();
      *c = parse_const_decl(st);
      Ast::Decl d{};
      d.kind = Ast::DeclKind::Const;
      d.const_ = c;
      return d;
    }
    case TokenKind::KW_TYPEDEF: return class_decl(parse_record_decl(st, false));
    case TokenKind::KW_PUB: {
      // `pub` accepts fewer forms than the outer switch: constants, imports and annotations cannot
      // follow it.
      advance(st);
      switch (peek(st)) {
        case TokenKind::KW_TYPEDEF: return class_decl(parse_record_decl(st, true));
        case TokenKind::KW_TYPE: return type_decl(st, true);
        case TokenKind::KW_CLASS: return class_decl(parse_class_or_type(st, true, TypeAnnotations{}));
        case TokenKind::KW_INTERFACE: return interface_decl(st, true);
        case TokenKind::KW_FN: return fn_decl(st, true);
        default: unexpected(st, "`type`, `class`, `interface`, or `fn` after `pub`");
      }
    }
    case TokenKind::KW_INLINE: {
      // Saved before advancing so that the message points at `inline` and not at `fn`.
      Pos pos = peek_pos(st);
      advance(st);
      if (peek(st) == TokenKind::KW_FN)
        fail(st, pos, inline_fn_code,
             "`inline fn` is rejected \xE2\x80\x94 optimization is the compiler's job (const values "
             "are the adopted half of this row)");
      unexpected(st, "`fn` after `inline`");
    }
    case TokenKind::AT: {
      TypeAnnotations anns = parse_type_annotations(st);
      skip_newlines(st);
      if (peek(st) == TokenKind::KW_TYPE || peek(st) == TokenKind::KW_CLASS)
        return class_decl(parse_class_or_type(st, false, anns));
      unexpected(st, "`type` or `class` after annotation");
    }
    case TokenKind::IDENT:
      // Rejected words get their specific reason. The error is already recorded, so ParseError is
      // thrown directly; going through fail would add a second message for the same token.
      if (const char* why = doctrine_reject_reason(t.text())) {
        reject_doctrine_word(st, tok_pos(t), t.text(), why);
        throw ParseError{};
      }
      [[fallthrough]];
    default: unexpected(st, "a top-level declaration (type/class/interface/fn/@annotation)");
  }
}

}  // namespace

// program -> { NEWLINE } { decl { NEWLINE } } EOF
Ast::Program parse_program(State& st) {
  std::vector<Ast::Decl> decls;
  for (;;) {
    skip_newlines(st);
    if (at_end(st)) break;
    // Each declaration has its own handler, so one bad declaration costs just itself. TooDeep
    // leaves the loop instead, and the declarations finished before it stay in the result.
    try {
      decls.push_back(parse_decl(st));
    } catch (const ParseError&) {
      sync_to_next_top_level(st);
    } catch (const TooDeep&) {
      break;
    }
    // Tokens behind the cursor are given back after each declaration, failed ones included, which
    // keeps memory low on large files. Here the cursor keeps its value, unlike in the stream case
    // below.
    if (st.list) st.list->release_before(size_t(st.cursor));
    // Dropping shifts the buffer, so the cursor moves back by the number of tokens removed: at 120
    // with 100 dropped it becomes 20.
    if (st.stream) {
      // No parse step reads back across a declaration.
      st.cursor -= int(st.stream->drop(size_t(st.cursor)));
      // The token at the new cursor has to be present before the pointer and count are reloaded,
      // since the next loop step reads it.
      st.stream->fill(size_t(st.cursor));
      st.tokens = st.stream->data();
      st.count = int(st.stream->size());
    }
  }
  Ast::Program prog;
  prog.decls = st.arena->copy(decls);
  prog.id_limit = st.next_id;
  return prog;
}

}  // namespace Parser
