// loader.cpp — Image reader and verifier.
//
// Reading goes section by section through a cursor over the caller's bytes;
// every read first checks "remaining >= n" in size_t, so no offset arithmetic
// can wrap. Arrays whose length the image states are sized by the smaller of
// that count and the number of records the remaining bytes could hold (each
// record has a known minimum size), so a count of 0xFFFFFFFF costs nothing
// and ends in the section's "truncated" message. Pools grow geometrically.
//
// The checks run in a fixed order and the first failure wins: header,
// constants, classes, interfaces, vtable rows, methods, then every
// instruction, then the vtable entries, then the entry method.
#include "loader.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuse.h"
#include "ks_image.h"

namespace {

// Smallest possible record of each counted kind, in bytes.
enum {
  MIN_CONST = 5,    // tag + Text length (empty Text)
  MIN_CLASS = 16,   // name, flags, field count, index count
  MIN_IFACE = 8,    // name, method count
  MIN_METHOD = 28,  // fixed part, one instruction, line count, drop count
};

// Largest direct interface table (classes times slots), 256 KiB.
constexpr size_t VSLOTS_MAX = (size_t)1 << 16;

// Each section reader starts its own cursor at that section's offset from the header, so the
// sections may lie in any order in the image and reading one does not disturb another.
struct cursor {
  const uint8_t* buf;
  size_t len;
  size_t pos;  // invariant: pos <= len
};

// Written as a subtraction because pos <= len makes it exact: with len 10 and pos 8, two bytes
// remain, and a request for 0xFFFFFFFF is refused. The form pos + n <= len could overflow for a
// large n.
inline int has(const cursor* c, size_t n) { return c->len - c->pos >= n; }
// The take functions check nothing themselves; the caller must have called has for at least the
// bytes taken. One has call often covers several takes in a row, so adding a take means raising
// the count in the check before it.
inline uint8_t take_u8(cursor* c) { return c->buf[c->pos++]; }
inline uint32_t take_u32(cursor* c) {
  uint32_t v = ks_rd_u32(c->buf + c->pos);
  c->pos += 4;
  return v;
}
inline uint64_t take_u64(cursor* c) {
  uint64_t v = ks_rd_u64(c->buf + c->pos);
  c->pos += 8;
  return v;
}

// A growable array from the system allocator.
struct growbuf {
  void* p;
  size_t len, cap;  // in elements
};

// Makes room for more further elements without changing len; the caller writes them and then
// advances len. Returns 0, or -1 with the old block still valid and owned by g. The block may
// move, so pointers into it must be taken after this call. A request for 0 elements on an empty
// buffer succeeds and leaves p null.
int grow_reserve(growbuf* g, size_t more, size_t elem) {
  if (g->cap - g->len >= more) return 0;
  size_t need = g->len + more;
  // Doubling starts from the present capacity, or from 16 for a new buffer: 40 elements needed in
  // an empty one give 16, 32, 64.
  size_t cap = g->cap ? g->cap : 16;
  while (cap < need) {
    // Stops before a doubling whose size in bytes would no longer fit in size_t, so cap * elem in
    // the realloc below cannot wrap.
    if (cap > SIZE_MAX / 2 / elem) return -1;
    cap *= 2;
  }
  void* p = ks_sys_realloc(g->p, cap * elem);
  if (!p) return -1;
  g->p = p;
  g->cap = cap;
  return 0;
}

// The working state that all steps of one load share. What goes into m belongs to the module at
// once; the rest stays with the loader until a step hands it over and nulls the pointer here. Both
// loader_release and ks_module_free can therefore run after a failure at any point without freeing
// a block twice.
struct loader {
  vm_module* m;
  const uint8_t* buf;
  size_t len;
  char* err;
  size_t errlen;
  image_header hdr;
  // Pool offsets of each class, fixed into pointers once all are read.
  size_t* kind_off;
  size_t* meta_off;
  size_t* index_off;
  size_t* set_off;
  growbuf kinds, meta, index;  // uint8_t, uint32_t, uint32_t (index words, then set words)
  uint64_t* slot_base;         // per interface
  uint32_t* iface_methods;     // per interface
  growbuf vtab;                // vm_vtable_entry, in expansion order
};

// Formats the message and returns -1, so that a check can report and leave in one statement.
// Callers must pass the -1 up without calling fail again, since a second call would overwrite the
// first message.
__attribute__((format(printf, 2, 3))) int fail(loader* L, const char* fmt, ...) {
  // errlen is 0 when the caller gave no buffer (ks_load_buf sees to it), so this one test also
  // covers a null err.
  if (L->errlen) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(L->err, L->errlen, fmt, ap);
    va_end(ap);
  }
  return -1;
}

int oom(loader* L) { return fail(L, "out of memory"); }

size_t min_sz(size_t a, size_t b) { return a < b ? a : b; }

// Zeroed array of n elements; a non-null pointer even when n is 0.
void* alloc_array(size_t n, size_t elem) { return ks_sys_calloc(n ? n : 1, elem); }

// Usable only after read_constants has run. NO_INDEX gets no special treatment here, so where a
// name is optional the caller must test for it first.
int is_text_const(const vm_module* m, uint32_t k) {
  return k < m->const_count && m->consts[k].tag == CONST_TEXT;
}

