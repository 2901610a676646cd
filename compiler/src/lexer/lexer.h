// lexer.h — Turns the source text of one file into tokens, each with the line
// and column of its first byte, then runs the build-flag preprocessor over
// them (#if FLAG / #else / #end). Lexical errors are diagnostics; lexing always
// goes on and always ends with one EOF_ token. The lexer does not parse
// interpolation bodies: it hands their raw text to the parser together with the
// file position where that text starts, so nodes parsed from a segment carry
// true file positions (see `tokenize_at`).
//
// Design: one flat pass over the bytes with a hand-written switch; tokens are
// small trivially copyable values in one vector, and their payloads are
// views: identifiers and plain texts into the source, decoded texts and part
// arrays into one store per list, so lexing allocates almost nothing per
// token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.h"

namespace Lexer {

// Token kinds in their fixed order: 0-78 carry no value, 79-83 carry one.
// The end-of-input kind is EOF_ (EOF is a C library macro); it prints "EOF".
enum class TokenKind : uint8_t {
  KW_TYPE, KW_CLASS, KW_INTERFACE, KW_FN, KW_LET, KW_MUT, KW_TAKE, KW_RETURN,
  KW_IF, KW_ELSE, KW_WHILE, KW_FOR, KW_IN, KW_TRUE, KW_FALSE, KW_USE,
  KW_SPAWN, KW_USING, KW_PUB, KW_BREAK, KW_CONTINUE, KW_DO, KW_CONST, KW_AND,
  KW_OR, KW_NOT, KW_INLINE, KW_SWITCH, KW_CASE, KW_DEFAULT, KW_TRY, KW_CATCH,
  KW_NIL, KW_AS, KW_TYPEDEF, KW_INSERT, KW_SELECT,                 // 0-36
  LBRACE, RBRACE, LPAREN, RPAREN, LBRACKET, RBRACKET,              // 37-42
  COMMA, SEMICOLON, COLON, DOT, DOTDOT, QUESTION, AT,              // 43-49
  PIPE, ARROW, FAT_ARROW,                                          // 50-52
  DASH, PLUS, STAR, SLASH, PERCENT, EQ,                            // 53-58
  EQEQ, NOTEQ, LT, LTEQ, GT, GTEQ,                                 // 59-64
  PLUSEQ, MINUSEQ, STAREQ, SLASHEQ, PERCENTEQ,                     // 65-69
  AMP, CARET, SHL, SHR,                                            // 70-73
  HASH_IF, HASH_ELSE, HASH_END,                                    // 74-76
  NEWLINE,                                                         // 77
  EOF_,                                                            // 78
  IDENT, INT, FLOAT, STR, INTERP_STR,                              // 79-83
};
inline constexpr int kind_count = 84;

enum class PartKind : uint8_t { TEXT, EXPR, ESC };

// One piece of an interpolated text. For EXPR and ESC, `text` is the raw
// source of the segment body (between "${" / "{{" and the closing brace) and
// line/col are the file position of the body's first byte, i.e. the byte
// after the opening "${" or "{{". For TEXT, `text` is the literal text after
// escapes (quoted) or margin stripping (raw) and line/col are where the part's
// source began. The bytes are a view: into the lexed text (segment bodies
// always are, so nested segments never copy their source) or into the
// token list's store.
struct InterpPart {
  PartKind kind = PartKind::TEXT;
  int32_t line = 1;
  int32_t col = 1;
  uint32_t len = 0;
  const char* ptr = nullptr;
  std::string_view text() const { return std::string_view(ptr ? ptr : "", len); }
};

// A read-only run of interpolation parts.
struct Parts {
  const InterpPart* ptr = nullptr;
  uint32_t len = 0;
  const InterpPart* begin() const { return ptr; }
  const InterpPart* end() const { return ptr + len; }
  size_t size() const { return len; }
  bool empty() const { return len == 0; }
  const InterpPart& operator[](size_t i) const { return ptr[i]; }
};

// A token: 24 trivially copyable bytes. Payloads are views, never owned:
// identifiers point into the lexed text, decoded texts and part arrays into
// the list's store. Only the payload of the token's kind is meaningful:
//   IDENT      text() (the name)
//   INT        int_val (decimal and prefixed literals accumulate in uint64_t
//              with wrap-around; the bits are stored as int64_t)
//   FLOAT      float_val (nearest double; 1e999 is infinity)
//   STR        text() (escapes resolved / margin stripped; may hold NUL bytes)
//   INTERP_STR parts() (in source order)
struct Token {
  union {  // one payload word
    int64_t int_val = 0;
    double float_val;
    const char* str;          // IDENT, STR: the first byte (len bytes)
    const InterpPart* part;   // INTERP_STR: the first part (len parts)
  };
  int32_t line = 1;  // from 1
  int32_t col = 1;   // from 1, in bytes
  uint32_t len = 0;  // IDENT, STR: bytes; INTERP_STR: parts
  TokenKind kind = TokenKind::EOF_;

