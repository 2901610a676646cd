/*
 * Feeds short source strings to the tokenizer and compares token kinds, positions, literal values
 * and diagnostics with hand-counted tables. Most tests loop over a local case array, giving each
 * case its own collector so that one case's diagnostics cannot leak into the next. The margin
 * helpers for multi-line strings are called directly on drafts made by `part` and read back by
 * `text_of`. Build flags live outside the collector and persist between calls, so the test that
 * sets them also clears them.
 */
#include "lexer/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <climits>

namespace {

using Lexer::PartDraft;
using Lexer::PartKind;
using Lexer::Token;
using Lexer::TokenKind;

// A TEXT part owns its text; a segment views its body (here a literal).
PartDraft part(PartKind k, const char* text) {
  // The body of a segment is not copied, so pass a string literal or other text that outlives the
  // returned draft.
  PartDraft p;
  p.kind = k;
  if (k == PartKind::TEXT)
    p.text = text;
  else
    p.body = text;
  return p;
}

// Reads the member that `part` filled for this kind; the body is copied into a string so both
// kinds compare the same way.
std::string text_of(const PartDraft& p) {
  return p.kind == PartKind::TEXT ? p.text : std::string(p.body);
}

// The pointer goes into the caller's list and dies with it. A null result means no token of that
// kind, which callers assert before use.
const Token* first_of(const Lexer::TokenList& toks, TokenKind k) {
  for (const Token& t : toks)
    if (t.kind == k) return &t;
  return nullptr;
}

// Columns count from 1 and name the first character of the content, not the opening `${`. In the
// first case the quote is column 5, `ab` takes 6 and 7, `${` takes 8 and 9, so the expression
// starts at 10.
TEST(Lexer, SegmentsRecordWhereTheirTextStartsInTheFile) {
  struct Want { PartKind kind; const char* text; int line, col; };
  struct Case { const char* src; std::vector<Want> parts; } cases[] = {
      {"x = \"ab${y + 1}c\"",
       {{PartKind::TEXT, "ab", 1, 6}, {PartKind::EXPR, "y + 1", 1, 10}, {PartKind::TEXT, "c", 1, 16}}},
      {"\n  f('${\n a}')",
       {{PartKind::TEXT, "", 2, 6}, {PartKind::EXPR, "\n a", 2, 8}, {PartKind::TEXT, "", 3, 4}}},
      {"let t = `\n    {{z}} and ${w}\n  `",
       {{PartKind::TEXT, "", 2, 1}, {PartKind::ESC, "z", 2, 7}, {PartKind::TEXT, " and ", 2, 10},
        {PartKind::EXPR, "w", 2, 17}, {PartKind::TEXT, "\n", 2, 18}}},
  };
  for (const Case& c : cases) {
    Diag::Collector diag;
    auto toks = Lexer::tokenize(diag, "t.ks", c.src);
    const Token* t = first_of(toks, TokenKind::INTERP_STR);
    ASSERT_NE(t, nullptr) << c.src;
    Lexer::Parts parts = t->parts();
    ASSERT_EQ(parts.size(), c.parts.size()) << c.src;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      EXPECT_EQ(parts[i].kind, c.parts[i].kind) << c.src << " part " << i;
      EXPECT_EQ(parts[i].text(), c.parts[i].text) << c.src << " part " << i;
      // Positions are compared for expression and escape parts only; the numbers in TEXT rows are
      // not checked.
      if (c.parts[i].kind != PartKind::TEXT) {
        EXPECT_EQ(parts[i].line, c.parts[i].line) << c.src << " part " << i;
        EXPECT_EQ(parts[i].col, c.parts[i].col) << c.src << " part " << i;
      }
    }
    EXPECT_TRUE(diag.added().empty()) << c.src;
  }
}

