// cont.h — The two container objects, multi (a growable sequence) and map
// (an insertion-ordered association), and their primitive operations. The
// primitives move slot values in and out; copying Texts and releasing
// replaced values is the callers' business (builtins, collector).
//
// Records are arena blocks; the item, key and value arrays come from the
// system allocator and grow 0, 8, 16, 32, ... Map entries keep insertion
// order in the parallel keys/values arrays, which are the truth. Past
// KS_MAP_INDEX_MIN entries a map also keeps a hash side index (open
// addressing over slot numbers) so lookups are O(1); the index is only a
// cache: when it cannot be allocated the map falls back to a linear scan and
// every result stays the same. Keys of kind TEXT and BYTES compare by
// content (nil equals only nil); every other key kind by the 64-bit slot
// value.
//
// Removing from an indexed map leaves a dead slot (key and value 0, its bit
// set in `dead`) instead of moving the later entries down, and takes the key
// out of the index in place; the dead slots are squeezed out together once
// they pass a fraction of the used ones. So an entry's slot number is not its
// position: ks_map_slot turns a position (the n-th live entry in insertion
// order, what key_at and iteration count) into a slot. A map without index
// never has dead slots. Code that walks every slot (release, marking) reads
// slots 0 .. used-1 and finds 0 in the dead ones.
//
// Only the functions below change count, keys or the key order of a map;
// code that changes them otherwise must call ks_map_reindex afterwards.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ks_image.h"
#include "obj.h"

// kind OBJ_MULTI
struct multi_obj {
  obj_header h;
  uint8_t elem_kind;   // value_kind of the items
  uint32_t count;
  uint32_t capacity;   // 0 (items null), 8, 16, ...
  uint64_t* items;     // owned, system allocator; the multi owns items of owned kinds
};

// kind OBJ_MAP
struct map_obj {
  obj_header h;
  uint8_t key_kind, val_kind;
  // 0: keys compared by word take near homes in the index (keys that are
  // close get home slots that are close); 1: every key's home comes from a
  // mixing hash. Set for good once the near homes cluster (cont.cpp).
  mutable uint8_t mixed_homes;  // changes under lookups on maps read through const pointers
  uint32_t count;      // live entries
  uint32_t capacity;   // of keys and values: 0, 8, 16, ...
  uint32_t used;       // slots 0 .. used-1 hold entries, live or dead; used - count are dead
  uint64_t* keys;      // owned, system allocator
  uint64_t* values;    // owned, system allocator
  uint32_t* index;     // owned hash side index, one word a slot (cont.cpp): 0 = empty; null = linear scan
  uint64_t* dead;      // owned: bit s set = slot s is dead; null until the first dead slot
  uint32_t index_mask; // index slots - 1 (a power of two minus one); 0 when index is null
  // Position cache of ks_map_slot: exactly at_pos live entries lie in slots
  // 0 .. at_slot-1. Changed by lookups on maps read through const pointers.
  mutable uint32_t at_pos, at_slot;
  // Index words searches probed past an allowance and did not pay back
  // (cont.cpp); changed by lookups too.
  mutable uint32_t probe_debt;
  // The last key found and its slot: a lookup with the same key word (the
  // loop item looked up by has, get and set in a row) tries that slot
  // first, and takes it only when the key stored there is still equal to
  // the key, so nothing needs to forget it.
  mutable uint64_t last_key;
  mutable uint32_t last_slot;
};

#define KS_MAP_INDEX_MIN 8  // a map with more entries than this keeps an index

// New empty multi / map on rt's shard, or null when the arena is exhausted.
multi_obj* ks_multi_new(shard_runtime* rt, uint8_t elem_kind);
map_obj* ks_map_new(shard_runtime* rt, uint8_t key_kind, uint8_t val_kind);

// Appends v (growing first when full): 0, or -1 when the array cannot grow
// (the multi is unchanged and v was not taken).
int ks_multi_push(multi_obj* m, uint64_t v);
// Item `index` (unsigned, so a negative Int is out of range) into *out: 0, or -1.
int ks_multi_get(const multi_obj* m, uint64_t index, uint64_t* out);

