#include "dump/dump.h"
#include "fmt/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(DumpTokens, HexFloat) {
  struct Case { double v; const char* want; } cases[] = {
      {1.0, "0x1p+0"},
      {3.0, "0x1.8p+1"},
      {0.5, "0x1p-1"},
      {0.1, "0x1.999999999999ap-4"},
      {0.0, "0x0p+0"},
      {-0.0, "-0x0p+0"},
      {-2.5, "-0x1.4p+1"},
      {std::numeric_limits<double>::denorm_min(), "0x0.0000000000001p-1022"},
      {std::numeric_limits<double>::min(), "0x1p-1022"},
      {std::numeric_limits<double>::max(), "0x1.fffffffffffffp+1023"},
      {HUGE_VAL, "infinity"},
      {-HUGE_VAL, "-infinity"},
      {std::nan(""), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fmt::hex_float(c.v), c.want) << c.want;
}

TEST(DumpTokens, Labels) {
  Diag::Collector diag;
  auto toks = Lexer::tokenize(diag, "l.ks", "fn x 7 `a${b}{{c}}` \"s\" #if\n");
  EXPECT_EQ(Dump::dump_tokens(toks),
            "1:1 KW_FN\n1:4 IDENT(x)\n1:6 INT(7)\n1:8 INTERP_STR(TEXT(a),EXPR(b),TEXT(),ESC(c),TEXT())\n"
            "1:21 STR(s)\n2:1 EOF\n");  // the bare #if drops the rest
  ASSERT_EQ(diag.added().size(), 2u);  // no flag name; left open
  EXPECT_EQ(Dump::dump_tokens({}), "");
  EXPECT_EQ(Dump::file_header("a/b.ks"), "=== a/b.ks ===\n");
  EXPECT_STREQ(Lexer::kind_name(Lexer::TokenKind::HASH_ELSE), "#else");
  EXPECT_STREQ(Lexer::kind_name(Lexer::TokenKind::EOF_), "EOF");
  EXPECT_STREQ(Lexer::kind_name(Lexer::TokenKind::SHR), "SHR");
  EXPECT_STREQ(Lexer::kind_name(Lexer::TokenKind::KW_SELECT), "KW_SELECT");
}

// Large inputs: lines crossing the dump's buffer, a token larger than it, and
// a build-flag section only after many batches of the streaming lexer. The
// streamed dump equals the dump of the whole list, and both equal the lines
// written here by hand.
TEST(DumpTokens, StreamedAndWholeAgreeOnLargeInput) {
  std::string big(70000, 'q');
  std::string src, want;
  for (int i = 0; i < 9000; ++i) {
    src += "a" + std::to_string(i) + " ";
    want += "1:" + std::to_string(int(src.size()) - int(std::to_string(i).size()) - 1) + " IDENT(a" +
            std::to_string(i) + ")\n";
  }
  int col = int(src.size()) + 1;
  src += "\"" + big + "\"\n#if nope\nhidden\n#else\nshown\n#end\n";
  want += "1:" + std::to_string(col) + " STR(" + big + ")\n1:" + std::to_string(col + 70002) +
          " NEWLINE\n4:6 NEWLINE\n5:1 IDENT(shown)\n5:6 NEWLINE\n6:5 NEWLINE\n7:1 EOF\n";
  Diag::Collector diag;
  std::string streamed;
  Lexer::tokenize_each(diag, "s.ks", src, [&](const std::vector<Lexer::Token>& batch) {
    Dump::append_tokens(streamed, batch);
  });
  EXPECT_EQ(streamed, want);
  EXPECT_EQ(Dump::dump_tokens(Lexer::tokenize(diag, "s.ks", src)), want);
  EXPECT_TRUE(diag.added().empty());
}

}  // namespace
