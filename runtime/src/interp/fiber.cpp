// fiber.cpp — Shard set-up and tear-down, fibers and the run queue, the stop
// path, the collector's roots and safepoints, and the host entry.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "config.h"
#include "db.h"
#include "gc.h"
#include "io.h"
#include "ks_image.h"
#include "vm_actor.h"
#include "vm_hooks.h"
#include "vm_int.h"

// ---- thread-local shard ----

// The shard run by the calling thread: set by start-up on the main thread
// (and by each worker for its own); read only by that thread.
static thread_local shard_vm* tls_shard = nullptr;

void ks_tls_set(shard_vm* sh) { tls_shard = sh; }
shard_vm* ks_tls_vm(void) { return tls_shard; }

// ---- set-up ----

// Clears the small state of a record (from frame_count up to the guards);
// the register file, frames and catch regions are left as they are: entering
// a method sets what it uses.
static void fiber_clear(fiber* fb) {
  memset(&fb->frame_count, 0, offsetof(fiber, guards) - offsetof(fiber, frame_count));
}

uint32_t ks_mailbox_cap = 1024;

// The inbox of a shard the engine has not bound (vm.h): never empty.
static char unbound_mark;
static const std::atomic<inbox_msg*> unbound_inbox{reinterpret_cast<inbox_msg*>(&unbound_mark)};

int ks_vm_setup(shard_vm* sh, const vm_module* m, size_t heap_bytes, const ks_config* cfg) {
  memset(sh, 0, sizeof *sh);
  sh->module = m;
  sh->inbox_head = &unbound_inbox;
  sh->wake_fd = -1;
  sh->current = &sh->main_fiber;
  sh->quantum = cfg->quantum > 0 ? cfg->quantum : 1;
  sh->remaining = sh->quantum;
  if (m->const_count) {
    sh->kvals = (uint64_t*)malloc(m->const_count * sizeof(uint64_t));
    if (!sh->kvals) return -1;
    for (uint32_t i = 0; i < m->const_count; i++)
      sh->kvals[i] = m->consts[i].tag == CONST_TEXT ? (uint64_t)(uintptr_t)m->consts[i].text : m->consts[i].value;
  }
  if (ks_io_init(sh, cfg->io_mode) != 0) {
    free(sh->kvals);
    sh->kvals = nullptr;
    return -1;
  }
  if (ks_rt_setup(&sh->rt, heap_bytes, m->classes, m->class_count, &cfg->gc) != 0) {
    ks_io_destroy(sh);
    free(sh->kvals);
    sh->kvals = nullptr;
    return -1;
  }
  return 0;
}

int ks_vm_init(shard_vm* sh, const vm_module* m, size_t heap_bytes) {
  ks_config cfg;
  ks_config_read(&cfg);
  return ks_vm_setup(sh, m, heap_bytes, &cfg);
}

void ks_vm_release(shard_vm* sh) {
  fib_reap_all(sh);  // fibers spawned but never run, and parked ones
  ks_vm_hooks.actors_release(sh);
  ks_vm_hooks.requests_release(sh);
  while (sh->free_fibers) {
    fiber* f = sh->free_fibers;
    sh->free_fibers = f->next;
    free(f->guards);
    free(f);
  }
  free(sh->main_fiber.guards);
  sh->main_fiber.guards = nullptr;
  free(sh->kvals);
  sh->kvals = nullptr;
  ks_drop_kind(&sh->rt, TEXT, sh->deferred_text);
  sh->deferred_text = 0;
  ks_gc_free_all(&sh->rt);
}

void ks_vm_destroy(shard_vm* sh) {
  ks_vm_release(sh);
  ks_rt_destroy(&sh->rt);
  ks_io_destroy(sh);
}

