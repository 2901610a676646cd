// System built-ins: files and directories (missing, empty and special
// files), time in several zones, the environment, child processes with
// large outputs on both streams, listening sockets on 127.0.0.1 and Unix
// paths, the argument checks (NUL bytes among them) and the stop flag.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "builtin_harness.h"
#include "builtin.h"
#include "cont.h"
#include "io.h"
#include "sysio.h"

using namespace TestImage;

namespace {

enum { C_STAT = 0, C_TIME = 1, C_PROC = 2, C_SHORT = 3, C_WRONG = 4 };

struct Sys {
  Builder b;
  Harness* h;
  std::string dir;
  Sys() {
    auto ints = [](std::initializer_list<const char*> names) {
      std::vector<Field> f;
      for (const char* n : names) f.push_back({n, SCALAR, FIELD_NO_CLASS, 0, false, 0});
      return f;
    };
    b.add_class({"Stat", 0, ints({"size", "mtime", "inode", "dir"}), {}, 0, 0});
    b.add_class({"TimeParts", 0, ints({"year", "month", "day", "hour", "minute", "second", "dow"}), {}, 0, 0});
    b.add_class({"Proc", 0, {{"code", SCALAR, FIELD_NO_CLASS, 0, false, 0}, {"out", TEXT, FIELD_NO_CLASS, 0, false, 0},
                             {"err", TEXT, FIELD_NO_CLASS, 0, false, 0}}, {}, 0, 0});
    b.add_class({"Short", 0, ints({"size", "mtime", "inode"}), {}, 0, 0});
    b.add_class({"Wrong", 0, {{"size", TEXT, FIELD_NO_CLASS, 0, false, 0}, {"mtime", SCALAR, FIELD_NO_CLASS, 0, false, 0},
                              {"inode", SCALAR, FIELD_NO_CLASS, 0, false, 0}, {"dir", SCALAR, FIELD_NO_CLASS, 0, false, 0}}, {}, 0, 0});
    h = new Harness(b);
    char tmpl[] = "/tmp/ks_sysio_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Sys() {
    delete h;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  void file(const std::string& name, const std::string& content) {
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  std::string path(const std::string& name) { return dir + "/" + name; }

  // Runs builtin id over the argument slots; returns the trap code (0 ok).
  int run(uint32_t id, const std::vector<uint64_t>& args) {
    uint32_t i = 1;
    for (uint64_t v : args) h->R[i++] = v;
    h->R[0] = 0xDEAD;
    return h->call(id);
  }
  uint64_t T(const std::string& s) { return h->text(s); }
  uint64_t result() { return h->R[0]; }
  // The result as a Text (dropped).
  std::string text_result() {
    std::string s = Harness::str(h->R[0]);
    h->drop(h->R[0]);
    return s;
  }
  uint64_t args(std::initializer_list<std::string> items) {
    multi_obj* m = ks_multi_new(h->rt(), TEXT);
    for (const std::string& s : items) ks_multi_push(m, h->text(s));
    return (uint64_t)(uintptr_t)m;
  }
};

TEST(Sysio, PathArguments) {
  Sys s;
  s.file("x.png", "png");
  s.file("secret", "top secret");
  std::string nul = s.path("x.png") + std::string("\0../../secret", 13);
  struct Case {
    uint32_t id;
    uint64_t arg;
    int rc;
    const char* msg;
  } cases[] = {
      {BI_FS_READ_ALL, s.T(nul), TRAP_TYPE, "path holds a NUL byte"},
      {BI_FS_EXISTS, s.T(nul), TRAP_TYPE, "path holds a NUL byte"},
      {BI_FS_APPEND, s.T(nul), TRAP_TYPE, "path holds a NUL byte"},
      {BI_FS_READ_ALL, 0, TRAP_TYPE, "null text"},
      {BI_FS_LIST, s.h->bytes("/tmp"), TRAP_TYPE, "not a text value"},
      {BI_FS_STAT, s.T(std::string(4096, 'a')), TRAP_TYPE, "text too long for a path"},
      {BI_NET_LISTEN_UNIX, s.T(std::string(4096, 'a')), TRAP_TYPE, "text too long for a path"},
  };
  for (const Case& c : cases) {
    uint64_t rest = s.T("more");
    EXPECT_EQ(s.run(c.id, {c.arg, rest, C_STAT}), c.rc) << c.msg;
    EXPECT_STREQ(s.h->msg, c.msg);
    s.h->drop(c.arg);
    s.h->drop(rest);
  }
  // A path of 4,095 bytes is passed on: the system refuses it.
  uint64_t long_path = s.T(std::string(4095, 'a'));
  EXPECT_EQ(s.run(BI_FS_EXISTS, {long_path}), 0);
  EXPECT_EQ(s.result(), 0u);
  s.h->drop(long_path);
}

TEST(Sysio, Files) {
  Sys s;
  s.file("ten", "0123456789");
  s.file("two", "ab");
  s.file("empty", "");
  mkdir(s.path("d").c_str(), 0755);
  struct Case {
    uint32_t id;
    std::string path;
    int64_t a1, a2;
    int rc;
    std::string out;  // Text result, or the trap message
  } cases[] = {
      {BI_FS_READ_ALL, "ten", 3, 0, 0, "012"},
      {BI_FS_READ_ALL, "two", 3, 0, 0, "ab"},
      {BI_FS_READ_ALL, "ten", -5, 0, 0, ""},
      {BI_FS_READ_ALL, "ten", INT64_C(1) << 40, 0, 0, "0123456789"},  // a huge limit allocates nothing of its size
      {BI_FS_READ_ALL, "empty", 100, 0, 0, ""},
      {BI_FS_READ_ALL, "missing", 100, 0, TRAP_IO, "No such file or directory"},
      {BI_FS_READ_ALL, "d", 100, 0, TRAP_IO, "Is a directory"},
      {BI_FS_READ_AT, "ten", 2, 3, 0, "234"},
      {BI_FS_READ_AT, "ten", 8, 30, 0, "89"},
      {BI_FS_READ_AT, "ten", 50, 3, 0, ""},
      {BI_FS_READ_AT, "missing", 0, -1, TRAP_TYPE, "negative offset or length"},  // before opening
      {BI_FS_READ_AT, "missing", -1, 0, TRAP_TYPE, "negative offset or length"},
      {BI_FS_READ_AT, "missing", 0, 1, TRAP_IO, "No such file or directory"},
  };
  for (const Case& c : cases) {
    uint64_t p = s.T(s.path(c.path));
    int rc = s.run(c.id, {p, (uint64_t)c.a1, (uint64_t)c.a2});
    EXPECT_EQ(rc, c.rc) << c.path << " " << c.a1;
    if (rc == 0) EXPECT_EQ(s.text_result(), c.out) << c.path << " " << c.a1;
    else EXPECT_EQ(std::string(s.h->msg), c.out);
    s.h->drop(p);
  }

  // Special files: /dev/null is empty, /proc files have no size but content,
  // /dev/zero is a stream cut at the limit.
  uint64_t p = s.T("/dev/null");
  ASSERT_EQ(s.run(BI_FS_READ_ALL, {p, 100}), 0);
  EXPECT_EQ(s.text_result(), "");
  s.h->drop(p);
  p = s.T("/proc/self/status");
  ASSERT_EQ(s.run(BI_FS_READ_ALL, {p, 1 << 20}), 0);
  EXPECT_EQ(s.text_result().substr(0, 5), "Name:");
  ASSERT_EQ(s.run(BI_FS_READ_ALL, {p, 3}), 0);
  EXPECT_EQ(s.text_result(), "Nam");
  s.h->drop(p);
  p = s.T("/dev/zero");
  ASSERT_EQ(s.run(BI_FS_READ_ALL, {p, 300000}), 0);
  EXPECT_EQ(s.text_result(), std::string(300000, '\0'));
  s.h->drop(p);

  // append creates, then appends; its Text must be a Text.
  p = s.T(s.path("log"));
  uint64_t line = s.T(std::string("a\0b\n", 4));
  ASSERT_EQ(s.run(BI_FS_APPEND, {p, line}), 0);
  ASSERT_EQ(s.run(BI_FS_APPEND, {p, line}), 0);
  ASSERT_EQ(s.run(BI_FS_READ_ALL, {p, 100}), 0);
  EXPECT_EQ(s.text_result(), std::string("a\0b\na\0b\n", 8));
  EXPECT_EQ(s.run(BI_FS_APPEND, {p, 0}), TRAP_TYPE);
  EXPECT_STREQ(s.h->msg, "not a text value");
  uint64_t by = s.h->bytes("x");
  EXPECT_EQ(s.run(BI_FS_APPEND, {p, by}), TRAP_TYPE);
  s.h->drop(by);
  s.h->drop(line);
  s.h->drop(p);
  p = s.T(s.path("d/nope/log"));
  line = s.T("x");
  EXPECT_EQ(s.run(BI_FS_APPEND, {p, line}), TRAP_IO);
  s.h->drop(line);
  s.h->drop(p);
}

TEST(Sysio, DirectoriesAndStat) {
  Sys s;
  s.file("ten", "0123456789");
  mkdir(s.path("d").c_str(), 0755);
  uint64_t p = s.T(s.dir);
  ASSERT_EQ(s.run(BI_FS_LIST, {p}), 0);
  const multi_obj* m = (const multi_obj*)(uintptr_t)s.result();
  EXPECT_EQ(m->elem_kind, TEXT);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < m->count; i++) names.push_back(Harness::str(m->items[i]));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "ten"}));
  s.h->drop(s.result());
  ASSERT_EQ(s.run(BI_FS_EXISTS, {p}), 0);
  EXPECT_EQ(s.result(), 1u);
  s.h->drop(p);

  p = s.T(s.path("d"));
  ASSERT_EQ(s.run(BI_FS_LIST, {p}), 0);
  EXPECT_EQ(((const multi_obj*)(uintptr_t)s.result())->count, 0u);
  s.h->drop(s.result());
  s.h->drop(p);

  p = s.T(s.path("missing"));
  EXPECT_EQ(s.run(BI_FS_LIST, {p}), TRAP_IO);
  EXPECT_STREQ(s.h->msg, "No such file or directory");
  ASSERT_EQ(s.run(BI_FS_EXISTS, {p}), 0);
  EXPECT_EQ(s.result(), 0u);
  ASSERT_EQ(s.run(BI_FS_STAT, {p, C_STAT}), 0);
  EXPECT_EQ(s.result(), 0u);  // nil, never a trap
  s.h->drop(p);

  struct stat st;
  ASSERT_EQ(stat(s.path("ten").c_str(), &st), 0);
  p = s.T(s.path("ten"));
  ASSERT_EQ(s.run(BI_FS_STAT, {p, C_STAT}), 0);
  uint64_t r = s.result();
  EXPECT_EQ(Harness::kind(r), C_STAT);
  EXPECT_EQ(Harness::field(r, 0), 10u);
  EXPECT_EQ(Harness::field(r, 1), (uint64_t)st.st_mtime * 1000);
  EXPECT_EQ(Harness::field(r, 2), (uint64_t)st.st_ino);
  EXPECT_EQ(Harness::field(r, 3), 0u);
  s.h->drop(r);
  // The record class must exist, be long enough and hold Ints.
  EXPECT_EQ(s.run(BI_FS_STAT, {p, 99}), TRAP_TYPE);
  EXPECT_STREQ(s.h->msg, "stdlib result record has the wrong shape");
  EXPECT_EQ(s.run(BI_FS_STAT, {p, C_SHORT}), TRAP_OOM);
  EXPECT_STREQ(s.h->msg, "stdlib result record has the wrong shape");
  EXPECT_EQ(s.run(BI_FS_STAT, {p, C_WRONG}), TRAP_TYPE);
  s.h->drop(p);
  p = s.T(s.path("d"));
  ASSERT_EQ(s.run(BI_FS_STAT, {p, C_STAT}), 0);
  EXPECT_EQ(Harness::field(s.result(), 3), 1u);
  s.h->drop(s.result());
  s.h->drop(p);
}

