// obj.cpp — The arena, texts and bytes, instances and the runtime context.
#include "obj.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "config.h"
#include "gc.h"
#include "ks_image.h"
#include "loader.h"

// ---- system allocator ----

#ifdef KS_DEBUG
long ks_debug_fail_alloc = 0;

static int debug_fail_now(void) {
  if (ks_debug_fail_alloc <= 0) return 0;
  return --ks_debug_fail_alloc == 0;
}

#ifdef KS_FUZZ_BUDGET
// The fuzz build's run budget (vm.cpp) also pays for memory: one unit per
// KiB asked of the system allocator, so a loop over large values ends soon.
extern int64_t ks_fuzz_budget;
static void fuzz_charge(size_t n) { ks_fuzz_budget -= (int64_t)(n >> 10); }
#else
static void fuzz_charge(size_t) {}
#endif

void* ks_sys_malloc(size_t n) {
  fuzz_charge(n);
  return debug_fail_now() ? nullptr : malloc(n);
}
void* ks_sys_calloc(size_t n, size_t size) {
  fuzz_charge(n * size);
  return debug_fail_now() ? nullptr : calloc(n, size);
}
void* ks_sys_realloc(void* p, size_t n) {
  fuzz_charge(n);
  return debug_fail_now() ? nullptr : realloc(p, n);
}
#endif

// ---- arena ----

void ks_advise_huge(void* p, size_t n) {
  const uintptr_t huge = (uintptr_t)2 << 20;
  uintptr_t lo = ((uintptr_t)p + huge - 1) & ~(huge - 1);
  uintptr_t hi = ((uintptr_t)p + n) & ~(huge - 1);
  if (hi > lo) madvise((void*)lo, hi - lo, MADV_HUGEPAGE);
}

// Size class of a request: 0 counts as 16, else rounded up to 16.
static inline size_t round16(size_t n) { return n == 0 ? 16 : (n + 15) & ~(size_t)15; }

#ifdef KS_DEBUG
// Debug blocks: each arena block is its own malloc block behind a hidden
// 16-byte prefix that links it into debug_live, so destroy can return what
// is still live and the sanitizer sees every block's true extent.
struct debug_prefix {
  debug_prefix* prev;
  debug_prefix* next;
};
#define KS_POISON_BYTE 0xDB

static void* debug_block_new(ks_arena* a, size_t size) {
  debug_prefix* p = (debug_prefix*)ks_sys_malloc(sizeof(debug_prefix) + size);
  if (!p) return nullptr;
  p->prev = nullptr;
  p->next = (debug_prefix*)a->debug_live;
  if (p->next) p->next->prev = p;
  a->debug_live = p;
  return p + 1;
}

static void debug_block_free(ks_arena* a, void* block, size_t size) {
  debug_prefix* p = (debug_prefix*)block - 1;
  if (p->prev) p->prev->next = p->next;
  else a->debug_live = p->next;
  if (p->next) p->next->prev = p->prev;
  memset(block, KS_POISON_BYTE, size);
  free(p);
}
#endif

int ks_arena_init(ks_arena* a, size_t size) {
  memset(a, 0, sizeof *a);
  if (size == 0) size = 1;
#ifdef KS_DEBUG
  a->base = nullptr;
#else
  // Address space only: pages are committed as the bump pointer reaches
  // them, so a large KS_HEAP_MB costs nothing until it is used.
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return -1;
  a->base = (uint8_t*)m;
  ks_advise_huge(a->base, size);
#endif
  a->size = size;
  return 0;
}

#ifdef KS_DEBUG
size_t ks_arena_debug_live(const ks_arena* a, const obj_header** out, size_t max) {
  size_t n = 0;
  for (const debug_prefix* p = (const debug_prefix*)a->debug_live; p; p = p->next, n++)
    if (n < max) out[n] = (const obj_header*)(p + 1);
  return n;
}
#endif

void ks_arena_destroy(ks_arena* a) {
#ifdef KS_DEBUG
  debug_prefix* p = (debug_prefix*)a->debug_live;
  while (p) {
    debug_prefix* next = p->next;
    free(p);
    p = next;
  }
#endif
  if (a->base) munmap(a->base, a->size);
  memset(a, 0, sizeof *a);
}