#ifdef KS_DEBUG
// One leaked block: its kind, and a Text's first bytes (escaped), so that a
// reduced program can be matched on what it leaks.
static void debug_leak_line(const shard_vm* sh, const obj_header* o) {
  char what[96];
  if (o->kind == OBJ_TEXT || o->kind == OBJ_BYTES) {
    const text_obj* t = (const text_obj*)o;
    size_t k = 0;
    for (uint32_t i = 0; i < t->length && i < 24 && k + 5 < sizeof what; i++) {
      uint8_t c = t->data[i];
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') what[k++] = (char)c;
      else k += (size_t)snprintf(what + k, sizeof what - k, "\\x%02x", c);
    }
    what[k] = 0;
    fprintf(stderr, "ksvm: leak: %s of %u bytes \"%s%s\"\n", o->kind == OBJ_TEXT ? "Text" : "Bytes",
            (unsigned)t->length, what, t->length > 24 ? "..." : "");
    return;
  }
  if (o->kind == OBJ_MULTI || o->kind == OBJ_MAP) {
    fprintf(stderr, "ksvm: leak: %s\n", o->kind == OBJ_MULTI ? "multi" : "map");
    return;
  }
  const vm_module* m = sh->module;
  const text_obj* name = nullptr;
  if (o->kind >= 0 && (uint32_t)o->kind < m->class_count && m->classes[o->kind].name < m->const_count)
    name = m->consts[m->classes[o->kind].name].text;
  if (name) fprintf(stderr, "ksvm: leak: instance of %.*s\n", (int)name->length, (const char*)name->data);
  else fprintf(stderr, "ksvm: leak: object of kind %d\n", (int)o->kind);
}

size_t ks_vm_debug_leaks(shard_vm* sh) {
  enum { SHOWN = 8 };
  const obj_header* first[SHOWN];
  size_t n = ks_arena_debug_live(&sh->rt.arena, first, SHOWN);
  if (!n) return 0;
  fprintf(stderr, "ksvm: leak: %zu arena blocks live at exit\n", n);
  for (size_t i = 0; i < n && i < SHOWN; i++) debug_leak_line(sh, first[i]);
  return n;
}
#endif

uint32_t ks_vm_depth(const shard_vm* sh) { return sh->current ? sh->current->frame_count : 0; }

// ---- fibers ----

// Puts one frame of method m with its arguments on an empty fiber.
static void fiber_enter(fiber* fb, const vm_method* mt, uint32_t method, const uint64_t* args, uint32_t argc) {
  fb->frames[0].method = method;
  fb->frames[0].pc = 0;
  fb->frames[0].reg_base = 0;
  fb->frame_count = 1;
  fb->catch_count = 0;
  for (uint32_t i = 0; i < argc; i++) fb->regs[i] = args[i];
  for (uint32_t i = argc; i < mt->reg_count; i++) fb->regs[i] = 0;
}

fiber* ks_vm_spawn_fiber(shard_vm* sh, uint32_t method, const uint64_t* args, uint32_t argc) {
  if (method >= sh->module->method_count) return nullptr;
  const vm_method* mt = &sh->module->methods[method];
  if (argc != mt->arg_count) return nullptr;
  fiber* fb = sh->free_fibers;
  if (fb) {
    sh->free_fibers = fb->next;
  } else {
    // Not calloc: only the small state is cleared (fiber_clear), and the
    // registers a method uses when it is entered.
    fb = (fiber*)malloc(sizeof *fb);
    if (!fb) return nullptr;
    fb->guards = nullptr;
    fb->guard_cap = 0;
    fb->wait_gen = 0;
  }
  fiber_clear(fb);
  fiber_enter(fb, mt, method, args, argc);
  fb->state = FIBER_RUNNABLE;
  sh->live_fibers++;
  ks_runq_push(sh, fb);
  return fb;
}

void ks_fiber_free(shard_vm* sh, fiber* fb) {
  if (fb == &sh->main_fiber) return;
  fb->state = FIBER_FREE;
  sh->live_fibers--;
  fb->next = sh->free_fibers;
  sh->free_fibers = fb;
}

void ks_runq_remove(shard_vm* sh, fiber* fb) {
  fiber** link = &sh->run_head;
  fiber* prev = nullptr;
  while (*link && *link != fb) {
    prev = *link;
    link = &(*link)->next;
  }
  if (*link) {
    *link = fb->next;
    if (sh->run_tail == fb) sh->run_tail = prev;
    fb->next = nullptr;
  }
}

// What an ending fiber holds besides its frames: the message its actor was
// handling (released), its actor's claim on it, the same for every actor
// call run in it (its KS_CATCH_DIRECT regions), and a table request still
// out (left on the shard's abandoned list).
static void fiber_let_go(shard_vm* sh, fiber* fb) {
  for (uint32_t k = fb->catch_count; k > 0; k--)
    if (fb->catches[k - 1].reg == KS_CATCH_DIRECT) ks_vm_hooks.direct_gone(sh, fb, k - 1);
  if (ks_db_request* rq = fb->db_request) {
    rq->next_abandoned = sh->abandoned;
    sh->abandoned = rq;
    fb->db_request = nullptr;
  }
  if (fb->actor) {
    if (fb->held_message) ks_drop_obj(&sh->rt, (obj_header*)(uintptr_t)fb->held_message);
    fb->held_message = 0;
    ks_vm_hooks.actor_fiber_gone(fb->actor);
    fb->actor = nullptr;
  }
}

