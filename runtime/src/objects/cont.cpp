// cont.cpp — multi and map primitives, the map's hash side index and its
// dead slots.
//
// The index is an open-addressing table of 2 x capacity slots (a power of
// two, so the load stays at most one half), linear probing. Index slot i is
// one 32-bit word, 0 when empty: its bits under the index mask hold the map
// slot number + 1 (at most the capacity, half the table, so they fit), the
// bits above the mask the same bits of the key's 32-bit hash, which lets
// most probes skip a mismatch without touching the key. The home slot is
// hash & mask, the bits the word does not keep: moving an entry back on a
// removal and rebuilding the table at a larger size hash the key again. One
// word a slot keeps the index half the size of a table that also stores the
// hash. Keys in a map are unique (ks_map_set replaces), so the index maps
// each key to its one slot, and first-equal-key order is the same as the
// linear scan's.
//
// The hash comes in two kinds. Keys compared by content, and every key of a
// map whose mixed_homes is set, take a mixing hash: homes at random. Other
// keys start with near homes, which depend on the table size (see
// near_hash): keys that are close get homes that are close, so ids added,
// looked up or removed in order walk the index line by line instead of
// missing the caches on every probe, and moving entries back reads keys that
// lie close together too. Near homes keep arithmetic runs of keys evenly
// spread, but some key sets (runs of runs whose starts fall in step with
// the table) pile up; so every search through the index (a lookup, an
// insert, a removal) and every rebuild counts the words it probed past the
// home, and a map whose probes run long (one search past NEAR_MAX_PROBE
// words, or a debt past NEAR_MAX_DEBT words beyond an allowance of
// NEAR_ALLOWANCE a search) sets mixed_homes for good and refills its index
// in place. Refilling keeps every slot number, so it may happen under a
// lookup. Near homes thus never cost a map more than a bounded number of
// words beyond what random homes would, and one refill.
//
// A removal deletes the key's index slot by backward shifting (no index
// tombstones) and marks the map slot dead. Dead slots are squeezed out when
// they reach half of the used slots, or an eighth of the capacity when the
// arrays are full; either way at least a fixed fraction of the slots have
// died since the last squeeze, so its O(used) cost is O(1) per removal. The
// squeeze renumbers the index in place from per-word live counts, which live
// in the same block as the dead bits so that it never allocates.
#include "cont.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#include "ks_image.h"

static inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= UINT64_C(0xff51afd7ed558ccd);
  x ^= x >> 33;
  x *= UINT64_C(0xc4ceb9fe1a85ec53);
  x ^= x >> 33;
  return x;
}

// A fresh 64-bit secret: from the system's random source, or, when that
// fails, from the clock and where this process's stack and code lie.
static uint64_t draw_seed(void) {
  uint64_t s = 0;
  if (getrandom(&s, sizeof s, GRND_NONBLOCK) != (ssize_t)sizeof s) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s = (uint64_t)ts.tv_nsec ^ (uint64_t)ts.tv_sec << 32 ^ (uint64_t)(uintptr_t)&ts ^
        (uint64_t)(uintptr_t)&draw_seed;
  }
  return mix64(s);
}

// Drawn by this file's initialiser. A map filled with keys from outside
// (the texts of a request, a JSON document, numbers parsed from either)
// thus cannot be given keys that all probe one run of slots, which would
// make each insert and lookup cost the length of that run.
extern const uint64_t ks_hash_seed = draw_seed();

uint64_t ks_hash_bytes(const uint8_t* p, size_t n) {
  uint64_t h = ks_hash_seed ^ UINT64_C(0x9e3779b97f4a7c15) ^ (n * UINT64_C(0x100000001b3));
  while (n >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ mix64(w)) * UINT64_C(0x9fb21c651e98df25);
    p += 8;
    n -= 8;
  }
  h ^= ks_short_word(p, n);
  return mix64(h);
}

#define NEAR_MAX_PROBE 64  // one search probing past this many words ends near homes
#define NEAR_ALLOWANCE 2   // words past the home each search may probe for free
#define NEAR_MAX_DEBT 1024 // words probed past the allowances (and not paid back) that end near homes

static inline int near_homes(const map_obj* m) { return !m->mixed_homes && !ks_key_by_content(m->key_kind); }

