// The write-ahead log: frames byte for byte, replay, torn tails, refused
// corruption, failed commits and their rollback, locking and file mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cont.h"
#include "gc.h"
#include "table.h"
#include "table_schema.h"
#include "wal.h"

namespace {

using TestTables::ClassSpec;
using TestTables::Schema;
using Bytes = std::vector<uint8_t>;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/ks_wal_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
  }
  std::string file(const char* name) const { return path + "/" + name; }
};

Bytes read_all(const std::string& path) {
  Bytes b;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return b;
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
  fclose(f);
  return b;
}

void write_all(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!b.empty()) {
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), f), b.size());
  }
  fclose(f);
}

void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A framed record around a payload.
Bytes frame(const Bytes& payload) {
  Bytes b;
  put32(b, (uint32_t)payload.size());
  put32(b, ks_crc32(payload.data(), payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  put32(b, KS_WAL_MAGIC);
  return b;
}

Bytes head(uint8_t op, uint32_t cls, uint64_t id) {
  Bytes b{op};
  put32(b, cls);
  put64(b, id);
  return b;
}

// Class 0: {Int, Text} with a unique index on the Int.
const std::vector<ClassSpec> kPeople = {{{SCALAR, TEXT}, {}, {{INDEX_UNIQUE, 0}}}};

Bytes insert_rec(uint64_t id, uint64_t n, const std::string& t) {
  Bytes p = head(WAL_INSERT, 0, id);
  put64(p, n);
  put32(p, (uint32_t)t.size());
  p.insert(p.end(), t.begin(), t.end());
  return frame(p);
}

struct Db {
  Schema schema;
  ks_db db{};
  shard_runtime rt{};
  explicit Db(const std::vector<ClassSpec>& specs) : schema(specs) {
    EXPECT_EQ(ks_db_init(&db, schema.classes.data(), (uint32_t)schema.classes.size(), 0, 1), 0);
    EXPECT_EQ(ks_rt_init(&rt, 8u << 20, schema.classes.data(), (uint32_t)schema.classes.size()), 0);
  }
  ~Db() {
    ks_db_destroy(&db);
    ks_rt_destroy(&rt);
  }
  uint64_t insert(std::vector<uint64_t> vals) {
    const char* msg;
    int kind;
    uint64_t id = ks_row_insert(&db, 0, vals.data(), &msg, &kind);
    for (size_t f = 0; f < vals.size(); f++) ks_drop_kind(&rt, schema.classes[0].kinds[f], vals[f]);
    return id;
  }
  // A row {n, nil} inserted and its record staged in w.
  uint64_t insert_staged(ks_wal* w, uint64_t n) {
    uint64_t id = insert({n, 0});
    EXPECT_EQ(ks_wal_append_insert(w, &db, 0, id), 0);
    return id;
  }
  uint64_t text(const std::string& s) { return (uint64_t)ks_str_new(&rt, s.data(), s.size()); }
  uint64_t rows() const {
    const db_table* t = ks_db_table_of(&db, 0);
    return t ? t->row_count : 0;
  }
};

TEST(Wal, Crc32) {
  EXPECT_EQ(ks_crc32((const uint8_t*)"123456789", 9), 0xCBF43926u);
  EXPECT_EQ(ks_crc32(nullptr, 0), 0u);
  std::string s(1000, 'x');
  uint32_t whole = ks_crc32((const uint8_t*)s.data(), s.size());
  s[999] = 'y';
  EXPECT_NE(ks_crc32((const uint8_t*)s.data(), s.size()), whole);
}

TEST(Wal, FramesByteForByte) {
  TempDir d;
  std::string p = d.file("shard-0.wal");
  Db db(std::vector<ClassSpec>{{{SCALAR, TEXT, TEXT, FLOAT, BYTES}, {}, {}}});
  ks_wal w;
  ASSERT_EQ(ks_wal_open(&w, p.c_str(), 0), 0);
  double f = 1.5;
  uint64_t fb;
  memcpy(&fb, &f, 8);
  uint64_t id = db.insert({(uint64_t)-2, db.text("hi"), 0, fb, (uint64_t)ks_bytes_new(&db.rt, "", 0)});
  ASSERT_EQ(ks_wal_append_insert(&w, &db.db, 0, id), 0);
  ASSERT_EQ(ks_wal_append_remove(&w, 0, id), 0);
  ASSERT_EQ(ks_wal_commit(&w), 0);
  ks_wal_close(&w);
  Bytes pay = head(WAL_INSERT, 0, 1);
  put64(pay, (uint64_t)-2);
  put32(pay, 2);
  pay.push_back('h');
  pay.push_back('i');
  put32(pay, 0xFFFFFFFFu);  // nil Text
  put64(pay, fb);
  put32(pay, 0);  // empty Bytes
  Bytes want = frame(pay);
  Bytes rm = frame(head(WAL_REMOVE, 0, 1));
  want.insert(want.end(), rm.begin(), rm.end());
  EXPECT_EQ(read_all(p), want);
  // The magic reads 1LSK on disk.
  EXPECT_EQ(std::string(want.end() - 4, want.end()), "1LSK");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Wal, NestedValuesRoundTrip) {
  // Class 0 {OWNED of class 1, MULTI of TEXT, MAP Int -> OWNED}; class 1 {Int, ?OWNED class 1}.
  // The list is an optional field (?multi Text).
  std::vector<ClassSpec> specs = {
      {{OWNED, MULTI, MAP}, {1, FIELD_NO_CLASS, 1}, {}, {0, TEXT | KS_ELEM_NULLABLE, SCALAR | OWNED << 4}},
      {{SCALAR, OWNED}, {FIELD_NO_CLASS, 1}, {}}};
  TempDir d;
  std::string p = d.file("shard-0.wal");
  Bytes first;
  {
    Db db(specs);
    instance_obj* deep = nullptr;
    for (int i = 0; i < 50000; i++) {
      instance_obj* o = ks_obj_new(&db.rt, 1);
      o->fields[0] = (uint64_t)i;
      o->fields[1] = (uint64_t)deep;
      deep = o;
    }
    multi_obj* m = ks_multi_new(&db.rt, TEXT);
    ks_multi_push(m, db.text("a"));
    ks_multi_push(m, 0);
    map_obj* mp = ks_map_new(&db.rt, SCALAR, OWNED);
    uint64_t old;
    ks_map_set(mp, 5, (uint64_t)ks_obj_new(&db.rt, 1), &old);
    ks_map_set(mp, 6, 0, &old);
    uint64_t id = db.insert({(uint64_t)deep, (uint64_t)m, (uint64_t)mp});
    ks_wal w;
    ASSERT_EQ(ks_wal_open(&w, p.c_str(), 0), 0);
    ASSERT_EQ(ks_wal_append_insert(&w, &db.db, 0, id), 0);
    ASSERT_EQ(ks_wal_commit(&w), 0);
    ks_wal_close(&w);
    first = read_all(p);
  }
  Db db(specs);
  ASSERT_EQ(ks_wal_replay(p.c_str(), &db.db), 1);
  // Logging the replayed row again gives the same bytes.
  std::string p2 = d.file("again.wal");
  ks_wal w;
  ASSERT_EQ(ks_wal_open(&w, p2.c_str(), 0), 0);
  ASSERT_EQ(ks_wal_append_insert(&w, &db.db, 0, 1), 0);
  ASSERT_EQ(ks_wal_commit(&w), 0);
  ks_wal_close(&w);
  EXPECT_EQ(read_all(p2), first);
  // The same record under declarations it was not written for: its values
  // would reach the program as the wrong kind or class, so replay fails.
  struct Other {
    const char* what;
    std::vector<ClassSpec> specs;
  } others[] = {
      {"items of another kind", {{{OWNED, MULTI, MAP}, {1, FIELD_NO_CLASS, 1}, {}, {0, SCALAR, SCALAR | OWNED << 4}},
                                 specs[1]}},
      {"map values of another kind", {{{OWNED, MULTI, MAP}, {1, FIELD_NO_CLASS, 1}, {}, {0, TEXT, SCALAR | TEXT << 4}},
                                      specs[1]}},
      {"a field of another class", {{{OWNED, MULTI, MAP}, {2, FIELD_NO_CLASS, 1}, {}, {0, TEXT, SCALAR | OWNED << 4}},
                                    specs[1], specs[1]}},
      {"a nested field of another class", {specs[0], {{SCALAR, OWNED}, {FIELD_NO_CLASS, 2}, {}}, specs[1]}},
      {"map values of another class", {{{OWNED, MULTI, MAP}, {1, FIELD_NO_CLASS, 2}, {}, {0, TEXT, SCALAR | OWNED << 4}},
                                       specs[1], specs[1]}},
      // A field of a union or an interface type: its set lacks the class.
      {"a field whose set lacks the class",
       {{{OWNED, MULTI, MAP}, {FIELD_NO_CLASS, FIELD_NO_CLASS, 1}, {}, specs[0].felem, {{0, 0, 2}}}, specs[1], specs[1]}},
      {"map values whose set lacks the class",
       {{{OWNED, MULTI, MAP}, {1, FIELD_NO_CLASS, FIELD_NO_CLASS}, {}, specs[0].felem, {{2, 2}}}, specs[1], specs[1]}},
      {"a nested field whose set is empty",
       {specs[0], {{SCALAR, OWNED}, {FIELD_NO_CLASS, FIELD_NO_CLASS}, {}, {}, {{1}}}}},
  };
  for (const Other& o : others) {
    Db other(o.specs);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &other.db), -1) << o.what;
  }
  // Sets that hold the class replay the record.
  Db sets({{{OWNED, MULTI, MAP}, {FIELD_NO_CLASS, FIELD_NO_CLASS, FIELD_NO_CLASS}, {}, specs[0].felem, {{0, 0, 1}, {2, 1}}},
           {{SCALAR, OWNED}, {FIELD_NO_CLASS, FIELD_NO_CLASS}, {}, {}, {{1, 1}}}});
  EXPECT_EQ(ks_wal_replay(p.c_str(), &sets.db), 1);
}

