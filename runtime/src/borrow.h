// borrow.h — Run-time borrow counters, kept in obj_header.borrows and driven
// by the BORROW_S/BORROW_X/RELEASE_S/RELEASE_X instructions for the borrows
// the compiler could not settle statically.
//
// Counter states: 0 free, n > 0 held by n shared borrows, -1 held
// exclusively. A FLAG_GC instance has no counter (its header word is the
// collector's list link): every borrow of it succeeds and releases do
// nothing, so the tracked list is never corrupted. A release must pair with
// an earlier successful borrow of the same sort; it is not checked. Plain
// fields, never atomic: only the owning fiber's shard touches them.
#pragma once
#include <stdint.h>

#include "obj.h"

// 0, or -1 when the object is held exclusively (counter unchanged; also
// when 2^31 - 1 shared borrows are already held).
static inline int ks_borrow_shared(obj_header* o) {
  if (o->flags & FLAG_GC) return 0;
  if (o->borrows == -1 || o->borrows == INT32_MAX) return -1;  // the counter never wraps
  o->borrows += 1;
  return 0;
}

// 0, or -1 when the object is borrowed at all (counter unchanged).
static inline int ks_borrow_excl(obj_header* o) {
  if (o->flags & FLAG_GC) return 0;
  if (o->borrows != 0) return -1;
  o->borrows = -1;
  return 0;
}

static inline void ks_release_shared(obj_header* o) {
  if (!(o->flags & FLAG_GC)) o->borrows -= 1;
}

static inline void ks_release_excl(obj_header* o) {
  if (!(o->flags & FLAG_GC)) o->borrows = 0;
}
