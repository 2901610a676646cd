#include "driver/road.h"
#include "dump/dump.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Diagnostics as one comparable text: code, site and message of each.
std::string diag_text(const Diag::Collector& d) {
  std::string s;
  for (const Diag::Diagnostic& x : d.added())
    s += x.code + " " + x.site.file + ":" + std::to_string(x.site.line) + ":" +
         std::to_string(x.site.col) + " " + x.message + (x.related.empty() ? "" : " +note") +
         "\n";
  return s;
}

std::string tables_text(const std::vector<Owner::Tables>& ts) {
  std::string s;
  for (const Owner::Tables& t : ts) s += Dump::dump_owner(t) + "--\n";
  return s;
}

// The ownership results the road takes over from the last inference round
// equal those of running the pass again, for each file, on the checked trees
// and on the rewritten ones: diagnostics (in order) and tables.
TEST(DriverRoad, ReusedInferenceRoundEqualsFreshPass) {
  char tmpl[] = "/tmp/ksroadXXXXXX";
  std::string root = mkdtemp(tmpl);
  // reusable: the files whose round result the road takes.
  struct Case {
    const char* what;
    std::vector<Main::SourceFile> files;
    size_t reusable;
  } cases[] = {
      {"clean",
       {{root + "/a.ks",
         "class A {\n  n: Int\n  t: Text\n}\nfn f(take a: A) -> Int {\n  let b = a\n"
         "  if b.n > 1 {\n    return b.n\n  }\n  return 0\n}\n"}},
       1},
      {"use after move and borrow errors",
       {{root + "/a.ks",
         "class B {\n  n: Int\n}\nclass A {\n  b: B\n}\nfn take_a(take a: A) {\n}\n"
         "fn f(take a: A) -> Int {\n  let r = a.b\n  take_a(a)\n  return r.n\n}\n"
         "fn g(take a: A) {\n  take_a(a)\n  take_a(a)\n}\n"
         "fn h(xs: multi Int) -> multi Int {\n  return xs\n}\n"}},
       1},
      // The last round (Node collected) demands nothing more.
      {"collector demand",
       {{root + "/a.ks",
         "class Node {\n  n: Int\n}\nfn pick(a: Node) -> Node {\n  return a\n}\n"
         "fn keep(xs: multi Int) -> multi Int {\n  return xs\n}\n"}},
       1},
      {"using extension calls",
       {{root + "/main.ks",
         "using geo\nfn main() -> Int {\n  let p = Point { x: 1, y: 2 }\n"
         "  let q = p.scaled(3)\n  return p.norm1() + q.x\n}\n"},
        {root + "/geo/point.ks",
         "pub class Point {\n  x: Int\n  y: Int\n}\npub fn norm1(p: Point) -> Int {\n"
         "  return p.x + p.y\n}\npub fn scaled(p: Point, k: Int) -> Point {\n"
         "  return Point { x: p.x * k, y: p.y * k }\n}\n"}},
       1},
  };
  mkdir((root + "/geo").c_str(), 0755);
  for (const Case& c : cases) {
    for (bool rewrite : {false, true}) {
      Types::reset_using_rewrites();
      Diag::Collector front;
      Main::ParsedList parsed = Main::parse_all(front, c.files);
      Main::Checked checked = Main::typecheck_all(front, root, {}, parsed);
      Main::ParsedList trees = rewrite ? Main::rewrite_usings(parsed) : parsed;
      Main::Checked fresh = checked;
      fresh.rounds.clear();
      size_t n = 0;
      for (const Gcinfer::FileRound& r : checked.rounds) n += r.reusable;
      EXPECT_EQ(n, c.reusable) << c.what;
      Diag::Collector reused_diag, fresh_diag;
      std::vector<Owner::Tables> reused = Main::owner_all(reused_diag, checked, trees);
      std::vector<Owner::Tables> again = Main::owner_all(fresh_diag, fresh, trees);
      EXPECT_EQ(diag_text(reused_diag), diag_text(fresh_diag)) << c.what;
      EXPECT_EQ(tables_text(reused), tables_text(again)) << c.what;
    }
  }
  std::string cmd = "rm -rf '" + root + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