void* ks_arena_alloc_other(ks_arena* a, size_t n) {
  if (n > SIZE_MAX - 32) return nullptr;  // rounding (and the debug prefix) must not wrap
  size_t size = round16(n);
  if (n > KS_ARENA_MAX || size > KS_ARENA_MAX) {
#ifdef KS_DEBUG
    return debug_block_new(a, size);
#else
    return ks_sys_malloc(size);
#endif
  }
#ifdef KS_DEBUG
  // Same accounting as the plain build: a free-list hit, then the bump.
  size_t k = size / 16 - 1;
  if (a->debug_free[k]) {
    void* b = debug_block_new(a, size);
    if (b) a->debug_free[k]--;
    return b;
  }
  if (size > a->size - a->bump) return nullptr;
  void* b = debug_block_new(a, size);
  if (b) a->bump += size;
  return b;
#else
  return ks_arena_take(a, size);
#endif
}

void ks_arena_free_other(ks_arena* a, void* block, size_t n) {
  if (!block) return;
  size_t size = round16(n);
  if (n > KS_ARENA_MAX || size > KS_ARENA_MAX) {
#ifdef KS_DEBUG
    debug_block_free(a, block, size);
#else
    free(block);
#endif
    return;
  }
#ifdef KS_DEBUG
  debug_block_free(a, block, size);
  a->debug_free[size / 16 - 1]++;
#else
  ks_arena_give(a, block, size);
#endif
}

// ---- runtime context ----

// The whole of s is a decimal number (at least one digit) that fits 64 bits.
// A field of kind k with field class fc and element kinds fe qualifies a
// class for reaches_gc, given the classes marked so far.
static int field_reaches(const shard_runtime* rt, uint8_t k, uint32_t fc, uint32_t fe) {
  if (k == GCREF) return 1;
  if (k == MULTI || k == MAP) {
    if ((fe & ~KS_ELEM_NULLABLE) == GCREF) return 1;
    k = OWNED;
  }
  if (k == OWNED) return fc >= rt->class_count || rt->reaches_gc[fc];
  return 0;
}

static void compute_reaches_gc(shard_runtime* rt) {
  if (rt->class_count == 0) return;
  rt->reaches_gc = (uint8_t*)ks_sys_calloc(rt->class_count, 1);
  if (!rt->reaches_gc) return;  // absent table: every class counts as reaching
  for (int changed = 1; changed;) {
    changed = 0;
    for (uint32_t c = 0; c < rt->class_count; c++) {
      if (rt->reaches_gc[c]) continue;
      const vm_class* cl = &rt->classes[c];
      for (uint32_t f = 0; f < cl->field_count; f++) {
        if (field_reaches(rt, cl->kinds[f], cl->field_class[f], cl->field_elem[f])) {
          rt->reaches_gc[c] = 1;
          changed = 1;
          break;
        }
      }
    }
  }
}

// The kind table: each class's field count, free list, collector flag and
// whether its fields own nothing; zero for the native kinds. 0, or -1 when
// it cannot be had.
static int compute_kinds(shard_runtime* rt) {
  rt->kind_block = (ks_kind_info*)ks_sys_calloc((size_t)rt->class_count + KS_NATIVE_KINDS, sizeof(ks_kind_info));
  if (!rt->kind_block) return -1;
  for (uint32_t c = 0; c < rt->class_count; c++) {
    const vm_class* cl = &rt->classes[c];
    ks_kind_info* ki = &rt->kind_block[KS_NATIVE_KINDS + c];
    ki->field_count = cl->field_count;
    ki->list = KS_NO_LIST;
#ifndef KS_DEBUG
    const size_t size = ks_instance_size(cl->field_count);
    if (size <= KS_ARENA_MAX) ki->list = (uint8_t)(round16(size) / 16 - 1);
#endif
    ki->gc = (cl->flags & CLASS_GC) != 0;
    ki->plain = 1;
    for (uint32_t f = 0; f < cl->field_count && ki->plain; f++) ki->plain = !ks_kind_released(cl->kinds[f]);
  }
  rt->kinds = rt->kind_block + KS_NATIVE_KINDS;
  return 0;
}

int ks_rt_setup(shard_runtime* rt, size_t heap_bytes, const vm_class* classes, uint32_t class_count,
                const ks_gc_config* gc) {
  memset(rt, 0, sizeof *rt);
  if (ks_arena_init(&rt->arena, heap_bytes) != 0) return -1;
  rt->classes = classes;
  rt->class_count = class_count;
  rt->out = stdout;
  rt->gc.budget = gc->budget;
  ks_gc_set_goal(rt, gc->goal);
  rt->gc.trace = gc->trace;
  if (rt->arena.base) {
    // Address space only, like the region: pages are committed as tracked
    // instances reach them. Without it the collector walks its list instead.
    size_t n = (rt->arena.size / (16 * 64) + 1) * sizeof(uint64_t);
    void* m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m != MAP_FAILED) {
      rt->gc.starts = (uint64_t*)m;
      rt->gc.starts_bytes = n;
      rt->gc.starts_span = rt->arena.size;
    }
  }
  compute_reaches_gc(rt);
  if (compute_kinds(rt) != 0) {
    ks_rt_destroy(rt);
    return -1;
  }
  return 0;
}

