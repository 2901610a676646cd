// gc.h — Releasing values and the incremental collector of one shard.
//
// Owned values are released where the compiler put a drop, by the drop masks
// of unwound frames, and together with the container or instance that owns
// them. Instances of CLASS_GC classes are never released that way: the
// shard's incremental mark-and-sweep collector frees them when unreachable
// (a drop of one does nothing).
//
// Nothing here recurses on the C stack: a release threads the dying objects
// through their own header link words (no allocation), and marking walks
// owned structures with an explicit stack that, like the mark stack, falls
// back to "everything survives this cycle" when it cannot grow.
//
// Roots are given by the interpreter (vm.h) at the start of a cycle; the
// tracked list is whitened then, so objects allocated during the previous
// sweep never enter a cycle black and unscanned.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ks_image.h"
#include "loader.h"
#include "obj.h"

// The header's first eight bytes as one little-endian word: kind in bits
// 0-31, owner_shard in 32-47, flags in 48-55, spare in 56-63. The inline
// paths below write and test those fields through it.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header word is read little-endian");
static_assert(offsetof(obj_header, owner_shard) == 4 && offsetof(obj_header, flags) == 6 &&
                  offsetof(obj_header, spare) == 7 && offsetof(obj_header, gc_next) == 8,
              "the header's first word is kind, owner_shard, flags, spare");
static inline uint64_t ks_header_word(uint32_t kind, uint16_t owner) { return (uint64_t)kind | (uint64_t)owner << 32; }

// The free list of a 32-byte block: an instance of one or two fields, the
// commonest size, which NEW takes with the list and the fields to clear
// known in advance.
enum : uint8_t { KS_LIST_PAIR = 1 };
static_assert(sizeof(instance_obj) + 2 * sizeof(uint64_t) == 16 * (KS_LIST_PAIR + 1), "a pair fills the block");

// Releases an owned heap value and everything it owns. Nil, static texts and
// tracked instances: nothing. Another shard's object goes to the runtime's
// free hook (rt->free_hook), which sends it home.
void ks_drop_obj(shard_runtime* rt, obj_header* o);
// ks_drop_obj with its common cases inline: nil, a static text, and a text
// or bytes of this shard (returned to the arena without the release list).
static inline void ks_drop_fast(shard_runtime* rt, obj_header* o) {
  if (!o || (o->flags & FLAG_STATIC)) return;
  if ((o->kind == OBJ_TEXT || o->kind == OBJ_BYTES) && o->owner_shard == rt->shard) {
    ks_arena_free(&rt->arena, o, (size_t)((text_obj*)o)->length + KS_TEXT_OVERHEAD);
    return;
  }
  ks_drop_obj(rt, o);
}
// This shard's untracked instance whose fields own nothing (a typical
// message): ks_drop_obj gives it straight back to the arena; a GCREF field
// matters only while marking. A native kind is never plain, and the
// header's owner_shard and flags are read as one word (ks_header_word).
static inline int ks_drop_is_plain(const shard_runtime* rt, const obj_header* o) {
  uint32_t w;
  memcpy(&w, &o->owner_shard, sizeof w);
  return rt->kinds[o->kind].plain && rt->gc.phase != GC_MARKING &&
         (w & (0xFFFFu | (uint32_t)(FLAG_STATIC | FLAG_GC) << 16)) == rt->shard;
}
// Gives the block of such an instance back to the arena.
static inline void ks_free_plain(shard_runtime* rt, obj_header* o) {
  const ks_kind_info* ki = &rt->kinds[o->kind];
#ifndef KS_DEBUG
  if (ki->list != KS_NO_LIST) {
    ks_arena_give_list(&rt->arena, o, ki->list);
    return;
  }
#endif
  ks_arena_free(&rt->arena, o, ks_instance_size(ki->field_count));
}
// ks_drop_obj of a value that is most often such an instance, that case
// inline.
static inline void ks_drop_instance(shard_runtime* rt, obj_header* o) {
  if (o && ks_drop_is_plain(rt, o)) {
    ks_free_plain(rt, o);
    return;
  }
  ks_drop_obj(rt, o);
}
// Releases one slot value by its value_kind: GCREF is shaded while marking
// (deletion barrier), TEXT/BYTES/OWNED/MULTI/MAP are released, others nothing.
void ks_drop_kind(shard_runtime* rt, uint32_t kind, uint64_t v);
// Releases every field of an instance by its kind, then returns the block.
// Does not look at FLAG_GC or owner_shard (the sweep and ks_drop_obj have).
void class_free(shard_runtime* rt, instance_obj* inst);

// Whether anything o owns (o itself not counted) holds a run-time borrow:
// 1 yes, 0 no, -1 out of memory. Walks o's owned structure with an explicit
// stack and stops at tracked instances (they are not o's) and static texts.
int ks_borrowed_inside(shard_runtime* rt, obj_header* o);
// Turns a white tracked object gray and pushes it; on a full stack that
// cannot grow, sets the overflow flag and makes it black.
void ks_gc_shade(shard_runtime* rt, obj_header* o);
// Marks from one root value: a tracked instance is shaded, anything else is
// walked through what it owns.
void ks_gc_scan_root(shard_runtime* rt, uint64_t v);
// Kinds whose slot values a release gives back (GCREF is only shaded).
static inline int ks_kind_released(uint32_t k) {
  return k == TEXT || k == BYTES || k == OWNED || k == MULTI || k == MAP;
}

