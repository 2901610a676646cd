// Manifest reading, dependency names, version checks, lock files, the
// trailer and file replacement.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "driver/app.h"
#include "driver/deps.h"
#include "driver/git.h"
#include "driver/manifest.h"
#include "driver/road.h"

namespace {

std::string scratch() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/ksprojXXXXXX";
    dir = mkdtemp(tmpl);
  }
  return dir;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Names in a directory that start with a prefix.
int count_prefixed(const std::string& dir, const std::string& prefix) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (struct dirent* e = readdir(d))
    if (std::string(e->d_name).rfind(prefix, 0) == 0) ++n;
  closedir(d);
  return n;
}

// The entries of a parse as "key=value;..." or "ERR:message".
std::string parse(const std::string& text) {
  Main::Manifest m;
  std::string err;
  if (!Main::manifest_parse_text("ks.toml", text, &m, &err)) return "ERR:" + err;
  std::string out;
  for (const auto& [k, v] : m.entries) out += k + "=" + v + ";";
  return out;
}

TEST(Manifest, Parse) {
  struct Case { const char* text; const char* want; } cases[] = {
      {"name = \"app\"\n", "name=app;"},
      {"  name=\"app\"  \r\n# comment\n\nversion = \"1\"", "name=app;version=1;"},
      {"name = \"a \"b\" c\"", "name=a \"b\" c;"},  // no escapes; inner quotes stay
      {"name = \"\"", "name=;"},
      {"[runtime]\nks = \">= 0.1\"\n[build]\nruntime = \"rt\"\ntarget = \"out\"",
       "runtime.ks=>= 0.1;build.runtime=rt;build.target=out;"},
      {"[[build]]\ntarget = \"t\"", "build.target=t;"},
      {"[share]\nanything at all\n[share.clients]\n= =\n[build]\ntarget = \"t\"", "build.target=t;"},
      {"[deps]\nlib = { git = \"u\", rev = \"v1\", }\n", "deps.lib.git=u;deps.lib.rev=v1;"},
      {"[deps]\nlib={git=\"u\"\t,rev=\"x\",git=\"w\"}", "deps.lib.git=w;deps.lib.rev=x;"},
      {"[ build ]", "ERR:ks.toml:1: unknown section [ build ] (runtime, build and deps exist)"},
      {"[]", "ERR:ks.toml:1: unknown section [] (runtime, build and deps exist)"},
      {"[", "ERR:ks.toml:1: malformed section header"},
      {"\n[build", "ERR:ks.toml:2: malformed section header"},
      {"name = \"app\" # main", "ERR:ks.toml:1: `name`: only quoted string values are supported"},
      {"name = \"", "ERR:ks.toml:1: `name`: only quoted string values are supported"},
      {"name", "ERR:ks.toml:1: expected `key = \"value\"`"},
      {"nmae = \"x\"", "ERR:ks.toml:1: unknown key `nmae` (name, version, description, kind exist)"},
      {"[build]\nname = \"x\"", "ERR:ks.toml:2: unknown key `name` in [build]"},
      {"[runtime]\nks = 1", "ERR:ks.toml:2: `ks`: only quoted string values are supported"},
      {"[deps]\nlib", "ERR:ks.toml:2: expected `name = { git = \"...\", rev = \"...\" }`"},
      {"[deps]\n = {}", "ERR:ks.toml:2: dependency name is empty"},
      {"[deps]\na = { git = \"u\", rev = \"r\" }\na = { git = \"u\", rev = \"r\" }",
       "ERR:ks.toml:3: dependency `a` declared twice"},
      {"[deps]\na = \"u\"", "ERR:ks.toml:2: `a`: a dependency is an inline table `{ git = \"...\", rev = \"...\" }`"},
      {"[deps]\na = {git \"u\"}", "ERR:ks.toml:2: expected `=` after `git` in dependency table"},
      {"[deps]\na = {git = u}", "ERR:ks.toml:2: dependency values must be quoted strings"},
      {"[deps]\na = {git = \"u}", "ERR:ks.toml:2: unterminated string in dependency table"},
      {"[deps]\na = {url = \"u\"}", "ERR:ks.toml:2: unknown key `url` in dependency table (git, rev exist)"},
      {"[deps]\na = {git = \"u\" rev = \"r\"}", "ERR:ks.toml:2: expected `,` between dependency table entries"},
      {"[deps]\na = {git = \"u\"}", "ERR:ks.toml:2: dependency `a` needs both `git` and `rev` (exact tag or SHA)"},
      {"[deps]\na = {git = \"u\", rev = \"\"}",
       "ERR:ks.toml:2: dependency `a` needs both `git` and `rev` (exact tag or SHA)"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(Manifest, LatestLineWinsAndNamesAreSorted) {
  Main::Manifest m;
  std::string err;
  ASSERT_TRUE(Main::manifest_parse_text(
      "m", "name = \"a\"\nname = \"b\"\n[deps]\nz = {git=\"1\",rev=\"2\"}\nb.git = {git=\"3\",rev=\"4\"}\n"
           "a = {git=\"5\",rev=\"6\"}",
      &m, &err));
  EXPECT_EQ(*m.get("name"), "b");
  EXPECT_EQ(m.get("kind"), nullptr);
  EXPECT_EQ(Main::dep_names(m), (std::vector<std::string>{"a", "b.git", "z"}));
  // A NUL byte is only a byte of the value.
  ASSERT_TRUE(Main::manifest_parse_text("m", std::string("name = \"a\0b\"", 12), &m, &err));
  EXPECT_EQ(*m.get("name"), std::string("a\0b", 3));
}

// Manifests spliced from fragments never crash the reader, and every
// dependency it accepts has both of its keys.
TEST(Manifest, RandomFragments) {
  const std::string frags[] = {"[",   "]",   "deps", "build", "[deps]", "\n", " ",  "\t",
                               "=",   "\"",  "{",    "}",     ",",      "git", "rev", "name",
                               "x",   "#",   "\r",   "[[",    "]]",     "share", std::string("\0", 1)};
  std::mt19937 rng(12345);
  for (int i = 0; i < 500; ++i) {
    std::string text;
    int n = int(rng() % 40);
    for (int k = 0; k < n; ++k) text += frags[rng() % (sizeof frags / sizeof frags[0])];
    Main::Manifest m;
    std::string err;
    if (!Main::manifest_parse_text("m", text, &m, &err)) {
      EXPECT_EQ(err.rfind("m:", 0), 0u) << err;
      continue;
    }
    for (const std::string& d : Main::dep_names(m)) {
      EXPECT_TRUE(m.has("deps." + d + ".rev")) << text;
      EXPECT_FALSE(m.get("deps." + d + ".git")->empty()) << text;
    }
  }
}

TEST(Manifest, VersionsAndConstraints) {
  struct V { const char* text; uint64_t a, b, c; } vs[] = {
      {"1.2", 1, 2, 0}, {"2.x.5", 2, 5, 0}, {"", 0, 0, 0}, {"1.2.3.4", 1, 2, 3},
      {"99999999999999999999999.1", UINT64_MAX, 1, 0}, {"-1.3", 3, 0, 0},
  };
  for (const V& v : vs) {
    Main::VerTriple t = Main::ver_triple(v.text);
    EXPECT_EQ(t.major, v.a) << v.text;
    EXPECT_EQ(t.minor, v.b) << v.text;
    EXPECT_EQ(t.patch, v.c) << v.text;
  }
  struct C { const char* c; bool ok; } cs[] = {
      {">= 0.1.0", true}, {"0.1", true}, {"0.1.0", true}, {"  >=0.0.9 ", true}, {"~0.9", true},
      {"<0.0.1", true}, {"0.2", false}, {">= 0.1.1", false}, {"1", false},
  };
  for (const C& c : cs) {
    std::string err;
    EXPECT_EQ(Main::runtime_constraint_ok("p/ks.toml", c.c, &err), c.ok) << c.c;
  }
  std::string err;
  EXPECT_FALSE(Main::runtime_constraint_ok("p/ks.toml", " >= 0.2 ", &err));
  EXPECT_EQ(err, "p/ks.toml: project requires kestrune >= 0.2, but this toolchain is 0.1.0 -- upgrade the toolchain");
  EXPECT_EQ(Main::resolve("p", "rt/ksvm"), "p/rt/ksvm");
  EXPECT_EQ(Main::resolve("p/", "t"), "p/t");
  EXPECT_EQ(Main::resolve("p", "/abs"), "/abs");
}

TEST(Deps, NamesPinsUrlsAndQuoting) {
  struct N { std::string name; bool ok; } ns[] = {
      {"lib", true}, {"json-kit_2", true}, {"a.b", true}, {"ü", true},
      {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"a b", false}, {"a\tb", false},
      {std::string("a\0b", 3), false}, {"a\x1b", false}, {"a\x7f", false},
  };
  for (const N& n : ns) EXPECT_EQ(Main::dep_name_ok(n.name), n.ok) << n.name;
  std::string sha1(40, 'a'), sha256(64, '0');
  EXPECT_TRUE(Main::commit_id_ok(sha1));
  EXPECT_TRUE(Main::commit_id_ok(sha256));
  EXPECT_FALSE(Main::commit_id_ok(std::string(40, 'A')));
  EXPECT_FALSE(Main::commit_id_ok(std::string(39, 'a')));
  EXPECT_FALSE(Main::commit_id_ok("-" + std::string(39, 'a')));
  EXPECT_FALSE(Main::commit_id_ok(std::string(40, 'g')));
  struct U { const char* in; const char* out; } us[] = {
      {"https://user:token@host/x.git", "https://***@host/x.git"},
      {"https://token@host", "https://***@host"},
      {"ssh://git@host:22/a@b", "ssh://***@host:22/a@b"},
      {"https://a@b@host/x", "https://***@host/x"},
      // An "@" past the authority may end a password holding a raw "/",
      // "?" or "#": everything before the last one is hidden.
      {"https://host/p?x=a@b", "https://***@b"},
      {"https://user:pa/ss@host/x.git", "https://***@host/x.git"},
      {"https://user:pa?ss@host/x.git", "https://***@host/x.git"},
      {"https://user:pa#ss@host/x.git", "https://***@host/x.git"},
      {"https://user:a/b?c#d@host:8443/x", "https://***@host:8443/x"},
      {"https://host/x.git?access_token=T0K&v=2", "https://host/x.git?access_token=***&v=***"},
      {"https://host/x?secret#frag", "https://host/x?***#frag"},
      {"https://u:p@host/x?private_token=T", "https://***@host/x?private_token=***"},
      {"user:pw@host:path/x.git", "***@host:path/x.git"},
      {"user:p/w@host:x.git", "***@host:x.git"},
      {"git@host:org/x.git", "git@host:org/x.git"},
      {"/tmp/repo", "/tmp/repo"},
      {"/tmp/a:b@c/repo", "/tmp/a:b@c/repo"},
      {"file:///tmp/repo", "file:///tmp/repo"},
  };
  for (const U& u : us) EXPECT_EQ(Main::redact_url(u.in), u.out) << u.in;
  struct T { const char* url; bool ok; const char* transport; } ts[] = {
      {"/tmp/repo", true, ""}, {"../lib", true, ""}, {"git@host:x.git", true, ""},
      {"file:///tmp/r", true, ""}, {"git://host/r", true, ""}, {"ssh://host/r", true, ""},
      {"git+ssh://host/r", true, ""}, {"http://host/r", true, ""}, {"https://host/r", true, ""},
      {"fd::0", false, "fd"}, {"ext::sh -c touch% /tmp/x", false, "ext"}, {"https::https://h/r", false, "https"},
      {"ftp://host/r", false, "ftp"}, {"testsvn::x", false, "testsvn"}, {"persistent-https://h/r", false, "persistent-https"},
  };
  for (const T& t : ts) {
    std::string got;
    EXPECT_EQ(Main::url_transport_ok(t.url, &got), t.ok) << t.url;
    if (!t.ok) {
      EXPECT_EQ(got, t.transport) << t.url;
    }
  }
  EXPECT_EQ(Main::shell_quote("a b"), "'a b'");
  EXPECT_EQ(Main::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(Main::git_shown({Main::git_word("clone"), Main::git_end_of_options(),
                             Main::git_url("https://u:p@h/r"), Main::git_quoted("d/.ks-deps/x")}),
            "git clone 'https://***@h/r' 'd/.ks-deps/x' >/dev/null 2>&1");
}

// The path of a `use` after redecl for dependency "jsonkit", joined with "/".
std::string redecl_path(const std::vector<std::string>& path, bool using_) {
  Ast::Arena arena;
  std::vector<Ast::Str> segs;
  for (const std::string& s : path) segs.push_back(arena.intern(s));
  Ast::UseDecl* u = arena.make<Ast::UseDecl>();
  u->id = 7;
  u->pos = Ast::Pos{3, 4};
  u->path = arena.copy(segs);
  u->using_ = using_;
  Ast::Decl d;
  d.kind = Ast::DeclKind::Use;
  d.use = u;
  Ast::Decl out = Main::redecl("jsonkit", d, arena);
  EXPECT_EQ(out.kind, Ast::DeclKind::Use);
  EXPECT_EQ(out.use->using_, using_);
  EXPECT_EQ(out.use->id, 7);
  EXPECT_EQ(out.use->pos, (Ast::Pos{3, 4}));
  std::string joined;
  for (const Ast::Str& s : out.use->path) joined += (joined.empty() ? "" : "/") + s.str();
  return joined;
}

TEST(Road, RedeclPrefixesDependencyUses) {
  struct Case { std::vector<std::string> path; bool using_; const char* want; } cases[] = {
      {{"util"}, false, "jsonkit/util"},
      {{"util", "deep"}, true, "jsonkit/util/deep"},
      {{"jsonkit", "util"}, false, "jsonkit/util"},  // already named from the root
      {{"json"}, false, "json"},                      // a standard-library namespace
      {{"json", "x"}, false, "json/x"},
      {{}, false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redecl_path(c.path, c.using_), c.want) << c.want;
  // Any other declaration comes back as it was.
  Ast::Arena arena;
  Ast::Decl k;
  k.kind = Ast::DeclKind::Const;
  k.const_ = nullptr;
  Ast::Decl out = Main::redecl("jsonkit", k, arena);
  EXPECT_EQ(out.kind, Ast::DeclKind::Const);
  EXPECT_EQ(out.const_, nullptr);
}

TEST(Deps, LockFile) {
  const std::string d = scratch();
  const std::string lock = d + "/ks.lock";
  Main::Pins pins;
  std::string err;
  ASSERT_TRUE(Main::read_lock(d + "/missing.lock", &pins, &err));
  EXPECT_TRUE(pins.empty());
  spit(lock, "# header\n\n  b 222 \nnospace\na 111\r\nb 333\n#c 444\nc\t555\n");
  ASSERT_TRUE(Main::read_lock(lock, &pins, &err));
  EXPECT_EQ(pins, (Main::Pins{{"a", "111"}, {"b", "333"}}));
  pins["0"] = "000";
  ASSERT_TRUE(Main::write_lock(lock, pins, &err)) << err;
  EXPECT_EQ(slurp(lock),
            "# ks.lock — written by ksc; pins [deps] revs to commit SHAs. Do not edit.\n"
            "0 000\na 111\nb 333\n");
  EXPECT_EQ(count_prefixed(d, std::string("ks.lock") + Main::temp_infix), 0);
  Main::Pins again;
  ASSERT_TRUE(Main::read_lock(lock, &again, &err));
  EXPECT_EQ(again, pins);
  // An existing lock that cannot be read is an error, not "no pins".
  mkdir((d + "/dirlock").c_str(), 0755);
  EXPECT_FALSE(Main::read_lock(d + "/dirlock", &pins, &err));
  EXPECT_NE(err.find("dirlock"), std::string::npos);
}

TEST(App, TrailerAndEntry) {
  std::string t = Main::trailer_bytes(0x0102030405060708ull, 5);
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t, std::string("\x08\x07\x06\x05\x04\x03\x02\x01\x05\0\0\0\0\0\0\0KBT1", 20));
  std::string rt = "RUNTIME";
  std::string app = rt + "IMAGE" + Main::trailer_bytes(rt.size(), 5);
  EXPECT_EQ(Main::strip_existing_trailer(app), rt);
  EXPECT_EQ(Main::strip_existing_trailer(rt), rt);
  // The magic at the end but offsets that do not add up: copied whole.
  std::string bad = rt + "IMAGE" + Main::trailer_bytes(rt.size(), 6);
  EXPECT_EQ(Main::strip_existing_trailer(bad), bad);
  std::string neg = rt + Main::trailer_bytes(~0ull, 0);
  EXPECT_EQ(Main::strip_existing_trailer(neg), neg);
  // An image with no runtime part at all.
  std::string bare = "IMG" + Main::trailer_bytes(0, 3);
  EXPECT_EQ(Main::strip_existing_trailer(bare), "");
  std::string image(44, '\0');
  for (int i = 40; i < 44; ++i) image[size_t(i)] = '\xff';
  EXPECT_EQ(Main::entry_index(image), -1);
  image[40] = 3;
  image[41] = image[42] = image[43] = 0;
  EXPECT_EQ(Main::entry_index(image), 3);
  EXPECT_EQ(Main::entry_index("short"), -1);
}

TEST(App, ReplaceFile) {
  const std::string d = scratch() + "/replace";
  mkdir(d.c_str(), 0755);
  const std::string out = d + "/app";
  const std::string prefix = std::string("app") + Main::temp_infix;
  std::string err;
  mode_t old = umask(022);
  // Files at the names of an older build, or of another build's temporary
  // file, are never removed or published.
  spit(out + ".ksc-build.tmp", "stale");
  spit(out + Main::temp_infix + "000000000000" + Main::temp_end, "theirs");
  ASSERT_TRUE(Main::replace_file(out, {"ab", "", "cd"}, 0755, &err)) << err;
  EXPECT_EQ(slurp(out), "abcd");
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(out + ".ksc-build.tmp"), "stale");
  EXPECT_EQ(slurp(out + Main::temp_infix + "000000000000" + Main::temp_end), "theirs");
  EXPECT_EQ(count_prefixed(d, prefix), 2);  // those two only: our own is gone
  ASSERT_TRUE(Main::replace_file(out, {"new"}, 0755, &err)) << err;
  EXPECT_EQ(slurp(out), "new");
  EXPECT_EQ(count_prefixed(d, prefix), 2);
  // The replaced file is unlinked, never written: another name of it keeps
  // the old bytes. A link at the output is replaced, not followed.
  ASSERT_EQ(link(out.c_str(), (d + "/other-name").c_str()), 0);
  ASSERT_TRUE(Main::replace_file(out, {"newer"}, 0755, &err)) << err;
  EXPECT_EQ(slurp(out), "newer");
  EXPECT_EQ(slurp(d + "/other-name"), "new");
  spit(d + "/target", "kept");
  ASSERT_EQ(symlink((d + "/target").c_str(), (d + "/link").c_str()), 0);
  ASSERT_TRUE(Main::replace_file(d + "/link", {"over"}, 0644, &err)) << err;
  ASSERT_EQ(lstat((d + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(d + "/link"), "over");
  EXPECT_EQ(slurp(d + "/target"), "kept");
  EXPECT_EQ(count_prefixed(d, prefix), 2);
  EXPECT_EQ(count_prefixed(d, std::string("link") + Main::temp_infix), 0);
  // A directory in the way: the rename fails, the directory stays where it
  // is with its contents, and the temporary file goes.
  mkdir((d + "/isdir").c_str(), 0755);
  spit(d + "/isdir/inside", "in");
  EXPECT_FALSE(Main::replace_file(d + "/isdir", {"x"}, 0755, &err));
  EXPECT_EQ(err.rfind(d + "/isdir: ", 0), 0u) << err;
  EXPECT_EQ(slurp(d + "/isdir/inside"), "in");
  EXPECT_EQ(count_prefixed(d, std::string("isdir") + Main::temp_infix), 0);
  // No directory to write in: nothing is created, and the output is named.
  EXPECT_FALSE(Main::replace_file(d + "/nodir/app", {"x"}, 0755, &err));
  EXPECT_EQ(err, d + "/nodir/app: No such file or directory");
  umask(old);
}

TEST(App, OutputsThatAreNotReplaced) {
  const std::string d = scratch() + "/outputs";
  mkdir(d.c_str(), 0755);
  spit(d + "/src.ks", "fn main() {}\n");
  spit(d + "/rt", "RT");
  spit(d + "/old", "an earlier output");
  ASSERT_EQ(link((d + "/rt").c_str(), (d + "/rt-alias").c_str()), 0);
  ASSERT_EQ(symlink((d + "/src.ks").c_str(), (d + "/src-link").c_str()), 0);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
  mkdir((d + "/dir").c_str(), 0755);
  const std::vector<Main::Protected> keep = {{d + "/src.ks", "one of the sources"},
                                             {d + "/rt", "the runtime being copied"}};
  struct Case { const char* out; const char* want; } cases[] = {
      {"missing", ""},
      {"old", ""},
      {"dir", ": Is a directory"},
      {"fifo", ": exists and is not a regular file; choose another output"},
      {"src.ks", ": is one of the sources ($/src.ks); choose another output"},
      {"src-link", ": is one of the sources ($/src.ks); choose another output"},
      {"rt", ": is the runtime being copied ($/rt); choose another output"},
      {"rt-alias", ": is the runtime being copied ($/rt); choose another output"},
  };
  for (const Case& c : cases) {
    std::string err;
    const std::string out = d + "/" + c.out;
    bool ok = Main::output_ok(out, keep, &err);
    EXPECT_EQ(ok, *c.want == '\0') << c.out;
    if (ok) continue;
    std::string want = out + c.want;
    size_t dollar = want.find('$');
    if (dollar != std::string::npos) want.replace(dollar, 1, d);
    EXPECT_EQ(err, want) << c.out;
  }
}

TEST(App, RemoveTreeKeepsLinkTargets) {
  const std::string d = scratch();
  const std::string keep = d + "/outside";
  mkdir(keep.c_str(), 0755);
  spit(keep + "/precious", "x");
  const std::string tree = d + "/tree";
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/sub").c_str(), 0755);
  spit(tree + "/sub/f", "y");
  ASSERT_EQ(symlink(keep.c_str(), (tree + "/sub/link").c_str()), 0);
  Main::remove_tree(tree);
  EXPECT_FALSE(exists(tree));
  EXPECT_TRUE(exists(keep + "/precious"));
  // A link itself as the tree: only the link goes.
  ASSERT_EQ(symlink(keep.c_str(), (d + "/alias").c_str()), 0);
  Main::remove_tree(d + "/alias");
  EXPECT_FALSE(exists(d + "/alias"));
  EXPECT_TRUE(exists(keep + "/precious"));
}

TEST(Git, RunAndReadLeaveNothingBehind) {
  const std::string tmp = scratch() + "/gittmp";
  mkdir(tmp.c_str(), 0700);
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  ASSERT_TRUE(Main::git_available()) << "git must be installed for the dependency tests";
  std::string out;
  ASSERT_TRUE(Main::git_read({Main::git_word("--version")}, &out));
  EXPECT_EQ(out.rfind("git version ", 0), 0u) << out;
  EXPECT_FALSE(Main::git_read({Main::git_word("-C"), Main::git_quoted(tmp + "/none"), Main::git_word("rev-parse"),
                               Main::git_word("HEAD")},
                              &out));
  EXPECT_FALSE(Main::git_run({Main::git_word("no-such-command")}));
  EXPECT_EQ(count_prefixed(tmp, "ks-git"), 0);
  // A TMPDIR that does not exist: the output goes through /tmp instead.
  setenv("TMPDIR", (tmp + "/missing").c_str(), 1);
  EXPECT_TRUE(Main::git_read({Main::git_word("--version")}, &out));
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST(App, DefaultRuntime) {
  setenv("KS_RUNTIME", "/x/ksvm", 1);
  EXPECT_EQ(Main::default_runtime_path(), "/x/ksvm");
  setenv("KS_RUNTIME", "", 1);
  std::string p = Main::default_runtime_path();
  // Beside this test binary there may be a ksvm; otherwise the relative default.
  EXPECT_TRUE(p == "runtime/ksvm" || (p.size() > 5 && p.compare(p.size() - 5, 5, "/ksvm") == 0)) << p;
  unsetenv("KS_RUNTIME");
}

}  // namespace
