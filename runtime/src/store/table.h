// table.h — The table store: the rows of every table class, held on shard 0.
// Per class a table of fixed-size row slots in slabs of 256 that never move,
// a hash map from row id to slot, the secondary indexes with their unique
// checks, and the restrict check of deletes. Every field value of a row is a
// db_val, a shard-neutral encoding from the system allocator, so values can
// cross shards and outlive the heap they came from. The table built-ins
// (db.h) call the store; the log (wal.h) reads rows for its records and
// rebuilds the store at start. Nothing is locked: only shard 0 touches it.
//
// Design choices:
// - Every operation either completes or leaves the store as it was, so the
//   callers can keep the store and the log in step: a failed index insert is
//   taken out of the indexes already updated, and an update reserves every
//   index entry before it changes anything.
// - Nested values (OWNED, MULTI, MAP) are blocks that carry their own kinds,
//   so freeing needs no class table. No traversal recurses on the C stack:
//   encoding, decoding and cloning keep an explicit stack, while freeing and
//   the log's reading of a stored value thread the blocks through their own
//   scratch words and never allocate.
// - Free slots are found without scans (the free-slot stack, and a hint for
//   the rare slot the stack could not hold), and the id map reuses its
//   tombstones, so inserts stay linear and insert/delete churn keeps the
//   memory flat.
// - Text and Bytes columns hash and compare by content everywhere.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ks_image.h"
#include "obj.h"

struct vm_class;

// A stored field value: SCALAR and FLOAT words as they are; every other kind
// 0 for nil or a pointer to a dbv_text or dbv_block.
typedef uint64_t db_val;

// TEXT and BYTES.
struct dbv_text {
  uint32_t length;
  uint8_t data[];
};

// OWNED, MULTI and MAP. vals holds count values (OWNED fields, MULTI items)
// or count key/value pairs (MAP). link and cursor are scratch words of the
// allocation-free traversals; they mean nothing between calls.
struct dbv_block {
  dbv_block* link;
  uint32_t cursor;
  uint32_t count;
  uint8_t kind;            // OWNED, MULTI or MAP
  uint8_t k1, k2;          // MULTI: item kind; MAP: key kind, value kind
  uint8_t spare;
  uint32_t cls;            // OWNED: class index
  const uint8_t* kinds;    // OWNED: the class's field kinds (borrowed from the module)
  db_val vals[];
};

// Number of values in a block and the kind of value i.
static inline uint32_t dbv_nvals(const dbv_block* b) { return b->kind == MAP ? 2 * b->count : b->count; }
static inline uint32_t dbv_kind_at(const dbv_block* b, uint32_t i) {
  return b->kind == OWNED ? b->kinds[i] : b->kind == MULTI ? b->k1 : (i & 1) ? b->k2 : b->k1;
}

// One row: the header, one db_val per field in field order, then per index
// of its table the place of the row's id in that index's bucket (so taking
// the id out of a bucket of many rows needs no search).
struct row_slot {
  uint64_t id;
  uint32_t cls;
  uint32_t zero;
  db_val vals[];
};

// Row id -> slot + 1. Key 0 is an empty entry, all-ones a tombstone.
struct id_entry {
  uint64_t key, val;
};
struct id_map {
  id_entry* e;             // owned, cap entries
  uint64_t stride;         // the table's id stride (ids hash by their place in it)
  uint64_t cap;            // a power of two, 0 before the first insert
  uint64_t count;          // entries ever filled, tombstones included
  uint64_t tombs;          // tombstones among them
};

// Every row whose index hash is `hash` (0 = empty bucket). A bucket of one
// row keeps its id in place (cap 0), so a unique index costs no array per row.
struct index_bucket {
  uint64_t hash;
  union {
    uint64_t* ids;         // owned, when cap > 0
    uint64_t one;          // the only id, when cap == 0 and count == 1
  };
  uint32_t count, cap;
};
static inline uint64_t* bucket_ids(index_bucket* b) { return b->cap ? b->ids : &b->one; }
static inline const uint64_t* bucket_ids(const index_bucket* b) { return b->cap ? b->ids : &b->one; }

