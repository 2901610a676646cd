// builtin_bytes.cpp — The bytes family: Bytes values, their conversions to
// and from Text, and base64.
#include <string.h>

#include "builtin_family.h"
#include "crypto.h"

// Serves the builtins on Bytes values. The dispatcher checks the argument kinds of a case first,
// computes from the argument objects without changing them, then stores a new object or a plain
// word as the result and returns 0; a failed check or allocation returns a trap code instead.
// Base64 decoding sits in a function of its own with its own codes, which the dispatcher turns
// into a result or a trap.
static int b64_val(uint8_t ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  // 64 lies just outside the digit range 0 to 63, so the decoder can tell padding from a digit and
  // from an invalid character (-1).
  if (ch == '=') return 64;
  return -1;
}

// Returns 0 with the new Bytes in *out, -1 for malformed input or -2 when allocation fails; *out
// is null on both failures. Empty input decodes to empty Bytes.
int ks_base64_to_bytes(shard_runtime* rt, const uint8_t* p, uint32_t len, text_obj** out) {
  *out = nullptr;
  if (len % 4) return -1;
  uint32_t pad = 0;
  if (len >= 1 && p[len - 1] == '=') pad++;
  if (len >= 2 && p[len - 2] == '=') pad++;
  // "QQ==" has one group and two pads, so n is 3 - 2 = 1.
  size_t n = (size_t)len / 4 * 3 - pad;
  text_obj* b = ks_bytes_alloc(rt, n);
  if (!b) return -2;
  size_t o = 0;
  for (uint32_t g = 0; g < len; g += 4) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; i++) {
      int v = b64_val(p[g + i]);
      // Padding is only the trailing '=' counted above: one elsewhere
      // ("QQ=A", "A===") is no base64.
      if (v < 0 || (v == 64 && g + (uint32_t)i < len - pad)) {
        ks_str_free(rt, b);
        return -1;
      }
      if (v == 64) v = 0;  // padding counts as zero bits
      bits = bits << 6 | (uint32_t)v;
    }
    // Only the last group can be short. For "QQ==" bits is 0x410000 and w is 1, so just 0x41 is
    // written.
    int w = g + 4 < len ? 3 : 3 - (int)pad;
    for (int i = 0; i < w && o < n; i++) b->data[o++] = (uint8_t)(bits >> (16 - 8 * i));
  }
  *out = b;
  return 0;
}

int ks_builtin_bytes(ks_bcall* c, uint32_t id) {
  shard_runtime* rt = c->rt;
  switch (id) {
  case BI_BYTES_AT:
    return ks_bi_byte_at(c, OBJ_BYTES, "bytes index out of range");
  case BI_BYTES_SLICE:
    return ks_bi_slice(c, OBJ_BYTES);
  case BI_BYTES_LEN: {
    NEED(ARG(0), OBJ_BYTES);
    SET(T(ARG(0))->length);
    return 0;
  }
  case BI_BYTES_EQ: {
    NEED(ARG(0), OBJ_BYTES);
    NEED(ARG(1), OBJ_BYTES);
    // Programs compare MACs with this: over equal lengths every byte is
    // read, so the time does not tell how much of a guess was right.
    const text_obj *a = T(ARG(0)), *b = T(ARG(1));
    SET(a->length == b->length && ks_ct_equal(a->data, b->data, a->length));
    return 0;
  }
  case BI_BYTES_CONCAT: {
    NEED(ARG(0), OBJ_BYTES);
    NEED(ARG(1), OBJ_BYTES);
    const text_obj *a = T(ARG(0)), *b = T(ARG(1));
    // Added in 64 bits, since two 32-bit lengths can wrap.
    uint64_t n = (uint64_t)a->length + b->length;
    if (n > UINT32_MAX) return fail(c, TRAP_OOM, "bytes concat overflows length");
    text_obj* r = ks_bytes_alloc(rt, (size_t)n);
    if (!r) return oom(c);
    if (a->length) memcpy(r->data, a->data, a->length);
    if (b->length) memcpy(r->data + a->length, b->data, b->length);
    SET(slot(r));
    return 0;
  }
  case BI_BASE64_ENCODE: {
    NEED(ARG(0), OBJ_BYTES);
    const text_obj* b = T(ARG(0));
    // The largest input allowed, 3 * 2^30 - 3 bytes, encodes to 2^32 - 4 characters, which still
    // fits a 32-bit length.
    if (b->length > UINT64_C(3) * (UINT64_C(1) << 30) - 3) return fail(c, TRAP_OOM, "base64: input too large");
    static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t n = ((size_t)b->length + 2) / 3 * 4;
    text_obj* r = ks_str_alloc(rt, n);
    if (!r) return oom(c);
    size_t o = 0;
    for (uint32_t i = 0; i < b->length; i += 3) {
      uint32_t rem = b->length - i;
      // Bytes past the end count as zero bits: a lone 0x41 gives w = 0x410000, digits 16 and 16,
      // hence "QQ==".
      uint32_t w = (uint32_t)b->data[i] << 16 | (rem > 1 ? (uint32_t)b->data[i + 1] << 8 : 0) |
                   (rem > 2 ? b->data[i + 2] : 0);
      r->data[o++] = (uint8_t)alpha[w >> 18 & 63];
      r->data[o++] = (uint8_t)alpha[w >> 12 & 63];
      r->data[o++] = rem > 1 ? (uint8_t)alpha[w >> 6 & 63] : '=';
      r->data[o++] = rem > 2 ? (uint8_t)alpha[w & 63] : '=';
    }
    SET(slot(r));
    return 0;
  }
  case BI_BASE64_DECODE: {
    NEED(ARG(0), OBJ_TEXT);
    text_obj* out;
    int r = ks_base64_to_bytes(rt, T(ARG(0))->data, T(ARG(0))->length, &out);
    if (r == -2) return oom(c);
    // Malformed base64 does not trap; the program gets 0 instead of an object.
    SET(r == 0 ? slot(out) : 0);
    return 0;
  }
  case BI_BYTES_OF_TEXT:
  case BI_TEXT_OF_BYTES: {
    NEED(ARG(0), id == BI_BYTES_OF_TEXT ? OBJ_TEXT : OBJ_BYTES);
    const text_obj* t = T(ARG(0));
    text_obj* r = ks_bi_new_text(rt, id == BI_BYTES_OF_TEXT ? OBJ_BYTES : OBJ_TEXT, t->data, t->length);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  }
  return fail(c, TRAP_BAD_CALL, "unknown builtin");
}
