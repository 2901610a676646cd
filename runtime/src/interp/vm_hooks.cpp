// vm_hooks.cpp — The hooks' defaults: one shard, no engine, no built-ins.
#include "vm_hooks.h"

#include "io.h"
#include "ks_image.h"

// Sets *msg along with a nonzero trap code, so the BUILTIN ends as a trap and never as a park,
// stop or frame entry.
static int no_builtin(shard_vm* sh, uint64_t* regs, uint32_t ins, const char** msg) {
  (void)sh;
  (void)regs;
  (void)ins;
  *msg = "unknown builtin";
  return TRAP_BAD_CALL;
}

static int never(void) { return 0; }
static int nothing_adopted(shard_vm* sh) {
  (void)sh;
  return 0;
}
static int not_taken(shard_vm* sh, fiber* fb, uint64_t v) {
  (void)sh;
  (void)fb;
  (void)v;
  return 0;
}
static void no_actor(shard_vm* sh, vm_actor* a, fiber* fb) {
  (void)sh;
  (void)a;
  (void)fb;
}
static void no_actor_fiber(vm_actor* a) { (void)a; }
// Pops nothing, which holds only while no KS_CATCH_DIRECT region is opened: no_builtin never
// returns BUILTIN_ENTER.
static int no_direct_end(shard_vm* sh, fiber* fb, uint64_t v, int trapped) {
  (void)sh;
  (void)fb;
  (void)v;
  (void)trapped;
  return 0;
}
static void no_direct_gone(shard_vm* sh, fiber* fb, uint32_t k) {
  (void)sh;
  (void)fb;
  (void)k;
}
static void no_actors(shard_vm* sh) { (void)sh; }

// Filled by position, so the order must match ks_vm_hook_table; the last three share one
// signature, and swapping them would still compile.
ks_vm_hook_table ks_vm_hooks = {no_builtin,     never,     ks_io_wait, nothing_adopted, not_taken,  no_actor,
                                no_actor_fiber, no_direct_end, no_direct_gone, no_actors, no_actors, no_actors};
