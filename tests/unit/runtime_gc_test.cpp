// Collector and drops: the trigger, whitening when a cycle begins, masked and
// conservative register roots, cycle-heavy programs in a small heap, deep
// owned chains released and scanned without recursion, the shutdown drain.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <string>

#include "cont.h"
#include "gc.h"
#include "image_builder.h"
#include "loader.h"
#include "vm.h"

using namespace TestImage;

namespace {

// A loaded image on a fresh shard of `heap` bytes, with the collector's
// environment set while the runtime reads it.
struct Shard {
  vm_module m{};
  shard_vm* sh = nullptr;
  bool ok = false;

  Shard(Builder& b, size_t heap, const char* goal = nullptr, const char* budget = nullptr) {
    Bytes img = b.bytes();
    char err[256];
    if (ks_load_buf(&m, img.data(), img.size(), err, sizeof err) != 0) {
      ADD_FAILURE() << err;
      return;
    }
    if (goal) setenv("KS_GC_GOAL", goal, 1);
    if (budget) setenv("KS_GC_BUDGET", budget, 1);
    sh = (shard_vm*)calloc(1, sizeof(shard_vm));
    ok = ks_vm_init(sh, &m, heap) == 0;
    unsetenv("KS_GC_GOAL");
    unsetenv("KS_GC_BUDGET");
    ks_tls_set(sh);
  }
  ~Shard() {
    if (sh) {
      ks_gc_drain(&sh->rt);
      ks_vm_destroy(sh);
      free(sh);
    }
    ks_module_free(&m);
  }
  shard_runtime* rt() { return &sh->rt; }
  int call(uint64_t* result, trap_record* tr) {
    return ks_vm_call(sh, (uint32_t)m.entry, nullptr, 0, result, tr);
  }
};

// Class 0: a collected node with one GCREF field `next` and an Int `tag`.
uint32_t add_node(Builder& b) {
  return b.add_class(Class{"Node", CLASS_GC, {Field{"next", GCREF}, Field{"tag", SCALAR}}, {}});
}

// A collected node too big for the arena's region (a system block): `next`,
// `tag` and 198 more Ints.
uint32_t add_big_node(Builder& b) {
  Class c{"Big", CLASS_GC, {Field{"next", GCREF}, Field{"tag", SCALAR}}, {}};
  for (int i = 0; i < 198; i++) c.fields.push_back(Field{"f" + std::to_string(i), SCALAR});
  return b.add_class(c);
}

Method& entry(Builder& b, uint8_t regs) {
  Method& m = b.method("main", 0, regs);
  b.set_entry(m.index);
  return m;
}

// Runs the collector with no roots until the running cycle ends.
void finish_cycle(shard_runtime* rt) {
  while (rt->gc.phase != GC_IDLE) ks_gc_slice(rt, 1000);
}

TEST(GcApi, TriggerAndWhitening) {
  Builder b;
  add_node(b);
  entry(b, 1).ret0();
  Shard s(b, 1u << 20, "100");
  ASSERT_TRUE(s.ok);
  shard_runtime* rt = s.rt();

  // The trigger: an empty list never starts a cycle, then the goal counts.
  EXPECT_FALSE(ks_gc_want_start(rt));
  instance_obj* a = ks_obj_new(rt, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->h.flags, FLAG_GC);
  EXPECT_FALSE(ks_gc_want_start(rt));  // 32 bytes so far
  for (int i = 0; i < 3; i++) ks_obj_new(rt, 0);
  EXPECT_TRUE(ks_gc_want_start(rt));   // 128 >= 100

  // A cycle keeps what a root reaches: a -> c, and frees the other two.
  instance_obj* c = ks_obj_new(rt, 0);
  a->fields[0] = (uint64_t)(uintptr_t)c;
  ks_gc_begin(rt);
  ks_gc_scan_root(rt, (uint64_t)(uintptr_t)a);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 2u);
  EXPECT_EQ(rt->gc.tracked_bytes, 0u);

