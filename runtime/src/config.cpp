// config.cpp — Reading the KS_ variables.
#include "config.h"

#include <stdint.h>
#include <stdlib.h>

// Takes getenv's result directly: null, empty, signed or space-led text fails on the first
// character, and *out is written only on success.
int ks_parse_number(const char* s, int form, uint64_t* out) {
  if (!s || *s < '0' || *s > '9') return 0;
  uint64_t v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    unsigned d = (unsigned)(*s - '0');
    // Tested before multiplying, so v never wraps: after 1844674407370955161 a digit 5 still fits,
    // a 6 is refused.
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
  // v is unset when parsing fails, so the range tests must come after it.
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
  // The leading form reads "500x" as 500; values above INT64_MAX are clamped, not ignored.
  if (ks_parse_number(getenv("KS_REDUCTIONS"), KS_NUM_LEADING, &v) && v > 0)
    c->quantum = v > INT64_MAX ? INT64_MAX : (int64_t)v;
  ks_config_read_gc(&c->gc);
  const char* data = getenv("KS_DATA");
  // Borrows the environment's own string; empty counts as unset.
  c->data_dir = data && *data ? data : nullptr;
}