// ---- header ----

int read_header(loader* L) {
  // The decode below reads a whole header, so the length has to be settled before it.
  if (L->len < KS_HEADER_SIZE) return fail(L, "truncated header");
  if (memcmp(L->buf, KS_IMAGE_MAGIC, 4) != 0) return fail(L, "bad magic");
  ks_header_decode(L->buf, &L->hdr);
  if (L->hdr.version != KS_IMAGE_VERSION) return fail(L, "unsupported version %u", L->hdr.version);
  const image_header& h = L->hdr;
  // An offset equal to len is accepted: it gives a section with no bytes, which is fine when its
  // count is 0. The check also establishes pos <= len for every cursor that the section readers
  // start from these offsets.
  if (h.const_offset > L->len || h.class_offset > L->len || h.iface_offset > L->len ||
      h.method_offset > L->len)
    return fail(L, "section offset out of range");
  return 0;
}

// ---- constants ----

int read_constants(loader* L) {
  vm_module* m = L->m;
  cursor c = {L->buf, L->len, L->hdr.const_offset};
  // With 23 bytes left and a stated count of 1000 this gives 23 / 5 = 4 slots. The loop still runs
  // towards 1000 and fails at the first record that does not fit, before a fifth slot could be
  // written.
  size_t cap = min_sz(L->hdr.const_count, (c.len - c.pos) / MIN_CONST);
  m->consts = (vm_const*)alloc_array(cap, sizeof(vm_const));
  if (!m->consts) return oom(L);
  for (uint32_t i = 0; i < L->hdr.const_count; i++) {
    if (!has(&c, 1)) return fail(L, "constant %u: truncated", i);
    uint8_t tag = take_u8(&c);
    vm_const k = {tag, 0, nullptr};
    if (tag == CONST_INT || tag == CONST_FLOAT) {
      if (!has(&c, 8)) return fail(L, "constant %u: truncated", i);
      k.value = take_u64(&c);
    } else if (tag == CONST_TEXT) {
      if (!has(&c, 4)) return fail(L, "constant %u: truncated", i);
      uint32_t n = take_u32(&c);
      if (!has(&c, n)) return fail(L, "constant %u: text overruns buffer", i);
      // The text is a copy, so it outlives the image bytes. No failure can occur between this
      // allocation and the store into consts below, which is what lets ks_module_free find each
      // text through const_count.
      k.text = ks_static_text_new(c.buf + c.pos, n);
      if (!k.text) return oom(L);
      c.pos += n;
    } else {
      return fail(L, "constant %u: unknown tag %u", i, (unsigned)tag);
    }
    m->consts[m->const_count++] = k;  // i < cap: each record took at least MIN_CONST bytes
  }
  return 0;
}

// ---- classes ----

// The set records of class i (CLASS_FIELD_SETS) into the index pool: 0, or -1.
// kinds and fclass are the class's field kinds and field classes.
int read_sets(loader* L, cursor* c, uint32_t i, vm_class* cl, const uint8_t* kinds, const uint8_t* fclass) {
  // The records are appended to the same pool as the index words, straight after those of the
  // class. Each one is stored as field, member count, members: field 2 with classes 1 and 4
  // becomes the words 2, 2, 1, 4.
  uint32_t n = cl->field_count;
  if (!has(c, 4)) return fail(L, "class %u: truncated set count", i);
  cl->set_count = take_u32(c);
  // The fields must strictly ascend, so there can be at most one set for each field. A class that
  // has the flag but no sets is rejected too.
  if (cl->set_count == 0 || cl->set_count > n) return fail(L, "class %u: bad set count", i);
  // A value no 32-bit field number can equal, marking that there is no previous set yet; this lets
  // the first set name field 0.
  uint64_t prev = UINT64_MAX;
  for (uint32_t j = 0; j < cl->set_count; j++) {
    if (!has(c, 8)) return fail(L, "class %u set %u: truncated", i, j);
    uint32_t f = take_u32(c);
    uint32_t count = take_u32(c);
    // Strictly ascending order also rules out two sets for one field. ks_field_set depends on the
    // order: it stops its scan at the first set whose field number is greater than the one it
    // looks for.
    if (f >= n || (prev != UINT64_MAX && f <= prev)) return fail(L, "class %u set %u: bad field", i, j);
    prev = f;
    uint8_t k = kinds[f];
    if ((k != OWNED && k != MULTI && k != MAP) || ks_rd_u32(fclass + (size_t)f * 4) != FIELD_NO_CLASS)
      return fail(L, "class %u set %u: field %u holds no values of a set", i, j, f);
    // Members are distinct class indexes, so a set cannot have more of them than there are
    // classes. The count is compared with the header's, because this runs while the classes are
    // still being read.
    if (count > L->hdr.class_count) return fail(L, "class %u set %u: bad member count", i, j);
    // Covers all members at once, so the loop below takes them without further checks, and the
    // pool grows only for members that are really there.
    if (!has(c, (size_t)count * 4)) return fail(L, "class %u set %u: truncated members", i, j);
    if (grow_reserve(&L->index, 2 + (size_t)count, 4)) return oom(L);
    // Taken after the reserve, which may have moved the pool.
    uint32_t* w = (uint32_t*)L->index.p + L->index.len;
    w[0] = f;
    w[1] = count;
    for (uint32_t k2 = 0; k2 < count; k2++) {
      uint32_t member = take_u32(c);
      // w[1 + k2] is the member stored in the previous round, as member k2 goes to w[2 + k2]. In
      // the first round that word is the count, hence the test of k2.
      if (member >= L->hdr.class_count || (k2 && member <= w[1 + k2]))
        return fail(L, "class %u set %u: bad member", i, j);
      w[2 + k2] = member;
    }
    L->index.len += 2 + (size_t)count;
  }
  return 0;
}

