// builtin_actor.cpp — The actor family (spawn, send, call) and the actor
// steps the interpreter and the engine call: mailboxes, activation, the end
// of receive, replies and death.
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "actor.h"
#include "builtin_family.h"
#include "engine.h"
#include "fuse.h"
#include "gc.h"
#include "io.h"
#include "vm_int.h"

// Placement counter of spawn, shared by every shard.
static std::atomic<uint32_t> eng_rr{0};

static void release(shard_vm* sh, uint64_t v) {
  if (v) ks_drop_obj(&sh->rt, (obj_header*)(uintptr_t)v);
}

// Releases message msg of actor a: nothing when a's messages are plain.
static void release_msg(shard_vm* sh, const vm_actor* a, uint64_t msg) {
  if (!a->plain_message) release(sh, msg);
}

static int mbox_reserve(vm_actor* a) {
  uint32_t old = a->pending.fetch_add(1, std::memory_order_acq_rel);
  if (old >= ks_mailbox_cap) {
    a->pending.fetch_sub(1, std::memory_order_acq_rel);
    return -1;
  }
  return 0;
}
static void mbox_release(vm_actor* a) { a->pending.fetch_sub(1, std::memory_order_acq_rel); }

static int actor_push(vm_actor* a, uint64_t msg, fiber* reply_fiber, uint32_t reply_shard, vm_actor* waiter) {
  if (a->queued == a->ring_capacity) {
    uint32_t cap = a->ring_capacity ? a->ring_capacity * 2 : 8;
    if (cap < a->ring_capacity) return -1;
    mailbox_entry* r = (mailbox_entry*)ks_sys_malloc((size_t)cap * sizeof *r);
    if (!r) return -1;
    for (uint32_t i = 0; i < a->queued; i++) r[i] = a->ring[(a->ring_head + i) % a->ring_capacity];
    free(a->ring);
    a->ring = r;
    a->ring_capacity = cap;
    a->ring_head = 0;
  }
  ks_actor_unready(a);
  a->ring[(a->ring_head + a->queued) % a->ring_capacity] = mailbox_entry{msg, reply_fiber, reply_shard, waiter};
  a->queued++;
  return 0;
}

static mailbox_entry take_oldest(vm_actor* a) {
  mailbox_entry e = a->ring[a->ring_head];
  a->ring_head = (a->ring_head + 1) % a->ring_capacity;
  a->queued--;
  mbox_release(a);
  return e;
}

// Sends fiber f of shard s its reply, with home_obj (inbox_msg): false when
// no message could be had.
static bool reply_message(uint32_t s, fiber* f, uint64_t v, int code, uint64_t home_obj) {
  inbox_msg* m = ks_inbox_msg_new(MSG_CALL_REPLY);
  if (!m) return false;
  m->payload = v;
  m->reply_fiber = f;
  m->status = code;
  m->home_obj = home_obj;
  ks_inbox_push(s, m);
  return true;
}

// The caller's actor w waits on the replier no longer. Cleared before the
// reply is sent, so that whoever sees w still waiting knows that the call
// has not been answered (see waits_on).
static void unwait(vm_actor* w) {
  if (w) w->waiting_on.store(nullptr, std::memory_order_seq_cst);
}

// ks_call_reply_to for a call whose caller's actor w waits on the replier.
static void answer(shard_vm* sh, fiber* f, uint32_t s, vm_actor* w, uint64_t v, int code) {
  unwait(w);
  ks_call_reply_to(sh, f, s, v, code);
}

void ks_call_reply_to(shard_vm* sh, fiber* f, uint32_t s, uint64_t v, int code) {
  if (!f) return;
  if (s == sh->index) {
    f->reply_value = v;
    f->call_status = code ? CALL_FAILED : CALL_REPLIED;
    ks_io_unpark(sh, f);
    return;
  }
  reply_message(s, f, v, code, 0);  // on failure no reply can be sent
}