TEST(Wal, ReplayRebuildsRowsAndIds) {
  TempDir d;
  std::string p = d.file("shard-0.wal");
  {
    Db db(kPeople);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), 0);  // missing file
  }
  Bytes log;
  for (uint64_t i = 1; i <= 5; i++) {
    Bytes r = insert_rec(i, i * 10, "n");
    log.insert(log.end(), r.begin(), r.end());
  }
  Bytes rm = frame(head(WAL_REMOVE, 0, 5));
  log.insert(log.end(), rm.begin(), rm.end());
  Bytes up = head(WAL_UPDATE, 0, 2);
  put64(up, 99);
  put32(up, 0);
  Bytes upf = frame(up);
  log.insert(log.end(), upf.begin(), upf.end());
  log.resize(log.size() + 4096, 0);  // preallocated zeros
  write_all(p, log);
  Db db(kPeople);
  ASSERT_EQ(ks_wal_replay(p.c_str(), &db.db), 7);
  EXPECT_EQ(db.rows(), 4u);
  EXPECT_EQ(ks_row_ptr(&db.db, 0, 2)->vals[0], 99u);
  EXPECT_EQ(ks_row_ptr(&db.db, 0, 5), nullptr);
  EXPECT_EQ(db.insert({7, 0}), 6u);
  uint64_t end;
  EXPECT_EQ(ks_wal_check(p.c_str(), &end), 7);
  EXPECT_EQ(end, log.size() - 4096);
}

