// multi and map primitives: growth, insertion order, Text and Bytes keys by content,
// replacement in place, removal, and the hash side index agreeing with the
// linear scan on every result.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cont.h"
#include "gc.h"
#include "ks_image.h"
#include "obj.h"

namespace {

struct Rt {
  shard_runtime rt;
  Rt() { EXPECT_EQ(ks_rt_init(&rt, 1 << 20, nullptr, 0), 0); }
  ~Rt() { ks_rt_destroy(&rt); }
  uint64_t text(const std::string& s) { return (uint64_t)(uintptr_t)ks_str_new(&rt, s.data(), s.size()); }
  uint64_t bytes(const std::string& s) { return (uint64_t)(uintptr_t)ks_bytes_new(&rt, s.data(), s.size()); }
  void free_text(uint64_t t) { ks_str_free(&rt, (text_obj*)(uintptr_t)t); }
};

TEST(Multi, GrowthAndBounds) {
  Rt r;
  multi_obj* m = ks_multi_new(&r.rt, SCALAR);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->h.kind, OBJ_MULTI);
  EXPECT_EQ(m->elem_kind, SCALAR);
  EXPECT_EQ(m->capacity, 0u);
  EXPECT_EQ(m->items, nullptr);
  struct Step {
    uint32_t pushes_total;
    uint32_t capacity;
  } steps[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}, {100, 128}};
  uint32_t pushed = 0;
  for (const Step& s : steps) {
    for (; pushed < s.pushes_total; pushed++) {
      ASSERT_EQ(ks_multi_push(m, (uint64_t)pushed * 3), 0);
    }
    EXPECT_EQ(m->count, s.pushes_total);
    EXPECT_EQ(m->capacity, s.capacity) << "after " << s.pushes_total;
  }
  uint64_t v = 99;
  for (uint32_t i = 0; i < pushed; i++) {
    ASSERT_EQ(ks_multi_get(m, i, &v), 0);
    EXPECT_EQ(v, (uint64_t)i * 3);
  }
  v = 99;
  EXPECT_EQ(ks_multi_get(m, pushed, &v), -1);
  EXPECT_EQ(ks_multi_get(m, (uint64_t)-1, &v), -1);  // Int -1 read unsigned
  EXPECT_EQ(v, 99u);
  ks_multi_free(&r.rt, m);
}

TEST(Map, IntKeysReplaceInPlace) {
  Rt r;
  map_obj* m = ks_map_new(&r.rt, SCALAR, SCALAR);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->h.kind, OBJ_MAP);
  uint64_t old = 0;
  EXPECT_EQ(ks_map_set(m, 3, 30, &old), 0);
  EXPECT_EQ(ks_map_set(m, 1, 10, &old), 0);
  EXPECT_EQ(m->capacity, 8u);
  EXPECT_EQ(ks_map_set(m, 3, 33, &old), 1);
  EXPECT_EQ(old, 30u);
  EXPECT_EQ(m->count, 2u);
  EXPECT_EQ(m->keys[0], 3u);
  EXPECT_EQ(m->values[0], 33u);
  uint64_t v = 0;
  EXPECT_EQ(ks_map_get(m, 1, &v), 0);
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(ks_map_get(m, 2, &v), -1);
  EXPECT_EQ(ks_map_has(m, 3), 1);
  EXPECT_EQ(ks_map_has(m, 4), 0);
  ks_map_free(&r.rt, m);
}

TEST(Map, TextAndBytesKeysByContent) {
  // Bytes keys too: a map stores copies of them, so a lookup never holds
  // the stored object itself.
  for (uint8_t kind : {(uint8_t)TEXT, (uint8_t)BYTES})
  for (int n : {3, 40}) {  // below and above the index threshold
    SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(n));
    Rt r;
    auto key = [&](const std::string& k) { return kind == TEXT ? r.text(k) : r.bytes(k); };
    map_obj* m = ks_map_new(&r.rt, kind, SCALAR);
    std::vector<uint64_t> keys;
    uint64_t old = 0;
    for (int i = 0; i < n; i++) {
      keys.push_back(key("k" + std::to_string(i)));
      ASSERT_EQ(ks_map_set(m, keys.back(), i, &old), 0);
    }
    uint64_t probe = key("k1");
    EXPECT_EQ(ks_map_set(m, probe, 111, &old), 1) << n;
    EXPECT_EQ(old, 1u);
    EXPECT_EQ(m->keys[1], keys[1]) << "the stored key object stays";
    EXPECT_EQ(m->values[1], 111u);
    EXPECT_EQ(m->count, (uint32_t)n);
    for (int i = 0; i < n; i++) EXPECT_EQ(m->keys[i], keys[i]) << "order kept";
    uint64_t v = 0;
    uint64_t other = key("k1x");
    EXPECT_EQ(ks_map_get(m, other, &v), -1);
    uint64_t empty = key("");
    EXPECT_EQ(ks_map_has(m, empty), 0);
    EXPECT_EQ(ks_map_set(m, empty, 5, &old), 0);
    EXPECT_EQ(ks_map_has(m, 0), 0) << "nil is not the empty key";
    EXPECT_EQ(ks_map_set(m, 0, 6, &old), 0);
    EXPECT_EQ(ks_map_get(m, 0, &v), 0);
    EXPECT_EQ(v, 6u);
    EXPECT_EQ(ks_map_get(m, empty, &v), 0);
    EXPECT_EQ(v, 5u);
    for (uint64_t k : {probe, other}) r.free_text(k);
    for (uint32_t i = 0; i < m->count; i++) r.free_text(m->keys[i]);
    ks_map_free(&r.rt, m);
  }
}