// The end of a call's handling: releases its message and replies. A message
// that the caller's shard allocated goes home with the reply, which saves
// that shard a message of its own to free it.
static void finish_call(shard_vm* sh, fiber* fb, uint64_t v, int code) {
  uint64_t msg = fb->held_message;
  fb->held_message = 0;
  fiber* f = fb->reply_fiber;
  fb->reply_fiber = nullptr;
  const uint32_t s = fb->reply_shard;
  unwait(fb->reply_waiter);
  fb->reply_waiter = nullptr;
  if (f && msg && s != sh->index && ((const obj_header*)(uintptr_t)msg)->owner_shard == s &&
      reply_message(s, f, v, code, msg))
    return;
  release(sh, msg);
  ks_call_reply_to(sh, f, s, v, code);
}

static int actor_activate(shard_vm* sh, vm_actor* a) {
  mailbox_entry e = take_oldest(a);
  uint64_t args[2] = {a->instance, e.message};
  fiber* fb = ks_vm_spawn_fiber(sh, a->receive_method, args, 2);
  if (!fb) {
    release_msg(sh, a, e.message);
    answer(sh, e.reply_fiber, e.reply_shard, e.waiter, 0, TRAP_ACTOR);
    ks_actor_idle(a);
    return -1;
  }
  fb->actor = a;
  fb->held_message = ks_actor_held(a, e.message);
  fb->reply_fiber = e.reply_fiber;
  fb->reply_shard = e.reply_shard;
  fb->reply_waiter = e.waiter;
  ks_actor_busy(a, fb);
  return 0;
}

int ks_actor_fiber_done(shard_vm* sh, fiber* fb, uint64_t v) {
  vm_actor* a = fb->actor;
  finish_call(sh, fb, v, 0);
  if (a->queued) {
    mailbox_entry e = take_oldest(a);
    const vm_method* mt = &sh->module->methods[a->receive_method];
    fb->frames[0].method = a->receive_method;
    fb->frames[0].pc = 0;
    fb->frames[0].reg_base = 0;
    fb->frame_count = 1;
    fb->catch_count = 0;
    fb->regs[0] = a->instance;
    fb->regs[1] = e.message;
    for (uint32_t i = 2; i < mt->reg_count; i++) fb->regs[i] = 0;
    fb->held_message = ks_actor_held(a, e.message);
    fb->reply_fiber = e.reply_fiber;
    fb->reply_shard = e.reply_shard;
    fb->reply_waiter = e.waiter;
    fb->state = FIBER_RUNNABLE;
    ks_runq_push(sh, fb);
    return 1;
  }
  ks_actor_idle(a);
  fb->actor = nullptr;
  return 0;
}

void ks_actor_die(shard_vm* sh, vm_actor* a, fiber* fb) {
  ks_actor_unready(a);
  a->dead.store(1, std::memory_order_release);
  if (fb) {
    finish_call(sh, fb, 0, TRAP_ACTOR);
    fb->actor = nullptr;
  }
  while (a->queued) {
    mailbox_entry e = take_oldest(a);
    release_msg(sh, a, e.message);
    answer(sh, e.reply_fiber, e.reply_shard, e.waiter, 0, TRAP_ACTOR);
  }
  release(sh, a->instance);
  a->instance = 0;
  ks_actor_idle(a);
}

// A message for actor a arrived on its home shard (a send when reply_fiber
// is null): queue it and activate an idle actor.
static void deliver(shard_vm* sh, vm_actor* a, uint64_t msg, fiber* rf, uint32_t rs, vm_actor* w) {
  if (a->dead.load(std::memory_order_acquire) || actor_push(a, msg, rf, rs, w) != 0) {
    release_msg(sh, a, msg);
    mbox_release(a);
    answer(sh, rf, rs, w, 0, TRAP_ACTOR);
    return;
  }
  if (!a->active) actor_activate(sh, a);
}

