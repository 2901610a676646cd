// vm_hooks.h — What the interpreter calls on the floors above it, as function
// pointers those floors fill at start-up (ks_runtime_install in
// builtins/install.h): the BUILTIN dispatcher, and the engine's stop flag,
// inbox and actors. Until they are filled each hook is the behaviour of one
// shard with no engine, no actors and no built-ins (a BUILTIN traps 8
// "unknown builtin"), which is what the interpreter's own tests run.
#pragma once
#include <stdint.h>

struct shard_vm;
struct fiber;
struct vm_actor;

// What a BUILTIN returns besides 0 and a trap code.
enum {
  BUILTIN_STOP = -2,  // a stop request was seen: the shard's fibers end
  BUILTIN_PARK = -3,  // the fiber's wait fields are set: park it
  BUILTIN_ENTER = -4, // the builtin pushed a frame on the fiber: run it
};

struct ks_vm_hook_table {
  // Runs the BUILTIN word ins with the register window regs of the current
  // frame (builtin.h has the protocol).
  int (*builtin)(shard_vm* sh, uint64_t* regs, uint32_t ins, const char** msg);
  // Nonzero once the engine is stopping.
  int (*shutting_down)(void);
  // Blocks an idle shard until a parked fiber or a message may run (the
  // I/O plane's ks_io_wait, which the engine wraps to poll its inbox first).
  int (*idle_wait)(shard_vm* sh);
  // Drains the shard's inbox into its run queue; the messages taken.
  int (*adopt)(shard_vm* sh);
  // An actor's fiber returned v: nonzero when the actor took the fiber back.
  int (*fiber_done)(shard_vm* sh, fiber* fb, uint64_t v);
  // An actor's fiber trapped: the actor dies.
  void (*actor_die)(shard_vm* sh, vm_actor* a, fiber* fb);
  // The fiber running a's receive is reaped without finishing it.
  void (*actor_fiber_gone)(vm_actor* a);
  // The frame a builtin or the call word pushed under a KS_CATCH_DIRECT
  // region (vm.h) returned v (trapped 0: the frame is gone, with its
  // region) or trapped, and the region caught it (trapped 1: the frame is
  // still there, its registers released). The hook pops it and readies the
  // frame below: 0 when fb runs on, 1 when it has put fb in the run queue
  // (the loop switches fibers). The interpreter ends a return itself when
  // nothing is runnable, queued for the actor or parked (vm_actor.h).
  int (*direct_end)(shard_vm* sh, fiber* fb, uint64_t v, int trapped);
  // fb ends (reaped or stopped) with region k, a KS_CATCH_DIRECT one, open:
  // what the builtin lent to the frame above it is let go.
  void (*direct_gone)(shard_vm* sh, fiber* fb, uint32_t k);
  // The shard's actors at release, and as collector roots.
  void (*actors_release)(shard_vm* sh);
  void (*actors_roots)(shard_vm* sh);
  // Frees the table requests whose fibers went away before the answer
  // (sh->abandoned).
  void (*requests_release)(shard_vm* sh);
};

extern ks_vm_hook_table ks_vm_hooks;
