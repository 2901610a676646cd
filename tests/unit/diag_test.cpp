#include "diag/diag.h"

#include <gtest/gtest.h>

#include <map>

namespace {

Diag::SourceLookup lookup_of(const std::map<std::string, std::string>& files) {
  return [files](const std::string& path) -> const std::string* {
    auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
  };
}

TEST(Diag, RenderBlocks) {
  auto lookup = lookup_of({{"a.ks", "let x = 1\nlet y\n"}});
  struct Case { Diag::Diagnostic d; const char* want; } cases[] = {
      {Diag::error("KS-E201", "a.ks", 2, 5, "bad"), "a.ks:2:5: error KS-E201: bad\nlet y\n    ^"},
      {Diag::warning("KS-W202", "a.ks", 1, 0, "w"), "a.ks:1:0: warning KS-W202: w\nlet x = 1\n^"},
      {Diag::error("KS-E101", "a.ks", 3, 1, "eof"), "a.ks:3:1: error KS-E101: eof\n\n^"},
      {Diag::error("KS-E101", "a.ks", 4, 1, "past"), "a.ks:4:1: error KS-E101: past"},
      {Diag::error("KS-E101", "a.ks", 0, 1, "zero"), "a.ks:0:1: error KS-E101: zero"},
      {Diag::error("KS-E301", "a.ks", 1, 5, "moved",
                   {Diag::related_site("a.ks", 2, 1, "here"), Diag::related_site("b.ks", 1, 1, "x")}),
       "a.ks:1:5: error KS-E301: moved\nlet x = 1\n    ^\n  a.ks:2:1: here\n  let y\n  ^\n  b.ks:1:1: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Diag::render(lookup, c.d), c.want);
}

TEST(Diag, CollectorSortsAndDeduplicates) {
  Diag::Collector c;
  EXPECT_EQ(c.exit_code(), 0);
  EXPECT_EQ(c.render_all(nullptr), "");
  c.add(Diag::error("KS-E201", "a/x.ks", 1, 1, "in dir"));
  c.add(Diag::warning("KS-W202", "a.ks", 2, 1, "w"));
  c.add(Diag::error("KS-E202", "a.ks", 1, 3, "first"));
  c.add(Diag::error("KS-E202", "a.ks", 1, 3, "dropped"));
  c.add(Diag::error("KS-E203", "a.ks", 1, 3, "kept"));
  auto got = c.diagnostics();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].message, "first");
  EXPECT_EQ(got[1].message, "kept");
  EXPECT_EQ(got[2].message, "w");
  EXPECT_EQ(got[3].message, "in dir");
  EXPECT_EQ(c.exit_code(), 1);
  EXPECT_EQ(c.render_all(nullptr),
            "a.ks:1:3: error KS-E202: first\n\na.ks:1:3: error KS-E203: kept\n\n"
            "a.ks:2:1: warning KS-W202: w\n\na/x.ks:1:1: error KS-E201: in dir");
  Diag::Collector w;
  w.add(Diag::warning("KS-W203", "a.ks", 1, 1, "only"));
  EXPECT_EQ(w.exit_code(), 0);
}

}  // namespace
