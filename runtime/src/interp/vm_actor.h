// vm_actor.h — The actor record and the steps of a direct call that the
// interpreter performs itself: the checks that decide whether a call word
// enters receive as a frame of the caller's fiber, that frame's push, and
// the message a direct frame holds for the engine. Everything else about
// actors (mailboxes, spawn, send, call, replies, death) is the engine's
// (engine/actor.h, builtin_actor.cpp), which uses the same steps here, so
// the call word and the builtin enter one way.
//
// The record lives here, below the engine, so that the call word and the
// return from a direct frame read it without a call into the engine: those
// two are on the path of every call to an actor of the caller's shard.
#pragma once
#include <assert.h>
#include <stdint.h>

#include <atomic>

#include "vm.h"

struct mailbox_entry {
  uint64_t message;          // owned: the message object (a plain value: vm_actor::plain_message)
  fiber* reply_fiber;        // the caller waiting for the result, or null
  uint32_t reply_shard;
  vm_actor* waiter;          // the caller's actor waiting on this one (its waiting_on), or null
};

struct vm_actor {
  uint64_t instance;         // owned: the actor's object (0 once dead)
  uint32_t receive_method;   // method taking (self, msg)
  const vm_method* receive;  // borrowed: its record, in the module every shard shares
  uint32_t home;             // shard that runs the actor
  std::atomic<uint32_t> dead;  // 1 once the actor died (read by senders on any shard)
  mailbox_entry* ring;       // owned (system allocator): circular queue
  uint32_t ring_head, queued, ring_capacity;
  std::atomic<uint32_t> pending;  // accepted and not yet taken out of the ring
  // Which shard's call word may enter receive directly now: direct_home
  // while the actor is alive, idle (no active), with no message in its ring
  // (queued 0); KS_NO_DIRECT otherwise. One compare with the caller's index
  // stands for those four checks. Past its first store (ks_actor_set_home,
  // before any other thread knows the actor) only the home shard's thread
  // stores it (ks_actor_busy, ks_actor_idle, ks_actor_unready), before the
  // state it stands for stops holding and after that state holds again.
  // Other shards' call words read it, and whichever value they see differs
  // from their own index, so relaxed order suffices: it orders nothing. It
  // sits beside pending, whose line a call from another shard touches
  // anyway.
  std::atomic<uint32_t> direct_from;
  fiber* active;             // the fiber running receive (its own, or a caller's), or null
  // The actor that this one's receive now waits on (read by callers on any
  // shard, builtin_actor.cpp): the callee of its parked call, or the actor
  // whose receive runs directly above it on its fiber while that one's
  // call waits; null otherwise.
  std::atomic<vm_actor*> waiting_on;
  vm_actor* next;            // link in the home shard's actors
  // A call from this shard may run receive in the caller's fiber (a
  // direct call) when receive calls no method, so that it can never need
  // more frames than its own fiber would give it. direct_handler is then the
  // pc of receive where no register is owned (the handler of the call's
  // KS_CATCH_DIRECT region, so that a trap releases every register); -1:
  // never direct. Set at spawn.
  int32_t direct_handler;
  // home when receive may run directly (direct_handler >= 0), else
  // KS_NO_DIRECT (ks_actor_set_home); fixed once the actor is placed.
  uint32_t direct_home;
  // The registers past the two arguments that receive's frame starts with
  // cleared (its zero_mask).
  uint64_t direct_zero;
  // The largest catch_count and register top of a fiber that receive's
  // frame fits on: room for its region and its TRYs' regions, and for its
  // registers (direct_plan).
  uint32_t direct_catch_max, direct_top_max;
  // Whether receive owns its message (a `take` parameter: register 1 is
  // owned from its first instruction on), so that it, not the engine, drops
  // or keeps it. Set at spawn.
  bool takes_message;
  // Whether the message is a plain value (an Int: a union whose variants
  // carry no payload), which nothing releases, roots or sends home, and
  // which may be 0. Set at spawn.
  bool plain_message;
  // Neither of the two: the message is the engine's to release when
  // receive ends (ks_actor_held). Set at spawn.
  bool holds_message;
};

// The mailbox bound (KS_MAILBOX, default 1,024); set once at start-up,
// before any shard runs.
extern uint32_t ks_mailbox_cap;

// A direct_home no shard index reaches.
enum : uint32_t { KS_NO_DIRECT = 0xFFFFFFFFu };

// Places a on shard home; a's direct_handler is already planned, and a,
// idle with an empty ring, is not yet known to any other thread.
static inline void ks_actor_set_home(vm_actor* a, uint32_t home) {
  a->home = home;
  a->direct_home = a->direct_handler >= 0 ? home : KS_NO_DIRECT;
  a->direct_from.store(a->direct_home, std::memory_order_relaxed);
}

// What direct_from stands for, worked out from the fields (read on a's
// home shard): the debug build checks the word against it at every call
// word.
static inline uint32_t ks_actor_direct_state(const vm_actor* a) {
  return !a->dead.load(std::memory_order_relaxed) && !a->active && !a->queued ? a->direct_home : KS_NO_DIRECT;
}

