// actor.h — Actors: an instance with a `receive` method, run one message at
// a time on its home shard. spawn, send and call are the builtin family
// "actor" (builtin_actor.cpp, which also holds everything below); the
// interpreter calls the end-of-receive and death steps, the engine the
// adoption of actor messages.
//
// The mailbox is a ring owned by the home shard's thread; `pending` is the
// one field every shard changes (atomically): messages accepted and not yet
// taken out of the ring, counted against the process-wide bound. The record
// itself is the interpreter's (vm_actor.h), which enters direct calls.
#pragma once
#include <stdint.h>

#include <atomic>

#include "vm_actor.h"

// End of receive (the actor fiber's bottom frame returned value v): 1 when
// the same fiber continues with the next message (it is runnable again), 0
// when it is to be freed.
int ks_actor_fiber_done(shard_vm* sh, fiber* fb, uint64_t v);
// The hooks direct_end and direct_gone (vm_hooks.h) of a direct call.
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