TEST(Sysio, TimeInZones) {
  Sys s;
  const char* saved = getenv("TZ");
  std::string keep = saved ? saved : "";
  struct Case {
    const char* tz;
    int64_t ms;
    int64_t parts[7];
  } cases[] = {
      {"UTC0", 0, {1970, 1, 1, 0, 0, 0, 4}},
      {"UTC0", -1500, {1969, 12, 31, 23, 59, 59, 3}},  // -1500 ms is second -1
      {"UTC0", 999, {1970, 1, 1, 0, 0, 0, 4}},
      {"JST-9", 0, {1970, 1, 1, 9, 0, 0, 4}},
      {"EST5EDT,M3.2.0,M11.1.0", 0, {1969, 12, 31, 19, 0, 0, 3}},
      {"EST5EDT,M3.2.0,M11.1.0", INT64_C(1719835200000), {2024, 7, 1, 8, 0, 0, 1}},  // summer time
      {"IST-5:30", INT64_C(1719835200000), {2024, 7, 1, 17, 30, 0, 1}},
  };
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    ASSERT_EQ(s.run(BI_TIME_LOCAL, {(uint64_t)c.ms, C_TIME}), 0);
    for (int i = 0; i < 7; i++) EXPECT_EQ((int64_t)Harness::field(s.result(), i), c.parts[i]) << c.tz << " " << i;
    s.h->drop(s.result());
  }
  if (saved) setenv("TZ", keep.c_str(), 1);
  else unsetenv("TZ");
  tzset();
  EXPECT_EQ(s.run(BI_TIME_LOCAL, {0, C_SHORT}), TRAP_OOM);

  struct Iso {
    int64_t ms;
    const char* out;
  } isos[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1500, "1969-12-31T23:59:59Z"},
      {INT64_C(1719835200999), "2024-07-01T12:00:00Z"},
      {INT64_C(253402300799000), "9999-12-31T23:59:59Z"},
  };
  for (const Iso& c : isos) {
    ASSERT_EQ(s.run(BI_TIME_ISO, {(uint64_t)c.ms}), 0);
    EXPECT_EQ(s.text_result(), c.out);
  }
  ASSERT_EQ(s.run(BI_TIME_TICKS, {}), 0);
  uint64_t t0 = s.result();
  usleep(2000);
  ASSERT_EQ(s.run(BI_TIME_TICKS, {}), 0);
  EXPECT_GE(s.result() - t0, 2000u);
}

