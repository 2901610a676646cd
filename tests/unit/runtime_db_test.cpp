// The table built-ins through BUILTIN instructions, with and without a log,
// and forwarded requests executed as shard 0 executes them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "builtin.h"
#include "db.h"
#include "engine.h"
#include "gc.h"
#include "image_builder.h"
#include "loader.h"
#include "run_image.h"
#include "table.h"
#include "vm.h"
#include "wal.h"

using namespace TestImage;

namespace {

// Classes of every program here:
//   0 Person {Int age @unique, Text name}, index [name] and [name, age]
//   1 Pet {ref Person owner, ?ref Person friend}
//   2 Node {Int v, OWNED Node next}
//   3 Junk {GCREF junk}
//   4 Blob {Bytes key @unique}
void add_classes(Builder& b) {
  Class person{"Person", 0, {{"age", SCALAR}, {"name", TEXT}}, {{0, {1}}, {0, {1, 0}}, {INDEX_UNIQUE, {0}}}};
  b.add_class(person);
  Class pet{"Pet", 0, {{"owner", SCALAR, 0}, {"friend", SCALAR, 0}}, {}};
  b.add_class(pet);
  Class node{"Node", 0, {{"v", SCALAR}, {"next", OWNED, 2}}, {}};
  b.add_class(node);
  Class junk{"Junk", 0, {{"junk", GCREF}}, {}};
  b.add_class(junk);
  Class blob{"Blob", 0, {{"key", BYTES}}, {{INDEX_UNIQUE, {0}}}};
  b.add_class(blob);
}

enum { IDX_NAME = 0, IDX_NAME_AGE = 1, IDX_AGE = 2 };

struct M {
  Method& m;
  void i(uint32_t r, int64_t v) { m.load_int(r, v); }
  void t(uint32_t r, std::string_view s) { m.load_text(r, s); }
  void bi(uint32_t a, uint32_t b, uint32_t id) { m.builtin(a, b, id); }
  void pi(uint32_t r) { m.builtin(63, r, BI_PRINT_INT); }
  void pt(uint32_t r) { m.builtin(63, r, BI_PRINT); }
  // r[at] = insert Person {age, name} using registers at .. at+2.
  void person(uint32_t at, int64_t age, std::string_view name) {
    i(at, 0);
    i(at + 1, age);
    t(at + 2, name);
    bi(at, at, BI_DB_INSERT);
  }
  // print count(r), then release the multi in r
  void pcount(uint32_t r) {
    bi(62, r, BI_COUNT);
    pi(62);
    m.drop(r);
  }
};

using Outcome = RunOutcome;

struct Host {
  ks_db db{};
  ks_wal* wal = nullptr;
  bool with_db = true;
};

Outcome run(Builder& b, Host& host, const std::function<void(shard_vm*)>& after = nullptr) {
  RunHooks h;
  h.heap = 8u << 20;
  h.before = [&](shard_vm* sh, vm_module* m) {
    sh->is_primary = 1;  // the shard that runs the table built-ins directly
    if (host.with_db) {
      EXPECT_EQ(ks_db_init(&host.db, m->classes, m->class_count, 0, 1), 0);
      sh->rt.db = &host.db;
    }
    sh->rt.wal = host.wal;
  };
  h.after = after;
  h.teardown = [&](shard_vm*) {
    if (host.with_db) ks_db_destroy(&host.db);
  };
  return run_image(b, h);
}

struct Case {
  const char* name;
  std::function<void(M&)> body;
  std::string want_out;
  int trap_code;
  const char* trap_msg;
};

void run_cases(const Case* cases, size_t n) {
  for (size_t k = 0; k < n; k++) {
    const Case& c = cases[k];
    Builder b;
    add_classes(b);
    Method& m = b.method("main", 0, 64);
    M x{m};
    c.body(x);
    m.ret0();
    b.set_entry(m.index);
    Host h;
    Outcome o = run(b, h);
    expect_outcome(o, c.name, c.want_out, c.trap_code, c.trap_msg);
  }
}

TEST(DbBuiltins, Results) {
  Case cases[] = {
      {"insert ids and scan order", [](M& x) {
         x.person(0, 30, "ann");
         x.pi(0);
         x.person(3, 31, "bob");
         x.pi(3);
         x.i(6, 0);
         x.m.move(7, 0);
         x.bi(8, 6, BI_DB_DELETE);
         x.person(10, 32, "cy");  // reuses the slot of row 1
         x.pi(10);
         x.bi(20, 6, BI_DB_SCAN);
         x.i(21, 0);
         x.bi(22, 20, BI_MULTI_GET);
         x.pi(22);
         x.pcount(20);
       }, "1\n2\n3\n3\n2\n", 0, nullptr},
      {"get copies the value", [](M& x) {
         x.person(0, 30, "ann");
         x.i(1, 0);
         x.m.move(2, 0);
         x.i(3, 1);
         x.m.move(4, 1);
         x.m.move(5, 2);
         x.m.move(6, 3);
         x.bi(7, 4, BI_DB_GET);  // get(Person, row, name)
         x.pt(7);
         x.m.drop(7);
         x.bi(7, 4, BI_DB_GET);
         x.pt(7);
       }, "ann\nann\n", 0, nullptr},
      {"find by probe and by scan", [](M& x) {
         x.person(0, 30, "ann");
         x.person(3, 31, "bob");
         x.person(6, 32, "ann");
         x.i(10, 0);
         x.i(11, IDX_NAME);
         x.t(12, "ann");
         x.bi(13, 10, BI_DB_FIND);
         x.pcount(13);
         x.i(11, IDX_NAME_AGE);  // two columns: scan of the first one
         x.bi(14, 10, BI_DB_FIND);
         x.pcount(14);
         x.i(11, IDX_AGE);
         x.i(12, 31);
         x.bi(15, 10, BI_DB_FIND);
         x.pcount(15);
         x.i(11, 7);  // no such index: empty
         x.bi(16, 10, BI_DB_FIND);
         x.pcount(16);
         x.i(20, 4); x.t(21, "b\1"); x.bi(21, 21, BI_BYTES_OF_TEXT); x.bi(22, 20, BI_DB_INSERT);
         x.i(30, 4); x.i(31, 0); x.t(32, "b\1"); x.bi(32, 32, BI_BYTES_OF_TEXT);
         x.bi(33, 30, BI_DB_FIND);  // a Bytes key by content
         x.pcount(33);
       }, "2\n2\n1\n0\n1\n", 0, nullptr},
      {"update moves index entries", [](M& x) {
         x.person(0, 30, "ann");
         x.i(1, 0);
         x.m.move(2, 0);
         x.i(3, 1);
         x.t(4, "zed");
         x.bi(5, 1, BI_DB_UPDATE);
         x.i(10, 0);
         x.i(11, IDX_NAME);
         x.t(12, "ann");
         x.bi(13, 10, BI_DB_FIND);
         x.pcount(13);
         x.t(12, "zed");
         x.bi(14, 10, BI_DB_FIND);
         x.pcount(14);
       }, "0\n1\n", 0, nullptr},
      {"deep owned value", [](M& x) {
         // 3 nested nodes in one field of a Node row
         x.m.new_(1, 2);
         x.m.new_(2, 2);
         x.m.new_(3, 2);
         x.i(4, 7);
         x.m.setf(3, 0, 4);
         x.m.setf(2, 1, 3);
         x.m.setf(1, 1, 2);
         x.i(10, 2);
         x.i(11, 1);
         x.m.move(12, 1);
         x.bi(13, 10, BI_DB_INSERT);
         x.m.move(21, 13);
         x.i(20, 2);
         x.i(22, 1);
         x.bi(23, 20, BI_DB_GET);  // the next field: the three nodes
         x.m.getf(24, 23, 1);
         x.m.getf(25, 24, 1);
         x.m.getf(26, 25, 0);
         x.pi(26);
       }, "7\n", 0, nullptr},
  };
  run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(DbBuiltins, Traps) {
  Case cases[] = {
      {"unique", [](M& x) { x.person(0, 30, "a"); x.person(3, 30, "b"); }, "", TRAP_UNIQUE, "unique index violation"},
      {"garbage-collected field", [](M& x) { x.i(0, 3); x.i(1, 0); x.bi(0, 0, BI_DB_INSERT); },
       "", TRAP_DB, "a garbage-collected value cannot be stored in a table field"},
      {"insert class out of range", [](M& x) { x.i(0, 9); x.bi(0, 0, BI_DB_INSERT); }, "", TRAP_DB, "no such class"},
      {"insert window beyond the frame", [](M& x) { x.i(62, 0); x.bi(0, 62, BI_DB_INSERT); }, "", TRAP_LIMIT,
       "call window exceeds frame"},
      {"update missing row", [](M& x) { x.i(0, 0); x.i(1, 5); x.i(2, 0); x.i(3, 1); x.bi(0, 0, BI_DB_UPDATE); }, "",
       TRAP_DB, "no such row"},
      {"update missing field", [](M& x) { x.person(0, 1, "a"); x.i(1, 0); x.i(2, 1); x.i(3, 5); x.bi(0, 1, BI_DB_UPDATE); },
       "", TRAP_DB, "no such field"},
      {"update to a taken unique key", [](M& x) {
         x.person(0, 1, "a");
         x.person(3, 2, "b");
         x.i(10, 0); x.i(11, 2); x.i(12, 0); x.i(13, 1);
         x.bi(14, 10, BI_DB_UPDATE);
       }, "", TRAP_UNIQUE, "unique index violation"},
      {"delete restricted by ref", [](M& x) {
         x.person(0, 1, "a");
         x.i(10, 1); x.m.move(11, 0); x.i(12, KS_NIL_INT_VALUE);
         x.bi(14, 10, BI_DB_INSERT);
         x.i(20, 0); x.m.move(21, 0);
         x.bi(22, 20, BI_DB_DELETE);
       }, "", TRAP_RESTRICT, "row is still referenced (restrict)"},
      {"delete restricted by ?ref", [](M& x) {
         x.person(0, 1, "a");
         x.person(3, 2, "b");
         x.i(10, 1); x.m.move(11, 3); x.m.move(12, 0);
         x.bi(14, 10, BI_DB_INSERT);
         x.i(20, 0); x.m.move(21, 0);
         x.bi(22, 20, BI_DB_DELETE);
       }, "", TRAP_RESTRICT, "row is still referenced (restrict)"},
      {"delete missing row", [](M& x) { x.i(0, 0); x.i(1, 3); x.bi(2, 0, BI_DB_DELETE); }, "", TRAP_DB, "no such row"},
      {"get missing row", [](M& x) { x.i(0, 0); x.i(1, 3); x.i(2, 0); x.bi(3, 0, BI_DB_GET); }, "", TRAP_DB, "no such row"},
      {"get missing field", [](M& x) { x.i(0, 0); x.i(1, 3); x.i(2, 2); x.bi(3, 0, BI_DB_GET); }, "", TRAP_DB,
       "no such field"},
      {"unique Bytes by content", [](M& x) {
         x.i(0, 4); x.t(1, "k"); x.bi(1, 1, BI_BYTES_OF_TEXT); x.bi(2, 0, BI_DB_INSERT);
         x.i(10, 4); x.t(11, "k"); x.bi(11, 11, BI_BYTES_OF_TEXT); x.bi(12, 10, BI_DB_INSERT);
       }, "", TRAP_UNIQUE, "unique index violation"},
      {"scan class out of range", [](M& x) { x.i(0, 5); x.bi(1, 0, BI_DB_SCAN); }, "", TRAP_DB, "no such class"},
      {"find key of the wrong kind", [](M& x) {
         x.person(0, 1, "a");
         x.i(10, 0); x.i(11, IDX_NAME); x.bi(12, SCALAR, BI_MULTI_NEW);
         x.bi(13, 10, BI_DB_FIND);
       }, "", TRAP_TYPE, "not a text value"},
  };
  run_cases(cases, sizeof cases / sizeof cases[0]);
}

TEST(DbBuiltins, NoStore) {
  Builder b;
  add_classes(b);
  Method& m = b.method("main", 0, 8);
  m.load_int(0, 0);
  m.builtin(1, 0, BI_DB_SCAN);
  m.ret0();
  b.set_entry(m.index);
  Host h;
  h.with_db = false;
  Outcome o = run(b, h);
  EXPECT_EQ(o.tr.code, TRAP_DB);
  EXPECT_STREQ(o.tr.message, "database engine not initialized");
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/ks_db_XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path;
  }
};

// Replays the log into a fresh store over the image's classes and returns
// the ages of the Person rows in slot order.
std::vector<uint64_t> replayed_ages(Builder& b, const std::string& path, int64_t* records = nullptr) {
  Bytes img = b.bytes();
  vm_module m{};
  char err[256];
  EXPECT_EQ(ks_load_buf(&m, img.data(), img.size(), err, sizeof err), 0);
  ks_db db;
  EXPECT_EQ(ks_db_init(&db, m.classes, m.class_count, 0, 1), 0);
  int64_t n = ks_wal_replay(path.c_str(), &db);
  if (records) *records = n;
  std::vector<uint64_t> ages;
  const db_table* t = ks_db_table_of(&db, 0);
  for (uint64_t s = 0; t && s < t->fresh; s++)
    if (const row_slot* r = ks_slot_row(t, s)) ages.push_back(r->vals[0]);
  ks_db_destroy(&db);
  ks_module_free(&m);
  return ages;
}

// A failed commit: the insert traps 9 and leaves no trace in memory or in
// any later commit; an update and a delete stay in memory and reach the log
// with the next commit; a broken log refuses every mutation.
TEST(DbBuiltins, LogFailures) {
  for (int which = 0; which < 3; which++) {
    for (int sync : {0, 1}) {
      TempDir d;
      std::string path = d.path + "/shard-0.wal";
      Builder b;
      add_classes(b);
      Method& m = b.method("main", 0, 64);
      M x{m};
      x.person(0, 1, "a");  // committed
      if (which == 0) {
        x.person(10, 2, "b");  // fails: rolled back
      } else if (which == 1) {
        x.i(10, 0); x.i(11, 1); x.i(12, 0); x.i(13, 5);
        x.bi(14, 10, BI_DB_UPDATE);  // fails: stays applied
      } else {
        x.i(10, 0); x.i(11, 1);
        x.bi(12, 10, BI_DB_DELETE);  // fails: stays removed
      }
      m.ret0();
      b.set_entry(m.index);
      Host h;
      ks_wal w;
      ASSERT_EQ(ks_wal_open(&w, path.c_str(), 4096), 0);
      h.wal = &w;
      // Fail the second commit: the first write or sync is the committed insert.
      if (sync) ks_wal_test_faults.fail_sync = 2;
      else ks_wal_test_faults.fail_write = 2;
      Outcome o = run(b, h, [&](shard_vm* sh) {
        ks_wal_test_faults = ks_wal_faults{0, 0, 0, 0};
        ks_db* db = sh->rt.db;
        const db_table* t = ks_db_table_of(db, 0);
        uint64_t want_rows = which == 2 ? 0 : 1;
        EXPECT_EQ(t->row_count, want_rows);
        if (which == 1) {
          EXPECT_EQ(ks_row_ptr(db, 0, 1)->vals[0], 5u);
        }
        // The next successful change carries whatever memory holds.
        uint64_t v[2] = {7, 0};
        const char* msg;
        int kind;
        uint64_t id = ks_row_insert(db, 0, v, &msg, &kind);
        ASSERT_NE(id, 0u);
        ASSERT_EQ(ks_wal_append_insert(&w, db, 0, id), 0);
        ASSERT_EQ(ks_wal_commit(&w), 0);
      });
      ks_wal_close(&w);
      EXPECT_EQ(o.rc, -1);
      EXPECT_EQ(o.tr.code, TRAP_IO);
      EXPECT_STREQ(o.tr.message, "wal commit failed");
      std::vector<uint64_t> ages = replayed_ages(b, path);
      std::vector<uint64_t> want = which == 0 ? std::vector<uint64_t>{1, 7}
                                   : which == 1 ? std::vector<uint64_t>{5, 7}
                                                : std::vector<uint64_t>{7};
      EXPECT_EQ(ages, want) << which << " " << sync;
    }
  }
}

// A program that inserts one Person {1, "a"}.
void one_insert_program(Builder& b) {
  add_classes(b);
  Method& m = b.method("main", 0, 64);
  M x{m};
  x.person(0, 1, "a");
  m.ret0();
  b.set_entry(m.index);
}

// Forwarded mutations of one inbox pass share one commit and are answered
// only after it; a read, or a change to a row a held insert made, first
// commits what is held; a failed group commit undoes its inserts only.
TEST(DbBuiltins, GroupCommit) {
  TempDir d;
  std::string path = d.path + "/shard-0.wal";
  Builder b;
  one_insert_program(b);  // row 1, committed by itself
  Host h;
  ks_wal w;
  ASSERT_EQ(ks_wal_open(&w, path.c_str(), 4096), 0);
  h.wal = &w;
  std::vector<ks_db_request*> all;
  auto req = [&](uint32_t op, uint64_t row) {
    ks_db_request* rq = (ks_db_request*)calloc(1, sizeof(ks_db_request));
    rq->op = op;
    rq->row_id = row;
    rq->from_shard = KS_MAX_SHARDS - 1;  // no such shard here: the answer is dropped
    all.push_back(rq);
    return rq;
  };
  auto ins = [&](uint64_t age, const char* name) {
    ks_db_request* rq = req(BI_DB_INSERT, 0);
    rq->values = (db_val*)calloc(2, sizeof(db_val));
    rq->value_count = 2;
    rq->values[0] = age;
    rq->values[1] = (db_val)ks_dbv_text_new((const uint8_t*)name, (uint32_t)strlen(name));
    return rq;
  };
  auto upd = [&](uint64_t row, uint64_t age) {
    ks_db_request* rq = req(BI_DB_UPDATE, row);
    rq->values = (db_val*)calloc(1, sizeof(db_val));
    rq->value_count = 1;
    rq->values[0] = age;
    return rq;
  };
  auto records = [&] { return ks_wal_check(path.c_str(), nullptr); };
  Outcome o = run(b, h, [&](shard_vm* sh) {
    ks_db* db = sh->rt.db;
    // Three changes and a unique violation: nothing written, nobody answered
    // before the one sync of the flush.
    uint64_t syncs = ks_wal_sync_count;
    ks_db_request* g1[] = {ins(2, "b"), ins(3, "c"), ins(2, "dup"), upd(1, 10)};
    for (ks_db_request* rq : g1) {
      EXPECT_EQ(ks_db_engine_exec(sh, rq), 1);
      EXPECT_EQ(rq->done, 0u);
    }
    EXPECT_EQ(g1[2]->status, TRAP_UNIQUE);
    EXPECT_EQ(records(), 1);
    EXPECT_EQ(ks_wal_sync_count, syncs);
    ks_db_engine_flush(sh);
    EXPECT_EQ(ks_wal_sync_count, syncs + 1);
    EXPECT_EQ(records(), 4);
    for (ks_db_request* rq : g1) EXPECT_EQ(rq->done, 1u);
    EXPECT_EQ(g1[0]->status, 0);
    EXPECT_EQ(g1[0]->result_id, 2u);
    EXPECT_EQ(g1[1]->result_id, 3u);
    EXPECT_EQ(g1[3]->status, 0);

    // A read commits and answers the held insert before it runs.
    ks_db_request* r4 = ins(4, "d");
    EXPECT_EQ(ks_db_engine_exec(sh, r4), 1);
    ks_db_request* scan = req(BI_DB_SCAN, 0);
    EXPECT_EQ(ks_db_engine_exec(sh, scan), 0);
    EXPECT_EQ(r4->done, 1u);
    EXPECT_EQ(records(), 5);
    EXPECT_EQ(scan->done, 1u);
    EXPECT_EQ(scan->result_count, 4u);

    // A change to the row of a held insert commits the insert first, then
    // itself.
    ks_db_request* r5 = ins(5, "e");
    EXPECT_EQ(ks_db_engine_exec(sh, r5), 1);
    ks_db_request* u5 = upd(r5->result_id, 50);
    syncs = ks_wal_sync_count;
    EXPECT_EQ(ks_db_engine_exec(sh, u5), 0);
    EXPECT_EQ(ks_wal_sync_count, syncs + 2);
    EXPECT_EQ(r5->done, 1u);
    EXPECT_EQ(u5->done, 1u);
    EXPECT_EQ(u5->status, 0);

    // The group's sync fails: every change answers 9, the inserts are gone
    // from memory and from the pending records, the update and the delete
    // stay applied and reach the log with the next commit.
    ks_wal_test_faults.fail_sync = 1;
    ks_db_request* del3 = req(BI_DB_DELETE, 3);
    ks_db_request* g2[] = {ins(6, "f"), upd(2, 20), del3, ins(7, "g")};
    for (ks_db_request* rq : g2) EXPECT_EQ(ks_db_engine_exec(sh, rq), 1);
    ks_db_engine_flush(sh);
    ks_wal_test_faults = ks_wal_faults{0, 0, 0, 0};
    for (ks_db_request* rq : g2) {
      EXPECT_EQ(rq->done, 1u);
      EXPECT_EQ(rq->status, TRAP_IO);
      EXPECT_STREQ(rq->message, "wal commit failed");
    }
    EXPECT_EQ(ks_row_ptr(db, 0, g2[0]->result_id), nullptr);
    EXPECT_EQ(ks_row_ptr(db, 0, g2[3]->result_id), nullptr);
    EXPECT_EQ(ks_row_ptr(db, 0, 2)->vals[0], 20u);
    EXPECT_EQ(ks_row_ptr(db, 0, 3), nullptr);
    ks_db_request* r8 = ins(8, "h");
    EXPECT_EQ(ks_db_engine_exec(sh, r8), 1);
    ks_db_engine_flush(sh);
    EXPECT_EQ(r8->status, 0);
  });
  ks_wal_close(&w);
  EXPECT_EQ(o.rc, 0);
  for (ks_db_request* rq : all) ks_db_request_free(rq);
  std::vector<uint64_t> ages = replayed_ages(b, path);
  std::sort(ages.begin(), ages.end());
  EXPECT_EQ(ages, (std::vector<uint64_t>{4, 8, 10, 20, 50}));
}

TEST(DbBuiltins, BrokenLogRefusesMutations) {
  TempDir d;
  std::string path = d.path + "/shard-0.wal";
  Builder b;
  one_insert_program(b);
  Host h;
  ks_wal w;
  ASSERT_EQ(ks_wal_open(&w, path.c_str(), 0), 0);
  w.failed = 1;
  h.wal = &w;
  Outcome o = run(b, h, [&](shard_vm* sh) { EXPECT_EQ(ks_db_table_of(sh->rt.db, 0), nullptr); });
  ks_wal_close(&w);
  EXPECT_EQ(o.tr.code, TRAP_IO);
  EXPECT_STREQ(o.tr.message, "wal commit failed");
}

// Requests as another shard would send them give the answers of the direct path.
TEST(DbBuiltins, ForwardedRequests) {
  Builder b;
  add_classes(b);
  Method& m = b.method("main", 0, 64);
  M x{m};
  x.person(0, 30, "ann");
  x.person(3, 31, "bob");
  m.ret0();
  b.set_entry(m.index);
  Host h;
  run(b, h, [&](shard_vm* sh) {
    auto req = [](uint32_t op, uint32_t cls) {
      ks_db_request* rq = (ks_db_request*)calloc(1, sizeof(ks_db_request));
      rq->op = op;
      rq->cls = cls;
      return rq;
    };
    const vm_class* classes = sh->rt.db->classes;
    // insert {32, "cy"}
    ks_db_request* rq = req(BI_DB_INSERT, 0);
    rq->values = (db_val*)calloc(2, sizeof(db_val));
    rq->value_count = 2;
    rq->values[0] = 32;
    rq->values[1] = (db_val)ks_dbv_text_new((const uint8_t*)"cy", 2);
    ks_db_exec_req(sh, rq);
    EXPECT_EQ(rq->status, 0);
    EXPECT_EQ(rq->result_id, 3u);
    EXPECT_EQ(rq->values, nullptr);
    ks_db_request_free(rq);
    // find by name "bob"
    rq = req(BI_DB_FIND, 0);
    rq->index = IDX_NAME;
    rq->values = (db_val*)calloc(1, sizeof(db_val));
    rq->value_count = 1;
    rq->values[0] = (db_val)ks_dbv_text_new((const uint8_t*)"bob", 3);
    ks_db_exec_req(sh, rq);
    ASSERT_EQ(rq->result_count, 1u);
    EXPECT_EQ(rq->result_ids[0], 2u);
    ks_db_request_free(rq);
    // get the name of row 3
    rq = req(BI_DB_GET, 0);
    rq->row_id = 3;
    rq->field = 1;
    ks_db_exec_req(sh, rq);
    EXPECT_EQ(rq->status, 0);
    EXPECT_EQ(rq->result_kind, TEXT);
    EXPECT_EQ(((dbv_text*)rq->result_value)->length, 2u);
    ks_db_request_free(rq);
    // a unique violation and a restrict are the same traps as on shard 0
    rq = req(BI_DB_UPDATE, 0);
    rq->row_id = 3;
    rq->field = 0;
    rq->values = (db_val*)calloc(1, sizeof(db_val));
    rq->value_count = 1;
    rq->values[0] = 30;
    ks_db_exec_req(sh, rq);
    EXPECT_EQ(rq->status, TRAP_UNIQUE);
    EXPECT_STREQ(rq->message, "unique index violation");
    ks_db_request_free(rq);
    rq = req(BI_DB_SCAN, 0);
    ks_db_exec_req(sh, rq);
    EXPECT_EQ(rq->result_count, 3u);
    ks_db_request_free(rq);
    rq = req(BI_DB_SCAN, 7);
    ks_db_exec_req(sh, rq);
    EXPECT_EQ(rq->status, TRAP_DB);
    EXPECT_STREQ(rq->message, "no such class");
    ks_db_request_free(rq);
    (void)classes;
  });
}

}  // namespace
