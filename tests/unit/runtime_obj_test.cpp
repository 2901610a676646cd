// Arena size classes and exhaustion, texts and bytes, instances, the runtime
// context's environment settings and the reaches_gc fixpoint.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gc.h"
#include "ks_image.h"
#include "loader.h"
#include "obj.h"

namespace {

// All seven requests go to one arena, so the expected bump values are running totals. Sizes round
// up to a multiple of 16, with 16 as the least: 0 takes 16, 1 takes 16 more (32), 17 takes 32 (48
// to 80), and 1024 brings it to 1104. Above 1024 bytes a block comes from the system and the total
// stays at 1104.
TEST(Arena, SizeClassesAndSystemBlocks) {
  ks_arena a;
  ASSERT_EQ(ks_arena_init(&a, 4096), 0);
  struct Case {
    size_t n;
    size_t bump_after;  // region bytes used after the request (0: a system block)
  } cases[] = {{0, 16}, {1, 32}, {16, 48}, {17, 80}, {1024, 1104}, {1025, 1104}, {5000, 1104}};
  // Each size is kept beside its pointer because ks_arena_free is told the size by its caller.
  std::vector<std::pair<void*, size_t>> got;
  for (const Case& c : cases) {
    void* b = ks_arena_alloc(&a, c.n);
    ASSERT_NE(b, nullptr) << c.n;
    EXPECT_EQ((uintptr_t)b % 16, 0u) << c.n;
    EXPECT_EQ(a.bump, c.bump_after) << c.n;
    memset(b, 0x5A, c.n);  // the whole request is usable
    got.push_back({b, c.n});
  }
  for (auto& g : got) ks_arena_free(&a, g.first, g.second);
  // Freeing null must be accepted, whatever size is given.
  ks_arena_free(&a, nullptr, 16);
  ks_arena_destroy(&a);
  EXPECT_EQ(a.base, nullptr);
  EXPECT_EQ(a.size, 0u);
}

// The 64-byte region is filled exactly by 32 + 16 + 16, so from then on a small request can
// succeed only from a block freed in its own class.
TEST(Arena, ExhaustionReusesOnlyTheSameClass) {
  ks_arena a;
  ASSERT_EQ(ks_arena_init(&a, 64), 0);
  void* b32 = ks_arena_alloc(&a, 32);
  void* b16 = ks_arena_alloc(&a, 16);
  void* c16 = ks_arena_alloc(&a, 16);
  ASSERT_TRUE(b32 && b16 && c16);
  EXPECT_EQ(ks_arena_alloc(&a, 16), nullptr);  // region used up
  ks_arena_free(&a, b32, 32);
  EXPECT_EQ(ks_arena_alloc(&a, 16), nullptr);  // a free 32-byte block is not split
  // 48 bytes find neither room in the region nor a free block of their class, though 32 bytes lie
  // free.
  EXPECT_EQ(ks_arena_alloc(&a, 48), nullptr);
  ks_arena_free(&a, b16, 16);
  void* again = ks_arena_alloc(&a, 10);        // same class (16) as the freed block
  EXPECT_NE(again, nullptr);
  // Null here proves that the request for 10 bytes took the one free 16-byte block.
  EXPECT_EQ(ks_arena_alloc(&a, 16), nullptr);
  EXPECT_NE(ks_arena_alloc(&a, 32), nullptr);  // the freed 32-byte block
  EXPECT_NE(ks_arena_alloc(&a, 2000), nullptr) << "system blocks do not use the region";
  ks_arena_destroy(&a);
}

// A size of 0 is raised to 1, so set-up succeeds, yet even the smallest block of 16 bytes does not
// fit.
TEST(Arena, ZeroSizeRegionStillInitialises) {
  ks_arena a;
  ASSERT_EQ(ks_arena_init(&a, 0), 0);
  EXPECT_EQ(a.size, 1u);
  EXPECT_EQ(ks_arena_alloc(&a, 1), nullptr);
  ks_arena_destroy(&a);
}

// Ties ks_rt_init and ks_rt_destroy to a scope. Tests that pass classes declare their vector
// before the Rt, so the records are still alive when the destructor runs; keep that order.
struct Rt {
  shard_runtime rt;
  explicit Rt(const vm_class* classes = nullptr, uint32_t n = 0, size_t heap = 1 << 20) {
    // EXPECT, not ASSERT: a fatal assertion returns from its function, which a constructor does
    // not allow.
    EXPECT_EQ(ks_rt_init(&rt, heap, classes, n), 0);
  }
  ~Rt() { ks_rt_destroy(&rt); }
};

// Builds from the stored length, so NUL bytes inside the text survive the comparison.
std::string text_of(const text_obj* t) { return std::string((const char*)t->data, t->length); }

// The sizes follow from 24 bytes ahead of the characters: 24 + 8 fills a 32-byte block, 24 + 9 =
// 33 rounds up to 48, 24 + 1000 is exactly the 1024-byte limit, and one byte more goes to the
// system.
TEST(Text, BlockSizesFollowLength) {
  struct Case {
    size_t len;
    size_t bump;  // region bytes the text takes (0: system block)
  } cases[] = {{0, 32}, {8, 32}, {9, 48}, {1000, 1024}, {1001, 0}, {70000, 0}};
  for (const Case& c : cases) {
    // A new runtime for each case starts bump at 0, so the value read is this text's block alone.
    Rt r;
    std::string s(c.len, 'x');
    text_obj* t = ks_str_new(&r.rt, s.data(), s.size());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(r.rt.arena.bump, c.bump) << c.len;
    EXPECT_EQ(t->h.kind, OBJ_TEXT);
    EXPECT_EQ(t->h.flags, 0);
    EXPECT_EQ(t->h.borrows, 0);
    EXPECT_EQ(text_of(t), s);
    ks_str_free(&r.rt, t);
    if (c.bump) {  // the block went back to its class: the same request reuses it
      text_obj* u = ks_str_alloc(&r.rt, c.len);
      EXPECT_EQ(r.rt.arena.bump, c.bump) << c.len;
      ks_str_free(&r.rt, u);
    }
  }
}

TEST(Text, BytesKeepNulAndShard) {
  Rt r;
  // Set before the allocation, since the owner shard is stamped on an object when it is made.
  r.rt.shard = 7;
  const char raw[] = {'a', 0, 'b', 0};
  text_obj* b = ks_bytes_new(&r.rt, raw, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->h.kind, OBJ_BYTES);
  EXPECT_EQ(b->h.owner_shard, 7);
  EXPECT_EQ(b->length, 4u);
  EXPECT_EQ(memcmp(b->data, raw, 4), 0);
  text_obj* a = ks_bytes_alloc(&r.rt, 3);
  EXPECT_EQ(a->h.kind, OBJ_BYTES);
  EXPECT_EQ(a->length, 3u);
  ks_str_free(&r.rt, a);
  ks_str_free(&r.rt, b);
  // One more than a 32-bit length can hold: the result is null, not a text with a wrapped length.
  EXPECT_EQ(ks_str_alloc(&r.rt, (size_t)UINT32_MAX + 1), nullptr);
}

TEST(Text, ConcatAndEquality) {
  Rt r;
  text_obj* e1 = ks_str_new(&r.rt, "", 0);
  text_obj* e2 = ks_str_new(&r.rt, "", 0);
  // Joining two empty texts still gives a new object, so the caller can free the result and both
  // operands separately.
  text_obj* ee = ks_str_concat(&r.rt, e1, e2);
  ASSERT_NE(ee, nullptr);
  EXPECT_NE(ee, e1);
  EXPECT_NE(ee, e2);
  EXPECT_EQ(ee->length, 0u);
  text_obj* a = ks_str_new(&r.rt, "ab\0c", 4);
  text_obj* b = ks_str_new(&r.rt, "de", 2);
  text_obj* ab = ks_str_concat(&r.rt, a, b);
  EXPECT_EQ(text_of(ab), std::string("ab\0cde", 6));
  EXPECT_EQ(ab->h.kind, OBJ_TEXT);
  text_obj* ab2 = ks_str_new(&r.rt, "ab\0cde", 6);
  // Differs from ab only in the last byte, behind the NUL; a comparison that stopped at the NUL
  // would call them equal.
  text_obj* ab3 = ks_str_new(&r.rt, "ab\0cdf", 6);
  EXPECT_EQ(ks_str_eq(ab, ab2), 1);
  EXPECT_EQ(ks_str_eq(ab, ab3), 0);
  EXPECT_EQ(ks_str_eq(a, ab), 0);
  EXPECT_EQ(ks_str_eq(e1, e2), 1);
  // A sum beyond 32 bits fails like exhaustion, before touching any byte.
  text_obj big;
  // Only the length is set, the rest of big is uninitialised. UINT32_MAX + 4 has to be refused
  // from the lengths alone.
  big.length = UINT32_MAX;
  EXPECT_EQ(ks_str_concat(&r.rt, &big, a), nullptr);
  for (text_obj* t : {e1, e2, ee, a, b, ab, ab2, ab3}) ks_str_free(&r.rt, t);
}

TEST(Text, StaticTextsAreNeverFreed) {
  Rt r;
  text_obj* s = ks_static_text_new("hi", 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->h.flags, FLAG_STATIC);
  EXPECT_EQ(s->h.owner_shard, 0);
  ks_str_free(&r.rt, s);  // left alone
  ks_str_free(&r.rt, nullptr);
  // Reading the text after ks_str_free shows that FLAG_STATIC kept it alive; ks_static_text_free
  // is what releases it.
  EXPECT_EQ(text_of(s), "hi");
  ks_static_text_free(s);
}

// Builds vm_class records over caller-held field arrays.
struct ClassSpec {
  uint32_t flags;
  // The three vectors run in parallel, one entry per field. The field count is taken from kinds
  // alone, so the other two must be just as long.
  std::vector<uint8_t> kinds;
  std::vector<uint32_t> fclass;
  std::vector<uint32_t> felem;
};

// The records point into the vectors of specs and copy nothing, so specs must outlive the result
// and must not be resized while it is in use.
std::vector<vm_class> make_classes(const std::vector<ClassSpec>& specs) {
  std::vector<vm_class> out;
  for (const ClassSpec& s : specs) {
    vm_class c;
    memset(&c, 0, sizeof c);
    c.flags = s.flags;
    c.field_count = (uint32_t)s.kinds.size();
    c.kinds = s.kinds.data();
    c.field_class = s.fclass.data();
    c.field_elem = s.felem.data();
    out.push_back(c);
  }
  return out;
}

// A class is marked if it has a GCREF field or owns a marked class, repeated until nothing
// changes: in the reversed chain class 2 marks 1, which marks 0. Marks start clear, so a class
// owning only itself stays 0, and CLASS_GC alone does not mark. An owned or multi field whose
// class code names no record counts as reaching.
TEST(Runtime, ReachesGcFixpoint) {
  struct Case {
    const char* what;
    std::vector<ClassSpec> classes;
    std::vector<uint8_t> want;
  } cases[] = {
      {"owned field of a later class that has a GCREF field",
       {{0, {OWNED}, {1}, {0}}, {0, {SCALAR, GCREF}, {FIELD_NO_CLASS, FIELD_NO_CLASS}, {0, 0}}},
       {1, 1}},
      {"chain through three classes declared in reverse",
       {{0, {OWNED}, {1}, {0}}, {0, {OWNED}, {2}, {0}}, {0, {GCREF}, {FIELD_NO_CLASS}, {0}}},
       {1, 1, 1}},
      {"owned field with a field class code",
       {{0, {OWNED}, {FIELD_JSON_VALUE}, {0}}}, {1}},
      {"Text, Int, Float and Bytes fields only",
       {{0, {TEXT, SCALAR, FLOAT, BYTES}, {0, 0, 0, 0}, {0, 0, 0, 0}}}, {0}},
      {"no fields", {{CLASS_GC, {}, {}, {}}}, {0}},
      {"multi of GCREF elements", {{0, {MULTI}, {FIELD_NO_CLASS}, {GCREF}}}, {1}},
      {"multi of Text elements of no class", {{0, {MULTI}, {FIELD_NO_CLASS}, {TEXT}}}, {1}},
      {"map of Int to an unmarked class",
       {{0, {MAP}, {1}, {SCALAR | TEXT << 4}}, {0, {SCALAR}, {0}, {0}}}, {0, 0}},
      {"map whose elem kinds are exactly 2 (GCREF keys)",
       {{0, {MAP}, {0}, {GCREF}}}, {1}},
      {"owned self-reference only", {{0, {OWNED}, {0}, {0}}}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<vm_class> cls = make_classes(c.classes);
    Rt r(cls.data(), (uint32_t)cls.size());
    // Fatal, because the loop below indexes the table.
    ASSERT_NE(r.rt.reaches_gc, nullptr) << c.what;
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(r.rt.reaches_gc[i], c.want[i]) << c.what << " class " << i;
  }
  // Without classes there is no table at all, and set-up still succeeds.
  Rt none;
  EXPECT_EQ(none.rt.reaches_gc, nullptr);
}

// A number counts only if it is all decimal digits and in range; otherwise the default stays (64
// for the budget, 262144 for the goal). The budget accepts 1 to 1000000, so 1000001 falls back to
// 64 and is not clamped. The goal must hold values above 32 bits. Trace is on whenever its
// variable exists, even when empty or "0".
TEST(Runtime, EnvironmentSettings) {
  struct Case {
    const char* var;
    const char* value;  // null: unset
    size_t budget, goal;
    int trace;
  } cases[] = {
      {"KS_GC_BUDGET", nullptr, 64, 262144, 0},
      {"KS_GC_BUDGET", "0", 64, 262144, 0},
      {"KS_GC_BUDGET", "1000001", 64, 262144, 0},
      {"KS_GC_BUDGET", "12abc", 64, 262144, 0},
      {"KS_GC_BUDGET", "", 64, 262144, 0},
      {"KS_GC_BUDGET", " 5", 64, 262144, 0},
      {"KS_GC_BUDGET", "-5", 64, 262144, 0},
      {"KS_GC_BUDGET", "1000000", 1000000, 262144, 0},
      {"KS_GC_BUDGET", "007", 7, 262144, 0},
      {"KS_GC_GOAL", "0", 64, 262144, 0},
      {"KS_GC_GOAL", "99999999999999999999999", 64, 262144, 0},
      {"KS_GC_GOAL", "1", 64, 1, 0},
      {"KS_GC_GOAL", "5000000000", 64, 5000000000u, 0},
      {"KS_GC_TRACE", "", 64, 262144, 1},
      {"KS_GC_TRACE", "0", 64, 262144, 1},
  };
  for (const Case& c : cases) {
    // All three are cleared first, so neither the caller's environment nor an earlier case affects
    // the two settings not under test.
    unsetenv("KS_GC_BUDGET");
    unsetenv("KS_GC_GOAL");
    unsetenv("KS_GC_TRACE");
    if (c.value) setenv(c.var, c.value, 1);
    // Built after setenv, because the settings are read during ks_rt_init.
    Rt r;
    EXPECT_EQ(r.rt.gc.budget, c.budget) << c.var << "=" << (c.value ? c.value : "(unset)");
    EXPECT_EQ(r.rt.gc.goal, c.goal) << c.var << "=" << (c.value ? c.value : "(unset)");
    EXPECT_EQ(r.rt.gc.trace, c.trace) << c.var << "=" << (c.value ? c.value : "(unset)");
    unsetenv(c.var);
  }
}

TEST(Runtime, InitClearsAndStampsDefaults) {
  shard_runtime rt;
  // Garbage first, so that the zero and null fields below are proved to be written by ks_rt_init.
  memset(&rt, 0xAB, sizeof rt);
  ASSERT_EQ(ks_rt_init(&rt, 1000, nullptr, 0), 0);
  EXPECT_EQ(rt.shard, 0);
  EXPECT_EQ(rt.arena.size, 1000u);
  EXPECT_EQ(rt.out, stdout);
  EXPECT_EQ(rt.gc.phase, GC_IDLE);
  EXPECT_EQ(rt.gc.tracked, nullptr);
  EXPECT_EQ(rt.db, nullptr);
  EXPECT_EQ(rt.wal, nullptr);
  ks_rt_destroy(&rt);
  EXPECT_EQ(rt.arena.base, nullptr);
  EXPECT_EQ(rt.reaches_gc, nullptr);
}

TEST(Instance, ZeroedTrackedAndFlags) {
  std::vector<ClassSpec> specs = {
      {0, {SCALAR, TEXT, FLOAT}, {0, 0, 0}, {0, 0, 0}},
      {CLASS_GC, {GCREF, SCALAR}, {1, 0}, {0, 0}},
  };
  std::vector<vm_class> cls = make_classes(specs);
  Rt r(cls.data(), 2);
  r.rt.shard = 3;
  // The second argument is the class index, which becomes the header's kind.
  instance_obj* plain = ks_obj_new(&r.rt, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->h.kind, 0);
  EXPECT_EQ(plain->h.owner_shard, 3);
  EXPECT_EQ(plain->h.flags, 0);
  EXPECT_EQ(plain->h.borrows, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(plain->fields[i], 0u);
  // Class 0 lacks CLASS_GC, so its instance does not join the tracked list.
  EXPECT_EQ(r.rt.gc.tracked_count, 0u);
  EXPECT_EQ(r.rt.arena.bump, 48u);  // 40 bytes rounded to the 48-byte class

  instance_obj* g1 = ks_obj_new(&r.rt, 1);
  ASSERT_NE(g1, nullptr);
  EXPECT_EQ(g1->h.flags, FLAG_GC);
  EXPECT_EQ(r.rt.gc.tracked, &g1->h);
  // The phase is set by hand; no collection runs. An instance made while marking must be born
  // black.
  r.rt.gc.phase = GC_MARKING;
  instance_obj* g2 = ks_obj_new(&r.rt, 1);
  EXPECT_EQ(g2->h.flags, FLAG_GC | FLAG_BLACK);
  r.rt.gc.phase = GC_SWEEPING;
  instance_obj* g3 = ks_obj_new(&r.rt, 1);
  EXPECT_EQ(g3->h.flags, 17);
  r.rt.gc.phase = GC_IDLE;
  // New instances go to the front of the list, so it reads g3, g2, g1, null.
  EXPECT_EQ(r.rt.gc.tracked, &g3->h);
  EXPECT_EQ(g3->h.gc_next, &g2->h);
  EXPECT_EQ(g2->h.gc_next, &g1->h);
  EXPECT_EQ(g1->h.gc_next, nullptr);
  EXPECT_EQ(r.rt.gc.tracked_count, 3u);
  EXPECT_EQ(r.rt.gc.tracked_bytes, 3 * ks_instance_size(2));
  // The plain instance is on no tracked list, so the test gives it back itself, passing 16 + 3 * 8
  // = 40 bytes, which leads to the same 48-byte class it came from.
  ks_arena_free(&r.rt.arena, plain, ks_instance_size(3));
  // The tracked instances are released by ks_rt_destroy.
}

// A block given back and taken again by a NEW of the same size comes back a
// fresh instance: every field cleared, the header this class's, whatever the
// block held. Field counts on both sides of the smallest blocks' sizes.
TEST(Instance, ReusedBlocksComeBackFresh) {
  // A block is 16 bytes of header plus 8 per field, rounded up to 16: one field needs 24 and gets
  // 32, five need 56 and get 64.
  struct Case {
    uint32_t fields;
    size_t block;  // its arena block
  } cases[] = {{0, 16}, {1, 32}, {2, 32}, {3, 48}, {4, 48}, {5, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    std::vector<uint8_t> kinds(c.fields, SCALAR);
    std::vector<uint32_t> zeros(c.fields, 0);
    // An empty class comes first so that the one under test has kind 1; a header merely left at
    // zero would then be noticed.
    std::vector<ClassSpec> specs = {{0, {}, {}, {}}, {0, kinds, zeros, zeros}};
    std::vector<vm_class> cls = make_classes(specs);
    Rt r(cls.data(), 2);
    r.rt.shard = 2;
    instance_obj* o = ks_obj_new(&r.rt, 1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(r.rt.arena.bump, c.block);
    memset(o->fields, 0xA5, c.block - sizeof *o);  // the padding word too
    // A stale link that the next NEW must clear, checked through gc_next below.
    o->h.gc_next = (obj_header*)o;
    ks_free_plain(&r.rt, &o->h);
    instance_obj* p = ks_obj_new(&r.rt, 1);
    ASSERT_NE(p, nullptr);
#ifndef KS_DEBUG
    // Left out of the debug build, where a freed block goes back to the system allocator and the
    // address may differ.
    EXPECT_EQ(p, o) << "the block came off its free list";
#endif
    EXPECT_EQ(p->h.kind, 1);
    EXPECT_EQ(p->h.owner_shard, 2);
    EXPECT_EQ(p->h.flags, 0);
    EXPECT_EQ(p->h.gc_next, nullptr);
    for (uint32_t i = 0; i < c.fields; i++) EXPECT_EQ(p->fields[i], 0u) << i;
    ks_free_plain(&r.rt, &p->h);
  }
}

TEST(Instance, ArenaExhaustionGivesNull) {
  std::vector<ClassSpec> specs = {{0, {SCALAR}, {0}, {0}}};
  std::vector<vm_class> cls = make_classes(specs);
  Rt r(cls.data(), 1, 64);  // room for two 32-byte instances
  EXPECT_NE(ks_obj_new(&r.rt, 0), nullptr);
  EXPECT_NE(ks_obj_new(&r.rt, 0), nullptr);
  EXPECT_EQ(ks_obj_new(&r.rt, 0), nullptr);
  // A one-byte text needs 25 bytes, so a 32-byte block, and fails with null just as the instances
  // do.
  EXPECT_EQ(ks_str_new(&r.rt, "x", 1), nullptr);
}

// The kind table the interpreter's GETF, NEW and drops read: each class's
// field count, free list and flags, all zero for every native kind below it.
TEST(Runtime, KindTable) {
  std::vector<ClassSpec> specs = {{0, {}, {}, {}}, {0, {SCALAR, TEXT, FLOAT}, {0, 0, 0}, {0, 0, 0}}};
  std::vector<vm_class> cls = make_classes(specs);
  Rt r(cls.data(), (uint32_t)cls.size());
  ASSERT_NE(r.rt.kinds, nullptr);
  EXPECT_EQ(r.rt.kinds[0].field_count, 0u);
  EXPECT_EQ(r.rt.kinds[1].field_count, 3u);
  EXPECT_EQ(r.rt.kinds[0].plain, 1);
  EXPECT_EQ(r.rt.kinds[1].plain, 0) << "a Text field is released with its instance";
#ifdef KS_DEBUG
  EXPECT_EQ(r.rt.kinds[1].list, KS_NO_LIST) << "every debug block is the system allocator's";
#else
  // The list number is the block size divided by 16, less one: 16 gives 0 and 48 gives 2.
  EXPECT_EQ(r.rt.kinds[0].list, 0) << "16 bytes";
  EXPECT_EQ(r.rt.kinds[1].list, 2) << "40 bytes, rounded to 48";
#endif
  // Native kinds are negative, so the table pointer sits past its first KS_NATIVE_KINDS entries
  // and may be indexed from -KS_NATIVE_KINDS up.
  for (int k : {(int)OBJ_MULTI, (int)OBJ_MAP, (int)OBJ_TEXT, (int)OBJ_BYTES, -1, -(int)KS_NATIVE_KINDS}) {
    EXPECT_EQ(r.rt.kinds[k].field_count, 0u) << k;
    EXPECT_EQ(r.rt.kinds[k].plain, 0) << k;
  }
}

#ifdef KS_DEBUG
// The reaches_gc table cannot be allocated: set-up still succeeds and every
// class counts as reaching. A large block that cannot be had is null.
TEST(RuntimeDebug, AllocationFailures) {
  std::vector<ClassSpec> specs = {{0, {SCALAR}, {0}, {0}}};
  std::vector<vm_class> cls = make_classes(specs);
  shard_runtime rt;
  // A countdown of allocations: 1 makes the next one fail. It reads 0 once it has fired, and must
  // be set again for each further failure.
  ks_debug_fail_alloc = 1;  // the debug arena obtains no region: reaches_gc is the first
  ASSERT_EQ(ks_rt_init(&rt, 1 << 16, cls.data(), 1), 0);
  EXPECT_EQ(ks_debug_fail_alloc, 0);
  EXPECT_EQ(rt.reaches_gc, nullptr);
  ks_debug_fail_alloc = 1;
  EXPECT_EQ(ks_arena_alloc(&rt.arena, 5000), nullptr);
  ks_debug_fail_alloc = 1;
  // Even a small text fails here, since in the debug build small blocks come from the system
  // allocator too.
  EXPECT_EQ(ks_str_new(&rt, "abc", 3), nullptr);
  EXPECT_EQ(rt.arena.bump, 0u) << "a failed block takes no room";
  ks_rt_destroy(&rt);
}

// The kind table cannot be allocated (after reaches_gc): set-up fails and
// keeps nothing (the leak check sees).
TEST(RuntimeDebug, KindTableFailure) {
  std::vector<ClassSpec> specs = {{0, {SCALAR}, {0}, {0}}};
  std::vector<vm_class> cls = make_classes(specs);
  shard_runtime rt;
  ks_debug_fail_alloc = 2;  // reaches_gc, then the table
  // After a failed set-up the runtime is not destroyed, so ks_rt_init itself must release the
  // reaches_gc table it had already made.
  EXPECT_EQ(ks_rt_init(&rt, 1 << 16, cls.data(), 1), -1);
  EXPECT_EQ(ks_debug_fail_alloc, 0);
  EXPECT_EQ(rt.kinds, nullptr);
}

#ifdef __SANITIZE_ADDRESS__
// A freed arena block is really freed in the debug build, so a use after
// free is reported instead of reading a recycled free-list block.
TEST(RuntimeDebugDeathTest, UseAfterFreeIsCaught) {
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process that must die with the given text on its error output.
  // The volatile pointer keeps the compiler from dropping the read, and the second allocation is
  // there to tempt the arena into handing the freed block out again.
  EXPECT_DEATH(
      {
        ks_arena a;
        ks_arena_init(&a, 4096);
        volatile uint8_t* b = (volatile uint8_t*)ks_arena_alloc(&a, 32);
        ks_arena_free(&a, (void*)b, 32);
        (void)ks_arena_alloc(&a, 32);  // the same size class again
        uint8_t v = b[0];
        (void)v;
      },
      "heap-use-after-free");
}
#endif
#endif

}  // namespace
