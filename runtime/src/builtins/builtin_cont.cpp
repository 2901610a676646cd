// builtin_cont.cpp — The containers family: multis and maps, and the two
// built-ins that read instances (variant_tag, error_record).
#include <stdlib.h>
#include <string.h>

#include "builtin_family.h"
#include "cont.h"
#include "gc.h"
#include "vm.h"

// The stored form of a value put into a slot of kind k: Texts are copied.
// 0 with *out set, or a trap code.
// A container keeps its own copy of a stored Text or Bytes value.
static int store_form(ks_bcall* c, uint32_t k, uint64_t v, uint64_t* out) {
  if ((k == TEXT || k == BYTES) && v) {
    if (k == TEXT && T(v)->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "not a text value");
    if (k == BYTES && T(v)->h.kind != OBJ_BYTES) return fail(c, TRAP_TYPE, "not a bytes value");
    text_obj* t = k == TEXT ? ks_str_new(c->rt, T(v)->data, T(v)->length)
                            : ks_bytes_new(c->rt, T(v)->data, T(v)->length);
    if (!t) return oom(c);
    v = slot(t);
  }
  *out = v;
  return 0;
}

// How `sort` compares two items of a multi.
enum sort_order { SORT_WORD, SORT_CONTENT, SORT_FLOAT };

static sort_order sort_order_of(uint32_t elem_kind) {
  if (elem_kind == TEXT || elem_kind == BYTES) return SORT_CONTENT;
  if (elem_kind == FLOAT) return SORT_FLOAT;
  return SORT_WORD;
}

// The one comparison of `sort`: Texts and Bytes by content, Floats by value
// (every NaN after every number, -0.0 equal to 0.0), every other item as its
// word taken as a signed integer.
static inline int item_gt(sort_order o, uint64_t a, uint64_t b) {
  if (o == SORT_CONTENT) return elem_cmp(T(a), T(b)) > 0;
  if (o == SORT_FLOAT) {
    double x, y;
    memcpy(&x, &a, sizeof x);
    memcpy(&y, &b, sizeof y);
    if (x != x) return y == y;
    return y == y && x > y;
  }
  return (int64_t)a > (int64_t)b;
}

// Stable insertion sort of a short run.
static void insertion_run(uint64_t* v, uint32_t n, sort_order order) {
  for (uint32_t i = 1; i < n; i++) {
    uint64_t x = v[i];
    uint32_t j = i;
    while (j > 0 && item_gt(order, v[j - 1], x)) {
      v[j] = v[j - 1];
      j--;
    }
    v[j] = x;
  }
}

