// lexer.cpp — The main lexing loop: numbers, quoted and raw text with
// interpolation segments, directives, punctuation and line ends.
#include "lexer/lexer.h"
#include "lexer/preprocess.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

namespace Lexer {

namespace {

// Working state of one tokenize call. Columns are computed from the offset of
// the current line's start: col = off - line_start + 1. For a body lexed at a
// file position (tokenize_at) line_start begins negative so the first line's
// columns continue from the starting column.
struct State {
  const char* s;
  size_t n;
  size_t off = 0;
  int line = 1;
  int64_t line_start = 0;
  std::vector<Token> out;
  Store& store;  // decoded texts and part arrays
  Diag::Collector& diag;
  const std::string& path;
  bool saw_directive = false;
  // The kind of the last token emitted so far (NEWLINE suppression), or
  // EOF_ when there is none yet; `out` may have been flushed since.
  TokenKind last = TokenKind::EOF_;
  bool any = false;
  // Streaming: when set, full batches of `out` go through the preprocessor
  // to this sink and `out` is emptied.
  Preproc* pp = nullptr;
  const TokenSink* sink = nullptr;
  bool eof_emitted = false;

  State(std::string_view src, Store& st, Diag::Collector& d, const std::string& p)
      : s(src.data()), n(src.size()), store(st), diag(d), path(p) {}