void ks_actor_adopt(shard_vm* sh, inbox_msg* m) {
  switch (m->type) {
  case MSG_PLACE:
    m->actor->next = sh->actors;
    sh->actors = m->actor;
    break;
  case MSG_SEND:
    deliver(sh, m->actor, m->payload, nullptr, 0, nullptr);
    break;
  case MSG_CALL:
    deliver(sh, m->actor, m->payload, m->reply_fiber, m->reply_shard, m->waiter);
    break;
  case MSG_CALL_REPLY:
    if (m->reply_fiber) {
      m->reply_fiber->reply_value = m->payload;
      m->reply_fiber->call_status = m->status ? CALL_FAILED : CALL_REPLIED;
      ks_io_unpark(sh, m->reply_fiber);
    }
    release(sh, m->home_obj);
    break;
  }
}

static void actor_free(shard_vm* sh, vm_actor* a) {
  while (a->queued) {
    mailbox_entry e = a->ring[a->ring_head];
    a->ring_head = (a->ring_head + 1) % a->ring_capacity;
    a->queued--;
    if (sh) release_msg(sh, a, e.message);
  }
  if (sh) release(sh, a->instance);
  free(a->ring);
  free(a);
}

void ks_actor_free_unplaced(vm_actor* a) { actor_free(ks_tls_vm(), a); }

void ks_actors_release(shard_vm* sh) {
  // Fibers serving actors hold messages and point at the records.
  for (fiber* f = sh->run_head; f; f = f->next) f->actor = nullptr;
  for (fiber* f = sh->parked_head; f; f = f->parked_next) f->actor = nullptr;
  while (vm_actor* a = sh->actors) {
    sh->actors = a->next;
    actor_free(sh, a);
  }
}

void ks_actors_roots(shard_vm* sh) {
  for (vm_actor* a = sh->actors; a; a = a->next) {
    if (a->instance) ks_gc_scan_root(&sh->rt, a->instance);
    for (uint32_t i = 0; i < a->queued && !a->plain_message; i++) {
      uint64_t msg = a->ring[(a->ring_head + i) % a->ring_capacity].message;
      if (msg) ks_gc_scan_root(&sh->rt, msg);
    }
  }
}

// ---- direct calls ----
//
// A call to an actor of the caller's own shard that is idle, with an empty
// mailbox, while no other fiber is runnable and the inbox is empty, runs
// receive as a frame of the caller's fiber: what the queued call would do
// next is exactly that receive, and its reply would make the caller the
// next fiber to run. The frame is pushed above the caller's registers under
// a KS_CATCH_DIRECT region, so a trap inside receive stops there (the actor
// dies and the caller's call fails) and never reaches the caller's own
// regions. The actor is active (busy) while the frame runs, so messages that
// come meanwhile queue behind it; receive may park, and its caller with it,
// since the caller waits for it either way. At the end the caller goes on at
// once, or behind the fibers that became runnable meanwhile, as the reply
// of a queued call would have put it. Receive and its reductions get a fresh
// quantum as a fiber of its own would. Only a receive that calls no method
// runs so (direct_plan): it needs one frame, its own registers and at most
// its TRYs' regions, all checked before the push, so no limit of its own
// fiber is ever missed. The interpreter enters the common case from the
// call word (F_ACTOR_CALL) itself, with the checks and the push of
// vm_actor.h that direct_enter uses too, and ends the common return in
// place; it leaves every other case to the paths below (the builtin, and
// ks_actor_direct_end).

// Receive owns its message when the drop entry in force at its first
// instruction lists register 1 as owned.
static bool receive_takes(const vm_method* mt) {
  uint64_t owned = 0;
  for (uint32_t i = 0; i < mt->drop_count && mt->drops[i].pc == 0; i++) owned = mt->drops[i].owned_mask;
  return (owned >> 1) & 1;
}

