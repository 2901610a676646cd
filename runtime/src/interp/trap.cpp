// trap.cpp — Traps and catch regions, unwinding by drop masks, the line and
// drop tables, and the borrow guards a trap must undo.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "borrow.h"
#include "gc.h"
#include "ks_image.h"
#include "vm_int.h"

// ---- pc tables ----

// Entry of a pc-sorted table (stride bytes per entry, pc first) that applies
// at p: the last with pc <= p, or -1.
static int64_t table_at(const void* base, uint32_t count, size_t stride, uint32_t p) {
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

const vm_drop_entry* ks_drop_at(const vm_method* mt, uint32_t p) {
  int64_t i = table_at(mt->drops, mt->drop_count, sizeof(vm_drop_entry), p);
  return i < 0 ? nullptr : &mt->drops[i];
}

static int32_t line_of(const vm_method* mt, uint32_t pc) {
  int64_t i = table_at(mt->lines, mt->line_count, sizeof(vm_line_entry), pc);
  return i < 0 ? 0 : (int32_t)mt->lines[i].line;
}

// ---- borrow guards ----

void ks_guards_release_above(fiber* fb, uint32_t mark) {
  while (fb->guard_count > mark) {
    borrow_guard* g = &fb->guards[--fb->guard_count];
    if (g->excl) ks_release_excl(g->obj);
    else ks_release_shared(g->obj);
  }
}

int ks_guard_push(fiber* fb, obj_header* o, uint32_t excl) {
  if (fb->guard_count == fb->guard_cap) {
    uint32_t cap = fb->guard_cap ? fb->guard_cap * 2 : 16;
    if (cap < fb->guard_cap) return -1;
    borrow_guard* g = (borrow_guard*)ks_sys_realloc(fb->guards, (size_t)cap * sizeof *g);
    if (!g) return -1;
    fb->guards = g;
    fb->guard_cap = cap;
  }
  fb->guards[fb->guard_count++] = borrow_guard{o, fb->frame_count, excl};
  return 0;
}

// Removes guard i. An open region's guard_mark counts the guards older than
// the region, so removing one of those lowers the mark: the guards taken
// inside the region stay above it.
static void guard_remove(fiber* fb, uint32_t i) {
  memmove(&fb->guards[i], &fb->guards[i + 1], (fb->guard_count - i - 1) * sizeof(borrow_guard));
  fb->guard_count--;
  for (uint32_t k = 0; k < fb->catch_count; k++)
    if (fb->catches[k].guard_mark > i) fb->catches[k].guard_mark--;
}

void ks_guard_pop(fiber* fb, obj_header* o, uint32_t excl) {
  for (uint32_t i = fb->guard_count; i > 0; i--) {
    if (fb->guards[i - 1].obj == o && fb->guards[i - 1].excl == excl) {
      guard_remove(fb, i - 1);
      return;
    }
  }
}

void ks_guard_forget(fiber* fb, obj_header* o) {
  for (uint32_t i = fb->guard_count; i > 0; i--)
    if (fb->guards[i - 1].obj == o) guard_remove(fb, i - 1);
}

void ks_guard_trim(fiber* fb) {
  while (fb->guard_count && fb->guards[fb->guard_count - 1].depth > fb->frame_count) fb->guard_count--;
}

// ---- unwinding ----

void vm_release_frame(shard_vm* sh, uint32_t k, uint32_t pc, int64_t handler) {
  fiber* fb = sh->current;
  const frame* fr = &fb->frames[k];
  const vm_method* mt = &sh->module->methods[fr->method];
  const vm_drop_entry* at = ks_drop_at(mt, pc);
  if (!at) return;
  uint64_t keep_owned = 0, keep_gc = 0;
  if (handler >= 0) {
    const vm_drop_entry* h = ks_drop_at(mt, (uint32_t)handler);
    if (h) {
      keep_owned = h->owned_mask;
      keep_gc = h->gc_mask;
    }
  }
  uint64_t owned = at->owned_mask & ~keep_owned, gc = at->gc_mask & ~keep_gc;
  uint64_t* R = fb->regs + fr->reg_base;
  for (uint32_t r = 0; r < mt->reg_count; r++) {
    uint64_t bit = (uint64_t)1 << r;
    if ((owned & bit) && R[r]) {
      ks_drop_obj(&sh->rt, (obj_header*)R[r]);
      R[r] = 0;
    }
    if ((gc & bit) && R[r]) R[r] = 0;
  }
}

void vm_unwind(shard_vm* sh, uint32_t depth) {
  fiber* fb = sh->current;
  uint32_t top = fb->frame_count;
  for (uint32_t k = top; k > depth; k--) {
    const frame* fr = &fb->frames[k - 1];
    vm_release_frame(sh, k - 1, k == top ? fr->pc : fr->pc - 1, -1);
  }
  if (fb->frame_count > depth) fb->frame_count = depth;
}

// ---- traps ----

// Copies at most cap - 1 bytes of a Text constant as a NUL-terminated name.
static void copy_name(char* dst, size_t cap, const vm_module* m, uint32_t k) {
  size_t n = 0;
  if (k < m->const_count && m->consts[k].text) {
    const text_obj* t = m->consts[k].text;
    n = t->length < cap - 1 ? t->length : cap - 1;
    memcpy(dst, t->data, n);
  }
  dst[n] = 0;
}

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
    catch_region cr = fb->catches[--fb->catch_count];
    // Guards taken inside the region would otherwise stay held forever.
    ks_guards_release_above(fb, cr.guard_mark);
    vm_unwind(sh, cr.depth);
    frame* rf = &fb->frames[cr.depth - 1];
    uint32_t at = raised_depth == cr.depth ? rf->pc : rf->pc - 1;
    vm_release_frame(sh, cr.depth - 1, at, cr.handler);
    rf->pc = cr.handler;
    return 0;
  }
  ks_guards_release_above(fb, 0);
  if (out) *out = *tr;
  vm_unwind(sh, 0);
  return 1;
}
