// gc.cpp — Releases by kind and the incremental mark-and-sweep collector.
#include "gc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cont.h"
#include "ks_image.h"
#include "loader.h"

// ---- releasing ----

// Objects waiting to be released, linked through their own header word
// (gc_next of the union): a dying untracked object no longer needs its borrow
// counter, so a release of any depth needs no allocation and no recursion.
struct release_list {
  obj_header* head;
};

// Takes one slot value of an owned kind for release: texts go at once, other
// owned objects join the list. Tracked instances and static texts stay;
// another shard's objects are sent home.
static void release_value(shard_runtime* rt, release_list* rl, uint32_t kind, uint64_t v) {
  if (!v) return;
  obj_header* o = (obj_header*)v;
  switch (kind) {
  case GCREF:
    if (rt->gc.phase == GC_MARKING) ks_gc_shade(rt, o);
    return;
  case TEXT:
  case BYTES:
  case OWNED:
  case MULTI:
  case MAP:
    break;
  default:
    return;
  }
  if (o->flags & FLAG_STATIC) return;
  if (o->owner_shard != rt->shard) {
    if (rt->free_hook) rt->free_hook(rt, o);
    return;
  }
  if (o->kind == OBJ_TEXT || o->kind == OBJ_BYTES) {
    ks_str_free(rt, (text_obj*)o);
    return;
  }
  if (o->flags & FLAG_GC) return;  // the collector frees it when unreachable
  o->gc_next = rl->head;
  rl->head = o;
}

static void release_fields(shard_runtime* rt, release_list* rl, instance_obj* inst) {
  const vm_class* cl = &rt->classes[inst->h.kind];
  for (uint32_t f = 0; f < cl->field_count; f++)
    if (inst->fields[f]) release_value(rt, rl, cl->kinds[f], inst->fields[f]);
}

// Releases what o owns into the list, then returns o's memory.
static void release_one(shard_runtime* rt, release_list* rl, obj_header* o) {
  if (o->kind == OBJ_MULTI) {
    multi_obj* m = (multi_obj*)o;
    if (m->elem_kind == TEXT || m->elem_kind == BYTES) {
      // This shard's texts go back to the arena here; the rest as usual.
      for (uint32_t i = 0; i < m->count; i++) {
        text_obj* t = (text_obj*)m->items[i];
        if (t && !(t->h.flags & FLAG_STATIC) && t->h.owner_shard == rt->shard &&
            (t->h.kind == OBJ_TEXT || t->h.kind == OBJ_BYTES))
          ks_arena_free(&rt->arena, t, (size_t)t->length + KS_TEXT_OVERHEAD);
        else
          release_value(rt, rl, m->elem_kind, m->items[i]);
      }
    } else if (ks_kind_is_owned(m->elem_kind) || m->elem_kind == GCREF)
      for (uint32_t i = 0; i < m->count; i++) release_value(rt, rl, m->elem_kind, m->items[i]);
    ks_multi_free(rt, m);
  } else if (o->kind == OBJ_MAP) {
    map_obj* m = (map_obj*)o;
    // Only keys and values that own something or are collected are visited:
    // a map of numbers is returned without reading its arrays.
    const int keys = ks_kind_is_owned(m->key_kind) || m->key_kind == GCREF;
    const int vals = ks_kind_is_owned(m->val_kind) || m->val_kind == GCREF;
    for (uint32_t i = 0; (keys || vals) && i < m->used; i++) {  // dead slots hold 0
      if (keys) release_value(rt, rl, m->key_kind, m->keys[i]);
      if (vals) release_value(rt, rl, m->val_kind, m->values[i]);
    }
    ks_map_free(rt, m);
  } else if (o->kind >= 0) {
    instance_obj* inst = (instance_obj*)o;
    uint32_t n = rt->classes[o->kind].field_count;
    release_fields(rt, rl, inst);
    ks_arena_free(&rt->arena, inst, ks_instance_size(n));
  } else {
    ks_str_free(rt, (text_obj*)o);
  }
}