TEST(Sysio, Environment) {
  Sys s;
  setenv("KS_SYSIO_TEST", "v a l", 1);
  setenv("KS_SYSIO_EMPTY", "", 1);
  unsetenv("KS_SYSIO_UNSET");
  setenv("KS_SYSIO_EQ", "B=C", 1);
  // A name holding '=' or a NUL byte is no name: nil, not the variable
  // named by the part before it.
  struct Case {
    std::string name;
    bool nil;
    const char* value;
  } cases[] = {{"KS_SYSIO_TEST", false, "v a l"},
               {"KS_SYSIO_EMPTY", false, ""},
               {"KS_SYSIO_UNSET", true, ""},
               {"KS_SYSIO_EQ", false, "B=C"},
               {"KS_SYSIO_EQ=B", true, ""},
               {"KS_SYSIO_EQ=", true, ""},
               {"=KS_SYSIO_EQ", true, ""},
               {std::string("KS_SYSIO_TEST\0X", 15), true, ""}};
  for (const Case& c : cases) {
    uint64_t n = s.T(c.name);
    ASSERT_EQ(s.run(BI_ENV_GET, {n}), 0);
    if (c.nil) EXPECT_EQ(s.result(), 0u);
    else EXPECT_EQ(s.text_result(), c.value);
    s.h->drop(n);
  }
}

