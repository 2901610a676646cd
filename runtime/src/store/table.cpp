// table.cpp — The table store: tables of row slots, the id map, the indexes
// with their unique checks, and the row operations. Values are table_val.cpp.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "cont.h"
#include "gc.h"
#include "loader.h"
#include "table.h"

static const char* const MSG_NO_CLASS = "no such class";
static const char* const MSG_NO_ROW = "no such row";
static const char* const MSG_NO_FIELD = "no such field";
static const char* const MSG_GROW = "out of memory growing a table";
static const char* const MSG_INDEX_OOM = "out of memory indexing a row";
static const char* const MSG_UNIQUE = "unique index violation";
static const char* const MSG_NO_ID = "out of row ids";

static const uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;
static const uint64_t TOMB = ~(uint64_t)0;

static inline uint64_t fin64(uint64_t z) {
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ull;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBull;
  z ^= z >> 31;
  return z;
}

// ---- id map ----

// Row ids are handed out in order, k x stride apart, so the id's position in
// its sequence is already a perfect hash: consecutive rows land in
// consecutive entries (no collisions, cache-friendly) instead of being
// scattered by a mixing function.
static inline uint64_t id_hash(const id_map* m, uint64_t k) { return m->stride > 1 ? k / m->stride : k; }

static uint64_t hget(const id_map* m, uint64_t k) {
  if (m->cap == 0) return 0;
  uint64_t mask = m->cap - 1;
  for (uint64_t i = id_hash(m, k) & mask;; i = (i + 1) & mask) {
    if (m->e[i].key == k) return m->e[i].val;
    if (m->e[i].key == 0) return 0;
  }
}

// Rebuilds into cap entries, dropping the tombstones.
static int hrehash(id_map* m, uint64_t cap) {
  id_entry* e = (id_entry*)ks_sys_calloc(cap, sizeof(id_entry));
  if (!e) return -1;
  uint64_t mask = cap - 1, live = 0;
  for (uint64_t j = 0; j < m->cap; j++) {
    uint64_t k = m->e[j].key;
    if (k == 0 || k == TOMB) continue;
    uint64_t i = id_hash(m, k) & mask;
    while (e[i].key) i = (i + 1) & mask;
    e[i] = m->e[j];
    live++;
  }
  free(m->e);
  m->e = e;
  m->cap = cap;
  m->count = live;
  m->tombs = 0;
  return 0;
}

// Inserts or replaces: 0, or -1 when the map cannot grow (unchanged).
static int hput(id_map* m, uint64_t k, uint64_t v) {
  if (m->count * 10 >= m->cap * 7) {
    // Tombstones are dropped by the rebuild; the size doubles only when the
    // live entries alone would fill more than a third of it.
    uint64_t live = m->count - m->tombs;
    uint64_t cap = m->cap ? m->cap : 64;
    if (m->cap && (live + 1) * 3 >= m->cap) cap = m->cap * 2;
    if (hrehash(m, cap) != 0) return -1;
  }
  uint64_t mask = m->cap - 1, tomb = UINT64_MAX;
  for (uint64_t i = id_hash(m, k) & mask;; i = (i + 1) & mask) {
    if (m->e[i].key == k) {
      m->e[i].val = v;
      return 0;
    }
    if (m->e[i].key == TOMB && tomb == UINT64_MAX) tomb = i;
    if (m->e[i].key == 0) {
      if (tomb != UINT64_MAX) {
        i = tomb;
        m->tombs--;
      } else {
        m->count++;
      }
      m->e[i].key = k;
      m->e[i].val = v;
      return 0;
    }
  }
}

static void hdel(id_map* m, uint64_t k) {
  if (m->cap == 0) return;
  uint64_t mask = m->cap - 1;
  for (uint64_t i = id_hash(m, k) & mask; m->e[i].key; i = (i + 1) & mask) {
    if (m->e[i].key == k) {
      m->e[i].key = TOMB;
      m->e[i].val = 0;
      m->tombs++;
      return;
    }
  }
}

// ---- slots ----

static inline row_slot* slot_at(const db_table* t, uint64_t s) {
  return (row_slot*)(t->slabs[s / KS_SLAB_SLOTS] + (s % KS_SLAB_SLOTS) * t->slot_size);
}
static inline int slot_live(const db_table* t, uint64_t s) { return (t->live[s / 64] >> (s % 64)) & 1; }
static inline void set_live(db_table* t, uint64_t s) { t->live[s / 64] |= (uint64_t)1 << (s % 64); }
static inline void clear_live(db_table* t, uint64_t s) { t->live[s / 64] &= ~((uint64_t)1 << (s % 64)); }

row_slot* ks_slot_row(const db_table* t, uint64_t s) {
  if (s >= ks_table_slots(t) || !slot_live(t, s)) return nullptr;
  return slot_at(t, s);
}

