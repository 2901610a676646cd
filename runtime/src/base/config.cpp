// config.cpp — Reading the KS_ variables.
#include "config.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Turns the KS_ environment variables into one settings record through a shared parser that
// refuses malformed numbers and ones past 64 bits. The readers then range-check each result and
// fall back to a default, or to the processor count for shards. ks_caller_stack is only storage
// here and starts with set = 0.
ks_saved_limit ks_caller_stack = {0, 0, 0};

int ks_parse_number(const char* s, int form, uint64_t* out) {
  if (!s || *s < '0' || *s > '9') return 0;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    unsigned d = (unsigned)(*s - '0');
    // Tested before multiplying so v never wraps: at v = 1844674407370955161 a next digit of 5
    // still fits, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  if (form == KS_NUM_WHOLE && *s) return 0;
  *out = v;
  return 1;
}

void ks_config_read_gc(ks_gc_config* g) {
  g->budget = KS_GC_BUDGET_DEFAULT;
  g->goal = KS_GC_GOAL_DEFAULT;
  g->trace = getenv("KS_GC_TRACE") != nullptr;
  uint64_t v;
  if (ks_parse_number(getenv("KS_GC_BUDGET"), KS_NUM_WHOLE, &v) && v >= 1 && v <= KS_GC_BUDGET_MAX)
    g->budget = (size_t)v;
  if (ks_parse_number(getenv("KS_GC_GOAL"), KS_NUM_WHOLE, &v) && v != 0 && v <= SIZE_MAX) g->goal = (size_t)v;
}

void ks_config_read(ks_config* c) {
  uint64_t v;
  c->heap_mb = KS_HEAP_MB_DEFAULT;
  if (ks_parse_number(getenv("KS_HEAP_MB"), KS_NUM_WHOLE, &v) && v >= 1 && v <= KS_HEAP_MB_MAX)
    c->heap_mb = (size_t)v;
  c->quantum = KS_QUANTUM_DEFAULT;
  // Capped, not refused, above INT64_MAX, because quantum is signed.
  if (ks_parse_number(getenv("KS_REDUCTIONS"), KS_NUM_LEADING, &v) && v > 0)
    c->quantum = v > INT64_MAX ? INT64_MAX : (int64_t)v;
  ks_config_read_gc(&c->gc);
  c->mailbox = KS_MAILBOX_DEFAULT;
  if (ks_parse_number(getenv("KS_MAILBOX"), KS_NUM_LEADING, &v) && v >= 1 && v <= INT32_MAX)
    c->mailbox = (uint32_t)v;
  if (ks_parse_number(getenv("KS_SHARDS"), KS_NUM_LEADING, &v) && v >= 1 && v <= KS_MAX_SHARDS) {
    c->shards = (uint32_t)v;
  } else {
    // sysconf gives -1 on failure, which becomes one shard.
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    c->shards = n < 1 ? 1u : n > (long)KS_MAX_SHARDS ? (uint32_t)KS_MAX_SHARDS : (uint32_t)n;
  }
  const char* io = getenv("KS_IO");
  c->io_mode = KS_IO_MODE_AUTO;
  if (io && strcmp(io, "epoll") == 0) c->io_mode = KS_IO_MODE_EPOLL;
  else if (io && strcmp(io, "uring") == 0) c->io_mode = KS_IO_MODE_URING;
  const char* data = getenv("KS_DATA");
  // Points into the environment itself, so it holds only while KS_DATA is left unchanged.
  c->data_dir = data && *data ? data : nullptr;
}