static void direct_plan(vm_actor* a, const vm_method* mt) {
  a->direct_handler = -1;
  a->direct_zero = mt->zero_mask & ~(uint64_t)3;
  uint32_t trys = 0;
  for (uint32_t i = 0; i < mt->code_len; i++) {
    const uint32_t op = KS_OP(mt->code[i]);
    if (op == OP_CALL || op == OP_ICALL || op == OP_F_MOVE_CALL) return;
    if (op == OP_TRY) trys++;
  }
  // A fiber has room for the frame when catch_count + 1 + trys regions and
  // top + reg_count registers fit (a method has at most 255 registers).
  if (trys >= KS_FIBER_CATCHES) return;
  a->direct_catch_max = KS_FIBER_CATCHES - 1 - trys;
  a->direct_top_max = KS_FIBER_REGS - mt->reg_count;
  int64_t handler = -1;
  if (!mt->drop_count || mt->drops[0].pc > 0) handler = 0;
  // An empty entry that is the one in force at its pc (the last of that pc).
  for (uint32_t i = 0; handler < 0 && i < mt->drop_count; i++)
    if (!mt->drops[i].owned_mask && !mt->drops[i].gc_mask &&
        (i + 1 == mt->drop_count || mt->drops[i + 1].pc > mt->drops[i].pc))
      handler = mt->drops[i].pc;
  if (handler >= 0 && handler < mt->code_len) a->direct_handler = (int32_t)handler;
}

// Pushes receive of a for msg on the caller's fiber: BUILTIN_ENTER, or 0
// when the call must be queued.
static int direct_enter(shard_vm* sh, fiber* fb, vm_actor* a, uint64_t msg) {
  const uint32_t from = a->direct_from.load(std::memory_order_relaxed);
  assert(a->home != sh->index || from == ks_actor_direct_state(a));
  if (from != sh->index) return 0;
  ks_io_tick(sh, 1);  // the switch a queued call makes
  frame* fr = &fb->frames[fb->frame_count - 1];
  const uint32_t top = fr->reg_base + sh->module->methods[fr->method].reg_count;
  if (!ks_direct_room(sh, &ks_inboxes[sh->index % KS_MAX_SHARDS].head, fb, a, top)) return 0;
  fr->pc++;  // an outer frame stands after its call
  ks_direct_push(sh, fb, a, msg, top);
  return BUILTIN_ENTER;
}

// The caller's frame of the direct call whose region has depth `depth` (the
// frame below receive's) and the BUILTIN word it stands after: its B and
// B + 1 still hold the actor and the message.
static frame* direct_caller(shard_vm* sh, fiber* fb, uint32_t depth, uint32_t* ins) {
  frame* fr = &fb->frames[depth - 2];
  *ins = sh->module->methods[fr->method].code[fr->pc - 1];
  return fr;
}

// The end of a direct call whose caller's frame fr (registers R, call word
// ins) is next to run: receive returned v, or trapped.
static int direct_finish(shard_vm* sh, fiber* fb, frame* fr, uint64_t* R, uint32_t ins, uint64_t v, int trapped) {
  vm_actor* a = (vm_actor*)(uintptr_t)R[KS_B(ins)];
  const uint64_t msg = R[KS_B(ins) + 1];
  // A queued call's reply puts the caller behind the fibers runnable now,
  // and before the actor's next message.
  const int behind = sh->run_head != nullptr;
  if (behind) ks_runq_push(sh, fb);
  release(sh, ks_actor_held(a, msg));
  if (trapped) {
    const trap_record* tr = &fb->trap;
    fprintf(stderr, "ksvm: fiber trap %d at %s:%d: %s\n", tr->code, tr->method_name, tr->line, tr->message);
    fr->pc--;  // the call runs again and fails
    fb->call_status = CALL_FAILED;
    ks_actor_die(sh, a, nullptr);
  } else {
    R[KS_A(ins)] = v;
    ks_actor_idle(a);
    if (a->queued) actor_activate(sh, a);
  }
  ks_io_tick(sh, 1);
  sh->remaining = sh->quantum;
  return behind;
}

int ks_actor_direct_end(shard_vm* sh, fiber* fb, uint64_t v, int trapped) {
  if (trapped) fb->frame_count--;  // receive's frame: the trap released its registers
  uint32_t ins;
  frame* fr = direct_caller(sh, fb, fb->frame_count + 1, &ins);
  return direct_finish(sh, fb, fr, fb->regs + fr->reg_base, ins, v, trapped);
}

