// The shard's deadline heap: entries expire in deadline order (ties in arming
// order), only when due, cancels of any entry keep the order, re-arming moves
// an entry, and a large random mix agrees with a sorted reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "timer.h"

namespace {

struct Heap {
  ks_timer_heap h;
  Heap() { ks_timer_heap_init(&h); }
  ~Heap() { ks_timer_heap_destroy(&h); }
  // Every entry at its recorded position, no child before its parent.
  void check() const {
    for (uint32_t i = 0; i < h.count; i++) {
      ASSERT_EQ(h.items[i]->slot, i + 1);
      if (i == 0) continue;
      const ks_timer* p = h.items[(i - 1) / 2];
      const ks_timer* c = h.items[i];
      ASSERT_TRUE(p->deadline_ms < c->deadline_ms || (p->deadline_ms == c->deadline_ms && p->seq < c->seq));
    }
  }
  std::vector<ks_timer*> drain(int64_t now) {
    std::vector<ks_timer*> out;
    while (ks_timer* t = ks_timer_expire(&h, now)) {
      EXPECT_FALSE(ks_timer_armed(t));
      out.push_back(t);
    }
    return out;
  }
};

TEST(TimerHeap, ExpiresInDeadlineOrderTiesInArmingOrder) {
  const int64_t deadlines[] = {50, 10, 30, 10, 40, 30, 20, 10};
  std::vector<ks_timer> t(std::size(deadlines));
  Heap h;
  for (size_t i = 0; i < t.size(); i++) ASSERT_EQ(ks_timer_add(&h.h, &t[i], deadlines[i]), 0);
  h.check();
  EXPECT_EQ(ks_timer_first(&h.h), &t[1]);
  std::vector<ks_timer*> want = {&t[1], &t[3], &t[7], &t[6], &t[2], &t[5], &t[4], &t[0]};
  EXPECT_EQ(h.drain(1000), want);
  EXPECT_EQ(ks_timer_first(&h.h), nullptr);
}

TEST(TimerHeap, OnlyDueEntriesExpire) {
  ks_timer a{}, b{}, c{};
  Heap h;
  ASSERT_EQ(ks_timer_add(&h.h, &a, 100), 0);
  ASSERT_EQ(ks_timer_add(&h.h, &b, 200), 0);
  ASSERT_EQ(ks_timer_add(&h.h, &c, 100), 0);
  EXPECT_TRUE(h.drain(99).empty());
  EXPECT_EQ(h.drain(100), (std::vector<ks_timer*>{&a, &c}));
  EXPECT_TRUE(ks_timer_armed(&b));
  EXPECT_EQ(h.drain(199).size(), 0u);
  EXPECT_EQ(h.drain(500), (std::vector<ks_timer*>{&b}));
}

TEST(TimerHeap, CancelAnyEntryKeepsTheOrder) {
  // Cancel the first, a middle one, the last one added, one twice, and one
  // never armed.
  std::vector<ks_timer> t(9);
  Heap h;
  for (size_t i = 0; i < t.size(); i++) ASSERT_EQ(ks_timer_add(&h.h, &t[i], (int64_t)(i * 7 % 9)), 0);
  ks_timer never{};
  ks_timer_cancel(&h.h, ks_timer_first(&h.h));  // t[0], deadline 0
  ks_timer_cancel(&h.h, &t[4]);                  // deadline 1
  ks_timer_cancel(&h.h, &t[8]);                  // deadline 2
  ks_timer_cancel(&h.h, &t[8]);
  ks_timer_cancel(&h.h, &never);
  h.check();
  EXPECT_EQ(h.h.count, 6u);
  EXPECT_FALSE(ks_timer_armed(&t[0]));
  EXPECT_FALSE(ks_timer_armed(&never));
  // Left: deadlines 3..8 are t[3], t[7], t[2], t[6], t[1], t[5].
  EXPECT_EQ(h.drain(100), (std::vector<ks_timer*>{&t[3], &t[7], &t[2], &t[6], &t[1], &t[5]}));
}

TEST(TimerHeap, ReArmingMovesTheEntry) {
  ks_timer a{}, b{}, c{};
  Heap h;
  ASSERT_EQ(ks_timer_add(&h.h, &a, 10), 0);
  ASSERT_EQ(ks_timer_add(&h.h, &b, 20), 0);
  ASSERT_EQ(ks_timer_add(&h.h, &c, 30), 0);
  ASSERT_EQ(ks_timer_add(&h.h, &a, 30), 0);  // later, and armed after c
  ASSERT_EQ(ks_timer_add(&h.h, &c, 5), 0);   // earlier
  EXPECT_EQ(h.h.count, 3u);
  EXPECT_EQ(h.drain(100), (std::vector<ks_timer*>{&c, &b, &a}));
}

TEST(TimerHeap, ManyEntriesAgreeWithASortedReference) {
  // 10,000 entries with colliding deadlines (fixed seed), a third cancelled,
  // some re-armed, then expired in steps of time.
  const size_t n = 10000;
  std::vector<ks_timer> t(n);
  std::mt19937 rng(15);
  Heap h;
  std::vector<std::pair<std::pair<int64_t, uint64_t>, ks_timer*>> ref;
  for (size_t i = 0; i < n; i++) ASSERT_EQ(ks_timer_add(&h.h, &t[i], (int64_t)(rng() % 2000)), 0);
  for (size_t i = 0; i < n; i += 3) ks_timer_cancel(&h.h, &t[(i * 7919) % n]);
  for (size_t i = 1; i < n; i += 11) ASSERT_EQ(ks_timer_add(&h.h, &t[i], (int64_t)(rng() % 2000)), 0);
  h.check();
  for (ks_timer& e : t)
    if (ks_timer_armed(&e)) ref.push_back({{e.deadline_ms, e.seq}, &e});
  std::sort(ref.begin(), ref.end());
  ASSERT_EQ(ref.size(), h.h.count);
  std::vector<ks_timer*> got;
  for (int64_t now = 0; now < 2000; now += 97) {
    for (ks_timer* e : h.drain(now)) {
      EXPECT_LE(e->deadline_ms, now);
      got.push_back(e);
    }
  }
  for (ks_timer* e : h.drain(INT64_MAX)) got.push_back(e);
  ASSERT_EQ(got.size(), ref.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], ref[i].second) << i;
}

TEST(TimerHeap, DestroyDisarmsTheEntries) {
  ks_timer a{}, b{};
  ks_timer_heap h;
  ks_timer_heap_init(&h);
  ASSERT_EQ(ks_timer_add(&h, &a, 1), 0);
  ASSERT_EQ(ks_timer_add(&h, &b, 2), 0);
  ks_timer_heap_destroy(&h);
  EXPECT_FALSE(ks_timer_armed(&a));
  EXPECT_FALSE(ks_timer_armed(&b));
  EXPECT_EQ(ks_timer_first(&h), nullptr);
}

}  // namespace