TEST(Wal, BadRecordsFailReplay) {
  auto with_extra = [] {
    Bytes p = head(WAL_INSERT, 0, 1);
    put64(p, 1);
    put32(p, 0);
    p.push_back(0);
    return frame(p);
  };
  struct Case {
    const char* what;
    std::vector<Bytes> records;
  } cases[] = {
      {"remove of a missing row", {frame(head(WAL_REMOVE, 0, 3))}},
      {"insert of an id that exists", {insert_rec(1, 1, ""), insert_rec(1, 2, "")}},
      {"update of a missing row", {frame(head(WAL_UPDATE, 0, 1))}},
      {"class beyond the image", {frame(head(WAL_REMOVE, 1, 1))}},
      {"op 4", {frame(head(4, 0, 1))}},
      {"short payload", {frame(Bytes{1, 0, 0})}},
      {"an extra byte", {with_extra()}},
      {"a unique violation", {insert_rec(1, 5, ""), insert_rec(2, 5, "")}},
      {"an id beyond the Int range", {insert_rec(UINT64_C(1) << 63, 1, "")}},
      {"the largest id", {insert_rec(~UINT64_C(0), 1, "")}},
      {"a cut field", {frame([] {
         Bytes p = head(WAL_INSERT, 0, 1);
         put64(p, 1);
         put32(p, 10);
         return p;
       }())}},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::string p = d.file("shard-0.wal");
    Bytes log;
    for (const Bytes& r : c.records) log.insert(log.end(), r.begin(), r.end());
    write_all(p, log);
    Db db(kPeople);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), -1) << c.what;
  }
}

