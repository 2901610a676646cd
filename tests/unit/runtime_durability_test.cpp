// ksvm with KS_DATA: restarts replay exactly the committed rows, also after
// SIGKILL at random moments and after a full disk; schema changes, a second
// process on the same directory, corruption and an overlong path are
// refused at start-up with one line and status 2.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image_builder.h"
#include "loader.h"
#include "table.h"
#include "wal.h"

using namespace TestImage;

namespace {

const std::string kKsvm = std::string(KS_TEST_BIN_DIR) + "/ksvm";

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/ks_dur_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
  }
};

// A main (16 registers) that first prints the number of rows of class 0.
Method& main_printing_rows(Builder& b) {
  Method& m = b.method("main", 0, 16);
  m.load_int(0, 0);
  m.builtin(1, 0, BI_DB_SCAN);
  m.builtin(2, 1, BI_COUNT);
  m.drop(1);
  m.builtin(15, 2, BI_PRINT_INT);
  return m;
}

// Class 0 Row {Int n, Text pad}. main: prints the number of rows, then
// inserts `count` rows (forever when count is 0) printing each new id, and
// returns 0. With `extra_field`, Row has one more field (another schema).
Bytes rows_image_text(int64_t count, const std::string& pad, bool extra_field = false) {
  Builder b;
  Class row{"Row", 0, {{"n", SCALAR}, {"pad", TEXT}}, {}};
  if (extra_field) row.fields.push_back({"more", SCALAR});
  b.add_class(row);
  Method& m = main_printing_rows(b);
  m.load_int(4, 1);   // n
  m.load_int(5, 1);   // step
  m.load_int(6, count);
  m.load_int(13, 0);
  m.load_text(11, pad);
  Label loop = m.label(), done = m.label();
  m.bind(loop);
  m.load_int(9, 0);
  m.move(10, 4);
  if (extra_field) m.load_int(12, 0);
  m.builtin(7, 9, BI_DB_INSERT);
  m.builtin(15, 7, BI_PRINT_INT);
  m.op3(OP_EQ, 8, 4, 6);
  m.op3(OP_ADD, 4, 4, 5);
  Label go = m.label();
  m.jz(8, go);
  m.jmp(done);
  m.bind(go);
  m.jmp(loop);
  m.bind(done);
  m.ret0();
  b.set_entry(m.index);
  return b.bytes();
}

Bytes rows_image(int64_t count, size_t pad, bool extra_field = false) {
  return rows_image_text(count, std::string(pad, 'p'), extra_field);
}

// Class 0 Row {Int n, ?Inner inner}, class 1 Inner {Int a} (with `wide`
// also Int b). main: prints the number of rows, then inserts one row whose
// inner is nil or (with `nested`) a new Inner, and returns 0.
Bytes nested_image(bool nested, bool wide) {
  Builder b;
  b.add_class(Class{"Row", 0, {{"n", SCALAR}, {"inner", OWNED, 1}}, {}});
  Class inner{"Inner", 0, {{"a", SCALAR}}, {}};
  if (wide) inner.fields.push_back({"b", SCALAR});
  b.add_class(inner);
  Method& m = main_printing_rows(b);
  m.load_int(9, 0);
  m.load_int(10, 7);
  if (nested) m.new_(11, 1);
  else m.load_int(11, 0);
  m.builtin(12, 9, BI_DB_INSERT);
  if (nested) m.drop(11);
  m.ret0();
  b.set_entry(m.index);
  return b.bytes();
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
  std::string early;  // output read before the end
};

// Starts ksvm on the image with KS_DATA=dir; fsize > 0 limits the files it
// may write (a full disk, without privileges); one_shard starts it quicker.
Child start(const std::string& image, const std::string& dir, rlim_t fsize = 0, bool one_shard = false) {
  int o[2], e[2];
  Child c;
  if (pipe(o) != 0 || pipe(e) != 0) return c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    if (fsize) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {fsize, fsize};
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    setenv("KS_DATA", dir.c_str(), 1);
    if (one_shard) setenv("KS_SHARDS", "1", 1);
    execl(kKsvm.c_str(), "ksvm", image.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  c.out = o[0];
  c.err = e[0];
  return c;
}

std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  close(fd);
  return s;
}

// Reads the child's output up to its first line end (its start-up is done).
void await_line(Child& c) {
  char ch;
  while (read(c.out, &ch, 1) == 1) {
    c.early.push_back(ch);
    if (ch == '\n') return;
  }
}

