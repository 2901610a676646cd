// builtin.cpp — The BUILTIN dispatcher and the built-ins of text, containers,
// numbers and bytes.
#include "builtin.h"
#include "db.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cont.h"
#include "gc.h"
#include "ks_image.h"
#include "vm.h"

// Working context of one call: the shard's runtime, the window, the word.
struct bctx {
  shard_vm* sh;
  shard_runtime* rt;
  uint64_t* R;
  // a names the result register and b the first register of the argument window. The constructors
  // BI_MULTI_NEW and BI_MAP_NEW read element kinds out of b instead, so they have no window.
  uint32_t a, b;
  const char** msg;
};

// ARG rereads the register file each time. The result register may lie inside the window, so a
// handler must finish with its arguments before it uses SET.
#define ARG(i) (c->R[c->b + (i)])
#define SET(v) (c->R[c->a] = (uint64_t)(v))

static inline uint64_t slot(const void* p) { return (uint64_t)(uintptr_t)p; }

// Keeps only the pointer m, so the message must outlive the call; the callers here pass string
// literals.
static int fail(bctx* c, int code, const char* m) {
  *c->msg = m;
  return code;
}
static int oom(bctx* c) { return fail(c, TRAP_OOM, "out of memory"); }

// The common object checks: nil traps "null receiver", another kind "wrong
// container type". kind is the obj_header kind required.
static int need(bctx* c, uint64_t v, int32_t kind) {
  if (!v) return fail(c, TRAP_TYPE, "null receiver");
  if (((const obj_header*)v)->kind != kind) return fail(c, TRAP_TYPE, "wrong container type");
  return 0;
}

// Returns from the enclosing handler on a mismatch, so it must stand before anything is allocated
// that the early return would leak.
#define NEED(v, kind)                      \
  do {                                     \
    int rc_ = need(c, (v), (kind));        \
    if (rc_) return rc_;                   \
  } while (0)

// A bare cast with no check: v must already have passed NEED, or come from a slot whose kind is
// TEXT.
static inline const text_obj* T(uint64_t v) { return (const text_obj*)v; }
static inline int is_ws(uint8_t ch) { return ch == 9 || ch == 10 || ch == 13 || ch == 32; }

// Writes bytes and a line feed to f in one call.
static void write_line(FILE* f, const uint8_t* p, size_t n) {
  // The line feed needs one byte too, so the stack buffer serves n up to 4095; 4096 bytes already
  // go to malloc.
  char small[4096];
  char* buf = n < sizeof small ? small : (char*)malloc(n + 1);
  if (!buf) {
    // Without a buffer the text and its line feed are two writes; the stream lock keeps another
    // thread's output from landing between them.
    flockfile(f);
    fwrite(p, 1, n, f);
    fputc('\n', f);
    funlockfile(f);
    return;
  }
  memcpy(buf, p, n);
  buf[n] = '\n';
  fwrite(buf, 1, n + 1, f);
  if (buf != small) free(buf);
}

// A new Text (kind OBJ_TEXT) or Bytes copy.
static text_obj* new_text(shard_runtime* rt, int32_t kind, const void* p, size_t n) {
  return kind == OBJ_BYTES ? ks_bytes_new(rt, p, n) : ks_str_new(rt, p, n);
}

// The stored form of a value put into a slot of kind k: Texts are copied.
// 0 with *out set, or a trap code.
static int store_form(bctx* c, uint32_t k, uint64_t v, uint64_t* out) {
  // Nil Texts and values of other kinds pass through unchanged. Callers rely on this: a result
  // that differs from the argument is a fresh copy, which they must free if the container does not
  // take it.
  if (k == TEXT && v) {
    if (T(v)->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "not a text value");
    text_obj* t = ks_str_new(c->rt, T(v)->data, T(v)->length);
    if (!t) return oom(c);
    v = slot(t);
  }
  *out = v;
  return 0;
}

// Shades a GCREF value leaving a container while the collector marks: the
// container may already have been scanned, and registers are not barriered.
static inline void shade_out(shard_runtime* rt, uint32_t k, uint64_t v) {
  if (k == GCREF && v && rt->gc.phase == GC_MARKING) ks_gc_shade(rt, (obj_header*)v);
}

// Orders Texts by unsigned bytes, a prefix before the longer text ("ab" < "abc"). Nil equals nil
// and precedes every text, the empty one included. Only the sign of the result has meaning.
int elem_cmp(const text_obj* a, const text_obj* b) {
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  uint32_t n = a->length < b->length ? a->length : b->length;
  int r = n ? memcmp(a->data, b->data, n) : 0;
  if (r) return r;
  return a->length < b->length ? -1 : a->length > b->length ? 1 : 0;
}