// Near hash of key for a table of mask + 1 = 2^s slots: the top 32 bits of
// key x c, rotated so that the top s of them (the home) come lowest and the
// next 32 - s go above the mask as the word's check bits. c is phi x 2^(64-s)
// (phi the golden ratio), so consecutive keys get homes 1 or 2 slots apart,
// about ten to a 64-byte line of index words; an arithmetic run of keys
// lands at multiples of an irrational step, which spread evenly over the
// table for most strides (three-gap theorem); and the top bits of a product
// depend on every bit of the key. The key sets that still pile up are
// caught by the probe count (above).
static inline uint32_t near_hash(uint64_t key, uint32_t mask) {
  const int s1 = 31 - __builtin_clz(mask);  // s - 1; mask >= 1
  const uint64_t c = UINT64_C(0xcf1bbcdcbfa53e0a) >> s1;  // phi x 2^63
  const uint32_t top = (uint32_t)((key * c) >> 32);
  return top << (s1 + 1) | top >> (31 - s1);
}

// The 32-bit hash of key for a table of mask + 1 slots: home slot hash & mask.
static inline uint32_t key_hash(const map_obj* m, uint64_t key, uint32_t mask) {
  if (ks_key_by_content(m->key_kind)) {
    if (!key) return UINT32_C(0x51ed27a3);
    const text_obj* t = (const text_obj*)key;
    return (uint32_t)ks_hash_bytes(t->data, t->length);
  }
  return m->mixed_homes ? (uint32_t)mix64(key ^ ks_hash_seed) : near_hash(key, mask);
}

// Same key under the map's rule: Texts and Bytes by content (nil equals only
// nil), everything else by the 64-bit slot value.
static inline int key_eq(const map_obj* m, uint64_t a, uint64_t b) {
  if (a == b) return 1;
  if (!ks_key_by_content(m->key_kind) || !a || !b) return 0;
  return ks_text_same((const text_obj*)a, (const text_obj*)b);
}

// Big arrays are hinted to huge pages: a map of 10^6 keys probes a table of
// 16 MiB at random, and 4 KiB pages would make most probes a TLB miss.
static inline void advise_big(void* p, size_t bytes) {
  if (bytes >= ((size_t)4 << 20)) ks_advise_huge(p, bytes);
}

// ---- multi ----

multi_obj* ks_multi_new(shard_runtime* rt, uint8_t elem_kind) {
  multi_obj* m = (multi_obj*)ks_arena_alloc(&rt->arena, sizeof(multi_obj));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  m->h.kind = OBJ_MULTI;
  m->h.owner_shard = rt->shard;
  m->elem_kind = elem_kind;
  return m;
}

// Next capacity after cap (0 -> 8 -> doubling), 0 when it would not fit 32 bits.
static inline uint32_t grown(uint32_t cap) {
  if (cap == 0) return 8;
  if (cap > UINT32_MAX / 2) return 0;
  return cap * 2;
}

int ks_multi_push(multi_obj* m, uint64_t v) {
  if (m->count == m->capacity) {
    uint32_t cap = grown(m->capacity);
    if (!cap) return -1;
    uint64_t* items = (uint64_t*)ks_sys_realloc(m->items, (size_t)cap * sizeof(uint64_t));
    if (!items) return -1;
    advise_big(items, (size_t)cap * sizeof(uint64_t));
    m->items = items;
    m->capacity = cap;
  }
  m->items[m->count++] = v;
  return 0;
}

int ks_multi_get(const multi_obj* m, uint64_t index, uint64_t* out) {
  if (index >= m->count) return -1;
  *out = m->items[index];
  return 0;
}

void ks_multi_free(shard_runtime* rt, multi_obj* m) {
  if (!m) return;
  free(m->items);
  ks_arena_free(&rt->arena, m, sizeof(multi_obj));
}

// ---- map ----

map_obj* ks_map_new(shard_runtime* rt, uint8_t key_kind, uint8_t val_kind) {
  map_obj* m = (map_obj*)ks_arena_alloc(&rt->arena, sizeof(map_obj));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  m->h.kind = OBJ_MAP;
  m->h.owner_shard = rt->shard;
  m->key_kind = key_kind;
  m->val_kind = val_kind;
  return m;
}