// Checks one class record and copies it into the pools. The lengths of kinds and meta and the
// module's class_count advance only at the end, while index grows with each index and set. A
// failure midway needs no undoing, because the whole load is then abandoned.
int read_class(loader* L, cursor* c, uint32_t i) {
  vm_module* m = L->m;
  if (!has(c, 12)) return fail(L, "class %u: truncated", i);
  vm_class cl;
  memset(&cl, 0, sizeof cl);
  cl.name = take_u32(c);
  cl.flags = take_u32(c);
  cl.field_count = take_u32(c);
  if (!is_text_const(m, cl.name)) return fail(L, "class %u: bad name constant", i);
  if (cl.flags & ~(uint32_t)(CLASS_GC | CLASS_FIELD_SETS)) return fail(L, "class %u: unknown flags", i);
  uint32_t n = cl.field_count;
  if (n > KS_MAX_FIELDS) return fail(L, "class %u: too many fields", i);
  if (!has(c, n)) return fail(L, "class %u: truncated kinds", i);
  // Points into the image, not into the pool, so it stays valid while the pools are reallocated
  // further down; the index and set checks still read from it.
  const uint8_t* kinds = c->buf + c->pos;
  for (uint32_t j = 0; j < n; j++)
    if (kinds[j] >= KS_KIND_COUNT) return fail(L, "class %u field %u: bad kind", i, j);
  c->pos += n;
  uint32_t pad = KS_CLASS_PAD(n);
  if (!has(c, pad)) return fail(L, "class %u: truncated pad", i);
  c->pos += pad;
  // The metadata is three arrays of n words, one after the other. For n = 3 the names start at 0,
  // the field classes at 12 and the element flags at 24, and the block ends at 36.
  if (!has(c, (size_t)n * 12)) return fail(L, "class %u: truncated field metadata", i);
  const uint8_t* names = c->buf + c->pos;
  const uint8_t* fclass = names + (size_t)n * 4;
  const uint8_t* felem = fclass + (size_t)n * 4;
  for (uint32_t j = 0; j < n; j++) {
    uint32_t nk = ks_rd_u32(names + (size_t)j * 4);
    // A field may have no name, which NO_INDEX expresses; any other value must be a Text constant.
    if (nk != NO_INDEX && !is_text_const(m, nk))
      return fail(L, "class %u field %u: bad name constant", i, j);
    uint32_t fc = ks_rd_u32(fclass + (size_t)j * 4);
    // Compared with the header's class count rather than m->class_count, so a field may refer to
    // its own class or to one that comes later in the image.
    if (!ks_field_class_valid(fc, L->hdr.class_count))
      return fail(L, "class %u field %u: field class out of range", i, j);
    if (!ks_field_elem_valid(kinds[j], ks_rd_u32(felem + (size_t)j * 4)))
      return fail(L, "class %u field %u: bad element flags", i, j);
  }
  c->pos += (size_t)n * 12;

  if (grow_reserve(&L->kinds, n, 1) || grow_reserve(&L->meta, (size_t)n * 3, 4)) return oom(L);
  size_t kind_at = L->kinds.len, meta_at = L->meta.len;
  // For a class without fields the pool may still be null, and memcpy must not be given a null
  // pointer even for 0 bytes.
  if (n) memcpy((uint8_t*)L->kinds.p + kind_at, kinds, n);
  // The run keeps the image's order, names, then field classes, then element flags, which
  // read_classes relies on when it derives the three pointers from one offset.
  uint32_t* meta = (uint32_t*)L->meta.p + meta_at;
  for (uint32_t j = 0; j < n; j++) {
    meta[j] = ks_rd_u32(names + (size_t)j * 4);
    meta[n + j] = ks_rd_u32(fclass + (size_t)j * 4);
    meta[2 * (size_t)n + j] = ks_rd_u32(felem + (size_t)j * 4);
  }

  if (!has(c, 4)) return fail(L, "class %u: truncated index count", i);
  cl.index_count = take_u32(c);
  if (cl.index_count > KS_MAX_INDEXES) return fail(L, "class %u: too many indexes", i);
  // The start of this class's index words. An index takes 2 + cols words, so one over columns 3
  // and 5 is stored as flags, 2, 3, 5, and the next begins four words on.
  size_t index_at = L->index.len;
  for (uint32_t j = 0; j < cl.index_count; j++) {
    if (!has(c, 8)) return fail(L, "class %u index %u: truncated", i, j);
    uint32_t flags = take_u32(c);
    uint32_t cols = take_u32(c);
    if (flags & ~(uint32_t)INDEX_UNIQUE) return fail(L, "class %u index %u: unknown flags", i, j);
    if (cols == 0 || cols > KS_MAX_INDEX_COLUMNS)
      return fail(L, "class %u index %u: bad column count", i, j);
    if (grow_reserve(&L->index, 2 + (size_t)cols, 4)) return oom(L);
    // The pointer is good for this index only, since the next round's reserve may move the pool.
    uint32_t* w = (uint32_t*)L->index.p + L->index.len;
    w[0] = flags;
    w[1] = cols;
    for (uint32_t k = 0; k < cols; k++) {
      if (!has(c, 4)) return fail(L, "class %u index %u: truncated column", i, j);
      uint32_t col = take_u32(c);
      if (col >= n) return fail(L, "class %u index %u: column out of range", i, j);
      uint8_t kind = kinds[col];
      // Bytes columns are keys by content like Text (the table store's rule).
      if (kind != SCALAR && kind != TEXT && kind != FLOAT && kind != BYTES)
        return fail(L, "class %u index %u: column %u is not scalar, Text, or Float", i, j, col);
      w[2 + k] = col;
    }
    L->index.len += 2 + (size_t)cols;
  }
  // Where the index words end the set words begin. The offset is recorded for classes without sets
  // as well; their set_count of 0 keeps the words there from being read as sets.
  size_t set_at = L->index.len;
  if ((cl.flags & CLASS_FIELD_SETS) && read_sets(L, c, i, &cl, kinds, fclass)) return -1;
  // The class is complete: its pool runs become part of the module.
  L->kinds.len += n;
  L->meta.len += (size_t)n * 3;
  // Offsets are kept instead of pointers because a later class can make any of the pools move. The
  // slot is in range: a class record takes at least MIN_CLASS bytes, so class_count is still below
  // the cap of these arrays.
  L->kind_off[m->class_count] = kind_at;
  L->meta_off[m->class_count] = meta_at;
  L->index_off[m->class_count] = index_at;
  L->set_off[m->class_count] = set_at;
  m->classes[m->class_count++] = cl;
  return 0;
}