void fib_reap(shard_vm* sh, fiber* fb) {
  ks_io_forget(sh, fb);
  fiber_let_go(sh, fb);
  fiber* cur = sh->current;
  sh->current = fb;
  ks_guards_release_above(fb, 0);
  fb->catch_count = 0;
  vm_unwind(sh, 0);
  sh->current = cur;
  ks_fiber_free(sh, fb);
}

void fib_reap_all(shard_vm* sh) {
  while (fiber* fb = ks_runq_pop(sh)) fib_reap(sh, fb);
  while (fiber* fb = sh->parked_head) fib_reap(sh, fb);
}

void ks_stop_all(shard_vm* sh) {
  fiber* fb = sh->current;
  fiber_let_go(sh, fb);
  fb->catch_count = 0;
  ks_guards_release_above(fb, 0);
  vm_unwind(sh, 0);
  if (fb != &sh->main_fiber) {
    ks_fiber_free(sh, fb);
    sh->current = fb = &sh->main_fiber;
    if (fb->frame_count) {
      // main_fiber waits in the run queue: take it out and end it too.
      ks_runq_remove(sh, fb);
      fib_reap(sh, fb);
    }
  }
  fib_reap_all(sh);
  sh->current = &sh->main_fiber;
}

// ---- collector roots and safepoints ----

static bool root_tab_has(const shard_vm* sh, uint64_t v) {
  obj_header* const* b = sh->root_tab;
  obj_header* const* e = b + sh->root_count;
  obj_header* o = (obj_header*)v;
  obj_header* const* it = std::lower_bound(b, e, o);
  return it != e && *it == o;
}

// The registers of frame k-1 of fb that a drop mask lists at the frame's
// current instruction: the innermost frame is at its pc, every outer one at
// the call it waits in.
static uint64_t frame_live(const vm_method* mt, const fiber* fb, uint32_t k) {
  const frame* fr = &fb->frames[k - 1];
  const vm_drop_entry* d = ks_drop_at(mt, k == fb->frame_count ? fr->pc : fr->pc - 1);
  return d ? (d->owned_mask | d->gc_mask) : 0;
}

void vm_gc_roots_fiber(shard_vm* sh, const fiber* fb) {
  shard_runtime* rt = &sh->rt;
  if (fb->held_message) ks_gc_scan_root(rt, fb->held_message);
  for (uint32_t k = fb->frame_count; k > 0; k--) {
    const frame* fr = &fb->frames[k - 1];
    const vm_method* mt = &sh->module->methods[fr->method];
    uint64_t live = frame_live(mt, fb, k);
    const uint64_t* R = fb->regs + fr->reg_base;
    for (uint32_t r = 0; r < mt->reg_count; r++) {
      uint64_t v = R[r];
      if (!v) continue;
      if (live & ((uint64_t)1 << r)) ks_gc_scan_root(rt, v);
      else if (sh->root_count && root_tab_has(sh, v)) ks_gc_shade(rt, (obj_header*)v);
    }
  }
}

// Appends to root_tab every register of fb that no mask lists and that
// could hold an object's address: the values the conservative test must
// answer for. Objects are at least 8-aligned and never in the first page,
// so most Ints (counters, sums) are no candidates. False when the table
// cannot grow.
static bool gather_unmasked(shard_vm* sh, const fiber* fb, size_t* cap) {
  for (uint32_t k = fb->frame_count; k > 0; k--) {
    const frame* fr = &fb->frames[k - 1];
    const vm_method* mt = &sh->module->methods[fr->method];
    uint64_t live = frame_live(mt, fb, k);
    const uint64_t* R = fb->regs + fr->reg_base;
    for (uint32_t r = 0; r < mt->reg_count; r++) {
      if (R[r] < 4096 || (R[r] & 7) || (live & ((uint64_t)1 << r))) continue;
      if (sh->root_count == *cap) {
        size_t n = *cap ? *cap * 2 : 64;
        obj_header** t = (obj_header**)ks_sys_realloc(sh->root_tab, n * sizeof(obj_header*));
        if (!t) return false;
        sh->root_tab = t;
        *cap = n;
      }
      sh->root_tab[sh->root_count++] = (obj_header*)R[r];
    }
  }
  return true;
}

