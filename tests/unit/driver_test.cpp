#include "driver/discover.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

// A scratch directory holding src/ and src/a/b/, so roots are real directories.
std::string scratch() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/ksdrvXXXXXX";
    dir = mkdtemp(tmpl);
    mkdir((dir + "/src").c_str(), 0755);
    mkdir((dir + "/src/a").c_str(), 0755);
    mkdir((dir + "/src/a/b").c_str(), 0755);
    mkdir((dir + "/deps").c_str(), 0755);
    mkdir((dir + "/deps/lib").c_str(), 0755);
  }
  return dir;
}

TEST(Driver, ModuleOfFile) {
  const std::string d = scratch();
  struct Case { std::string root, file, want; } cases[] = {
      {d + "/src", d + "/src/x.ks", "."},
      {d + "/src", d + "/src/a/b/y.ks", "a/b"},
      {d + "/src/", d + "/src/x.ks", "."},
      {d + "/src/", d + "/src/a/b/y.ks", "a/b"},
      {d + "/src", d + "/src/a//y.ks", "a"},
      {d + "/src/x.ks", d + "/src/x.ks", "."},       // single-file mode: the root is no directory
      {d + "/src/a/b/y.ks", "anything/else.ks", "."},
      {d + "/src", "elsewhere/p/q.ks", "elsewhere/p"},  // outside the root: the whole path counts
  };
  for (const Case& c : cases) EXPECT_EQ(Main::module_of_file(c.root, c.file), c.want) << c.file;
}

TEST(Driver, ModulesOfDependencyCheckouts) {
  const std::string d = scratch();
  Main::DepList deps = {{"lib", d + "/deps/lib"}};
  struct Case { std::string file, want; bool entry; } cases[] = {
      {d + "/deps/lib/l.ks", "lib", false},
      {d + "/deps/lib/util/u.ks", "lib/util", false},
      // A sibling whose name only shares the checkout's prefix is no part of it.
      {d + "/deps/library/x.ks", d + "/deps/library", true},
      {d + "/src/a/b/y.ks", "a/b", true},
  };
  Main::ModuleFn fn = Main::module_fn(d + "/src", deps);
  for (const Case& c : cases) {
    EXPECT_EQ(Main::module_of_multi(d + "/src", deps, c.file), c.want) << c.file;
    EXPECT_EQ(fn(c.file), c.want) << c.file;
    EXPECT_EQ(Main::entry_ok(deps, c.file), c.entry) << c.file;
  }
  EXPECT_TRUE(Main::entry_ok({}, d + "/deps/lib/l.ks"));
}

TEST(Driver, SkippedNamesAndJoins) {
  struct Case { const char* name; bool skip; } cases[] = {
      {".git", true},     {".ks-deps", true}, {".x.ks", true},     {"target", true},
      {"data", true},     {"node_modules", true}, {"target.d", false}, {"Data", false},
      {"targets", false}, {"", false},        {"a.ks", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Main::skip_name(c.name), c.skip) << c.name;
  EXPECT_EQ(Main::join_path("a", "b.ks"), "a/b.ks");
  EXPECT_EQ(Main::join_path("a/", "b.ks"), "a/b.ks");
  EXPECT_EQ(Main::join_path("/", "b.ks"), "/b.ks");
}

}  // namespace

// Reads within the source limit return every byte; one past it ends the
// process with status 2, naming the file that grew; 0 lifts the bound.
TEST(Driver, SourceLimitBoundsWhatIsRead) {
  const std::string path = scratch() + "/src/limit.ks";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("fn main() {}\n", f);  // 13 bytes
  fclose(f);
  struct Case { size_t limit; bool reads; } cases[] = {{0, true}, {13, true}, {100, true}, {12, false}};
  for (const Case& c : cases) {
    Main::set_source_limit(c.limit);
    if (c.reads) {
      Main::FileList files = Main::discover_and_read(path);
      ASSERT_EQ(files.size(), 1u) << c.limit;
      EXPECT_EQ(files[0].text, "fn main() {}\n") << c.limit;
    } else {
      EXPECT_EXIT(Main::discover_and_read(path), testing::ExitedWithCode(2),
                  "^ksc: " + path + ": changed while ksc read it\n$")
          << c.limit;
    }
  }
  Main::set_source_limit(0);
}