int read_classes(loader* L) {
  vm_module* m = L->m;
  cursor c = {L->buf, L->len, L->hdr.class_offset};
  size_t cap = min_sz(L->hdr.class_count, (c.len - c.pos) / MIN_CLASS);
  m->classes = (vm_class*)alloc_array(cap, sizeof(vm_class));
  L->kind_off = (size_t*)alloc_array(cap, sizeof(size_t));
  L->meta_off = (size_t*)alloc_array(cap, sizeof(size_t));
  L->index_off = (size_t*)alloc_array(cap, sizeof(size_t));
  L->set_off = (size_t*)alloc_array(cap, sizeof(size_t));
  if (!m->classes || !L->kind_off || !L->meta_off || !L->index_off || !L->set_off) return oom(L);
  for (uint32_t i = 0; i < L->hdr.class_count; i++)
    if (read_class(L, &c, i)) return -1;
  // Fix the pool pointers; the pools exist (maybe empty) so every pointer is valid.
  if (grow_reserve(&L->kinds, 1, 1) || grow_reserve(&L->meta, 1, 4) || grow_reserve(&L->index, 1, 4))
    return oom(L);
  // From here the module owns the three pools. They must not grow any more, as the class pointers
  // set below would be left pointing into a released block.
  m->kind_pool = (uint8_t*)L->kinds.p;
  m->meta_pool = (uint32_t*)L->meta.p;
  m->index_pool = (uint32_t*)L->index.p;
  // Without this loader_release would free the pools that the module now holds.
  L->kinds.p = L->meta.p = L->index.p = nullptr;
  for (uint32_t i = 0; i < m->class_count; i++) {
    vm_class* cl = &m->classes[i];
    size_t n = cl->field_count;
    cl->kinds = m->kind_pool + L->kind_off[i];
    cl->field_names = m->meta_pool + L->meta_off[i];
    // All three metadata pointers come from one offset: with n = 3 and a run at word 30, the names
    // start at 30, the field classes at 33 and the element flags at 36.
    cl->field_class = cl->field_names + n;
    cl->field_elem = cl->field_names + 2 * n;
    cl->index_words = m->index_pool + L->index_off[i];
    cl->set_words = m->index_pool + L->set_off[i];
  }
  return 0;
}

// ---- interfaces and vtable rows ----