void ks_actor_direct_gone(shard_vm* sh, fiber* fb, uint32_t k) {
  uint32_t ins;
  frame* fr = direct_caller(sh, fb, fb->catches[k].depth, &ins);
  uint64_t* R = fb->regs + fr->reg_base;
  vm_actor* a = (vm_actor*)(uintptr_t)R[KS_B(ins)];
  release(sh, ks_actor_held(a, R[KS_B(ins) + 1]));
  R[KS_B(ins) + 1] = 0;
  ks_actor_idle(a);
}

// ---- the builtins ----

static int module_has_gc(const vm_module* m) {
  for (uint32_t i = 0; i < m->class_count; i++)
    if (m->classes[i].flags & CLASS_GC) return 1;
  return 0;
}

static int spawn(ks_bcall* c) {
  shard_vm* sh = c->sh;
  uint64_t inst = ARG(0);
  const bool plain = (ARG(1) & KS_SPAWN_PLAIN_MESSAGE) != 0;
  const uint64_t method = ARG(1) & ~KS_SPAWN_PLAIN_MESSAGE;
  if (method >= sh->module->method_count || sh->module->methods[method].arg_count != 2)
    return fail(c, TRAP_TYPE, "spawn: receive must take (self, msg)");
  if (!inst) return fail(c, TRAP_TYPE, "spawn: nil instance");
  vm_actor* a = (vm_actor*)ks_sys_calloc(1, sizeof *a);
  if (!a) return oom(c);
  a->instance = inst;
  a->receive_method = (uint32_t)method;
  a->receive = &sh->module->methods[method];
  direct_plan(a, &sh->module->methods[method]);
  ks_actor_set_home(a, sh->index);
  a->takes_message = receive_takes(&sh->module->methods[method]);
  a->plain_message = plain;
  a->holds_message = !a->takes_message && !plain;
  uint32_t n = ks_engine_count();
  // Collector-managed pointers never cross a thread: with collected classes
  // every actor lives on the shard that spawned it.
  if (n > 1 && !module_has_gc(sh->module)) {
    uint32_t home = eng_rr.fetch_add(1, std::memory_order_relaxed) % n;
    if (home != sh->index) {
      inbox_msg* m = ks_inbox_msg_new(MSG_PLACE);
      if (!m) {
        free(a);
        return oom(c);
      }
      ks_actor_set_home(a, home);
      m->actor = a;
      ks_inbox_push(home, m);
      SET(slot(a));
      return 0;
    }
  }
  a->next = sh->actors;
  sh->actors = a;
  SET(slot(a));
  return 0;
}

static int send(ks_bcall* c) {
  shard_vm* sh = c->sh;
  vm_actor* a = (vm_actor*)(uintptr_t)ARG(0);
  uint64_t msg = ARG(1);
  // The message was moved into the call: every failure before it is queued
  // releases it, since no register of the caller still owns it.
  if (!a) {
    release(sh, msg);
    return fail(c, TRAP_TYPE, "send: nil actor address");
  }
  if (!msg && !a->plain_message) return fail(c, TRAP_TYPE, "send: nil message");
  if (a->dead.load(std::memory_order_acquire)) {
    release_msg(sh, a, msg);
    SET(0);
    return 0;
  }
  if (mbox_reserve(a) != 0) {
    release_msg(sh, a, msg);
    return fail(c, TRAP_ACTOR, "actor mailbox full");
  }
  if (a->home == sh->index) {
    if (actor_push(a, msg, nullptr, 0, nullptr) != 0) {
      mbox_release(a);
      release_msg(sh, a, msg);
      return oom(c);
    }
    if (!a->active && actor_activate(sh, a) != 0) return oom(c);
  } else {
    inbox_msg* m = ks_inbox_msg_new(MSG_SEND);
    if (!m) {
      mbox_release(a);
      release_msg(sh, a, msg);
      return oom(c);
    }
    m->actor = a;
    m->payload = msg;
    m->plain = a->plain_message;
    ks_inbox_push(a->home, m);
  }
  SET(0);
  return 0;
}