// Eight-byte keys built so that the mixing hash with no secret would give
// every one the same low 32 bits (each step of it undone from the wanted
// result). A map mixes in a secret drawn at start, so these keys scatter:
// the longest run of filled index slots stays short, where it would hold
// every key (and make each insert probe all the keys before it).
TEST(Map, KeysBuiltToShareAHomeScatter) {
  auto mul_inverse = [](uint64_t a) {
    uint64_t x = a;  // Newton's iteration: correct bits double each step
    for (int i = 0; i < 6; i++) x *= 2 - a * x;
    return x;
  };
  auto unmix = [&](uint64_t x) {
    x ^= x >> 33;
    x *= mul_inverse(UINT64_C(0xc4ceb9fe1a85ec53));
    x ^= x >> 33;
    x *= mul_inverse(UINT64_C(0xff51afd7ed558ccd));
    x ^= x >> 33;
    return x;
  };
  const uint64_t start = UINT64_C(0x9e3779b97f4a7c15) ^ (8 * UINT64_C(0x100000001b3));
  const uint64_t step_inverse = mul_inverse(UINT64_C(0x9fb21c651e98df25));
  Rt r;
  map_obj* m = ks_map_new(&r.rt, TEXT, SCALAR);
  const int n = 8192;
  uint64_t old = 0;
  for (uint64_t i = 1; i <= (uint64_t)n; i++) {
    uint64_t word = unmix((unmix(i << 32 | 0x12345678u) * step_inverse) ^ start);
    std::string k((const char*)&word, 8);
    uint64_t t = r.text(k);
    ASSERT_NE(t, 0u);
    ASSERT_EQ(ks_map_set(m, t, i, &old), 0);
  }
  ASSERT_EQ(m->count, (uint32_t)n);
  ASSERT_NE(m->index, nullptr);
  uint32_t run = 0, longest = 0;
  for (uint32_t i = 0; i <= 2 * (m->index_mask + 1); i++) {  // twice round: a run may wrap
    run = m->index[i & m->index_mask] ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 1000u) << "keys piled up in one run of " << longest;
  for (uint32_t i = 0; i < m->count; i++) r.free_text(m->keys[i]);
  ks_map_free(&r.rt, m);
}