int read_interfaces(loader* L) {
  vm_module* m = L->m;
  cursor c = {L->buf, L->len, L->hdr.iface_offset};
  size_t cap = min_sz(L->hdr.iface_count, (c.len - c.pos) / MIN_IFACE);
  L->slot_base = (uint64_t*)alloc_array(cap, sizeof(uint64_t));
  L->iface_methods = (uint32_t*)alloc_array(cap, sizeof(uint32_t));
  if (!L->slot_base || !L->iface_methods) return oom(L);
  // Gives every interface a run of consecutive slots. Interfaces with 3 and 2 methods get the
  // bases 0 and 3 and a total of 5, so method 1 of the second one is slot 4. The sum is 64 bits
  // wide, so adding up 32-bit counts does not wrap.
  uint64_t total = 0;
  for (uint32_t i = 0; i < L->hdr.iface_count; i++) {
    if (!has(&c, 8)) return fail(L, "interface %u: truncated", i);
    uint32_t name = take_u32(&c);
    uint32_t count = take_u32(&c);
    if (!is_text_const(m, name)) return fail(L, "interface %u: bad name constant", i);
    // A count of at least 1 also means that every vtable row carries at least one method word.
    if (count == 0 || count > KS_MAX_IFACE_METHODS) return fail(L, "interface %u: bad method count", i);
    L->slot_base[m->iface_count] = total;
    L->iface_methods[m->iface_count++] = count;
    total += count;
  }
  // Clamped, because a plain cast would turn a sum just above 32 bits into a small total, and the
  // slot checks in verify_method would then work with the wrong limit.
  m->iface_slot_total = total > UINT32_MAX ? UINT32_MAX : (uint32_t)total;

  if (!has(&c, 4)) return fail(L, "truncated vtable count");
  uint32_t rows = take_u32(&c);
  for (uint32_t r = 0; r < rows; r++) {
    if (!has(&c, 8)) return fail(L, "vtable row %u: truncated", r);
    uint32_t cls = take_u32(&c);
    uint32_t iface = take_u32(&c);
    if (cls >= m->class_count) return fail(L, "vtable row %u: bad class", r);
    if (iface >= m->iface_count) return fail(L, "vtable row %u: bad interface", r);
    uint32_t n = L->iface_methods[iface];
    if (!has(&c, (size_t)n * 4)) return fail(L, "vtable row %u: truncated", r);
    if (grow_reserve(&L->vtab, n, sizeof(vm_vtable_entry))) return oom(L);
    // One row becomes one entry per interface method. If interface 1 has base 3 and two methods,
    // the row for class 4 with methods 7 and 9 yields (4, 3, 7) and (4, 4, 9) as class, slot and
    // method.
    vm_vtable_entry* e = (vm_vtable_entry*)L->vtab.p + L->vtab.len;
    for (uint32_t j = 0; j < n; j++) {
      e[j].class_idx = cls;
      e[j].slot = (uint32_t)(L->slot_base[iface] + j);
      // Stored unchecked for now, since the methods have not been read yet; finish_vtable compares
      // it with method_count.
      e[j].method = take_u32(&c);
    }
    L->vtab.len += n;
  }
  return 0;
}

// ---- methods ----

void method_release(vm_method* mt) {
  // Works on a half-read method too, provided the record was zeroed first: arrays not yet
  // allocated are null, which free accepts, and switch_count is 0 until there are switches to
  // release.
  free(mt->code);
  free(mt->lines);
  free(mt->drops);
  for (uint32_t i = 0; i < mt->switch_count; i++) free(mt->switches[i].target);
  free(mt->switches);
}

// Fills mt, which must come in zeroed. On failure mt keeps the arrays allocated so far and the
// caller has to release them, because the method is not yet part of the module.
int read_method(loader* L, cursor* c, uint32_t i, vm_method* mt) {
  const vm_module* m = L->m;
  if (!has(c, KS_METHOD_FIXED_SIZE)) return fail(L, "method %u: truncated", i);
  mt->name = take_u32(c);
  mt->class_idx = take_u32(c);
  mt->arg_count = take_u8(c);
  mt->reg_count = take_u8(c);
  c->pos += 2;  // reserved
  uint32_t code_bytes = take_u32(c);
  if (!is_text_const(m, mt->name)) return fail(L, "method %u: bad name constant", i);
  if (mt->class_idx != NO_INDEX && mt->class_idx >= m->class_count) return fail(L, "method %u: bad class", i);
  if (mt->reg_count == 0 || mt->reg_count > KS_MAX_REGS) return fail(L, "method %u: register count out of range", i);
  if (mt->reg_count < mt->arg_count) return fail(L, "method %u: more args than registers", i);
  // Refusing empty code is what allows verify_method to look at the last instruction without
  // testing for one.
  if (code_bytes == 0 || code_bytes % 4 != 0) return fail(L, "method %u: bad code length", i);
  if (!has(c, code_bytes)) return fail(L, "method %u: truncated code", i);
  uint32_t n = code_bytes / 4;
  mt->code = (uint32_t*)ks_sys_malloc(code_bytes);
  if (!mt->code) return oom(L);
  for (uint32_t p = 0; p < n; p++) mt->code[p] = take_u32(c);
  mt->code_len = n;

  if (!has(c, 4)) return fail(L, "method %u: truncated", i);
  uint32_t lines = take_u32(c);
  // The entries need strictly ascending pcs below n, so n of them is the most a valid table can
  // have. As n was checked against the bytes present, this also bounds the allocation.
  if (lines > n) return fail(L, "method %u: line table too long", i);
  mt->lines = (vm_line_entry*)alloc_array(lines, sizeof(vm_line_entry));
  if (!mt->lines) return oom(L);
  for (uint32_t j = 0; j < lines; j++) {
    if (!has(c, KS_LINE_ENTRY_SIZE)) return fail(L, "method %u: truncated line table", i);
    vm_line_entry e;
    e.pc = take_u32(c);
    e.line = take_u32(c);
    // The previous entry is read from the table itself, so each entry must be stored before the
    // next is checked. Strict order means one pc has at most one line.
    if (e.pc >= n || (j > 0 && e.pc <= mt->lines[j - 1].pc)) return fail(L, "method %u: line table not ascending", i);
    mt->lines[mt->line_count++] = e;
  }

  if (!has(c, 4)) return fail(L, "method %u: truncated", i);
  uint32_t drops = take_u32(c);
  if (drops > n) return fail(L, "method %u: drop table too long", i);
  mt->drops = (vm_drop_entry*)alloc_array(drops, sizeof(vm_drop_entry));
  if (!mt->drops) return oom(L);
  // The bits that stand for no register of this method: with 3 registers, (1 << 3) - 1 is 7 and
  // outside is every bit but the lowest three. With 64 registers each bit is valid, and the shift
  // is avoided because shifting a 64-bit value by 64 is undefined.
  uint64_t outside = mt->reg_count < 64 ? ~((UINT64_C(1) << mt->reg_count) - 1) : 0;
  for (uint32_t j = 0; j < drops; j++) {
    if (!has(c, KS_DROP_ENTRY_SIZE)) return fail(L, "method %u: truncated drop table", i);
    vm_drop_entry e;
    e.pc = take_u32(c);
    e.owned_mask = take_u64(c);
    e.gc_mask = take_u64(c);
    if (e.pc >= n || (j > 0 && e.pc <= mt->drops[j - 1].pc)) return fail(L, "method %u: drop table not ascending", i);
    if ((e.owned_mask | e.gc_mask) & outside) return fail(L, "method %u: drop mask out of range", i);
    mt->drops[mt->drop_count++] = e;
  }
  return 0;
}