// A free slot, found without scanning from 0: the free-slot stack first,
// then (only when some freed slot could not be pushed) the bitmap from the
// hint, then the unused tail of the last slab, then a new slab. -1 when a
// slab cannot be had.
static int64_t slot_alloc(db_table* t) {
  if (t->free_top) return t->free_slots[--t->free_top];
  if (t->lost) {
    for (uint64_t w = t->hint / 64; w * 64 < t->fresh; w++) {
      uint64_t bits = ~t->live[w];
      if (w == t->hint / 64) bits &= ~(uint64_t)0 << (t->hint % 64);
      if (!bits) continue;
      uint64_t s = w * 64 + (uint64_t)__builtin_ctzll(bits);
      if (s >= t->fresh) break;
      t->lost--;
      t->hint = s + 1;
      return (int64_t)s;
    }
    t->lost = 0;
  }
  if (t->fresh < ks_table_slots(t)) return (int64_t)t->fresh++;
  if (t->slab_count == UINT32_MAX / KS_SLAB_SLOTS) return -1;
  if (t->slab_count == t->slab_cap) {
    uint32_t cap = t->slab_cap ? t->slab_cap * 2 : 4;
    uint8_t** slabs = (uint8_t**)ks_sys_realloc(t->slabs, cap * sizeof(uint8_t*));
    if (!slabs) return -1;
    t->slabs = slabs;
    t->slab_cap = cap;
  }
  uint64_t* live = (uint64_t*)ks_sys_realloc(t->live, ((size_t)t->slab_count + 1) * 4 * sizeof(uint64_t));
  if (!live) return -1;
  t->live = live;
  uint8_t* slab = (uint8_t*)ks_sys_malloc(KS_SLAB_SLOTS * t->slot_size);
  if (!slab) return -1;
  memset(t->live + (size_t)t->slab_count * 4, 0, 4 * sizeof(uint64_t));
  t->slabs[t->slab_count++] = slab;
  return (int64_t)t->fresh++;
}

// A slot that holds no row any more: onto the free-slot stack, or, when the
// stack cannot grow, left for the bitmap search.
static void slot_release(db_table* t, uint32_t s) {
  if (t->free_top == t->free_cap) {
    uint32_t cap = t->free_cap ? t->free_cap * 2 : 16;
    uint32_t* st = (uint32_t*)ks_sys_realloc(t->free_slots, cap * sizeof(uint32_t));
    if (!st) {
      t->lost++;
      if (s < t->hint || t->lost == 1) t->hint = s;
      return;
    }
    t->free_slots = st;
    t->free_cap = cap;
  }
  t->free_slots[t->free_top++] = s;
}

// ---- index keys ----

static inline int kind_by_content(uint32_t k) { return k == TEXT || k == BYTES; }

// The canonical word of a column value for hashing.
static uint64_t canon(uint32_t kind, db_val v) {
  if (kind_by_content(kind)) {
    if (!v) return 0;
    const dbv_text* t = (const dbv_text*)v;
    return ks_hash_bytes(t->data, t->length);
  }
  if (kind == FLOAT) {
    double d;
    memcpy(&d, &v, sizeof d);
    if (isnan(d)) return 0x7FF8000000000000ull;
    if (d == 0.0) return 0;
  }
  return v;
}

// Every column word is mixed with the process's secret: buckets are found by
// probing from the hash's low bits, and keys from outside (an Int id, a
// name) must not be choosable so that they all probe one run.
static inline uint64_t hash_step(uint64_t h, uint64_t word, uint32_t j) {
  return h ^ fin64((word ^ ks_hash_seed) + GOLDEN + j);
}

static uint64_t idx_hash(const vm_class* c, const table_index* x, const row_slot* r) {
  uint64_t h = GOLDEN;
  for (uint32_t j = 0; j < x->ncols; j++) {
    uint32_t f = x->cols[j];
    h = hash_step(h, canon(c->kinds[f], r->vals[f]), j);
  }
  return h ? h : 1;
}

// The bucket hash of a one-column key whose canonical word is `word`.
static uint64_t key_hash(uint64_t word) {
  uint64_t h = hash_step(GOLDEN, word, 0);
  return h ? h : 1;
}

static int col_equal(uint32_t kind, db_val a, db_val b) {
  if (kind == FLOAT) {
    double x, y;
    memcpy(&x, &a, sizeof x);
    memcpy(&y, &b, sizeof y);
    return x == y || (isnan(x) && isnan(y));
  }
  return ks_db_val_eq(kind, a, b);
}

static int idx_cols_equal(const vm_class* c, const table_index* x, const row_slot* a, const row_slot* b) {
  for (uint32_t j = 0; j < x->ncols; j++) {
    uint32_t f = x->cols[j];
    if (!col_equal(c->kinds[f], a->vals[f], b->vals[f])) return 0;
  }
  return 1;
}

static int idx_has_field(const table_index* x, uint32_t field) {
  for (uint32_t j = 0; j < x->ncols; j++)
    if (x->cols[j] == field) return 1;
  return 0;
}

// ---- buckets ----

static index_bucket* bucket_find(const table_index* x, uint64_t h) {
  if (x->cap == 0) return nullptr;
  uint64_t mask = x->cap - 1;
  for (uint64_t i = h & mask; x->buckets[i].hash; i = (i + 1) & mask)
    if (x->buckets[i].hash == h) return &x->buckets[i];
  return nullptr;
}

static int bucket_grow(table_index* x) {
  uint64_t cap = x->cap ? x->cap * 2 : 64;
  index_bucket* b = (index_bucket*)ks_sys_calloc(cap, sizeof(index_bucket));
  if (!b) return -1;
  for (uint64_t j = 0; j < x->cap; j++) {
    if (!x->buckets[j].hash) continue;
    uint64_t i = x->buckets[j].hash & (cap - 1);
    while (b[i].hash) i = (i + 1) & (cap - 1);
    b[i] = x->buckets[j];
  }
  free(x->buckets);
  x->buckets = b;
  x->cap = cap;
  return 0;
}

// The bucket of h, created when missing; null when the table cannot grow.
static index_bucket* bucket_get(table_index* x, uint64_t h) {
  index_bucket* b = bucket_find(x, h);
  if (b) return b;
  if (x->count * 10 >= x->cap * 7 && bucket_grow(x) != 0) return nullptr;
  uint64_t mask = x->cap - 1, i = h & mask;
  while (x->buckets[i].hash) i = (i + 1) & mask;
  x->buckets[i].hash = h;
  x->count++;
  return &x->buckets[i];
}