// 1: key present, its old value into *out, the new value takes its place and
// the stored key stays (key not taken); 0: new entry appended in slot used -
// 1 (both taken);
// -1: the arrays could not grow (nothing added, nothing taken).
int ks_map_set(map_obj* m, uint64_t key, uint64_t val, uint64_t* out);
// 0 and the value into *out when key is present, else -1.
int ks_map_get(const map_obj* m, uint64_t key, uint64_t* out);
// 1 when key is present, else 0.
int ks_map_has(const map_obj* m, uint64_t key);

// The secret every hash of keys starts from (maps here, index buckets in the
// table store): drawn once per process before main, read-only afterwards, so
// which keys share a home cannot be worked out ahead of a run.
extern const uint64_t ks_hash_seed;
// The hash of n bytes under ks_hash_seed.
uint64_t ks_hash_bytes(const uint8_t* p, size_t n);

// The n < 8 bytes at p as one word, reading only those bytes: for n of 4 to
// 7 the first and the last four (which overlap), for 1 to 3 the first, the
// middle and the last byte. Between texts of one length it is one-to-one, so
// equal words mean equal bytes.
static inline uint64_t ks_short_word(const uint8_t* p, size_t n) {
  if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, p, 4);
    memcpy(&b, p + n - 4, 4);
    return (uint64_t)a | (uint64_t)b << 32;
  }
  if (n == 0) return 0;
  return (uint64_t)p[0] | (uint64_t)p[n >> 1] << 8 | (uint64_t)p[n - 1] << 16;
}

// Whether keys of kind k compare by content: Texts and Bytes, which a map
// keeps as copies of its own, so no key looked up is ever the same object.
static inline int ks_key_by_content(uint32_t k) { return k == TEXT || k == BYTES; }

// Equal contents of two texts: short ones by word, without a call.
static inline int ks_text_same(const text_obj* a, const text_obj* b) {
  const size_t n = a->length;
  if (n != b->length) return 0;
  if (n < 8) return ks_short_word(a->data, n) == ks_short_word(b->data, n);
  return memcmp(a->data, b->data, n) == 0;
}

// Slot number of key, or -1.
int64_t ks_map_find(const map_obj* m, uint64_t key);
// The slot of the last key found (last_key, last_slot) when key is that
// key word and the key stored there is still equal to it (keys are unique,
// so it is the key's entry), else -1; inline, so the interpreter's map
// paths try it before calling ks_map_find. A dead slot holds key 0, which
// never matches.
static inline int64_t ks_map_cached(const map_obj* m, uint64_t key) {
  if (!key || key != m->last_key || m->last_slot >= m->used) return -1;
  const uint64_t k = m->keys[m->last_slot];
  if (k == key) return m->last_slot;
  if (!ks_key_by_content(m->key_kind) || !k) return -1;
  return ks_text_same((const text_obj*)k, (const text_obj*)key) ? (int64_t)m->last_slot : -1;
}
// Slot number of the live entry at position pos (0 = the oldest), or -1 when
// pos >= count. O(1) with no dead slots, and for positions next to the last
// one asked for, the first or the last; a scan over the slots between else.
int64_t ks_map_slot(const map_obj* m, uint64_t pos);
// Removes the entry of key; the later entries keep their order, one position
// lower: 1 with the stored key and value into *out_key / *out_val (the
// caller releases them), or 0. A nil key matches nothing in a map of Text or
// Bytes keys (the `remove` rule).
int ks_map_remove(map_obj* m, uint64_t key, uint64_t* out_key, uint64_t* out_val);
// Index words a search for key reads (1 when its home slot ends the probe;
// 0 without index): how far the index has clustered.
uint32_t ks_map_probe_words(const map_obj* m, uint64_t key);
// Rebuilds the side index after keys were changed by other code, and sets
// `used` to `count` for a map that other code filled densely.
void ks_map_reindex(map_obj* m);

// Return the arrays, the index and the record to their allocators. The
// elements are NOT released: the caller drops them by kind first.
void ks_multi_free(shard_runtime* rt, multi_obj* m);
void ks_map_free(shard_runtime* rt, map_obj* m);