int read_methods(loader* L) {
  vm_module* m = L->m;
  cursor c = {L->buf, L->len, L->hdr.method_offset};
  size_t cap = min_sz(L->hdr.method_count, (c.len - c.pos) / MIN_METHOD);
  m->methods = (vm_method*)alloc_array(cap, sizeof(vm_method));
  if (!m->methods) return oom(L);
  for (uint32_t i = 0; i < L->hdr.method_count; i++) {
    vm_method mt;
    // read_method counts up from these zeros, and method_release depends on them when the read
    // fails early.
    memset(&mt, 0, sizeof mt);
    if (read_method(L, &c, i, &mt)) {
      method_release(&mt);
      return -1;
    }
    // The struct copy passes the arrays on to the module; mt must not be released after this.
    m->methods[m->method_count++] = mt;  // i < cap: each record took at least MIN_METHOD bytes
  }
  return 0;
}

// ---- instructions ----

int verify_method(loader* L, uint32_t mi) {
  const vm_module* m = L->m;
  const vm_method* mt = &m->methods[mi];
  const uint32_t R = mt->reg_count;
  // Signed and 64 bits wide to match target, so a jump to before the first instruction shows up as
  // a negative number and not as a large index.
  const int64_t n = mt->code_len;
  for (uint32_t pc = 0; pc < mt->code_len; pc++) {
    uint32_t ins = mt->code[pc];
    uint32_t op = KS_OP(ins), a = KS_A(ins), b = KS_B(ins), cc = KS_C(ins), bx = KS_BX(ins);
    int64_t target = ks_jump_target(ins, pc);
#define REG(x) \
  if ((x) >= R) return fail(L, "method %u pc %u: register out of range", mi, pc)
#define CHECK(cond, msg) \
  if (!(cond)) return fail(L, "method %u pc %u: " msg, mi, pc)
    switch (ks_op_form(op)) {
      case KS_FORM_NONE:
      case KS_FORM_TRAP:
        break;
      case KS_FORM_A:
        REG(a);
        break;
      case KS_FORM_AB:
        REG(a);
        REG(b);
        break;
      case KS_FORM_ABC:
        REG(a);
        REG(b);
        REG(cc);
        break;
      case KS_FORM_AK:
        REG(a);
        CHECK(bx < m->const_count, "constant out of range");
        break;
      case KS_FORM_J:
        CHECK(target >= 0 && target < n, "jump out of code");
        break;
      case KS_FORM_AJ:
        REG(a);
        CHECK(target >= 0 && target < n, "jump out of code");
        break;
      case KS_FORM_AM:
        REG(a);
        CHECK(bx < m->method_count, "callee out of range");
        // The arguments occupy the registers from a upwards. With 8 registers and 3 arguments, a =
        // 5 fits exactly (5, 6, 7) and a = 6 is refused. The callee index is checked on the line
        // before, since it is used here.
        CHECK(a + m->methods[bx].arg_count <= R, "call window exceeds frame");
        break;
      case KS_FORM_AS:
        REG(a);
        CHECK(bx < m->iface_slot_total, "interface slot out of range");
        break;
      case KS_FORM_AN:
        REG(a);
        CHECK(bx < m->class_count, "class out of range");
        break;
      case KS_FORM_GETF:
        REG(a);
        REG(b);
        break;
      case KS_FORM_SETF:
        REG(a);
        REG(cc);
        break;
      case KS_FORM_BUILTIN: {
        REG(a);
        CHECK(cc < KS_BUILTIN_COUNT, "builtin out of range");
        if (cc == BI_MULTI_NEW) {
          CHECK(b < KS_KIND_COUNT, "bad element kind");
        } else if (cc == BI_MAP_NEW) {
          CHECK(KS_ELEM_KEY(b) < KS_KIND_COUNT && KS_ELEM_VAL(b) < KS_KIND_COUNT, "bad key/value kind");
        } else if (uint32_t w = ks_builtin_regs(cc)) {
          // The true window of every builtin; db_insert's per-field part is
          // checked when it runs.
          REG(b);
          // The last register of the window is b + w - 1: with 8 registers and w = 3, b = 5 ends
          // at 7 and passes, while b = 6 would end at 8 and fails. Builtins for which
          // ks_builtin_regs gives 0 skip both checks.
          REG(b + w - 1);
        }
        break;
      }
      case KS_FORM_TRY:
        REG(a);
        CHECK(target >= 0 && target < n, "catch handler out of code");
        break;
      case KS_FORM_INVALID:
        return fail(L, "method %u pc %u: unknown opcode %u", mi, pc, op);
      default:
        return fail(L, "method %u pc %u: unknown opcode %u", mi, pc, op);
    }
#undef REG
#undef CHECK
  }
  // Keeps execution from running past the end of the code. Checking the last instruction is
  // enough, because the loop above has already confined all jump targets to the code.
  if (!ks_op_is_terminator(KS_OP(mt->code[mt->code_len - 1])))
    return fail(L, "method %u: last instruction is not a terminator", mi);
  return 0;
}

