// borrow.h — Run-time borrow counters, kept in obj_header.borrows and driven
// by the BORROW_S/BORROW_X/RELEASE_S/RELEASE_X instructions for the borrows
// the compiler could not settle statically.
//
// Counter states: 0 free, n > 0 held by n shared borrows, -1 held
// exclusively. A FLAG_GC instance has no counter (its header word is the
// collector's list link): every borrow of it succeeds and releases do
// nothing, so the tracked list is never corrupted. A FLAG_STATIC text is
// treated the same way: it belongs to the read-only module that every shard
// shares, so writing its counter would race between shard threads, and two
// variables that each hold the same constant would conflict although they
// are distinct values; it is immutable and never freed, so no borrow of it
// can be unsound. A release must pair with
// an earlier successful borrow of the same sort; it is not checked. Plain
// fields, never atomic: only the owning fiber's shard touches them.
#pragma once
#include <stdint.h>

#include "obj.h"

// Objects whose header word is not a borrow counter.
#define KS_NO_COUNTER (FLAG_GC | FLAG_STATIC)

// 0, or -1 when the object is held exclusively (counter unchanged; also
// when 2^31 - 1 shared borrows are already held).
static inline int ks_borrow_shared(obj_header* o) {
  if (o->flags & KS_NO_COUNTER) return 0;
  if (o->borrows == -1 || o->borrows == INT32_MAX) return -1;  // the counter never wraps
  o->borrows += 1;
  return 0;
}

// 0, or -1 when the object is borrowed at all (counter unchanged).
static inline int ks_borrow_excl(obj_header* o) {
  if (o->flags & KS_NO_COUNTER) return 0;
  if (o->borrows != 0) return -1;
  o->borrows = -1;
  return 0;
}

static inline void ks_release_shared(obj_header* o) {
  if (!(o->flags & KS_NO_COUNTER)) o->borrows -= 1;
}

static inline void ks_release_excl(obj_header* o) {
  if (!(o->flags & KS_NO_COUNTER)) o->borrows = 0;
}