static void index_drop(map_obj* m) {
  free(m->index);
  m->index = nullptr;
  m->index_mask = 0;
}

// The index word of map slot slot1 - 1 for a key of hash h.
static inline uint32_t slot_word(uint32_t mask, uint32_t slot1, uint32_t h) { return (h & ~mask) | slot1; }

// The map slot + 1 an index word names (0 for an empty one).
static inline uint32_t word_slot1(const map_obj* m, uint32_t w) { return w & m->index_mask; }

// Puts the word of map slot slot1 - 1 at the first empty slot from its
// home: the number of words it probed past the home.
static inline uint32_t slot_put(uint32_t* index, uint32_t mask, uint32_t slot1, uint32_t h) {
  uint32_t i = h & mask;
  while (index[i]) i = (i + 1) & mask;
  index[i] = slot_word(mask, slot1, h);
  return (i - h) & mask;
}

// A table of 2 x capacity slots, or null (with the map left without index)
// when the map is small or the table cannot be allocated.
static uint32_t* index_alloc(const map_obj* m, uint32_t* mask) {
  if (m->used <= KS_MAP_INDEX_MIN || m->capacity > UINT32_MAX / 2) return nullptr;
  uint32_t slots = m->capacity * 2;
  uint32_t* t = (uint32_t*)ks_sys_calloc(slots, sizeof(uint32_t));
  if (t) advise_big(t, (size_t)slots * sizeof(uint32_t));
  *mask = slots - 1;
  return t;
}

// ---- dead slots ----

// The dead block of a map of capacity cap: `words` bit words, then one
// uint32 per word for the squeeze's live counts.
static inline size_t dead_words(uint32_t cap) { return ((size_t)cap + 63) / 64; }
static inline size_t dead_bytes(uint32_t cap) { return dead_words(cap) * (sizeof(uint64_t) + sizeof(uint32_t)); }

static inline int slot_dead(const map_obj* m, uint32_t s) {
  return m->dead && ((m->dead[s / 64] >> (s % 64)) & 1);
}

// Moves the live entries down over the dead slots, keeping their order, and
// renumbers the index in place. Never allocates.
static void squeeze(map_obj* m) {
  if (m->used == m->count) return;
  size_t words = dead_words(m->used);
  uint32_t* live_before = (uint32_t*)(m->dead + dead_words(m->capacity));
  uint32_t n = 0;
  for (size_t w = 0; w < words; w++) {
    live_before[w] = n;
    uint64_t live = ~m->dead[w];
    if (w == words - 1 && m->used % 64) live &= (UINT64_C(1) << (m->used % 64)) - 1;
    n += (uint32_t)__builtin_popcountll(live);
  }
  if (m->index) {
    const uint32_t mask = m->index_mask;
    for (uint32_t i = 0; i <= mask; i++) {
      uint32_t s1 = m->index[i] & mask;
      if (!s1) continue;
      uint32_t s = s1 - 1;
      uint64_t below = m->dead[s / 64] | ~((UINT64_C(1) << (s % 64)) - 1);
      uint32_t to1 = live_before[s / 64] + (uint32_t)__builtin_popcountll(~below) + 1;
      m->index[i] = (m->index[i] & ~mask) | to1;
    }
  }
  uint32_t to = 0;
  for (uint32_t s = 0; s < m->used; s++) {
    if (slot_dead(m, s)) continue;
    m->keys[to] = m->keys[s];
    m->values[to] = m->values[s];
    to++;
  }
  memset(m->dead, 0, words * sizeof(uint64_t));
  m->used = m->count;
  m->at_pos = m->at_slot = 0;
}

// The dead block resized for capacity cap (m->capacity is still the old one;
// the bits of the new slots clear): 0, or -1 when it cannot be had.
static int dead_fit(map_obj* m, uint32_t cap) {
  uint64_t* d = (uint64_t*)ks_sys_realloc(m->dead, dead_bytes(cap));
  if (!d) return -1;
  size_t from = m->dead ? dead_words(m->capacity) : 0;
  memset(d + from, 0, (dead_words(cap) - from) * sizeof(uint64_t));
  m->dead = d;
  return 0;
}

