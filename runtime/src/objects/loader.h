// loader.h — Reads a .ksb image into a vm_module and verifies it: every
// section through a bounded cursor of unaligned little-endian reads, every
// instruction's operands against its method and the module's tables. The
// interpreter then indexes registers, constants, classes, methods and
// vtable slots without further checks. A failed load writes exactly one
// message (the first failing check) and leaves an empty module.
//
// Nothing is preallocated from a count in the image: arrays are sized by
// what the remaining bytes could hold at most, so a huge count ends in the
// section's "truncated" message. The module is read-only after loading and
// shared by all shards.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "ks_image.h"
#include "obj.h"

struct vm_const {
  uint8_t tag;      // const_tag: CONST_INT, CONST_TEXT or CONST_FLOAT
  uint64_t value;   // the Int, or the Float's bits; 0 for a Text
  text_obj* text;   // owned static text for a Text constant, else null
};

// Pointers into the module's pools; valid (possibly empty) for every class.
struct vm_class {
  uint32_t name;               // Text constant index
  uint32_t flags;              // CLASS_GC, CLASS_FIELD_SETS or 0
  uint32_t field_count;
  const uint8_t* kinds;        // field_count value_kinds
  const uint32_t* field_names; // field_count Text constant indexes (or NO_INDEX)
  const uint32_t* field_class; // field_count class indexes or field class codes
  const uint32_t* field_elem;  // field_count elem_kinds
  uint32_t index_count;
  const uint32_t* index_words; // per index: flags, column count, columns
  uint32_t set_count;          // 0 without CLASS_FIELD_SETS
  const uint32_t* set_words;   // per set: field number, member count, members; by field number
};

// The classes a value in field f of c may be of (ascending, *n of them): the
// field's set when its type is a union or an interface, else null (the field
// names one class in field_class, or none to check). A set may be empty.
static inline const uint32_t* ks_field_set(const vm_class* c, uint32_t f, uint32_t* n) {
  const uint32_t* w = c->set_words;
  for (uint32_t k = 0; k < c->set_count && w[0] <= f; k++, w += 2 + w[1])
    if (w[0] == f) {
      *n = w[1];
      return w + 2;
    }
  *n = 0;
  return nullptr;
}

struct vm_vtable_entry {
  uint32_t class_idx;
  uint32_t slot;
  uint32_t method;
};

struct vm_line_entry {
  uint32_t pc;
  uint32_t line;
};

struct vm_drop_entry {
  uint32_t pc;
  uint64_t owned_mask;
  uint64_t gc_mask;
};

// A compare chain over one subject that the fuser turned into a table
// (fuse.h): runs LOADK u, k; EQ t, s, u; JZ t, next, each run's branch
// leading to the next run, with Int constants in a small range.
struct vm_switch {
  int64_t lo;          // smallest constant of the chain
  uint32_t span;       // entries of target: the values lo .. lo + span - 1
  uint32_t* target;    // owned: per value, the pc after the first run that matches it, or NO_MATCH
  uint32_t miss_pc;    // where the chain goes when no run matches
  uint32_t miss_k;     // the constant the last run loads
};
enum : uint32_t { KS_SWITCH_NO_MATCH = 0xFFFFFFFFu };

// Laid out in 64 bytes: a call and a return index the method table, and a
// power-of-two stride makes that a shift.
struct vm_method {
  uint32_t name;          // Text constant index
  uint32_t class_idx;     // declaring class, or 0xFFFFFFFF for a free function
  uint8_t arg_count;
  uint8_t reg_count;      // 1..64
  uint16_t switch_count;  // entries of switches (a table index fits in Bx)
  uint32_t code_len;      // instruction count, at least 1
  uint32_t line_count;
  uint32_t drop_count;
  uint32_t* code;         // owned, code_len instruction words
  vm_line_entry* lines;   // owned, ascending pc
  vm_drop_entry* drops;   // owned, ascending pc
  vm_switch* switches;    // owned: the chains the fuser turned into tables
  // The registers a call clears on entry (bit r for register r): those the
  // code may read before writing them, and those of the drop masks (fuse.h).
  uint64_t zero_mask;
};
static_assert(sizeof(vm_method) == 64, "a method record is 64 bytes");

struct vm_module {
  vm_const* consts;       // owned
  uint32_t const_count;
  vm_class* classes;      // owned
  uint32_t class_count;
  uint8_t* kind_pool;     // owned: the field kinds of all classes
  uint32_t* meta_pool;    // owned: per class its names, field classes, elem kinds
  uint32_t* index_pool;   // owned: per class its index words
  uint32_t iface_count;
  uint32_t iface_slot_total;  // sum of all interfaces' method counts
  vm_vtable_entry* vtable;    // owned, sorted by class then slot
  uint32_t vtable_count;
  // owned, or null when the table would be large: the method of (class c,
  // slot s) at c * iface_slot_total + s, -1 for none; what ICALL reads first.
  int32_t* vslots;
  vm_method* methods;     // owned
  uint32_t method_count;
  int64_t entry;          // entry method index, or -1
};

// Loads an image from memory: 0, or -1 with one message in err (cut to
// errlen). Everything kept is copied; the bytes may be released afterwards.
int ks_load_buf(vm_module* m, const uint8_t* buf, size_t len, char* err, size_t errlen);
// Maps the file and loads it: "cannot open %s", "cannot stat %s (or empty)",
// "cannot mmap %s", or the loader's message.
int ks_load_file(vm_module* m, const char* path, char* err, size_t errlen);
// Frees everything of the module, clears it and sets entry to -1.
void ks_module_free(vm_module* m);

// Sort order of vtable entries: by class, then slot, unsigned.
int vtab_cmp(const void* a, const void* b);
// Method of (class, slot) by binary search of the sorted vtable, or -1.
int64_t ks_vtable_find(const vm_module* m, uint32_t class_idx, uint32_t slot);
// The same answer, from the direct table when the module has one.
static inline int64_t ks_vtable_method(const vm_module* m, uint32_t class_idx, uint32_t slot) {
  if (m->vslots && class_idx < m->class_count && slot < m->iface_slot_total)
    return m->vslots[(size_t)class_idx * m->iface_slot_total + slot];
  return ks_vtable_find(m, class_idx, slot);
}