// Room for one more id in the bucket: 0 or -1.
static int bucket_reserve(index_bucket* b) {
  if (b->count < b->cap || (b->cap == 0 && b->count == 0)) return 0;
  uint32_t cap = b->cap ? b->cap * 2 : 4;
  uint64_t* ids = (uint64_t*)ks_sys_realloc(b->cap ? b->ids : nullptr, cap * sizeof(uint64_t));
  if (!ids) return -1;
  if (!b->cap) ids[0] = b->one;
  b->ids = ids;
  b->cap = cap;
  return 0;
}

// Empties a bucket and closes the gap in its probe run (backward shift), so
// buckets of removed keys do not pile up under churn.
static void bucket_delete(table_index* x, index_bucket* b) {
  if (b->cap) free(b->ids);
  uint64_t mask = x->cap - 1, i = (uint64_t)(b - x->buckets);
  for (uint64_t j = (i + 1) & mask; x->buckets[j].hash; j = (j + 1) & mask) {
    uint64_t home = x->buckets[j].hash & mask;
    // Entry j may move into the hole at i unless its home lies in (i, j].
    int stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    x->buckets[i] = x->buckets[j];
    i = j;
  }
  x->buckets[i] = index_bucket{};
  x->count--;
}

// Where row r's id sits in the bucket of index i of table t.
static inline uint64_t* row_place(const db_table* t, const row_slot* r, uint32_t i) {
  return (uint64_t*)&r->vals[t->nfields + i];
}

static row_slot* row_find(const db_table* t, uint64_t id, uint64_t* slot);

// Appends r's id to bucket b of index i (room reserved) and notes its place.
static void bucket_put(const db_table* t, uint32_t i, index_bucket* b, const row_slot* r) {
  *row_place(t, r, i) = b->count;
  bucket_ids(b)[b->count++] = r->id;
}

// Takes r's id out of the bucket of h in index i; the last id fills its
// place, and that id's row learns its new place. An id is in a bucket only
// at its row's place, so a row that is in no bucket (a raw row whose
// indexing was refused) is told by its place holding another id.
static void bucket_take(db_table* t, uint32_t i, uint64_t h, const row_slot* r) {
  table_index* x = &t->indexes[i];
  index_bucket* b = bucket_find(x, h);
  if (!b) return;
  uint64_t* ids = bucket_ids(b);
  uint64_t k = *row_place(t, r, i);
  if (k >= b->count || ids[k] != r->id) return;
  uint64_t last = ids[--b->count];
  if (k != b->count) {
    ids[k] = last;
    const row_slot* moved = row_find(t, last, nullptr);
    if (moved) *row_place(t, moved, i) = k;
  }
  if (b->count == 0) bucket_delete(x, b);
}

// ---- tables ----

static db_table* table_peek(const ks_db* db, uint32_t cls) {
  if (cls >= db->class_count || db->tables[cls].slot_size == 0) return nullptr;
  return &db->tables[cls];
}

const db_table* ks_db_table_of(const ks_db* db, uint32_t cls) { return table_peek(db, cls); }

static db_table* table_of(ks_db* db, uint32_t cls) {
  if (cls >= db->class_count) return nullptr;
  db_table* t = &db->tables[cls];
  if (t->slot_size) return t;
  const vm_class* c = &db->classes[cls];
  table_index* xs = nullptr;
  if (c->index_count) {
    xs = (table_index*)ks_sys_calloc(c->index_count, sizeof(table_index));
    if (!xs) return nullptr;
    const uint32_t* w = c->index_words;
    for (uint32_t i = 0; i < c->index_count; i++) {
      xs[i].flags = w[0];
      xs[i].ncols = w[1];
      for (uint32_t j = 0; j < w[1] && j < KS_MAX_INDEX_COLUMNS; j++) xs[i].cols[j] = w[2 + j];
      w += 2 + w[1];
    }
  }
  t->cls = cls;
  t->nfields = c->field_count;
  t->slot_size = 16 + 8 * ((uint64_t)c->field_count + c->index_count);
  t->next_id = (uint64_t)db->base + 1;
  t->ids.stride = db->stride;
  t->indexes = xs;
  t->index_count = c->index_count;
  return t;
}

static row_slot* row_find(const db_table* t, uint64_t id, uint64_t* slot) {
  uint64_t v = id ? hget(&t->ids, id) : 0;
  if (!v) return nullptr;
  if (slot) *slot = v - 1;
  return slot_at(t, v - 1);
}

row_slot* ks_row_ptr(const ks_db* db, uint32_t cls, uint64_t id) {
  const db_table* t = table_peek(db, cls);
  return t ? row_find(t, id, nullptr) : nullptr;
}

static void free_fields(const vm_class* c, db_val* vals) {
  for (uint32_t f = 0; f < c->field_count; f++) {
    ks_db_val_free(c->kinds[f], vals[f]);
    vals[f] = 0;
  }
}

// Adds a new row to every index: DB_OK, DB_UNIQUE (nothing added) or DB_OOM
// (whatever was added is taken out again).
static int idx_add_row(ks_db* db, db_table* t, const row_slot* r) {
  const vm_class* c = &db->classes[t->cls];
  uint64_t hs[KS_MAX_INDEXES];
  for (uint32_t i = 0; i < t->index_count && i < KS_MAX_INDEXES; i++) {
    table_index* x = &t->indexes[i];
    hs[i] = idx_hash(c, x, r);
    if (!(x->flags & INDEX_UNIQUE)) continue;
    const index_bucket* b = bucket_find(x, hs[i]);
    for (uint32_t k = 0; b && k < b->count; k++) {
      uint64_t other = bucket_ids(b)[k];
      const row_slot* o = other == r->id ? nullptr : row_find(t, other, nullptr);
      if (o && idx_cols_equal(c, x, o, r)) return DB_UNIQUE;
    }
  }
  for (uint32_t i = 0; i < t->index_count && i < KS_MAX_INDEXES; i++) {
    table_index* x = &t->indexes[i];
    index_bucket* b = bucket_get(x, hs[i]);
    if (!b || bucket_reserve(b) != 0) {
      if (b && b->count == 0) bucket_delete(x, b);
      while (i--) bucket_take(t, i, hs[i], r);
      return DB_OOM;
    }
    bucket_put(t, i, b, r);
  }
  return DB_OK;
}