// ---- vtable and entry ----

int finish_vtable(loader* L) {
  vm_module* m = L->m;
  vm_vtable_entry* e = (vm_vtable_entry*)L->vtab.p;
  size_t count = L->vtab.len;
  for (size_t k = 0; k < count; k++)
    if (e[k].method >= m->method_count) return fail(L, "vtable entry %u: method out of range", (unsigned)k);
  // Sorting puts equal (class, slot) pairs next to each other, which the duplicate check below
  // needs, and sets up the order for the binary search in ks_vtable_find.
  if (count) qsort(e, count, sizeof *e, vtab_cmp);
  for (size_t k = 1; k < count; k++)
    if (e[k].class_idx == e[k - 1].class_idx && e[k].slot == e[k - 1].slot)
      return fail(L, "duplicate vtable entry for class %u", e[k].class_idx);
  // The module takes the array over before the direct table is allocated, so if that allocation
  // fails ks_module_free releases the entries.
  m->vtable = e;
  m->vtable_count = (uint32_t)count;  // at most len / 4 entries
  L->vtab.p = nullptr;
  // The direct table, for modules whose classes times slots stay small;
  // without it ICALL searches the vtable.
  size_t cells = (size_t)m->class_count * m->iface_slot_total;
  // 100 classes times 50 slots make 5000 cells and get a table, whereas 1000 times 100 exceed the
  // 65536 allowed and do not. With no entries there is nothing to look up, so no table is made
  // either.
  if (count && cells <= VSLOTS_MAX) {
    m->vslots = (int32_t*)ks_sys_malloc(cells * sizeof(int32_t));
    if (!m->vslots) return oom(L);
    // Filled with -1 because 0 is a valid method index.
    for (size_t k = 0; k < cells; k++) m->vslots[k] = -1;
    for (size_t k = 0; k < count; k++)
      if (e[k].class_idx < m->class_count && e[k].slot < m->iface_slot_total)
        m->vslots[(size_t)e[k].class_idx * m->iface_slot_total + e[k].slot] = (int32_t)e[k].method;
  }
  return 0;
}

int check_entry(loader* L) {
  vm_module* m = L->m;
  uint32_t entry = L->hdr.entry_method;
  // An image without an entry method is valid; m->entry then keeps the -1 set by module_clear.
  if (entry == NO_INDEX) return 0;
  if (entry >= m->method_count) return fail(L, "entry method out of range");
  const vm_method* mt = &m->methods[entry];
  if (mt->class_idx != NO_INDEX || mt->arg_count >= 2)
    return fail(L, "entry must be a free fn taking no arguments or one argv `multi Text`");
  m->entry = entry;
  return 0;
}

// The order matters: the names of classes, interfaces and methods are checked against the
// constants, vtable rows use the classes and interfaces, and instructions refer to all of the
// tables.
int load(loader* L) {
  if (read_header(L) || read_constants(L) || read_classes(L) || read_interfaces(L) || read_methods(L))
    return -1;
  for (uint32_t i = 0; i < L->m->method_count; i++)
    if (verify_method(L, i)) return -1;
  if (finish_vtable(L) || check_entry(L)) return -1;
  // Fusing comes last, so verify_method sees the code as the image holds it and the fuser works on
  // code that has passed every check. Its only failure is reported as lack of memory.
  for (uint32_t i = 0; i < L->m->method_count; i++)
    if (ks_fuse_method(L->m, &L->m->methods[i]) != 0) return oom(L);
  return 0;
}

void loader_release(loader* L) {
  free(L->kind_off);
  free(L->meta_off);
  free(L->index_off);
  free(L->set_off);
  free(L->kinds.p);
  free(L->meta.p);
  free(L->index.p);
  free(L->slot_base);
  free(L->iface_methods);
  free(L->vtab.p);
}