static void release_drain(shard_runtime* rt, release_list* rl) {
  while (rl->head) {
    obj_header* o = rl->head;
    rl->head = o->gc_next;
    release_one(rt, rl, o);
  }
}

void ks_drop_obj(shard_runtime* rt, obj_header* o) {
  if (!o) return;
  if (ks_drop_is_plain(rt, o)) {
    ks_free_plain(rt, o);
    return;
  }
  release_list rl = {nullptr};
  release_value(rt, &rl, o->kind >= 0 ? OWNED : o->kind == OBJ_TEXT ? TEXT
                         : o->kind == OBJ_BYTES ? BYTES : o->kind == OBJ_MULTI ? MULTI : MAP,
                (uint64_t)o);
  release_drain(rt, &rl);
}

void ks_drop_kind(shard_runtime* rt, uint32_t kind, uint64_t v) {
  if (!v) return;
  release_list rl = {nullptr};
  release_value(rt, &rl, kind, v);
  release_drain(rt, &rl);
}

void class_free(shard_runtime* rt, instance_obj* inst) {
  release_list rl = {nullptr};
  uint32_t n = rt->classes[inst->h.kind].field_count;
  release_fields(rt, &rl, inst);
  ks_arena_free(&rt->arena, inst, ks_instance_size(n));
  release_drain(rt, &rl);
}

// ---- borrows inside a value ----

// Starts in a small buffer on the C stack; grows on the heap.
struct inside_stack {
  obj_header** items;
  size_t len, cap;
  obj_header* local[16];
};

// 1 when v (a slot value of kind k) holds a borrow, 0 when not (a value with
// owned parts joins the stack), -1 out of memory.
static int inside_visit(inside_stack* st, uint32_t k, uint64_t v) {
  if (!v || !ks_kind_released(k) || k == GCREF) return 0;
  obj_header* o = (obj_header*)v;
  if (o->flags & (FLAG_GC | FLAG_STATIC)) return 0;
  if (o->borrows != 0) return 1;
  if (o->kind == OBJ_TEXT || o->kind == OBJ_BYTES) return 0;
  if (st->len == st->cap) {
    size_t cap = st->cap * 2;
    obj_header** n = (obj_header**)malloc(cap * sizeof(obj_header*));
    if (!n) return -1;
    memcpy(n, st->items, st->len * sizeof(obj_header*));
    if (st->items != st->local) free(st->items);
    st->items = n;
    st->cap = cap;
  }
  st->items[st->len++] = o;
  return 0;
}

int ks_borrowed_inside(shard_runtime* rt, obj_header* o) {
  if (!o || (o->flags & (FLAG_GC | FLAG_STATIC)) || o->kind == OBJ_TEXT || o->kind == OBJ_BYTES)
    return 0;
  inside_stack st;
  st.items = st.local;
  st.len = 0;
  st.cap = sizeof st.local / sizeof st.local[0];
  int rc = 0;
  obj_header* cur = o;
  while (cur && rc == 0) {
    if (cur->kind == OBJ_MULTI) {
      multi_obj* m = (multi_obj*)cur;
      if (ks_kind_released(m->elem_kind))
        for (uint32_t i = 0; i < m->count && rc == 0; i++)
          rc = inside_visit(&st, m->elem_kind, m->items[i]);
    } else if (cur->kind == OBJ_MAP) {
      map_obj* m = (map_obj*)cur;
      for (uint32_t i = 0; i < m->used && rc == 0; i++) {  // dead slots hold 0
        rc = inside_visit(&st, m->key_kind, m->keys[i]);
        if (rc == 0) rc = inside_visit(&st, m->val_kind, m->values[i]);
      }
    } else if (cur->kind >= 0) {
      instance_obj* inst = (instance_obj*)cur;
      const vm_class* cl = &rt->classes[cur->kind];
      for (uint32_t f = 0; f < cl->field_count && rc == 0; f++)
        rc = inside_visit(&st, cl->kinds[f], inst->fields[f]);
    }
    cur = st.len ? st.items[--st.len] : nullptr;
  }
  if (st.items != st.local) free(st.items);
  return rc;
}