// Replay builds the indexes once after the last record: they must hold
// exactly the rows the log leaves, with their last values, and a unique
// violation among those rows still fails the replay.
TEST(Wal, IndexesBuiltAfterReplay) {
  // Class 0: {Int, Text}, unique on the Int, a plain index on the Text.
  const std::vector<ClassSpec> kTagged = {{{SCALAR, TEXT}, {}, {{INDEX_UNIQUE, 0}, {0, 1}}}};
  auto update_rec = [](uint64_t id, uint64_t n, const std::string& t) {
    Bytes p = head(WAL_UPDATE, 0, id);
    put64(p, n);
    put32(p, (uint32_t)t.size());
    p.insert(p.end(), t.begin(), t.end());
    return frame(p);
  };
  auto probe = [](ks_db* db, uint32_t index, uint64_t word, const std::string& t) {
    uint64_t* ids;
    uint32_t n;
    int rc = index ? ks_idx_probe(db, 0, 1, 0, (const uint8_t*)t.data(), (uint32_t)t.size(), &ids, &n)
                   : ks_idx_probe(db, 0, 0, word, nullptr, 0, &ids, &n);
    EXPECT_EQ(rc, 1);
    std::vector<uint64_t> v(ids, ids + n);
    free(ids);
    return v;
  };
  std::vector<Bytes> recs = {insert_rec(1, 10, "red"),  insert_rec(2, 20, "blue"), insert_rec(3, 30, "red"),
                             frame(head(WAL_REMOVE, 0, 1)), update_rec(2, 10, "red"),  insert_rec(4, 40, "green")};
  TempDir d;
  std::string p = d.file("shard-0.wal");
  Bytes log;
  for (const Bytes& r : recs) log.insert(log.end(), r.begin(), r.end());
  write_all(p, log);
  Db db(kTagged);
  ASSERT_EQ(ks_wal_replay(p.c_str(), &db.db), 6);
  EXPECT_EQ(probe(&db.db, 0, 10, ""), std::vector<uint64_t>{2});
  EXPECT_EQ(probe(&db.db, 0, 20, ""), std::vector<uint64_t>{});
  EXPECT_EQ(probe(&db.db, 0, 40, ""), std::vector<uint64_t>{4});
  EXPECT_EQ(probe(&db.db, 1, 0, "red"), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(probe(&db.db, 1, 0, "blue"), std::vector<uint64_t>{});
  // The indexes are live again: a taken key is refused, a freed one is not.
  EXPECT_EQ(db.insert({30, db.text("x")}), 0u);
  EXPECT_EQ(db.insert({20, db.text("x")}), 5u);
  ASSERT_EQ(ks_row_remove(&db.db, 0, 3), 0);
  EXPECT_EQ(probe(&db.db, 1, 0, "red"), std::vector<uint64_t>{2});

  // An update that gives a row another row's unique key.
  TempDir d2;
  std::string p2 = d2.file("shard-0.wal");
  Bytes bad = insert_rec(1, 10, "a");
  for (const Bytes& r : {insert_rec(2, 20, "b"), update_rec(2, 10, "b")}) bad.insert(bad.end(), r.begin(), r.end());
  write_all(p2, bad);
  Db db2(kTagged);
  EXPECT_EQ(ks_wal_replay(p2.c_str(), &db2.db), -1);
}

// Truncating the log anywhere inside its last frame replays every whole
// frame before it, and the next append goes exactly there.
TEST(Wal, TornTailsAtEveryOffset) {
  Bytes a = insert_rec(1, 1, "first"), b = insert_rec(2, 2, "second");
  Bytes log = a;
  log.insert(log.end(), b.begin(), b.end());
  for (size_t cut = a.size(); cut < log.size(); cut++) {
    TempDir d;
    std::string p = d.file("shard-0.wal");
    Bytes torn(log.begin(), log.begin() + (long)cut);
    write_all(p, torn);
    Db db(kPeople);
    ASSERT_EQ(ks_wal_replay(p.c_str(), &db.db), 1) << cut;
    ks_wal w;
    ASSERT_EQ(ks_wal_open(&w, p.c_str(), 4096), 0) << cut;
    EXPECT_EQ(w.append_off, a.size());
    uint64_t id = db.insert({3, db.text("third")});
    ASSERT_EQ(ks_wal_append_insert(&w, &db.db, 0, id), 0);
    ASSERT_EQ(ks_wal_commit(&w), 0);
    ks_wal_close(&w);
    // Nothing of the torn record is left behind the new one.
    Bytes now = read_all(p);
    Bytes c = insert_rec(2, 3, "third");
    ASSERT_GE(now.size(), a.size() + c.size());
    EXPECT_TRUE(std::equal(c.begin(), c.end(), now.begin() + (long)a.size())) << cut;
    for (size_t i = a.size() + c.size(); i < now.size(); i++) ASSERT_EQ(now[i], 0) << cut;
    Db again(kPeople);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &again.db), 2) << cut;
  }
}