TEST(Sysio, Processes) {
  Sys s;
  struct Case {
    const char* prog;
    std::vector<std::string> args;
    int64_t code;
    std::string out, err;
  } cases[] = {
      {"echo", {"hi"}, 0, "hi\n", ""},
      {"sh", {"-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {"/no/such/program", {}, 127, "", ""},
      {"no-such-program-on-path", {"x"}, 127, "", ""},
      {"sh", {"-c", "kill -9 $$"}, -1, "", ""},
      // Arguments are a vector: nothing is expanded by a shell.
      {"printf", {"%s|", "a b", "$HOME", "*", ""}, 0, "a b|$HOME|*||", ""},
      // Large outputs on both streams, either first: kept up to the limits, the
      // rest drained so the child ends.
      {"sh", {"-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2"}, 0, std::string(8192, '\0'),
       std::string(4096, '\0')},
      {"sh", {"-c", "head -c 300000 /dev/zero >&2; echo done"}, 0, "done\n", std::string(4096, '\0')},
      // The child gets SIGPIPE back: `yes` dies quietly when head has had enough.
      {"sh", {"-c", "yes | head -c 4"}, 0, "y\ny\n", ""},
  };
  signal(SIGPIPE, SIG_IGN);  // as a server would; the child must not inherit it
  for (const Case& c : cases) {
    uint64_t prog = s.T(c.prog);
    std::vector<std::string> a = c.args;
    multi_obj* m = ks_multi_new(s.h->rt(), TEXT);
    for (const std::string& x : a) ks_multi_push(m, s.T(x));
    ASSERT_EQ(s.run(BI_PROC_RUN, {prog, (uint64_t)(uintptr_t)m, C_PROC}), 0) << s.h->msg;
    uint64_t r = s.result();
    EXPECT_EQ((int64_t)Harness::field(r, 0), c.code) << c.args.size();
    EXPECT_EQ(Harness::str(Harness::field(r, 1)), c.out);
    EXPECT_EQ(Harness::str(Harness::field(r, 2)), c.err);
    s.h->drop(r);
    s.h->drop((uint64_t)(uintptr_t)m);
    s.h->drop(prog);
  }
  signal(SIGPIPE, SIG_DFL);

  // The child holds no other end of its own pipes: the read ends and the
  // parent's copies of the write ends are close-on-exec.
  uint64_t ls = s.T("ls");
  uint64_t ls_args = s.args({"-l", "/proc/self/fd"});
  ASSERT_EQ(s.run(BI_PROC_RUN, {ls, ls_args, C_PROC}), 0);
  std::string listing = Harness::str(Harness::field(s.result(), 1));
  for (const char* fd : {" 1 -> ", " 2 -> "}) {
    size_t at = listing.find(fd);
    ASSERT_NE(at, std::string::npos) << listing;
    std::string target = listing.substr(at + 6, listing.find('\n', at) - at - 6);
    EXPECT_EQ(target.rfind("pipe:", 0), 0u) << listing;
    int uses = 0;
    for (size_t p = listing.find(target); p != std::string::npos; p = listing.find(target, p + 1)) uses++;
    EXPECT_EQ(uses, 1) << listing;
  }
  s.h->drop(s.result());
  s.h->drop(ls_args);
  s.h->drop(ls);

  // A blocked signal in the parent is unblocked in the child.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  uint64_t prog = s.T("sh");
  uint64_t a = s.args({"-c", "kill -TERM $$; echo alive"});
  ASSERT_EQ(s.run(BI_PROC_RUN, {prog, a, C_PROC}), 0);
  EXPECT_EQ((int64_t)Harness::field(s.result(), 0), -1);
  s.h->drop(s.result());
  s.h->drop(a);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  // Argument checks.
  std::vector<std::string> many(63, "x");
  multi_obj* big = ks_multi_new(s.h->rt(), TEXT);
  for (auto& x : many) ks_multi_push(big, s.T(x));
  multi_obj* ints = ks_multi_new(s.h->rt(), SCALAR);
  multi_obj* nil_item = ks_multi_new(s.h->rt(), TEXT);
  ks_multi_push(nil_item, 0);
  struct Bad {
    uint64_t args;
    uint64_t cls;
    const char* msg;
  } bad[] = {
      {(uint64_t)(uintptr_t)big, C_PROC, "too many process arguments"},
      {(uint64_t)(uintptr_t)ints, C_PROC, "`proc.run` needs a `multi Text` of arguments"},
      {0, C_PROC, "`proc.run` needs a `multi Text` of arguments"},
      {(uint64_t)(uintptr_t)nil_item, C_PROC, "process argument is not a short text"},
      {s.args({std::string(512, 'a')}), C_PROC, "process argument is not a short text"},
      {s.args({std::string("a\0b", 3)}), C_PROC, "process argument holds a NUL byte"},
      {s.args({"ok"}), C_STAT, "stdlib result record has the wrong shape"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(s.run(BI_PROC_RUN, {prog, b.args, b.cls}), TRAP_TYPE) << b.msg;
    EXPECT_STREQ(s.h->msg, b.msg);
    s.h->drop(b.args);
  }
  a = s.args({std::string(511, 'a')});
  ASSERT_EQ(s.run(BI_PROC_RUN, {prog, a, C_PROC}), 0);  // 511 bytes is short enough
  s.h->drop(s.result());
  s.h->drop(a);
  s.h->drop(prog);
}

uint16_t local_port(int fd) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  getsockname(fd, (struct sockaddr*)&sa, &len);
  return ntohs(sa.sin_port);
}

TEST(Sysio, ListeningSockets) {
  Sys s;
  uint64_t host = s.T("127.0.0.1");
  EXPECT_EQ(s.run(BI_NET_LISTEN, {host, 65536}), TRAP_TYPE);
  EXPECT_STREQ(s.h->msg, "port out of range");
  EXPECT_EQ(s.run(BI_NET_LISTEN, {host, (uint64_t)-1}), TRAP_TYPE);
  ASSERT_EQ(s.run(BI_NET_LISTEN, {host, 0}), 0);  // an ephemeral port
  int lfd = (int)s.result();
  EXPECT_NE(fcntl(lfd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(lfd, F_GETFD) & FD_CLOEXEC, 0);
  uint16_t port = local_port(lfd);
  EXPECT_NE(port, 0);
  ASSERT_EQ(s.run(BI_NET_PEER, {(uint64_t)lfd}), 0);
  EXPECT_EQ(s.text_result(), "");  // a listener has no peer

  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(cfd, (struct sockaddr*)&sa, sizeof sa), 0);
  int afd = -1;
  for (int i = 0; i < 100 && afd < 0; i++) {
    afd = accept(lfd, nullptr, nullptr);
    if (afd < 0) usleep(1000);
  }
  ASSERT_GE(afd, 0);
  ASSERT_EQ(s.run(BI_NET_PEER, {(uint64_t)afd}), 0);
  EXPECT_EQ(s.text_result(), "127.0.0.1:" + std::to_string(local_port(cfd)));
  ASSERT_EQ(s.run(BI_NET_PEER, {(uint64_t)-5}), 0);
  EXPECT_EQ(s.text_result(), "");
  close(cfd);
  ASSERT_EQ(s.run(BI_NET_CLOSE, {(uint64_t)afd}), 0);
  EXPECT_EQ(fcntl(afd, F_GETFD), -1);
  ASSERT_EQ(s.run(BI_NET_CLOSE, {(uint64_t)lfd}), 0);
  EXPECT_EQ(s.run(BI_NET_CLOSE, {(uint64_t)-1}), 0);  // errors are ignored
  s.h->drop(host);
  host = s.T("999.1.1.1");
  EXPECT_EQ(s.run(BI_NET_LISTEN, {host, 0}), TRAP_IO);
  EXPECT_STREQ(s.h->msg, "Invalid argument");
  s.h->drop(host);
}

TEST(Sysio, UnixSockets) {
  Sys s;
  // A regular file at the path is an error and stays as it was.
  s.file("data", "keep me");
  uint64_t p = s.T(s.path("data"));
  EXPECT_EQ(s.run(BI_NET_LISTEN_UNIX, {p}), TRAP_IO);
  EXPECT_STREQ(s.h->msg, "File exists");
  uint64_t lim = 100;
  ASSERT_EQ(s.run(BI_FS_READ_ALL, {p, lim}), 0);
  EXPECT_EQ(s.text_result(), "keep me");
  s.h->drop(p);
  mkdir(s.path("dir").c_str(), 0755);
  p = s.T(s.path("dir"));
  EXPECT_EQ(s.run(BI_NET_LISTEN_UNIX, {p}), TRAP_IO);
  struct stat st;
  EXPECT_EQ(stat(s.path("dir").c_str(), &st), 0);
  s.h->drop(p);

  // A socket left at the path is replaced.
  p = s.T(s.path("sock"));
  ASSERT_EQ(s.run(BI_NET_LISTEN_UNIX, {p}), 0);
  int first = (int)s.result();
  close(first);
  ASSERT_EQ(s.run(BI_NET_LISTEN_UNIX, {p}), 0);
  int lfd = (int)s.result();
  EXPECT_NE(fcntl(lfd, F_GETFL) & O_NONBLOCK, 0);
  int cfd = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, s.path("sock").c_str());
  ASSERT_EQ(connect(cfd, (struct sockaddr*)&sa, sizeof sa), 0);
  ASSERT_EQ(s.run(BI_NET_PEER, {(uint64_t)cfd}), 0);
  EXPECT_EQ(s.text_result(), "unix");
  close(cfd);
  close(lfd);
  s.h->drop(p);

  // 107 bytes fit sun_path with its zero; 108 do not.
  std::string base = s.path("");
  std::string p107 = base + std::string(107 - base.size(), 'u');
  std::string p108 = base + std::string(108 - base.size(), 'u');
  p = s.T(p108);
  EXPECT_EQ(s.run(BI_NET_LISTEN_UNIX, {p}), TRAP_TYPE);
  EXPECT_STREQ(s.h->msg, "unix socket path too long");
  s.h->drop(p);
  p = s.T(p107);
  ASSERT_EQ(s.run(BI_NET_LISTEN_UNIX, {p}), 0);
  close((int)s.result());
  s.h->drop(p);
}

// Sockets that wait: each call either finishes or parks the fiber with what
// it waits for; the test makes the socket ready and runs the builtin again,
// as the I/O plane would.
struct Conn {
  int lfd = -1, cfd = -1, sfd = -1;  // listener, the test's client end, the accepted end
};

// A listener on 127.0.0.1 (through net.listen) and a connected client.
static Conn connect_pair(Sys& s) {
  Conn k;
  uint64_t host = s.T("127.0.0.1");
  EXPECT_EQ(s.run(BI_NET_LISTEN, {host, 0}), 0);
  s.h->drop(host);
  k.lfd = (int)s.result();
  k.cfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(local_port(k.lfd));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(k.cfd, (struct sockaddr*)&sa, sizeof sa), 0);
  for (int i = 0; i < 200 && k.sfd < 0; i++) {
    if (s.run(BI_NET_ACCEPT, {(uint64_t)k.lfd}) == 0) k.sfd = (int)s.result();
    else usleep(1000);
  }
  EXPECT_GE(k.sfd, 0);
  return k;
}
static void close_pair(Conn& k) {
  for (int fd : {k.lfd, k.cfd, k.sfd})
    if (fd >= 0) close(fd);
}

