// vm_int.h — Private to the interpreter's files (vm.cpp, fiber.cpp,
// trap.cpp): the run queue, fiber records, borrow guards and the pc tables
// they share. Nothing outside the interpreter includes it.
//
// Split: vm.cpp is the dispatch loop and nothing else; fiber.cpp owns
// fibers, the run queue, shard set-up and the collector's roots; trap.cpp
// owns traps, catch regions, unwinding by drop masks and borrow guards.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "loader.h"
#include "vm.h"

// ---- fibers and the run queue (fiber.cpp) ----

// Appends fb to the shard's run queue.
static inline void ks_runq_push(shard_vm* sh, fiber* fb) {
  fb->next = nullptr;
  if (sh->run_tail) sh->run_tail->next = fb;
  else sh->run_head = fb;
  sh->run_tail = fb;
}

// Takes the first runnable fiber, or null.
static inline fiber* ks_runq_pop(shard_vm* sh) {
  fiber* fb = sh->run_head;
  if (fb) {
    sh->run_head = fb->next;
    if (!sh->run_head) sh->run_tail = nullptr;
    fb->next = nullptr;
  }
  return fb;
}

// Returns a fiber whose frames are gone to the pool (main_fiber stays).
void ks_fiber_free(shard_vm* sh, fiber* fb);
// Takes fb out of the run queue when it waits there.
void ks_runq_remove(shard_vm* sh, fiber* fb);
// After a stop request: ends the current fiber, main_fiber and every
// runnable fiber; main_fiber is current afterwards.
void ks_stop_all(shard_vm* sh);

// ---- pc tables, traps and guards (trap.cpp) ----

// Drop entry of mt that applies at pc p, or null.
const vm_drop_entry* ks_drop_at(const vm_method* mt, uint32_t p);

// Releases the guards of fb recorded above `mark` (newest first) and forgets them.
void ks_guards_release_above(fiber* fb, uint32_t mark);
// Records a successful borrow so a caught trap can undo it: 0, or -1 when
// the record cannot grow.
int ks_guard_push(fiber* fb, obj_header* o, uint32_t excl);
// Forgets the newest guard of o of that sort (the matching release ran).
void ks_guard_pop(fiber* fb, obj_header* o, uint32_t excl);
// A dropped object can no longer be released by a guard.
void ks_guard_forget(fiber* fb, obj_header* o);
// Guards left by a returning frame (a release the code skipped) are dropped
// from the record: their objects may die with the frame.
void ks_guard_trim(fiber* fb);