// A lookup remembers the last key word it found; the next lookup with the
// same word is answered from that slot only while the key stored there is
// equal to what the word holds now (the word may be a freed Text whose
// memory holds another), across removals and the squeeze that renumbers.
TEST(Map, LastKeyFoundIsCheckedAgainstTheStoredKey) {
  for (int n : {5, 40}) {  // below and above the index threshold
    for (const char* stem : {"k", "a-longer-key-"}) {
      SCOPED_TRACE(std::string(stem) + " " + std::to_string(n));
      Rt r;
      map_obj* m = ks_map_new(&r.rt, TEXT, SCALAR);
      uint64_t old = 0, v = 0;
      for (int i = 0; i < n; i++) ASSERT_EQ(ks_map_set(m, r.text(stem + std::to_string(i)), i, &old), 0);
      uint64_t word = r.text(std::string(stem) + "1");
      text_obj* t = (text_obj*)(uintptr_t)word;
      ASSERT_EQ(ks_map_get(m, word, &v), 0);
      EXPECT_EQ(v, 1u);
      t->data[t->length - 1] = '2';  // the same word, now another key's bytes
      ASSERT_EQ(ks_map_get(m, word, &v), 0);
      EXPECT_EQ(v, 2u);
      EXPECT_EQ(ks_map_set(m, word, 22, &old), 1);
      EXPECT_EQ(old, 2u);
      t->data[t->length - 1] = 'z';  // a key the map does not have
      EXPECT_EQ(ks_map_has(m, word), 0);
      EXPECT_EQ(ks_map_set(m, r.text(std::string(stem) + "z"), 99, &old), 0) << "a new entry, not the remembered one";
      EXPECT_EQ(m->count, (uint32_t)n + 1);
      t->data[t->length - 1] = '2';
      uint64_t gone_k = 0, gone_v = 0;
      ASSERT_EQ(ks_map_get(m, word, &v), 0);
      ASSERT_EQ(ks_map_remove(m, word, &gone_k, &gone_v), 1);
      EXPECT_EQ(gone_v, 22u);
      r.free_text(gone_k);
      EXPECT_EQ(ks_map_has(m, word), 0) << "the remembered slot is dead";
      // Removals that renumber the slots, then the remembered word again.
      uint64_t last = r.text(stem + std::to_string(n - 1));
      ASSERT_EQ(ks_map_get(m, last, &v), 0);
      for (int i = 0; i < n - 1; i++) {
        uint64_t k = r.text(stem + std::to_string(i));
        if (ks_map_remove(m, k, &gone_k, &gone_v) == 1) r.free_text(gone_k);
        r.free_text(k);
      }
      ASSERT_EQ(ks_map_get(m, last, &v), 0);
      EXPECT_EQ(v, (uint64_t)(n - 1));
      t->data[t->length - 1] = 'z';
      ASSERT_EQ(ks_map_get(m, word, &v), 0);
      EXPECT_EQ(v, 99u);
      r.free_text(word);
      r.free_text(last);
      for (uint32_t s = 0; s < m->used; s++) r.free_text(m->keys[s]);
      ks_map_free(&r.rt, m);
    }
  }
}

TEST(Map, ObjectKeysByIdentityFloatKeysByBits) {
  Rt r;
  map_obj* m = ks_map_new(&r.rt, OWNED, SCALAR);
  uint64_t a = r.text("same"), b = r.text("same"), old;
  EXPECT_EQ(ks_map_set(m, a, 1, &old), 0);
  EXPECT_EQ(ks_map_set(m, b, 2, &old), 0);  // equal contents, two keys
  EXPECT_EQ(m->count, 2u);
  r.free_text(a);
  r.free_text(b);
  ks_map_free(&r.rt, m);

  map_obj* f = ks_map_new(&r.rt, FLOAT, SCALAR);
  EXPECT_EQ(ks_map_set(f, ks_double_bits(0.0), 1, &old), 0);
  EXPECT_EQ(ks_map_set(f, ks_double_bits(-0.0), 2, &old), 0);
  EXPECT_EQ(ks_map_set(f, ks_double_bits(0.0), 3, &old), 1);
  EXPECT_EQ(f->count, 2u);
  ks_map_free(&r.rt, f);
}

TEST(Map, RemoveKeepsOrderAndIndex) {
  for (int n : {5, 50}) {
    Rt r;
    map_obj* m = ks_map_new(&r.rt, SCALAR, SCALAR);
    uint64_t old, k, v;
    for (int i = 0; i < n; i++) ASSERT_EQ(ks_map_set(m, (uint64_t)i * 7, i, &old), 0);
    EXPECT_EQ(ks_map_remove(m, 7 * 2, &k, &v), 1);
    EXPECT_EQ(k, 14u);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(ks_map_remove(m, 7 * 2, &k, &v), 0);
    EXPECT_EQ(m->count, (uint32_t)n - 1);
    EXPECT_EQ(m->keys[ks_map_slot(m, 2)], 21u);
    for (int i = 0; i < n; i++) {
      uint64_t got;
      EXPECT_EQ(ks_map_get(m, (uint64_t)i * 7, &got), i == 2 ? -1 : 0) << n << " " << i;
      if (i != 2) {
        EXPECT_EQ(got, (uint64_t)i);
      }
    }
    ks_map_free(&r.rt, m);
  }
  Rt r;
  map_obj* t = ks_map_new(&r.rt, TEXT, SCALAR);
  uint64_t old, k, v;
  EXPECT_EQ(ks_map_set(t, 0, 1, &old), 0);
  EXPECT_EQ(ks_map_remove(t, 0, &k, &v), 0) << "a nil key removes nothing from a Text map";
  ks_map_free(&r.rt, t);
}