  // Empty for kinds without text.
  std::string_view text() const {
    return kind == TokenKind::IDENT || kind == TokenKind::STR ? std::string_view(str ? str : "", len)
                                                              : std::string_view();
  }
  // Empty for kinds other than INTERP_STR.
  Parts parts() const { return kind == TokenKind::INTERP_STR ? Parts{part, len} : Parts{}; }
};

// Stable storage for the bytes and part arrays tokens view: bump allocation
// in blocks that never move, released together.
class Store {
 public:
  Store() = default;
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  void* alloc(size_t size, size_t align);
  // A copy of `s` (the empty text needs no storage).
  std::string_view copy(std::string_view s);
  // Releases everything handed out.
  void clear();

 private:
  std::vector<char*> blocks_;  // from operator new
  char* cur_ = nullptr;
  size_t left_ = 0;
};

// The tokens of one text, ending with EOF_, and the store their payloads
// live in. Payloads may also view the lexed text itself, which must outlive
// the list.
struct TokenList {
  std::vector<Token> toks;
  Store store;

  // Gives the memory of the tokens before `index` back to the system, in
  // whole pages: a reader that is done with them (the parser, one
  // declaration after the other) keeps only the rest resident. Those tokens
  // must not be read again; their payloads stay valid.
  void release_before(size_t index);
  size_t released = 0;  // tokens before this index are released

  size_t size() const { return toks.size(); }
  bool empty() const { return toks.empty(); }
  const Token* data() const { return toks.data(); }
  const Token& operator[](size_t i) const { return toks[i]; }
  const Token& back() const { return toks.back(); }
  const Token* begin() const { return toks.data(); }
  const Token* end() const { return toks.data() + toks.size(); }
};

// Diagnostic codes of the lexer and the preprocessor.
// "x ! y" or a stray "$": unknown character
inline constexpr const char* unknown_char_code = "KS-E001";
// a backslash as the last byte of the file inside "...": unterminated escape
inline constexpr const char* unterminated_escape_code = "KS-E002";
// "#ifdef x", "#else" with no "#if": directive errors (lexer and preprocessor)
inline constexpr const char* directive_code = "KS-E003";
// "`abc" with no closing backquote: unterminated raw text
inline constexpr const char* unterminated_raw_code = "KS-E004";
// "abc<newline>": a newline inside a quoted literal
inline constexpr const char* newline_in_string_code = "KS-E005";
// "99999999999999999999" or a 17-digit hex literal: an integer literal past
// 64 bits (a decimal one may reach 2^63, the magnitude of the least Int)
inline constexpr const char* int_range_code = "KS-E006";

// Lexes one file and preprocesses the tokens; the list ends with EOF_.
// Payloads view `src`, which must outlive the list.
TokenList tokenize(Diag::Collector& diag, const std::string& path, std::string_view src);

// As tokenize, but positions count as if `src` started at (line, col) of the
// file: used for the body of an interpolation segment, with the part's
// line/col, so its tokens and diagnostics carry true file positions.
TokenList tokenize_at(Diag::Collector& diag, const std::string& path, std::string_view src,
                      int line, int col);

// As tokenize, but hands the preprocessed tokens to `sink` in batches of a
// few thousand, in order, the last batch ending with EOF_; the batch and the
// payloads it views are only valid during the call. Memory stays small
// however large the file (used by the token dump).
using TokenSink = std::function<void(const std::vector<Token>& batch)>;
void tokenize_each(Diag::Collector& diag, const std::string& path, std::string_view src,
                   const TokenSink& sink);

// Lexes and preprocesses one text on demand, for a reader that moves through
// it once (the parser): the tokens lexed and not yet dropped sit in one
// window, so memory follows the largest stretch the reader holds at once,
// not the file. Diagnostics are those of tokenize, added as the text is lexed.
// Payloads view `src` and the stream's store; both outlive every token read.
class Stream {
 public:
  Stream(Diag::Collector& diag, const std::string& path, std::string_view src);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Lexes until the window holds more than `index` tokens or the text is
  // done; a done window ends with EOF_.
  void fill(size_t index);
  bool done() const;
  const Token* data() const;
  size_t size() const;
  // Says the reader is done with the first `n` tokens of the window and
  // returns how many of them were removed (the token at n is then at n
  // minus that). Removal waits until it moves an eighth of what it frees
  // at most.
  // Until this call every token the window held stays readable where it
  // was read, also when the window has grown since (its old storage is
  // kept until here).
  size_t drop(size_t n);
  // Lexes the rest of the text for its diagnostics, keeping no tokens.
  void skip_rest();
  // Tokens kept so far, and bytes of interpolation bodies among them.
  size_t kept() const;
  int64_t body_bytes() const;

