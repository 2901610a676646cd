// vm.h — The interpreter: the execution state of fibers, the dispatch loop
// that runs them on one shard, calls and returns over overlapping register
// windows, traps with their catch regions and unwinding by drop masks, the
// collector's safepoints and the host entry used by start-up. Files:
// vm.cpp (the loop), fiber.cpp (set-up, fibers, run queue, roots), trap.cpp
// (traps, unwinding, guards); vm_int.h is their private header.
//
// Scope: one shard with its fibers and run queue. Worker shards, actors and
// inboxes are the engine's (engine.h); a builtin that parks has its wait
// armed by the I/O plane (io.h) and the loop switches to the next fiber.
//
// Design: a register file of 4,096 slots lives inside each fiber and never
// moves, so a frame is only (method, pc, base). The dispatch loop keeps pc,
// code and the register window in locals and writes the frame's pc back only
// when control leaves the loop (trap, safepoint, call, preemption). Every
// operand was verified by the loader and is not checked again here.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "loader.h"
#include "obj.h"
#include "timer.h"

enum {
  KS_FIBER_REGS = 4096,    // registers per fiber
  KS_FIBER_FRAMES = 256,   // frames per fiber
  KS_FIBER_CATCHES = 64,   // open catch regions per fiber
};

struct ks_config;  // config.h

// One active call. Register r of the frame is regs[reg_base + r]. The pc of
// the innermost frame is current only when execution has left the dispatch
// loop; an outer frame's pc is the instruction after its pending call.
struct frame {
  uint32_t method;
  uint32_t pc;
  uint32_t reg_base;
};

// A trap as reported: the faulting method's name and the formatted message
// are NUL-terminated and cut to 63 and 95 bytes.
struct trap_record {
  int32_t code;
  int32_t line;              // 0 when the method's line table says nothing
  char method_name[64];
  char message[96];
};

// An open `try` region. guard_mark is the number of the fiber's guards that
// are older than the region (the guard count when TRY ran, lowered when one
// of those is released): guards recorded above it are released when the
// region catches a trap.
struct catch_region {
  uint32_t depth;            // frame count when TRY ran (the region's frame is number depth)
  uint32_t handler;          // handler's instruction index in that frame's method
  uint32_t reg;              // TRY's A operand, kept, not used; or KS_CATCH_DIRECT
  uint32_t guard_mark;
};
// The reg of the region opened under a frame pushed on the current fiber by
// a builtin or the call word (an actor's receive run in its caller's fiber,
// vm_actor.h): that frame's return and a trap the region catches end the
// direct call (in the loop, or the hook direct_end of vm_hooks.h) instead
// of going to the frame below.
enum : uint32_t { KS_CATCH_DIRECT = 0xFFFFFFFFu };

// A run-time borrow taken by BORROW_S / BORROW_X and not yet released.
struct borrow_guard {
  obj_header* obj;           // borrowed: the guarded object
  uint32_t depth;            // frame count when the borrow was taken
  uint32_t excl;             // 1 exclusive, 0 shared
};

enum { FIBER_RUNNABLE = 0, FIBER_PARKED = 1, FIBER_FREE = 2 };

// What a parked fiber waits for (wait_fd): a descriptor (>= 0), only its
// deadline, or a message (a reply, a table-store answer): nothing armed.
enum { WAIT_TIMER = -1, WAIT_MESSAGE = -2 };
// wait_events bits.
enum { KS_IO_READABLE = 1, KS_IO_WRITABLE = 4 };
// call_status of a fiber that called an actor.
enum { CALL_NONE = 0, CALL_WAITING = 1, CALL_REPLIED = 2, CALL_FAILED = 3 };

struct vm_actor;  // vm_actor.h
struct inbox_msg;  // engine.h
struct ks_db_request;

// The relative time of an io_uring TIMEOUT (the kernel's __kernel_timespec).
struct ks_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};