  int col() const { return int(int64_t(off) - line_start + 1); }
  bool at_end() const { return off >= n; }
  // The byte k ahead, or -1 past the end.
  int peek_at(size_t k) const { return off + k < n ? (unsigned char)s[off + k] : -1; }
  int peek() const { return peek_at(0); }
  // Consumes one byte, keeping line and column right.
  unsigned char advance() {
    unsigned char c = (unsigned char)s[off++];
    if (c == '\n') {
      ++line;
      line_start = int64_t(off);
    }
    return c;
  }
  void error(const char* code, int l, int c, std::string msg) {
    diag.add(Diag::error(code, path, l, c, std::move(msg)));
  }
};

constexpr size_t batch_size = 4096;

// Hands the tokens lexed so far to the sink (streaming mode only); the
// payloads they view are released with them. Until the first directive the
// preprocessor keeps every token, so it only sees tokens from there on.
void flush(State& st) {
  if (st.saw_directive) {
    size_t kept = 0;  // compacted in place, as in preprocess
    for (size_t i = 0; i < st.out.size(); ++i) {
      if (!st.pp->feed(st.out[i])) continue;
      if (kept != i) st.out[kept] = st.out[i];
      ++kept;
    }
    st.out.resize(kept);
  }
  if (!st.out.empty()) (*st.sink)(st.out);
  st.out.clear();
  st.store.clear();
}

// A new token slot at the end of `out`; st.out.back() is that token until the
// next call. In streaming mode it may flush, releasing the store: a token's
// payload is stored only after its slot is made.
[[gnu::always_inline]] inline Token& new_token(State& st, TokenKind k) {
  if (st.sink && st.out.size() >= batch_size) flush(st);
  st.last = k;
  st.any = true;
  Token& t = st.out.emplace_back();
  t.kind = k;
  return t;
}

[[gnu::always_inline]] inline void emit(State& st, TokenKind k, int line, int col) {
  Token& t = new_token(st, k);
  t.line = line;
  t.col = col;
}

// Reads identifier-continuation bytes from the current offset.
struct IdentTable {
  bool cont[256];
  constexpr IdentTable() : cont() {
    for (int c = 0; c < 256; ++c) cont[c] = is_ident_cont((unsigned char)c);
  }
};
constexpr IdentTable ident_table;

std::string_view read_ident_chars(State& st) {
  const char* s = st.s;
  size_t b = st.off, i = st.off, n = st.n;
  while (i < n && ident_table.cont[(unsigned char)s[i]]) ++i;
  st.off = i;
  return std::string_view(s + b, i - b);
}

// The raw body of an interpolation, read just after its opening brace; the
// first closing brace at depth 0 is consumed and not part of the body. Quoted
// text inside is passed whole so braces in it do not count. The body is a
// view of the text being lexed.
std::string_view read_interp_expr(State& st) {
  size_t b = st.off;
  int depth = 0;
  while (!st.at_end()) {
    unsigned char c = (unsigned char)st.s[st.off];
    if (c == '{') {
      ++depth;
      st.advance();
    } else if (c == '}') {
      size_t e = st.off;
      st.advance();
      if (depth == 0) return std::string_view(st.s + b, e - b);
      --depth;
    } else if (c == '"' || c == '\'') {
      st.advance();
      while (!st.at_end()) {
        unsigned char q = st.advance();
        if (q == c) break;
        if (q == '\\' && !st.at_end()) st.advance();
      }
    } else {
      st.advance();
    }
  }
  return std::string_view(st.s + b, st.off - b);
}

struct PartsBuilder {
  std::vector<PartDraft> parts;
  std::string buf;
  int line, col;  // where buf's source began
  void start(const State& st) {
    line = st.line;
    col = st.col();
  }
  void flush_text() {
    PartDraft& p = parts.emplace_back();
    p.kind = PartKind::TEXT;
    p.text = std::move(buf);
    p.line = line;
    p.col = col;
    buf.clear();
  }
  void push_segment(PartKind k, std::string_view body, int l, int c) {
    PartDraft& p = parts.emplace_back();
    p.kind = k;
    p.body = body;
    p.line = l;
    p.col = c;
  }
};

void emit_text(State& st, const std::vector<PartDraft>& parts, int line, int col) {
  bool plain = parts.empty() || (parts.size() == 1 && parts[0].kind == PartKind::TEXT);
  Token& t = new_token(st, plain ? TokenKind::STR : TokenKind::INTERP_STR);
  t.line = line;
  t.col = col;
  if (plain) {
    std::string_view v = parts.empty() ? std::string_view() : st.store.copy(parts[0].text);
    t.str = v.data();
    t.len = uint32_t(v.size());
    return;
  }
  InterpPart* out = static_cast<InterpPart*>(
      st.store.alloc(sizeof(InterpPart) * parts.size(), alignof(InterpPart)));
  for (size_t i = 0; i < parts.size(); ++i) {
    const PartDraft& d = parts[i];
    std::string_view v = d.kind == PartKind::TEXT ? st.store.copy(d.text) : d.body;
    out[i] = InterpPart{d.kind, d.line, d.col, uint32_t(v.size()), v.data()};
  }
  t.part = out;
  t.len = uint32_t(parts.size());
}

// Quoted text opened by q ('"' or '\'') at (line, col); the quote is consumed.
void lex_quoted(State& st, unsigned char q, int line, int col) {
  // The common literal holds no escape, segment or line break: its token
  // views the source.
  for (size_t i = st.off; i < st.n; ++i) {
    unsigned char d = (unsigned char)st.s[i];
    if (d == q) {
      Token& t = new_token(st, TokenKind::STR);
      t.line = line;
      t.col = col;
      t.str = st.s + st.off;
      t.len = uint32_t(i - st.off);
      st.off = i + 1;
      return;
    }
    if (d == '\n' || d == '\\' || d == '$') break;
  }
  PartsBuilder pb;
  pb.start(st);
  while (!st.at_end()) {
    unsigned char c = (unsigned char)st.s[st.off];
    if (c == q) {
      st.advance();
      break;
    }
    if (c == '\n') {
      st.error(newline_in_string_code, st.line, st.col(),
               "newline in string literal (use a `...` raw text literal for multi-line text)");
      break;
    }
    if (c == '$' && st.peek_at(1) == '{') {
      pb.flush_text();
      st.advance();
      st.advance();
      int l = st.line, cc = st.col();
      pb.push_segment(PartKind::EXPR, read_interp_expr(st), l, cc);
      pb.start(st);
      continue;
    }
    if (c == '\\') {
      int bl = st.line, bc = st.col();
      st.advance();
      if (st.at_end()) {
        st.error(unterminated_escape_code, bl, bc, "unterminated string escape");
        break;
      }
      unsigned char e = st.advance();
      switch (e) {
        case 'n': pb.buf += '\n'; break;
        case 'r': pb.buf += '\r'; break;
        case 't': pb.buf += '\t'; break;
        case '0': pb.buf += '\0'; break;
        default: pb.buf += char(e); break;  // \\ \" \' and any other byte stand for themselves
      }
      continue;
    }
    // Plain run: copy up to the next byte that needs a decision.
    size_t b = st.off;
    while (st.off < st.n) {
      unsigned char d = (unsigned char)st.s[st.off];
      if (d == q || d == '\n' || d == '\\' || d == '$') break;
      ++st.off;
    }
    if (st.off == b) {  // a '$' not followed by '{'
      st.advance();
      pb.buf += '$';
    } else {
      pb.buf.append(st.s + b, st.off - b);
    }
  }
  pb.flush_text();
  emit_text(st, pb.parts, line, col);
}

// Raw text opened by a backquote at (line, col); the backquote is consumed.
void lex_raw(State& st, int line, int col) {
  PartsBuilder pb;
  pb.start(st);
  for (;;) {
    if (st.at_end()) {
      st.error(unterminated_raw_code, line, col, "unterminated raw text literal");
      break;
    }
    unsigned char c = (unsigned char)st.s[st.off];
    if (c == '`') {
      st.advance();
      break;
    }
    if (c == '$' && st.peek_at(1) == '{') {
      pb.flush_text();
      st.advance();
      st.advance();
      int l = st.line, cc = st.col();
      pb.push_segment(PartKind::EXPR, read_interp_expr(st), l, cc);
      pb.start(st);
      continue;
    }
    if (c == '{' && st.peek_at(1) == '{') {
      pb.flush_text();
      st.advance();
      st.advance();
      int l = st.line, cc = st.col();
      std::string_view body = read_interp_expr(st);
      if (st.peek() == '}')
        st.advance();
      else
        st.error(unterminated_raw_code, line, col, "unterminated raw text literal");
      pb.push_segment(PartKind::ESC, body, l, cc);
      pb.start(st);
      continue;
    }
    pb.buf += char(st.advance());
  }
  pb.flush_text();
  emit_text(st, dedent(std::move(pb.parts)), line, col);
}

// v = v * base + d, wrapping; false when the exact result would pass limit
// (the callers keep the first false: the literal's value has passed it).
static bool add_digit(uint64_t& v, uint64_t base, uint64_t d, uint64_t limit) {
  bool fits = v <= (limit - d) / base;
  v = v * base + d;
  return fits;
}

// An integer literal whose value passes what its form may hold is refused:
// accepted, it would silently stand for another number.
static void emit_int(State& st, int line, int col, uint64_t v, bool over) {
  emit(st, TokenKind::INT, line, col);
  st.out.back().int_val = int64_t(v);
  if (over)
    st.error(int_range_code, line, col,
             "integer literal does not fit in an Int (-9223372036854775808 to "
             "9223372036854775807; a hexadecimal or binary literal may give all 64 bits)");
}

// A number starting at the current digit.
void lex_number(State& st, int line, int col) {
  unsigned char c = (unsigned char)st.s[st.off];
  int p1 = st.peek_at(1), p2 = st.peek_at(2);
  if (c == '0' && (p1 == 'x' || p1 == 'X') && p2 >= 0 && is_hex_digit((unsigned char)p2)) {
    st.off += 2;
    uint64_t v = 0;
    bool over = false;
    for (;;) {
      int d = st.peek();
      if (d >= 0 && is_hex_digit((unsigned char)d)) {
        over |= !add_digit(v, 16, uint64_t(hex_val((unsigned char)d)), UINT64_MAX);
        ++st.off;
      } else if (d == '_' && st.peek_at(1) >= 0 && is_hex_digit((unsigned char)st.peek_at(1))) {
        ++st.off;
      } else {
        break;
      }
    }
    emit_int(st, line, col, v, over);
    return;
  }
  if (c == '0' && (p1 == 'b' || p1 == 'B') && (p2 == '0' || p2 == '1')) {
    st.off += 2;
    uint64_t v = 0;
    bool over = false;
    for (;;) {
      int d = st.peek();
      if (d == '0' || d == '1') {
        over |= !add_digit(v, 2, uint64_t(d - '0'), UINT64_MAX);
        ++st.off;
      } else if (d == '_' && (st.peek_at(1) == '0' || st.peek_at(1) == '1')) {
        ++st.off;
      } else {
        break;
      }
    }
    emit_int(st, line, col, v, over);
    return;
  }
  size_t start = st.off;
  uint64_t v = 0;
  bool over = false;
  bool underscores = false;
  for (;;) {
    int d = st.peek();
    if (d >= 0 && is_digit((unsigned char)d)) {
      over |= !add_digit(v, 10, uint64_t(d - '0'), uint64_t(1) << 63);
      ++st.off;
    } else if (d == '_' && st.peek_at(1) >= 0 && is_digit((unsigned char)st.peek_at(1))) {
      underscores = true;
      ++st.off;
    } else {
      break;
    }
  }
  bool is_float = false;
  if (st.peek() == '.' && st.peek_at(1) >= 0 && is_digit((unsigned char)st.peek_at(1))) {
    is_float = true;
    ++st.off;
    while (st.peek() >= 0 && is_digit((unsigned char)st.peek())) ++st.off;
  }
  int e = st.peek();
  if (e == 'e' || e == 'E') {
    int a = st.peek_at(1);
    size_t skip = 0;
    if (a >= 0 && is_digit((unsigned char)a))
      skip = 1;
    else if ((a == '+' || a == '-') && st.peek_at(2) >= 0 && is_digit((unsigned char)st.peek_at(2)))
      skip = 2;
    if (skip) {
      is_float = true;
      st.off += skip;
      while (st.peek() >= 0 && is_digit((unsigned char)st.peek())) ++st.off;
    }
  }
  if (!is_float) {
    emit_int(st, line, col, v, over);
    return;
  }
  std::string text;
  text.reserve(st.off - start);
  for (size_t i = start; i < st.off; ++i)
    if (!underscores || st.s[i] != '_') text += st.s[i];
  emit(st, TokenKind::FLOAT, line, col);
  st.out.back().float_val = strtod(text.c_str(), nullptr);
}

void lex_directive(State& st, int line, int col) {
  st.advance();  // '#'
  std::string_view name;
  int c = st.peek();
  if (c >= 0 && is_ident_start((unsigned char)c)) name = read_ident_chars(st);
  if (name == "if") {
    emit(st, TokenKind::HASH_IF, line, col);
  } else if (name == "else") {
    emit(st, TokenKind::HASH_ELSE, line, col);
  } else if (name == "end") {
    emit(st, TokenKind::HASH_END, line, col);
  } else {
    std::string msg = "unknown directive `#";
    msg.append(name);
    msg += "` \xE2\x80\x94 the build-flag directives are #if <flag>, #else, #end";
    st.error(directive_code, line, col, std::move(msg));
    return;
  }
  st.saw_directive = true;
}

void unknown_char(State& st, unsigned char c, int line, int col) {
  std::string msg = "unknown character '";
  msg += char(c);
  msg += '\'';
  st.error(unknown_char_code, line, col, std::move(msg));
}

// Lexes the tokens that start before byte `stop` (or the text's end); the
// end of the text emits EOF_ once. Every token takes at least one byte, so
// this adds at most stop - off + 1 tokens.
void run(State& st, size_t stop = SIZE_MAX) {
  if (stop > st.n) stop = st.n;
  while (st.off < stop) {
    unsigned char c = (unsigned char)st.s[st.off];
    int line = st.line;
    int col = st.col();
    switch (c) {
      case '\n': {
        st.advance();
        if (!st.any || (st.last != TokenKind::NEWLINE && st.last != TokenKind::DOTDOT))
          emit(st, TokenKind::NEWLINE, line, col);
        break;
      }
      case ' ': case '\t': case '\r': {
        // Indentation and spacing come in runs.
        size_t i = st.off + 1;
        while (i < st.n && (st.s[i] == ' ' || st.s[i] == '\t' || st.s[i] == '\r')) ++i;
        st.off = i;
        break;
      }
      case '"': case '\'':
        st.advance();
        lex_quoted(st, c, line, col);
        break;
      case '`':
        st.advance();
        lex_raw(st, line, col);
        break;
      case '#':
        lex_directive(st, line, col);
        break;
      case '-': {
        int d = st.peek_at(1);
        if (d == '-') {  // comment to the end of the line
          const void* nl = memchr(st.s + st.off, '\n', st.n - st.off);
          st.off = nl ? size_t((const char*)nl - st.s) : st.n;
        } else if (d == '>') {
          st.off += 2;
          emit(st, TokenKind::ARROW, line, col);
        } else if (d == '=') {
          st.off += 2;
          emit(st, TokenKind::MINUSEQ, line, col);
        } else {
          ++st.off;
          emit(st, TokenKind::DASH, line, col);
        }
        break;
      }
      case '!':
        if (st.peek_at(1) == '=') {
          st.off += 2;
          emit(st, TokenKind::NOTEQ, line, col);
        } else {
          ++st.off;
          unknown_char(st, c, line, col);
        }
        break;
#define KS_TWO(ch, second, two, one)                  \
  case ch:                                            \
    if (st.peek_at(1) == second) {                    \
      st.off += 2;                                    \
      emit(st, TokenKind::two, line, col);            \
    } else {                                          \
      ++st.off;                                       \
      emit(st, TokenKind::one, line, col);            \
    }                                                 \
    break;
      KS_TWO('%', '=', PERCENTEQ, PERCENT)
      KS_TWO('*', '=', STAREQ, STAR)
      KS_TWO('+', '=', PLUSEQ, PLUS)
      KS_TWO('.', '.', DOTDOT, DOT)
      KS_TWO('/', '=', SLASHEQ, SLASH)
#undef KS_TWO
#define KS_THREE(ch, s1, k1, s2, k2, one)             \
  case ch: {                                          \
    int d = st.peek_at(1);                            \
    if (d == s1) {                                    \
      st.off += 2;                                    \
      emit(st, TokenKind::k1, line, col);             \
    } else if (d == s2) {                             \
      st.off += 2;                                    \
      emit(st, TokenKind::k2, line, col);             \
    } else {                                          \
      ++st.off;                                       \
      emit(st, TokenKind::one, line, col);            \
    }                                                 \
    break;                                            \
  }
      KS_THREE('<', '<', SHL, '=', LTEQ, LT)
      KS_THREE('=', '=', EQEQ, '>', FAT_ARROW, EQ)
      KS_THREE('>', '>', SHR, '=', GTEQ, GT)
#undef KS_THREE
#define KS_ONE(ch, kind)                   \
  case ch:                                 \
    ++st.off;                              \
    emit(st, TokenKind::kind, line, col);  \
    break;
      KS_ONE('&', AMP)
      KS_ONE('(', LPAREN)
      KS_ONE(')', RPAREN)
      KS_ONE(',', COMMA)
      KS_ONE(':', COLON)
      KS_ONE(';', SEMICOLON)
      KS_ONE('?', QUESTION)
      KS_ONE('@', AT)
      KS_ONE('[', LBRACKET)
      KS_ONE(']', RBRACKET)
      KS_ONE('^', CARET)
      KS_ONE('{', LBRACE)
      KS_ONE('|', PIPE)
      KS_ONE('}', RBRACE)
#undef KS_ONE
      default:
        if (is_digit(c)) {
          lex_number(st, line, col);
        } else if (is_ident_start(c)) {
          std::string_view text = read_ident_chars(st);
          TokenKind k;
          if (keyword_kind(text, &k)) {
            emit(st, k, line, col);
          } else {
            emit(st, TokenKind::IDENT, line, col);
            st.out.back().str = text.data();
            st.out.back().len = uint32_t(text.size());
          }
        } else {
          ++st.off;
          unknown_char(st, c, line, col);
        }
        break;
    }
  }
  if (st.off >= st.n && !st.eof_emitted) {
    emit(st, TokenKind::EOF_, st.line, st.col());
    st.eof_emitted = true;
  }
}

// The build-flag set; see add_define. Written only by the driver before any
// lexing (and by tests between cases), read by the preprocessor.
std::unordered_set<std::string> defines;

}  // namespace

TokenList tokenize_at(Diag::Collector& diag, const std::string& path, std::string_view src,
                      int line, int col) {
  TokenList list;
  State st(src, list.store, diag, path);
  st.line = line;
  st.line_start = -int64_t(col - 1);
  // Reserving generously costs address space only: pages never touched are
  // never faulted in, and a reallocation would copy every token.
  // The cap keeps one request for a huge file within what the system grants.
  // Ordinary code has about three tokens in eight bytes.
  st.out.reserve(std::min<size_t>(src.size() / 2 + 4, size_t(64) << 20));
  run(st);
  if (st.saw_directive) preprocess(diag, path, st.out);
  list.toks = std::move(st.out);
  return list;
}

void tokenize_each(Diag::Collector& diag, const std::string& path, std::string_view src,
                   const TokenSink& sink) {
  Store store;
  State st(src, store, diag, path);
  Preproc pp(diag, path);
  st.pp = &pp;
  st.sink = &sink;
  st.out.reserve(batch_size + 1);
  run(st);
  flush(st);
  pp.finish();
}

struct Stream::Impl {
  Store store;
  Preproc pp;
  State st;
  // Window storage outgrown since the last drop: readers may still hold
  // tokens in it.
  std::vector<std::vector<Token>> old;
  size_t kept = 0;
  int64_t body_bytes = 0;
  bool done = false;

