// actor.h — Actors: an instance with a `receive` method, run one message at
// a time on its home shard. spawn, send and call are the builtin family
// "actor" (builtin_actor.cpp, which also holds everything below); the
// interpreter calls the end-of-receive and death steps, the engine the
// adoption of actor messages.
//
// The mailbox is a ring owned by the home shard's thread; `pending` is the
// one field every shard changes (atomically): messages accepted and not yet
// taken out of the ring, counted against the process-wide bound.
#pragma once
#include <stdint.h>

#include <atomic>

#include "vm.h"

struct inbox_msg;

struct mailbox_entry {
  uint64_t message;          // owned: the message object (a plain value: vm_actor::plain_message)
  fiber* reply_fiber;        // the caller waiting for the result, or null
  uint32_t reply_shard;
  vm_actor* waiter;          // the caller's actor waiting on this one (its waiting_on), or null
};

struct vm_actor {
  uint64_t instance;         // owned: the actor's object (0 once dead)
  uint32_t receive_method;   // method taking (self, msg)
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
};

// The mailbox bound (KS_MAILBOX, default 1,024); set once at start-up.
extern uint32_t ks_mailbox_cap;

// End of receive (the actor fiber's bottom frame returned value v): 1 when
// the same fiber continues with the next message (it is runnable again), 0
// when it is to be freed.
int ks_actor_fiber_done(shard_vm* sh, fiber* fb, uint64_t v);
// The hooks direct_call, direct_ret, direct_end and direct_gone (vm_hooks.h)
// of a direct call.
int ks_actor_direct_call(shard_vm* sh, fiber* fb, uint64_t* R, uint32_t ins, uint32_t top);
int ks_actor_direct_ret(shard_vm* sh, fiber* fb, uint64_t* R, uint32_t ins, uint64_t v);
int ks_actor_direct_end(shard_vm* sh, fiber* fb, uint64_t v, int trapped);
void ks_actor_direct_gone(shard_vm* sh, fiber* fb, uint32_t k);
// The actor fiber fb ended with an uncaught trap: the actor dies.
void ks_actor_die(shard_vm* sh, vm_actor* a, fiber* fb);
// Delivers a reply (code 0) or a failure (code 13) to fiber f of shard s.
void ks_call_reply_to(shard_vm* sh, fiber* f, uint32_t s, uint64_t v, int code);
// Handles MSG_SEND, MSG_PLACE, MSG_CALL and MSG_CALL_REPLY on sh.
void ks_actor_adopt(shard_vm* sh, inbox_msg* m);
// Frees an actor record that never reached its shard (an undelivered
// MSG_PLACE at engine stop); its instance is released on the calling shard.
void ks_actor_free_unplaced(vm_actor* a);
// Releases every actor of sh: instance, queued messages, mailbox, record.
void ks_actors_release(shard_vm* sh);
// Collector roots: every live actor instance and queued message of sh.
void ks_actors_roots(shard_vm* sh);