TEST(Lexer, TokenizeAtCountsFromTheGivenFilePosition) {
  // The body of "${a ~\n b}" starting at 7:12: tokens and diagnostics carry
  // file positions, the first line shifted by the column, later lines not.
  Diag::Collector diag;
  auto toks = Lexer::tokenize_at(diag, "f.ks", "a ~\n b", 7, 12);
  struct Want { TokenKind kind; int line, col; } want[] = {
      {TokenKind::IDENT, 7, 12}, {TokenKind::NEWLINE, 7, 15}, {TokenKind::IDENT, 8, 2},
      {TokenKind::EOF_, 8, 3}};
  ASSERT_EQ(toks.size(), std::size(want));
  for (size_t i = 0; i < toks.size(); ++i) {
    EXPECT_EQ(toks[i].kind, want[i].kind) << i;
    EXPECT_EQ(toks[i].line, want[i].line) << i;
    EXPECT_EQ(toks[i].col, want[i].col) << i;
  }
  // The `~` yields no token, only this one diagnostic. It is two characters into the first line,
  // so its column is 12 + 2 = 14.
  ASSERT_EQ(diag.added().size(), 1u);
  EXPECT_EQ(diag.added()[0].site.line, 7);
  EXPECT_EQ(diag.added()[0].site.col, 14);
  EXPECT_EQ(diag.added()[0].code, Lexer::unknown_char_code);
}

// Integer literals are taken modulo 2^64 and then read as signed: 2^64 + 1 gives 1, 2^63 gives
// INT64_MIN, and 64 one bits give -1. A float too large for a double becomes infinity. None of
// these cases checks for a diagnostic.
TEST(Lexer, NumbersWrapInUnsigned64Bits) {
  struct Case { const char* src; TokenKind kind; int64_t i; double f; } cases[] = {
      {"18446744073709551617", TokenKind::INT, 1, 0},
      {"9223372036854775808", TokenKind::INT, INT64_MIN, 0},
      {"0x1_0000_0000_0000_0002", TokenKind::INT, 2, 0},
      {"0b1111111111111111111111111111111111111111111111111111111111111111", TokenKind::INT, -1, 0},
      {"1_000.5e1", TokenKind::FLOAT, 0, 10005.0},
      {"1e999", TokenKind::FLOAT, 0, HUGE_VAL},
  };
  for (const Case& c : cases) {
    Diag::Collector diag;
    auto toks = Lexer::tokenize(diag, "n.ks", c.src);
    // Two tokens are the number and the end-of-file token, so underscores, prefix and exponent
    // must all stay inside one literal.
    ASSERT_EQ(toks.size(), 2u) << c.src;
    EXPECT_EQ(toks[0].kind, c.kind) << c.src;
    if (c.kind == TokenKind::INT)
      EXPECT_EQ(toks[0].int_val, c.i) << c.src;
    else
      EXPECT_EQ(toks[0].float_val, c.f) << c.src;
  }
}

// Matching is by whole text and case: `INSERT` is a keyword and `insert` is not. The kind is
// compared only on a match, so non-keyword rows leave it empty.
TEST(Lexer, Keywords) {
  struct Case { const char* text; bool kw; TokenKind kind; } cases[] = {
      {"type", true, TokenKind::KW_TYPE},       {"interface", true, TokenKind::KW_INTERFACE},
      {"typedef", true, TokenKind::KW_TYPEDEF}, {"INSERT", true, TokenKind::KW_INSERT},
      {"SELECT", true, TokenKind::KW_SELECT},   {"default", true, TokenKind::KW_DEFAULT},
      {"insert", false, {}},                    {"Type", false, {}},
      {"fnx", false, {}},                       {"f", false, {}},
      {"interfaces", false, {}},                {"in-x", false, {}},
  };
  for (const Case& c : cases) {
    TokenKind k{};
    EXPECT_EQ(Lexer::keyword_kind(c.text, &k), c.kw) << c.text;
    if (c.kw) {
      EXPECT_EQ(k, c.kind) << c.text;
    }
  }
}