// ---- marking ----

void ks_gc_shade(shard_runtime* rt, obj_header* o) {
  if (!o || !(o->flags & FLAG_GC) || (o->flags & (FLAG_GRAY | FLAG_BLACK))) return;
  gc_state* g = &rt->gc;
  if (g->stack_len == g->stack_cap) {
    size_t cap = g->stack_cap ? g->stack_cap * 2 : 64;
    obj_header** s = cap > SIZE_MAX / sizeof *s ? nullptr
                                                 : (obj_header**)ks_sys_realloc(g->stack, cap * sizeof *s);
    if (!s) {
      g->overflow = 1;
      o->flags |= FLAG_BLACK;
      return;
    }
    g->stack = s;
    g->stack_cap = cap;
  }
  o->flags |= FLAG_GRAY;
  g->stack[g->stack_len++] = o;
}

// Kinds whose values marking follows.
static inline int kind_traced(uint32_t k) { return k == OWNED || k == GCREF || k == MULTI || k == MAP; }

// Explicit stack of untracked objects still to walk: a few entries inline,
// more from the system allocator.
struct walk_stack {
  obj_header* inline_items[64];
  obj_header** items;
  size_t len, cap;
  size_t visits;        // objects walked; bounded so a malformed owned cycle cannot loop forever
  size_t visit_limit;
  int failed;
};

static void walk_init(shard_runtime* rt, walk_stack* w) {
  w->items = w->inline_items;
  w->len = 0;
  w->cap = 64;
  w->visits = 0;
  // An owned structure is a tree, so each object is walked once per root;
  // far more walks than the arena has blocks means a malformed cycle.
  w->visit_limit = rt->arena.size / 16 + ((size_t)1 << 24);
  w->failed = 0;
}

static void walk_free(walk_stack* w) {
  if (w->items != w->inline_items) free(w->items);
}

static void walk_push(walk_stack* w, obj_header* o) {
  if (w->failed) return;
  if (w->len == w->cap) {
    size_t cap = w->cap * 2;
    obj_header** s = (obj_header**)ks_sys_malloc(cap * sizeof *s);
    if (!s) {
      w->failed = 1;
      return;
    }
    for (size_t i = 0; i < w->len; i++) s[i] = w->items[i];
    if (w->items != w->inline_items) free(w->items);
    w->items = s;
    w->cap = cap;
  }
  w->items[w->len++] = o;
}

// A traced value met while marking: shaded when tracked, else walked later.
static inline void visit(shard_runtime* rt, walk_stack* w, uint64_t v) {
  if (!v) return;
  obj_header* o = (obj_header*)v;
  if (o->flags & FLAG_GC) ks_gc_shade(rt, o);
  else walk_push(w, o);
}

// Walks the untracked objects on w's stack through what they own.
static void walk_run(shard_runtime* rt, walk_stack* w) {
  while (w->len && !w->failed) {
    obj_header* o = w->items[--w->len];
    if (++w->visits > w->visit_limit) {
      w->failed = 1;
      break;
    }
    if (o->kind == OBJ_MAP) {
      map_obj* m = (map_obj*)o;
      int tk = kind_traced(m->key_kind), tv = kind_traced(m->val_kind);
      if (!tk && !tv) continue;
      for (uint32_t i = 0; i < m->used; i++) {  // dead slots hold 0
        if (tk) visit(rt, w, m->keys[i]);
        if (tv) visit(rt, w, m->values[i]);
      }
    } else if (o->kind == OBJ_MULTI) {
      multi_obj* m = (multi_obj*)o;
      if (!kind_traced(m->elem_kind)) continue;
      for (uint32_t i = 0; i < m->count; i++) visit(rt, w, m->items[i]);
    } else if (o->kind >= 0) {
      uint32_t c = (uint32_t)o->kind;
      if (c >= rt->class_count || (rt->reaches_gc && !rt->reaches_gc[c])) continue;
      const vm_class* cl = &rt->classes[c];
      instance_obj* inst = (instance_obj*)o;
      for (uint32_t f = 0; f < cl->field_count; f++)
        if (kind_traced(cl->kinds[f])) visit(rt, w, inst->fields[f]);
    }
  }
  // A walk that could not finish cannot prove anything dead: the cycle
  // keeps every tracked object, as a full mark stack does.
  if (w->failed) rt->gc.overflow = 1;
}