  // An object born while sweeping lands behind the sweep position, black.
  // The next cycle must still see it white, so with no roots it is freed.
  ks_gc_begin(rt);
  ks_gc_scan_root(rt, (uint64_t)(uintptr_t)a);
  ks_gc_slice(rt, 1);  // marks a; c is still gray
  ks_gc_slice(rt, 1);  // marks c; the stack is empty: sweeping, one step
  ASSERT_EQ(rt->gc.phase, GC_SWEEPING);
  instance_obj* x = ks_obj_new(rt, 0);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->h.flags, FLAG_GC | FLAG_BLACK);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 3u);
  ks_gc_begin(rt);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 0u);

  // A drop of a tracked instance leaves it to the collector.
  instance_obj* y = ks_obj_new(rt, 0);
  ks_drop_obj(rt, &y->h);
  EXPECT_EQ(rt->gc.tracked_count, 1u);
  ks_gc_drain(rt);
  EXPECT_EQ(rt->gc.tracked_count, 0u);
}

// A chain of n nodes through `next`; returns its head.
instance_obj* chain(shard_runtime* rt, uint32_t node, int n) {
  instance_obj* head = nullptr;
  for (int i = 0; i < n; i++) {
    instance_obj* o = ks_obj_new(rt, node);
    if (!o) return nullptr;
    o->fields[0] = (uint64_t)(uintptr_t)head;
    head = o;
  }
  return head;
}

// Heap growth: after a cycle the next one waits for the goal and for as many
// new tracked bytes as survived, within half the region not yet handed out.
TEST(GcApi, GrowthFollowsTheLiveHeap) {
  const size_t node = ks_instance_size(2);  // 32 bytes
  struct Case {
    const char* name;
    size_t heap;
    const char* goal;
    int live;            // nodes kept by the root
    size_t live_goal;    // bytes, after the cycle
  } cases[] = {
      {"few survivors: the goal decides", 1u << 20, "1000", 2, 2 * node},
      {"more live than the goal: wait for as much again", 1u << 20, "1000", 100, 100 * node},
      {"capped by the untouched region", 16u << 10, "1000", 300, ((16u << 10) - 301 * node) / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    uint32_t nd = add_node(b);
    entry(b, 1).ret0();
    Shard s(b, c.heap, c.goal);
    ASSERT_TRUE(s.ok);
    shard_runtime* rt = s.rt();
    instance_obj* root = chain(rt, nd, c.live);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(ks_obj_new(rt, nd), nullptr);  // garbage
    ks_gc_begin(rt);
    ks_gc_scan_root(rt, (uint64_t)(uintptr_t)root);
    finish_cycle(rt);
    EXPECT_EQ(rt->gc.tracked_count, (size_t)c.live);
    EXPECT_EQ(rt->gc.heap_bytes, c.live * node);
    EXPECT_EQ(rt->gc.live_goal, c.live_goal);
    // Allocate until a cycle is due: the larger of the goal and live_goal.
    // The interpreter's one-compare test agrees at every step.
    const size_t want = std::max<size_t>(1000, c.live_goal);
    size_t bytes = 0;
    while (!ks_gc_want_start(rt)) {
      ASSERT_FALSE(ks_gc_due(rt)) << bytes;
      ASSERT_NE(ks_obj_new(rt, nd), nullptr);
      bytes += node;
    }
    EXPECT_TRUE(ks_gc_due(rt));
    EXPECT_GE(bytes, want);
    EXPECT_LT(bytes, want + node);
    ks_gc_begin(rt);
    EXPECT_TRUE(ks_gc_due(rt)) << "while a cycle runs";
    finish_cycle(rt);
  }
}

// The map of tracked addresses behind the conservative register test: only
// the start of a live tracked instance in the region answers 1; addresses
// outside the region answer -1 while some tracked object lies outside too.
TEST(GcApi, TrackedAddressMap) {
  Builder b;
  uint32_t nd = add_node(b);
  uint32_t big = add_big_node(b);
  uint32_t box = b.add_class(Class{"Box", 0, {Field{"a", SCALAR}, Field{"b", SCALAR}}, {}});
  entry(b, 1).ret0();
  Shard s(b, 1u << 20, "1099511627776");
  ASSERT_TRUE(s.ok);
  shard_runtime* rt = s.rt();
  // The debug build's blocks all come from malloc: every answer is -1
  // while anything is tracked, 0 once nothing is.
  const bool map = rt->gc.starts != nullptr;
  auto in_region = [&](int want) { return map ? want : -1; };
  instance_obj* a = ks_obj_new(rt, nd);
  instance_obj* u = ks_obj_new(rt, box);
  text_obj* t = ks_str_new(rt, "abcdefgh", 8);
  ASSERT_TRUE(a && u && t);
  const uint64_t pa = (uint64_t)(uintptr_t)a;
  EXPECT_EQ(ks_gc_is_tracked(rt, pa), in_region(1));
  EXPECT_EQ(ks_gc_is_tracked(rt, pa + 8), in_region(0));
  EXPECT_EQ(ks_gc_is_tracked(rt, pa + 16), in_region(0));
  EXPECT_EQ(ks_gc_is_tracked(rt, (uint64_t)(uintptr_t)u), in_region(0));
  EXPECT_EQ(ks_gc_is_tracked(rt, (uint64_t)(uintptr_t)t), in_region(0));
  int local = 0;
  const uint64_t outside = (uint64_t)(uintptr_t)&local;
  EXPECT_EQ(ks_gc_is_tracked(rt, outside), map ? 0 : -1);
  instance_obj* g = ks_obj_new(rt, big);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(ks_gc_is_tracked(rt, outside), -1);
  EXPECT_EQ(ks_gc_is_tracked(rt, (uint64_t)(uintptr_t)g), -1);
  EXPECT_EQ(ks_gc_is_tracked(rt, pa), in_region(1));
  // A cycle with no roots frees both; a's block then serves an owned Box.
  ks_gc_begin(rt);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 0u);
  EXPECT_EQ(rt->gc.outside, 0u);
  EXPECT_EQ(ks_gc_is_tracked(rt, pa), 0);
  EXPECT_EQ(ks_gc_is_tracked(rt, outside), 0);
  instance_obj* reused = ks_obj_new(rt, box);
  ASSERT_NE(reused, nullptr);
  if (map) {
    EXPECT_EQ((uint64_t)(uintptr_t)reused, pa);
  }
  EXPECT_EQ(ks_gc_is_tracked(rt, (uint64_t)(uintptr_t)reused), 0);
  ks_drop_obj(rt, &reused->h);
  ks_drop_obj(rt, &u->h);
  ks_str_free(rt, t);
}

