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
  // KS_CATCH_DIRECT region, so that a trap releases every register), and
  // direct_trys the number of its TRYs; -1: never direct. Set at spawn.
  int32_t direct_handler;
  uint32_t direct_trys;
  // home when receive may run directly (direct_handler >= 0), else
  // KS_NO_DIRECT: one compare tells the call word both (ks_actor_set_home).
  uint32_t direct_home;
  // Receive's register count, and the registers past the two arguments that
  // its frame starts with cleared (its zero_mask).
  uint32_t direct_regs;
  uint64_t direct_zero;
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

// Places a on shard home; a's direct_handler is already planned.
static inline void ks_actor_set_home(vm_actor* a, uint32_t home) {
  a->home = home;
  a->direct_home = a->direct_handler >= 0 ? home : KS_NO_DIRECT;
}

// Whether a's receive may be pushed on fb now, whose innermost frame's
// registers end below register top: no other fiber runnable, no message
// waiting in the shard's inbox (head), and room for its frame, its
// registers and its regions.
static inline bool ks_direct_room(const shard_vm* sh, const std::atomic<inbox_msg*>* head, const fiber* fb,
                                  const vm_actor* a, uint32_t top) {
  return !sh->run_head && !head->load(std::memory_order_acquire) && fb->frame_count < KS_FIBER_FRAMES &&
         fb->catch_count + 1 + a->direct_trys <= KS_FIBER_CATCHES && top + a->direct_regs <= KS_FIBER_REGS;
}

// Whether the call word's call of a with msg, made by fb whose innermost
// frame's registers end below top, is a direct call to enter now: what the
// builtin `call` and its direct entry look at, in their order, which also
// keeps the fields of a that only its home shard touches unread until a is
// known to be this shard's. None of the checks changes anything, and with
// no fiber parked the entry's I/O tick does nothing, so a call refused
// anywhere here has changed nothing and runs as the builtin from the start.
static inline bool ks_direct_callable(const shard_vm* sh, const fiber* fb, const vm_actor* a, uint64_t msg,
                                      uint32_t top) {
  return fb->call_status == CALL_NONE && a && (msg || a->plain_message) && !a->dead.load(std::memory_order_acquire) &&
         a->pending.load(std::memory_order_acquire) < ks_mailbox_cap && a->direct_home == sh->index &&
         !((uintptr_t)a->active | a->queued | sh->parked_count) && ks_direct_room(sh, sh->inbox_head, fb, a, top);
}

// Pushes receive of a for msg on fb at register top, under its
// KS_CATCH_DIRECT region; a is busy until it returns. Receive gets a fresh
// quantum, as a fiber of its own would.
static inline __attribute__((always_inline)) void ks_direct_push(shard_vm* sh, fiber* fb, vm_actor* a, uint64_t msg,
                                                                 uint32_t top) {
  const uint32_t d = fb->frame_count;
  frame* nf = &fb->frames[fb->frame_count++];
  nf->method = a->receive_method;
  nf->pc = 0;
  nf->reg_base = top;
  uint64_t* R = fb->regs + top;
  R[0] = a->instance;
  R[1] = msg;
  // As CALL clears a window: what receive may read before writing it.
  for (uint64_t z = a->direct_zero; z; z &= z - 1) R[__builtin_ctzll(z)] = 0;
  catch_region* cr = &fb->catches[fb->catch_count++];
  cr->depth = d + 1;
  cr->handler = (uint32_t)a->direct_handler;
  cr->reg = KS_CATCH_DIRECT;
  cr->guard_mark = fb->guard_count;
  a->active = fb;
  sh->remaining = sh->quantum;
}

// The message a fiber running receive of a holds for the engine: none when
// receive owns it or it is a plain value.
static inline uint64_t ks_actor_held(const vm_actor* a, uint64_t msg) {
  return a->holds_message ? msg : 0;
}