// Damage with a valid record behind it is refused by replay and by open,
// and open writes nothing.
TEST(Wal, MidLogCorruptionRefused) {
  Bytes a = insert_rec(1, 1, "a"), b = insert_rec(2, 2, "b"), c = insert_rec(3, 3, "c");
  Bytes log = a;
  log.insert(log.end(), b.begin(), b.end());
  log.insert(log.end(), c.begin(), c.end());
  for (size_t at : {a.size() + 0, a.size() + 4, a.size() + 10, a.size() + b.size() - 1}) {
    TempDir d;
    std::string p = d.file("shard-0.wal");
    Bytes bad = log;
    bad[at] ^= 0x40;
    write_all(p, bad);
    Db db(kPeople);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), -1) << at;
    ks_wal w;
    EXPECT_EQ(ks_wal_open(&w, p.c_str(), 4096), -1) << at;
    EXPECT_EQ(read_all(p), bad) << at;
  }
  // The same damage in the last record is a torn tail.
  TempDir d;
  std::string p = d.file("shard-0.wal");
  Bytes bad = log;
  bad[a.size() + b.size() + 13] ^= 1;
  write_all(p, bad);
  Db db(kPeople);
  EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), 2);
}

// A row whose Text holds the bytes of a whole record, torn anywhere inside
// its own record (cut short, or cut and followed by preallocated zeros), is
// a torn tail: replay applies the records before it, and open appends there.
// The same bytes with a damaged length before a later record are refused.
TEST(Wal, TornRecordHoldingARecord) {
  Bytes a = insert_rec(1, 1, "a"), inner = insert_rec(3, 3, "phantom");
  Bytes b = insert_rec(2, 2, std::string(inner.begin(), inner.end()));
  Bytes log = a;
  log.insert(log.end(), b.begin(), b.end());
  TempDir dir;
  std::string p = dir.file("shard-0.wal");
  for (size_t cut = a.size() + 1; cut < log.size(); cut++) {
    for (size_t zeros : {(size_t)0, (size_t)4096}) {
      Bytes torn(log.begin(), log.begin() + (long)cut);
      torn.resize(torn.size() + zeros, 0);
      write_all(p, torn);
      Db db(kPeople);
      ASSERT_EQ(ks_wal_replay(p.c_str(), &db.db), 1) << cut << " " << zeros;
      if (!zeros) continue;  // opening cut-short files: TornTailsAtEveryOffset
      int created;
      int fd = ks_wal_lock_open(p.c_str(), &created);
      ASSERT_GE(fd, 0);
      ks_wal w;
      ASSERT_EQ(ks_wal_open_fd(&w, fd, p.c_str(), 0, created, &db.db), 0) << cut << " " << zeros;
      EXPECT_EQ(w.append_off, a.size());
      uint64_t id = db.insert({4, db.text("next")});
      ASSERT_EQ(ks_wal_append_insert(&w, &db.db, 0, id), 0);
      ASSERT_EQ(ks_wal_commit(&w), 0);
      ks_wal_close(&w);
      Db again(kPeople);
      ASSERT_EQ(ks_wal_replay(p.c_str(), &again.db), 2) << cut << " " << zeros;
      EXPECT_EQ(ks_row_ptr(&again.db, 0, 3), nullptr);
    }
  }
  // Whole, with a damaged byte in its row id: still the last record.
  {
    Bytes bad = log;
    bad[a.size() + 8 + 6] ^= 1;
    write_all(p, bad);
    Db db(kPeople);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), 1);
  }
  // A damaged length (longer or shorter) with a record behind: refused.
  Bytes c = insert_rec(5, 5, "c");
  for (uint8_t flip : {(uint8_t)0x40, (uint8_t)0x02}) {
    Bytes bad = log;
    bad.insert(bad.end(), c.begin(), c.end());
    bad.resize(bad.size() + 4096, 0);
    bad[a.size()] ^= flip;
    write_all(p, bad);
    Db db(kPeople);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), -1) << (int)flip;
    int created;
    int fd = ks_wal_lock_open(p.c_str(), &created);
    ASSERT_GE(fd, 0);
    ks_wal w;
    EXPECT_EQ(ks_wal_open_fd(&w, fd, p.c_str(), 0, created, &db.db), -1) << (int)flip;
    EXPECT_EQ(read_all(p), bad);
  }
}