// Swept nodes release what they own (Texts, owned instances), so the same
// allocations fit again in the space they left.
TEST(GcRun, SweptNodesReleaseWhatTheyOwn) {
  Builder b;
  uint32_t box = b.add_class(Class{"Box", 0, {Field{"t", TEXT}}, {}});
  uint32_t nd = b.add_class(Class{"Holder", CLASS_GC,
                                  {Field{"next", GCREF}, Field{"t", TEXT}, Field{"box", OWNED, box}}, {}});
  entry(b, 1).ret0();
  Shard s(b, 1u << 20, "1099511627776");
  ASSERT_TRUE(s.ok);
  shard_runtime* rt = s.rt();
  size_t bump = 0;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 1000; i++) {
      instance_obj* h = ks_obj_new(rt, nd);
      instance_obj* bx = ks_obj_new(rt, box);
      ASSERT_TRUE(h && bx);
      h->fields[1] = (uint64_t)(uintptr_t)ks_str_new(rt, "a text of 24 bytes here.", 24);
      bx->fields[0] = (uint64_t)(uintptr_t)ks_str_new(rt, "x", 1);
      if (i % 2) h->fields[2] = (uint64_t)(uintptr_t)bx;  // the others own nothing
      else ks_drop_obj(rt, &bx->h);
    }
    ks_gc_begin(rt);
    finish_cycle(rt);
    EXPECT_EQ(rt->gc.tracked_count, 0u);
    if (round == 0) bump = rt->arena.bump;
    else EXPECT_EQ(rt->arena.bump, bump) << "every block came back";
  }
#ifdef KS_DEBUG
  EXPECT_EQ(ks_arena_debug_live(&rt->arena, nullptr, 0), 0u);
#endif
}

