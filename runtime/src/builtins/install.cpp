// install.cpp — The interpreter's hooks, filled with the upper floors.
#include "install.h"

#include "actor.h"
#include "builtin.h"
#include "db.h"
#include "engine.h"
#include "vm_hooks.h"

// Connects the interpreter to the engine, actors and builtins by storing their functions in the
// ks_vm_hooks table, with two local adapters for an actor whose fiber is gone and for abandoned
// database requests.
static void actor_fiber_gone(vm_actor* a) { ks_actor_idle(a); }

static void requests_release(shard_vm* sh) {
  // The list head moves on before the discard, because the link is read from the request itself.
  while (ks_db_request* rq = sh->abandoned) {
    sh->abandoned = rq->next_abandoned;
    ks_db_request_discard(sh->module, rq);
  }
}

void ks_runtime_install(void) {
  ks_vm_hooks.builtin = ks_builtin;
  ks_vm_hooks.shutting_down = ks_engine_shutting_down;
  ks_vm_hooks.idle_wait = ks_engine_wait;
  ks_vm_hooks.adopt = ks_vm_adopt;
  ks_vm_hooks.fiber_done = ks_actor_fiber_done;
  ks_vm_hooks.actor_die = ks_actor_die;
  ks_vm_hooks.actor_fiber_gone = actor_fiber_gone;
  ks_vm_hooks.direct_end = ks_actor_direct_end;
  ks_vm_hooks.direct_gone = ks_actor_direct_gone;
  ks_vm_hooks.actors_release = ks_actors_release;
  ks_vm_hooks.actors_roots = ks_actors_roots;
  ks_vm_hooks.requests_release = requests_release;
}
