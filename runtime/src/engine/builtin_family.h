// builtin_family.h — What a builtin family file sees: the call record, the
// family function each file defines, and the small checks and constructors
// the families share. Included by builtin.cpp and builtin_*.cpp only.
//
// A family FILE (listed in ks_image.h's KS_BUILTIN_FAMILIES) defines
//   int ks_builtin_FILE(ks_bcall* c, uint32_t id)
// in runtime/src/builtin_FILE.cpp: a switch over its own ids that follows the
// protocol of builtin.h and ends with fail(c, TRAP_BAD_CALL, "unknown builtin").
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "builtin.h"
#include "cont.h"
#include "ks_image.h"
#include "obj.h"

// One call as a family sees it: the shard (its current fiber is the caller),
// its runtime, the caller's register window and the A and B operands.
struct ks_bcall {
  shard_vm* sh;
  shard_runtime* rt;
  uint64_t* R;
  uint32_t a, b;
  const char** msg;
};

// A family: runs builtin id (one of its own) and returns as ks_builtin does.
typedef int (*ks_builtin_fn)(ks_bcall* c, uint32_t id);
#define KS_X_BF(sym, file) int ks_builtin_##file(ks_bcall* c, uint32_t id);
KS_BUILTIN_FAMILIES(KS_X_BF)
#undef KS_X_BF

// ---- helpers of the family files ----

// Argument i (register B + i) and the result register A.
#define ARG(i) (c->R[c->b + (i)])
#define SET(v) (c->R[c->a] = (uint64_t)(v))

static inline uint64_t slot(const void* p) { return (uint64_t)(uintptr_t)p; }
static inline const text_obj* T(uint64_t v) { return (const text_obj*)v; }

static inline int fail(ks_bcall* c, int code, const char* m) {
  *c->msg = m;
  return code;
}
static inline int oom(ks_bcall* c) { return fail(c, TRAP_OOM, "out of memory"); }

// Reads the decimal digits at [*p, end) into *v as the magnitude of an Int
// (negative when neg): 1 when there was at least one digit and the number is
// within the Int range, else 0. *p ends past the last digit either way.
static inline int dec_int_digits(const uint8_t** p, const uint8_t* end, int neg, uint64_t* v) {
  const uint64_t limit = neg ? (uint64_t)1 << 63 : ((uint64_t)1 << 63) - 1;
  uint64_t acc = 0;
  int digits = 0, over = 0;
  for (; *p < end && **p >= '0' && **p <= '9'; (*p)++, digits = 1) {
    uint64_t d = (uint64_t)(**p - '0');
    if (acc > (limit - d) / 10) over = 1;
    acc = acc * 10 + d;
  }
  *v = acc;
  return digits && !over;
}

// Writes the decimal digits of v (as "%lld" would) so that they end at
// `end`, with room for 20 bytes before it: where they start.
static inline char* ks_bi_int_digits(char* end, int64_t v) {
  char* s = end;
  uint64_t u = v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v;
  do {
    *--s = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--s = '-';
  return s;
}

// The common object check: nil traps "null receiver", another kind "wrong
// container type". kind is the obj_header kind required.
static inline int need(ks_bcall* c, uint64_t v, int32_t kind) {
  if (!v) return fail(c, TRAP_TYPE, "null receiver");
  if (((const obj_header*)v)->kind != kind) return fail(c, TRAP_TYPE, "wrong container type");
  return 0;
}
#define NEED(v, kind)                      \
  do {                                     \
    int rc_ = need(c, (v), (kind));        \
    if (rc_) return rc_;                   \
  } while (0)

// A new Text (kind OBJ_TEXT) or Bytes copy of p[0, n), or null.
text_obj* ks_bi_new_text(shard_runtime* rt, int32_t kind, const void* p, size_t n);
// Pushes a new Text (kind OBJ_TEXT) or Bytes of p[0, n) onto m; -1 on
// allocation failure.
int ks_bi_push_copy(shard_runtime* rt, multi_obj* m, int32_t kind, const uint8_t* p, size_t n);
static inline int ks_bi_push_text(shard_runtime* rt, multi_obj* m, const uint8_t* p, size_t n) {
  return ks_bi_push_copy(rt, m, OBJ_TEXT, p, n);
}
// byte_at / bytes_at: the byte at ARG(1) of the Text or Bytes ARG(0).
int ks_bi_byte_at(ks_bcall* c, int32_t kind, const char* range_msg);
// substr / bytes_slice: a new copy of ARG(0) from ARG(1), ARG(2) bytes, clamped.
int ks_bi_slice(ks_bcall* c, int32_t kind);