void module_clear(vm_module* m) {
  // Overwrites the pointers without freeing anything, so it is for a module that is new or whose
  // contents have just been released.
  memset(m, 0, sizeof *m);
  m->entry = -1;
}

}  // namespace

// Static texts live with the module, outside every arena, so the loader
// (and a fuzzer over it) needs nothing else of the runtime.
text_obj* ks_static_text_new(const void* bytes, size_t len) {
  // The length field has 32 bits. Null therefore means either too long or out of memory, and
  // read_constants reports both as out of memory.
  if (len > UINT32_MAX) return nullptr;
  // Rounds the size up to a multiple of 16: a sum of 37 gives (37 + 15) & ~15 = 48.
  text_obj* t = (text_obj*)ks_sys_malloc(((len + KS_TEXT_OVERHEAD) + 15) & ~(size_t)15);
  if (!t) return nullptr;
  memset(&t->h, 0, sizeof t->h);
  t->h.kind = OBJ_TEXT;
  t->h.flags = FLAG_STATIC;
  t->length = (uint32_t)len;
  if (len) memcpy(t->data, bytes, len);
  return t;
}

void ks_static_text_free(text_obj* t) { free(t); }

int vtab_cmp(const void* a, const void* b) {
  const vm_vtable_entry* x = (const vm_vtable_entry*)a;
  const vm_vtable_entry* y = (const vm_vtable_entry*)b;
  // Compares instead of subtracting, because the difference of two unsigned 32-bit values does not
  // fit an int: 0 minus 0xFFFFFFFF would come out as 1 and put the smaller value last.
  if (x->class_idx != y->class_idx) return x->class_idx < y->class_idx ? -1 : 1;
  if (x->slot != y->slot) return x->slot < y->slot ? -1 : 1;
  return 0;
}

int64_t ks_vtable_find(const vm_module* m, uint32_t class_idx, uint32_t slot) {
  // Finds the first entry not below (class_idx, slot) and then tests whether it is the one wanted.
  // Among (0,2), (1,0), (1,3), a search for (1,3) ends at index 2 and matches; a search for (1,1)
  // ends there too, but the slot differs and the result is -1.
  size_t lo = 0, hi = m->vtable_count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    const vm_vtable_entry* e = &m->vtable[mid];
    if (e->class_idx < class_idx || (e->class_idx == class_idx && e->slot < slot)) lo = mid + 1;
    else hi = mid;
  }
  if (lo < m->vtable_count && m->vtable[lo].class_idx == class_idx && m->vtable[lo].slot == slot)
    return m->vtable[lo].method;
  // The 64-bit return type keeps -1 distinct from every 32-bit method index.
  return -1;
}

int ks_load_buf(vm_module* m, const uint8_t* buf, size_t len, char* err, size_t errlen) {
  // The previous contents of m are dropped, not freed, so a module that is already loaded has to
  // go through ks_module_free before it is reused.
  module_clear(m);
  // Leaves an empty string after a successful load, so the caller does not find stale text in err.
  if (err && errlen) err[0] = 0;
  loader L;
  memset(&L, 0, sizeof L);
  L.m = m;
  L.buf = buf;
  L.len = len;
  L.err = err;
  L.errlen = err ? errlen : 0;
  int rc = load(&L);
  loader_release(&L);
  // Frees whatever the steps had already put into the module and leaves it empty, with entry at
  // -1.
  if (rc) ks_module_free(m);
  return rc;
}

int ks_load_file(vm_module* m, const char* path, char* err, size_t errlen) {
  // Done here as well as in ks_load_buf, because the early returns below never get that far and
  // must still leave an empty module.
  module_clear(m);
  if (!err) errlen = 0;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it then has no
  // size and is rejected below. Regular files are unaffected.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errlen) snprintf(err, errlen, "cannot open %s", path);
    return -1;
  }
  struct stat st;
  // An empty file is turned away here because mmap refuses a length of 0.
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    if (errlen) snprintf(err, errlen, "cannot stat %s (or empty)", path);
    close(fd);
    return -1;
  }
  size_t len = (size_t)st.st_size;
  void* map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after the descriptor is closed, so the later paths have only the
  // mapping to release.
  close(fd);
  if (map == MAP_FAILED) {
    if (errlen) snprintf(err, errlen, "cannot mmap %s", path);
    return -1;
  }
  int rc = ks_load_buf(m, (const uint8_t*)map, len, err, errlen);
  // Possible right after the load because the module holds copies and no pointers into the image.
  munmap(map, len);
  return rc;
}

// Also serves for a partly loaded module: the counts cover only records that were completely
// stored, and pointers not yet set are null. Since it ends by clearing the module, calling it
// twice does no harm.
void ks_module_free(vm_module* m) {
  // Int and Float constants have a null text, which free ignores, so the tag need not be looked
  // at.
  for (uint32_t i = 0; i < m->const_count; i++) ks_static_text_free(m->consts[i].text);
  free(m->consts);
  free(m->classes);
  free(m->kind_pool);
  free(m->meta_pool);
  free(m->index_pool);
  free(m->vtable);
  free(m->vslots);
  for (uint32_t i = 0; i < m->method_count; i++) method_release(&m->methods[i]);
  free(m->methods);
  module_clear(m);
}