// Offset of p in s at or after from (forward) / at or before from (backward), -1 when none.
static int64_t find_fwd(const uint8_t* s, uint32_t n, const uint8_t* p, uint32_t m, uint32_t from) {
  if (m > n) return -1;
  // i is 64 bits wide so that i + m cannot wrap for texts near the 32-bit length limit. An empty p
  // matches at from itself.
  for (uint64_t i = from; i + m <= n; i++)
    if (memcmp(s + i, p, m) == 0) return (int64_t)i;
  return -1;
}

// Clamps (start, count) to a text of length n as substr does.
static void clamp(int64_t start, int64_t count, uint32_t n, uint32_t* s0, uint32_t* len) {
  // start is settled first, since the room left for count depends on it. With n = 5, (3, 10) gives
  // offset 3, length 2; (-2, 3) gives offset 0, length 3, as a negative start does not shorten
  // count.
  if (start < 0) start = 0;
  if (start > (int64_t)n) start = n;
  if (count < 0) count = 0;
  if (count > (int64_t)n - start) count = (int64_t)n - start;
  *s0 = (uint32_t)start;
  *len = (uint32_t)count;
}

// Pushes a new Text of p[0, n) onto m; -1 on allocation failure.
static int push_text(shard_runtime* rt, multi_obj* m, const uint8_t* p, size_t n) {
  text_obj* t = ks_str_new(rt, p, n);
  if (!t) return -1;
  if (ks_multi_push(m, slot(t)) != 0) {
    // m owns the Text only once the push has succeeded; until then it is freed here.
    ks_str_free(rt, t);
    return -1;
  }
  return 0;
}

// Writes the shortest decimal form that reads back as the same double, and returns what snprintf
// returns: the full length, which can reach or exceed size if buf is too small. Finite values from
// the fixed-point branch have at least one decimal, so 100 becomes "100.0".
int ks_float_text(char* buf, size_t size, double x) {
  if (isnan(x)) return snprintf(buf, size, "nan");
  if (x > 1.7976931348623157e308) return snprintf(buf, size, "inf");
  if (x < -1.7976931348623157e308) return snprintf(buf, size, "-inf");
  char tmp[32];
  int p = 17;
  // 17 significant digits suffice for any double, so p starts there and the loop only looks for
  // fewer. Comparing bits rather than values keeps -0.0 distinct from 0.0.
  for (int q = 1; q <= 17; q++) {
    snprintf(tmp, sizeof tmp, "%.*g", q, x);
    if (ks_double_bits(strtod(tmp, nullptr)) == ks_double_bits(x)) {
      p = q;
      break;
    }
  }
  // The exponent is read from the text already rounded to p digits, so a carry into a new leading
  // digit is counted.
  snprintf(tmp, sizeof tmp, "%.*e", p - 1, x);
  const char* e = strchr(tmp, 'e');
  int ex = e ? atoi(e + 1) : 0;
  char out[64];
  int n;
  if (ex >= -6 && ex <= 20) {
    // Decimals needed to show p significant digits: 1234.5 has p = 5 and ex = 3, hence 1; 0.25 has
    // p = 2 and ex = -1, hence 2. For 100, p = 1 and ex = 2 give -2, raised to 1.
    int dec = p - 1 - ex;
    if (dec < 1) dec = 1;
    n = snprintf(out, sizeof out, "%.*f", dec, x);
  } else {
    n = snprintf(out, sizeof out, "%.*e", p - 1, x);
  }
  if (n >= 32) return snprintf(buf, size, "%.17g", x);
  return snprintf(buf, size, "%s", out);
}

// Digits map to 0..63. '=' gets 64, a value no digit has, so the caller can tell padding from
// data; any other byte, white space included, is -1.
static int b64_val(uint8_t ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  if (ch == '=') return 64;
  return -1;
}

// Returns 0 with a new Bytes in *out, -1 for malformed input, or -2 when allocation fails; *out
// stays null on both failures. Empty input gives an empty Bytes. "TWE=" has pad 1, so n = 2, and
// its bits 0x4D6100 yield the bytes 4D 61.
int ks_base64_to_bytes(shard_runtime* rt, const uint8_t* p, uint32_t len, text_obj** out) {
  *out = nullptr;
  if (len % 4) return -1;
  uint32_t pad = 0;
  if (len >= 1 && p[len - 1] == '=') pad++;
  if (len >= 2 && p[len - 2] == '=') pad++;
  size_t n = (size_t)len / 4 * 3 - pad;
  text_obj* b = ks_bytes_alloc(rt, n);
  if (!b) return -2;
  size_t o = 0;
  for (uint32_t g = 0; g < len; g += 4) {
    uint32_t bits = 0;
    for (int i = 0; i < 4; i++) {
      int v = b64_val(p[g + i]);
      // Padding is refused in any group before the last. The half-filled result is freed before
      // returning, as the caller gets no pointer to it.
      if (v < 0 || (v == 64 && g + 4 < len)) {
        ks_str_free(rt, b);
        return -1;
      }
      if (v == 64) v = 0;  // padding counts as zero bits
      bits = bits << 6 | (uint32_t)v;
    }
    // Full groups give three bytes, the last one 3 - pad; the bytes leave bits from the top, with
    // shifts 16, 8 and 0.
    int w = g + 4 < len ? 3 : 3 - (int)pad;
    for (int i = 0; i < w && o < n; i++) b->data[o++] = (uint8_t)(bits >> (16 - 8 * i));
  }
  *out = b;
  return 0;
}