// ---- cycles of calls ----
//
// An actor handles one message at a time, so a call from a receive to an
// actor that waits, through the receives that are themselves waiting in a
// call, on the caller would wait for ever. Each actor's waiting_on names the
// actor it waits on; a call that is about to wait walks the chain from its
// callee and traps when it comes back to the caller.
//
// X.waiting_on == Y is only ever seen while X's receive cannot end before
// Y's receive of the moment ends: X's fiber stores it before its call waits
// (or traps), and it is cleared before the reply is sent (unwait) or, for an
// actor whose receive runs directly above X's on the same fiber, once the
// call resumes. A walk reads the links one after the other, so a link read
// early may be gone by the time the last is read (the callee answered and
// took another message): the walk alone could see a cycle that never was.
// Hence the links are read again from the caller's end back to the callee.
// Each one read then points at a receive that the link after it, read
// before, already waited on, and the caller's receive waits here for the
// callee's; so if any of these receives ever ended, the first of them to end
// would have waited for another one's end first, which cannot be: at the
// last read they form a cycle of receives none of which can end. Any link
// found changed, a chain longer than the bound, or a cycle that forms while
// the walk runs gives no trap: the call waits, as it would without the
// check. The caller's own links are stored (seq_cst) before its walk, so of
// calls that close a cycle together each sees the others, and each traps.

enum : uint32_t { KS_WAIT_WALK = 128 };

// The actors whose receives run on fb, outermost first (its own, then those
// of its direct calls): at most KS_FIBER_CATCHES + 1.
static uint32_t fiber_actors(shard_vm* sh, fiber* fb, vm_actor** out) {
  uint32_t n = 0;
  if (fb->actor) out[n++] = fb->actor;
  for (uint32_t k = 0; k < fb->catch_count; k++) {
    if (fb->catches[k].reg != KS_CATCH_DIRECT) continue;
    uint32_t ins;
    frame* fr = direct_caller(sh, fb, fb->catches[k].depth, &ins);
    out[n++] = (vm_actor*)(uintptr_t)fb->regs[fr->reg_base + KS_B(ins)];
  }
  return n;
}

// Clears the links of the actors on fb: its call resumed, or failed.
static __attribute__((noinline)) void unwait_fiber(shard_vm* sh, fiber* fb) {
  vm_actor* chain[KS_FIBER_CATCHES + 1];
  const uint32_t n = fiber_actors(sh, fb, chain);
  for (uint32_t i = 0; i < n; i++) unwait(chain[i]);
}

// Whether callee a waits, link by link, on the caller's actor w (whose own
// link is already stored).
static bool waits_on(vm_actor* a, const vm_actor* w) {
  vm_actor* path[KS_WAIT_WALK];
  uint32_t n = 0;
  for (vm_actor* cur = a;;) {
    if (n == KS_WAIT_WALK) return false;
    path[n++] = cur;
    vm_actor* nx = cur->waiting_on.load(std::memory_order_seq_cst);
    if (!nx) return false;
    if (nx == w) break;
    cur = nx;
  }
  const vm_actor* next = w;
  for (uint32_t i = n; i-- > 0;) {
    if (path[i]->waiting_on.load(std::memory_order_seq_cst) != next) return false;
    next = path[i];
  }
  return true;
}

// Stores the links of the actors on fb for its call to a, which is about to
// wait: the actors wait on one another, the innermost (*w, null when there
// is none) on a. 1 (and no link stored) when the call would close a cycle.
static __attribute__((noinline)) int link_waits(shard_vm* sh, fiber* fb, vm_actor* a, vm_actor** w) {
  vm_actor* chain[KS_FIBER_CATCHES + 1];
  const uint32_t n = fiber_actors(sh, fb, chain);
  if (!n) return 0;
  for (uint32_t i = 0; i + 1 < n; i++) chain[i]->waiting_on.store(chain[i + 1], std::memory_order_seq_cst);
  chain[n - 1]->waiting_on.store(a, std::memory_order_seq_cst);
  if (waits_on(a, chain[n - 1])) {
    for (uint32_t i = 0; i < n; i++) unwait(chain[i]);
    return 1;
  }
  *w = chain[n - 1];
  return 0;
}