// Keeps in root_tab (sorted, distinct) only the values that are addresses
// of tracked objects: the collector's map of tracked addresses (gc.h) when
// it can tell, else one walk of the tracked list against the few
// candidates, instead of sorting every tracked address. False without the
// memory for it.
static bool keep_tracked(shard_vm* sh) {
  obj_header** b = sh->root_tab;
  std::sort(b, b + sh->root_count);
  size_t k = (size_t)(std::unique(b, b + sh->root_count) - b);
  // The map answers at once unless some candidate and some tracked object
  // lie outside the arena's region.
  bool walk = false;
  for (size_t i = 0; i < k && !walk; i++) walk = ks_gc_is_tracked(&sh->rt, (uint64_t)b[i]) < 0;
  if (!walk) {
    size_t n = 0;
    for (size_t i = 0; i < k; i++)
      if (ks_gc_is_tracked(&sh->rt, (uint64_t)b[i]) > 0) b[n++] = b[i];
    sh->root_count = n;
    return true;
  }
  uint8_t* hit = (uint8_t*)ks_sys_calloc(k, 1);
  if (!hit) return false;
  for (const obj_header* o = sh->rt.gc.tracked; o; o = o->gc_next) {
    obj_header* const* it = std::lower_bound(b, b + k, o);
    if (it != b + k && *it == o) hit[it - b] = 1;
  }
  size_t n = 0;
  for (size_t i = 0; i < k; i++)
    if (hit[i]) b[n++] = b[i];
  free(hit);
  sh->root_count = n;
  return true;
}

// Begins a cycle: whitens, finds which unmasked register values are tracked
// objects (the conservative register test), and scans every root at once.
static void gc_start_cycle(shard_vm* sh) {
  shard_runtime* rt = &sh->rt;
  ks_gc_begin(rt);
  sh->root_tab = nullptr;
  sh->root_count = 0;
  size_t cap = 0;
  bool ok = !sh->current || gather_unmasked(sh, sh->current, &cap);
  for (fiber* f = sh->run_head; ok && f; f = f->next) ok = gather_unmasked(sh, f, &cap);
  for (fiber* f = sh->parked_head; ok && f; f = f->parked_next) ok = gather_unmasked(sh, f, &cap);
  if (ok && sh->root_count) ok = keep_tracked(sh);
  if (!ok) {
    // Without the table an unmasked register could hide a live object:
    // keep everything this cycle.
    free(sh->root_tab);
    sh->root_tab = nullptr;
    sh->root_count = 0;
    rt->gc.overflow = 1;
    return;
  }
  if (sh->current) vm_gc_roots_fiber(sh, sh->current);
  for (fiber* f = sh->run_head; f; f = f->next) vm_gc_roots_fiber(sh, f);
  for (fiber* f = sh->parked_head; f; f = f->parked_next) vm_gc_roots_fiber(sh, f);
  ks_vm_hooks.actors_roots(sh);
  free(sh->root_tab);
  sh->root_tab = nullptr;
  sh->root_count = 0;
}

void vm_gc_safepoint(shard_vm* sh) {
  shard_runtime* rt = &sh->rt;
  if (ks_gc_want_start(rt)) gc_start_cycle(sh);
  if (rt->gc.phase != GC_IDLE) ks_gc_slice(rt, rt->gc.budget);
}

// ---- the host entry ----

int ks_vm_call(shard_vm* sh, uint32_t method, const uint64_t* args, uint32_t argc, uint64_t* result,
               trap_record* tr) {
  if (tr) memset(tr, 0, sizeof *tr);
  const char* bad = nullptr;
  if (method >= sh->module->method_count) bad = "no such method";
  else if (argc != sh->module->methods[method].arg_count) bad = "bad call arity";
  if (bad) {
    if (tr) {
      tr->code = TRAP_BAD_CALL;
      snprintf(tr->message, sizeof tr->message, "%s", bad);
    }
    return VM_RUN_TRAP;
  }
  fiber* fb = &sh->main_fiber;
  fiber_clear(fb);
  fiber_enter(fb, &sh->module->methods[method], method, args, argc);
  fb->state = FIBER_RUNNABLE;
  sh->current = fb;
  sh->remaining = sh->quantum;
  return vm_run(sh, result, tr);
}