// A damaged record behind the last good one is read without the image's
// types to tell a torn tail from damage: there a list may hold a list, and
// the items of the inner one have no instance field to take a class set
// from. Read whole or cut at any byte, it ends the replay cleanly.
TEST(Wal, DamagedRecordWithAListInAList) {
  const std::vector<ClassSpec> lists = {{{SCALAR, MULTI}, {}, {}, {0, SCALAR}}};
  Bytes good = head(WAL_INSERT, 0, 1);
  put64(good, 7);
  good.insert(good.end(), {1, SCALAR});
  put32(good, 0);
  Bytes bad = head(WAL_INSERT, 0, 2);
  put64(bad, 8);
  bad.insert(bad.end(), {1, MULTI});  // a list of lists
  put32(bad, 1);
  bad.insert(bad.end(), {1, SCALAR});
  put32(bad, 1);
  put64(bad, 9);
  Bytes log = frame(good), rest = frame(bad);
  rest[4] ^= 1;  // its CRC
  log.insert(log.end(), rest.begin(), rest.end());
  TempDir dir;
  std::string p = dir.file("shard-0.wal");
  for (size_t cut = frame(good).size() + 1; cut <= log.size(); cut++) {
    write_all(p, Bytes(log.begin(), log.begin() + (long)cut));
    Db db(lists);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), 1) << cut;
  }
}