Outcome finish(Child c) {
  Outcome r;
  r.out = c.early + drain(c.out);
  r.err = drain(c.err);
  int st;
  waitpid(c.pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

Outcome run(const std::string& image, const std::string& dir, rlim_t fsize = 0, bool one_shard = false) {
  return finish(start(image, dir, fsize, one_shard));
}

bool read_file(const std::string& path, Bytes& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  int c;
  while ((c = fgetc(f)) != EOF) out.push_back((uint8_t)c);
  fclose(f);
  return true;
}

std::string write_image(const TempDir& d, const char* name, const Bytes& img) {
  std::string p = d.path + "/" + name;
  EXPECT_TRUE(write_file(p, img));
  return p;
}

// Ids of the Row rows the log holds, by replaying it in this process.
std::vector<uint64_t> logged_ids(const Bytes& img, const std::string& dir) {
  vm_module m{};
  char err[256];
  EXPECT_EQ(ks_load_buf(&m, img.data(), img.size(), err, sizeof err), 0);
  ks_db db;
  EXPECT_EQ(ks_db_init(&db, m.classes, m.class_count, 0, 1), 0);
  EXPECT_GE(ks_wal_replay((dir + "/shard-0.wal").c_str(), &db), 0);
  std::vector<uint64_t> ids;
  const db_table* t = ks_db_table_of(&db, 0);
  for (uint64_t s = 0; t && s < t->fresh; s++)
    if (const row_slot* r = ks_slot_row(t, s)) ids.push_back(r->id);
  ks_db_destroy(&db);
  ks_module_free(&m);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> numbers(const std::string& out) {
  std::vector<uint64_t> v;
  size_t i = 0;
  while (i < out.size()) {
    size_t j = out.find('\n', i);
    if (j == std::string::npos) break;  // a line cut by the kill
    v.push_back(strtoull(out.substr(i, j - i).c_str(), nullptr, 10));
    i = j + 1;
  }
  return v;
}

TEST(Durability, RestartReplaysCommittedRows) {
  TempDir d;
  Bytes img = rows_image(3, 2);
  std::string p = write_image(d, "rows.ksb", img);
  Outcome a = run(p, d.path);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "0\n1\n2\n3\n");
  Outcome b = run(p, d.path);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "3\n4\n5\n6\n");
  struct stat st;
  ASSERT_EQ(stat((d.path + "/shard-0.wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((d.path + "/shard-0.schema").c_str(), &st), 0);
}

// SIGKILL at random moments: after each restart every row the program
// reported as committed is there, and nothing between them is missing.
TEST(Durability, SigkillAtRandomMoments) {
  TempDir d;
  Bytes img = rows_image(0, 40);
  std::string p = write_image(d, "rows.ksb", img);
  unsigned seed = 12345;
  uint64_t reported = 0;
  for (int round = 0; round < 20; round++) {
    Child c = start(p, d.path);
    await_line(c);
    seed = seed * 1103515245u + 12345u;
    struct timespec ts = {0, (long)(1 + (seed >> 16) % 30) * 1000000L};
    nanosleep(&ts, nullptr);
    kill(c.pid, SIGKILL);
    Outcome r = finish(c);
    std::vector<uint64_t> got = numbers(r.out);
    if (!got.empty()) {
      // The first line is the row count the restart found.
      EXPECT_GE(got[0], reported) << round;
      for (size_t i = 1; i < got.size(); i++) reported = got[i];
    }
    std::vector<uint64_t> ids = logged_ids(img, d.path);
    ASSERT_GE(ids.size(), reported) << round;
    for (size_t i = 0; i < ids.size(); i++) ASSERT_EQ(ids[i], i + 1) << round;
  }
  EXPECT_GT(reported, 0u);
}

// A full disk: the insert that cannot be written traps 9 and exits 1; a
// restart sees exactly the rows that were reported.
TEST(Durability, FullDisk) {
  TempDir d;
  Bytes img = rows_image(0, 900);
  std::string p = write_image(d, "rows.ksb", img);
  Outcome r = run(p, d.path, 16384);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "trap 9 in main at line 0: wal commit failed\n");
  std::vector<uint64_t> got = numbers(r.out);
  ASSERT_GE(got.size(), 2u);
  std::vector<uint64_t> ids = logged_ids(img, d.path);
  EXPECT_EQ(ids.size(), got.size() - 1);
  EXPECT_EQ(ids.back(), got.back());
  // Without the limit the program goes on where it stopped.
  Outcome again = run(write_image(d, "three.ksb", rows_image(1, 900)), d.path);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, std::to_string(ids.size()) + "\n" + std::to_string(ids.size() + 1) + "\n");
}

// A row whose Text holds the bytes of a whole record, its own record torn
// at every offset (cut short, or followed by the zeros of preallocation):
// the restart keeps the rows before it and goes on.
TEST(Durability, TornRowHoldingARecord) {
  TempDir d;
  Bytes pay = {WAL_INSERT, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'};
  std::string rec;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; i++) rec.push_back((char)(v >> (8 * i)));
  };
  put32((uint32_t)pay.size());
  put32(ks_crc32(pay.data(), pay.size()));
  rec.append(pay.begin(), pay.end());
  put32(KS_WAL_MAGIC);
  ASSERT_EQ(run(write_image(d, "two.ksb", rows_image_text(2, rec)), d.path).out, "0\n1\n2\n");
  std::string next = write_image(d, "next.ksb", rows_image(1, 1));
  std::string wal = d.path + "/shard-0.wal";
  Bytes whole;
  ASSERT_TRUE(read_file(wal, whole));
  auto get32 = [&](size_t at) {
    return (uint32_t)whole[at] | (uint32_t)whole[at + 1] << 8 | (uint32_t)whole[at + 2] << 16 |
           (uint32_t)whole[at + 3] << 24;
  };
  size_t second = 12 + get32(0), end = second + 12 + get32(second);
  ASSERT_GT(end - second, rec.size());
  for (size_t cut = second + 1; cut < end; cut++) {
    Bytes torn(whole.begin(), whole.begin() + (long)cut);
    if (cut % 2) torn.resize(whole.size(), 0);
    ASSERT_TRUE(write_file(wal, torn));
    Outcome r = run(next, d.path, 0, true);
    ASSERT_EQ(r.status, 0) << cut << ": " << r.err;
    ASSERT_EQ(r.out, "1\n2\n") << cut;
  }
}

// Only the classes the log's records name are compared with the schema
// file: a nested class that no stored value holds may change, one that a
// stored value holds may not.
TEST(Durability, SchemaChecksNamedClasses) {
  TempDir d;
  std::string plain = write_image(d, "plain.ksb", nested_image(false, false));
  std::string plain_wide = write_image(d, "plain_wide.ksb", nested_image(false, true));
  std::string deep = write_image(d, "deep.ksb", nested_image(true, true));
  std::string deep_narrow = write_image(d, "deep_narrow.ksb", nested_image(true, false));
  Outcome a = run(plain, d.path);
  EXPECT_EQ(a.out, "0\n");
  Outcome b = run(plain_wide, d.path);  // Inner changed, but no record holds one
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, "1\n");
  Outcome c = run(deep, d.path);  // the file now describes the wide Inner
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "2\n");
  Outcome e = run(deep_narrow, d.path);
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.err, "ksvm: " + d.path + "/shard-0.schema: schema mismatch at class Inner\n");
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(run(deep, d.path).out, "3\n");
}