void ks_gc_scan_root(shard_runtime* rt, uint64_t v) {
  if (!v) return;
  obj_header* o = (obj_header*)v;
  if (o->flags & FLAG_GC) {
    ks_gc_shade(rt, o);
    return;
  }
  walk_stack w;
  walk_init(rt, &w);
  walk_push(&w, o);
  walk_run(rt, &w);
  walk_free(&w);
}

void ks_gc_begin(shard_runtime* rt) {
  gc_state* g = &rt->gc;
  for (obj_header* o = g->tracked; o; o = o->gc_next) o->flags &= (uint8_t)~(FLAG_GRAY | FLAG_BLACK);
  g->stack_len = 0;
  g->overflow = 0;
  g->phase = GC_MARKING;
  g->sweep = nullptr;
  g->trigger = 0;
}

// Blackens a popped gray object after visiting its fields by kind.
static void scan_gray(shard_runtime* rt, obj_header* o, walk_stack* w) {
  instance_obj* inst = (instance_obj*)o;
  const vm_class* cl = &rt->classes[o->kind];
  for (uint32_t f = 0; f < cl->field_count; f++) {
    uint64_t v = inst->fields[f];
    if (!v) continue;
    uint32_t k = cl->kinds[f];
    if (k == GCREF) ks_gc_shade(rt, (obj_header*)v);
    else if (k == OWNED || k == MULTI || k == MAP) visit(rt, w, v);
  }
  if (w->len || w->failed) walk_run(rt, w);
  o->flags = (uint8_t)((o->flags & ~FLAG_GRAY) | FLAG_BLACK);
}

#ifdef KS_DEBUG
// Debug check after every slice (small heaps only, so stress runs stay
// fast): the tracked count is the list's length, the gray objects are
// exactly the mark stack's, and outside marking nothing is gray.
static void gc_check(const shard_runtime* rt) {
  const gc_state* g = &rt->gc;
  if (g->tracked_count > 4096) return;
  size_t n = 0, gray = 0;
  for (const obj_header* o = g->tracked; o; o = o->gc_next) {
    n++;
    if (!(o->flags & FLAG_GC)) {
      fprintf(stderr, "gc check: untracked object on the tracked list\n");
      abort();
    }
    if (o->flags & FLAG_GRAY) gray++;
  }
  for (size_t i = 0; i < g->stack_len; i++) {
    if (!(g->stack[i]->flags & FLAG_GRAY)) {
      fprintf(stderr, "gc check: mark stack entry %zu is not gray\n", i);
      abort();
    }
  }
  if (n != g->tracked_count || (g->phase != GC_MARKING && (gray || g->stack_len)) ||
      (g->phase == GC_MARKING && !g->overflow && gray != g->stack_len)) {
    fprintf(stderr, "gc check: phase %d, %zu listed of %zu tracked, %zu gray, %zu stacked\n", g->phase, n,
            g->tracked_count, gray, g->stack_len);
    abort();
  }
}
#endif

// Frees a tracked object the sweep has unlinked: at once when it holds
// nothing to release, as most collected nodes do, else by class_free.
static void sweep_free(shard_runtime* rt, obj_header* o) {
  gc_state* g = &rt->gc;
  const vm_class* cl = &rt->classes[o->kind];
  const size_t size = ks_instance_size(cl->field_count);
  g->tracked_count--;
  g->heap_bytes -= size;
  const uintptr_t off = (uintptr_t)o - (uintptr_t)rt->arena.base;
  if (off < g->starts_span) g->starts[ks_gc_start_word(off)] &= ~ks_gc_start_bit(off);
  else g->outside--;
  instance_obj* inst = (instance_obj*)o;
  if (!rt->kinds[o->kind].plain) {
    for (uint32_t f = 0; f < cl->field_count; f++) {
      if (inst->fields[f] && ks_kind_released(cl->kinds[f])) {
        class_free(rt, inst);
        return;
      }
    }
  }
  ks_arena_free(&rt->arena, inst, size);
}