struct table_index {
  uint32_t flags;          // INDEX_UNIQUE or 0
  uint32_t ncols;          // 1..8
  uint32_t cols[KS_MAX_INDEX_COLUMNS];
  index_bucket* buckets;   // owned, open addressing by hash
  uint64_t cap;            // a power of two, 0 before the first row
  uint64_t count;          // buckets in use
};

enum { KS_SLAB_SLOTS = 256 };

struct db_table {
  uint32_t cls;
  uint32_t nfields;
  uint64_t slot_size;      // 16 + 8 x (field count + index count); 0 = never created
  uint8_t** slabs;         // owned array of owned slabs
  uint32_t slab_count, slab_cap;
  uint64_t* live;          // owned bitmap, 4 words per slab
  uint32_t* free_slots;    // owned stack of removed slots
  uint32_t free_top, free_cap;
  uint64_t fresh;          // slots from here to the last slab's end were never used
  uint64_t lost;           // free slots below fresh that are not on the stack
  uint64_t hint;           // no such lost slot lies below this one
  uint64_t next_id;
  uint64_t row_count;
  id_map ids;
  table_index* indexes;    // owned, the class's index order
  uint32_t index_count;
};

// A field that refers to rows of some class: a SCALAR field of class `cls`
// whose field class is the target class (ref C and ?ref C).
struct db_ref_field {
  uint32_t cls, field;
};

struct ks_db {
  const vm_class* classes; // borrowed: the module's classes
  uint32_t class_count;
  uint32_t base, stride;   // ids are base + 1 + k x stride
  db_table* tables;        // owned, one per class (max(count, 1))
  db_ref_field* refs;      // owned, sorted by target class
  uint32_t* ref_start;     // owned, class_count + 1 offsets into refs
  uint8_t* inner_refs;     // owned, per class: 1 when its fields may hold an instance with a ref field
  int deferred;            // 1 while replay fills the tables: raw rows are not indexed yet
};

// Failure kinds of the row operations; the table built-ins trap 10 for
// DB_UNIQUE, 4 for DB_OOM and 5 for the rest.
enum {
  DB_OK = 0,
  DB_OOM = 1,      // no memory for the id map or an index
  DB_ENCODE = 2,   // a value that cannot be stored, or no memory to encode it
  DB_UNIQUE = 3,
  DB_MISSING = 4,  // no such class, row or field; also a table that cannot grow
};

int ks_db_init(ks_db* db, const vm_class* classes, uint32_t class_count, uint32_t base, uint32_t stride);
void ks_db_destroy(ks_db* db);

// The table of a class, or null when it was never created (or no such class).
const db_table* ks_db_table_of(const ks_db* db, uint32_t cls);
// The row slot, or null.
row_slot* ks_row_ptr(const ks_db* db, uint32_t cls, uint64_t id);
// The row in slot s of a table, or null when the slot is not live.
row_slot* ks_slot_row(const db_table* t, uint64_t s);
// Slots a scan visits: every slab's slots.
static inline uint64_t ks_table_slots(const db_table* t) { return (uint64_t)t->slab_count * KS_SLAB_SLOTS; }

// The new row id, or 0 with *msg and *kind set. vals are VM values (lent).
uint64_t ks_row_insert(ks_db* db, uint32_t cls, const uint64_t* vals, const char** msg, int* kind);
// Same with encoded values; the store owns them from the call on.
uint64_t ks_row_insert_slots(ks_db* db, uint32_t cls, db_val* vals, const char** msg, int* kind);
// 0, or -1 with *msg and *kind; a failed update changes nothing.
int ks_row_update_field(ks_db* db, uint32_t cls, uint64_t id, uint32_t field, uint64_t v, const char** msg,
                        int* kind);