// Tear-down in the middle of marking: freeing a node whose GCREF field names
// a node freed before it must not shade that one (the sanitizer tree sees
// any read of a freed block).
TEST(GcApi, FreeAllWhileMarking) {
  Builder b;
  uint32_t nd = b.add_class(Class{"Holder", CLASS_GC, {Field{"next", GCREF}, Field{"t", TEXT}}, {}});
  entry(b, 1).ret0();
  Shard s(b, 1u << 20, "1099511627776");
  ASSERT_TRUE(s.ok);
  shard_runtime* rt = s.rt();
  instance_obj* older = ks_obj_new(rt, nd);
  instance_obj* newer = ks_obj_new(rt, nd);  // freed first: the list is newest first
  ASSERT_TRUE(older && newer);
  older->fields[0] = (uint64_t)(uintptr_t)newer;
  older->fields[1] = (uint64_t)(uintptr_t)ks_str_new(rt, "t", 1);  // a field to release
  ks_gc_begin(rt);
  ks_gc_free_all(rt);
  EXPECT_EQ(rt->gc.tracked_count, 0u);
  EXPECT_EQ(rt->gc.phase, GC_IDLE);
  EXPECT_EQ(rt->gc.stack_len, 0u);
}

#ifdef KS_DEBUG
// A mark stack that cannot grow keeps every tracked object for the cycle,
// which then ends normally; so does a cycle whose table for the conservative
// register test cannot be had. The next cycle collects as usual.
TEST(GcApi, NoMemoryForMarking) {
  Builder b;
  uint32_t node = add_node(b);
  entry(b, 1).ret0();
  Method& f = b.method("f", 1, 1);
  f.ret0();
  Shard s(b, 1u << 20);
  ASSERT_TRUE(s.ok);
  shard_runtime* rt = s.rt();
  instance_obj* a = ks_obj_new(rt, node);
  for (int i = 0; i < 3; i++) ks_obj_new(rt, node);
  ks_gc_begin(rt);
  ks_debug_fail_alloc = 1;
  ks_gc_scan_root(rt, (uint64_t)(uintptr_t)a);
  EXPECT_EQ(rt->gc.overflow, 1);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 4u);
  EXPECT_EQ(rt->gc.phase, GC_IDLE);

  // The interpreter's conservative register test: a runnable fiber holds a
  // value that no mask lists.
  uint64_t arg = 0x12340;  // aligned and past the first page: a candidate
  ASSERT_NE(ks_vm_spawn_fiber(s.sh, f.index, &arg, 1), nullptr);
  ks_gc_set_goal(rt, 0);
  ks_debug_fail_alloc = 1;
  vm_gc_safepoint(s.sh);
  EXPECT_EQ(ks_debug_fail_alloc, 0);
  EXPECT_EQ(rt->gc.overflow, 1);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 4u);

  ks_gc_begin(rt);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 0u);
}
#endif

// A main that keeps one node in r1 (tag 1234), allocates `garbage` cycles of
// two nodes each, and returns r1's tag. The drop mask of the loop names r1
// in the gc mask when `masked`; otherwise only the conservative register
// test can keep it. With `big`, every node is a system block.
void build_keeper(Builder& b, bool masked, int64_t garbage, bool big = false) {
  if (big) add_big_node(b);
  else add_node(b);
  Method& m = entry(b, 6);
  Label top = m.label(), done = m.label();
  m.new_(1, 0);
  m.load_int(2, 1234);
  m.setf(1, 1, 2);
  m.load_int(3, garbage);
  m.load_int(2, 1);
  if (masked) m.drop_masks(0, 0x2);
  m.bind(top);
  m.jz(3, done);
  m.new_(4, 0);
  m.new_(5, 0);
  m.setf(4, 0, 5);
  m.setf(5, 0, 4);
  m.op3(OP_SUB, 3, 3, 2);
  m.jmp(top);
  m.bind(done);
  m.getf(0, 1, 1);
  m.ret(0);
}