// Idle again; the next cycle waits for as many new bytes as are live now
// (obj.h), within half the region never handed out.
static void end_cycle(shard_runtime* rt) {
  gc_state* g = &rt->gc;
  g->phase = GC_IDLE;
  g->sweep = nullptr;
  g->tracked_bytes = 0;
  const size_t room = (rt->arena.size - rt->arena.bump) / 2;
  g->live_goal = g->heap_bytes < room ? g->heap_bytes : room;
  ks_gc_set_goal(rt, g->goal);
}

void ks_gc_set_goal(shard_runtime* rt, size_t goal) {
  gc_state* g = &rt->gc;
  g->goal = goal;
  if (g->phase != GC_IDLE) g->trigger = 0;
  else g->trigger = goal == 0 ? 0 : goal > g->live_goal ? goal : g->live_goal;
}

size_t ks_gc_slice(shard_runtime* rt, size_t budget) {
  gc_state* g = &rt->gc;
  if (g->phase == GC_IDLE) return 0;
  size_t freed = 0;
  if (g->phase == GC_MARKING) {
    if (!g->overflow) {
      walk_stack w;
      walk_init(rt, &w);
      for (size_t n = 0; n < budget && g->stack_len && !g->overflow; n++)
        scan_gray(rt, g->stack[--g->stack_len], &w);
      walk_free(&w);
    }
    if (g->overflow) {
      for (obj_header* o = g->tracked; o; o = o->gc_next)
        o->flags = (uint8_t)((o->flags & ~FLAG_GRAY) | FLAG_BLACK);
      g->stack_len = 0;
    }
    if (g->stack_len == 0) {
      g->phase = GC_SWEEPING;
      g->sweep = &g->tracked;
    }
  }
  if (g->phase == GC_SWEEPING) {
    for (size_t n = 0; n < budget; n++) {
      obj_header* o = *g->sweep;
      if (!o) break;
      if (o->flags & (FLAG_GRAY | FLAG_BLACK)) {
        o->flags &= (uint8_t)~(FLAG_GRAY | FLAG_BLACK);
        g->sweep = &o->gc_next;
      } else {
        *g->sweep = o->gc_next;
        sweep_free(rt, o);
        freed++;
      }
    }
    if (!*g->sweep) end_cycle(rt);
  }
#ifdef KS_DEBUG
  gc_check(rt);
#endif
  if (g->trace) {
    g->trace_steps++;
    fprintf(stderr, "gc: step %zu budget=%zu freed=%zu remaining=%zu\n", g->trace_steps, budget, freed,
            g->tracked_count);
  }
  return freed;
}

void ks_gc_drain(shard_runtime* rt) {
  gc_state* g = &rt->gc;
  // A cycle already running has roots from the program; finish it, then
  // collect with none.
  size_t start_count = SIZE_MAX;
  while (g->tracked) {
    if (g->phase == GC_IDLE) {
      ks_gc_begin(rt);
      start_count = g->tracked_count;
    }
    ks_gc_slice(rt, g->budget);
    if (g->phase == GC_IDLE && g->tracked_count >= start_count) break;
  }
}

void ks_gc_free_all(shard_runtime* rt) {
  gc_state* g = &rt->gc;
  // No shading from here on: a released GCREF field may name an object
  // already freed.
  g->phase = GC_IDLE;
  while (g->tracked) {
    obj_header* o = g->tracked;
    g->tracked = o->gc_next;
    sweep_free(rt, o);
  }
  end_cycle(rt);
  g->stack_len = 0;
}