// Behind a damaged record, words that pass the length and magic checks at
// every eighth offset (each a CRC over 4 MiB) end the search at its bound of
// work: the log is refused, at once rather than after hours of CRCs, and
// open leaves it as it was.
TEST(Wal, SearchBehindDamageIsBounded) {
  Bytes log = insert_rec(1, 1, "a"), bad = insert_rec(2, 2, "b");
  bad[4] ^= 1;  // its CRC
  log.insert(log.end(), bad.begin(), bad.end());
  const uint32_t len = (4u << 20) + 4;  // the magic lands on the second word
  for (int i = 0; i < (1 << 20); i++) {
    put32(log, len);
    put32(log, KS_WAL_MAGIC);
  }
  TempDir dir;
  std::string p = dir.file("shard-0.wal");
  write_all(p, log);
  Db db(kPeople);
  EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), -1);
  int created;
  int fd = ks_wal_lock_open(p.c_str(), &created);
  ASSERT_GE(fd, 0);
  ks_wal w;
  EXPECT_EQ(ks_wal_open_fd(&w, fd, p.c_str(), 0, created, &db.db), -1);
  EXPECT_EQ(read_all(p), log);
}

TEST(Wal, FailedCommitIsRetriedFromTheSameOffset) {
  TempDir d;
  std::string p = d.file("shard-0.wal");
  Db db(kPeople);
  ks_wal w;
  ASSERT_EQ(ks_wal_open(&w, p.c_str(), 0), 0);
  uint64_t id1 = db.insert({1, 0});
  ASSERT_EQ(ks_wal_append_insert(&w, &db.db, 0, id1), 0);
  ks_wal_test_faults.fail_write = 1;
  EXPECT_EQ(ks_wal_commit(&w), -1);
  EXPECT_EQ(w.append_off, 0u);
  uint64_t id2 = db.insert({2, 0});
  ASSERT_EQ(ks_wal_append_insert(&w, &db.db, 0, id2), 0);
  ks_wal_test_faults.write_limit = 7;  // short writes all the way
  EXPECT_EQ(ks_wal_commit(&w), 0);
  ks_wal_test_faults = ks_wal_faults{0, 0, 0, 0};
  ks_wal_close(&w);
  // Nil Texts are written as 0xFFFFFFFF lengths.
  Bytes pay1 = head(WAL_INSERT, 0, 1), pay2 = head(WAL_INSERT, 0, 2);
  put64(pay1, 1);
  put32(pay1, 0xFFFFFFFFu);
  put64(pay2, 2);
  put32(pay2, 0xFFFFFFFFu);
  Bytes want = frame(pay1), r2 = frame(pay2);
  want.insert(want.end(), r2.begin(), r2.end());
  EXPECT_EQ(read_all(p), want);
}

// A withdrawn record that reached the file is zeroed: it never replays.
TEST(Wal, RollbackLeavesNoTraceOnDisk) {
  for (int fail_sync : {0, 1}) {
    TempDir d;
    std::string p = d.file("shard-0.wal");
    Db db(kPeople);
    ks_wal w;
    ASSERT_EQ(ks_wal_open(&w, p.c_str(), 4096), 0);
    db.insert_staged(&w, 1);
    ASSERT_EQ(ks_wal_commit(&w), 0);
    size_t mark = ks_wal_mark(&w);
    db.insert_staged(&w, 2);
    if (fail_sync) {
      ks_wal_test_faults.fail_sync = 1;
    } else {
      ks_wal_test_faults.write_limit = 5;  // a few bytes reach the file, then the write fails
      ks_wal_test_faults.fail_write = 2;
    }
    EXPECT_EQ(ks_wal_commit(&w), -1);
    ks_wal_test_faults = ks_wal_faults{0, 0, 0, 0};
    ks_wal_rollback(&w, mark);
    EXPECT_EQ(w.pending_len, 0u);
    EXPECT_EQ(w.failed, 0);
    Db replayed(kPeople);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &replayed.db), 1) << fail_sync;
    // The next record goes where the withdrawn one was.
    db.insert_staged(&w, 3);
    ASSERT_EQ(ks_wal_commit(&w), 0);
    ks_wal_close(&w);
    Db again(kPeople);
    EXPECT_EQ(ks_wal_replay(p.c_str(), &again.db), 2);
    EXPECT_EQ(ks_row_ptr(&again.db, 0, 2), nullptr);
    EXPECT_NE(ks_row_ptr(&again.db, 0, 3), nullptr);
  }
}