  Impl(Diag::Collector& diag, const std::string& path, std::string_view src)
      : pp(diag, path), st(src, store, diag, path) {}
};

namespace {
// Source bytes lexed per turn of Stream::fill: large enough to amortise the
// turn, small enough for its tokens to stay in cache.
constexpr size_t stream_bytes = 8 * 1024;
}  // namespace

Stream::Stream(Diag::Collector& diag, const std::string& path, std::string_view src)
    : impl_(new Impl(diag, path, src)) {}

Stream::~Stream() { delete impl_; }

void Stream::fill(size_t index) {
  Impl& m = *impl_;
  State& st = m.st;
  while (!m.done && st.out.size() <= index) {
    size_t stop = st.n - st.off > stream_bytes ? st.off + stream_bytes : st.n;
    // Room for the whole turn first: tokens never move while a reader
    // may hold them, so outgrown storage is kept until the next drop.
    size_t room = st.out.size() + (stop - st.off) + 1;
    if (st.out.capacity() < room) {
      std::vector<Token> bigger;
      bigger.reserve(std::max(room, 2 * st.out.capacity()));
      bigger.assign(st.out.begin(), st.out.end());
      m.old.push_back(std::move(st.out));
      st.out = std::move(bigger);
    }
    size_t from = st.out.size();
    run(st, stop);
    if (st.saw_directive) {
      size_t kept = from;  // compacted in place, as in preprocess
      for (size_t i = from; i < st.out.size(); ++i) {
        if (!m.pp.feed(st.out[i])) continue;
        if (kept != i) st.out[kept] = st.out[i];
        ++kept;
      }
      st.out.resize(kept);
    }
    for (size_t i = from; i < st.out.size(); ++i)
      for (const InterpPart& p : st.out[i].parts()) m.body_bytes += int64_t(p.len);
    m.kept += st.out.size() - from;
    if (st.eof_emitted) {
      if (st.saw_directive) m.pp.finish();
      m.done = true;
    }
  }
}

bool Stream::done() const { return impl_->done; }
const Token* Stream::data() const { return impl_->st.out.data(); }
size_t Stream::size() const { return impl_->st.out.size(); }
size_t Stream::kept() const { return impl_->kept; }
int64_t Stream::body_bytes() const { return impl_->body_bytes; }

size_t Stream::drop(size_t n) {
  std::vector<Token>& out = impl_->st.out;
  impl_->old.clear();
  n = std::min(n, out.size());
  if ((out.size() - n) * 8 > n) return 0;
  out.erase(out.begin(), out.begin() + std::ptrdiff_t(n));
  return n;
}

void Stream::skip_rest() {
  while (!done()) {
    drop(size());
    fill(size());
  }
}

TokenList tokenize(Diag::Collector& diag, const std::string& path, std::string_view src) {
  return tokenize_at(diag, path, src, 1, 1);
}

namespace {
// The one fixed-length compare of keyword_kind; the compiler turns it into a
// load or two.
template <size_t N>
[[gnu::always_inline]] inline bool kw_is(const char* p, const char (&w)[N], TokenKind k, TokenKind* out) {
  if (std::memcmp(p, w, N - 1) != 0) return false;
  *out = k;
  return true;
}
}  // namespace

bool keyword_kind(std::string_view t, TokenKind* out) {
  // By length, then first byte (and second where two share it), then one
  // compare: keywords are 2 to 9 bytes.
  const char* p = t.data();
  switch (t.size()) {
    case 2:
      switch (p[0]) {
        case 'a': return kw_is(p, "as", TokenKind::KW_AS, out);
        case 'd': return kw_is(p, "do", TokenKind::KW_DO, out);
        case 'f': return kw_is(p, "fn", TokenKind::KW_FN, out);
        case 'i':
          switch (p[1]) {
            case 'f': return kw_is(p, "if", TokenKind::KW_IF, out);
            case 'n': return kw_is(p, "in", TokenKind::KW_IN, out);
            default: return false;
          }
        case 'o': return kw_is(p, "or", TokenKind::KW_OR, out);
        default: return false;
      }
    case 3:
      switch (p[0]) {
        case 'a': return kw_is(p, "and", TokenKind::KW_AND, out);
        case 'f': return kw_is(p, "for", TokenKind::KW_FOR, out);
        case 'l': return kw_is(p, "let", TokenKind::KW_LET, out);
        case 'm': return kw_is(p, "mut", TokenKind::KW_MUT, out);
        case 'n':
          switch (p[1]) {
            case 'o': return kw_is(p, "not", TokenKind::KW_NOT, out);
            case 'i': return kw_is(p, "nil", TokenKind::KW_NIL, out);
            default: return false;
          }
        case 'p': return kw_is(p, "pub", TokenKind::KW_PUB, out);
        case 't': return kw_is(p, "try", TokenKind::KW_TRY, out);
        case 'u': return kw_is(p, "use", TokenKind::KW_USE, out);
        default: return false;
      }
    case 4:
      switch (p[0]) {
        case 'c': return kw_is(p, "case", TokenKind::KW_CASE, out);
        case 'e': return kw_is(p, "else", TokenKind::KW_ELSE, out);
        case 't':
          switch (p[1]) {
            case 'y': return kw_is(p, "type", TokenKind::KW_TYPE, out);
            case 'a': return kw_is(p, "take", TokenKind::KW_TAKE, out);
            case 'r': return kw_is(p, "true", TokenKind::KW_TRUE, out);
            default: return false;
          }
        default: return false;
      }
    case 5:
      switch (p[0]) {
        case 'b': return kw_is(p, "break", TokenKind::KW_BREAK, out);
        case 'c':
          switch (p[1]) {
            case 'l': return kw_is(p, "class", TokenKind::KW_CLASS, out);
            case 'o': return kw_is(p, "const", TokenKind::KW_CONST, out);
            case 'a': return kw_is(p, "catch", TokenKind::KW_CATCH, out);
            default: return false;
          }
        case 'f': return kw_is(p, "false", TokenKind::KW_FALSE, out);
        case 's': return kw_is(p, "spawn", TokenKind::KW_SPAWN, out);
        case 'u': return kw_is(p, "using", TokenKind::KW_USING, out);
        case 'w': return kw_is(p, "while", TokenKind::KW_WHILE, out);
        default: return false;
      }
    case 6:
      switch (p[0]) {
        case 'I': return kw_is(p, "INSERT", TokenKind::KW_INSERT, out);
        case 'S': return kw_is(p, "SELECT", TokenKind::KW_SELECT, out);
        case 'i': return kw_is(p, "inline", TokenKind::KW_INLINE, out);
        case 'r': return kw_is(p, "return", TokenKind::KW_RETURN, out);
        case 's': return kw_is(p, "switch", TokenKind::KW_SWITCH, out);
        default: return false;
      }
    case 7:
      switch (p[0]) {
        case 'd': return kw_is(p, "default", TokenKind::KW_DEFAULT, out);
        case 't': return kw_is(p, "typedef", TokenKind::KW_TYPEDEF, out);
        default: return false;
      }
    case 8:
      switch (p[0]) {
        case 'c': return kw_is(p, "continue", TokenKind::KW_CONTINUE, out);
        default: return false;
      }
    case 9:
      switch (p[0]) {
        case 'i': return kw_is(p, "interface", TokenKind::KW_INTERFACE, out);
        default: return false;
      }
    default:
      return false;
  }
}

void add_define(const std::string& name) { defines.insert(name); }
bool is_defined(std::string_view name) { return defines.count(std::string(name)) != 0; }
void reset_defines() { defines.clear(); }

}  // namespace Lexer
