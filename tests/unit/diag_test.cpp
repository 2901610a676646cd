/*
 * Checks how a diagnostic is turned into text with its source line and caret, and how a collector
 * orders, deduplicates and renders many of them. Most tests build an in-memory file table with
 * lookup_of, make diagnostics against it and compare whole strings. The collector tests also
 * follow the exit code, which errors raise to 1 and warnings leave at 0.
 */
#include "diag/diag.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// The lambda holds its own copy of the map, so the temporary maps passed in below may die. The
// returned pointer leads into that copy and lives as long as the lookup object does; an unknown
// path gives null.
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
  // Same code, file, line and column as the entry before it, so only the one added first survives.
  c.add(Diag::error("KS-E202", "a.ks", 1, 3, "dropped"));
  c.add(Diag::error("KS-E203", "a.ks", 1, 3, "kept"));
  auto got = c.diagnostics();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].message, "first");
  EXPECT_EQ(got[1].message, "kept");
  EXPECT_EQ(got[2].message, "w");
  // "a.ks" sorts before "a/x.ks" because '.' (0x2E) is a smaller byte than '/' (0x2F).
  EXPECT_EQ(got[3].message, "in dir");
  EXPECT_EQ(c.exit_code(), 1);
  // With no lookup each diagnostic is its header line alone, and a blank line separates
  // neighbours.
  EXPECT_EQ(c.render_all(nullptr),
            "a.ks:1:3: error KS-E202: first\n\na.ks:1:3: error KS-E203: kept\n\n"
            "a.ks:2:1: warning KS-W202: w\n\na/x.ks:1:1: error KS-E201: in dir");
  Diag::Collector w;
  w.add(Diag::warning("KS-W203", "a.ks", 1, 1, "only"));
  EXPECT_EQ(w.exit_code(), 0);
}

TEST(Diag, SortKeyIsUnsignedBytesThenLineThenColumn) {
  Diag::Collector c;
  // As a signed char 0xFF is -1 and would sort first; as an unsigned byte it is 255 and sorts
  // last.
  c.add(Diag::error("KS-E201", "\xff.ks", 1, 1, "high byte"));
  c.add(Diag::error("KS-E201", "ab.ks", 1, 1, "longer"));
  c.add(Diag::error("KS-E201", "a.ks", 10, 1, "line 10"));
  c.add(Diag::error("KS-E201", "a.ks", 9, 20, "line 9"));
  c.add(Diag::error("KS-E201", "a.ks", 9, 3, "col 3"));
  c.add(Diag::error("KS-E201", "a", 5, 5, "prefix"));
  const char* want[] = {"prefix", "col 3", "line 9", "line 10", "longer", "high byte"};
  auto got = c.diagnostics();
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].message, want[i]) << i;
  // Reading never reorders what was added.
  EXPECT_EQ(c.added()[0].message, "high byte");
}

TEST(Diag, DuplicateKeyIgnoresSeverityAndMessage) {
  // A warning added first hides a later error of the same code and site, so
  // the run is clean; a different code at the same site is kept.
  Diag::Collector c;
  c.add(Diag::warning("KS-W202", "a.ks", 1, 1, "warn"));
  c.add(Diag::error("KS-W202", "a.ks", 1, 1, "error, same code"));
  EXPECT_EQ(c.diagnostics().size(), 1u);
  EXPECT_EQ(c.exit_code(), 0);
  c.add(Diag::error("KS-E201", "a.ks", 1, 1, "other code"));
  EXPECT_EQ(c.diagnostics().size(), 2u);
  EXPECT_EQ(c.exit_code(), 1);
}

TEST(Diag, RenderListMatchesRenderAcrossFiles) {
  auto lookup = lookup_of({{"a.ks", "one\r\ntwo"}, {"b.ks", "\nsecond\n"}});
  std::vector<Diag::Diagnostic> ds = {
      Diag::error("KS-E001", "a.ks", 2, 3, "no final newline"),
      Diag::error("KS-E001", "a.ks", 1, 4, "carriage return stays"),
      Diag::error("KS-E001", "b.ks", 2, 1, "x", {Diag::related_site("a.ks", 3, 1, "past the end")}),
      Diag::error("KS-E001", "c.ks", 1, 1, "unknown file"),
  };
  std::string joined;
  for (size_t i = 0; i < ds.size(); ++i) joined += (i ? "\n\n" : "") + Diag::render(lookup, ds[i]);
  EXPECT_EQ(Diag::render_list(lookup, ds), joined);
  EXPECT_EQ(Diag::render(lookup, ds[0]), "a.ks:2:3: error KS-E001: no final newline\ntwo\n  ^");
  EXPECT_EQ(Diag::render(lookup, ds[1]), "a.ks:1:4: error KS-E001: carriage return stays\none\r\n   ^");
  EXPECT_EQ(Diag::render(lookup, ds[2]), "b.ks:2:1: error KS-E001: x\nsecond\n^\n  a.ks:3:1: past the end");
}

TEST(Diag, RenderingIsLinearInDiagnostics) {
  // One diagnostic per line of a 100,000-line file: scanning from the file
  // start per diagnostic would take billions of steps.
  const int n = 100000;
  std::string src;
  for (int i = 0; i < n; ++i) src += "$\n";
  auto lookup = lookup_of({{"big.ks", src}});
  Diag::Collector c;
  // Added from the last line to the first, so the expected order also depends on sorting.
  for (int i = n; i >= 1; --i) c.add(Diag::error("KS-E001", "big.ks", i, 1, "unknown character '$'"));
  std::string out = c.render_all(lookup);
  std::string want;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) want += "\n\n";
    want += "big.ks:" + std::to_string(i) + ":1: error KS-E001: unknown character '$'\n$\n^";
  }
  // Compares inside EXPECT_TRUE so that a failure does not print two strings of several megabytes.
  EXPECT_TRUE(out == want);
}

}  // namespace