// The word of gc_state.starts, and the bit in it, of byte off of the region.
static inline size_t ks_gc_start_word(uintptr_t off) { return off >> 10; }
static inline uint64_t ks_gc_start_bit(uintptr_t off) { return (uint64_t)1 << (off >> 4 & 63); }

// Links a new tracked object at the head of the tracked list, counts it,
// adds size to the tracked bytes and notes where it begins (gc_state.starts).
static inline void ks_gc_track(shard_runtime* rt, obj_header* o, size_t size) {
  gc_state* g = &rt->gc;
  o->gc_next = g->tracked;
  g->tracked = o;
  g->tracked_count++;
  g->tracked_bytes += size;
  g->heap_bytes += size;
  const uintptr_t off = (uintptr_t)o - (uintptr_t)rt->arena.base;
  if (off < g->starts_span) g->starts[ks_gc_start_word(off)] |= ks_gc_start_bit(off);
  else g->outside++;
}

// 1 when v is the address of a tracked instance of this shard, 0 when it is
// not, -1 when only a walk of the tracked list can tell (v lies outside the
// region and some tracked instance does too).
static inline int ks_gc_is_tracked(const shard_runtime* rt, uint64_t v) {
  const gc_state* g = &rt->gc;
  const uintptr_t off = (uintptr_t)v - (uintptr_t)rt->arena.base;
  if (off < g->starts_span) return !(off & 15) && (g->starts[ks_gc_start_word(off)] & ks_gc_start_bit(off)) != 0;
  return g->outside ? -1 : 0;
}

// Clears the n fields of a new instance. Every block is whole 16-byte units
// (ks_arena_alloc), so they go two at a time, an odd count's last pair
// taking the padding word; the first pair before the loop, which the
// smallest classes skip.
static inline void ks_fields_clear(instance_obj* o, uint32_t n) {
  if (n) {
    o->fields[0] = 0;
    o->fields[1] = 0;
    for (uint32_t i = 2; i < n; i += 2) {
      o->fields[i] = 0;
      o->fields[i + 1] = 0;
    }
  }
}

// New zeroed instance of class c (trusted index), or null: the interpreter's
// NEW inline; ks_obj_new (obj.h) is the same out of line.
static inline instance_obj* ks_obj_new_inline(shard_runtime* rt, uint32_t c) {
  const ks_kind_info* ki = &rt->kinds[c];
  const uint32_t n = ki->field_count;
  instance_obj* o;
#ifndef KS_DEBUG
  if (ki->list == KS_LIST_PAIR) {
    o = (instance_obj*)ks_arena_take_list(&rt->arena, KS_LIST_PAIR);
    if (!o) return nullptr;
    o->fields[0] = 0;
    o->fields[1] = 0;
  } else if (ki->list != KS_NO_LIST) {
    o = (instance_obj*)ks_arena_take_list(&rt->arena, ki->list);
    if (!o) return nullptr;
    ks_fields_clear(o, n);
  } else
#endif
  {
    o = (instance_obj*)ks_arena_alloc(&rt->arena, ks_instance_size(n));
    if (!o) return nullptr;
    ks_fields_clear(o, n);
  }
  // The header's first word in one store: the kind, this shard, no flags.
  const uint64_t w = ks_header_word(c, rt->shard);
  memcpy(&o->h, &w, sizeof w);
  o->h.gc_next = nullptr;
  if (ki->gc) {
    o->h.flags = rt->gc.phase != GC_IDLE ? (FLAG_GC | FLAG_BLACK) : FLAG_GC;
    ks_gc_track(rt, &o->h, ks_instance_size(n));
  }
  return o;
}

// Phase idle, tracked bytes at least the goal and the live goal (obj.h),
// and something tracked.
static inline int ks_gc_want_start(const shard_runtime* rt) {
  const gc_state* g = &rt->gc;
  return g->phase == GC_IDLE && g->tracked_bytes >= g->goal && (g->tracked_bytes >= g->live_goal || g->goal == 0) &&
         g->tracked != nullptr;
}
// The safepoint test of the interpreter's NEW, CALL and backward JMP, one
// compare: true while a cycle runs and whenever ks_gc_want_start is (with a
// goal of 1 or more, tracked bytes above 0 mean something is tracked);
// with a goal of 0 also when nothing is tracked, which the safepoint sorts out.
static inline int ks_gc_due(const shard_runtime* rt) { return rt->gc.tracked_bytes >= rt->gc.trigger; }
// Sets the goal (and the trigger that follows from it).
void ks_gc_set_goal(shard_runtime* rt, size_t goal);
// Whitens the tracked list, empties the mark stack, clears the overflow
// flag and enters the marking phase.
void ks_gc_begin(shard_runtime* rt);
// One budgeted step of the running cycle; returns the objects freed. With
// the trace flag, writes one "gc: step ..." line per slice of a cycle.
size_t ks_gc_slice(shard_runtime* rt, size_t budget);
// Shutdown: collects with no roots until the tracked list is empty, or a
// cycle ends without lowering the tracked count.
void ks_gc_drain(shard_runtime* rt);
// Frees every tracked object at once, without tracing (runtime tear-down).
void ks_gc_free_all(shard_runtime* rt);