// Whether fb may run a receive (its own, or a direct call's).
static inline bool runs_receive(const fiber* fb) { return fb->actor || fb->catch_count; }

static int call(ks_bcall* c) {
  shard_vm* sh = c->sh;
  fiber* fb = sh->current;
  if (fb->call_status != CALL_NONE && runs_receive(fb)) unwait_fiber(sh, fb);
  if (fb->call_status == CALL_REPLIED) {
    fb->call_status = CALL_NONE;
    SET(fb->reply_value);
    return 0;
  }
  if (fb->call_status == CALL_FAILED) {
    fb->call_status = CALL_NONE;
    return fail(c, TRAP_ACTOR, "actor died during call");
  }
  vm_actor* a = (vm_actor*)(uintptr_t)ARG(0);
  uint64_t msg = ARG(1);
  // Moved into the call, as for send.
  if (!a) {
    release(sh, msg);
    return fail(c, TRAP_TYPE, "call: nil actor address");
  }
  if (!msg && !a->plain_message) return fail(c, TRAP_TYPE, "call: nil message");
  if (a->dead.load(std::memory_order_acquire)) {
    release_msg(sh, a, msg);
    return fail(c, TRAP_ACTOR, "actor died during call");
  }
  // The actor handles one message at a time: a call from the fiber running
  // its receive would wait for itself for ever.
  if (a->home == sh->index && a->active == fb) {
    release_msg(sh, a, msg);
    return fail(c, TRAP_ACTOR, "a receive called its own actor: the call would wait for itself");
  }
  // A direct call takes its message out of the mailbox as it enters it.
  if (a->pending.load(std::memory_order_acquire) < ks_mailbox_cap) {
    int rc = direct_enter(sh, fb, a, msg);
    if (rc) return rc;
  }
  vm_actor* w = nullptr;
  if (runs_receive(fb) && link_waits(sh, fb, a, &w)) {
    release_msg(sh, a, msg);
    return fail(c, TRAP_ACTOR, "a receive called an actor that waits on it: the call would wait for itself");
  }
  if (mbox_reserve(a) != 0) {
    if (w) unwait_fiber(sh, fb);
    release_msg(sh, a, msg);
    return fail(c, TRAP_ACTOR, "actor mailbox full");
  }
  if (a->home != sh->index) {
    inbox_msg* m = ks_inbox_msg_new(MSG_CALL);
    if (!m) {
      if (w) unwait_fiber(sh, fb);
      mbox_release(a);
      release_msg(sh, a, msg);
      return oom(c);
    }
    m->actor = a;
    m->payload = msg;
    m->plain = a->plain_message;
    m->reply_shard = sh->index;
    m->reply_fiber = fb;
    m->waiter = w;
    ks_inbox_push(a->home, m);
  } else {
    if (actor_push(a, msg, fb, sh->index, w) != 0) {
      if (w) unwait_fiber(sh, fb);
      mbox_release(a);
      release_msg(sh, a, msg);
      return oom(c);
    }
    if (!a->active && actor_activate(sh, a) != 0) {
      if (w) unwait_fiber(sh, fb);
      fb->call_status = CALL_NONE;  // the failure reply already landed
      return oom(c);
    }
  }
  fb->call_status = CALL_WAITING;
  fb->wait_fd = WAIT_MESSAGE;
  fb->resume_next = 0;
  return BUILTIN_PARK;
}

int ks_builtin_actor(ks_bcall* c, uint32_t id) {
  switch (id) {
  case BI_SPAWN:
    return spawn(c);
  case BI_SEND:
    return send(c);
  case BI_CALL:
    return call(c);
  }
  return fail(c, TRAP_BAD_CALL, "unknown builtin");
}