static void index_fill(const map_obj* m);

// Gives up near homes for good and fills the index again in place (which
// never allocates; slot numbers stay, so it may run under a lookup).
static void take_mixed_homes(const map_obj* m) {
  m->mixed_homes = 1;
  memset(m->index, 0, ((size_t)m->index_mask + 1) * sizeof(uint32_t));
  index_fill(m);
}

// Fills the empty index from the keys; when near homes probe too far, the
// map takes mixed homes.
static void index_fill(const map_obj* m) {
  uint32_t* t = m->index;
  const uint32_t mask = m->index_mask;
  uint64_t probed = 0;
  uint32_t longest = 0;
  for (uint32_t s = 0; s < m->used; s++) {
    if (slot_dead(m, s)) continue;
    uint32_t d = slot_put(t, mask, s + 1, key_hash(m, m->keys[s], mask));
    probed += d;
    if (d > longest) longest = d;
  }
  m->probe_debt = 0;
  if (near_homes(m) && (longest > NEAR_MAX_PROBE || probed > (uint64_t)NEAR_ALLOWANCE * m->count + NEAR_MAX_DEBT))
    take_mixed_homes(m);
}

// Builds the index from the keys.
static void index_build(map_obj* m) {
  index_drop(m);
  uint32_t mask = 0;
  uint32_t* t = index_alloc(m, &mask);
  if (!t) return;
  m->index = t;
  m->index_mask = mask;
  index_fill(m);
}

// Charges a search that probed d words past the key's home to a map with
// near homes, and gives them up once the map has probed too far: then the
// result is 1, else 0.
static int near_charge(const map_obj* m, uint32_t d) {
  uint32_t debt = m->probe_debt + d;
  m->probe_debt = debt > NEAR_ALLOWANCE ? debt - NEAR_ALLOWANCE : 0;
  if (d <= NEAR_MAX_PROBE && m->probe_debt <= NEAR_MAX_DEBT) return 0;
  take_mixed_homes(m);
  return 1;
}

// Rebuilds the index for the current capacity; slot numbers stay. Without a
// new table the map is left without index, so its dead slots are squeezed
// out first (a map without index has none).
static void index_rehash(map_obj* m) {
  index_build(m);
  if (!m->index) squeeze(m);
}

void ks_map_reindex(map_obj* m) {
  if (m->used < m->count) m->used = m->count;  // filled densely by other code
  index_drop(m);
  squeeze(m);
  m->at_pos = m->at_slot = 0;
  index_build(m);
}

// Probe for key with hash h: its index slot, or -1 with *empty set to the
// first empty index slot of its probe sequence (where an insert goes).
static inline int64_t probe(const map_obj* m, uint64_t key, uint32_t h, uint32_t* empty) {
  const uint32_t mask = m->index_mask;
  const uint32_t* t = m->index;
  const int text = ks_key_by_content(m->key_kind);
  for (uint32_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t w = t[i];
    if (!w) {
      *empty = i;
      return -1;
    }
    if (((w ^ h) & ~mask) == 0) {
      uint64_t k = m->keys[(w & mask) - 1];
      if (k == key || (text && k && key && ks_text_same((const text_obj*)k, (const text_obj*)key))) return i;
    }
  }
}

// Words a probe for a key of hash h read past its home: to index slot i, or
// to the empty slot when the key was not found (i < 0).
static inline uint32_t probe_dist(const map_obj* m, int64_t i, uint32_t empty, uint32_t h) {
  return ((i < 0 ? empty : (uint32_t)i) - h) & m->index_mask;
}

// probe for key with its hash into *h, charging a map with near homes for
// the words read past the home (and probing again when that gave them up).
static inline int64_t search(const map_obj* m, uint64_t key, uint32_t* h, uint32_t* empty) {
  *h = key_hash(m, key, m->index_mask);
  const int64_t i = probe(m, key, *h, empty);
  if (!near_homes(m)) return i;
  const uint32_t d = probe_dist(m, i, *empty, *h);
  if ((d > NEAR_ALLOWANCE || m->probe_debt) && near_charge(m, d)) return search(m, key, h, empty);
  return i;
}