struct fiber {
  // ---- interpreter (vm.cpp, trap.cpp) ----
  // The big arrays first: a pooled record is cleared from frame_count up to
  // guards (fiber_clear), and only the registers a method uses are zeroed
  // when it is entered.
  uint64_t regs[KS_FIBER_REGS];
  frame frames[KS_FIBER_FRAMES];
  catch_region catches[KS_FIBER_CATCHES];
  uint32_t frame_count;      // active frames; the innermost is frames[frame_count - 1]
  // Open catch regions and borrow guards side by side: a return reads both
  // in one load to see that it has neither to look at.
  uint32_t catch_count;
  uint32_t guard_count;      // guards taken (guards, below)
  trap_record trap;          // the fiber's last trap (read by the catch handler's error_record)
  // ---- scheduler (fiber.cpp, vm.cpp) ----
  int state;                 // FIBER_*
  fiber* next;               // link in the run queue or the free list
  // ---- I/O plane (io.cpp, timer.cpp): the wait of a parked fiber ----
  fiber* parked_next;        // links in the shard's parked list (newest first)
  fiber* parked_prev;
  fiber* fd_next;            // epoll: next fiber parked on the same descriptor
  int wait_fd;               // descriptor, WAIT_TIMER or WAIT_MESSAGE
  uint16_t wait_events;      // KS_IO_READABLE | KS_IO_WRITABLE
  int64_t deadline_ms;       // real-time deadline in ms; <= 0 none
  ks_timer timer;            // armed in the shard's deadline heap while a deadline bounds the wait
  // ---- the built-in that parked the fiber (builtins/, builtin_actor.cpp) ----
  int resume_next;           // after a park: 1 continue after the BUILTIN, 0 run it again
  uint64_t write_progress;   // bytes a parked network write has already written
  int dl_waiting;            // a network builtin with a deadline is waiting (1) or not
  int fd_closed;             // 1: the descriptor of the parked wait was closed (ks_io_fd_closing)
  int fd_parked;             // 1: a network builtin parked on wait_fd and has not run again since
  uint32_t close_gen;        // the close generation of wait_fd it parked under (fds.h)
  int64_t dl_deadline_ms;    // that deadline
  // ---- actors and calls (engine/) ----
  vm_actor* actor;           // borrowed: the actor this fiber serves, or null
  uint64_t held_message;     // owned: the message being handled (an actor fiber), or 0
  int call_status;           // CALL_*
  uint64_t reply_value;      // the value an actor's reply delivered
  fiber* reply_fiber;        // where the result of the message being handled goes, or null
  uint32_t reply_shard;
  vm_actor* reply_waiter;    // borrowed: the actor whose waiting_on the reply clears, or null
  // ---- table store (builtin_db.cpp; fiber.cpp abandons it) ----
  ks_db_request* db_request; // the pending cross-shard table request, or null
  // ---- borrow guards (trap.cpp): the array is kept across reuse ----
  borrow_guard* guards;      // owned (system allocator): guards taken, oldest first
  uint32_t guard_cap;
  // ---- I/O plane, never cleared ----
  // Counts the waits armed on this record (never cleared, so also across
  // reuse): io_uring tags a poll with it and ignores a completion of an
  // earlier wait.
  uint32_t wait_gen;
};

// The I/O plane of one shard (io.h). Plain data so the shard record stays
// plain; only io.cpp reads the fields.
struct io_fd_slot {
  fiber* head;               // fibers parked on the descriptor (epoll)
  uint32_t registered;       // epoll: 0, or the event mask registered
};
struct io_plane {
  int kind;                  // KS_IO_URING or KS_IO_EPOLL
  int fd;                    // the io_uring or epoll descriptor, -1 when none
  int wake_armed;            // the wake descriptor is registered / has a poll in flight
  int timer_armed;           // io_uring: the shard's TIMEOUT is in flight
  int64_t armed_deadline;    // its deadline
  uint32_t timer_gen;        // io_uring: tags the shard TIMEOUT in flight (older ones are ignored)
  uint32_t poll_tick;        // fiber switches since the plane was last looked at
  ks_timespec timer_ts;      // its relative time (read by the kernel while in flight)
  // io_uring mappings and the ring fields inside them.
  void* sq_map;
  size_t sq_len;
  void* cq_map;
  size_t cq_len;
  void* sqes;                // 64-byte submission entries
  size_t sqes_len;
  uint32_t *sq_head, *sq_tail, *sq_mask, *sq_array;
  uint32_t *cq_head, *cq_tail, *cq_mask;
  void* cqes;                // 16-byte completion entries
  uint32_t sq_entries;
  // epoll: the fibers parked on each descriptor, indexed by descriptor.
  io_fd_slot* fds;           // owned (system allocator)
  uint32_t fd_cap;
  // Every parked fiber whose wait has a deadline (timer waits, descriptor
  // waits with a deadline), earliest first.
  ks_timer_heap timers;
};

// One shard: its runtime, its fibers and its scheduler state.
struct shard_vm {
  const vm_module* module;   // borrowed, shared read-only
  shard_runtime rt;
  uint32_t index;            // shard number
  uint32_t is_primary;       // 1 on shard 0
  int wake_fd;               // event descriptor, -1 until created (owned by start-up)
  // Borrowed: the head of the shard's inbox (engine.h), which the call
  // word's direct entry finds empty before it enters; until the engine
  // binds it, a head that is never empty, so no call word enters directly.
  const std::atomic<inbox_msg*>* inbox_head;
  fiber main_fiber;          // the fiber of ks_vm_call
  fiber* current;            // fiber being run, or null
  fiber* run_head;           // runnable fibers, first in first out
  fiber* run_tail;
  uint32_t live_fibers;      // fibers created and not yet freed (main_fiber excluded)
  int64_t quantum;           // reductions per turn, 1 or more
  // Reductions left to the current fiber: from quantum down to 1 between
  // backward jumps, so the jump that takes it to 0 ends the turn (one
  // decrement and one branch).
  int64_t remaining;
  vm_actor* actors;          // owned: the actors placed on this shard
  // Owned: table requests of fibers reaped before their answer came. Shard
  // 0 may still hold one (queued, or answering it), so they are freed only
  // once every worker thread has ended (ks_engine_stop).
  ks_db_request* abandoned;
  fiber* parked_head;        // parked fibers, newest first
  uint32_t parked_count;
  fiber* free_fibers;        // owned: records kept for reuse
  io_plane io;
  uint64_t* kvals;           // owned: the slot value LOADK gives each constant
  // The Text item that the last multi_set of a Text multi replaced (owned,
  // or 0). Its release waits one multi_set, so a swap written as two
  // multi_set calls can still copy it.
  uint64_t deferred_text;
  // While a cycle's roots are scanned: the sorted addresses of the tracked
  // objects (owned, system allocator), for the conservative register test.
  obj_header** root_tab;
  size_t root_count;
};

