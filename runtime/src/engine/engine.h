// engine.h — The shards of the process and how they talk: the shard table,
// one inbox per shard (a message list without a lock and the shard's wake
// descriptor), the worker threads, engine start and stop, and sending
// objects home to the shard that allocated them.
//
// Shard 0 is the main thread; shards 1..n-1 are worker threads that the
// engine starts; each creates its runtime (heap, I/O plane) on its first
// message, so a program that uses one shard pays for one heap. A worker that
// cannot have its runtime ends the process with a one-line start-up failure
// (status 2): actors placed on it could never run. Heap objects cross shards only as actor instances, messages and
// replies; whoever releases a foreign object sends it home (MSG_FREE).
//
// Threads: a shard's record is touched only by its thread, except its inbox
// (any thread pushes with a compare-and-swap) and the atomics named below.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "config.h"
#include "vm.h"

struct ks_config;

enum inbox_msg_type {
  MSG_SEND = 0,        // queue payload for actor
  MSG_PLACE = 1,       // link actor into this shard's actors
  MSG_FREE = 2,        // release payload (an object of this shard)
  MSG_DB_REQUEST = 3,  // shard 0: run the table request `db`, answer with MSG_DB_REPLY
  MSG_DB_REPLY = 4,    // unpark reply_fiber (its table request is done)
  MSG_CALL = 5,        // queue payload for actor with the reply address
  MSG_CALL_REPLY = 6,  // deliver payload (status 0) or a failure to reply_fiber
  MSG_FD_CLOSED = 7,   // another shard closed descriptor fd at generation fd_gen: fail its waiters here
};

// A message between shards: taken by the sender (ks_inbox_msg_new), given
// back by the receiver after handling it. The blocks are kept for reuse in a
// list per shard that only the thread acting for that shard touches: the
// receiver keeps what it handled and sends its own messages (replies) in
// those blocks, so a steady exchange between shards allocates nothing.
struct inbox_msg {
  inbox_msg* next;
  uint32_t type;             // inbox_msg_type; others are ignored
  vm_actor* actor;           // MSG_SEND, MSG_PLACE, MSG_CALL
  uint64_t payload;          // an object, or a reply value
  // MSG_CALL_REPLY: an object of the receiving shard that the replier let go
  // of (the call's message, coming home with the reply instead of in a
  // MSG_FREE of its own), released on arrival; or 0.
  uint64_t home_obj;
  ks_db_request* db;         // MSG_DB_REQUEST / MSG_DB_REPLY
  uint32_t reply_shard;
  fiber* reply_fiber;
  vm_actor* waiter;          // MSG_CALL: the caller's actor that waits on `actor`, or null
  int32_t status;            // 0 ok, 13 the actor is gone
  bool plain;                // MSG_SEND, MSG_CALL: payload is a plain value, not an object
  int fd;                    // MSG_FD_CLOSED
  uint32_t fd_gen;
};

// The shard table: element 0 is the primary shard (the main thread).
extern shard_vm ks_shards[KS_MAX_SHARDS];

// One inbox per shard index: a list without a lock, newest message first.
// Senders push with a compare-and-swap on head; the owner takes the whole
// list with one exchange and reverses it into arrival order (each sender's
// messages stay in its sending order). No thread ever waits for another to
// let go of the inbox, so neither side makes a system call for it. fd is
// the shard's wake descriptor, -1 before it exists and after teardown.
//
// sleeping is 1 while the owner may be blocked in its I/O plane. A sender
// writes the descriptor only when it finds the flag set (and clears it, so
// one write serves each sleep); a shard that is running or polling its
// inbox costs its senders no system call. No wake-up is lost: the owner
// stores 1 and then loads head, a sender stores head and then loads the
// flag, all sequentially consistent; of any two such pairs one sees the
// other's store, so either the owner finds the message and does not block,
// or the sender (or one that came between) writes the descriptor.
//
// woken_ns is when the sender that ended the owner's sleep pushed its
// message (monotonic clock; 0: no sender since the owner cleared it): the
// owner learns from it how long a poll would have had to last.
struct alignas(64) inbox {
  std::atomic<inbox_msg*> head;
  std::atomic<int> fd;
  std::atomic<int> sleeping;
  std::atomic<int64_t> woken_ns;
};
// The inboxes by shard index; only engine.cpp and ks_inbox_waiting touch them.
extern inbox ks_inboxes[KS_MAX_SHARDS];