// The index is a cache: a long random run of sets, gets and removes on a
// map gives the same results as an ordered reference model.
TEST(Map, IndexAgreesWithReference) {
  Rt r;
  map_obj* m = ks_map_new(&r.rt, TEXT, SCALAR);
  std::vector<std::pair<std::string, uint64_t>> ref;  // insertion order
  std::mt19937 rng(12345);
  auto find = [&](const std::string& s) -> int {
    for (size_t i = 0; i < ref.size(); i++)
      if (ref[i].first == s) return (int)i;
    return -1;
  };
  for (int step = 0; step < 20000; step++) {
    std::string key = "key" + std::to_string(rng() % 700);
    uint64_t kt = r.text(key);
    int op = (int)(rng() % 10);
    int at = find(key);
    uint64_t old = 0, out_k = 0, out_v = 0;
    if (op < 6) {
      int rc = ks_map_set(m, kt, (uint64_t)step, &old);
      ASSERT_EQ(rc, at >= 0 ? 1 : 0);
      if (at >= 0) {
        EXPECT_EQ(old, ref[at].second);
        ref[at].second = (uint64_t)step;
        r.free_text(kt);
      } else {
        ref.push_back({key, (uint64_t)step});
      }
      continue;
    }
    if (op < 8) {
      uint64_t v = 0;
      ASSERT_EQ(ks_map_get(m, kt, &v), at >= 0 ? 0 : -1);
      if (at >= 0) {
        EXPECT_EQ(v, ref[at].second);
      }
      EXPECT_EQ(ks_map_find(m, kt), at >= 0 ? ks_map_slot(m, (uint64_t)at) : -1);
    } else {
      ASSERT_EQ(ks_map_remove(m, kt, &out_k, &out_v), at >= 0 ? 1 : 0);
      if (at >= 0) {
        EXPECT_EQ(out_v, ref[at].second);
        r.free_text(out_k);
        ref.erase(ref.begin() + at);
      }
    }
    r.free_text(kt);
  }
  ASSERT_EQ(m->count, ref.size());
  for (size_t i = 0; i < ref.size(); i++) {
    int64_t s = ks_map_slot(m, i);
    ASSERT_GE(s, 0);
    const text_obj* t = (const text_obj*)(uintptr_t)m->keys[s];
    EXPECT_EQ(std::string((const char*)t->data, t->length), ref[i].first);
    EXPECT_EQ(m->values[s], ref[i].second);
  }
  EXPECT_NE(m->index, nullptr);
  for (uint32_t i = 0; i < m->used; i++) r.free_text(m->keys[i]);
  ks_map_free(&r.rt, m);
}

// A large Int map through growth, removals of most entries (squeezes) and
// refills: after each round every key present reads its value, every key
// removed is absent, and the positions follow insertion order.
TEST(Map, LargeIntMapAgreesWithReference) {
  Rt r;
  map_obj* m = ks_map_new(&r.rt, SCALAR, SCALAR);
  std::vector<uint64_t> order;  // live keys in insertion order
  std::mt19937_64 rng(99);
  uint64_t old = 0, out_k = 0, out_v = 0, next = 0;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 40000; i++) {
      // Keys far apart and close together, so that probe runs mix both.
      uint64_t k = (next++ << (i % 3 == 0 ? 32 : 0)) ^ (rng() & 0xff00000000ull);
      if (ks_map_has(m, k)) continue;
      ASSERT_EQ(ks_map_set(m, k, k * 3, &old), 0);
      order.push_back(k);
    }
    std::vector<uint64_t> kept;
    for (uint64_t k : order) {
      if (rng() % 4 == 0) {
        kept.push_back(k);
        continue;
      }
      ASSERT_EQ(ks_map_remove(m, k, &out_k, &out_v), 1);
      EXPECT_EQ(out_v, k * 3);
      EXPECT_EQ(ks_map_has(m, k), 0);
    }
    order.swap(kept);
    ASSERT_EQ(m->count, order.size());
    for (size_t i = 0; i < order.size(); i++) {
      uint64_t v = 0;
      ASSERT_EQ(ks_map_get(m, order[i], &v), 0);
      EXPECT_EQ(v, order[i] * 3);
      EXPECT_EQ(m->keys[ks_map_slot(m, i)], order[i]);
    }
  }
  EXPECT_NE(m->index, nullptr);
  ks_map_free(&r.rt, m);
}