static inline void remember(const map_obj* m, uint64_t key, int64_t s) {
  m->last_key = key;
  m->last_slot = (uint32_t)s;
}

// The slot after the last key found when it holds key, else -1: keys looked
// up in the order they were added then read the keys array in order and
// never the index, whose probes land at random. Only keys compared by word,
// so the guess never touches another object; key 0 is left to the search,
// since a dead slot holds 0 too.
static inline int64_t next_of_last(const map_obj* m, uint64_t key) {
  const uint32_t s = m->last_slot + 1;
  if (!key || ks_key_by_content(m->key_kind) || s >= m->used || m->keys[s] != key) return -1;
  return s;
}

int64_t ks_map_find(const map_obj* m, uint64_t key) {
  int64_t s = ks_map_cached(m, key);
  if (s >= 0) return s;
  s = next_of_last(m, key);
  if (s >= 0) {
    remember(m, key, s);
    return s;
  }
  if (m->index) {
    uint32_t h, empty;
    int64_t i = search(m, key, &h, &empty);
    if (i < 0) return -1;
    s = (int64_t)word_slot1(m, m->index[i]) - 1;
  } else {
    for (uint32_t k = 0; k < m->used && s < 0; k++)
      if (key_eq(m, m->keys[k], key)) s = k;
    if (s < 0) return -1;
  }
  remember(m, key, s);
  return s;
}

int64_t ks_map_slot(const map_obj* m, uint64_t pos) {
  if (pos >= m->count) return -1;
  if (m->used == m->count) return (int64_t)pos;
  // Start from the nearest of three anchors whose live count is known: the
  // first slot, the cached one and the end.
  uint32_t p = (uint32_t)pos, at = m->at_pos, s;
  uint32_t from_cache = p >= at ? p - at : at - p;
  if (p <= from_cache && p <= m->count - p) {
    at = 0;
    s = 0;
  } else if (m->count - p < from_cache) {
    at = m->count;
    s = m->used;
  } else {
    s = m->at_slot;
  }
  // Invariant: `at` live entries lie in slots 0 .. s-1.
  while (at > p) {
    s--;
    if (!slot_dead(m, s)) at--;
  }
  for (;; s++) {
    if (slot_dead(m, s)) continue;
    if (at == p) break;
    at++;
  }
  m->at_pos = p;
  m->at_slot = s;
  return s;
}

int ks_map_set(map_obj* m, uint64_t key, uint64_t val, uint64_t* out) {
  uint32_t h = 0, empty = 0;
  int64_t s = ks_map_cached(m, key);
  if (s < 0 && (s = next_of_last(m, key)) >= 0) remember(m, key, s);
  if (s >= 0) {
    *out = m->values[s];
    m->values[s] = val;
    return 1;
  }
  if (m->index) {
    int64_t i = search(m, key, &h, &empty);
    s = i < 0 ? -1 : (int64_t)word_slot1(m, m->index[i]) - 1;
  } else {
    s = ks_map_find(m, key);
  }
  if (s >= 0) {
    *out = m->values[s];
    m->values[s] = val;
    return 1;
  }
  int moved = 0;  // the index slot `empty` no longer holds
  if (m->used == m->capacity && m->used - m->count >= m->capacity / 8 && m->used > m->count) {
    squeeze(m);  // slot numbers change, the index's home slots do not
  } else if (m->used == m->capacity) {
    uint32_t cap = grown(m->capacity);
    if (!cap) return -1;
    uint64_t* keys = (uint64_t*)ks_sys_realloc(m->keys, (size_t)cap * sizeof(uint64_t));
    if (!keys) return -1;
    advise_big(keys, (size_t)cap * sizeof(uint64_t));
    m->keys = keys;
    uint64_t* values = (uint64_t*)ks_sys_realloc(m->values, (size_t)cap * sizeof(uint64_t));
    if (!values) return -1;
    advise_big(values, (size_t)cap * sizeof(uint64_t));
    m->values = values;
    if (m->dead && dead_fit(m, cap) != 0) {
      // Without room for the new slots' bits the dead slots go now.
      squeeze(m);
      free(m->dead);
      m->dead = nullptr;
    }
    m->capacity = cap;
    moved = 1;
  }
  uint32_t at = m->used++;
  m->count++;
  m->keys[at] = key;
  m->values[at] = val;
  if (m->index && !moved) {
    m->index[empty] = slot_word(m->index_mask, at + 1, h);
  } else if (m->index) {
    index_rehash(m);  // the new entry included
  } else if (m->used == KS_MAP_INDEX_MIN + 1 || moved) {
    index_build(m);  // first time past the threshold, or a retry after a failed table
  }
  return 0;
}