static void idx_remove_row(ks_db* db, db_table* t, const row_slot* r) {
  if (db->deferred) return;
  const vm_class* c = &db->classes[t->cls];
  for (uint32_t i = 0; i < t->index_count; i++) bucket_take(t, i, idx_hash(c, &t->indexes[i], r), r);
}

static int fail(const char** msg, int* kind, const char* m, int k) {
  *msg = m;
  *kind = k;
  return -1;
}

// Steps shared by both inserts once the slot holds its values: id, id map,
// live bit, indexes. The new id, or 0 with everything undone but the values
// (the caller frees them) and the slot (given back here).
static uint64_t insert_finish(ks_db* db, db_table* t, uint32_t s, const char** msg, int* kind) {
  row_slot* r = slot_at(t, s);
  uint64_t id = t->next_id;
  // Past the last positive Int (a replayed row may hold it) no id is left:
  // one would read as a negative Int, and replay refuses its record.
  if (id > (uint64_t)INT64_MAX) {
    slot_release(t, s);
    fail(msg, kind, MSG_NO_ID, DB_MISSING);
    return 0;
  }
  r->id = id;
  if (hput(&t->ids, id, (uint64_t)s + 1) != 0) {
    slot_release(t, s);
    fail(msg, kind, MSG_INDEX_OOM, DB_OOM);
    return 0;
  }
  t->next_id += db->stride;
  set_live(t, s);
  t->row_count++;
  int rc = idx_add_row(db, t, r);
  if (rc == DB_OK) return id;
  clear_live(t, s);
  hdel(&t->ids, id);
  t->next_id -= db->stride;
  t->row_count--;
  slot_release(t, s);
  fail(msg, kind, rc == DB_UNIQUE ? MSG_UNIQUE : MSG_INDEX_OOM, rc);
  return 0;
}

uint64_t ks_row_insert(ks_db* db, uint32_t cls, const uint64_t* vals, const char** msg, int* kind) {
  *kind = DB_MISSING;
  db_table* t = table_of(db, cls);
  if (!t) {
    fail(msg, kind, MSG_NO_CLASS, DB_MISSING);
    return 0;
  }
  // A table that cannot grow traps like a row that cannot be encoded, on
  // every shard (ks_row_insert_slots does the same).
  int64_t s = slot_alloc(t);
  if (s < 0) {
    fail(msg, kind, MSG_GROW, DB_MISSING);
    return 0;
  }
  const vm_class* c = &db->classes[cls];
  row_slot* r = slot_at(t, (uint64_t)s);
  r->cls = cls;
  r->zero = 0;
  memset(r->vals, 0, 8 * (size_t)c->field_count);
  for (uint32_t f = 0; f < c->field_count; f++) {
    int ok;
    r->vals[f] = ks_db_val_encode(db->classes, c->kinds[f], vals[f], &ok, msg);
    if (!ok) {
      free_fields(c, r->vals);
      slot_release(t, (uint32_t)s);
      *kind = DB_ENCODE;
      return 0;
    }
  }
  uint64_t id = insert_finish(db, t, (uint32_t)s, msg, kind);
  if (!id) free_fields(c, r->vals);
  else *kind = DB_OK;
  return id;
}

uint64_t ks_row_insert_slots(ks_db* db, uint32_t cls, db_val* vals, const char** msg, int* kind) {
  *kind = DB_MISSING;
  db_table* t = table_of(db, cls);
  if (!t) {
    // Without a class there are no kinds to free the values by; a class
    // index is checked by every caller before it encodes anything.
    fail(msg, kind, MSG_NO_CLASS, DB_MISSING);
    return 0;
  }
  const vm_class* c = &db->classes[cls];
  int64_t s = slot_alloc(t);
  if (s < 0) {
    free_fields(c, vals);
    fail(msg, kind, MSG_GROW, DB_MISSING);
    return 0;
  }
  row_slot* r = slot_at(t, (uint64_t)s);
  r->cls = cls;
  r->zero = 0;
  memcpy(r->vals, vals, 8 * (size_t)c->field_count);
  uint64_t id = insert_finish(db, t, (uint32_t)s, msg, kind);
  if (!id) free_fields(c, r->vals);
  else *kind = DB_OK;
  return id;
}