// A log removed, replaced by a file renamed over its name, or cut short
// while open fails the next commit, and every later one: those records
// would reach no file a start replays.
TEST(Wal, CommitRefusedOnceTheFileIsNoLongerTheLog) {
  enum { REMOVED, REPLACED, TRUNCATED };
  for (int how : {REMOVED, REPLACED, TRUNCATED}) {
    TempDir d;
    std::string p = d.file("shard-0.wal");
    Db db(kPeople);
    ks_wal w;
    ASSERT_EQ(ks_wal_open(&w, p.c_str(), 0), 0);
    uint64_t id1 = db.insert_staged(&w, 1);
    ASSERT_EQ(ks_wal_commit(&w), 0);
    if (how == REMOVED) {
      ASSERT_EQ(unlink(p.c_str()), 0);
    } else if (how == REPLACED) {
      std::string other = d.file("other");
      write_all(other, insert_rec(1, 1, ""));
      ASSERT_EQ(rename(other.c_str(), p.c_str()), 0);
    } else {
      ASSERT_EQ(truncate(p.c_str(), 0), 0);
    }
    db.insert_staged(&w, 2);
    EXPECT_EQ(ks_wal_commit(&w), -1) << how;
    EXPECT_EQ(w.failed, 1) << how;
    EXPECT_EQ(ks_wal_append_remove(&w, 0, id1), -1) << how;
    ks_wal_close(&w);
  }
}

TEST(Wal, OversizedPayloadRefusedAtStaging) {
  Db db(std::vector<ClassSpec>{{{BYTES}, {}, {}}});
  std::string big(KS_WAL_MAX_PAYLOAD, 'x');
  uint64_t id = db.insert({(uint64_t)ks_bytes_new(&db.rt, big.data(), big.size())});
  ASSERT_NE(id, 0u);
  ks_wal w{};
  w.fd = -1;
  EXPECT_EQ(ks_wal_append_insert(&w, &db.db, 0, id), -1);
  EXPECT_EQ(w.pending_len, 0u);
  EXPECT_EQ(ks_wal_reserve_update(&w, &db.db, 0, id, 0, 0), 0);  // nil fits
  ks_wal_close(&w);
}

TEST(Wal, OneOpenerAtATime) {
  TempDir d;
  std::string p = d.file("shard-0.wal");
  ks_wal a, b;
  ASSERT_EQ(ks_wal_open(&a, p.c_str(), 0), 0);
  EXPECT_EQ(ks_wal_open(&b, p.c_str(), 0), -1);
  ks_wal_close(&a);
  ASSERT_EQ(ks_wal_open(&b, p.c_str(), 0), 0);
  ks_wal_close(&b);
  // A zero-filled file replays nothing and appends at 0.
  write_all(p, Bytes(8192, 0));
  Db db(kPeople);
  EXPECT_EQ(ks_wal_replay(p.c_str(), &db.db), 0);
  ASSERT_EQ(ks_wal_open(&a, p.c_str(), 0), 0);
  EXPECT_EQ(a.append_off, 0u);
  ks_wal_close(&a);
}

}  // namespace
