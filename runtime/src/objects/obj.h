// obj.h — Heap objects of the VM, the per-shard arena they come from, and
// shard_runtime, the per-shard context that owns the arena, the class table,
// the collector's state and the output stream. Containers are cont.h, borrow
// counters borrow.h, releasing objects and the collector gc.h.
//
// Every value lives in a 64-bit slot: SCALAR and FLOAT inline, every other
// kind a pointer to an object below, 0 for nil. All objects start with the
// 16-byte obj_header. Block sizes are never stored in a block: every release
// names the size it was allocated with (field count, text length, fixed
// record size), which keeps headers at 16 bytes.
//
// The arena is a bump region with 64 exact-size free lists (16..1024 bytes);
// larger blocks go to the system allocator. With KS_DEBUG (the sanitizer
// tree) every arena block is its own malloc block, poisoned and really freed
// on release, so use-after-free is caught instead of hidden by a free list;
// the success or failure of each request is the same as in the plain build.
//
// Everything here belongs to one shard's thread: no locks, no atomics.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

struct vm_class;  // loader.h
struct ks_db;     // the table store (shard 0 only)
struct ks_wal;    // the write-ahead log (shard 0 only)
struct ks_gc_config;  // the collector's settings (config.h)

// obj_header.kind of native objects; 0 or more is a class index.
enum {
  OBJ_MULTI = -2,
  OBJ_MAP = -3,
  OBJ_TEXT = -4,
  OBJ_BYTES = -5,
};
// Entries of shard_runtime.kinds below index 0, one per native kind and
// some to spare.
enum { KS_NATIVE_KINDS = 8 };
static_assert(OBJ_BYTES >= -KS_NATIVE_KINDS, "every native kind has a kind entry");

// obj_header.flags bits.
enum {
  FLAG_GC = 1,      // instance tracked by the collector (link is gc_next)
  FLAG_STATIC = 4,  // image constant text: never freed by any release
  FLAG_GRAY = 8,    // on the mark stack
  FLAG_BLACK = 16,  // marked in the current cycle
};

struct obj_header {
  int32_t kind;          // class index, or OBJ_*
  uint16_t owner_shard;  // shard whose arena holds the object (0 for static texts)
  uint8_t flags;         // FLAG_*
  uint8_t spare;         // 0
  // Untracked object: `borrows` (0 free, n > 0 shared by n, -1 exclusive).
  // FLAG_GC instance: `gc_next`, the next object on the tracked list; its
  // borrow operations succeed without touching this word (borrow.h).
  union {
    int32_t borrows;
    obj_header* gc_next;
  };
};

// Text (kind OBJ_TEXT) and Bytes (kind OBJ_BYTES): length bytes of content,
// not terminated, may hold NUL. Block size length + KS_TEXT_OVERHEAD.
struct text_obj {
  obj_header h;
  uint32_t length;
  uint8_t data[];
};
#define KS_TEXT_OVERHEAD 24u  // header, length, four spare bytes

// Instance of class `h.kind`: one slot per field, in field order.
// Block size 16 + 8 x field count.
struct instance_obj {
  obj_header h;
  uint64_t fields[];
};

// Sizing of one arena region and its blocks.
#define KS_ARENA_CLASSES 64
#define KS_ARENA_MAX 1024u  // largest block served from the region

// One shard's arena. base is owned (null with KS_DEBUG, where blocks are
// separate malloc blocks listed through debug_live).
struct ks_arena {
  uint8_t* base;       // owned region of `size` bytes; never grows
  size_t size;         // region length
  size_t bump;         // offset of the first byte never handed out
  void* free_lists[KS_ARENA_CLASSES];  // list k-1: freed blocks of 16 x k bytes; first word links
#ifdef KS_DEBUG
  size_t debug_free[KS_ARENA_CLASSES];  // how many blocks each list would hold
  void* debug_live;                     // owned: every live debug block (hidden prefix links)
#endif
};

// Collector phases.
enum { GC_IDLE = 0, GC_MARKING = 1, GC_SWEEPING = 2 };

