// table_val.cpp — db_val, the shard-neutral values of the table store:
// encoding VM values, decoding them onto a shard heap, cloning, freeing and
// key equality. Encoding, decoding and cloning walk nested values with an
// explicit stack of frames (one per open block, so its depth is the nesting
// depth); freeing threads the blocks through their link words and never
// allocates.
#include <stdlib.h>
#include <string.h>

#include "cont.h"
#include "gc.h"
#include "loader.h"
#include "table.h"

static const char* const MSG_ENC_OOM = "out of memory encoding a row";
static const char* const MSG_DEC_OOM = "out of memory decoding a row";
static const char* const MSG_GC = "a garbage-collected value cannot be stored in a table field";

static inline int kind_is_block(uint32_t k) { return k == OWNED || k == MULTI || k == MAP; }

// An empty text still gets a block of its own with length 0, so it stays distinct from nil, which
// is the db_val 0. p is not read when n is 0.
dbv_text* ks_dbv_text_new(const uint8_t* p, uint32_t n) {
  dbv_text* t = (dbv_text*)ks_sys_malloc(sizeof(dbv_text) + n);
  if (!t) return nullptr;
  t->length = n;
  if (n) memcpy(t->data, p, n);
  return t;
}

// The values start out as 0, and ks_db_val_free skips zero children. That is why encoding and
// cloning can free a half-filled block at any point. For OWNED the caller must set kinds before
// any child is visited, since dbv_kind_at reads it.
dbv_block* ks_dbv_block_new(uint32_t kind, uint32_t count) {
  uint64_t nv = kind == MAP ? 2 * (uint64_t)count : count;
  dbv_block* b = (dbv_block*)ks_sys_calloc(1, sizeof(dbv_block) + nv * sizeof(db_val));
  if (!b) return nullptr;
  b->kind = (uint8_t)kind;
  b->count = count;
  return b;
}

// The kind must be the one the value was stored under, because the word itself does not tell a
// pointer from a number. Blocks wait on a list threaded through link: with children B and C, block
// A is taken off, B and then C are put on, A is freed, and C comes next.
void ks_db_val_free(uint32_t kind, db_val v) {
  if (!v) return;
  if (kind == TEXT || kind == BYTES) {
    free((void*)v);
    return;
  }
  if (!kind_is_block(kind)) return;
  dbv_block* list = (dbv_block*)v;
  list->link = nullptr;
  while (list) {
    dbv_block* b = list;
    list = b->link;
    uint32_t n = dbv_nvals(b);
    for (uint32_t i = 0; i < n; i++) {
      db_val c = b->vals[i];
      if (!c) continue;
      uint32_t k = dbv_kind_at(b, i);
      if (k == TEXT || k == BYTES) {
        free((void*)c);
      } else if (kind_is_block(k)) {
        dbv_block* cb = (dbv_block*)c;
        // Overwrites whatever link held before, so no other traversal may be under way in these
        // blocks.
        cb->link = list;
        list = cb;
      }
    }
    // The next block was read from b->link above and the children are already on the list, so
    // nothing needs b any more.
    free(b);
  }
}

int ks_db_val_eq(uint32_t kind, db_val a, db_val b) {
  if (kind == TEXT || kind == BYTES) {
    // Nil equals only nil: compared with an empty text, which is a non-null pointer, the result is
    // 0.
    if (!a || !b) return a == b;
    const dbv_text* x = (const dbv_text*)a;
    const dbv_text* y = (const dbv_text*)b;
    return x->length == y->length && (x->length == 0 || memcmp(x->data, y->data, x->length) == 0);
  }
  // Words compare bit by bit, so a FLOAT 0.0 differs from -0.0. Blocks compare by address, so two
  // clones with the same content are unequal.
  return a == b;
}

// ---- the explicit stack of the walks ----

struct walk_frame {
  const void* src;   // the value being read (VM object or block)
  void* dst;         // the value being built (block or VM object)
  uint32_t i;        // next child
};

struct walk_stack {
  walk_frame* f;
  size_t n, cap;
};

