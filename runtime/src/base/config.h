// config.h — The KS_ environment variables of ksvm: one number parser and
// one record that start-up fills once and hands to every shard it sets up.
// Nothing else in the VM reads the environment for its configuration (the
// program's own env.get reads it as data).
//
// Design: plain values with their defaults applied, so a shard's set-up is a
// pure function of the record; hosts that embed a shard (the unit tests) read
// a fresh record when they set one up.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The most shards a process runs: KS_SHARDS is clamped to it, and the
// engine's shard table, the inboxes and the stop flag's wake descriptors
// have this many slots.
enum { KS_MAX_SHARDS = 64 };

enum {
  KS_HEAP_MB_DEFAULT = 64,
  KS_HEAP_MB_MAX = 1048576,
  KS_QUANTUM_DEFAULT = 4000,
  KS_GC_BUDGET_DEFAULT = 64,
  KS_GC_BUDGET_MAX = 1000000,
  KS_GC_GOAL_DEFAULT = 262144,
  KS_MAILBOX_DEFAULT = 1024,
};

// KS_IO: "epoll", "uring" (io_uring or failure), anything else or unset:
// io_uring falling back to epoll.
enum { KS_IO_MODE_AUTO = 0, KS_IO_MODE_EPOLL = 1, KS_IO_MODE_URING = 2 };

// How much of a value must be digits: all of it, or a leading run (the text
// after it is ignored).
enum { KS_NUM_WHOLE = 0, KS_NUM_LEADING = 1 };

// Decimal digits of s as form says: 1 with *out set when there is at least
// one digit and the number fits 64 bits; 0 for null, empty, other text or a
// longer digit string (out of range like any other bad value).
int ks_parse_number(const char* s, int form, uint64_t* out);

// The stack limit the caller gave the process, kept by ksvm's start-up when
// it raised the soft one (set = 1), so that proc.run's children get it back.
struct ks_saved_limit {
  uint64_t cur, max;
  int set;
};
extern ks_saved_limit ks_caller_stack;

// The collector's settings of one shard (KS_GC_BUDGET, KS_GC_GOAL, KS_GC_TRACE).
struct ks_gc_config {
  size_t budget;   // work units per slice, 1..1,000,000
  size_t goal;     // tracked bytes that start a cycle, above 0
  int trace;       // 1: one trace line per slice
};

struct ks_config {
  size_t heap_mb;      // KS_HEAP_MB: arena of every shard, 1..1,048,576 MiB
  int64_t quantum;     // KS_REDUCTIONS: reductions per turn, above 0
  ks_gc_config gc;
  uint32_t shards;     // KS_SHARDS, else the online processors; 1..64
  uint32_t mailbox;    // KS_MAILBOX: actor mailbox bound, 1..2^31-1
  int io_mode;         // KS_IO: KS_IO_MODE_* (io.h)
  const char* data_dir;  // KS_DATA: the log's directory when set and non-empty, else null
};

// Fills c from the environment, defaults where a variable is unset or its
// value does not qualify.
void ks_config_read(ks_config* c);
// Only the collector's part.
void ks_config_read_gc(ks_gc_config* g);
