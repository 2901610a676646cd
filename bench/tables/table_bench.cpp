// table_bench — inserts into an unindexed and an indexed table, durable
// inserts with the log, replay of a long log against re-inserting its rows,
// and insert/delete churn. usage: table_bench MODE [N] [DIR]
//   insert N      N inserts without a log, unindexed and indexed (rows/s)
//   durable N DIR N inserts, each committed to DIR/shard-0.wal (rows/s)
//   replay N DIR  writes N records, then times replay against re-inserting
//   churn N       N insert/delete pairs with 100 live rows (peak RSS)
//   replay-only DIR  replays DIR/shard-0.wal as the replay mode left it (for profiling)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "gc.h"
#include "loader.h"
#include "table.h"
#include "wal.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

long peak_rss_kb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Class 0 {Int n, Text name} without indexes; class 1 the same with a
// unique index on n and an index on name.
const uint8_t kKinds[2] = {SCALAR, TEXT};
const uint32_t kNames[2] = {NO_INDEX, NO_INDEX};
const uint32_t kClass[2] = {FIELD_NO_CLASS, FIELD_NO_CLASS};
const uint32_t kElem[2] = {0, 0};
const uint32_t kWords[] = {INDEX_UNIQUE, 1, 0, 0, 1, 1};

struct Setup {
  vm_class classes[2];
  ks_db db;
  shard_runtime rt;
  Setup() {
    memset(classes, 0, sizeof classes);
    for (vm_class& c : classes) {
      c.field_count = 2;
      c.kinds = kKinds;
      c.field_names = kNames;
      c.field_class = kClass;
      c.field_elem = kElem;
    }
    classes[1].index_count = 2;
    classes[1].index_words = kWords;
    if (ks_db_init(&db, classes, 2, 0, 1) != 0 || ks_rt_init(&rt, 64u << 20, classes, 2) != 0) {
      fprintf(stderr, "table_bench: set-up failed\n");
      exit(2);
    }
  }
  ~Setup() {
    ks_db_destroy(&db);
    ks_rt_destroy(&rt);
  }
  uint64_t insert(uint32_t cls, uint64_t n) {
    char name[32];
    int len = snprintf(name, sizeof name, "name-%llu", (unsigned long long)n);
    text_obj* t = ks_str_new(&rt, name, (size_t)len);
    uint64_t vals[2] = {n, (uint64_t)t};
    const char* msg;
    int kind;
    uint64_t id = ks_row_insert(&db, cls, vals, &msg, &kind);
    ks_str_free(&rt, t);
    if (!id) {
      fprintf(stderr, "table_bench: insert failed: %s\n", msg);
      exit(1);
    }
    return id;
  }
};

void bench_insert(uint64_t n) {
  for (uint32_t cls = 0; cls < 2; cls++) {
    Setup s;
    double t0 = now();
    for (uint64_t i = 1; i <= n; i++) s.insert(cls, i);
    double t = now() - t0;
    printf("insert %s: %llu rows in %.3f s, %.0f rows/s\n", cls ? "indexed" : "unindexed", (unsigned long long)n, t,
           (double)n / t);
  }
}

std::string wal_path(const char* dir) { return std::string(dir) + "/shard-0.wal"; }

void bench_durable(uint64_t n, const char* dir) {
  Setup s;
  std::string p = wal_path(dir);
  unlink(p.c_str());
  ks_wal w;
  if (ks_wal_open(&w, p.c_str(), KS_WAL_PREALLOC) != 0) {
    fprintf(stderr, "table_bench: cannot open %s\n", p.c_str());
    exit(2);
  }
  double t0 = now();
  for (uint64_t i = 1; i <= n; i++) {
    uint64_t id = s.insert(0, i);
    if (ks_wal_append_insert(&w, &s.db, 0, id) != 0 || ks_wal_commit(&w) != 0) {
      fprintf(stderr, "table_bench: commit failed\n");
      exit(1);
    }
  }
  double t = now() - t0;
  ks_wal_close(&w);
  printf("durable: %llu one-row commits in %.3f s, %.0f rows/s\n", (unsigned long long)n, t, (double)n / t);
}

void bench_replay(uint64_t n, const char* dir) {
  std::string p = wal_path(dir);
  unlink(p.c_str());
  {
    Setup s;
    ks_wal w;
    if (ks_wal_open(&w, p.c_str(), 0) != 0) exit(2);
    for (uint64_t i = 1; i <= n; i++) {
      uint64_t id = s.insert(1, i);
      if (ks_wal_append_insert(&w, &s.db, 1, id) != 0) exit(1);
      if (i % 65536 == 0 && ks_wal_commit(&w) != 0) exit(1);
    }
    if (ks_wal_commit(&w) != 0) exit(1);
    ks_wal_close(&w);
  }
  Setup a;
  double t0 = now();
  int64_t got = ks_wal_replay(p.c_str(), &a.db);
  double tr = now() - t0;
  if (got != (int64_t)n) {
    fprintf(stderr, "table_bench: replay gave %lld\n", (long long)got);
    exit(1);
  }
  Setup b;
  t0 = now();
  for (uint64_t i = 1; i <= n; i++) b.insert(1, i);
  double ti = now() - t0;
  printf("replay: %llu records in %.3f s; re-inserting them %.3f s; ratio %.2f\n", (unsigned long long)n, tr, ti,
         ti / tr);
}

void bench_replay_only(const char* dir) {
  Setup a;
  double t0 = now();
  int64_t got = ks_wal_replay(wal_path(dir).c_str(), &a.db);
  printf("replay: %lld records in %.3f s\n", (long long)got, now() - t0);
}

void bench_churn(uint64_t n) {
  Setup s;
  uint64_t live[100] = {0};
  long before = 0;
  double t0 = now();
  for (uint64_t i = 0; i < n; i++) {
    uint64_t& slot = live[i % 100];
    if (slot) ks_row_remove(&s.db, 1, slot);
    slot = s.insert(1, i + 1);
    if (i == n / 10) before = peak_rss_kb();
  }
  double t = now() - t0;
  printf("churn: %llu insert/delete pairs in %.3f s; peak RSS %ld KiB after 10%%, %ld KiB at the end\n",
         (unsigned long long)n, t, before, peak_rss_kb());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: table_bench insert|durable|replay|churn [N] [DIR]\n");
    return 2;
  }
  uint64_t n = argc > 2 ? strtoull(argv[2], nullptr, 10) : 1000000;
  const char* dir = argc > 3 ? argv[3] : "/tmp";
  if (strcmp(argv[1], "insert") == 0) bench_insert(n);
  else if (strcmp(argv[1], "durable") == 0) bench_durable(n, dir);
  else if (strcmp(argv[1], "replay") == 0) bench_replay(n, dir);
  else if (strcmp(argv[1], "churn") == 0) bench_churn(n);
  else if (strcmp(argv[1], "replay-only") == 0 && argc > 2) bench_replay_only(argv[2]);
  else return 2;
  return 0;
}