// Growing (32, 64, 128 frames and so on) may move the array, so a walk_frame pointer taken before
// a push must not be used after it; the walks fetch the top frame again on every turn. On failure
// the old array stays in s->f for the caller to free.
static int walk_push(walk_stack* s, const void* src, void* dst) {
  if (s->n == s->cap) {
    size_t cap = s->cap ? s->cap * 2 : 32;
    walk_frame* f = (walk_frame*)ks_sys_realloc(s->f, cap * sizeof(walk_frame));
    if (!f) return -1;
    s->f = f;
    s->cap = cap;
  }
  s->f[s->n++] = walk_frame{src, dst, 0};
  return 0;
}

// ---- encoding VM values ----

// One node of an encoding: *out receives the value, *blk the block whose
// children remain to be encoded (or null). 0, or -1 with *msg.
static int enc_node(const vm_class* classes, uint32_t kind, uint64_t v, db_val* out, dbv_block** blk,
                    const char** msg) {
  *blk = nullptr;
  *out = 0;
  // Handled before the nil test below, since 0 is an ordinary number here.
  if (kind == SCALAR || kind == FLOAT) {
    *out = v;
    return 0;
  }
  if (kind == GCREF || kind >= KS_KIND_COUNT) {
    *msg = MSG_GC;
    return -1;
  }
  if (!v) return 0;
  const obj_header* o = (const obj_header*)v;
  switch (kind) {
  case TEXT:
  case BYTES: {
    // Either object kind is accepted for either field kind. The stored form keeps no trace of
    // which it was; decoding picks the object by the field's kind.
    if (o->kind != OBJ_TEXT && o->kind != OBJ_BYTES) break;
    const text_obj* t = (const text_obj*)o;
    dbv_text* d = ks_dbv_text_new(t->data, t->length);
    if (!d) {
      *msg = MSG_ENC_OOM;
      return -1;
    }
    *out = (db_val)d;
    return 0;
  }
  case OWNED: {
    // A non-negative object kind is the class index used on the next line, so a negative one must
    // be turned away first.
    if (o->kind < 0 || (o->flags & FLAG_GC)) break;
    const vm_class* c = &classes[o->kind];
    dbv_block* b = ks_dbv_block_new(OWNED, c->field_count);
    if (!b) {
      *msg = MSG_ENC_OOM;
      return -1;
    }
    b->cls = (uint32_t)o->kind;
    // Needed before the walk reaches the children, and also by ks_db_val_free if a later child
    // fails. The array belongs to the class and is not freed with the block.
    b->kinds = c->kinds;
    *out = (db_val)b;
    *blk = b;
    return 0;
  }
  case MULTI: {
    if (o->kind != OBJ_MULTI) break;
    const multi_obj* m = (const multi_obj*)o;
    if (m->elem_kind >= KS_KIND_COUNT) break;
    dbv_block* b = ks_dbv_block_new(MULTI, m->count);
    if (!b) {
      *msg = MSG_ENC_OOM;
      return -1;
    }
    b->k1 = m->elem_kind;
    *out = (db_val)b;
    *blk = b;
    return 0;
  }
  case MAP: {
    if (o->kind != OBJ_MAP) break;
    const map_obj* m = (const map_obj*)o;
    if (m->key_kind >= KS_KIND_COUNT || m->val_kind >= KS_KIND_COUNT) break;
    dbv_block* b = ks_dbv_block_new(MAP, m->count);
    if (!b) {
      *msg = MSG_ENC_OOM;
      return -1;
    }
    b->k1 = m->key_kind;
    b->k2 = m->val_kind;
    *out = (db_val)b;
    *blk = b;
    return 0;
  }
  }
  // A value whose object does not fit its kind cannot be stored either.
  *msg = MSG_GC;
  return -1;
}

// Child i of the VM object that block b is being built from.
static uint64_t vm_child(const void* src, const dbv_block* b, uint32_t i) {
  switch (b->kind) {
  case OWNED: return ((const instance_obj*)src)->fields[i];
  case MULTI: return ((const multi_obj*)src)->items[i];
  // Map children alternate key and value: child 4 is the key of entry 2 and child 5 its value.
  // ks_map_slot turns the entry number into its place in the key and value arrays.
  default: {
    const map_obj* m = (const map_obj*)src;
    uint32_t s = (uint32_t)ks_map_slot(m, i / 2);
    return (i & 1) ? m->values[s] : m->keys[s];
  }
  }
}