// Collector state of one shard; used by gc.cpp. Defaults: goal 262,144,
// budget 64 (or KS_GC_GOAL / KS_GC_BUDGET), trace off (KS_GC_TRACE).
//
// Heap growth: a cycle is due when the tracked bytes allocated since the
// last one reach the goal and also the bytes that survived it (live_goal),
// so the tracked heap grows to about twice what is live before the next
// cycle and the work per cycle stays proportional to the allocation it
// pays for. live_goal is capped at half the region the bump pointer has not
// reached yet, so a big live heap still leaves room to finish a cycle. A
// goal of 0 (tests) makes every safepoint start a cycle.
struct gc_state {
  obj_header* tracked;       // head of the tracked list (newest first), linked by gc_next
  size_t tracked_count;      // length of the tracked list
  obj_header** stack;        // owned mark stack of gray objects (system allocator)
  size_t stack_len, stack_cap;
  int overflow;              // 1 when the stack could not grow this cycle
  int phase;                 // GC_*
  obj_header** sweep;        // link through which the next object to sweep is reached; null when idle
  size_t tracked_bytes;      // bytes of tracked instances allocated since the last cycle ended
  size_t heap_bytes;         // bytes of every tracked instance on the list
  size_t goal;               // tracked bytes that make a cycle due
  size_t live_goal;          // and the bytes that survived the last cycle (capped, see above)
  size_t trigger;            // the interpreter's one test (gc.h): 0 while a cycle runs, else what tracked_bytes must reach
  size_t budget;             // work units per slice
  int trace;                 // 1: one trace line per slice on standard error
  size_t trace_steps;        // slices traced so far
  // Which arena addresses hold a tracked instance, so that a register value
  // can be told to be one without walking the tracked list: bit i of starts
  // is set while a tracked instance begins at byte 16 x i of the region.
  // Owned mapping of starts_bytes (null without a region or the mapping),
  // covering the first starts_span bytes of the region (its size, or 0
  // without the map); tracked instances outside the span (large ones, or
  // all of them without the map) are counted in `outside` instead.
  uint64_t* starts;
  size_t starts_bytes;
  size_t starts_span;
  size_t outside;
};

// What field access, NEW and the drop of an instance read about one kind,
// in one entry. A native kind's entry is all zero, so one compare of
// field_count rejects a field of a native object or out of range, and no
// native value is plain.
struct ks_kind_info {
  uint32_t field_count;      // a class's field count
  // The arena free list (ks_arena_take_list) of the class's instance block,
  // or KS_NO_LIST: a block too large for the lists, or the debug build,
  // where every block is the system allocator's.
  uint8_t list;
  uint8_t gc;                // 1: a CLASS_GC class (its instances are tracked)
  uint8_t plain;             // 1: a class with no field of a kind a release gives back (ks_kind_released)
  uint8_t spare;
};
enum { KS_NO_LIST = 0xFF };

// The per-shard runtime context.
struct shard_runtime {
  uint16_t shard;                  // stamped into owner_shard of every object allocated here
  ks_arena arena;
  const vm_class* classes;         // borrowed: the loaded module's class table
  uint32_t class_count;
  gc_state gc;
  uint8_t* reaches_gc;             // owned, one byte per class (1: can lead to tracked objects); null = every class counts as reaching
  // Indexed by any object's kind (ks_kind_info). Points KS_NATIVE_KINDS
  // entries into kind_block (owned).
  const ks_kind_info* kinds;
  ks_kind_info* kind_block;
  FILE* out;                       // borrowed: output of print and its kin (standard output)
  ks_db* db;                       // borrowed: table store, shard 0 only
  ks_wal* wal;                     // borrowed: log, shard 0 only, when a data directory is set
  // Set by the layer that runs shards: called by a release that meets an
  // object another shard allocated, to send it home. Null: such an object
  // cannot exist (one shard) and is left alone.
  void (*free_hook)(shard_runtime* rt, obj_header* o);
};

// System allocator of the arena's region and large blocks, texts' static
// copies, container arrays and the loader. With KS_DEBUG a test can make the
// n-th following allocation fail: ks_debug_fail_alloc = n (it resets to 0
// when it fires). Tests set it on one thread; other threads only read 0.
#ifdef KS_DEBUG
extern long ks_debug_fail_alloc;
void* ks_sys_malloc(size_t n);
void* ks_sys_calloc(size_t n, size_t size);
void* ks_sys_realloc(void* p, size_t n);
#else
static inline void* ks_sys_malloc(size_t n) { return malloc(n); }
static inline void* ks_sys_calloc(size_t n, size_t size) { return calloc(n, size); }
static inline void* ks_sys_realloc(void* p, size_t n) { return realloc(p, n); }
#endif

// Asks the kernel to back the 2 MiB-aligned part of [p, p + n) with huge
// pages (fewer page faults and TLB misses on big heaps and tables); a hint.
void ks_advise_huge(void* p, size_t n);

// Arena. init: region of `size` bytes (at least 1) -> 0 / -1.
int ks_arena_init(ks_arena* a, size_t size);
void ks_arena_destroy(ks_arena* a);
// A block of n bytes rounded up to 16 (0 counts as 16), or null when the
// region is used up (blocks of other sizes are not reused) or the system
// allocator fails for blocks above 1024 bytes.
static inline void* ks_arena_alloc(ks_arena* a, size_t n);
// Returns a block; n must be the size it was allocated with. Null is ignored.
static inline void ks_arena_free(ks_arena* a, void* block, size_t n);
// The same for the requests the inline paths below leave out: 0 bytes,
// large blocks, and every request of the debug build.
void* ks_arena_alloc_other(ks_arena* a, size_t n);
void ks_arena_free_other(ks_arena* a, void* block, size_t n);