// Puts v into field `field` of row r as one step: the unique check, then
// room in every index containing the field, and only then the change. On
// failure the row and every index are as they were and v is not taken.
static int row_apply_field_slot(ks_db* db, db_table* t, row_slot* r, uint32_t field, db_val v, const char** msg,
                                int* kind) {
  const vm_class* c = &db->classes[t->cls];
  uint64_t ho[KS_MAX_INDEXES], hn[KS_MAX_INDEXES];
  uint32_t nx = t->index_count < (uint32_t)KS_MAX_INDEXES ? t->index_count : (uint32_t)KS_MAX_INDEXES;
  db_val old = r->vals[field];
  for (uint32_t i = 0; i < nx; i++)
    if (idx_has_field(&t->indexes[i], field)) ho[i] = idx_hash(c, &t->indexes[i], r);
  r->vals[field] = v;
  for (uint32_t i = 0; i < nx; i++) {
    table_index* x = &t->indexes[i];
    if (!idx_has_field(x, field)) continue;
    hn[i] = idx_hash(c, x, r);
    if (!(x->flags & INDEX_UNIQUE)) continue;
    const index_bucket* b = bucket_find(x, hn[i]);
    for (uint32_t k = 0; b && k < b->count; k++) {
      uint64_t other = bucket_ids(b)[k];
      const row_slot* o = other == r->id ? nullptr : row_find(t, other, nullptr);
      if (o && idx_cols_equal(c, x, o, r)) {
        r->vals[field] = old;
        return fail(msg, kind, MSG_UNIQUE, DB_UNIQUE);
      }
    }
  }
  for (uint32_t i = 0; i < nx; i++) {
    table_index* x = &t->indexes[i];
    if (!idx_has_field(x, field)) continue;
    index_bucket* b = bucket_get(x, hn[i]);
    if (!b || bucket_reserve(b) != 0) {
      if (b && b->count == 0) bucket_delete(x, b);
      while (i--) {
        if (!idx_has_field(&t->indexes[i], field)) continue;
        index_bucket* e = bucket_find(&t->indexes[i], hn[i]);
        if (e && e->count == 0) bucket_delete(&t->indexes[i], e);
      }
      r->vals[field] = old;
      return fail(msg, kind, MSG_INDEX_OOM, DB_OOM);
    }
  }
  // Every bucket has room: take the entry under the old hash, then add it
  // under the new one (found again: the take may shift buckets). A row
  // that stays in its bucket keeps its entry.
  for (uint32_t i = 0; i < nx; i++) {
    table_index* x = &t->indexes[i];
    if (!idx_has_field(x, field) || hn[i] == ho[i]) continue;
    bucket_take(t, i, ho[i], r);
    bucket_put(t, i, bucket_find(x, hn[i]), r);
  }
  ks_db_val_free(c->kinds[field], old);
  *kind = DB_OK;
  return 0;
}

int ks_row_update_field(ks_db* db, uint32_t cls, uint64_t id, uint32_t field, uint64_t v, const char** msg,
                        int* kind) {
  db_table* t = table_peek(db, cls);
  row_slot* r = t ? row_find(t, id, nullptr) : nullptr;
  if (!r) return fail(msg, kind, MSG_NO_ROW, DB_MISSING);
  const vm_class* c = &db->classes[cls];
  if (field >= c->field_count) return fail(msg, kind, MSG_NO_FIELD, DB_MISSING);
  int ok;
  db_val dv = ks_db_val_encode(db->classes, c->kinds[field], v, &ok, msg);
  if (!ok) {
    *kind = DB_ENCODE;
    return -1;
  }
  if (row_apply_field_slot(db, t, r, field, dv, msg, kind) != 0) {
    ks_db_val_free(c->kinds[field], dv);
    return -1;
  }
  return 0;
}

int ks_row_update_field_slot(ks_db* db, uint32_t cls, uint64_t id, uint32_t field, db_val v, const char** msg,
                             int* kind) {
  if (cls >= db->class_count) return fail(msg, kind, MSG_NO_CLASS, DB_MISSING);
  const vm_class* c = &db->classes[cls];
  if (field >= c->field_count) return fail(msg, kind, MSG_NO_FIELD, DB_MISSING);
  db_table* t = table_peek(db, cls);
  row_slot* r = t ? row_find(t, id, nullptr) : nullptr;
  if (!r || row_apply_field_slot(db, t, r, field, v, msg, kind) != 0) {
    if (!r) fail(msg, kind, MSG_NO_ROW, DB_MISSING);
    ks_db_val_free(c->kinds[field], v);
    return -1;
  }
  return 0;
}

int ks_row_remove(ks_db* db, uint32_t cls, uint64_t id) {
  db_table* t = table_peek(db, cls);
  uint64_t s;
  row_slot* r = t ? row_find(t, id, &s) : nullptr;
  if (!r) return -1;
  idx_remove_row(db, t, r);
  free_fields(&db->classes[cls], r->vals);
  clear_live(t, s);
  hdel(&t->ids, id);
  t->row_count--;
  slot_release(t, (uint32_t)s);
  return 0;
}

// Whether a row of t holds id in field f, told by an index of that field
// alone when t has one (*answered 1), so a delete need not scan t.
static int referrer_by_index(const ks_db* db, const db_table* t, uint32_t f, uint64_t id, int* answered) {
  *answered = 0;
  if (db->deferred) return 0;
  for (uint32_t i = 0; i < t->index_count; i++) {
    const table_index* x = &t->indexes[i];
    if (x->ncols != 1 || x->cols[0] != f) continue;
    *answered = 1;
    const index_bucket* b = bucket_find(x, key_hash(canon(db->classes[t->cls].kinds[f], id)));
    for (uint32_t k = 0; b && k < b->count; k++) {
      const row_slot* r = row_find(t, bucket_ids(b)[k], nullptr);
      if (r && r->vals[f] == id) return 1;
    }
    return 0;
  }
  return 0;
}

static inline int is_block_kind(uint32_t k) { return k == OWNED || k == MULTI || k == MAP; }

// Whether the stored block value v holds, at any depth, an instance whose
// ref field to class cls names id. The walk threads the blocks through their
// link words, as freeing does, so it neither recurses nor allocates.
static int nested_refers(const ks_db* db, db_val v, uint32_t cls, uint64_t id) {
  dbv_block* list = (dbv_block*)v;
  list->link = nullptr;
  while (list) {
    dbv_block* b = list;
    list = b->link;
    const vm_class* bc = b->kind == OWNED && b->cls < db->class_count ? &db->classes[b->cls] : nullptr;
    uint32_t n = dbv_nvals(b);
    for (uint32_t i = 0; i < n; i++) {
      db_val c = b->vals[i];
      uint32_t k = dbv_kind_at(b, i);
      if (bc && k == SCALAR && bc->field_class[i] == cls && c == id) return 1;
      if (c && is_block_kind(k)) {
        ((dbv_block*)c)->link = list;
        list = (dbv_block*)c;
      }
    }
  }
  return 0;
}