// Walks depth first, finishing each child block before its next sibling. The caller must look at
// *ok, because a returned 0 is also the encoding of nil and of the number 0.
db_val ks_db_val_encode(const vm_class* classes, uint32_t kind, uint64_t v, int* ok, const char** msg) {
  db_val root;
  dbv_block* blk;
  *ok = 1;
  if (enc_node(classes, kind, v, &root, &blk, msg) != 0) {
    *ok = 0;
    return 0;
  }
  if (!blk) return root;
  walk_stack s = {nullptr, 0, 0};
  if (walk_push(&s, (const void*)v, blk) != 0) goto oom;
  while (s.n) {
    walk_frame* f = &s.f[s.n - 1];
    dbv_block* b = (dbv_block*)f->dst;
    if (f->i == dbv_nvals(b)) {
      s.n--;
      continue;
    }
    // Advanced before the push below, which may move the frames and leave f dangling.
    uint32_t i = f->i++;
    uint64_t cv = vm_child(f->src, b, i);
    dbv_block* cb;
    // The child is hung into its parent as soon as it exists, so the whole partial tree hangs from
    // root and one free on failure reaches it, even a block whose push failed.
    if (enc_node(classes, dbv_kind_at(b, i), cv, &b->vals[i], &cb, msg) != 0) goto fail;
    if (cb && walk_push(&s, (const void*)cv, cb) != 0) goto oom;
  }
  free(s.f);
  return root;
oom:
  *msg = MSG_ENC_OOM;
fail:
  free(s.f);
  ks_db_val_free(kind, root);
  *ok = 0;
  return 0;
}

// ---- decoding onto a shard heap ----

// Slot of child i of the VM object being built for block b.
static uint64_t* vm_child_slot(void* dst, const dbv_block* b, uint32_t i) {
  switch (b->kind) {
  case OWNED: return &((instance_obj*)dst)->fields[i];
  case MULTI: return &((multi_obj*)dst)->items[i];
  default: {
    map_obj* m = (map_obj*)dst;
    // The new map is filled densely, so entry n sits at index n without a lookup: child 7 goes to
    // values[3].
    return (i & 1) ? &m->values[i / 2] : &m->keys[i / 2];
  }
  }
}

// A map record holding count zeroed entries, filled in by the caller and
// indexed afterwards (ks_map_reindex).
static int map_reserve(map_obj* m, uint32_t count) {
  if (count == 0) return 0;
  // The capacity is a power of two and at least 8: 3 entries get 8, 9 entries get 16.
  uint64_t cap = 8;
  while (cap < count) cap *= 2;
  uint64_t* k = (uint64_t*)ks_sys_calloc(cap, sizeof(uint64_t));
  uint64_t* v = k ? (uint64_t*)ks_sys_calloc(cap, sizeof(uint64_t)) : nullptr;
  // v is also null when the keys could not be allocated; free then gets a null pointer and does
  // nothing. The map is touched only once both arrays exist.
  if (!v) {
    free(k);
    return -1;
  }
  m->keys = k;
  m->values = v;
  m->capacity = (uint32_t)cap;
  m->count = count;
  return 0;
}

static int dec_node(shard_runtime* rt, uint32_t kind, db_val v, uint64_t* out, obj_header** obj) {
  *obj = nullptr;
  *out = 0;
  if (!kind_is_block(kind) && kind != TEXT && kind != BYTES) {
    *out = v;
    return 0;
  }
  if (!v) return 0;
  if (kind == TEXT || kind == BYTES) {
    const dbv_text* t = (const dbv_text*)v;
    text_obj* o = kind == TEXT ? ks_str_new(rt, t->data, t->length) : ks_bytes_new(rt, t->data, t->length);
    if (!o) return -1;
    *out = (uint64_t)o;
    return 0;
  }
  const dbv_block* b = (const dbv_block*)v;
  if (b->kind == OWNED) {
    instance_obj* o = ks_obj_new(rt, b->cls);
    if (!o) return -1;
    *out = (uint64_t)o;
    *obj = &o->h;
    return 0;
  }
  if (b->kind == MULTI) {
    multi_obj* m = ks_multi_new(rt, b->k1);
    if (!m) return -1;
    *out = (uint64_t)m;
    *obj = &m->h;
    // Gives the items array its full length first, because the walk writes item i straight into
    // items[i].
    for (uint32_t i = 0; i < b->count; i++)
      if (ks_multi_push(m, 0) != 0) return -1;
    return 0;
  }
  map_obj* m = ks_map_new(rt, b->k1, b->k2);
  if (!m) return -1;
  *out = (uint64_t)m;
  *obj = &m->h;
  // *out is already set, so if this fails the map is still reachable from the root and is released
  // with it.
  return map_reserve(m, b->count);
}