// Keys looked up in the order they were added are found from the slot after
// the last one, without the index: with the index emptied behind the map's
// back, each key after the first found is still found (get, has and set).
// The guess never takes a dead slot, whose key word is 0 like an Int key 0.
TEST(Map, KeysInInsertionOrderNeedNoIndex) {
  Rt r;
  map_obj* m = ks_map_new(&r.rt, SCALAR, SCALAR);
  uint64_t old = 0, v = 0, out_k = 0, out_v = 0;
  const uint64_t n = 600;
  for (uint64_t i = 0; i < n; i++) ASSERT_EQ(ks_map_set(m, i * 7, i, &old), 0);
  for (uint64_t i = 301; i < n; i += 5) ASSERT_EQ(ks_map_remove(m, i * 7, &out_k, &out_v), 1);
  ASSERT_NE(m->index, nullptr);
  ASSERT_EQ(m->used, n) << "the removed slots stay, dead";
  std::vector<uint32_t> saved(m->index, m->index + m->index_mask + 1);
  ASSERT_EQ(ks_map_get(m, 2 * 7, &v), 0);
  memset(m->index, 0, saved.size() * sizeof(uint32_t));
  for (uint64_t i = 3; i < 300; i++) {
    SCOPED_TRACE(i);
    if (i % 3 == 0) {
      EXPECT_EQ(ks_map_set(m, i * 7, i + 1000, &old), 1);
      EXPECT_EQ(old, i);
    } else if (i % 3 == 1) {
      ASSERT_EQ(ks_map_get(m, i * 7, &v), 0);
      EXPECT_EQ(v, i);
    } else {
      EXPECT_EQ(ks_map_has(m, i * 7), 1);
    }
  }
  memcpy(m->index, saved.data(), saved.size() * sizeof(uint32_t));
  ASSERT_EQ(ks_map_set(m, 0, 5, &old), 1);
  ASSERT_EQ(ks_map_get(m, 300 * 7, &v), 0);  // slot 301 after it is dead
  ASSERT_EQ(ks_map_get(m, 0, &v), 0);
  EXPECT_EQ(v, 5u) << "key 0's own slot, not the dead one";
  ASSERT_EQ(ks_map_get(m, 300 * 7, &v), 0);
  EXPECT_EQ(ks_map_has(m, 301 * 7), 0);
  ASSERT_EQ(ks_map_get(m, 302 * 7, &v), 0);
  EXPECT_EQ(v, 302u);
  ASSERT_EQ(ks_map_get(m, 9 * 7, &v), 0);
  EXPECT_EQ(v, 1009u);
  EXPECT_EQ(ks_map_has(m, 10 * 7 + 1), 0);
  EXPECT_EQ(m->count, n - 60);
  ks_map_free(&r.rt, m);
}

TEST(Map, ReindexAfterOutsideChange) {
  Rt r;
  map_obj* m = ks_map_new(&r.rt, SCALAR, SCALAR);
  uint64_t old;
  for (uint64_t i = 0; i < 20; i++) ks_map_set(m, i, i, &old);
  m->keys[0] = 1000;  // changed behind the map's back
  ks_map_reindex(m);
  EXPECT_EQ(ks_map_has(m, 1000), 1);
  EXPECT_EQ(ks_map_has(m, 0), 0);
  ks_map_free(&r.rt, m);
}

// Interleavings of removals, insertions and positional reads against an
// ordered reference: every position reads the reference's entry, in every
// pattern the dead slots stay bounded, and releasing the map frees each
// key exactly once (the sanitizer tree checks it).
TEST(Map, RemovalsKeepPositionsAndStayBounded) {
  enum Pattern { FRONT, BACK, ALTERNATE, REFILL, RANDOM };
  struct Case {
    const char* name;
    Pattern pattern;
    int n;
  } cases[] = {{"drain from the front", FRONT, 300}, {"drain from the back", BACK, 300},
               {"every other, then reinsert", ALTERNATE, 500}, {"full, remove one, add one", REFILL, 64},
               {"random", RANDOM, 400}, {"small map", RANDOM, 8}};
  for (const Case& c : cases) {
    Rt r;
    map_obj* m = ks_map_new(&r.rt, TEXT, SCALAR);
    std::vector<std::string> ref;
    std::mt19937 rng(7);
    uint64_t old, k, v;
    int next = 0;
    auto add = [&]() {
      std::string key = "k" + std::to_string(next++);
      ASSERT_EQ(ks_map_set(m, r.text(key), (uint64_t)next, &old), 0);
      ref.push_back(key);
    };
    auto remove_at = [&](size_t at) {
      uint64_t probe = r.text(ref[at]);
      ASSERT_EQ(ks_map_remove(m, probe, &k, &v), 1) << c.name;
      r.free_text(probe);
      r.free_text(k);
      ref.erase(ref.begin() + (long)at);
    };
    auto check = [&](const char* when) {
      ASSERT_EQ(m->count, ref.size()) << c.name << " " << when;
      EXPECT_LE(m->used - m->count, std::max<uint32_t>(16, m->used / 2)) << c.name << " " << when;
      // Front to back, back to front, then a stride: each position reads
      // the reference's entry.
      std::vector<size_t> order;
      for (size_t i = 0; i < ref.size(); i++) order.push_back(i);
      for (size_t i = ref.size(); i-- > 0;) order.push_back(i);
      for (size_t i = 0; i < ref.size(); i += 7) order.push_back(i);
      for (size_t i : order) {
        int64_t s = ks_map_slot(m, i);
        ASSERT_GE(s, 0);
        const text_obj* t = (const text_obj*)(uintptr_t)m->keys[s];
        ASSERT_EQ(std::string((const char*)t->data, t->length), ref[i]) << c.name << " " << when << " at " << i;
      }
      EXPECT_EQ(ks_map_slot(m, ref.size()), -1);
    };
    for (int i = 0; i < c.n; i++) add();
    switch (c.pattern) {
    case FRONT:
      while (!ref.empty()) {
        ASSERT_EQ(ks_map_slot(m, 0) >= 0, true);
        remove_at(0);
        if (ref.size() % 37 == 0) check("draining");
      }
      break;
    case BACK:
      while (!ref.empty()) {
        remove_at(ref.size() - 1);
        if (ref.size() % 37 == 0) check("draining");
      }
      break;
    case ALTERNATE:
      for (size_t i = 0; i < ref.size(); i++) remove_at(i);
      check("halved");
      for (int i = 0; i < c.n; i++) add();
      break;
    case REFILL:
      for (int round = 0; round < 500; round++) {
        remove_at(rng() % ref.size());
        add();
      }
      EXPECT_LE(m->capacity, 128u) << "removals make room for insertions";
      break;
    case RANDOM:
      for (int step = 0; step < 3000; step++) {
        if (!ref.empty() && rng() % 2) remove_at(rng() % ref.size());
        else add();
        if (step % 97 == 0) check("random");
      }
      break;
    }
    check("end");
    ks_drop_obj(&r.rt, &m->h);
  }
}