// A zeroed message of that type, or null: a block of the calling thread's
// shard kept for reuse, else one from the system allocator.
inbox_msg* ks_inbox_msg_new(uint32_t type);
// Messages taken so far, and how many of them the system allocator gave
// (the others were reused blocks); summed over the shards, read while the
// engine is stopped or from shard 0 with the workers idle.
void ks_engine_msg_counts(long* taken, long* fresh);
// Appends m to shard `shard`'s inbox (index modulo 64) and wakes the shard
// when its list was empty. The inbox owns m from here on.
void ks_inbox_push(uint32_t shard, inbox_msg* m);
// 1 when shard `shard`'s inbox holds a message (read by its own thread).
static inline int ks_inbox_waiting(uint32_t shard) {
  return ks_inboxes[shard % KS_MAX_SHARDS].head.load(std::memory_order_acquire) != nullptr;
}
// Handles every message of sh's inbox in arrival order; the number handled.
int ks_vm_adopt(shard_vm* sh);
// An idle shard's wait (nothing runnable): polls its inbox (and, every few
// microseconds, its I/O plane without blocking) for up to its poll length,
// then blocks in its I/O plane with its inbox's sleeping flag set, so that
// senders wake it only then. The poll length adapts between 0 and the spin
// time to how long the shard's waits last until a message comes. On shard
// 0 it first keeps the thread off the processors of running workers.
// ks_io_wait's result (0 also when a message arrived during the poll).
int ks_engine_wait(shard_vm* sh);
// The spin time of ks_engine_wait, in nanoseconds (0: block at once); for
// tests and benchmarks, set while the engine is stopped. How many wake-up
// writes senders have made so far.
enum { KS_ENGINE_SPIN_NS = 50000 };
void ks_engine_set_spin(int64_t ns);
long ks_engine_wakes(void);
// In a child process before exec: the processors the process had at engine
// start, whichever shard's thread (and so whichever pinning) forked it.
// Async-signal-safe.
void ks_engine_child_cpus(void);

// Table requests from other shards: set by the table store's start-up on
// shard 0 (null: none; a request is then answered at once with status 13).
// Called on shard 0's thread with the request; 0: it has filled the answer
// and the engine sends MSG_DB_REPLY back with the same request; 1: it holds
// the request and answers it itself (ks_engine_db_reply) from
// ks_engine_db_flush, which the engine calls once at the end of every pass
// over shard 0's inbox that held one.
typedef int (*ks_db_exec_fn)(shard_vm* sh, ks_db_request* req);
extern ks_db_exec_fn ks_engine_db_exec;
typedef void (*ks_db_flush_fn)(shard_vm* sh);
extern ks_db_flush_fn ks_engine_db_flush;
// Sends MSG_DB_REPLY with the request to fiber fb of shard `shard`; the
// request belongs to that shard from here on.
void ks_engine_db_reply(uint32_t shard, fiber* fb, ks_db_request* req);

// Creates inbox 0 with shard 0's wake descriptor and binds ks_shards[0]
// (set up before) to it: 0, or -1.
int ks_engine_primary_inbox(int fd);
// Readies shards 1..n-1: each one's thread starts with the first message
// sent to it and sets its runtime up from cfg: 0, or -1 after stopping what
// had been readied.
int ks_engine_start(const vm_module* m, const ks_config* cfg, uint32_t n);
// Stops and joins the workers, empties the inboxes, destroys the workers.
void ks_engine_stop(void);
// Number of shards running (1 before start and after stop).
uint32_t ks_engine_count(void);
// 1 once ks_engine_stop has begun (workers treat it as a stop request).
int ks_engine_shutting_down(void);
// A worker shard's turn: runs the head of its run queue. vm_run's result, or
// 2 when nothing was runnable.
int ks_vm_serve(shard_vm* sh);
// The free hook of every shard's runtime: sends o home (MSG_FREE); after
// teardown, nothing.
void ks_route_free(shard_runtime* rt, obj_header* o);
#ifdef KS_DEBUG
// How many objects or messages the engine's teardown let go without
// releasing them (an object sent home after teardown began, a message still
// queued): while it is 0, every shard-0 object is where a release finds it.
long ks_engine_debug_lost(void);
#endif