// What vm_run returns.
enum vm_run_status {
  VM_RUN_TRAP = -1,  // an uncaught trap of the main fiber (record in *out)
  VM_RUN_DONE = 0,   // the main fiber's bottom frame returned (value in *result)
  VM_RUN_STOP = 1,   // a stop request: every fiber of the shard ended
  VM_RUN_IDLE = 2,   // a worker with nothing runnable or parked: back to its loop
};

// Runs the shard until its main fiber's bottom frame returns, a stop
// request, or an uncaught trap of the main fiber (record copied to *out
// when given); a worker shard also returns when it is idle. Resumes the
// current fiber at its innermost frame's saved pc.
int vm_run(shard_vm* sh, uint64_t* result, trap_record* out);

// Host entry: runs method `method` on the main fiber with `argc` argument
// slots. Returns vm_run's result, or -1 with code 8 ("no such method", "bad
// call arity") in *tr without running anything.
int ks_vm_call(shard_vm* sh, uint32_t method, const uint64_t* args, uint32_t argc,
               uint64_t* result, trap_record* tr);

// Clears the record, sets the module, makes main_fiber current, takes the
// reduction quantum (1 for a quantum below 1) and the collector's settings
// from cfg and sets up the runtime with an arena of heap_bytes: 0, or -1 when
// memory cannot be had.
// The caller sets the shard number, index and primary flag. This is the one
// set-up of a shard; ks_vm_init is it with a record read from the
// environment now, for hosts without a start-up (tests).
int ks_vm_setup(shard_vm* sh, const vm_module* m, size_t heap_bytes, const ks_config* cfg);
int ks_vm_init(shard_vm* sh, const vm_module* m, size_t heap_bytes);
// Reaps the fibers, releases the actors, frees the pooled fibers and the
// collector's remaining objects; the runtime stays. Repeating it is harmless.
void ks_vm_release(shard_vm* sh);
// ks_vm_release, then frees the runtime.
void ks_vm_destroy(shard_vm* sh);
#ifdef KS_DEBUG
// After ks_vm_release, where every value should have been dropped: the
// number of arena blocks still live, each reported on standard error (the
// newest first, a few of them described) as "ksvm: leak: ..." lines.
size_t ks_vm_debug_leaks(shard_vm* sh);
#endif
// Frame count of the current fiber.
uint32_t ks_vm_depth(const shard_vm* sh);

// A new runnable fiber at the tail of the run queue with one frame of
// `method` and its arguments; null on a bad method index or arity, or when
// no record can be had.
fiber* ks_vm_spawn_fiber(shard_vm* sh, uint32_t method, const uint64_t* args, uint32_t argc);
// Ends a fiber that is not running: unwinds its frames and, unless it is
// main_fiber, returns it to the pool.
void fib_reap(shard_vm* sh, fiber* fb);
// Reaps every fiber of the run queue; the current fiber is not touched.
void fib_reap_all(shard_vm* sh);

// Raises a trap on the current fiber, whose innermost frame's pc names the
// faulting instruction. 0: caught, the innermost frame now stands at the
// handler. 1: uncaught, the fiber has no frames left and *out (when given)
// holds a copy of its record.
int vm_trap(shard_vm* sh, trap_record* out, int code, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Pops the current fiber's frames down to `depth`, releasing each by its
// drop table (innermost at its pc, outer ones at their pending call).
void vm_unwind(shard_vm* sh, uint32_t depth);
// Releases the registers of frame k of the current fiber that the drop table
// marks live at pc and that are not live at handler (handler < 0: none).
void vm_release_frame(shard_vm* sh, uint32_t k, uint32_t pc, int64_t handler);

// Scans the live registers of every frame of fb as collector roots: the
// registers the drop masks name, and conservatively every register below the
// frame's register count whose value is the address of a tracked object.
void vm_gc_roots_fiber(shard_vm* sh, const fiber* fb);
// Begins a cycle (all roots at once) when one is due, then runs one slice
// while a cycle is active.
void vm_gc_safepoint(shard_vm* sh);

// The shard the calling thread runs.
void ks_tls_set(shard_vm* sh);
shard_vm* ks_tls_vm(void);
