// cont.cpp — multi and map primitives, and the map's hash side index.
//
// The index is an open-addressing table of 2 x capacity slots (a power of
// two, so the load stays at most one half), linear probing. Slot i is two
// words: the entry number + 1 (0 = empty) and the low 32 bits of the key's
// hash, which lets most probes skip a mismatch without touching the key and
// lets the table grow without rehashing the keys. Keys in a map are unique
// (ks_map_set replaces), so the index maps each key to its one entry, and
// first-equal-key order is the same as the linear scan's.
#include "cont.h"

#include <stdlib.h>
#include <string.h>

#include "ks_image.h"

static inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= UINT64_C(0xff51afd7ed558ccd);
  x ^= x >> 33;
  x *= UINT64_C(0xc4ceb9fe1a85ec53);
  x ^= x >> 33;
  return x;
}

static uint64_t hash_bytes(const uint8_t* p, size_t n) {
  uint64_t h = UINT64_C(0x9e3779b97f4a7c15) ^ (n * UINT64_C(0x100000001b3));
  while (n >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    h = (h ^ mix64(w)) * UINT64_C(0x9fb21c651e98df25);
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  for (size_t i = 0; i < n; i++) w |= (uint64_t)p[i] << (8 * i);
  h ^= w;
  return mix64(h);
}

static inline uint64_t key_hash(const map_obj* m, uint64_t key) {
  if (m->key_kind == TEXT) {
    if (!key) return UINT64_C(0x51ed27a3);
    const text_obj* t = (const text_obj*)key;
    return hash_bytes(t->data, t->length);
  }
  return mix64(key);
}

// Same key under the map's rule: Texts by content (nil equals only nil),
// everything else by the 64-bit slot value.
static inline int key_eq(const map_obj* m, uint64_t a, uint64_t b) {
  if (a == b) return 1;
  if (m->key_kind != TEXT || !a || !b) return 0;
  return ks_str_eq((const text_obj*)a, (const text_obj*)b);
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

// Index slot i is index[2i] = entry + 1 (0 = empty) and index[2i + 1] = the
// low 32 bits of the key's hash. The home slot is hash & mask, so a rebuild
// at a larger size reads the stored hashes and never touches the keys.
static inline void slot_put(uint32_t* index, uint32_t mask, uint32_t entry1, uint32_t h) {
  uint32_t i = h & mask;
  while (index[2 * i]) i = (i + 1) & mask;
  index[2 * i] = entry1;
  index[2 * i + 1] = h;
}

// A table of 2 x capacity slots, or null (with the map left without index)
// when the map is small or the table cannot be allocated.
static uint32_t* index_alloc(const map_obj* m, uint32_t* mask) {
  if (m->count <= KS_MAP_INDEX_MIN || m->capacity > UINT32_MAX / 2) return nullptr;
  uint32_t slots = m->capacity * 2;
  uint32_t* t = (uint32_t*)ks_sys_calloc(slots, 2 * sizeof(uint32_t));
  if (t) advise_big(t, (size_t)slots * 2 * sizeof(uint32_t));
  *mask = slots - 1;
  return t;
}

// Builds the index from the keys.
static void index_build(map_obj* m) {
  index_drop(m);
  uint32_t mask = 0;
  uint32_t* t = index_alloc(m, &mask);
  if (!t) return;
  for (uint32_t e = 0; e < m->count; e++) slot_put(t, mask, e + 1, (uint32_t)key_hash(m, m->keys[e]));
  m->index = t;
  m->index_mask = mask;
}

// Rebuilds the index for the current capacity from the old index's stored
// hashes. When `removed` is an entry number + 1, that entry is left out and
// the later entries move down one place.
static void index_rehash(map_obj* m, uint32_t removed) {
  uint32_t* old = m->index;
  uint32_t old_slots = m->index_mask + 1;
  uint32_t mask = 0;
  uint32_t* t = index_alloc(m, &mask);
  if (t) {
    for (uint32_t i = 0; i < old_slots; i++) {
      uint32_t e1 = old[2 * i];
      if (!e1 || e1 == removed) continue;
      slot_put(t, mask, removed && e1 > removed ? e1 - 1 : e1, old[2 * i + 1]);
    }
  }
  free(old);
  m->index = t;
  m->index_mask = t ? mask : 0;
}

void ks_map_reindex(map_obj* m) { index_build(m); }

// Probe for key with hash h: its entry, or -1 with *empty set to the first
// empty slot of its probe sequence (where an insert goes).
static inline int64_t probe(const map_obj* m, uint64_t key, uint32_t h, uint32_t* empty) {
  const uint32_t mask = m->index_mask;
  const uint32_t* t = m->index;
  const int text = m->key_kind == TEXT;
  for (uint32_t i = h & mask;; i = (i + 1) & mask) {
    uint32_t e1 = t[2 * i];
    if (!e1) {
      *empty = i;
      return -1;
    }
    if (t[2 * i + 1] == h) {
      uint64_t k = m->keys[e1 - 1];
      if (k == key || (text && k && key && ks_str_eq((const text_obj*)k, (const text_obj*)key))) return e1 - 1;
    }
  }
}

int64_t ks_map_find(const map_obj* m, uint64_t key) {
  if (m->index) {
    uint32_t empty;
    return probe(m, key, (uint32_t)key_hash(m, key), &empty);
  }
  for (uint32_t e = 0; e < m->count; e++)
    if (key_eq(m, m->keys[e], key)) return e;
  return -1;
}

int ks_map_set(map_obj* m, uint64_t key, uint64_t val, uint64_t* out) {
  uint32_t h = 0, empty = 0;
  int64_t e;
  if (m->index) {
    h = (uint32_t)key_hash(m, key);
    e = probe(m, key, h, &empty);
  } else {
    e = ks_map_find(m, key);
  }
  if (e >= 0) {
    *out = m->values[e];
    m->values[e] = val;
    return 1;
  }
  int grew = 0;
  if (m->count == m->capacity) {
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
    m->capacity = cap;
    grew = 1;
  }
  uint32_t at = m->count++;
  m->keys[at] = key;
  m->values[at] = val;
  if (m->index && !grew) {
    m->index[2 * empty] = at + 1;
    m->index[2 * empty + 1] = h;
  } else if (m->index) {
    index_rehash(m, 0);
    if (m->index) slot_put(m->index, m->index_mask, at + 1, h);
  } else if (m->count == KS_MAP_INDEX_MIN + 1 || grew) {
    index_build(m);  // first time past the threshold, or a retry after a failed table
  }
  return 0;
}

int ks_map_get(const map_obj* m, uint64_t key, uint64_t* out) {
  int64_t e = ks_map_find(m, key);
  if (e < 0) return -1;
  *out = m->values[e];
  return 0;
}

int ks_map_has(const map_obj* m, uint64_t key) { return ks_map_find(m, key) >= 0; }

int ks_map_remove(map_obj* m, uint64_t key, uint64_t* out_key, uint64_t* out_val) {
  if (m->key_kind == TEXT && !key) return 0;
  int64_t e = ks_map_find(m, key);
  if (e < 0) return 0;
  *out_key = m->keys[e];
  *out_val = m->values[e];
  size_t tail = m->count - (uint32_t)e - 1;
  memmove(m->keys + e, m->keys + e + 1, tail * sizeof(uint64_t));
  memmove(m->values + e, m->values + e + 1, tail * sizeof(uint64_t));
  m->count--;
  if (m->index) index_rehash(m, (uint32_t)e + 1);
  return 1;
}

void ks_map_free(shard_runtime* rt, map_obj* m) {
  if (!m) return;
  free(m->keys);
  free(m->values);
  free(m->index);
  ks_arena_free(&rt->arena, m, sizeof(map_obj));
}