// Whether a live row of any table holds id in a ref field to class cls of
// an instance inside one of its fields (directly, or in a list or map). Only
// the tables of classes whose fields may hold such instances are read.
static int nested_referrer(const ks_db* db, uint32_t cls, uint64_t id) {
  for (uint32_t c = 0; c < db->class_count; c++) {
    const db_table* t = db->inner_refs[c] ? table_peek(db, c) : nullptr;
    if (!t || t->row_count == 0) continue;
    const vm_class* tc = &db->classes[c];
    for (uint32_t f = 0; f < tc->field_count; f++) {
      if (!is_block_kind(tc->kinds[f])) continue;
      for (uint64_t s = 0; s < t->fresh; s++) {
        if (!slot_live(t, s)) continue;
        db_val v = slot_at(t, s)->vals[f];
        if (v && nested_refers(db, v, cls, id)) return 1;
      }
    }
  }
  return 0;
}

int ks_row_has_referrers(const ks_db* db, uint32_t cls, uint64_t id) {
  if (id == 0 || cls >= db->class_count || !db->ref_start) return 0;
  for (uint32_t k = db->ref_start[cls]; k < db->ref_start[cls + 1]; k++) {
    const db_table* t = table_peek(db, db->refs[k].cls);
    if (!t || t->row_count == 0) continue;
    uint32_t f = db->refs[k].field;
    int by_index = 0;
    int rc = referrer_by_index(db, t, f, id, &by_index);
    if (by_index) {
      if (rc) return 1;
      continue;
    }
    for (uint64_t s = 0; s < t->fresh; s++)
      if (slot_live(t, s) && slot_at(t, s)->vals[f] == id) return 1;
  }
  return db->ref_start[cls] < db->ref_start[cls + 1] && nested_referrer(db, cls, id);
}

int ks_idx_probe(const ks_db* db, uint32_t cls, uint32_t index, uint64_t key_word, const uint8_t* key_bytes,
                 uint32_t key_len, uint64_t** ids, uint32_t* count) {
  *ids = nullptr;
  *count = 0;
  const db_table* t = table_peek(db, cls);
  if (!t || index >= t->index_count || t->indexes[index].ncols != 1) return 0;
  const table_index* x = &t->indexes[index];
  uint32_t f = x->cols[0];
  uint32_t kind = db->classes[cls].kinds[f];
  int by_content = kind_by_content(kind);
  uint64_t word;
  if (by_content) word = key_bytes ? ks_hash_bytes(key_bytes, key_len) : 0;
  else word = canon(kind, key_word);
  const index_bucket* b = bucket_find(x, key_hash(word));
  if (!b || b->count == 0) return 1;
  uint64_t* out = (uint64_t*)ks_sys_malloc((size_t)b->count * sizeof(uint64_t));
  if (!out) return -1;
  uint32_t n = 0;
  for (uint32_t k = 0; k < b->count; k++) {
    const row_slot* r = row_find(t, bucket_ids(b)[k], nullptr);
    if (!r) continue;
    db_val v = r->vals[f];
    int match = ks_db_key_match(v, by_content, key_word, key_bytes, key_len);
    if (match) out[n++] = bucket_ids(b)[k];
  }
  if (n == 0) {
    free(out);
    return 1;
  }
  *ids = out;
  *count = n;
  return 1;
}

row_slot* ks_row_create_raw(ks_db* db, uint32_t cls, uint64_t id) {
  // Ids are positive Ints. One beyond them would read as a negative Int,
  // and the next ids handed out after it would run into the id map's
  // marks (TOMB, then 0).
  if (id == 0 || id > (uint64_t)INT64_MAX) return nullptr;
  db_table* t = table_of(db, cls);
  if (!t || row_find(t, id, nullptr)) return nullptr;
  int64_t s = slot_alloc(t);
  if (s < 0) return nullptr;
  row_slot* r = slot_at(t, (uint64_t)s);
  r->id = id;
  r->cls = cls;
  r->zero = 0;
  memset(r->vals, 0, 8 * ((size_t)t->nfields + t->index_count));
  if (hput(&t->ids, id, (uint64_t)s + 1) != 0) {
    slot_release(t, (uint32_t)s);
    return nullptr;
  }
  set_live(t, (uint64_t)s);
  t->row_count++;
  if ((id - 1) % db->stride == db->base && id >= t->next_id) t->next_id = id + db->stride;
  return r;
}

// Tables sized up front so that `rows` more rows need no rehash: the id
// map, every index's buckets (one per row at most) and the slab array.
int ks_db_reserve(ks_db* db, uint32_t cls, uint64_t rows) {
  db_table* t = table_of(db, cls);
  if (!t || rows == 0) return t ? 0 : -1;
  uint64_t want = t->ids.count + rows, cap = 64;
  while (want * 10 >= cap * 7) cap *= 2;
  if (cap > t->ids.cap && hrehash(&t->ids, cap) != 0) return -1;
  for (uint32_t i = 0; i < t->index_count && !db->deferred; i++) {
    table_index* x = &t->indexes[i];
    uint64_t bw = x->count + rows, bc = x->cap ? x->cap : 64;
    while (bw * 10 >= bc * 7) bc *= 2;
    while (x->cap < bc)
      if (bucket_grow(x) != 0) return -1;
  }
  uint64_t slabs = (t->fresh + rows + KS_SLAB_SLOTS - 1) / KS_SLAB_SLOTS;
  if (slabs > t->slab_cap && slabs < UINT32_MAX / KS_SLAB_SLOTS) {
    uint8_t** p = (uint8_t**)ks_sys_realloc(t->slabs, slabs * sizeof(uint8_t*));
    if (!p) return -1;
    t->slabs = p;
    t->slab_cap = (uint32_t)slabs;
  }
  return 0;
}

