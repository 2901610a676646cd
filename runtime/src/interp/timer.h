// timer.h — The deadlines of one shard's parked fibers: a binary min-heap
// ordered by (deadline, arming order), so arming, cancelling and taking the
// earliest deadline are O(log n) and equal deadlines expire in the order
// they were armed.
//
// An entry (ks_timer) lives inside the record that waits and knows its own
// heap position, so a cancel needs no search; the heap holds only pointers
// and never owns an entry. Touched only by the shard's own thread.
#pragma once
#include <stdint.h>

struct ks_timer {
  int64_t deadline_ms;       // the armed deadline (the heap's key)
  uint64_t seq;              // arming order: breaks ties between equal deadlines
  uint32_t slot;             // 1 + position in the heap, 0 when not armed
};

struct ks_timer_heap {
  ks_timer** items;          // owned (system allocator): items[0] is the earliest
  uint32_t count, cap;
  uint64_t next_seq;
};

void ks_timer_heap_init(ks_timer_heap* h);
// Frees the array; the entries are not touched (they belong to their records).
void ks_timer_heap_destroy(ks_timer_heap* h);
// Arms t for deadline_ms (an armed t is moved to the new deadline, and
// counts as armed last): 0, or -1 when the heap cannot grow (t unarmed).
int ks_timer_add(ks_timer_heap* h, ks_timer* t, int64_t deadline_ms);
// Disarms t; an entry that is not armed: nothing.
void ks_timer_cancel(ks_timer_heap* h, ks_timer* t);
// Removes and returns the earliest entry when its deadline is <= now, else null.
ks_timer* ks_timer_expire(ks_timer_heap* h, int64_t now);

// The earliest armed entry, or null.
static inline ks_timer* ks_timer_first(const ks_timer_heap* h) { return h->count ? h->items[0] : nullptr; }
static inline int ks_timer_armed(const ks_timer* t) { return t->slot != 0; }