int ks_map_get(const map_obj* m, uint64_t key, uint64_t* out) {
  int64_t s = ks_map_find(m, key);
  if (s < 0) return -1;
  *out = m->values[s];
  return 0;
}

int ks_map_has(const map_obj* m, uint64_t key) { return ks_map_find(m, key) >= 0; }

// Deletes index slot i by shifting later members of its probe run back, so
// that every key stays reachable from its home slot without tombstones.
static void index_delete(map_obj* m, uint32_t i) {
  const uint32_t mask = m->index_mask;
  uint32_t* t = m->index;
  for (uint32_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    const uint32_t w = t[j];
    if (!w) break;
    uint32_t home = key_hash(m, m->keys[(w & mask) - 1], mask) & mask;
    // j's entry may move to i when i lies cyclically in [home, j).
    if (((j - home) & mask) >= ((j - i) & mask)) {
      t[i] = w;
      i = j;
    }
  }
  t[i] = 0;
}

int ks_map_remove(map_obj* m, uint64_t key, uint64_t* out_key, uint64_t* out_val) {
  if (ks_key_by_content(m->key_kind) && !key) return 0;
  if (!m->index) {
    // Small (or without a table): move the later entries down.
    int64_t e = ks_map_find(m, key);
    if (e < 0) return 0;
    *out_key = m->keys[e];
    *out_val = m->values[e];
    size_t tail = m->used - (uint32_t)e - 1;
    memmove(m->keys + e, m->keys + e + 1, tail * sizeof(uint64_t));
    memmove(m->values + e, m->values + e + 1, tail * sizeof(uint64_t));
    m->count--;
    m->used--;
    m->at_pos = m->at_slot = 0;
    return 1;
  }
  uint32_t h, empty;
  int64_t i = search(m, key, &h, &empty);
  if (i < 0) return 0;
  if (!m->dead && dead_fit(m, m->capacity) != 0) {
    // No room for the dead bits: fall back to moving the entries down.
    uint32_t e = word_slot1(m, m->index[i]) - 1;
    index_delete(m, (uint32_t)i);
    *out_key = m->keys[e];
    *out_val = m->values[e];
    size_t tail = m->used - e - 1;
    memmove(m->keys + e, m->keys + e + 1, tail * sizeof(uint64_t));
    memmove(m->values + e, m->values + e + 1, tail * sizeof(uint64_t));
    m->count--;
    m->used--;
    for (uint32_t j = 0; j <= m->index_mask; j++)
      if (word_slot1(m, m->index[j]) > e + 1) m->index[j]--;
    m->at_pos = m->at_slot = 0;
    return 1;
  }
  uint32_t s = word_slot1(m, m->index[i]) - 1;
  index_delete(m, (uint32_t)i);
  *out_key = m->keys[s];
  *out_val = m->values[s];
  m->keys[s] = 0;
  m->values[s] = 0;
  m->dead[s / 64] |= UINT64_C(1) << (s % 64);
  m->count--;
  if (s < m->at_slot) m->at_pos--;
  uint32_t dead = m->used - m->count;
  if (dead >= 16 && dead * 2 >= m->used) squeeze(m);
  return 1;
}

uint32_t ks_map_probe_words(const map_obj* m, uint64_t key) {
  if (!m->index) return 0;
  const uint32_t h = key_hash(m, key, m->index_mask);
  uint32_t empty;
  int64_t i = probe(m, key, h, &empty);
  return probe_dist(m, i, empty, h) + 1;
}

void ks_map_free(shard_runtime* rt, map_obj* m) {
  if (!m) return;
  free(m->keys);
  free(m->values);
  free(m->index);
  free(m->dead);
  ks_arena_free(&rt->arena, m, sizeof(map_obj));
}