int ks_row_raw_commit(ks_db* db, uint32_t cls, row_slot* row) {
  db_table* t = table_peek(db, cls);
  if (!t) return -1;
  if (db->deferred) return 0;
  return idx_add_row(db, t, row) == DB_OK ? 0 : -1;
}

// Populates the whole pages of [p, p + n) (MADV_POPULATE_WRITE; without
// it, nothing happens and the pages come one fault at a time).
static void prefault(void* p, size_t n) {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  const uintptr_t page = 4096;
  uintptr_t lo = ((uintptr_t)p + page - 1) & ~(page - 1), hi = ((uintptr_t)p + n) & ~(page - 1);
  if (hi > lo) (void)madvise((void*)lo, hi - lo, MADV_POPULATE_WRITE);
}

int ks_db_defer_indexes(ks_db* db) {
  for (uint32_t cls = 0; cls < db->class_count; cls++)
    if (db->tables[cls].row_count) return 0;
  db->deferred = 1;
  return 1;
}

// Adds row r (hash h) to the empty-until-now index x of a table being
// built: DB_OK, DB_UNIQUE or DB_OOM. The same bucket order as one insert
// after another in slot order.
static int idx_build_add(const vm_class* c, db_table* t, uint32_t xi, const row_slot* r, uint64_t h) {
  table_index* x = &t->indexes[xi];
  uint64_t mask = x->cap - 1, i = h & mask;
  while (x->buckets[i].hash && x->buckets[i].hash != h) i = (i + 1) & mask;
  index_bucket* b = &x->buckets[i];
  if (!b->hash) {
    if (x->count * 10 >= x->cap * 7) {
      if (bucket_grow(x) != 0) return DB_OOM;
      return idx_build_add(c, t, xi, r, h);
    }
    b->hash = h;
    b->count = 0;
    bucket_put(t, xi, b, r);
    x->count++;
    return DB_OK;
  }
  if (x->flags & INDEX_UNIQUE)
    for (uint32_t k = 0; k < b->count; k++) {
      const row_slot* o = row_find(t, bucket_ids(b)[k], nullptr);
      if (o && idx_cols_equal(c, x, o, r)) return DB_UNIQUE;
    }
  if (bucket_reserve(b) != 0) return DB_OOM;
  bucket_put(t, xi, b, r);
  return DB_OK;
}

// One index of a table over all its live rows, sized once. The hashes of a
// run of rows are computed first and their buckets prefetched, so the
// random accesses into a large bucket array overlap instead of stalling
// one after another as they do in single inserts.
static int idx_build(ks_db* db, db_table* t, uint32_t xi) {
  table_index* x = &t->indexes[xi];
  const vm_class* c = &db->classes[t->cls];
  uint64_t cap = x->cap ? x->cap : 64;
  while (t->row_count * 10 >= cap * 7) cap *= 2;
  if (x->cap < cap) {
    index_bucket* b = (index_bucket*)ks_sys_calloc(cap, sizeof(index_bucket));
    if (!b) return DB_OOM;
    // Faulted in by one call: the rows land all over the array, and taking
    // its pages one fault at a time costs more than filling it.
    if (cap * sizeof(index_bucket) >= ((size_t)4 << 20)) prefault(b, cap * sizeof(index_bucket));
    free(x->buckets);  // empty: the index holds no row yet
    x->buckets = b;
    x->cap = cap;
  }
  enum { RUN = 16 };
  const row_slot* rows[RUN];
  uint64_t hs[RUN];
  uint64_t s = 0;
  while (s < t->fresh) {
    uint32_t n = 0;
    for (; s < t->fresh && n < RUN; s++) {
      if (!slot_live(t, s)) continue;
      rows[n] = slot_at(t, s);
      hs[n] = idx_hash(c, x, rows[n]);
      __builtin_prefetch(&x->buckets[hs[n] & (x->cap - 1)], 1);
      n++;
    }
    for (uint32_t k = 0; k < n; k++) {
      int rc = idx_build_add(c, t, xi, rows[k], hs[k]);
      if (rc != DB_OK) return rc;
    }
  }
  return DB_OK;
}

int ks_db_build_indexes(ks_db* db) {
  db->deferred = 0;
  for (uint32_t cls = 0; cls < db->class_count; cls++) {
    db_table* t = table_peek(db, cls);
    if (!t || t->row_count == 0) continue;
    for (uint32_t i = 0; i < t->index_count; i++)
      if (idx_build(db, t, i) != DB_OK) return -1;
  }
  return 0;
}

int ks_row_read(const ks_db* db, shard_runtime* rt, uint32_t cls, uint64_t id, uint64_t* out, const char** msg) {
  const row_slot* r = ks_row_ptr(db, cls, id);
  if (!r) return -1;
  const vm_class* c = &db->classes[cls];
  for (uint32_t f = 0; f < c->field_count; f++) {
    int ok;
    out[f] = ks_val_decode_vm(db, rt, c->kinds[f], r->vals[f], &ok, msg);
    if (!ok) {
      while (f--) ks_drop_kind(rt, c->kinds[f], out[f]);
      return -2;
    }
  }
  return 0;
}

// ---- set-up and tear-down ----

// Whether class c has a ref field of its own.
static int has_ref_field(const ks_db* db, uint32_t c) {
  const vm_class* cl = &db->classes[c];
  for (uint32_t f = 0; f < cl->field_count; f++)
    if (cl->kinds[f] == SCALAR && cl->field_class[f] < db->class_count) return 1;
  return 0;
}

