// vm.cpp — Dispatch loop, calls and returns, fibers and the run queue, traps
// and unwinding, the collector's safepoints and roots.
#include "vm.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "borrow.h"
#include "builtin.h"
#include "gc.h"
#include "ks_image.h"

// ---- thread-local shard ----

// The shard run by the calling thread: set by start-up on the main thread
// (and by each worker for its own); read only by that thread.
static thread_local shard_vm* tls_shard = nullptr;

void ks_tls_set(shard_vm* sh) { tls_shard = sh; }
shard_vm* ks_tls_vm(void) { return tls_shard; }

void ks_route_free(obj_header* o) { (void)o; }

// ---- set-up ----

// Leading decimal digits of s: 1 when there is at least one and they fit 64
// bits (a longer digit string is out of range, like any other bad value).
static int leading_number(const char* s, uint64_t* out) {
  if (!s || *s < '0' || *s > '9') return 0;
  uint64_t v = 0;
  // Reading stops at the first byte that is not a digit, so "12x" gives 12 and anything after the
  // number is ignored.
  for (; *s >= '0' && *s <= '9'; s++) {
    unsigned d = (unsigned)(*s - '0');
    // The bound is rearranged so the test itself cannot wrap. With v = 1844674407370955161, a next
    // digit of 5 gives exactly UINT64_MAX and passes, while for 6 the right side drops to
    // 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  *out = v;
  return 1;
}

// Zeroes the members declared before `guards` and keeps the guard array with its capacity, so a
// reused fiber does not allocate it again. Members after it, other than the count, keep their old
// contents.
static void fiber_clear(fiber* fb) {
  borrow_guard* g = fb->guards;
  uint32_t cap = fb->guard_cap;
  memset(fb, 0, offsetof(fiber, guards));
  fb->guards = g;
  fb->guard_count = 0;
  fb->guard_cap = cap;
}

// Returns 0, or -1 when memory runs out, with kvals already freed. The module is borrowed, not
// copied, so it must outlive the shard.
int ks_vm_init(shard_vm* sh, const vm_module* m, size_t heap_bytes) {
  memset(sh, 0, sizeof *sh);
  sh->module = m;
  sh->wake_fd = -1;
  sh->current = &sh->main_fiber;
  sh->quantum = KS_QUANTUM_DEFAULT;
  uint64_t q;
  // A missing, non-numeric, zero or over-long KS_REDUCTIONS leaves the default. A value above
  // INT64_MAX is clamped, because the countdown is signed and would otherwise start negative.
  if (leading_number(getenv("KS_REDUCTIONS"), &q) && q > 0) sh->quantum = q > INT64_MAX ? INT64_MAX : (int64_t)q;
  sh->remaining = sh->quantum;
  if (m->const_count) {
    sh->kvals = (uint64_t*)malloc(m->const_count * sizeof(uint64_t));
    if (!sh->kvals) return -1;
    // Flattens the constants into register form so that LOADK is a single array read. A text
    // constant becomes the address of the module's own Text.
    for (uint32_t i = 0; i < m->const_count; i++)
      sh->kvals[i] = m->consts[i].tag == CONST_TEXT ? (uint64_t)(uintptr_t)m->consts[i].text : m->consts[i].value;
  }
  if (ks_rt_init(&sh->rt, heap_bytes, m->classes, m->class_count) != 0) {
    free(sh->kvals);
    sh->kvals = nullptr;
    return -1;
  }
  return 0;
}

// The order matters: reaping drops objects through the runtime, so it runs while rt still exists,
// and it puts the fibers on the free list that the next loop empties. main_fiber is part of the
// shard, so only its guard array is freed.
void ks_vm_destroy(shard_vm* sh) {
  fib_reap_all(sh);  // fibers spawned but never run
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
  ks_rt_destroy(&sh->rt);
}

uint32_t ks_vm_depth(const shard_vm* sh) { return sh->current ? sh->current->frame_count : 0; }

// ---- fibers ----

static void runq_push(shard_vm* sh, fiber* fb) {
  // Clearing the link makes fb the end of the list. A fiber already in the queue must not be
  // pushed again, since this would cut off the ones behind it.
  fb->next = nullptr;
  if (sh->run_tail) sh->run_tail->next = fb;
  else sh->run_head = fb;
  sh->run_tail = fb;
}

static fiber* runq_pop(shard_vm* sh) {
  fiber* fb = sh->run_head;
  if (fb) {
    sh->run_head = fb->next;
    if (!sh->run_head) sh->run_tail = nullptr;
    fb->next = nullptr;
  }
  return fb;
}

// Puts one frame of method m with its arguments on an empty fiber.
static void fiber_enter(fiber* fb, const vm_method* mt, uint32_t method, const uint64_t* args, uint32_t argc) {
  fb->frames[0].method = method;
  fb->frames[0].pc = 0;
  fb->frames[0].reg_base = 0;
  fb->frame_count = 1;
  fb->catch_count = 0;
  // Registers past the arguments start at zero because unwinding and root scanning take a non-zero
  // register marked in the drop table for an object.
  for (uint32_t i = 0; i < argc; i++) fb->regs[i] = args[i];
  for (uint32_t i = argc; i < mt->reg_count; i++) fb->regs[i] = 0;
}

// Returns null for an unknown method, a wrong argument count or lack of memory. The new fiber is
// only queued at the tail; it first runs when the current one gives up its turn or ends.
fiber* ks_vm_spawn_fiber(shard_vm* sh, uint32_t method, const uint64_t* args, uint32_t argc) {
  if (method >= sh->module->method_count) return nullptr;
  const vm_method* mt = &sh->module->methods[method];
  if (argc != mt->arg_count) return nullptr;
  fiber* fb = sh->free_fibers;
  if (fb) {
    sh->free_fibers = fb->next;
  } else {
    fb = (fiber*)calloc(1, sizeof *fb);
    if (!fb) return nullptr;
  }
  fiber_clear(fb);
  fiber_enter(fb, mt, method, args, argc);
  fb->state = FIBER_RUNNABLE;
  sh->live_fibers++;
  runq_push(sh, fb);
  return fb;
}

// The same `next` link serves the run queue and the free list, so the fiber must have left the
// queue before this. main_fiber is embedded in the shard and must not be listed or freed.
static void fiber_free(shard_vm* sh, fiber* fb) {
  if (fb == &sh->main_fiber) return;
  fb->state = FIBER_FREE;
  sh->live_fibers--;
  fb->next = sh->free_fibers;
  sh->free_fibers = fb;
}

// Releases the guards recorded above `mark` (newest first) and forgets them.
static void guards_release_above(fiber* fb, uint32_t mark) {
  while (fb->guard_count > mark) {
    borrow_guard* g = &fb->guards[--fb->guard_count];
    if (g->excl) ks_release_excl(g->obj);
    else ks_release_shared(g->obj);
  }
}

// Ends a fiber that is not running. vm_unwind works on sh->current, so that is switched for the
// duration. Guards go first: unwinding may drop the very objects they point to.
void fib_reap(shard_vm* sh, fiber* fb) {
  fiber* cur = sh->current;
  sh->current = fb;
  guards_release_above(fb, 0);
  fb->catch_count = 0;
  vm_unwind(sh, 0);
  sh->current = cur;
  fiber_free(sh, fb);
}

void fib_reap_all(shard_vm* sh) {
  while (fiber* fb = runq_pop(sh)) fib_reap(sh, fb);
}

// ---- traps and unwinding ----

// Entry of a pc-sorted table (stride bytes per entry, pc first) that applies
// at p: the last with pc <= p, or -1.
static int64_t table_at(const void* base, uint32_t count, size_t stride, uint32_t p) {
  // Binary search that remembers the last entry not past p. With pcs 0, 4, 9 and p = 6 it tries 4
  // (found = 1), then 9 (too far), and returns 1. The indexes are signed so that hi can reach -1
  // for an empty table.
  const uint8_t* b = (const uint8_t*)base;
  int64_t lo = 0, hi = (int64_t)count - 1, found = -1;
  while (lo <= hi) {
    int64_t mid = (lo + hi) / 2;
    uint32_t pc;
    memcpy(&pc, b + (size_t)mid * stride, sizeof pc);
    if (pc <= p) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

static const vm_drop_entry* drop_at(const vm_method* mt, uint32_t p) {
  int64_t i = table_at(mt->drops, mt->drop_count, sizeof(vm_drop_entry), p);
  return i < 0 ? nullptr : &mt->drops[i];
}

// Releases what frame k holds at pc. A negative handler means the frame is dying and everything
// goes; otherwise registers also live at the handler stay. With owned mask 0110 at pc and 0010 at
// the handler, only register 2 is dropped.
void vm_release_frame(shard_vm* sh, uint32_t k, uint32_t pc, int64_t handler) {
  fiber* fb = sh->current;
  const frame* fr = &fb->frames[k];
  const vm_method* mt = &sh->module->methods[fr->method];
  const vm_drop_entry* at = drop_at(mt, pc);
  if (!at) return;
  uint64_t keep_owned = 0, keep_gc = 0;
  if (handler >= 0) {
    const vm_drop_entry* h = drop_at(mt, (uint32_t)handler);
    if (h) {
      keep_owned = h->owned_mask;
      keep_gc = h->gc_mask;
    }
  }
  uint64_t owned = at->owned_mask & ~keep_owned, gc = at->gc_mask & ~keep_gc;
  uint64_t* R = fb->regs + fr->reg_base;
  for (uint32_t r = 0; r < mt->reg_count; r++) {
    // One mask bit stands for one register, so this relies on reg_count being at most 64.
    uint64_t bit = (uint64_t)1 << r;
    if ((owned & bit) && R[r]) {
      ks_drop_obj(&sh->rt, (obj_header*)R[r]);
      // Clearing the register keeps a later unwind or scan from using the dropped object again.
      R[r] = 0;
    }
    // Collected objects are not freed here; the register just stops referring to them.
    if ((gc & bit) && R[r]) R[r] = 0;
  }
}

void vm_unwind(shard_vm* sh, uint32_t depth) {
  fiber* fb = sh->current;
  uint32_t top = fb->frame_count;
  for (uint32_t k = top; k > depth; k--) {
    const frame* fr = &fb->frames[k - 1];
    // The innermost frame's pc is the instruction at hand, but an outer frame's pc is the one
    // after its call. A call at 7 saved 8, so 7 is looked up to get the registers held during the
    // call.
    vm_release_frame(sh, k - 1, k == top ? fr->pc : fr->pc - 1, -1);
  }
  if (fb->frame_count > depth) fb->frame_count = depth;
}

static int32_t line_of(const vm_method* mt, uint32_t pc) {
  int64_t i = table_at(mt->lines, mt->line_count, sizeof(vm_line_entry), pc);
  return i < 0 ? 0 : (int32_t)mt->lines[i].line;
}

// Copies at most cap - 1 bytes of a Text constant as a NUL-terminated name.
static void copy_name(char* dst, size_t cap, const vm_module* m, uint32_t k) {
  // An index out of range or a constant without text gives an empty string. cap must be at least 1
  // for the closing NUL.
  size_t n = 0;
  if (k < m->const_count && m->consts[k].text) {
    const text_obj* t = m->consts[k].text;
    n = t->length < cap - 1 ? t->length : cap - 1;
    memcpy(dst, t->data, n);
  }
  dst[n] = 0;
}

// Returns 0 when a catch region took the trap, with the frame's pc set to the handler, and 1 when
// the fiber has been unwound completely. The fiber needs at least one frame and its pc must be
// saved first, as the line and the drop masks depend on it. `out` is filled only in the uncaught
// case.
int vm_trap(shard_vm* sh, trap_record* out, int code, const char* fmt, ...) {
  fiber* fb = sh->current;
  uint32_t raised_depth = fb->frame_count;
  const frame* fr = &fb->frames[raised_depth - 1];
  const vm_method* mt = &sh->module->methods[fr->method];
  trap_record* tr = &fb->trap;
  tr->code = code;
  tr->line = line_of(mt, fr->pc);
  copy_name(tr->method_name, sizeof tr->method_name, sh->module, mt->name);
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(tr->message, sizeof tr->message, fmt, ap);
  va_end(ap);

  if (fb->catch_count) {
    // The region is popped before its handler runs, so a trap inside the handler goes to the next
    // outer region instead of looping.
    catch_region cr = fb->catches[--fb->catch_count];
    // Guards taken inside the region would otherwise stay held forever.
    guards_release_above(fb, cr.guard_mark);
    vm_unwind(sh, cr.depth);
    frame* rf = &fb->frames[cr.depth - 1];
    // If the trap was raised in the handler's own frame, pc is the failing instruction. If it came
    // from a deeper frame, pc lies one past the call, so one is taken off.
    uint32_t at = raised_depth == cr.depth ? rf->pc : rf->pc - 1;
    vm_release_frame(sh, cr.depth - 1, at, cr.handler);
    rf->pc = cr.handler;
    return 0;
  }
  guards_release_above(fb, 0);
  if (out) *out = *tr;
  vm_unwind(sh, 0);
  return 1;
}

// ---- collector roots and safepoints ----

static bool root_tab_has(const shard_vm* sh, uint64_t v) {
  // Binary search in the sorted snapshot. Only the exact start address of a tracked object
  // matches; an integer that happens to equal one merely keeps that object for this cycle.
  obj_header* const* b = sh->root_tab;
  obj_header* const* e = b + sh->root_count;
  obj_header* o = (obj_header*)v;
  obj_header* const* it = std::lower_bound(b, e, o);
  return it != e && *it == o;
}

// Marks what one fiber's registers reach. Registers in the drop masks are known references and are
// scanned directly; others may hold plain numbers, so they count only when the snapshot has their
// value as an address.
void vm_gc_roots_fiber(shard_vm* sh, const fiber* fb) {
  shard_runtime* rt = &sh->rt;
  for (uint32_t k = fb->frame_count; k > 0; k--) {
    const frame* fr = &fb->frames[k - 1];
    const vm_method* mt = &sh->module->methods[fr->method];
    const vm_drop_entry* d = drop_at(mt, k == fb->frame_count ? fr->pc : fr->pc - 1);
    uint64_t live = d ? (d->owned_mask | d->gc_mask) : 0;
    const uint64_t* R = fb->regs + fr->reg_base;
    for (uint32_t r = 0; r < mt->reg_count; r++) {
      uint64_t v = R[r];
      if (!v) continue;
      if (live & ((uint64_t)1 << r)) ks_gc_scan_root(rt, v);
      else if (sh->root_count && root_tab_has(sh, v)) ks_gc_shade(rt, (obj_header*)v);
    }
  }
}

// Begins a cycle: whitens, snapshots the tracked addresses for the
// conservative register test, and scans every root at once.
static void gc_start_cycle(shard_vm* sh) {
  shard_runtime* rt = &sh->rt;
  ks_gc_begin(rt);
  size_t n = rt->gc.tracked_count;
  sh->root_tab = n ? (obj_header**)ks_sys_malloc(n * sizeof(obj_header*)) : nullptr;
  sh->root_count = 0;
  if (n && !sh->root_tab) {
    // Without the snapshot an unmasked register could hide a live object:
    // keep everything this cycle.
    rt->gc.overflow = 1;
    return;
  }
  for (obj_header* o = rt->gc.tracked; o && sh->root_count < n; o = o->gc_next) sh->root_tab[sh->root_count++] = o;
  std::sort(sh->root_tab, sh->root_tab + sh->root_count);
  // The running fiber is not in the run queue, so it is scanned separately from the waiting ones.
  if (sh->current) vm_gc_roots_fiber(sh, sh->current);
  for (fiber* f = sh->run_head; f; f = f->next) vm_gc_roots_fiber(sh, f);
  // The snapshot goes stale as soon as objects are created or freed, so it lasts only for this
  // scan. With root_count back at 0, a later scan skips the lookup.
  free(sh->root_tab);
  sh->root_tab = nullptr;
  sh->root_count = 0;
}

// The caller must have saved the frame's pc, because it selects the register masks for the scan. A
// cycle started here also gets its first slice at once, and the budget is passed on to limit each
// slice.
void vm_gc_safepoint(shard_vm* sh) {
  shard_runtime* rt = &sh->rt;
  if (ks_gc_want_start(rt)) gc_start_cycle(sh);
  if (rt->gc.phase != GC_IDLE) ks_gc_slice(rt, rt->gc.budget);
}

// ---- the host entry ----

int ks_vm_call(shard_vm* sh, uint32_t method, const uint64_t* args, uint32_t argc, uint64_t* result,
               trap_record* tr) {
  // Returns -1 for a bad method or argument count before touching any fiber; otherwise the result
  // is that of vm_run. `tr` may be null.
  if (tr) memset(tr, 0, sizeof *tr);
  const char* bad = nullptr;
  if (method >= sh->module->method_count) bad = "no such method";
  else if (argc != sh->module->methods[method].arg_count) bad = "bad call arity";
  if (bad) {
    if (tr) {
      tr->code = TRAP_BAD_CALL;
      snprintf(tr->message, sizeof tr->message, "%s", bad);
    }
    return -1;
  }
  // main_fiber is cleared and reused for each call, so a call must not be made while an earlier
  // one still has frames on it.
  fiber* fb = &sh->main_fiber;
  fiber_clear(fb);
  fiber_enter(fb, &sh->module->methods[method], method, args, argc);
  fb->state = FIBER_RUNNABLE;
  sh->current = fb;
  sh->remaining = sh->quantum;
  return vm_run(sh, result, tr);
}

// ---- the dispatch loop ----

// Cold paths of the loop, out of line.

// Records a successful borrow so a caught trap can undo it.
static __attribute__((noinline)) int guard_push(fiber* fb, obj_header* o, uint32_t excl) {
  if (fb->guard_count == fb->guard_cap) {
    uint32_t cap = fb->guard_cap ? fb->guard_cap * 2 : 16;
    // Doubling 2^31 wraps to 0 in 32 bits, which this comparison catches.
    if (cap < fb->guard_cap) return -1;
    borrow_guard* g = (borrow_guard*)ks_sys_realloc(fb->guards, (size_t)cap * sizeof *g);
    // A failed realloc leaves the old array valid, so fb->guards is replaced only after success.
    if (!g) return -1;
    fb->guards = g;
    fb->guard_cap = cap;
  }
  // The frame count is stored so that guard_trim can tell which guards belong to a frame that has
  // returned.
  fb->guards[fb->guard_count++] = borrow_guard{o, fb->frame_count, excl};
  return 0;
}

// Removes guard i. An open region's guard_mark counts the guards older than
// the region, so removing one of those lowers the mark: the guards taken
// inside the region stay above it.
static void guard_remove(fiber* fb, uint32_t i) {
  // Closes the gap and keeps the order from oldest to newest. Of 5 guards, removing index 1 moves
  // 3 down; a region with mark 2 drops to 1, while a mark of 1 stays.
  memmove(&fb->guards[i], &fb->guards[i + 1], (fb->guard_count - i - 1) * sizeof(borrow_guard));
  fb->guard_count--;
  for (uint32_t k = 0; k < fb->catch_count; k++)
    if (fb->catches[k].guard_mark > i) fb->catches[k].guard_mark--;
}

// Forgets the newest guard of o of that sort (the matching release ran).
static __attribute__((noinline)) void guard_pop(fiber* fb, obj_header* o, uint32_t excl) {
  // Searches from the newest end, so nested borrows of one object are forgotten in reverse order.
  // Finding none is normal, since objects with FLAG_GC get no guard.
  for (uint32_t i = fb->guard_count; i > 0; i--) {
    if (fb->guards[i - 1].obj == o && fb->guards[i - 1].excl == excl) {
      guard_remove(fb, i - 1);
      return;
    }
  }
}

// A dropped object can no longer be released by a guard.
static __attribute__((noinline)) void guard_forget(fiber* fb, obj_header* o) {
  // Going downwards is what makes removal during the walk work: only entries already looked at
  // shift.
  for (uint32_t i = fb->guard_count; i > 0; i--)
    if (fb->guards[i - 1].obj == o) guard_remove(fb, i - 1);
}

// Guards left by a returning frame (a release the code skipped) are dropped
// from the record: their objects may die with the frame.
static __attribute__((noinline)) void guard_trim(fiber* fb) {
  while (fb->guard_count && fb->guards[fb->guard_count - 1].depth > fb->frame_count) fb->guard_count--;
}

// SETF of a Text field: a copy, so the field never shares the register's Text.
static __attribute__((noinline)) uint64_t text_copy(shard_runtime* rt, const text_obj* t) {
  return (uint64_t)(uintptr_t)ks_str_new(rt, t->data, t->length);
}

// A spawned fiber has no host caller to receive its trap, so the trap is printed and the other
// fibers carry on.
static __attribute__((noinline)) void fiber_trap_line(const trap_record* tr) {
  fprintf(stderr, "ksvm: fiber trap %d at %s:%d: %s\n", tr->code, tr->method_name, tr->line, tr->message);
}

#ifndef KS_COMPUTED_GOTO
#define KS_COMPUTED_GOTO 0
#endif

static inline double f64(uint64_t u) { return ks_bits_double(u); }
static inline uint64_t u64(double d) { return ks_double_bits(d); }

// Runs sh->current, which must have a frame, and switches fibers as needed. Returns 0 when
// main_fiber returns, -1 when it traps or nothing is runnable, and 1 on a stop request. Frame
// state is cached in locals, so fr->pc is stale until SAVE, and the locals are stale after a frame
// change until RELOAD.
int vm_run(shard_vm* sh, uint64_t* result, trap_record* out) {
  shard_runtime* const rt = &sh->rt;
  const vm_method* const methods = sh->module->methods;
  const uint64_t* const K = sh->kvals;

  fiber* fb;
  frame* fr;
  const vm_method* mt;
  const uint32_t* code;
  const uint32_t* pc;  // the next instruction
  uint64_t* R;
  uint32_t ins;
  uint64_t retval;
  trap_record tmp;

// The frame's pc for the instruction being executed (traps, safepoints).
#define SAVE() (fr->pc = (uint32_t)(pc - 1 - code))
// Re-reads the innermost frame after anything that changed frames.
#define RELOAD()                               \
  do {                                         \
    fr = &fb->frames[fb->frame_count - 1];     \
    mt = &methods[fr->method];                 \
    code = mt->code;                           \
    pc = code + fr->pc;                        \
    R = fb->regs + fr->reg_base;               \
  } while (0)
#define GC_DUE() (rt->gc.phase != GC_IDLE || ks_gc_want_start(rt))
// vm_trap reads fr->pc, hence SAVE first. Both outcomes jump away, so code after a TRAP check can
// rely on the check having passed.
#define TRAP(...)                                       \
  do {                                                  \
    SAVE();                                             \
    if (vm_trap(sh, &tmp, __VA_ARGS__) == 0) goto caught; \
    goto uncaught;                                      \
  } while (0)
#define RA R[KS_A(ins)]
#define RB R[KS_B(ins)]
#define RC R[KS_C(ins)]

#if KS_COMPUTED_GOTO
  // The dispatch table, filled from the opcode list; unassigned opcodes land
  // on L_BAD.
  void* labels[256];
  // Every slot gets the fallback first, then the opcode list overwrites the assigned ones.
  for (int i = 0; i < 256; i++) labels[i] = &&L_BAD;
#define KS_X_LABEL(name, num, form, flags) labels[num] = &&L_##name;
  KS_OPCODES(KS_X_LABEL)
#undef KS_X_LABEL
#define DISPATCH()               \
  do {                           \
    ins = *pc++;                 \
    goto* labels[KS_OP(ins)];    \
  } while (0)
#define CASE(name) L_##name:
#define NEXT() DISPATCH()
#else
#define CASE(name) case OP_##name:
#define NEXT() goto next
#endif

  fb = sh->current;
  RELOAD();

  for (;;) {
#if KS_COMPUTED_GOTO
    DISPATCH();
#else
  next:
    ins = *pc++;
    switch (KS_OP(ins)) {
#endif
    CASE(NOP) NEXT();
    CASE(LOADK) RA = K[KS_BX(ins)]; NEXT();
    CASE(MOVE) RA = RB; NEXT();
    // Registers are unsigned, so integer overflow wraps instead of being undefined: INT64_MAX + 1
    // reads back as INT64_MIN.
    CASE(ADD) RA = RB + RC; NEXT();
    CASE(SUB) RA = RB - RC; NEXT();
    CASE(MUL) RA = RB * RC; NEXT();
    // Both refused cases are undefined in C++. Other quotients round toward zero, so -7 / 2 gives
    // -3.
    CASE(DIV) {
      int64_t b = (int64_t)RB, c = (int64_t)RC;
      if (c == 0) TRAP(TRAP_ARITH, "division by zero");
      if (c == -1 && b == INT64_MIN) TRAP(TRAP_ARITH, "INT64_MIN / -1 overflows");
      RA = (uint64_t)(b / c);
      NEXT();
    }
    CASE(NEG) RA = (uint64_t)0 - RB; NEXT();
    CASE(CONCAT) {
      const text_obj* b = (const text_obj*)RB;
      const text_obj* c = (const text_obj*)RC;
      if (!b) TRAP(TRAP_TYPE, "null text");
      if (b->h.kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
      if (!c) TRAP(TRAP_TYPE, "null text");
      if (c->h.kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
      text_obj* t = ks_str_concat(rt, b, c);
      if (!t) TRAP(TRAP_OOM, "out of memory");
      RA = (uint64_t)(uintptr_t)t;
      NEXT();
    }
    CASE(EQ) RA = RB == RC; NEXT();
    // Ordering casts to signed, so -1 is below 0; equality can compare the raw bits.
    CASE(LT) RA = (int64_t)RB < (int64_t)RC; NEXT();
    CASE(LE) RA = (int64_t)RB <= (int64_t)RC; NEXT();
    CASE(EQS) {
      const text_obj* b = (const text_obj*)RB;
      const text_obj* c = (const text_obj*)RC;
      if (b && b->h.kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
      if (c && c->h.kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
      // A null text equals only another null, not an empty text.
      RA = (!b || !c) ? b == c : ks_str_eq(b, c);
      NEXT();
    }
    // Only backward jumps pay for the collector check and the turn count, which lets a loop built
    // on them be interrupted while forward jumps stay cheap. The safepoint comes before pc moves,
    // because SAVE works out the current instruction from it.
    CASE(JMP) {
      int32_t d = KS_SBX(ins);
      if (d < 0) {
        if (GC_DUE()) {
          SAVE();
          vm_gc_safepoint(sh);
        }
        pc += d;
        // When the turn is used up but no other fiber waits, the count is simply renewed and this
        // fiber goes on.
        if (--sh->remaining <= 0) {
          sh->remaining = sh->quantum;
          if (sh->run_head) {
            // The jump target is stored rather than the jump itself, as RELOAD resumes exactly at
            // fr->pc.
            fr->pc = (uint32_t)(pc - code);
            runq_push(sh, fb);
            goto switch_fiber;
          }
        }
      } else {
        pc += d;
      }
      NEXT();
    }
    CASE(JZ) {
      // The offset counts from the next instruction, since pc has already advanced: a JZ at 10
      // with offset 3 goes to 14.
      if (RA == 0) pc += KS_SBX(ins);
      NEXT();
    }
    CASE(CALL) {
      if (GC_DUE()) {
        SAVE();
        vm_gc_safepoint(sh);
      }
      // The callee's registers overlap the caller's from register A on, so arguments are passed
      // without copying. With caller base 10 and A = 3, the callee's base is 13 and its register 0
      // is the caller's register 3. Both limits are checked before any frame changes, so a trap
      // belongs to the caller.
      const vm_method* cm = &methods[KS_BX(ins)];
      if (fb->frame_count >= KS_FIBER_FRAMES) TRAP(TRAP_LIMIT, "frame stack overflow (%u frames)", (unsigned)KS_FIBER_FRAMES);
      uint32_t base = fr->reg_base + KS_A(ins);
      if (base + cm->reg_count > KS_FIBER_REGS) TRAP(TRAP_LIMIT, "value stack overflow");
      fr->pc = (uint32_t)(pc - code);
      fr = &fb->frames[fb->frame_count++];
      fr->method = KS_BX(ins);
      fr->pc = 0;
      fr->reg_base = base;
      R = fb->regs + base;
      // Old values from earlier calls may lie here and would be taken for objects. This also
      // overwrites caller registers above the arguments that fall inside the callee's window.
      for (uint32_t i = cm->arg_count; i < cm->reg_count; i++) R[i] = 0;
      mt = cm;
      code = pc = cm->code;
      NEXT();
    }
    CASE(ICALL) {
      // The receiver sits in register A and so becomes the callee's argument 0. A kind of 0 or
      // more is a class index for the vtable lookup; a negative one marks a native object.
      const obj_header* recv = (const obj_header*)RA;
      if (!recv) TRAP(TRAP_TYPE, "null receiver");
      if (recv->kind < 0) TRAP(TRAP_TYPE, "interface call on a native value");
      int64_t target = ks_vtable_find(sh->module, (uint32_t)recv->kind, KS_BX(ins));
      if (target < 0) TRAP(TRAP_TYPE, "no vtable entry for receiver class");
      const vm_method* cm = &methods[target];
      // The target is known only at run time, so its argument count is checked here. With 8
      // registers, A = 6 and 3 arguments, the window would end at 9 and the call traps.
      if (KS_A(ins) + cm->arg_count > mt->reg_count) TRAP(TRAP_LIMIT, "call window exceeds frame");
      if (fb->frame_count >= KS_FIBER_FRAMES) TRAP(TRAP_LIMIT, "frame stack overflow (%u frames)", (unsigned)KS_FIBER_FRAMES);
      uint32_t base = fr->reg_base + KS_A(ins);
      if (base + cm->reg_count > KS_FIBER_REGS) TRAP(TRAP_LIMIT, "value stack overflow");
      fr->pc = (uint32_t)(pc - code);
      fr = &fb->frames[fb->frame_count++];
      fr->method = (uint32_t)target;
      fr->pc = 0;
      fr->reg_base = base;
      R = fb->regs + base;
      for (uint32_t i = cm->arg_count; i < cm->reg_count; i++) R[i] = 0;
      mt = cm;
      code = pc = cm->code;
      NEXT();
    }
    CASE(RET) retval = RA; goto ret;
    CASE(RET0) retval = 0; goto ret;
    CASE(NEW) {
      // The safepoint precedes the allocation, so a scan cannot miss a new object that is not yet
      // in a register.
      if (GC_DUE()) {
        SAVE();
        vm_gc_safepoint(sh);
      }
      instance_obj* o = ks_obj_new(rt, KS_BX(ins));
      if (!o) TRAP(TRAP_OOM, "out of memory");
      RA = (uint64_t)(uintptr_t)o;
      NEXT();
    }
    CASE(GETF) {
      const instance_obj* o = (const instance_obj*)RB;
      if (!o) TRAP(TRAP_TYPE, "null receiver");
      if (o->h.kind < 0) TRAP(TRAP_TYPE, "native object has no fields");
      if (KS_C(ins) >= rt->classes[o->h.kind].field_count) TRAP(TRAP_TYPE, "field index out of range");
      // A Text field yields the field's own pointer, not a copy, unlike the store in SETF.
      RA = o->fields[KS_C(ins)];
      NEXT();
    }
    CASE(SETF) {
      instance_obj* o = (instance_obj*)RA;
      if (!o) TRAP(TRAP_TYPE, "null receiver");
      if (o->h.kind < 0) TRAP(TRAP_TYPE, "native object has no fields");
      const vm_class* cl = &rt->classes[o->h.kind];
      uint32_t f = KS_B(ins);
      if (f >= cl->field_count) TRAP(TRAP_TYPE, "field index out of range");
      uint64_t v = RC;
      uint32_t kind = cl->kinds[f];
      // Roots are scanned once, at the start of a cycle. If the old reference had been moved into
      // a register since, overwriting the field could hide a live object, so it is shaded first.
      if (kind == GCREF && rt->gc.phase == GC_MARKING && o->fields[f]) ks_gc_shade(rt, (obj_header*)o->fields[f]);
      if (kind == TEXT && v) {
        if (((const obj_header*)v)->kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
        v = text_copy(rt, (const text_obj*)v);
        // Trapping before the store leaves the field with its old value.
        if (!v) TRAP(TRAP_OOM, "out of memory");
      }
      o->fields[f] = v;
      NEXT();
    }
    CASE(DROP) {
      obj_header* o = (obj_header*)RA;
      if (o) {
        // Guards must be forgotten before the drop, or a later trap would release a borrow on
        // freed memory. Zeroing the register afterwards prevents a second drop when the frame
        // unwinds.
        if (fb->guard_count) guard_forget(fb, o);
        ks_drop_obj(rt, o);
        RA = 0;
      }
      NEXT();
    }
    CASE(BORROW_S) {
      obj_header* o = (obj_header*)RA;
      if (!o) TRAP(TRAP_TYPE, "null receiver");
      if (ks_borrow_shared(o) != 0) TRAP(TRAP_BORROW, "shared borrow of exclusively borrowed value");
      // Only objects without FLAG_GC are recorded. If recording fails, the borrow is undone at
      // once, since no guard would exist to release it.
      if (!(o->flags & FLAG_GC) && guard_push(fb, o, 0) != 0) {
        ks_release_shared(o);
        TRAP(TRAP_OOM, "out of memory");
      }
      NEXT();
    }
    CASE(BORROW_X) {
      obj_header* o = (obj_header*)RA;
      if (!o) TRAP(TRAP_TYPE, "null receiver");
      if (ks_borrow_excl(o) != 0) TRAP(TRAP_BORROW, "exclusive borrow of already borrowed value");
      if (!(o->flags & FLAG_GC) && guard_push(fb, o, 1) != 0) {
        ks_release_excl(o);
        TRAP(TRAP_OOM, "out of memory");
      }
      NEXT();
    }
    CASE(RELEASE_S) {
      obj_header* o = (obj_header*)RA;
      if (o) {
        ks_release_shared(o);
        // Without this, a later trap would release the same borrow a second time.
        if (fb->guard_count) guard_pop(fb, o, 0);
      }
      NEXT();
    }
    CASE(RELEASE_X) {
      obj_header* o = (obj_header*)RA;
      if (o) {
        ks_release_excl(o);
        if (fb->guard_count) guard_pop(fb, o, 1);
      }
      NEXT();
    }
    CASE(BUILTIN) {
      // The pc is saved before the call so that a trap or stop finds the right masks. After
      // success the loop goes on with its cached locals, so a builtin must leave the running frame
      // where it is.
      SAVE();
      const char* msg = "builtin failed";
      int rc = ks_builtin(sh, R, ins, &msg);
      if (rc == 0) NEXT();
      if (rc == BUILTIN_STOP) goto stop;
      if (rc == BUILTIN_PARK) {
        // No I/O plane runs yet, so no wait can be armed.
        fb->state = FIBER_RUNNABLE;
        TRAP(TRAP_IO, "cannot arm the I/O wait");
      }
      TRAP(rc, "%s", msg);
    }
    CASE(DB_STUB) TRAP(TRAP_DB, "engine not linked");
    CASE(TRAP) TRAP((int)KS_BX(ins), "explicit trap");
    CASE(TRY) {
      if (fb->catch_count >= KS_FIBER_CATCHES) TRAP(TRAP_LIMIT, "catch stack overflow (%u regions)", (unsigned)KS_FIBER_CATCHES);
      catch_region* c = &fb->catches[fb->catch_count++];
      c->depth = fb->frame_count;
      // Relative to the next instruction: a TRY at 20 with offset 5 has its handler at 26. The
      // unsigned addition also works for negative offsets, by wrapping.
      c->handler = (uint32_t)(pc - code) + (uint32_t)KS_SBX(ins);
      c->reg = KS_A(ins);
      // Guards older than the region stay held when it catches a trap; only those above this mark
      // are released.
      c->guard_mark = fb->guard_count;
      NEXT();
    }
    CASE(ENDTRY) {
      if (fb->catch_count) fb->catch_count--;
      NEXT();
    }
    CASE(FADD) RA = u64(f64(RB) + f64(RC)); NEXT();
    CASE(FSUB) RA = u64(f64(RB) - f64(RC)); NEXT();
    CASE(FMUL) RA = u64(f64(RB) * f64(RC)); NEXT();
    // Unlike DIV there is no trap: under IEEE rules, division by zero gives an infinity or NaN.
    CASE(FDIV) RA = u64(f64(RB) / f64(RC)); NEXT();
    // Flipping the sign bit also turns 0.0 into -0.0, which subtracting from zero would not do.
    CASE(FNEG) RA = RB ^ ((uint64_t)1 << 63); NEXT();
    CASE(FEQ) RA = f64(RB) == f64(RC); NEXT();
    CASE(FLT) RA = f64(RB) < f64(RC); NEXT();
    CASE(FLE) RA = f64(RB) <= f64(RC); NEXT();
    CASE(BAND) RA = RB & RC; NEXT();
    CASE(BOR) RA = RB | RC; NEXT();
    CASE(BXOR) RA = RB ^ RC; NEXT();
    CASE(SHL) {
      uint64_t c = RC;
      // Shifting by 64 or more is undefined in C++. The count is unsigned, so a negative one
      // appears huge and is refused too.
      if (c > 63) TRAP(TRAP_SHIFT, "shift count out of range 0..63");
      RA = RB << c;
      NEXT();
    }
    CASE(SHR) {
      uint64_t c = RC;
      if (c > 63) TRAP(TRAP_SHIFT, "shift count out of range 0..63");
      // The signed cast keeps the sign: -8 shifted by 1 gives -4.
      RA = (uint64_t)((int64_t)RB >> c);
      NEXT();
    }
#if KS_COMPUTED_GOTO
  L_BAD:
#else
    default:
#endif
      // The loader rejects unassigned opcodes; reaching one is a broken module.
      TRAP(TRAP_BAD_CALL, "unknown opcode %u", (unsigned)KS_OP(ins));
#if !KS_COMPUTED_GOTO
    }
#endif

  ret:
    // The returning frame's register 0 is the caller's register A.
    R[0] = retval;
    // The count drops first, because both clean-ups below compare against the caller's depth. When
    // frame 3 returns, the count is 2 and regions and guards of depth 3 go.
    fb->frame_count--;
    while (fb->catch_count && fb->catches[fb->catch_count - 1].depth > fb->frame_count) fb->catch_count--;
    if (fb->guard_count) guard_trim(fb);
    if (fb->frame_count) {
      RELOAD();
      NEXT();
    }
    // The host call ends with main_fiber's return, and fibers still queued are unwound without
    // finishing.
    if (fb == &sh->main_fiber) {
      fib_reap_all(sh);
      if (result) *result = retval;
      return 0;
    }
    fiber_free(sh, fb);
    goto switch_fiber;

  caught:
    // vm_trap may have removed frames and has set pc to the handler, so every cached local is read
    // again.
    RELOAD();
    NEXT();

  uncaught:
    // vm_trap has already unwound the fiber. Only a trap in main_fiber ends the run; one in a
    // spawned fiber costs just that fiber.
    if (fb == &sh->main_fiber) {
      fib_reap_all(sh);
      if (out) *out = tmp;
      return -1;
    }
    fiber_trap_line(&tmp);
    fiber_free(sh, fb);
    goto switch_fiber;

  stop:
    // A stop request: this fiber and every other one end.
    fb->catch_count = 0;
    // Guards are released while their objects still exist, then the frames drop what they own.
    guards_release_above(fb, 0);
    vm_unwind(sh, 0);
    if (fb != &sh->main_fiber) {
      fiber_free(sh, fb);
      sh->current = fb = &sh->main_fiber;
      if (fb->frame_count) {
        // main_fiber waits in the run queue: take it out and end it too.
        fiber** link = &sh->run_head;
        fiber* prev = nullptr;
        // `link` points at the pointer leading to the current entry, so removal works the same at
        // the head and further in. `prev` is tracked only to repair run_tail when main_fiber is
        // last.
        while (*link && *link != fb) {
          prev = *link;
          link = &(*link)->next;
        }
        if (*link) {
          *link = fb->next;
          if (sh->run_tail == fb) sh->run_tail = prev;
          fb->next = nullptr;
        }
        // For main_fiber this just releases guards and frames, since fiber_free leaves it alone.
        fib_reap(sh, fb);
      }
    }
    fib_reap_all(sh);
    sh->current = &sh->main_fiber;
    return 1;

  switch_fiber:
    fb = runq_pop(sh);
    if (!fb) {
      // Only main_fiber can be waited for on this shard, and it is not
      // runnable: nothing can wake it without an I/O plane.
      sh->current = &sh->main_fiber;
      if (out) {
        // No frame is left to blame, so the line stays 0 and the method name empty.
        memset(out, 0, sizeof *out);
        out->code = TRAP_IO;
        snprintf(out->message, sizeof out->message, "%s", "I/O plane failed");
      }
      return -1;
    }
    // Traps, unwinding and the collector find the fiber through sh->current, so it must change
    // together with the cached locals. The new fiber starts with a full turn.
    sh->current = fb;
    sh->remaining = sh->quantum;
    RELOAD();
  }
}
