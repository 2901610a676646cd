// builtin.cpp — The BUILTIN dispatcher: the table from builtin id to family
// and the helpers the families share.
#include "builtin.h"

#include <string.h>

#include "builtin_family.h"
#include "cont.h"
#include "vm.h"

// An id that no family assigns.
static int unknown_builtin(ks_bcall* c, uint32_t id) {
  (void)id;
  return fail(c, TRAP_BAD_CALL, "unknown builtin");
}

// Family function of each family, in KS_BF_ order.
static constexpr ks_builtin_fn family_fn[KS_BF_COUNT] = {
#define KS_X_BF(sym, file) ks_builtin_##file,
    KS_BUILTIN_FAMILIES(KS_X_BF)
#undef KS_X_BF
};

struct builtin_table {
  ks_builtin_fn fn[KS_BUILTIN_COUNT];
};

// Family function of every builtin id, from the family column; unassigned
// ids are unknown.
static constexpr builtin_table make_table() {
  builtin_table t{};
  for (ks_builtin_fn& f : t.fn) f = unknown_builtin;
#define KS_X_BI(sym, num, name, regs, flags, family) t.fn[num] = family_fn[family];
  KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
  return t;
}
static constexpr builtin_table by_id = make_table();

int ks_builtin(shard_vm* sh, uint64_t* regs, uint32_t ins, const char** msg) {
  ks_bcall c = {sh, &sh->rt, regs, KS_A(ins), KS_B(ins), msg};
  uint32_t id = KS_C(ins);
  // The loader rejects ids from KS_BUILTIN_COUNT on; the test keeps a broken
  // module from indexing past the table.
  return (id < KS_BUILTIN_COUNT ? by_id.fn[id] : unknown_builtin)(&c, id);
}

// ---- helpers of the families ----

text_obj* ks_bi_new_text(shard_runtime* rt, int32_t kind, const void* p, size_t n) {
  return kind == OBJ_BYTES ? ks_bytes_new(rt, p, n) : ks_str_new(rt, p, n);
}

int ks_bi_push_copy(shard_runtime* rt, multi_obj* m, int32_t kind, const uint8_t* p, size_t n) {
  text_obj* t = ks_bi_new_text(rt, kind, p, n);
  if (!t) return -1;
  if (ks_multi_push(m, slot(t)) != 0) {
    ks_str_free(rt, t);
    return -1;
  }
  return 0;
}

int ks_bi_byte_at(ks_bcall* c, int32_t kind, const char* range_msg) {
  NEED(ARG(0), kind);
  const text_obj* t = T(ARG(0));
  if (ARG(1) >= t->length) return fail(c, TRAP_TYPE, range_msg);
  SET(t->data[ARG(1)]);
  return 0;
}

// Clamps (start, count) to a text of length n as substr does.
static void clamp(int64_t start, int64_t count, uint32_t n, uint32_t* s0, uint32_t* len) {
  if (start < 0) start = 0;
  if (start > (int64_t)n) start = n;
  if (count < 0) count = 0;
  if (count > (int64_t)n - start) count = (int64_t)n - start;
  *s0 = (uint32_t)start;
  *len = (uint32_t)count;
}

int ks_bi_slice(ks_bcall* c, int32_t kind) {
  NEED(ARG(0), kind);
  const text_obj* t = T(ARG(0));
  uint32_t s0, n;
  clamp((int64_t)ARG(1), (int64_t)ARG(2), t->length, &s0, &n);
  text_obj* r = ks_bi_new_text(c->rt, kind, t->data + s0, n);
  if (!r) return oom(c);
  SET(slot(r));
  return 0;
}