uint64_t ks_val_decode_vm(const ks_db* db, shard_runtime* rt, uint32_t kind, db_val v, int* ok, const char** msg) {
  (void)db;
  uint64_t root;
  obj_header* obj;
  *ok = 1;
  walk_stack s = {nullptr, 0, 0};
  // dec_node zeroes root before anything can fail, so the failure path can test it even when this
  // first call fails.
  if (dec_node(rt, kind, v, &root, &obj) != 0) goto fail;
  if (!obj) return root;
  if (walk_push(&s, (const void*)v, obj) != 0) goto fail;
  while (s.n) {
    walk_frame* f = &s.f[s.n - 1];
    const dbv_block* b = (const dbv_block*)f->src;
    if (f->i == dbv_nvals(b)) {
      // Done only when the last pair is decoded, since a text key is written into the map by its
      // own step of the walk.
      if (b->kind == MAP) ks_map_reindex((map_obj*)f->dst);
      s.n--;
      continue;
    }
    uint32_t i = f->i++;
    obj_header* co;
    db_val cv = b->vals[i];
    if (dec_node(rt, dbv_kind_at(b, i), cv, vm_child_slot(f->dst, b, i), &co) != 0) goto fail;
    if (co && walk_push(&s, (const void*)cv, co) != 0) goto fail;
  }
  free(s.f);
  return root;
fail:
  free(s.f);
  // Maps still waiting for their index are only released, never looked up.
  if (root) ks_drop_kind(rt, kind, root);
  *msg = MSG_DEC_OOM;
  *ok = 0;
  return 0;
}

// ---- cloning ----

static int clone_node(uint32_t kind, db_val v, db_val* out, dbv_block** blk) {
  *blk = nullptr;
  *out = 0;
  if (!v || (!kind_is_block(kind) && kind != TEXT && kind != BYTES)) {
    *out = v;
    return 0;
  }
  if (kind == TEXT || kind == BYTES) {
    const dbv_text* t = (const dbv_text*)v;
    dbv_text* d = ks_dbv_text_new(t->data, t->length);
    if (!d) return -1;
    *out = (db_val)d;
    return 0;
  }
  const dbv_block* b = (const dbv_block*)v;
  dbv_block* d = ks_dbv_block_new(b->kind, b->count);
  if (!d) return -1;
  // All head fields are copied whatever the kind. The kinds array is shared with the source, not
  // duplicated, while link and cursor stay zero.
  d->k1 = b->k1;
  d->k2 = b->k2;
  d->cls = b->cls;
  d->kinds = b->kinds;
  *out = (db_val)d;
  *blk = d;
  return 0;
}

// Only reads the source: the position is kept in the frames, not in the blocks' scratch words. As
// with encoding, *ok separates a failure from a cloned nil.
db_val ks_db_val_clone(const vm_class* classes, uint32_t kind, db_val v, int* ok) {
  (void)classes;
  db_val root;
  dbv_block* blk;
  *ok = 1;
  walk_stack s = {nullptr, 0, 0};
  if (clone_node(kind, v, &root, &blk) != 0) {
    *ok = 0;
    return 0;
  }
  if (!blk) return root;
  if (walk_push(&s, (const void*)v, blk) != 0) goto fail;
  while (s.n) {
    walk_frame* f = &s.f[s.n - 1];
    const dbv_block* b = (const dbv_block*)f->src;
    dbv_block* d = (dbv_block*)f->dst;
    if (f->i == dbv_nvals(b)) {
      s.n--;
      continue;
    }
    uint32_t i = f->i++;
    dbv_block* cb;
    if (clone_node(dbv_kind_at(b, i), b->vals[i], &d->vals[i], &cb) != 0) goto fail;
    if (cb && walk_push(&s, (const void*)b->vals[i], cb) != 0) goto fail;
  }
  free(s.f);
  return root;
fail:
  free(s.f);
  // Frees only the copy. Children not yet reached are still 0 in it, and the source keeps its own
  // blocks and texts.
  ks_db_val_free(kind, root);
  *ok = 0;
  return 0;
}