 private:
  struct Impl;
  Impl* impl_;  // owned
};

// Removes directives and the tokens of inactive regions (build flags).
void preprocess(Diag::Collector& diag, const std::string& path, std::vector<Token>& toks);

// The keyword kind of an identifier's whole text; false when it is none.
bool keyword_kind(std::string_view text, TokenKind* out);

// How tokens are named (token_names.cpp): the parser's messages and the dumps
// print tokens only through these.
// The bare name of a kind ("KW_FN", "LBRACE", "#if", "NEWLINE", "EOF",
// "IDENT", ...), without any payload.
const char* kind_name(TokenKind k);
// The token's label: its kind name, or for value kinds "IDENT(name)",
// "INT(-3)", "FLOAT(0x1.8p+1)", "STR(text)", "INTERP_STR(TEXT(a),EXPR(x),TEXT())".
std::string kind_label(const Token& t);
// "TEXT(%s)", "EXPR(%s)" or "ESC(%s)".
std::string part_str(const InterpPart& p);

// Build flags (-D NAME): the one process-wide set the lexer reads. The driver
// fills it before any file is lexed; tests reset it.
void add_define(const std::string& name);
bool is_defined(std::string_view name);
void reset_defines();

// A part of a raw text literal while it is lexed: TEXT parts own their
// bytes (margin stripping edits them), segments view their body.
struct PartDraft {
  PartKind kind = PartKind::TEXT;
  std::string text;       // TEXT
  std::string_view body;  // EXPR, ESC
  int line = 1;
  int col = 1;
};

// Margin stripping of raw text literals.
std::vector<PartDraft> dedent(std::vector<PartDraft> parts);
std::string segments_shadow(const std::vector<PartDraft>& parts);
int min_indent(std::string_view text);
std::vector<PartDraft> strip_margin(int m, std::vector<PartDraft> parts);
std::vector<PartDraft> drop_trailing_margin(std::vector<PartDraft> parts);

// Character classes (ASCII only).
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ident_start(unsigned char c) { return is_alpha(c) || c == '_'; }
constexpr bool is_ident_cont(unsigned char c) { return is_ident_start(c) || is_digit(c) || c == '-'; }
constexpr bool is_hex_digit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_val(unsigned char c) {
  return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}
constexpr bool is_indent_char(unsigned char c) { return c == ' ' || c == '\t'; }

}  // namespace Lexer