int ks_rt_init(shard_runtime* rt, size_t heap_bytes, const vm_class* classes, uint32_t class_count) {
  ks_gc_config gc;
  ks_config_read_gc(&gc);
  return ks_rt_setup(rt, heap_bytes, classes, class_count, &gc);
}

void ks_rt_destroy(shard_runtime* rt) {
  ks_gc_free_all(rt);  // every tracked instance and what it owns
  free(rt->gc.stack);
  free(rt->reaches_gc);
  free(rt->kind_block);
  if (rt->gc.starts) munmap(rt->gc.starts, rt->gc.starts_bytes);
  ks_arena_destroy(&rt->arena);
  memset(rt, 0, sizeof *rt);
}

// ---- instances ----

instance_obj* ks_obj_new(shard_runtime* rt, uint32_t c) { return ks_obj_new_inline(rt, c); }

// ---- texts and bytes ----

static text_obj* text_alloc(shard_runtime* rt, int32_t kind, size_t len) {
  if (len > UINT32_MAX) return nullptr;
  text_obj* t = (text_obj*)ks_arena_alloc(&rt->arena, len + KS_TEXT_OVERHEAD);
  if (!t) return nullptr;
  memset(&t->h, 0, sizeof t->h);
  t->h.kind = kind;
  t->h.owner_shard = rt->shard;
  t->length = (uint32_t)len;
  return t;
}

// memcpy for the few bytes most texts hold, without the call: every load
// and store stays inside the n bytes (overlapping for lengths between
// powers of two).
template <class W>
static inline void copy_ends(uint8_t* d, const uint8_t* s, size_t n) {  // sizeof(W) <= n <= 2 sizeof(W)
  W a, b;
  memcpy(&a, s, sizeof a);
  memcpy(&b, s + n - sizeof b, sizeof b);
  memcpy(d, &a, sizeof a);
  memcpy(d + n - sizeof b, &b, sizeof b);
}

static inline void copy_bytes(uint8_t* d, const uint8_t* s, size_t n) {
  if (n > 16) {
    memcpy(d, s, n);
  } else if (n >= 8) {
    copy_ends<uint64_t>(d, s, n);
  } else if (n >= 4) {
    copy_ends<uint32_t>(d, s, n);
  } else if (n) {
    const uint8_t a = s[0], m = s[n >> 1], z = s[n - 1];
    d[0] = a;
    d[n >> 1] = m;
    d[n - 1] = z;
  }
}

text_obj* ks_str_alloc(shard_runtime* rt, size_t len) { return text_alloc(rt, OBJ_TEXT, len); }
text_obj* ks_bytes_alloc(shard_runtime* rt, size_t len) { return text_alloc(rt, OBJ_BYTES, len); }

text_obj* ks_str_new(shard_runtime* rt, const void* bytes, size_t len) {
  text_obj* t = text_alloc(rt, OBJ_TEXT, len);
  if (t) copy_bytes(t->data, (const uint8_t*)bytes, len);
  return t;
}

text_obj* ks_bytes_new(shard_runtime* rt, const void* bytes, size_t len) {
  text_obj* t = text_alloc(rt, OBJ_BYTES, len);
  if (t) copy_bytes(t->data, (const uint8_t*)bytes, len);
  return t;
}

text_obj* ks_str_concat(shard_runtime* rt, const text_obj* a, const text_obj* b) {
  uint64_t len = (uint64_t)a->length + b->length;
  if (len > UINT32_MAX) return nullptr;
  text_obj* t = text_alloc(rt, OBJ_TEXT, (size_t)len);
  if (!t) return nullptr;
  copy_bytes(t->data, a->data, a->length);
  copy_bytes(t->data + a->length, b->data, b->length);
  return t;
}

int ks_str_eq(const text_obj* a, const text_obj* b) {
  return a->length == b->length && (a->length == 0 || memcmp(a->data, b->data, a->length) == 0);
}

void ks_str_free(shard_runtime* rt, text_obj* t) {
  if (!t || (t->h.flags & FLAG_STATIC)) return;
  ks_arena_free(&rt->arena, t, (size_t)t->length + KS_TEXT_OVERHEAD);
}