// ---- the built-ins of this family ----

static int bi_text_family(bctx* c, uint32_t id);

// Returns 0 with the result in register A, or a trap code with *msg set. The id in operand C picks
// the family; database built-ins get the undecoded instruction and do their own decoding.
int ks_builtin(shard_vm* sh, uint64_t* regs, uint32_t ins, const char** msg) {
  bctx ctx = {sh, &sh->rt, regs, KS_A(ins), KS_B(ins), msg};
  uint32_t id = KS_C(ins);
  // These ranges must cover every case label of bi_text_family: a case added there stays
  // unreachable until its id is admitted here.
  if (id <= 39 || id == 59 || id == 60 || id == 67 || (id >= 70 && id <= 83)) return bi_text_family(&ctx, id);
  if (id >= BI_DB_INSERT && id <= BI_DB_FIND) return ks_builtin_db(sh, regs, ins, msg);
  // System, JSON, table, actor and digest built-ins are not part of this VM yet.
  *msg = "unknown builtin";
  return TRAP_BAD_CALL;
}

// Each case checks its arguments, builds the result and writes it last, so a trap leaves the
// result register as it was.
static int bi_text_family(bctx* c, uint32_t id) {
  shard_runtime* rt = c->rt;
  switch (id) {
  case BI_NOW: {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Milliseconds since the Unix epoch. This is the wall clock, which can be set back, so two
    // readings need not increase.
    SET((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
    return 0;
  }
  case BI_PRINT:
  case BI_PRINT_ERR: {
    NEED(ARG(0), OBJ_TEXT);
    write_line(id == BI_PRINT ? rt->out : stderr, T(ARG(0))->data, T(ARG(0))->length);
    SET(0);
    return 0;
  }
  case BI_PRINT_INT: {
    fprintf(rt->out, "%lld\n", (long long)(int64_t)ARG(0));
    SET(0);
    return 0;
  }
  case BI_WORDS: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    int64_t n = 0;
    // A word is counted at its first byte: one that is not white space and stands at the start or
    // after white space. "a  bc" counts at 0 and 3, giving 2.
    for (uint32_t i = 0; i < t->length; i++)
      if (!is_ws(t->data[i]) && (i == 0 || is_ws(t->data[i - 1]))) n++;
    SET(n);
    return 0;
  }
  case BI_MULTI_NEW: {
    // The element kind is operand b itself, not the content of a register.
    multi_obj* m = ks_multi_new(rt, (uint8_t)c->b);
    if (!m) return oom(c);
    SET(slot(m));
    return 0;
  }
  case BI_MULTI_PUSH: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    uint64_t v;
    int rc = store_form(c, m->elem_kind, ARG(1), &v);
    if (rc) return rc;
    if (ks_multi_push(m, v) != 0) {
      // Frees the Text only if store_form copied it; otherwise v is the caller's own value.
      if (v != ARG(1)) ks_str_free(rt, (text_obj*)v);
      return oom(c);
    }
    SET(0);
    return 0;
  }
  case BI_MULTI_GET: {
    NEED(ARG(0), OBJ_MULTI);
    uint64_t v;
    // The index is passed as unsigned 64 bits, so a negative one arrives as a huge number.
    if (ks_multi_get((const multi_obj*)ARG(0), ARG(1), &v) != 0) return fail(c, TRAP_TYPE, "multi index out of range");
    SET(v);
    return 0;
  }
  case BI_COUNT: {
    const obj_header* o = (const obj_header*)ARG(0);
    if (!o || (o->kind != OBJ_MULTI && o->kind != OBJ_MAP)) return fail(c, TRAP_TYPE, "count of a non-container");
    SET(o->kind == OBJ_MULTI ? ((const multi_obj*)o)->count : ((const map_obj*)o)->count);
    return 0;
  }
  case BI_LATEST: {
    NEED(ARG(0), OBJ_MULTI);
    const multi_obj* m = (const multi_obj*)ARG(0);
    if (!m->count) return fail(c, TRAP_TYPE, "latest of an empty multi");
    // The register receives the same reference that the multi still holds; unlike pop, nothing is
    // removed or copied.
    SET(m->items[m->count - 1]);
    return 0;
  }
  case BI_MAP_NEW: {
    // Operand b packs both kinds, one for the keys and one for the values.
    map_obj* m = ks_map_new(rt, (uint8_t)KS_ELEM_KEY(c->b), (uint8_t)KS_ELEM_VAL(c->b));
    if (!m) return oom(c);
    SET(slot(m));
    return 0;
  }
  case BI_MAP_SET: {
    NEED(ARG(0), OBJ_MAP);
    map_obj* m = (map_obj*)ARG(0);
    uint64_t k, v, old;
    // Key and value are both put into stored form before the map is touched, so running out of
    // memory here leaves the map unchanged. Each failure path frees just the copies made so far.
    int rc = store_form(c, m->key_kind, ARG(1), &k);
    if (rc) return rc;
    rc = store_form(c, m->val_kind, ARG(2), &v);
    if (rc) {
      if (k != ARG(1)) ks_str_free(rt, (text_obj*)k);
      return rc;
    }
    int r = ks_map_set(m, k, v, &old);
    if (r < 0) {
      if (k != ARG(1)) ks_str_free(rt, (text_obj*)k);
      if (v != ARG(2)) ks_str_free(rt, (text_obj*)v);
      return oom(c);
    }
    if (r == 1) {
      // On 1 the key was already present: the map keeps its own key, so the new copy is surplus,
      // and the replaced value comes back in old.
      if (k != ARG(1)) ks_str_free(rt, (text_obj*)k);
      // Setting a key to the very reference it already holds must not drop that reference, which
      // is still in the map.
      if (old != v) ks_drop_kind(rt, m->val_kind, old);
    }
    SET(0);
    return 0;
  }
  case BI_MAP_GET:
  case BI_MAP_GET_OR_ZERO: {
    NEED(ARG(0), OBJ_MAP);
    uint64_t v;
    if (ks_map_get((const map_obj*)ARG(0), ARG(1), &v) != 0) {
      if (id == BI_MAP_GET) return fail(c, TRAP_MISSING_KEY, "missing map key");
      // The zero doubles as nil when the values are references, so the caller cannot tell a
      // missing key from a stored zero; BI_MAP_HAS can.
      v = 0;
    }
    SET(v);
    return 0;
  }
  case BI_MAP_HAS: {
    NEED(ARG(0), OBJ_MAP);
    SET(ks_map_has((const map_obj*)ARG(0), ARG(1)));
    return 0;
  }
  case BI_INT_TO_TEXT: {
    char buf[32];
    int n = snprintf(buf, sizeof buf, "%lld", (long long)(int64_t)ARG(0));
    text_obj* t = ks_str_new(rt, buf, (size_t)n);
    if (!t) return oom(c);
    SET(slot(t));
    return 0;
  }
  case BI_VARIANT_TAG: {
    const obj_header* o = (const obj_header*)ARG(0);
    if (!o) return fail(c, TRAP_TYPE, "null receiver");
    // Native objects have negative kinds; a class instance's kind is its class index, which serves
    // as the tag.
    if (o->kind < 0) return fail(c, TRAP_TYPE, "variant tag of a native value");
    SET(o->kind);
    return 0;
  }
  case BI_ERROR_RECORD: {
    instance_obj* o = (instance_obj*)ARG(0);
    if (!o) return fail(c, TRAP_TYPE, "null error record");
    // The sign test must come first, because kind indexes the class table.
    if (o->h.kind < 0 || rt->classes[o->h.kind].field_count < 4)
      return fail(c, TRAP_TYPE, "error record is not a 4-field class");
    const trap_record* tr = &c->sh->current->trap;
    // Both Texts are made before any field is written, so a failed allocation leaves the record as
    // it was. text is null whenever name is, so one test covers both.
    text_obj* name = ks_str_new(rt, tr->method_name, strlen(tr->method_name));
    text_obj* text = name ? ks_str_new(rt, tr->message, strlen(tr->message)) : nullptr;
    if (!text) {
      ks_str_free(rt, name);
      return oom(c);
    }
    // The field order is fixed: code, line, method name, message. The class that receives them
    // must declare its first four fields to match.
    o->fields[0] = (uint64_t)(int64_t)tr->code;
    o->fields[1] = (uint64_t)(int64_t)tr->line;
    o->fields[2] = slot(name);
    o->fields[3] = slot(text);
    SET(slot(o));
    return 0;
  }
  case BI_LEN: {
    const obj_header* o = (const obj_header*)ARG(0);
    if (!o) return fail(c, TRAP_TYPE, "null receiver");
    // A Text's length is its byte count, not its number of characters.
    if (o->kind == OBJ_TEXT) SET(((const text_obj*)o)->length);
    else if (o->kind == OBJ_MULTI) SET(((const multi_obj*)o)->count);
    else if (o->kind == OBJ_MAP) SET(((const map_obj*)o)->count);
    else return fail(c, TRAP_TYPE, "`len` needs a text, a multi, or a map");
    return 0;
  }
  case BI_BYTE_AT:
  case BI_BYTES_AT: {
    NEED(ARG(0), id == BI_BYTE_AT ? OBJ_TEXT : OBJ_BYTES);
    const text_obj* t = T(ARG(0));
    // The comparison is unsigned, so a negative index fails it too.
    if (ARG(1) >= t->length)
      return fail(c, TRAP_TYPE, id == BI_BYTE_AT ? "byte index out of range" : "bytes index out of range");
    SET(t->data[ARG(1)]);
    return 0;
  }
  case BI_STARTS_WITH:
  case BI_ENDS_WITH: {
    NEED(ARG(0), OBJ_TEXT);
    NEED(ARG(1), OBJ_TEXT);
    const text_obj *s = T(ARG(0)), *p = T(ARG(1));
    int r = 0;
    // The length test also keeps s->length - p->length from wrapping below zero. An empty p is a
    // prefix and suffix of every text.
    if (p->length <= s->length)
      r = memcmp(id == BI_STARTS_WITH ? s->data : s->data + (s->length - p->length), p->data, p->length) == 0;
    SET(r);
    return 0;
  }
  case BI_INDEX_OF:
  case BI_LAST_INDEX_OF: {
    NEED(ARG(0), OBJ_TEXT);
    NEED(ARG(1), OBJ_TEXT);
    const text_obj *s = T(ARG(0)), *p = T(ARG(1));
    int64_t r = -1;
    if (p->length <= s->length) {
      if (id == BI_INDEX_OF) {
        r = find_fwd(s->data, s->length, p->data, p->length, 0);
      } else {
        // i is signed so the loop can end by going below 0. An empty p is found at once at
        // s->length, whereas BI_INDEX_OF finds it at 0.
        for (int64_t i = (int64_t)s->length - p->length; i >= 0; i--)
          if (memcmp(s->data + i, p->data, p->length) == 0) {
            r = i;
            break;
          }
      }
    }
    SET(r);
    return 0;
  }
  case BI_SUBSTR:
  case BI_BYTES_SLICE: {
    int32_t kind = id == BI_SUBSTR ? OBJ_TEXT : OBJ_BYTES;
    NEED(ARG(0), kind);
    const text_obj* t = T(ARG(0));
    uint32_t s0, n;
    // The third argument is a count, not an end position, and out-of-range values are clamped
    // rather than trapped.
    clamp((int64_t)ARG(1), (int64_t)ARG(2), t->length, &s0, &n);
    text_obj* r = new_text(rt, kind, t->data + s0, n);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  case BI_TRIM: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    // The second loop stops at s0, so a text of white space alone yields an empty Text.
    uint32_t s0 = 0, e = t->length;
    while (s0 < e && is_ws(t->data[s0])) s0++;
    while (e > s0 && is_ws(t->data[e - 1])) e--;
    text_obj* r = ks_str_new(rt, t->data + s0, e - s0);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  case BI_TO_LOWER: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    text_obj* r = ks_str_alloc(rt, t->length);
    if (!r) return oom(c);
    for (uint32_t i = 0; i < t->length; i++) {
      uint8_t ch = t->data[i];
      // Only ASCII letters change; bytes of multi-byte characters are copied as they are.
      r->data[i] = ch >= 'A' && ch <= 'Z' ? (uint8_t)(ch + 32) : ch;
    }
    SET(slot(r));
    return 0;
  }
  case BI_CHAR_OF: {
    // Only the low eight bits count: 321 gives byte 65, "A".
    uint8_t ch = (uint8_t)ARG(0);
    text_obj* r = ks_str_new(rt, &ch, 1);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  // Reads optional white space, one optional sign and then digits, and ignores whatever follows: "
  // -42kg" gives -42. With no digit, as in "" or "-", the result is nil_int_value.
  case BI_PARSE_INT: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    uint32_t i = 0, n = t->length;
    while (i < n && is_ws(t->data[i])) i++;
    int neg = 0;
    if (i < n && (t->data[i] == '+' || t->data[i] == '-')) neg = t->data[i++] == '-';
    uint64_t v = 0;
    uint32_t digits = 0;
    for (; i < n && t->data[i] >= '0' && t->data[i] <= '9'; i++, digits++) v = v * 10 + (uint64_t)(t->data[i] - '0');
    // The negation is done unsigned, so "-9223372036854775808" reaches the smallest int64 without
    // signed overflow.
    SET(digits ? (neg ? (uint64_t)0 - v : v) : (uint64_t)nil_int_value);
    return 0;
  }
  case BI_SPLIT: {
    NEED(ARG(0), OBJ_TEXT);
    NEED(ARG(1), OBJ_TEXT);
    const text_obj *s = T(ARG(0)), *sep = T(ARG(1));
    // An empty separator would match at pos every time without moving it, and the loop below would
    // never end.
    if (!sep->length) return fail(c, TRAP_TYPE, "`split` needs a non-empty separator");
    multi_obj* m = ks_multi_new(rt, TEXT);
    if (!m) return oom(c);
    uint64_t pos = 0;
    // Every separator ends one piece and the rest of the text is the last, possibly empty: "a,b,"
    // gives "a", "b" and "". An empty text gives one empty piece.
    for (;;) {
      int64_t j = find_fwd(s->data, s->length, sep->data, sep->length, (uint32_t)pos);
      uint64_t end = j < 0 ? s->length : (uint64_t)j;
      if (push_text(rt, m, s->data + pos, end - pos) != 0) {
        // Dropping the multi also disposes of the pieces already pushed, which it owns.
        ks_drop_obj(rt, &m->h);
        return oom(c);
      }
      if (end == s->length) break;
      pos = end + sep->length;
      if (pos > s->length) break;
    }
    SET(slot(m));
    return 0;
  }
  // Runs of white space count as one separator and the ends are skipped, so no piece is ever
  // empty: " a  b " gives "a" and "b", and a blank text gives an empty multi.
  case BI_SPLIT_WS: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* s = T(ARG(0));
    multi_obj* m = ks_multi_new(rt, TEXT);
    if (!m) return oom(c);
    uint32_t i = 0;
    for (;;) {
      while (i < s->length && is_ws(s->data[i])) i++;
      if (i >= s->length) break;
      uint32_t j = i;
      while (j < s->length && !is_ws(s->data[j])) j++;
      if (push_text(rt, m, s->data + i, j - i) != 0) {
        ks_drop_obj(rt, &m->h);
        return oom(c);
      }
      i = j;
    }
    SET(slot(m));
    return 0;
  }
  case BI_JOIN: {
    NEED(ARG(0), OBJ_MULTI);
    NEED(ARG(1), OBJ_TEXT);
    const multi_obj* m = (const multi_obj*)ARG(0);
    const text_obj* sep = T(ARG(1));
    if (m->elem_kind != TEXT) return fail(c, TRAP_TYPE, "`join` needs a `multi Text`");
    // The exact size is summed in 64 bits first, so the limit check cannot be fooled by wrapping
    // and one allocation suffices. A nil element adds no bytes but keeps its separators: "a", nil,
    // "b" joined with "-" is "a--b", 4 bytes.
    uint64_t total = 0;
    for (uint32_t i = 0; i < m->count; i++) total += m->items[i] ? T(m->items[i])->length : 0;
    // The guard keeps count - 1 from wrapping on an empty multi.
    if (m->count) total += (uint64_t)sep->length * (m->count - 1);
    if (total > UINT32_MAX) return fail(c, TRAP_OOM, "`join` result exceeds the text length limit");
    text_obj* r = ks_str_alloc(rt, (size_t)total);
    if (!r) return oom(c);
    size_t o = 0;
    for (uint32_t i = 0; i < m->count; i++) {
      if (i && sep->length) {
        memcpy(r->data + o, sep->data, sep->length);
        o += sep->length;
      }
      const text_obj* t = T(m->items[i]);
      if (t && t->length) {
        memcpy(r->data + o, t->data, t->length);
        o += t->length;
      }
    }
    SET(slot(r));
    return 0;
  }
  case BI_SLICE: {
    NEED(ARG(0), OBJ_MULTI);
    const multi_obj* m = (const multi_obj*)ARG(0);
    if (m->elem_kind != TEXT && m->elem_kind != SCALAR)
      return fail(c, TRAP_TYPE, "`slice` needs a `multi Text` or a `multi` of scalars");
    int64_t from = (int64_t)ARG(1), to = (int64_t)ARG(2);
    // to is exclusive: 1 to 3 of (10, 20, 30, 40) gives 20 and 30. If from is not below to after
    // clamping, the loop does not run and the result is empty.
    if (from < 0) from = 0;
    if (to >= (int64_t)m->count) to = m->count;
    multi_obj* r = ks_multi_new(rt, m->elem_kind);
    if (!r) return oom(c);
    for (int64_t i = from; i < to; i++) {
      uint64_t v = m->items[i];
      int bad;
      // Texts are copied because each multi owns its elements; sharing one would drop it twice.
      if (m->elem_kind == TEXT && v) bad = push_text(rt, r, T(v)->data, T(v)->length);
      else bad = ks_multi_push(r, v);
      if (bad) {
        ks_drop_obj(rt, &r->h);
        return oom(c);
      }
    }
    SET(slot(r));
    return 0;
  }
  case BI_POP:
  case BI_SHIFT: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    if (!m->count) return fail(c, TRAP_TYPE, id == BI_POP ? "`pop` on an empty multi" : "`shift` on an empty multi");
    uint64_t v;
    if (id == BI_POP) {
      // The element leaves without being copied or dropped, so the register now holds it. Pop
      // takes constant time, while shift moves all the remaining elements down.
      v = m->items[--m->count];
    } else {
      v = m->items[0];
      memmove(m->items, m->items + 1, (size_t)(m->count - 1) * sizeof(uint64_t));
      m->count--;
    }
    shade_out(rt, m->elem_kind, v);
    SET(v);
    return 0;
  }
  // Insertion sort in place: quick on nearly sorted input, quadratic at worst. Elements other than
  // Texts compare as signed 64-bit integers.
  case BI_SORT: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    int text = m->elem_kind == TEXT;
    for (uint32_t i = 1; i < m->count; i++) {
      uint64_t v = m->items[i];
      uint32_t j = i;
      // The strict comparison leaves equal elements in their order. For (3, 1, 2), placing 1 gives
      // (1, 3, 2) and placing 2 gives (1, 2, 3).
      while (j > 0 && (text ? elem_cmp(T(m->items[j - 1]), T(v)) > 0 : (int64_t)m->items[j - 1] > (int64_t)v)) {
        m->items[j] = m->items[j - 1];
        j--;
      }
      m->items[j] = v;
    }
    SET(0);
    return 0;
  }
  case BI_REVERSE: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    // j is one past the right-hand element, so an empty multi needs no special case: with i = 0
    // and j = 0 the test 1 < 0 fails at once.
    for (uint32_t i = 0, j = m->count; i + 1 < j; i++, j--) {
      uint64_t t = m->items[i];
      m->items[i] = m->items[j - 1];
      m->items[j - 1] = t;
    }
    SET(0);
    return 0;
  }
  case BI_REMOVE: {
    NEED(ARG(0), OBJ_MAP);
    map_obj* m = (map_obj*)ARG(0);
    uint64_t k, v;
    int r = ks_map_remove(m, ARG(1), &k, &v);
    // The map gives back the key and value it had stored, and both are dropped here; the result
    // tells whether the key was found.
    if (r) {
      ks_drop_kind(rt, m->key_kind, k);
      ks_drop_kind(rt, m->val_kind, v);
    }
    SET(r);
    return 0;
  }
  case BI_KEY_AT:
  case BI_VAL_AT: {
    NEED(ARG(0), OBJ_MAP);
    const map_obj* m = (const map_obj*)ARG(0);
    // Entries lie packed in slots 0 to count - 1, so a program can walk a map by slot number.
    if (ARG(1) >= m->count) return fail(c, TRAP_TYPE, "map slot out of range");
    SET(id == BI_KEY_AT ? m->keys[ARG(1)] : m->values[ARG(1)]);
    return 0;
  }
  case BI_MULTI_SET: {
    NEED(ARG(0), OBJ_MULTI);
    multi_obj* m = (multi_obj*)ARG(0);
    if (ARG(1) >= m->count) return fail(c, TRAP_TYPE, "multi index out of range");
    uint64_t v;
    // The copy must be made before deferred_text is dropped below, because ARG(2) may be that very
    // Text. It also means that a failed allocation leaves the slot unchanged.
    int rc = store_form(c, m->elem_kind, ARG(2), &v);
    if (rc) return rc;
    uint64_t old = m->items[ARG(1)];
    m->items[ARG(1)] = v;
    if (m->elem_kind == TEXT) {
      // The replaced Text may be the value of a following multi_set (a swap):
      // it dies one call later, after that call has made its copy.
      ks_drop_kind(rt, TEXT, c->sh->deferred_text);
      // One Text at most is pending per shard; each multi_set on a Text multi releases the one
      // before it.
      c->sh->deferred_text = old;
    } else if (old != v) {
      ks_drop_kind(rt, m->elem_kind, old);
    }
    SET(0);
    return 0;
  }
  case BI_CLONE_TEXT: {
    const obj_header* o = (const obj_header*)ARG(0);
    if (!o) {
      SET(0);
      return 0;
    }
    if (o->kind != OBJ_TEXT && o->kind != OBJ_BYTES) return fail(c, TRAP_TYPE, "wrong container type");
    text_obj* r = new_text(rt, o->kind, T(ARG(0))->data, T(ARG(0))->length);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  // Unlike most text built-ins this accepts nil, which elem_cmp puts first; only a non-nil object
  // of another kind traps.
  case BI_TEXT_LT: {
    const text_obj *a = T(ARG(0)), *b = T(ARG(1));
    if (a && a->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "wrong container type");
    if (b && b->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "wrong container type");
    SET(elem_cmp(a, b) < 0);
    return 0;
  }
  case BI_FLOAT:
    // Integers beyond 2^53 may round to a neighbouring double: 9007199254740993 becomes
    // 9007199254740992.
    SET(ks_double_bits((double)(int64_t)ARG(0)));
    return 0;
  case BI_TRUNC: {
    double x = ks_bits_double(ARG(0));
    // Converting an out-of-range double to int64_t is undefined in C, so this must precede the
    // cast. 2^63 is the first double above the range; the lower bound is inclusive, so -2^63 traps
    // too.
    if (isnan(x) || x <= -9223372036854775808.0 || x >= 9223372036854775808.0)
      return fail(c, TRAP_TYPE, "trunc: float has no integer value");
    SET((int64_t)x);
    return 0;
  }
  case BI_PARSE_FLOAT: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    // A fixed NaN bit pattern, so a failed parse is reported in the result and does not trap.
    uint64_t bad = UINT64_C(0xFFF8000000000000);
    // strtod needs a terminator, which leaves room for 63 bytes of text.
    if (t->length >= 64) {
      SET(bad);
      return 0;
    }
    char buf[64];
    memcpy(buf, t->data, t->length);
    buf[t->length] = 0;
    char* end = nullptr;
    double x = strtod(buf, &end);
    // The whole text must be used up. strtod skips leading white space by itself, but an empty
    // text, trailing blanks or an inner zero byte give bad.
    SET(end == buf || end != buf + t->length ? bad : ks_double_bits(x));
    return 0;
  }
  case BI_FLOAT_TO_TEXT: {
    char buf[32];
    int n = ks_float_text(buf, sizeof buf, ks_bits_double(ARG(0)));
    if (n < 0) n = 0;
    if ((size_t)n >= sizeof buf) n = (int)sizeof buf - 1;
    text_obj* r = ks_str_new(rt, buf, (size_t)n);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  case BI_FLOAT_CMP: {
    double x = ks_bits_double(ARG(0)), y = ks_bits_double(ARG(1));
    int r;
    // NaN equals NaN and ranks above every number, which makes this a total order that sorting can
    // use.
    if (isnan(x) || isnan(y)) r = isnan(x) && isnan(y) ? 0 : isnan(x) ? 1 : -1;
    else r = x < y ? -1 : x > y ? 1 : 0;
    SET((int64_t)r);
    return 0;
  }
  case BI_BYTES_LEN: {
    NEED(ARG(0), OBJ_BYTES);
    SET(T(ARG(0))->length);
    return 0;
  }
  case BI_BYTES_EQ: {
    NEED(ARG(0), OBJ_BYTES);
    NEED(ARG(1), OBJ_BYTES);
    SET(ks_str_eq(T(ARG(0)), T(ARG(1))));
    return 0;
  }
  case BI_BYTES_CONCAT: {
    NEED(ARG(0), OBJ_BYTES);
    NEED(ARG(1), OBJ_BYTES);
    const text_obj *a = T(ARG(0)), *b = T(ARG(1));
    // The sum is taken in 64 bits, since two 32-bit lengths can exceed 32 bits together.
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
    // The largest input, 3 * (2^30 - 1) bytes, encodes to 4 * (2^30 - 1) = 4294967292 characters,
    // which still fits a 32-bit length.
    if (b->length > UINT64_C(3) * (UINT64_C(1) << 30) - 3) return fail(c, TRAP_OOM, "base64: input too large");
    static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    size_t n = ((size_t)b->length + 2) / 3 * 4;
    text_obj* r = ks_str_alloc(rt, n);
    if (!r) return oom(c);
    size_t o = 0;
    for (uint32_t i = 0; i < b->length; i += 3) {
      uint32_t rem = b->length - i;
      // Missing bytes of the last group count as zero. For "Ma", w is 0x4D6100, whose six-bit
      // groups 19, 22 and 4 give "TWE", and the fourth place becomes '='.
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
    // Malformed input yields nil rather than a trap, so the program can test for it; only a failed
    // allocation traps.
    SET(r == 0 ? slot(out) : 0);
    return 0;
  }
  case BI_BYTES_OF_TEXT:
  case BI_TEXT_OF_BYTES: {
    NEED(ARG(0), id == BI_BYTES_OF_TEXT ? OBJ_TEXT : OBJ_BYTES);
    const text_obj* t = T(ARG(0));
    text_obj* r = new_text(rt, id == BI_BYTES_OF_TEXT ? OBJ_BYTES : OBJ_TEXT, t->data, t->length);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  }
  // Reached by an id that ks_builtin admits through its ranges but that has no case here.
  return fail(c, TRAP_BAD_CALL, "unknown builtin");
}