TEST(GcRun, RootsAndSmallHeaps) {
  struct Case {
    const char* name;
    bool masked;
    int64_t garbage;
    size_t heap;
    bool big;
  } cases[] = {
      {"gc-masked register survives", true, 20000, 64u << 10, false},
      {"unmasked register survives conservatively", false, 20000, 64u << 10, false},
      {"cycle-heavy loop in a 256 KiB heap", false, 200000, 256u << 10, false},
      // Tracked objects outside the region: the test walks the tracked list.
      {"unmasked register keeps a system-block node", false, 3000, 64u << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    build_keeper(b, c.masked, c.garbage, c.big);
    Shard s(b, c.heap, "4096", "32");
    ASSERT_TRUE(s.ok);
    uint64_t res = 0;
    trap_record tr;
    ASSERT_EQ(s.call(&res, &tr), 0) << tr.message;
    EXPECT_EQ(res, 1234u);
    EXPECT_LT(s.rt()->gc.tracked_count, 2000u);
  }
}

// Without a collector the same loop runs out of memory: the heap is small.
TEST(GcRun, SmallHeapReallyIsSmall) {
  Builder b;
  build_keeper(b, false, 200000);
  Shard s(b, 256u << 10, "1099511627776");
  ASSERT_TRUE(s.ok);
  uint64_t res = 0;
  trap_record tr;
  ASSERT_EQ(s.call(&res, &tr), -1);
  EXPECT_EQ(tr.code, 4);
  EXPECT_STREQ(tr.message, "out of memory");
}

// A chain of a million owned instances: built in a loop, optionally scanned
// as a root by a collector cycle (its class reaches collected objects), then
// released by one DROP, and built again in the space it left.
TEST(GcRun, DeepOwnedChains) {
  struct Case {
    const char* name;
    bool scan;
  } cases[] = {
      {"release only", false},
      {"scanned as a root, then released", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    uint32_t node = add_node(b);
    uint32_t link = b.add_class(Class{"Link", 0, {Field{"next", OWNED, 1}, Field{"g", GCREF}}, {}});
    Method& m = entry(b, 6);
    Label outer = m.label(), top = m.label(), done = m.label(), end = m.label();
    m.load_int(4, 2);           // two rounds
    m.load_int(2, 1);
    m.bind(outer);
    m.jz(4, end);
    m.load_int(3, 1000000);
    m.new_(0, link);
    m.drop_masks(0x1, 0);
    m.bind(top);
    m.jz(3, done);
    m.new_(1, link);
    m.setf(1, 0, 0);
    m.move(0, 1);
    if (c.scan) m.new_(5, node);  // collected garbage drives cycles
    m.op3(OP_SUB, 3, 3, 2);
    m.jmp(top);
    m.bind(done);
    m.drop(0);
    m.drop_masks(0, 0);
    m.op3(OP_SUB, 4, 4, 2);
    m.jmp(outer);
    m.bind(end);
    m.load_int(0, 77);
    m.ret(0);
    // Each round needs 32 MB of the 48 MB heap: the second fits only when
    // the first was released.
    Shard s(b, 48u << 20, "4000000", "1000");
    ASSERT_TRUE(s.ok);
    uint64_t res = 0;
    trap_record tr;
    ASSERT_EQ(s.call(&res, &tr), 0) << tr.message;
    EXPECT_EQ(res, 77u);
  }
}

// Release by kind: a map of Text to Bytes and an instance holding Text and
// Bytes give every block back, so the same allocations fit again.
TEST(GcDrop, ReleaseByKind) {
  Builder b;
  uint32_t holder = b.add_class(Class{"H", 0, {Field{"t", TEXT}, Field{"b", BYTES}, Field{"m", MAP, FIELD_NO_CLASS, ks_elem_kinds_map(TEXT, BYTES)}}, {}});
  entry(b, 1).ret0();
  Shard s(b, 64u << 10);
  ASSERT_TRUE(s.ok);
  shard_runtime* rt = s.rt();
  for (int round = 0; round < 50; round++) {
    instance_obj* h = ks_obj_new(rt, holder);
    ASSERT_NE(h, nullptr) << round;
    h->fields[0] = (uint64_t)(uintptr_t)ks_str_new(rt, "abcdefgh", 8);
    h->fields[1] = (uint64_t)(uintptr_t)ks_bytes_new(rt, "\0\1\2", 3);
    map_obj* mp = ks_map_new(rt, TEXT, BYTES);
    ASSERT_NE(mp, nullptr);
    for (int i = 0; i < 40; i++) {
      char k[100] = {0};
      int n = snprintf(k, sizeof k, "key%d", i);
      uint64_t old;
      text_obj* kt = ks_str_new(rt, k, (size_t)n);
      text_obj* vb = ks_bytes_new(rt, k, sizeof k);
      ASSERT_NE(kt, nullptr) << round;
      ASSERT_NE(vb, nullptr) << round;
      ASSERT_EQ(ks_map_set(mp, (uint64_t)(uintptr_t)kt, (uint64_t)(uintptr_t)vb, &old), 0);
    }
    h->fields[2] = (uint64_t)(uintptr_t)mp;
    ks_drop_obj(rt, &h->h);
  }
  // A static text is left alone by every release.
  text_obj* st = s.m.consts[0].text;  // the class name "H"
  ks_drop_kind(rt, TEXT, (uint64_t)(uintptr_t)st);
  ks_drop_obj(rt, &st->h);
  ASSERT_EQ(st->length, 1u);
  EXPECT_EQ(st->data[0], 'H');
}

// An untracked instance whose fields own nothing goes back at once (a small
// heap fits many more of them than it holds), and its GCREF field is still
// shaded when the drop comes while a cycle marks.
TEST(GcDrop, InstanceOwningNothing) {
  Builder b;
  uint32_t node = add_node(b);
  uint32_t pair = b.add_class(Class{"Pair", 0, {Field{"n", SCALAR}, Field{"g", GCREF, 0}}, {}});
  entry(b, 1).ret0();
  Shard s(b, 64u << 10);
  ASSERT_TRUE(s.ok);
  shard_runtime* rt = s.rt();
  for (int round = 0; round < 5000; round++) {
    instance_obj* p = ks_obj_new(rt, pair);
    ASSERT_NE(p, nullptr) << round;
    p->fields[0] = (uint64_t)round;
    ks_drop_obj(rt, &p->h);
  }
  instance_obj* c = ks_obj_new(rt, node);
  instance_obj* p = ks_obj_new(rt, pair);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(p, nullptr);
  p->fields[1] = (uint64_t)(uintptr_t)c;
  ks_gc_begin(rt);
  ASSERT_EQ(rt->gc.phase, GC_MARKING);
  ks_drop_obj(rt, &p->h);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 1u);  // c, shaded by the drop
  ks_gc_begin(rt);
  finish_cycle(rt);
  EXPECT_EQ(rt->gc.tracked_count, 0u);
}

// The inline drop: nil and a static text stay, a text or bytes of this shard
// goes back to the arena (the same allocations fit again in a small heap), and
// another shard's text goes to the free hook.
obj_header* g_hooked = nullptr;
void note_hooked(shard_runtime*, obj_header* o) { g_hooked = o; }

TEST(GcDrop, InlineDropByOwner) {
  Builder b;
  b.add_class(Class{"H", 0, {Field{"t", TEXT}}, {}});
  entry(b, 1).ret0();
  Shard s(b, 64u << 10);
  ASSERT_TRUE(s.ok);
  shard_runtime* rt = s.rt();
  ks_drop_fast(rt, nullptr);
  text_obj* st = s.m.consts[0].text;  // the class name "H"
  ks_drop_fast(rt, &st->h);
  ASSERT_EQ(st->length, 1u);
  EXPECT_EQ(st->data[0], 'H');
  std::string big(1000, 'k');
  for (int round = 0; round < 400; round++) {
    text_obj* t = round % 2 ? ks_bytes_new(rt, big.data(), big.size()) : ks_str_new(rt, big.data(), big.size());
    ASSERT_NE(t, nullptr) << round;
    ks_drop_fast(rt, &t->h);
  }
  void (*saved)(shard_runtime*, obj_header*) = rt->free_hook;
  rt->free_hook = note_hooked;
  text_obj* away = ks_str_new(rt, "away", 4);
  ASSERT_NE(away, nullptr);
  away->h.owner_shard = (uint16_t)(rt->shard + 1);
  g_hooked = nullptr;
  ks_drop_fast(rt, &away->h);
  EXPECT_EQ(g_hooked, &away->h);
  away->h.owner_shard = rt->shard;
  rt->free_hook = saved;
  ks_drop_fast(rt, &away->h);
}

// The deletion barrier: c is reachable only through the gray node a when a
// cycle begins; the program then reads c into a register (never scanned
// again) and clears a.next. SETF must shade c, or the sweep frees it.
TEST(GcBarrier, SetfShadesTheOldValueWhileMarking) {
  for (bool clear_field : {true, false}) {
    SCOPED_TRACE(clear_field ? "field cleared" : "field kept");
    Builder b;
    uint32_t node = add_node(b);
    entry(b, 1).ret0();
    Method& m = b.method("t", 10, 14);
    uint32_t t_index = m.index;
    Label top = m.label(), done = m.label();
    m.new_(12, node);          // safepoint: the cycle begins, a is pushed first
    m.getf(10, 0, 0);          // r10 = c
    if (clear_field) m.setf(0, 0, 11);  // a.next = nil (r11 is 0)
    m.load_int(11, 200);
    m.load_int(13, 1);
    m.bind(top);               // safepoints until the cycle is over
    m.jz(11, done);
    m.new_(12, node);
    m.op3(OP_SUB, 11, 11, 13);
    m.jmp(top);
    m.bind(done);
    m.getf(0, 10, 1);
    m.ret(0);
    Shard s(b, 1u << 20, "1099511627776", "1");
    ASSERT_TRUE(s.ok);
    shard_runtime* rt = s.rt();
    uint64_t args[10];
    instance_obj* a = ks_obj_new(rt, node);
    instance_obj* c = ks_obj_new(rt, node);
    c->fields[1] = 99;
    a->fields[0] = (uint64_t)(uintptr_t)c;
    args[0] = (uint64_t)(uintptr_t)a;
    for (int i = 1; i < 10; i++) args[i] = (uint64_t)(uintptr_t)ks_obj_new(rt, node);
    ks_gc_set_goal(rt, 0);
    uint64_t res = 0;
    trap_record tr;
    ASSERT_EQ(ks_vm_call(s.sh, t_index, args, 10, &res, &tr), 0) << tr.message;
    EXPECT_EQ(res, 99u);
  }
}

// Stress: a goal of 0 starts a cycle at every safepoint while anything is
// tracked, and budgets of 1 and 3 interleave marking and sweeping with every
// instruction in between (the sanitizer tree checks every access).
TEST(GcStress, CollectAtEverySafepoint) {
  struct Case {
    const char* name;
    std::function<void(Builder&)> build;
    uint64_t want;
  } cases[] = {
      {"masked keeper", [](Builder& b) { build_keeper(b, true, 3000); }, 1234},
      {"conservative keeper", [](Builder& b) { build_keeper(b, false, 3000); }, 1234},
      {"nodes held through owned instances, calls and a caught trap", [](Builder& b) {
         uint32_t node = add_node(b);
         uint32_t box = b.add_class(Class{"Box", 0, {Field{"n", GCREF, 0}, Field{"t", TEXT}}, {}});
         // mk(): a Box holding a fresh node whose tag is 5, and a Text.
         Method& mk = b.method("mk", 0, 4);
         mk.new_(0, box);
         mk.new_(1, node);
         mk.load_int(2, 5);
         mk.setf(1, 1, 2);
         mk.setf(0, 0, 1);
         mk.load_text(3, "t");
         mk.op3(OP_CONCAT, 3, 3, 3);
         mk.setf(0, 1, 3);
         mk.drop(3);
         mk.ret(0);
         // A call's window clobbers the caller's registers from A on, so the
         // loop state lives below the windows at r6 and r7.
         Method& m = entry(b, 8);
         Label top = m.label(), done = m.label(), h = m.label();
         m.load_int(0, 500);      // r0 counter, r1 one, r2 sum, r3 the owned Box
         m.load_int(1, 1);
         m.load_int(2, 0);
         m.drop_masks(0x8, 0);
         m.bind(top);
         m.jz(0, done);
         m.call(6, mk.index);
         m.move(3, 6);
         m.new_(4, node);         // garbage
         m.try_(5, h);
         m.call(7, mk.index);     // an unmasked temporary Box, then a trap
         m.trap(3);
         m.bind(h);
         m.getf(4, 3, 0);         // the node must still be there
         m.getf(4, 4, 1);
         m.op3(OP_ADD, 2, 2, 4);
         m.drop(3);
         m.op3(OP_SUB, 0, 0, 1);
         m.jmp(top);
         m.bind(done);
         m.ret(2);
       }, 2500},
  };
  for (const auto& c : cases) {
    for (const char* budget : {"1", "3"}) {
      SCOPED_TRACE(std::string(c.name) + " budget " + budget);
      Builder b;
      c.build(b);
      Shard s(b, 8u << 20, nullptr, budget);
      ASSERT_TRUE(s.ok);
      ks_gc_set_goal(s.rt(), 0);
      uint64_t res = 0;
      trap_record tr;
      ASSERT_EQ(s.call(&res, &tr), 0) << tr.message;
      EXPECT_EQ(res, c.want);
    }
  }
}

}  // namespace