TEST(Lexer, MarginHelpers) {
  // The whitespace-only middle line has two spaces but does not lower the result to 2. With
  // nothing but blank lines the answer is 0, and a tab counts as one character, like a space.
  EXPECT_EQ(Lexer::min_indent("    a\n  \n      b\n"), 4);
  EXPECT_EQ(Lexer::min_indent("   \n\t\n"), 0);
  EXPECT_EQ(Lexer::min_indent("\t x\n  \x01"), 2);
  // Each segment becomes a single \x01, which `min_indent` takes for content, so a line holding
  // only whitespace and a segment still counts towards the margin.
  EXPECT_EQ(Lexer::segments_shadow({part(PartKind::TEXT, "a\n "), part(PartKind::EXPR, "x"),
                                    part(PartKind::ESC, "y")}),
            "a\n \x01\x01");
  struct Case { int m; std::vector<PartDraft> in; std::vector<std::string> want; } cases[] = {
      // A part boundary inside a margin keeps counting from the line start only once.
      {4, {part(PartKind::TEXT, "      "), part(PartKind::EXPR, "x"), part(PartKind::TEXT, "\n    y\n  ")},
       {"  ", "x", "\ny\n"}},
      {2, {part(PartKind::TEXT, "\t\t\tz\n\n w")}, {"\tz\n\nw"}},
      {0, {part(PartKind::TEXT, "  a\n  b")}, {"  a\n  b"}},
  };
  // With a margin of 4, six leading spaces leave two, and a last line of only two spaces loses
  // both. A line shorter than the margin gives up just the whitespace it has, as ` w` does with a
  // margin of 2.
  for (const Case& c : cases) {
    auto got = Lexer::strip_margin(c.m, c.in);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(text_of(got[i]), c.want[i]) << i;
  }
  // Only a whitespace run after the last newline goes, and the newline itself stays. Text without
  // a newline, or with content on its last line, is unchanged.
  auto trail = [](const char* s) {
    return Lexer::drop_trailing_margin({part(PartKind::TEXT, s)})[0].text;
  };
  EXPECT_EQ(trail("a\n   "), "a\n");
  EXPECT_EQ(trail("a\n"), "a\n");
  EXPECT_EQ(trail("a   "), "a   ");
  EXPECT_EQ(trail("a\n  b  "), "a\n  b  ");
  // The list ends in an expression here, so the whitespace before it is not trailing and must
  // survive.
  auto only_expr = Lexer::drop_trailing_margin({part(PartKind::TEXT, "\n  "), part(PartKind::EXPR, "x")});
  EXPECT_EQ(only_expr[0].text, "\n  ");
}

// Token counts include the end-of-file token, so 1 means that the whole block was skipped. With
// `a-b` unset, the else branch gives `y`, `z` and the end, which is 3.
TEST(Lexer, BuildFlagsAreExactTexts) {
  struct Case { std::vector<std::string> flags; const char* src; size_t tokens; } cases[] = {
      {{}, "#if a x #end", 1},
      {{"a"}, "#if a x #end", 2},
      {{"A"}, "#if a x #end", 1},
      {{"a-b"}, "#if a-b x #else y z #end", 2},
      {{}, "#if a-b x #else y z #end", 3},
      {{"a", "b"}, "#if a #if b x #end #end", 2},
  };
  for (const Case& c : cases) {
    // Flags from the previous case would still be set without this reset.
    Lexer::reset_defines();
    for (const std::string& f : c.flags) Lexer::add_define(f);
    Diag::Collector diag;
    EXPECT_EQ(Lexer::tokenize(diag, "p.ks", c.src).size(), c.tokens) << c.src;
    EXPECT_TRUE(diag.added().empty()) << c.src;
  }
  // Leaves no flags behind for tests that run later in the same process.
  Lexer::reset_defines();
  EXPECT_FALSE(Lexer::is_defined("a"));
}

TEST(Lexer, HostileInputEndsWithEof) {
  // Deep nesting and unterminated constructs never stop the lexer.
  std::string deep(200000, '{');
  std::string interp = "\"" + std::string(100000, '$') + std::string(100000, '{');
  // The explicit length keeps the bytes after the NUL; a plain literal would end at `a`.
  std::string nul("a\0b", 3);
  for (const std::string* src : {&deep, &interp, &nul}) {
    Diag::Collector diag;
    auto toks = Lexer::tokenize(diag, "h.ks", *src);
    ASSERT_FALSE(toks.empty());
    EXPECT_EQ(toks.back().kind, TokenKind::EOF_);
  }
}

}  // namespace