int ks_row_update_field_slot(ks_db* db, uint32_t cls, uint64_t id, uint32_t field, db_val v, const char** msg,
                             int* kind);
// 0, or -1 when the class, the table or the row does not exist.
int ks_row_remove(ks_db* db, uint32_t cls, uint64_t id);
// 1 when a live row holds this id in a field referring to the class, or in
// such a field of an instance held (at any depth) in one of its fields.
int ks_row_has_referrers(const ks_db* db, uint32_t cls, uint64_t id);
// Rows of a single-column index whose column equals the key: 1 answered
// (*ids owned by the caller, null with count 0 when none), 0 not answered,
// -1 out of memory. TEXT and BYTES keys come as bytes (null for nil).
int ks_idx_probe(const ks_db* db, uint32_t cls, uint32_t index, uint64_t key_word, const uint8_t* key_bytes,
                 uint32_t key_len, uint64_t** ids, uint32_t* count);
// Replay: a fresh zeroed row with that id, not yet indexed, or null (also
// for an id that is no positive Int).
row_slot* ks_row_create_raw(ks_db* db, uint32_t cls, uint64_t id);
// Sizes a table's id map, indexes and slab array for `rows` more rows, so
// a long replay does not rehash: 0, or -1 (nothing lost, only not sized).
int ks_db_reserve(ks_db* db, uint32_t cls, uint64_t rows);
// Indexes a raw row: 0, or -1 on a unique violation or out of memory. While
// the indexes are deferred, it only returns 0.
int ks_row_raw_commit(ks_db* db, uint32_t cls, row_slot* row);
// Replay: rows created and removed after ks_db_defer_indexes touch no index
// until ks_db_build_indexes indexes every live row at once (0, or -1 on a
// unique violation or out of memory). Nothing else may use the store in
// between. Deferring needs an empty store: 1 deferred, 0 (rows exist) not.
int ks_db_defer_indexes(ks_db* db);
int ks_db_build_indexes(ks_db* db);
// Every field decoded onto rt's heap: 0, -1 no such row, -2 decoding failed.
int ks_row_read(const ks_db* db, shard_runtime* rt, uint32_t cls, uint64_t id, uint64_t* out, const char** msg);

// Values. encode: a VM value of the kind -> db_val; clears *ok with a message
// on failure (everything built is freed). decode: a new VM value on rt's heap.
db_val ks_db_val_encode(const vm_class* classes, uint32_t kind, uint64_t v, int* ok, const char** msg);
uint64_t ks_val_decode_vm(const ks_db* db, shard_runtime* rt, uint32_t kind, db_val v, int* ok, const char** msg);
db_val ks_db_val_clone(const vm_class* classes, uint32_t kind, db_val v, int* ok);
void ks_db_val_free(uint32_t kind, db_val v);
// A text of n bytes copied from p, and a zeroed block for count values (or
// pairs); null when memory is short.
dbv_text* ks_dbv_text_new(const uint8_t* p, uint32_t n);
dbv_block* ks_dbv_block_new(uint32_t kind, uint32_t count);
// Index-key view of a stored value: Text and Bytes by content.
int ks_db_val_eq(uint32_t kind, db_val a, db_val b);
// Whether stored value v matches a probe key: by content (key_bytes, key_len;
// a null key_bytes is nil) for Text and Bytes columns, else by its word.
static inline int ks_db_key_match(db_val v, int by_content, uint64_t key_word, const uint8_t* key_bytes,
                                  uint32_t key_len) {
  if (!by_content) return v == key_word;
  if (!v || !key_bytes) return !v && !key_bytes;
  const dbv_text* tv = (const dbv_text*)v;
  return tv->length == key_len && (key_len == 0 || memcmp(tv->data, key_bytes, key_len) == 0);
}

// Slot allocation and index sizes, for tests and benchmarks.
size_t ks_db_table_bytes(const db_table* t);