// Key patterns a program may well use, and their probe lengths: each key
// present and each of a run of absent ones (the pattern continued, its keys
// plus one, random words) is found within a few index words on average and
// a bounded number at worst, at the largest load (a full key array) and at a
// lower one; then half the keys are removed and every result checked. Keys
// that are close must not pile up their index words, and keys that differ
// only in high bits, or fall in step with the table, must spread as well as
// random ones. Ids in order (sequential, strided,
// addresses, floats) keep their near homes, which is what makes them cheap.
TEST(Map, KeyPatternsKeepProbesShort) {
  auto rotl = [](uint64_t x, int k) { return k ? x << k | x >> (64 - k) : x; };
  auto bits = [](double d) {
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    return u;
  };
  struct Pattern {
    std::string name;
    std::function<uint64_t(uint64_t)> key;
    bool stays_near = false;
  };
  std::vector<Pattern> patterns = {
      {"sequential", [](uint64_t i) { return i; }, true},
      {"sequential from 10^9+7", [](uint64_t i) { return i + 1000000007; }, true},
      {"negative", [](uint64_t i) { return (uint64_t)(-(int64_t)i - 1); }, true},
      {"INT64_MIN up", [](uint64_t i) { return (uint64_t)INT64_MIN + i; }, true},
      {"INT64_MAX down", [](uint64_t i) { return (uint64_t)INT64_MAX - i; }, true},
      {"both ends of Int", [](uint64_t i) { return i % 2 ? (uint64_t)INT64_MAX - i / 2 : (uint64_t)INT64_MIN + i / 2; }},
      {"stride 3", [](uint64_t i) { return i * 3; }, true},
      {"stride 7", [](uint64_t i) { return i * 7; }, true},
      {"stride 7 + 3", [](uint64_t i) { return i * 7 + 3; }, true},
      {"stride 1000", [](uint64_t i) { return i * 1000; }, true},
      {"stride 10^6", [](uint64_t i) { return i * 1000000; }},
      {"stride 10^12", [](uint64_t i) { return i * 1000000000000; }},
      {"runs of 256 at 1000003", [](uint64_t i) { return i / 256 * 1000003 + i % 256; }},
      {"runs of 16 at 2^20", [](uint64_t i) { return (i / 16) << 20 | (i % 16); }},
      {"addresses 48 apart", [](uint64_t i) { return 0x7f3a00001040 + 48 * i; }, true},
      {"1000 x 65536 grid", [](uint64_t i) { return i % 1000 * 65536 + i / 1000; }},
      {"tag in the high word", [](uint64_t i) { return (i % 1024) << 32 | i / 1024; }},
      {"floats 0, 1, 2, ...", [&](uint64_t i) { return bits((double)i); }, true},
      {"floats 0.1 apart", [&](uint64_t i) { return bits((double)i * 0.1); }, true},
      {"floats -1, -2, ...", [&](uint64_t i) { return bits(-(double)i - 1); }},
      {"table size over phi", [](uint64_t i) { return i * 20252; }},
      {"twice table size over phi", [](uint64_t i) { return i * 40503; }},
      {"random", [](uint64_t i) { return (uint64_t)std::mt19937_64(i)(); }},
  };
  for (int k = 1; k < 64; k++) {
    patterns.push_back({"stride 2^" + std::to_string(k), [=](uint64_t i) { return rotl(i, k); }});
    patterns.push_back({"2^" + std::to_string(k) + " + 1 apart", [=](uint64_t i) { return i * ((UINT64_C(1) << k) + 1); }});
  }
  for (uint32_t n : {8192u, 2500u}) {
    for (const Pattern& p : patterns) {
      Rt r;
      map_obj* m = ks_map_new(&r.rt, SCALAR, SCALAR);
      uint64_t old;
      for (uint64_t i = 0; i < n; i++) ASSERT_EQ(ks_map_set(m, p.key(i), i, &old), 0) << p.name;
      ASSERT_EQ(m->count, n) << p.name;
      ASSERT_NE(m->index, nullptr);
      uint64_t present = 0, absent = 0;
      uint32_t present_max = 0, absent_max = 0;
      std::mt19937_64 rng(n);
      for (uint64_t i = 0; i < n; i++) {
        uint32_t w = ks_map_probe_words(m, p.key(i));
        present += w;
        present_max = std::max(present_max, w);
        for (uint64_t q : {p.key(n + i), p.key(i) + 1, (uint64_t)rng()}) {
          if (ks_map_has(m, q)) continue;
          w = ks_map_probe_words(m, q);
          absent += w;
          absent_max = std::max(absent_max, w);
        }
      }
      const std::string at = p.name + ", " + std::to_string(n) + " keys";
      EXPECT_LE(present, 5u * n / 2) << at;
      EXPECT_LE(absent, 7u * n / 2 * 3) << at;
      EXPECT_LE(present_max, 100u) << at;
      EXPECT_LE(absent_max, 100u) << at;
      if (p.stays_near) {
        EXPECT_EQ(m->mixed_homes, 0) << at;
      }
      // Whatever the homes, every result stays: every other key removed,
      // the rest found with their values and positions.
      uint64_t out_k, out_v, v = 0;
      for (uint64_t i = 0; i < n; i += 2) ASSERT_EQ(ks_map_remove(m, p.key(i), &out_k, &out_v), 1) << at;
      for (uint64_t i = 0; i < n; i++) {
        ASSERT_EQ(ks_map_get(m, p.key(i), &v), i % 2 ? 0 : -1) << at << " key " << i;
        if (i % 2) {
          ASSERT_EQ(v, i) << at;
        }
      }
      EXPECT_EQ(m->keys[ks_map_slot(m, n / 2 - 1)], p.key(n - 1)) << at;
      ks_map_free(&r.rt, m);
    }
  }
}