// Sorts n items in place, stably: the same order an insertion sort gives
// (equal items keep their order), in n log n comparisons. Runs of 32 are
// insertion-sorted, then merged bottom-up through a scratch array from the
// system allocator; without one, the whole list is insertion-sorted.
static void sort_items(uint64_t* items, uint32_t n, sort_order order) {
  const uint32_t RUN = 32;
  if (n <= RUN) {
    insertion_run(items, n, order);
    return;
  }
  uint64_t* tmp = (uint64_t*)malloc((size_t)n * sizeof(uint64_t));
  if (!tmp) {
    insertion_run(items, n, order);
    return;
  }
  for (uint32_t i = 0; i < n; i += RUN) insertion_run(items + i, n - i < RUN ? n - i : RUN, order);
  uint64_t* src = items;
  uint64_t* dst = tmp;
  for (uint64_t w = RUN; w < n; w *= 2) {
    for (uint64_t lo = 0; lo < n; lo += 2 * w) {
      uint64_t mid = lo + w < n ? lo + w : n;
      uint64_t hi = lo + 2 * w < n ? lo + 2 * w : n;
      uint64_t i = lo, j = mid, k = lo;
      // Take from the right run only when its head is strictly smaller, so
      // equal items keep their order.
      while (i < mid && j < hi) dst[k++] = item_gt(order, src[i], src[j]) ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    uint64_t* t = src;
    src = dst;
    dst = t;
  }
  if (src != items) memcpy(items, src, (size_t)n * sizeof(uint64_t));
  free(tmp);
}

// A value handed back out of a container while the collector marks: the
// container may already have been scanned and registers are not barriered,
// so a collected instance it is, or that an owned value leads to, is shaded
// now (a GCREF is shaded; a multi, map or owned instance is walked).
static inline void shade_out(shard_runtime* rt, uint32_t k, uint64_t v) {
  if (v && rt->gc.phase == GC_MARKING && (k == GCREF || k == OWNED || k == MULTI || k == MAP))
    ks_gc_scan_root(rt, v);
}

int ks_builtin_cont(ks_bcall* c, uint32_t id) {
  shard_runtime* rt = c->rt;
  switch (id) {
  case BI_MULTI_NEW: {
    multi_obj* m = ks_multi_new(rt, (uint8_t)c->b);
    if (!m) return oom(c);
    SET(slot(m));
    return 0;
  }
  case BI_MULTI_PUSH: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    uint64_t v;
    int rc = store_form(c, m->elem_kind, ARG(1), &v);
    if (rc) return rc;
    if (ks_multi_push(m, v) != 0) {
      if (v != ARG(1)) ks_str_free(rt, (text_obj*)v);
      return oom(c);
    }
    SET(0);
    return 0;
  }
  case BI_MULTI_GET: {
    NEED(ARG(0), OBJ_MULTI);
    uint64_t v;
    if (ks_multi_get((const multi_obj*)ARG(0), ARG(1), &v) != 0) return fail(c, TRAP_TYPE, "multi index out of range");
    SET(v);
    return 0;
  }
  case BI_COUNT: {
    const obj_header* o = (const obj_header*)ARG(0);
    if (!o || (o->kind != OBJ_MULTI && o->kind != OBJ_MAP)) return fail(c, TRAP_TYPE, "count of a non-container");
    SET(o->kind == OBJ_MULTI ? ((const multi_obj*)o)->count : ((const map_obj*)o)->count);
    return 0;
  }
  case BI_LATEST: {
    NEED(ARG(0), OBJ_MULTI);
    const multi_obj* m = (const multi_obj*)ARG(0);
    if (!m->count) return fail(c, TRAP_TYPE, "latest of an empty multi");
    SET(m->items[m->count - 1]);
    return 0;
  }
  case BI_MAP_NEW: {
    map_obj* m = ks_map_new(rt, (uint8_t)KS_ELEM_KEY(c->b), (uint8_t)KS_ELEM_VAL(c->b));
    if (!m) return oom(c);
    SET(slot(m));
    return 0;
  }
  case BI_MAP_SET: {
    NEED(ARG(0), OBJ_MAP);
    map_obj* m = (map_obj*)ARG(0);
    const uint32_t kk = m->key_kind;
    const int copied = (kk == TEXT || kk == BYTES) && ARG(1);
    if (copied && T(ARG(1))->h.kind != (kk == TEXT ? OBJ_TEXT : OBJ_BYTES))
      return fail(c, TRAP_TYPE, kk == TEXT ? "not a text value" : "not a bytes value");
    uint64_t v, old;
    int rc = store_form(c, m->val_kind, ARG(2), &v);
    if (rc) return rc;
    // The key goes in as lent: a key already there keeps its stored copy,
    // and only a new entry (the last slot) gets a copy of its own.
    int r = ks_map_set(m, ARG(1), v, &old);
    if (r < 0) {
      if (v != ARG(2)) ks_str_free(rt, (text_obj*)v);
      return oom(c);
    }
    if (r == 1) {
      if (old != v) ks_drop_kind(rt, m->val_kind, old);
    } else if (copied) {
      uint64_t k;
      if (store_form(c, kk, ARG(1), &k) != 0) {
        uint64_t gone_k, gone_v;
        ks_map_remove(m, ARG(1), &gone_k, &gone_v);
        if (v != ARG(2)) ks_str_free(rt, (text_obj*)v);
        return oom(c);
      }
      m->keys[m->used - 1] = k;
    }
    SET(0);
    return 0;
  }
  case BI_MAP_GET:
  case BI_MAP_GET_OR_ZERO: {
    NEED(ARG(0), OBJ_MAP);
    uint64_t v;
    if (ks_map_get((const map_obj*)ARG(0), ARG(1), &v) != 0) {
      if (id == BI_MAP_GET) return fail(c, TRAP_MISSING_KEY, "missing map key");
      v = 0;
    }
    SET(v);
    return 0;
  }
  case BI_MAP_HAS: {
    NEED(ARG(0), OBJ_MAP);
    SET(ks_map_has((const map_obj*)ARG(0), ARG(1)));
    return 0;
  }
  case BI_VARIANT_TAG: {
    const obj_header* o = (const obj_header*)ARG(0);
    if (!o) return fail(c, TRAP_TYPE, "null receiver");
    if (o->kind < 0) return fail(c, TRAP_TYPE, "variant tag of a native value");
    SET(o->kind);
    return 0;
  }
  case BI_ERROR_RECORD: {
    instance_obj* o = (instance_obj*)ARG(0);
    if (!o) return fail(c, TRAP_TYPE, "null error record");
    if (o->h.kind < 0 || rt->classes[o->h.kind].field_count < 4)
      return fail(c, TRAP_TYPE, "error record is not a 4-field class");
    const trap_record* tr = &c->sh->current->trap;
    text_obj* name = ks_str_new(rt, tr->method_name, strlen(tr->method_name));
    text_obj* text = name ? ks_str_new(rt, tr->message, strlen(tr->message)) : nullptr;
    if (!text) {
      ks_str_free(rt, name);
      return oom(c);
    }
    o->fields[0] = (uint64_t)(int64_t)tr->code;
    o->fields[1] = (uint64_t)(int64_t)tr->line;
    o->fields[2] = slot(name);
    o->fields[3] = slot(text);
    SET(slot(o));
    return 0;
  }
  case BI_SLICE: {
    NEED(ARG(0), OBJ_MULTI);
    const multi_obj* m = (const multi_obj*)ARG(0);
    // Items that are words (Int, Bool, Float) are copied as they are, Texts
    // and Bytes as new copies; items that own more cannot be sliced.
    const uint32_t ek = m->elem_kind;
    const int copied = ek == TEXT || ek == BYTES;
    if (!copied && ek != SCALAR && ek != FLOAT)
      return fail(c, TRAP_TYPE, "`slice` needs a `multi Text` or a `multi` of scalars");
    int64_t from = (int64_t)ARG(1), to = (int64_t)ARG(2);
    if (from < 0) from = 0;
    if (to >= (int64_t)m->count) to = m->count;
    multi_obj* r = ks_multi_new(rt, m->elem_kind);
    if (!r) return oom(c);
    for (int64_t i = from; i < to; i++) {
      uint64_t v = m->items[i];
      int bad;
      if (copied && v) bad = ks_bi_push_copy(rt, r, T(v)->h.kind, T(v)->data, T(v)->length);
      else bad = ks_multi_push(r, v);
      if (bad) {
        ks_drop_obj(rt, &r->h);
        return oom(c);
      }
    }
    SET(slot(r));
    return 0;
  }
  case BI_POP:
  case BI_SHIFT: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    if (!m->count) return fail(c, TRAP_TYPE, id == BI_POP ? "`pop` on an empty multi" : "`shift` on an empty multi");
    uint64_t v;
    if (id == BI_POP) {
      v = m->items[--m->count];
    } else {
      v = m->items[0];
      memmove(m->items, m->items + 1, (size_t)(m->count - 1) * sizeof(uint64_t));
      m->count--;
    }
    shade_out(rt, m->elem_kind, v);
    SET(v);
    return 0;
  }
  case BI_SORT: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    sort_items(m->items, m->count, sort_order_of(m->elem_kind));
    SET(0);
    return 0;
  }
  case BI_REVERSE: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    for (uint32_t i = 0, j = m->count; i + 1 < j; i++, j--) {
      uint64_t t = m->items[i];
      m->items[i] = m->items[j - 1];
      m->items[j - 1] = t;
    }
    SET(0);
    return 0;
  }
  case BI_REMOVE: {
    NEED(ARG(0), OBJ_MAP);
    map_obj* m = (map_obj*)ARG(0);
    uint64_t k, v;
    int r = ks_map_remove(m, ARG(1), &k, &v);
    if (r) {
      ks_drop_kind(rt, m->key_kind, k);
      ks_drop_kind(rt, m->val_kind, v);
    }
    SET(r);
    return 0;
  }
  case BI_KEY_AT:
  case BI_VAL_AT: {
    NEED(ARG(0), OBJ_MAP);
    const map_obj* m = (const map_obj*)ARG(0);
    int64_t s = ks_map_slot(m, ARG(1));
    if (s < 0) return fail(c, TRAP_TYPE, "map slot out of range");
    SET(id == BI_KEY_AT ? m->keys[s] : m->values[s]);
    return 0;
  }
  case BI_MAP_TAKE: {
    // The value moves to the caller: its slot is left 0 (what a release
    // and a scan read as nothing), the key stays. The compiler calls this
    // only on a map it releases next, so no program reads the 0.
    NEED(ARG(0), OBJ_MAP);
    map_obj* m = (map_obj*)ARG(0);
    int64_t s = ks_map_find(m, ARG(1));
    uint64_t v = 0;
    if (s >= 0) {
      v = m->values[s];
      m->values[s] = 0;
      shade_out(rt, m->val_kind, v);
    }
    SET(v);
    return 0;
  }
  case BI_MULTI_SET: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    if (ARG(1) >= m->count) return fail(c, TRAP_TYPE, "multi index out of range");
    uint64_t v;
    int rc = store_form(c, m->elem_kind, ARG(2), &v);
    if (rc) return rc;
    uint64_t old = m->items[ARG(1)];
    m->items[ARG(1)] = v;
    if (m->elem_kind == TEXT || m->elem_kind == BYTES) {
      // The replaced Text or Bytes may be the value of a following multi_set
      // (a swap): it dies one call later, after that call has made its copy.
      ks_drop_kind(rt, TEXT, c->sh->deferred_text);
      c->sh->deferred_text = old;
    } else if (old != v) {
      ks_drop_kind(rt, m->elem_kind, old);
    }
    SET(0);
    return 0;
  }
  }
  return fail(c, TRAP_BAD_CALL, "unknown builtin");
}