TEST(Sysio, AcceptParksUntilAClientComes) {
  Sys s;
  uint64_t host = s.T("127.0.0.1");
  ASSERT_EQ(s.run(BI_NET_LISTEN, {host, 0}), 0);
  s.h->drop(host);
  int lfd = (int)s.result();
  fiber* fb = s.h->sh->current;
  ASSERT_EQ(s.run(BI_NET_ACCEPT, {(uint64_t)lfd}), BUILTIN_PARK);
  EXPECT_EQ(fb->wait_fd, lfd);
  EXPECT_EQ(fb->wait_events, KS_IO_READABLE);
  EXPECT_EQ(fb->resume_next, 0);
  EXPECT_LE(fb->deadline_ms, 0);
  // With a deadline: parked until it, then nil.
  int64_t t0 = ks_now_ms();
  ASSERT_EQ(s.run(BI_NET_ACCEPT_DL, {(uint64_t)lfd, 50}), BUILTIN_PARK);
  EXPECT_GE(fb->deadline_ms, t0 + 50);
  EXPECT_LE(fb->deadline_ms, t0 + 50 + 1000);  // slack for a loaded machine
  int64_t dl = fb->deadline_ms;
  ASSERT_EQ(s.run(BI_NET_ACCEPT_DL, {(uint64_t)lfd, 50}), BUILTIN_PARK);  // woken early: same deadline
  EXPECT_EQ(fb->deadline_ms, dl);
  usleep(60000);
  ASSERT_EQ(s.run(BI_NET_ACCEPT_DL, {(uint64_t)lfd, 50}), 0);
  EXPECT_EQ((int64_t)s.result(), nil_int_value);
  EXPECT_EQ(fb->dl_waiting, 0);
  // A timeout below 1 waits without a deadline.
  ASSERT_EQ(s.run(BI_NET_ACCEPT_DL, {(uint64_t)lfd, 0}), BUILTIN_PARK);
  EXPECT_LE(fb->deadline_ms, 0);
  fb->dl_waiting = 0;
  close(lfd);
  EXPECT_EQ(s.run(BI_NET_ACCEPT, {(uint64_t)lfd}), TRAP_IO);
  EXPECT_STREQ(s.h->msg, "Bad file descriptor");
}