TEST(Durability, StartUpRefusals) {
  TempDir d;
  Bytes img = rows_image(1, 1);
  std::string p = write_image(d, "rows.ksb", img);
  ASSERT_EQ(run(p, d.path).status, 0);
  // Another schema: one line naming the class, nothing replayed or written.
  std::string other = write_image(d, "other.ksb", rows_image(1, 1, true));
  Outcome r = run(other, d.path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "ksvm: " + d.path + "/shard-0.schema: schema mismatch at class Row\n");
  EXPECT_EQ(r.out, "");
  // A second process on the same directory.
  std::string forever = write_image(d, "forever.ksb", rows_image(0, 1));
  Child first = start(forever, d.path);
  await_line(first);  // it holds the log
  Outcome second = run(p, d.path);
  kill(first.pid, SIGKILL);
  finish(first);
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err, "ksvm: cannot open " + d.path + "/shard-0.wal: locked by another ksvm\n");
  // Damage before the last record (a clean run adds one more behind it).
  ASSERT_EQ(run(p, d.path).status, 0);
  std::string wal = d.path + "/shard-0.wal";
  int fd = open(wal.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t byte;
  ASSERT_EQ(pread(fd, &byte, 1, 20), 1);
  byte ^= 0x10;
  ASSERT_EQ(pwrite(fd, &byte, 1, 20), 1);
  close(fd);
  Outcome bad = run(p, d.path);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "ksvm: " + wal + ": replay found corruption beyond a torn tail\n");
  // A data path too long for the log's path buffer is refused, not cut.
  std::string longdir = d.path + "/" + std::string(600, 'x');
  Outcome lng = run(p, longdir);
  EXPECT_EQ(lng.status, 2);
  EXPECT_EQ(lng.err, "ksvm: cannot open " + longdir + "/shard-0.wal: File name too long\n");
}

}  // namespace