// a is about to leave the state of direct_from (a message goes in its
// ring, or it dies): no call word enters it from here on.
static inline void ks_actor_unready(vm_actor* a) { a->direct_from.store(KS_NO_DIRECT, std::memory_order_relaxed); }

// Fiber fb starts running a's receive.
static inline void ks_actor_busy(vm_actor* a, fiber* fb) {
  ks_actor_unready(a);
  a->active = fb;
}

// a's receive, run directly, returned and a's ring is empty: a is idle and
// directly callable again. It is alive: a trap in receive, the one way an
// actor dies, ends the call on the engine's path instead.
static inline void ks_actor_direct_done(vm_actor* a) {
  assert(!a->queued && !a->dead.load(std::memory_order_relaxed) && a->direct_home != KS_NO_DIRECT);
  a->active = nullptr;
  a->direct_from.store(a->direct_home, std::memory_order_relaxed);
}

// a's receive ended (or its fiber went away): a is idle, and directly
// callable again when it is alive with an empty ring.
static inline void ks_actor_idle(vm_actor* a) {
  a->active = nullptr;
  if (!a->queued && !a->dead.load(std::memory_order_relaxed))
    a->direct_from.store(a->direct_home, std::memory_order_relaxed);
}

// Nonzero while the shard has something to run besides the current fiber:
// another fiber runnable, or a message waiting in its inbox (head). One word
// of the two, so that a caller tests both with one branch.
static inline uintptr_t ks_shard_others(const shard_vm* sh, const std::atomic<inbox_msg*>* head) {
  return (uintptr_t)sh->run_head | (uintptr_t)head->load(std::memory_order_acquire);
}

// Whether fb, whose innermost frame's registers end below register top, has
// room for a's receive: its frame, its registers and its regions.
static inline bool ks_direct_fits(const fiber* fb, const vm_actor* a, uint32_t top) {
  return fb->frame_count < KS_FIBER_FRAMES && fb->catch_count <= a->direct_catch_max && top <= a->direct_top_max;
}

// Whether a's receive may be pushed on fb now, whose innermost frame's
// registers end below register top: nothing else of the shard to run
// (ks_shard_others) and room on fb (ks_direct_fits).
static inline bool ks_direct_room(const shard_vm* sh, const std::atomic<inbox_msg*>* head, const fiber* fb,
                                  const vm_actor* a, uint32_t top) {
  return !ks_shard_others(sh, head) && ks_direct_fits(fb, a, top);
}

// Whether the call word's call of a with msg, made by fb whose innermost
// frame's registers end below top, is a direct call to enter now: what the
// builtin `call` and its direct entry look at. a's fields that only its home
// shard touches stay unread until a is known to be this shard's. None of
// the checks changes anything, and with no fiber parked the entry's I/O
// tick does nothing, so a call refused anywhere here has changed nothing and
// runs as the builtin from the start. The fiber's call state, the parked
// count and ks_shard_others are all 0 on the common path, so they are one
// word tested once.
static inline bool ks_direct_callable(const shard_vm* sh, const fiber* fb, const vm_actor* a, uint64_t msg,
                                      uint32_t top) {
  static_assert(CALL_NONE == 0, "a call state of 0 is no call");
  if (!a || (!msg && !a->plain_message)) return false;
  const uint32_t from = a->direct_from.load(std::memory_order_relaxed);
  assert(a->home != sh->index || from == ks_actor_direct_state(a));
  if (from != sh->index) return false;
  const uintptr_t others = ks_shard_others(sh, sh->inbox_head) | sh->parked_count | (uint32_t)fb->call_status;
  return !others && a->pending.load(std::memory_order_acquire) < ks_mailbox_cap && ks_direct_fits(fb, a, top);
}

// Pushes receive of a for msg on fb at register top, under its
// KS_CATCH_DIRECT region; a is busy until it returns. Receive gets a fresh
// quantum, as a fiber of its own would.
static inline __attribute__((always_inline)) void ks_direct_push(shard_vm* sh, fiber* fb, vm_actor* a, uint64_t msg,
                                                                 uint32_t top) {
  // The counts are read before the first store, which the compiler cannot
  // tell apart from them, so the checks' loads serve here too.
  const uint32_t d = fb->frame_count, c = fb->catch_count, g = fb->guard_count;
  fb->frame_count = d + 1;
  fb->catch_count = c + 1;
  frame* nf = &fb->frames[d];
  nf->method = a->receive_method;
  nf->pc = 0;
  nf->reg_base = top;
  uint64_t* R = fb->regs + top;
  R[0] = a->instance;
  R[1] = msg;
  // As CALL clears a window: what receive may read before writing it.
  for (uint64_t z = a->direct_zero; z; z &= z - 1) R[__builtin_ctzll(z)] = 0;
  catch_region* cr = &fb->catches[c];
  cr->depth = d + 1;
  cr->handler = (uint32_t)a->direct_handler;
  cr->reg = KS_CATCH_DIRECT;
  cr->guard_mark = g;
  ks_actor_busy(a, fb);
  sh->remaining = sh->quantum;
}

// The message a fiber running receive of a holds for the engine: none when
// receive owns it or it is a plain value.
static inline uint64_t ks_actor_held(const vm_actor* a, uint64_t msg) {
  return a->holds_message ? msg : 0;
}