TEST(Sysio, ReadAndWrite) {
  Sys s;
  Conn k = connect_pair(s);
  fiber* fb = s.h->sh->current;
  EXPECT_NE(fcntl(k.sfd, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(s.run(BI_NET_READ, {(uint64_t)k.sfd, 100}), BUILTIN_PARK);
  EXPECT_EQ(fb->wait_fd, k.sfd);
  EXPECT_EQ(fb->wait_events, KS_IO_READABLE);
  ASSERT_EQ(write(k.cfd, "ping\n", 5), 5);
  usleep(10000);
  ASSERT_EQ(s.run(BI_NET_READ, {(uint64_t)k.sfd, 0}), 0);  // limit 0: empty, no park
  EXPECT_EQ(s.text_result(), "");
  ASSERT_EQ(s.run(BI_NET_READ, {(uint64_t)k.sfd, 3}), 0);
  EXPECT_EQ(s.text_result(), "pin");
  ASSERT_EQ(s.run(BI_NET_READ_DL, {(uint64_t)k.sfd, 100, 50}), 0);
  EXPECT_EQ(s.text_result(), "g\n");
  EXPECT_EQ(fb->dl_waiting, 0);
  // An idle socket with a deadline: nil once it has passed.
  ASSERT_EQ(s.run(BI_NET_READ_DL, {(uint64_t)k.sfd, 100, 30}), BUILTIN_PARK);
  usleep(40000);
  ASSERT_EQ(s.run(BI_NET_READ_DL, {(uint64_t)k.sfd, 100, 30}), 0);
  EXPECT_EQ(s.result(), 0u);

  uint64_t msg = s.T("pong");
  ASSERT_EQ(s.run(BI_NET_WRITE, {(uint64_t)k.sfd, msg}), 0);
  EXPECT_EQ(s.result(), 0u);
  ASSERT_EQ(s.run(BI_NET_WRITE_DL, {(uint64_t)k.sfd, msg, 100}), 0);
  EXPECT_EQ(s.result(), 1u);
  char buf[16];
  usleep(10000);
  EXPECT_EQ(read(k.cfd, buf, sizeof buf), 8);
  EXPECT_EQ(s.run(BI_NET_WRITE, {(uint64_t)k.sfd, 0}), TRAP_TYPE);
  EXPECT_STREQ(s.h->msg, "not a text value");
  s.h->drop(msg);

  // The peer closes: end of file, then writes fail instead of raising SIGPIPE.
  close(k.cfd);
  k.cfd = -1;
  usleep(10000);
  ASSERT_EQ(s.run(BI_NET_READ, {(uint64_t)k.sfd, 100}), 0);
  EXPECT_EQ(s.text_result(), "");
  uint64_t big = s.T(std::string(1 << 20, 'x'));
  int rc = s.run(BI_NET_WRITE, {(uint64_t)k.sfd, big});
  for (int i = 0; i < 10 && rc == 0; i++) rc = s.run(BI_NET_WRITE, {(uint64_t)k.sfd, big});
  EXPECT_EQ(rc, TRAP_IO);
  EXPECT_EQ(fb->write_progress, 0u);
  s.h->drop(big);
  close_pair(k);
}

TEST(Sysio, LargeWriteParksAndWritesEveryByteOnce) {
  Sys s;
  Conn k = connect_pair(s);
  fiber* fb = s.h->sh->current;
  int small = 16384;  // a slow peer: small buffers on both ends
  setsockopt(k.sfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(k.cfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string data;
  for (int i = 0; i < (4 << 20); i++) data += (char)('a' + i % 26);
  uint64_t t = s.T(data);
  std::string got;
  int parks = 0;
  for (;;) {
    int rc = s.run(BI_NET_WRITE, {(uint64_t)k.sfd, t});
    if (rc == 0) break;
    ASSERT_EQ(rc, BUILTIN_PARK);
    EXPECT_EQ(fb->wait_events, KS_IO_WRITABLE);
    EXPECT_GT(fb->write_progress, 0u);
    parks++;
    char buf[16384];
    ssize_t n = read(k.cfd, buf, sizeof buf);  // the slow peer takes a little
    if (n > 0) got.append(buf, (size_t)n);
  }
  EXPECT_GT(parks, 1);
  EXPECT_EQ(fb->write_progress, 0u);
  shutdown(k.sfd, SHUT_WR);
  char buf[65536];
  ssize_t n;
  while ((n = read(k.cfd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // write_dl whose deadline passes with bytes written: 0, the bytes stay written.
  fcntl(k.cfd, F_SETFL, fcntl(k.cfd, F_GETFL) | O_NONBLOCK);  // as net.accept's sockets are
  // Small buffers this way too: a kernel's autotuned loopback buffers can
  // otherwise swallow the whole write, and nothing would park.
  setsockopt(k.cfd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(k.sfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  uint64_t more = s.T(std::string(8 << 20, 'y'));
  int rc = s.run(BI_NET_WRITE_DL, {(uint64_t)k.cfd, more, 30});
  ASSERT_EQ(rc, BUILTIN_PARK);
  usleep(40000);
  ASSERT_EQ(s.run(BI_NET_WRITE_DL, {(uint64_t)k.cfd, more, 30}), 0);
  EXPECT_EQ(s.result(), 0u);
  EXPECT_EQ(fb->write_progress, 0u);
  s.h->drop(more);
  s.h->drop(t);
  close_pair(k);
}

TEST(Sysio, Sleep) {
  Sys s;
  fiber* fb = s.h->sh->current;
  ASSERT_EQ(s.run(BI_TIME_SLEEP, {0}), 0);
  ASSERT_EQ(s.run(BI_TIME_SLEEP, {(uint64_t)-5}), 0);
  int64_t t0 = ks_now_ms();
  ASSERT_EQ(s.run(BI_TIME_SLEEP, {20}), BUILTIN_PARK);
  EXPECT_EQ(fb->wait_fd, WAIT_TIMER);
  EXPECT_EQ(fb->resume_next, 1);
  EXPECT_GE(fb->deadline_ms, t0 + 20);
  EXPECT_EQ(s.result(), 0u);
  // A wait beyond the clock's range saturates: it lasts, never wraps.
  for (uint64_t ms : {(uint64_t)INT64_MAX, (uint64_t)INT64_MAX - 1}) {
    ASSERT_EQ(s.run(BI_TIME_SLEEP, {ms}), BUILTIN_PARK);
    EXPECT_EQ(fb->deadline_ms, INT64_MAX) << ms;
  }
  ASSERT_EQ(s.run(BI_TIME_SLEEP, {(uint64_t)1 << 62}), BUILTIN_PARK);
  EXPECT_GE(fb->deadline_ms, t0 + ((int64_t)1 << 62));
}

TEST(Sysio, FarDeadlinesOfTheWaitingVariants) {
  Sys s;
  Conn k = connect_pair(s);
  fiber* fb = s.h->sh->current;
  struct Case {
    uint32_t id;
    std::vector<uint64_t> args;
  } cases[] = {{BI_NET_READ_DL, {(uint64_t)k.sfd, 100, (uint64_t)INT64_MAX}},
               {BI_NET_ACCEPT_DL, {(uint64_t)k.lfd, (uint64_t)INT64_MAX - 5}}};
  for (const Case& c : cases) {
    ASSERT_EQ(s.run(c.id, c.args), BUILTIN_PARK) << c.id;
    EXPECT_EQ(fb->dl_deadline_ms, INT64_MAX) << c.id;
    EXPECT_EQ(fb->deadline_ms, INT64_MAX) << c.id;
    fb->dl_waiting = 0;
  }
  close_pair(k);
}

#ifdef KS_DEBUG
// An allocation failing anywhere in fs.list, fs.read_all or proc.run traps 4
// and frees what the builtin had made (the leak check of the sanitizer tree).
TEST(Sysio, AllocationFailures) {
  Sys s;
  for (int i = 0; i < 12; i++) s.file("f" + std::to_string(i), std::string((size_t)i * 300, 'x'));
  uint64_t dir = s.T(s.dir), f = s.T(s.path("f11")), prog = s.T("echo"), a = s.args({"hi"});
  struct Case {
    uint32_t id;
    std::vector<uint64_t> args;
  } cases[] = {{BI_FS_LIST, {dir}}, {BI_FS_READ_ALL, {f, 100000}}, {BI_PROC_RUN, {prog, a, C_PROC}}};
  for (const Case& c : cases) {
    for (long k = 1; k < 40; k++) {
      ks_debug_fail_alloc = k;
      int rc = s.run(c.id, c.args);
      bool fired = ks_debug_fail_alloc == 0;
      ks_debug_fail_alloc = 0;
      if (fired) {
        EXPECT_EQ(rc, TRAP_OOM) << c.id << " " << k;
        EXPECT_STREQ(s.h->msg, "out of memory");
      } else {
        ASSERT_EQ(rc, 0);
        s.h->drop(s.result());
      }
    }
  }
  for (uint64_t v : {dir, f, prog, a}) s.h->drop(v);
}
#endif

// Waits until thread `tid` is blocked in system call `nr` (as
// /proc/self/task/TID/syscall tells): true, or false after ten seconds.
static bool blocked_in(pid_t tid, long nr) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  for (int i = 0; i < 10000; i++) {
    FILE* f = fopen(path.c_str(), "r");
    long got = -2;
    if (f) {
      if (fscanf(f, "%ld", &got) != 1) got = -2;
      fclose(f);
    }
    if (got == nr) return true;
    usleep(1000);
  }
  return false;
}

// A stop interrupts the open of a FIFO that nobody opens from the other
// end, read or written: the builtin ends in a stop request. The thread is
// registered as a worker would be, so the request interrupts it.
TEST(Sysio, StopEndsTheOpenOfAFifo) {
  Sys s;
  ks_stop_install_kick();
  std::string fifo = s.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  uint64_t p = s.T(fifo), data = s.T("x");
  struct Case {
    uint32_t id;
    std::vector<uint64_t> args;
  } cases[] = {{BI_FS_READ_ALL, {p, 100}}, {BI_FS_APPEND, {p, data}}};
  for (const Case& c : cases) {
    pid_t tid = gettid();
    ks_stop_set_thread(1, pthread_self());
    std::thread stopper([tid] {
      EXPECT_TRUE(blocked_in(tid, SYS_openat));
      ks_stop_request();
    });
    EXPECT_EQ(s.run(c.id, c.args), BUILTIN_STOP) << c.id;
    stopper.join();
    ks_stop_clear_thread(1);
    ks_stop_reset();
  }
  s.h->drop(p);
  s.h->drop(data);
}

// A stop while proc.run waits for its child ends the wait (the shard's wake
// descriptor tells it) and the child: SIGTERM, and SIGKILL after a short
// grace for a child that ignores SIGTERM. The child tells its pid through a
// pipe of the test once it runs.
TEST(Sysio, StopEndsTheChildOfProcRun) {
  Sys s;
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  s.h->sh->wake_fd = wake;
  ks_stop_set_wake_fd(0, wake);
  for (const char* then : {"exec sleep 1000", "trap '' TERM; exec sleep 1000"}) {
    int tell[2];
    ASSERT_EQ(pipe(tell), 0);
    std::string script = "echo $$ >&" + std::to_string(tell[1]) + "; " + then;
    uint64_t prog = s.T("sh"), a = s.args({"-c", script});
    pid_t child = 0;
    std::thread stopper([&] {
      char buf[32] = {};
      ssize_t n = read(tell[0], buf, sizeof buf - 1);
      EXPECT_GT(n, 0);
      child = (pid_t)atoi(buf);
      ks_stop_request();
    });
    EXPECT_EQ(s.run(BI_PROC_RUN, {prog, a, C_PROC}), BUILTIN_STOP) << then;
    stopper.join();
    ks_stop_reset();
    close(tell[0]);
    close(tell[1]);
    EXPECT_GT(child, 0);
    EXPECT_EQ(kill(child, 0), -1) << then;  // ended and reaped
    EXPECT_EQ(errno, ESRCH);
    uint64_t v;
    while (read(wake, &v, sizeof v) > 0) {
    }
    s.h->drop(a);
    s.h->drop(prog);
  }
  ks_stop_set_wake_fd(0, -1);
  s.h->sh->wake_fd = -1;
  close(wake);
}

// Last in this file: once the handler is installed and a stop has arrived
// the flag stays set for the rest of the process.
TEST(Sysio, StopFlag) {
  Sys s;
  ASSERT_EQ(s.run(BI_ENV_STOPPING, {}), 0);
  EXPECT_EQ(s.result(), 0u);
  EXPECT_EQ(ks_sys_stop_pending(), 0);
  raise(SIGTERM);  // handled: the process goes on
  ASSERT_EQ(s.run(BI_ENV_STOPPING, {}), 0);
  EXPECT_EQ(s.result(), 1u);
  EXPECT_EQ(ks_sys_stop_pending(), 1);
  // A stop that came before the child was started ends its wait at once:
  // the child is ended, not waited for.
  uint64_t prog = s.T("sleep");
  uint64_t a = s.args({"1000"});
  EXPECT_EQ(s.run(BI_PROC_RUN, {prog, a, C_PROC}), BUILTIN_STOP);
  s.h->drop(a);
  s.h->drop(prog);
}

}  // namespace