#ifndef KS_DEBUG
// A block of 16 x (k + 1) bytes (k < KS_ARENA_CLASSES) from free list k,
// else from the bump region; null when the region is used up.
static inline void* ks_arena_take_list(ks_arena* a, uint32_t k) {
  void** list = &a->free_lists[k];
  if (void* head = *list) {
    *list = *(void**)head;
    return head;
  }
  const size_t size = 16 * ((size_t)k + 1);
  if (size > a->size - a->bump) return nullptr;
  void* b = a->base + a->bump;
  a->bump += size;
  return b;
}
// Puts such a block on free list k.
static inline void ks_arena_give_list(ks_arena* a, void* block, uint32_t k) {
  void** list = &a->free_lists[k];
  *(void**)block = *list;
  *list = block;
}
// The same by the block's size (a multiple of 16, 16..1024).
static inline void* ks_arena_take(ks_arena* a, size_t size) { return ks_arena_take_list(a, (uint32_t)(size / 16 - 1)); }
static inline void ks_arena_give(ks_arena* a, void* block, size_t size) {
  ks_arena_give_list(a, block, (uint32_t)(size / 16 - 1));
}
#endif

// A request of 1..1024 bytes is a free-list pop or a bump, inline: every
// NEW and text goes through here.
static inline void* ks_arena_alloc(ks_arena* a, size_t n) {
#ifndef KS_DEBUG
  if (n - 1 < KS_ARENA_MAX) return ks_arena_take(a, (n + 15) & ~(size_t)15);
#endif
  return ks_arena_alloc_other(a, n);
}

static inline void ks_arena_free(ks_arena* a, void* block, size_t n) {
#ifndef KS_DEBUG
  if (block && n - 1 < KS_ARENA_MAX) {
    ks_arena_give(a, block, (n + 15) & ~(size_t)15);
    return;
  }
#endif
  ks_arena_free_other(a, block, n);
}

#ifdef KS_DEBUG
// How many blocks of the arena are live (every arena block begins with an
// obj_header); the newest `max` of them go to out[0..max).
size_t ks_arena_debug_live(const ks_arena* a, const obj_header** out, size_t max);
#endif

// Runtime. setup clears the record (shard 0, no free hook), obtains the
// arena, takes the collector's settings and computes reaches_gc. -1 only
// when the region cannot be had. init is setup with the settings read from
// KS_GC_BUDGET / KS_GC_GOAL / KS_GC_TRACE now (hosts without a start-up).
int ks_rt_setup(shard_runtime* rt, size_t heap_bytes, const vm_class* classes, uint32_t class_count,
                const ks_gc_config* gc);
int ks_rt_init(shard_runtime* rt, size_t heap_bytes, const vm_class* classes, uint32_t class_count);
// Releases every tracked object and what it owns, the mark stack, reaches_gc and
// the arena, and clears the record.
void ks_rt_destroy(shard_runtime* rt);

// New zeroed instance of class c (trusted index), or null. CLASS_GC classes
// get FLAG_GC (| FLAG_BLACK while a cycle runs) and are tracked. The same
// as ks_obj_new_inline (gc.h), out of line.
instance_obj* ks_obj_new(shard_runtime* rt, uint32_t c);
// Size in bytes of an instance block with n fields.
static inline size_t ks_instance_size(uint32_t n) { return 16 + 8 * (size_t)n; }

// Texts and Bytes of len bytes (null when len exceeds 32 bits or memory is
// exhausted). _alloc leaves the content uninitialised; _new copies it.
text_obj* ks_str_alloc(shard_runtime* rt, size_t len);
text_obj* ks_str_new(shard_runtime* rt, const void* bytes, size_t len);
text_obj* ks_bytes_alloc(shard_runtime* rt, size_t len);
text_obj* ks_bytes_new(shard_runtime* rt, const void* bytes, size_t len);
// New Text a followed by b (never one of the inputs); null when the length
// does not fit 32 bits or memory is exhausted. Both must be non-null texts.
text_obj* ks_str_concat(shard_runtime* rt, const text_obj* a, const text_obj* b);
// 1 when a and b have the same length and bytes. Both non-null.
int ks_str_eq(const text_obj* a, const text_obj* b);
// Returns a Text or Bytes block to this shard's arena; null and static texts
// are left alone. The caller has checked that t is this shard's or static.
void ks_str_free(shard_runtime* rt, text_obj* t);

// A static text (FLAG_STATIC, owner 0) from the system allocator, for image
// constants; freed only with ks_static_text_free. Null when malloc fails.
text_obj* ks_static_text_new(const void* bytes, size_t len);
void ks_static_text_free(text_obj* t);