// Whether a value of field f of class cl may hold, at some depth, an instance
// that has a ref field, given the classes marked so far. A container of
// containers names no class: it counts as holding one.
static int field_holds_ref(const ks_db* db, const vm_class* cl, uint32_t f) {
  uint32_t k = cl->kinds[f];
  if (!is_block_kind(k)) return 0;
  uint32_t fc = cl->field_class[f];
  if (fc < db->class_count) return db->inner_refs[fc] || has_ref_field(db, fc);
  uint32_t n;
  const uint32_t* set = ks_field_set(cl, f, &n);
  if (set) {
    for (uint32_t i = 0; i < n; i++)
      if (set[i] < db->class_count && (db->inner_refs[set[i]] || has_ref_field(db, set[i]))) return 1;
    return 0;
  }
  if (k == OWNED) return 1;
  uint32_t item = k == MULTI ? KS_ELEM_KEY(cl->field_elem[f]) : KS_ELEM_VAL(cl->field_elem[f]);
  return is_block_kind(item);
}

// inner_refs[c]: 1 when a field of class c may hold an instance with a ref
// field, so deletes read c's rows for refs nested in them.
static int build_inner_refs(ks_db* db) {
  db->inner_refs = (uint8_t*)ks_sys_calloc(db->class_count ? db->class_count : 1, 1);
  if (!db->inner_refs) return -1;
  for (int changed = 1; changed;) {
    changed = 0;
    for (uint32_t c = 0; c < db->class_count; c++) {
      if (db->inner_refs[c]) continue;
      for (uint32_t f = 0; f < db->classes[c].field_count; f++)
        if (field_holds_ref(db, &db->classes[c], f)) {
          db->inner_refs[c] = 1;
          changed = 1;
          break;
        }
    }
  }
  return 0;
}

// The fields that refer to rows of each class, grouped by target class.
static int build_refs(ks_db* db) {
  uint32_t n = 0;
  for (uint32_t c = 0; c < db->class_count; c++)
    for (uint32_t f = 0; f < db->classes[c].field_count; f++)
      if (db->classes[c].kinds[f] == SCALAR && db->classes[c].field_class[f] < db->class_count) n++;
  db->ref_start = (uint32_t*)ks_sys_calloc((size_t)db->class_count + 1, sizeof(uint32_t));
  db->refs = (db_ref_field*)ks_sys_malloc((size_t)(n ? n : 1) * sizeof(db_ref_field));
  if (!db->ref_start || !db->refs) return -1;
  for (uint32_t c = 0; c < db->class_count; c++)
    for (uint32_t f = 0; f < db->classes[c].field_count; f++)
      if (db->classes[c].kinds[f] == SCALAR && db->classes[c].field_class[f] < db->class_count)
        db->ref_start[db->classes[c].field_class[f] + 1]++;
  for (uint32_t c = 0; c < db->class_count; c++) db->ref_start[c + 1] += db->ref_start[c];
  uint32_t* fill = (uint32_t*)ks_sys_malloc(((size_t)db->class_count + 1) * sizeof(uint32_t));
  if (!fill) return -1;
  memcpy(fill, db->ref_start, ((size_t)db->class_count + 1) * sizeof(uint32_t));
  for (uint32_t c = 0; c < db->class_count; c++)
    for (uint32_t f = 0; f < db->classes[c].field_count; f++)
      if (db->classes[c].kinds[f] == SCALAR && db->classes[c].field_class[f] < db->class_count)
        db->refs[fill[db->classes[c].field_class[f]]++] = db_ref_field{c, f};
  free(fill);
  return build_inner_refs(db);
}

int ks_db_init(ks_db* db, const vm_class* classes, uint32_t class_count, uint32_t base, uint32_t stride) {
  memset(db, 0, sizeof *db);
  if (base >= stride) return -1;
  db->classes = classes;
  db->class_count = class_count;
  db->base = base;
  db->stride = stride;
  db->tables = (db_table*)ks_sys_calloc(class_count ? class_count : 1, sizeof(db_table));
  if (!db->tables || build_refs(db) != 0) {
    ks_db_destroy(db);
    return -1;
  }
  return 0;
}

static void table_free(const ks_db* db, db_table* t) {
  if (!t->slot_size) return;
  const vm_class* c = &db->classes[t->cls];
  for (uint64_t s = 0; s < t->fresh; s++)
    if (slot_live(t, s)) free_fields(c, slot_at(t, s)->vals);
  for (uint32_t i = 0; i < t->slab_count; i++) free(t->slabs[i]);
  free(t->slabs);
  free(t->live);
  free(t->free_slots);
  free(t->ids.e);
  for (uint32_t i = 0; i < t->index_count; i++) {
    table_index* x = &t->indexes[i];
    for (uint64_t j = 0; j < x->cap; j++)
      if (x->buckets[j].cap) free(x->buckets[j].ids);
    free(x->buckets);
  }
  free(t->indexes);
}

void ks_db_destroy(ks_db* db) {
  if (db->tables)
    for (uint32_t c = 0; c < db->class_count; c++) table_free(db, &db->tables[c]);
  free(db->tables);
  free(db->refs);
  free(db->ref_start);
  free(db->inner_refs);
  memset(db, 0, sizeof *db);
}

size_t ks_db_table_bytes(const db_table* t) {
  size_t n = (size_t)t->slab_count * KS_SLAB_SLOTS * t->slot_size + (size_t)t->slab_cap * sizeof(uint8_t*) +
             (size_t)t->slab_count * 4 * 8 + (size_t)t->free_cap * 4 + (size_t)t->ids.cap * sizeof(id_entry);
  for (uint32_t i = 0; i < t->index_count; i++) {
    const table_index* x = &t->indexes[i];
    n += (size_t)x->cap * sizeof(index_bucket);
    for (uint64_t j = 0; j < x->cap; j++) n += (size_t)x->buckets[j].cap * 8;
  }
  return n;
}