TEST(Containers, RecordsComeFromTheArena) {
  shard_runtime rt;
  ASSERT_EQ(ks_rt_init(&rt, 64, nullptr, 0), 0);
  multi_obj* m = ks_multi_new(&rt, TEXT);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ks_map_new(&rt, TEXT, TEXT), nullptr) << "an 80-byte map record no longer fits";
  ks_multi_free(&rt, m);
  EXPECT_NE(ks_multi_new(&rt, TEXT), nullptr);
  ks_rt_destroy(&rt);
}

}  // namespace

#ifdef KS_DEBUG
namespace {

// A failed growth leaves the container as it was and takes nothing.
TEST(ContainersDebug, FailedGrowthChangesNothing) {
  Rt r;
  multi_obj* m = ks_multi_new(&r.rt, SCALAR);
  for (uint64_t i = 0; i < 8; i++) ASSERT_EQ(ks_multi_push(m, i), 0);
  ks_debug_fail_alloc = 1;
  EXPECT_EQ(ks_multi_push(m, 99), -1);
  EXPECT_EQ(m->count, 8u);
  EXPECT_EQ(m->capacity, 8u);
  EXPECT_EQ(ks_multi_push(m, 99), 0);
  EXPECT_EQ(m->capacity, 16u);
  ks_multi_free(&r.rt, m);

  for (long which : {1, 2}) {  // the keys array, then the values array
    map_obj* mp = ks_map_new(&r.rt, SCALAR, SCALAR);
    uint64_t old;
    for (uint64_t i = 0; i < 8; i++) ASSERT_EQ(ks_map_set(mp, i, i, &old), 0);
    ks_debug_fail_alloc = which;
    EXPECT_EQ(ks_map_set(mp, 100, 1, &old), -1) << which;
    EXPECT_EQ(ks_debug_fail_alloc, 0);
    EXPECT_EQ(mp->count, 8u);
    EXPECT_EQ(mp->capacity, 8u);
    EXPECT_EQ(ks_map_has(mp, 100), 0);
    EXPECT_EQ(ks_map_set(mp, 3, 33, &old), 1) << "replacing needs no growth";
    EXPECT_EQ(ks_map_set(mp, 100, 1, &old), 0);
    EXPECT_EQ(mp->count, 9u);
    ks_map_free(&r.rt, mp);
  }
}

// When the dead-slot bits cannot be allocated, a removal moves the later
// entries down instead; when they cannot grow with the arrays, the dead
// slots are squeezed out at once. Either way every position and lookup
// stays right.
TEST(ContainersDebug, MapDeadBitsFailing) {
  for (int fail_growth : {0, 1}) {
    Rt r;
    map_obj* m = ks_map_new(&r.rt, SCALAR, SCALAR);
    std::vector<uint64_t> ref;
    uint64_t old, k, v;
    for (uint64_t i = 0; i < 16; i++) {
      ASSERT_EQ(ks_map_set(m, i * 3, i, &old), 0);
      ref.push_back(i * 3);
    }
    if (!fail_growth) ks_debug_fail_alloc = 1;
    ASSERT_EQ(ks_map_remove(m, 6, &k, &v), 1);
    ref.erase(ref.begin() + 2);
    EXPECT_EQ(m->used, fail_growth ? 16u : 15u) << "dead bits only when they could be had";
    if (fail_growth) {
      ks_debug_fail_alloc = 3;  // keys, values, then the dead bits
      for (uint64_t i = 100; i < 102; i++) {
        ASSERT_EQ(ks_map_set(m, i, i, &old), 0);
        ref.push_back(i);
      }
      EXPECT_EQ(m->dead, nullptr);
      EXPECT_EQ(m->used, m->count);
    }
    ks_debug_fail_alloc = 0;
    ASSERT_EQ(m->count, ref.size());
    for (size_t i = 0; i < ref.size(); i++) {
      EXPECT_EQ(m->keys[ks_map_slot(m, i)], ref[i]) << fail_growth << " " << i;
      EXPECT_EQ(ks_map_has(m, ref[i]), 1);
    }
    EXPECT_EQ(ks_map_has(m, 6), 0);
    ks_map_free(&r.rt, m);
  }
}

// Without its hash index (the table could not be allocated) a map scans and
// gives the same answers; the index comes back at the next growth.
TEST(ContainersDebug, MapWithoutIndexGivesSameResults) {
  Rt r;
  map_obj* m = ks_map_new(&r.rt, TEXT, SCALAR);
  std::vector<uint64_t> keys;
  uint64_t old;
  for (int i = 0; i < 9; i++) {
    keys.push_back(r.text("k" + std::to_string(i)));
    if (i == 8) ks_debug_fail_alloc = 3;  // keys and values grow; the index table fails
    ASSERT_EQ(ks_map_set(m, keys.back(), i, &old), 0);
  }
  ks_debug_fail_alloc = 0;
  EXPECT_EQ(m->index, nullptr);
  for (int i = 9; i < 12; i++) {
    keys.push_back(r.text("k" + std::to_string(i)));
    ASSERT_EQ(ks_map_set(m, keys.back(), i, &old), 0);
  }
  EXPECT_EQ(m->index, nullptr);
  for (int i = 0; i < 12; i++) {
    uint64_t probe = r.text("k" + std::to_string(i)), v = 0;
    EXPECT_EQ(ks_map_get(m, probe, &v), 0);
    EXPECT_EQ(v, (uint64_t)i);
    EXPECT_EQ(ks_map_set(m, probe, 100 + i, &old), 1);
    r.free_text(probe);
  }
  for (int i = 12; i < 17; i++) {
    keys.push_back(r.text("k" + std::to_string(i)));
    ASSERT_EQ(ks_map_set(m, keys.back(), i, &old), 0);
  }
  EXPECT_NE(m->index, nullptr) << "rebuilt when the arrays grew to 32";
  uint64_t v;
  for (int i = 0; i < 17; i++) {
    uint64_t probe = r.text("k" + std::to_string(i));
    EXPECT_EQ(ks_map_get(m, probe, &v), 0);
    EXPECT_EQ(v, (uint64_t)(i < 12 ? 100 + i : i));
    r.free_text(probe);
  }
  for (uint64_t k : keys) r.free_text(k);
  ks_map_free(&r.rt, m);
}

}  // namespace
#endif
