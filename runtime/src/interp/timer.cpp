// timer.cpp — The shard's deadline heap (timer.h).
#include "timer.h"

#include <stdlib.h>

#include "obj.h"

// a runs out before b.
static inline bool before(const ks_timer* a, const ks_timer* b) {
  return a->deadline_ms < b->deadline_ms || (a->deadline_ms == b->deadline_ms && a->seq < b->seq);
}

static inline void place(ks_timer_heap* h, uint32_t i, ks_timer* t) {
  h->items[i] = t;
  t->slot = i + 1;
}

// Moves the entry at i towards the root until its parent runs out first.
static void sift_up(ks_timer_heap* h, uint32_t i) {
  ks_timer* t = h->items[i];
  while (i > 0) {
    uint32_t p = (i - 1) / 2;
    if (!before(t, h->items[p])) break;
    place(h, i, h->items[p]);
    i = p;
  }
  place(h, i, t);
}

// Moves the entry at i towards the leaves until both children run out later.
static void sift_down(ks_timer_heap* h, uint32_t i) {
  ks_timer* t = h->items[i];
  for (;;) {
    uint32_t c = 2 * i + 1;
    if (c >= h->count) break;
    if (c + 1 < h->count && before(h->items[c + 1], h->items[c])) c++;
    if (!before(h->items[c], t)) break;
    place(h, i, h->items[c]);
    i = c;
  }
  place(h, i, t);
}

void ks_timer_heap_init(ks_timer_heap* h) {
  h->items = nullptr;
  h->count = h->cap = 0;
  h->next_seq = 0;
}

void ks_timer_heap_destroy(ks_timer_heap* h) {
  for (uint32_t i = 0; i < h->count; i++) h->items[i]->slot = 0;
  free(h->items);
  ks_timer_heap_init(h);
}

int ks_timer_add(ks_timer_heap* h, ks_timer* t, int64_t deadline_ms) {
  ks_timer_cancel(h, t);
  if (h->count == h->cap) {
    uint32_t cap = h->cap ? h->cap * 2 : 64;
    if (cap < h->cap) return -1;
    ks_timer** n = (ks_timer**)ks_sys_realloc(h->items, (size_t)cap * sizeof *n);
    if (!n) return -1;
    h->items = n;
    h->cap = cap;
  }
  t->deadline_ms = deadline_ms;
  t->seq = h->next_seq++;
  h->items[h->count] = t;
  sift_up(h, h->count++);
  return 0;
}

void ks_timer_cancel(ks_timer_heap* h, ks_timer* t) {
  if (!t->slot) return;
  uint32_t i = t->slot - 1;
  t->slot = 0;
  ks_timer* last = h->items[--h->count];
  if (i == h->count) return;
  // The last entry fills the hole and moves whichever way its key says.
  place(h, i, last);
  if (i > 0 && before(last, h->items[(i - 1) / 2])) sift_up(h, i);
  else sift_down(h, i);
}

ks_timer* ks_timer_expire(ks_timer_heap* h, int64_t now) {
  if (!h->count || h->items[0]->deadline_ms > now) return nullptr;
  ks_timer* t = h->items[0];
  ks_timer_cancel(h, t);
  return t;
}
