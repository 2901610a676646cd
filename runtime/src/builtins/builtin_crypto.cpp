// builtin_crypto.cpp — The digest builtins over Bytes values: sha1 (85),
// sha256 (86) and hmac_sha256 (87). A nil or non-Bytes argument traps 6
// "not a bytes value" (for hmac_sha256 the key first), another id traps 6
// "unknown crypto builtin", a result that cannot be allocated traps 4.
#include "builtin_family.h"
#include "crypto.h"

static const text_obj* as_bytes(uint64_t v) {
  const text_obj* t = T(v);
  return t && t->h.kind == OBJ_BYTES ? t : nullptr;
}

int ks_builtin_crypto(ks_bcall* c, uint32_t id) {
  uint8_t digest[32];
  size_t len = 32;
  switch (id) {
  case BI_SHA1:
  case BI_SHA256: {
    const text_obj* t = as_bytes(ARG(0));
    if (!t) return fail(c, TRAP_TYPE, "not a bytes value");
    if (id == BI_SHA1) {
      ks_sha1(t->data, t->length, digest);
      len = 20;
    } else {
      ks_sha256(t->data, t->length, digest);
    }
    break;
  }
  case BI_HMAC_SHA256: {
    const text_obj* key = as_bytes(ARG(0));
    const text_obj* m = key ? as_bytes(ARG(1)) : nullptr;
    if (!m) return fail(c, TRAP_TYPE, "not a bytes value");
    ks_hmac_sha256(key->data, key->length, m->data, m->length, digest);
    break;
  }
  default:
    return fail(c, TRAP_TYPE, "unknown crypto builtin");
  }
  text_obj* r = ks_bytes_new(c->rt, digest, len);
  if (!r) return oom(c);
  SET(slot(r));
  return 0;
}
