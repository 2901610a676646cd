// builtin_json.cpp — json.encode (57) and json.decode (58); json.h tells how.
#include "json.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "builtin_family.h"
#include "cont.h"
#include "gc.h"
#include "ks_image.h"
#include "loader.h"
#include "obj.h"
#include "vm.h"

// Kinds whose slot is a heap pointer (0 = nil): only these may receive one.
static inline int ptr_kind(uint32_t k) {
  return k == OWNED || k == GCREF || k == TEXT || k == MULTI || k == MAP || k == BYTES;
}

// Field metadata with the defaults of a class that lacks an array.
static inline uint32_t field_code(const vm_class* cl, uint32_t i) {
  return cl->field_class ? cl->field_class[i] : FIELD_NO_CLASS;
}
static inline uint32_t field_elem(const vm_class* cl, uint32_t i) { return cl->field_elem ? cl->field_elem[i] : 0; }

// The code the items (or map values) of item_kind in a container of element
// kinds e are read and written with: FIELD_BOOL when e marks them Bool, else
// the container's own code (the class of its items, or none).
static inline uint32_t item_code(uint32_t e, uint32_t item_kind, uint32_t code) {
  return (e & KS_ELEM_BOOL_ITEMS) && item_kind == SCALAR ? FIELD_BOOL : code;
}
// Whether the keys of a map of key kind kk and element kinds e are Bool.
static inline int bool_keys(uint32_t e, uint32_t kk) { return (e & KS_ELEM_BOOL_KEYS) && kk == SCALAR; }
// The name constant of field i, or null for a field without a name.
static inline const text_obj* field_name(const vm_module* m, const vm_class* cl, uint32_t i) {
  if (!cl->field_names) return nullptr;
  uint32_t k = cl->field_names[i];
  return k < m->const_count ? m->consts[k].text : nullptr;
}

// ---- encoding ----

// The encoder's output: system allocator, 256 bytes first, then doubling
// until the request fits. After a failed growth every write is ignored.
struct json_buf {
  uint8_t* data;
  size_t len, cap;
  int failed;
};

// Makes room for n more bytes: 1, or 0 (and the failed flag) when it cannot.
static int jb_reserve(json_buf* b, size_t n) {
  if (b->failed) return 0;
  if (b->cap - b->len >= n) return 1;
  size_t cap = b->cap ? b->cap : 256;
  while (cap - b->len < n) {
    if (cap > SIZE_MAX / 2) {
      b->failed = 1;
      return 0;
    }
    cap *= 2;
  }
  uint8_t* p = (uint8_t*)ks_sys_realloc(b->data, cap);
  if (!p) {
    b->failed = 1;
    return 0;
  }
  b->data = p;
  b->cap = cap;
  return 1;
}

static inline void jb_put(json_buf* b, const void* p, size_t n) {
  if (!jb_reserve(b, n)) return;
  memcpy(b->data + b->len, p, n);
  b->len += n;
}
static inline void jb_byte(json_buf* b, uint8_t ch) {
  if (b->cap - b->len >= 1 || jb_reserve(b, 1)) b->data[b->len++] = ch;
}

// Escape of each byte in a JSON string: 0 unchanged, else the letter after
// the backslash ('u' for the \u00XX form).
static const uint8_t* escape_table(void) {
  static const uint8_t t[256] = {
      'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
      'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
      0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\',
  };
  return t;
}

// The bytes as a JSON string: quoted, with the escapes of escape_table.
static void jb_text(json_buf* b, const uint8_t* p, size_t n) {
  static const char hexd[] = "0123456789abcdef";
  const uint8_t* esc = escape_table();
  if (!jb_reserve(b, n + 2)) return;
  uint8_t* o = b->data + b->len;
  *o++ = '"';
  size_t i = 0;
  for (;;) {
    size_t j = i;
    while (j < n && !esc[p[j]]) j++;
    memcpy(o, p + i, j - i);
    o += j - i;
    if (j == n) break;
    // Room for this escape, the rest of the bytes and the closing quote.
    b->len = (size_t)(o - b->data);
    if (!jb_reserve(b, 6 + (n - j - 1) + 1)) return;
    o = b->data + b->len;
    uint8_t e = esc[p[j]];
    *o++ = '\\';
    *o++ = e;
    if (e == 'u') {
      *o++ = '0';
      *o++ = '0';
      *o++ = (uint8_t)hexd[p[j] >> 4];
      *o++ = (uint8_t)hexd[p[j] & 15];
    }
    i = j + 1;
  }
  *o++ = '"';
  b->len = (size_t)(o - b->data);
}

// "%lld" of v.
static void jb_int(json_buf* b, int64_t v) {
  char tmp[24];
  char* e = tmp + sizeof tmp;
  char* s = ks_bi_int_digits(e, v);
  jb_put(b, s, (size_t)(e - s));
}

static void jb_base64(json_buf* b, const uint8_t* p, size_t n) {
  static const char alpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t out = (n + 2) / 3 * 4;
  if (!jb_reserve(b, out + 2)) return;
  uint8_t* o = b->data + b->len;
  *o++ = '"';
  for (size_t i = 0; i < n; i += 3) {
    size_t rem = n - i;
    uint32_t w = (uint32_t)p[i] << 16 | (rem > 1 ? (uint32_t)p[i + 1] << 8 : 0) | (rem > 2 ? p[i + 2] : 0);
    *o++ = (uint8_t)alpha[w >> 18 & 63];
    *o++ = (uint8_t)alpha[w >> 12 & 63];
    *o++ = rem > 1 ? (uint8_t)alpha[w >> 6 & 63] : '=';
    *o++ = rem > 2 ? (uint8_t)alpha[w & 63] : '=';
  }
  *o++ = '"';
  b->len = (size_t)(o - b->data);
}

struct json_enc {
  json_buf b;
  const vm_module* m;
  int depth;      // arrays and objects open around the value being written
  int too_deep;   // set once the depth limit was passed; the output is abandoned
};

// e is the slot's element kinds and flags (field_elem), 0 when it has none.
static void enc_value(json_enc* e, uint64_t v, uint32_t kind, uint32_t code, uint32_t elem);

// Opens one nesting level: 0, or -1 (and too_deep) past the limit.
static int enc_enter(json_enc* e) {
  if (++e->depth > KS_JSON_MAX_DEPTH) {
    e->too_deep = 1;
    return -1;
  }
  return 0;
}

// A key that is an object (an instance, a multi or a map): the JSON of the
// key as a string, not its address, which would differ from run to run.
static void enc_key_object(json_enc* e, uint64_t k, uint32_t kind) {
  json_enc ke = {{nullptr, 0, 0, 0}, e->m, e->depth, 0};
  enc_value(&ke, k, kind, FIELD_NO_CLASS, 0);
  if (ke.too_deep) e->too_deep = 1;
  else if (ke.b.failed) e->b.failed = 1;
  else jb_text(&e->b, ke.b.data, ke.b.len);
  free(ke.b.data);
}

// An object value by what it is; kind, code and elem are the slot's.
static void enc_object(json_enc* e, const obj_header* o, uint32_t kind, uint32_t code, uint32_t elem) {
  json_buf* b = &e->b;
  switch (o->kind) {
  case OBJ_TEXT: {
    const text_obj* t = (const text_obj*)o;
    if (kind == TEXT && code == FIELD_JSON_VALUE) jb_put(b, t->data, t->length);
    else jb_text(b, t->data, t->length);
    return;
  }
  case OBJ_BYTES:
    if (kind == BYTES) jb_base64(b, ((const text_obj*)o)->data, ((const text_obj*)o)->length);
    else jb_put(b, "null", 4);
    return;
  case OBJ_MULTI: {
    const multi_obj* mu = (const multi_obj*)o;
    uint32_t ic = item_code(elem, mu->elem_kind, code);
    if (enc_enter(e)) return;
    jb_byte(b, '[');
    for (uint32_t i = 0; i < mu->count && !e->too_deep; i++) {
      if (i) jb_byte(b, ',');
      enc_value(e, mu->items[i], mu->elem_kind, ic, 0);
    }
    jb_byte(b, ']');
    e->depth--;
    return;
  }
  case OBJ_MAP: {
    const map_obj* mp = (const map_obj*)o;
    uint32_t vc = item_code(elem, mp->val_kind, code);
    int bk = bool_keys(elem, mp->key_kind);
    if (enc_enter(e)) return;
    jb_byte(b, '{');
    for (uint32_t i = 0; i < mp->count && !e->too_deep; i++) {
      if (i) jb_byte(b, ',');
      uint32_t s = (uint32_t)ks_map_slot(mp, i);
      uint64_t k = mp->keys[s];
      const text_obj* kt = (const text_obj*)(uintptr_t)k;
      if (bk) {
        k ? jb_put(b, "\"true\"", 6) : jb_put(b, "\"false\"", 7);  // as a Bool field is written
      } else if (mp->key_kind == TEXT && kt && kt->h.kind == OBJ_TEXT) {
        jb_text(b, kt->data, kt->length);
      } else if (mp->key_kind == BYTES && kt && kt->h.kind == OBJ_BYTES) {
        jb_base64(b, kt->data, kt->length);  // as a Bytes value is written
      } else if (k && ptr_kind(mp->key_kind)) {
        enc_key_object(e, k, mp->key_kind);
      } else {
        jb_byte(b, '"');
        jb_int(b, (int64_t)k);
        jb_byte(b, '"');
      }
      jb_byte(b, ':');
      enc_value(e, mp->values[s], mp->val_kind, vc, 0);
    }
    jb_byte(b, '}');
    e->depth--;
    return;
  }
  default:
    break;
  }
  if (o->kind < 0 || (uint32_t)o->kind >= e->m->class_count) {
    jb_put(b, "null", 4);
    return;
  }
  const vm_class* cl = &e->m->classes[o->kind];
  const instance_obj* inst = (const instance_obj*)o;
  if (enc_enter(e)) return;
  jb_byte(b, '{');
  int first = 1;
  for (uint32_t i = 0; i < cl->field_count && !e->too_deep; i++) {
    const text_obj* name = field_name(e->m, cl, i);
    if (!name) continue;
    if (!first) jb_byte(b, ',');
    first = 0;
    jb_text(b, name->data, name->length);
    jb_byte(b, ':');
    enc_value(e, inst->fields[i], cl->kinds[i], field_code(cl, i), field_elem(cl, i));
  }
  jb_byte(b, '}');
  e->depth--;
}

static void enc_value(json_enc* e, uint64_t v, uint32_t kind, uint32_t code, uint32_t elem) {
  json_buf* b = &e->b;
  switch (kind) {
  case SCALAR:
    if ((code == FIELD_NULLABLE_SCALAR || code == FIELD_NULLABLE_BOOL) && (int64_t)v == nil_int_value)
      jb_put(b, "null", 4);
    else if (code == FIELD_BOOL || code == FIELD_NULLABLE_BOOL)
      v ? jb_put(b, "true", 4) : jb_put(b, "false", 5);
    else
      jb_int(b, (int64_t)v);
    return;
  case FLOAT: {
    double x = ks_bits_double(v);
    if ((code == FIELD_NULLABLE_FLOAT && v == nil_float_bits) || isnan(x) || isinf(x)) {
      jb_put(b, "null", 4);
      return;
    }
    char tmp[32];
    int n = ks_float_text(tmp, sizeof tmp, x);
    if (n < 0) n = 0;
    if ((size_t)n >= sizeof tmp) n = (int)sizeof tmp - 1;
    jb_put(b, tmp, (size_t)n);
    return;
  }
  default:
    if (!ptr_kind(kind) || !v) {
      jb_put(b, "null", 4);
      return;
    }
    enc_object(e, (const obj_header*)(uintptr_t)v, kind, code, elem);
  }
}

// ---- decoding ----

// The decoder's cursor. scratch holds a string while its escapes are
// decoded (system allocator, freed when the decode ends). oom tells a
// decode that failed for want of memory from one that met bad input.
struct jcur {
  const uint8_t* p;
  const uint8_t* end;
  shard_runtime* rt;
  const vm_module* m;
  int depth;
  uint8_t* scratch;
  size_t scratch_cap;
  int oom;
};

// Notes that an allocation failed; returns -1 for the caller to pass on.
static int jcur_oom(jcur* c) {
  c->oom = 1;
  return -1;
}

static inline int is_ws(uint8_t ch) { return ch == 9 || ch == 10 || ch == 13 || ch == 32; }
static inline void skip_ws(jcur* c) {
  while (c->p < c->end && is_ws(*c->p)) c->p++;
}
// The end of a bare token: ',', whitespace, ']', '}' or the end.
static inline int token_end(uint8_t ch) { return ch == ',' || ch == ']' || ch == '}' || is_ws(ch); }

static int hexval(uint8_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return 0;  // not a hexadecimal digit: counts as 0
}

// Four characters as hexadecimal digits (each non-digit counting as 0).
static uint32_t hex4(const uint8_t* p) {
  return (uint32_t)(hexval(p[0]) << 12 | hexval(p[1]) << 8 | hexval(p[2]) << 4 | hexval(p[3]));
}

static int scratch_reserve(jcur* c, size_t n) {
  if (n <= c->scratch_cap) return 0;
  size_t cap = c->scratch_cap ? c->scratch_cap : 256;
  while (cap < n) cap *= 2;
  uint8_t* p = (uint8_t*)ks_sys_realloc(c->scratch, cap);
  if (!p) return jcur_oom(c);
  c->scratch = p;
  c->scratch_cap = cap;
  return 0;
}

// Reads a string whose opening quote is at c->p: 0 with its bytes in
// (*s, *n), which point into the input when it has no escape and into the
// scratch buffer otherwise (valid until the next string); -1 when the
// closing quote is missing or memory runs out.
static int jstring_bytes(jcur* c, const uint8_t** s, size_t* n) {
  const uint8_t* p = c->p + 1;
  const uint8_t* start = p;
  while (p < c->end && *p != '"' && *p != '\\') p++;
  if (p >= c->end) return -1;
  if (*p == '"') {
    *s = start;
    *n = (size_t)(p - start);
    c->p = p + 1;
    return 0;
  }
  // Escapes never lengthen the text: the rest of the input bounds it.
  if (scratch_reserve(c, (size_t)(c->end - start))) return -1;
  uint8_t* o = c->scratch;
  memcpy(o, start, (size_t)(p - start));
  o += p - start;
  while (p < c->end) {
    uint8_t ch = *p++;
    if (ch == '"') {
      *s = c->scratch;
      *n = (size_t)(o - c->scratch);
      c->p = p;
      return 0;
    }
    if (ch != '\\') {
      *o++ = ch;
      continue;
    }
    if (p >= c->end) return -1;
    ch = *p++;
    switch (ch) {
    case 'b': *o++ = 8; break;
    case 'f': *o++ = 12; break;
    case 'n': *o++ = 10; break;
    case 'r': *o++ = 13; break;
    case 't': *o++ = 9; break;
    case 'u': {
      if (c->end - p < 4) return -1;
      uint32_t cp = hex4(p);
      p += 4;
      // A high surrogate with a low one escaped right after it is one code
      // point beyond the first 64 Ki; a lone surrogate stays three bytes.
      if (cp >= 0xD800 && cp <= 0xDBFF && c->end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        uint32_t lo = hex4(p + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          p += 6;
        }
      }
      if (cp < 0x80) {
        *o++ = (uint8_t)cp;
      } else if (cp < 0x800) {
        *o++ = (uint8_t)(0xC0 | cp >> 6);
        *o++ = (uint8_t)(0x80 | (cp & 63));
      } else if (cp < 0x10000) {
        *o++ = (uint8_t)(0xE0 | cp >> 12);
        *o++ = (uint8_t)(0x80 | (cp >> 6 & 63));
        *o++ = (uint8_t)(0x80 | (cp & 63));
      } else {
        *o++ = (uint8_t)(0xF0 | cp >> 18);
        *o++ = (uint8_t)(0x80 | (cp >> 12 & 63));
        *o++ = (uint8_t)(0x80 | (cp >> 6 & 63));
        *o++ = (uint8_t)(0x80 | (cp & 63));
      }
      break;
    }
    default: *o++ = ch; break;
    }
  }
  return -1;
}

// A new Text of the string at c->p, or null.
static text_obj* jparse_string(jcur* c) {
  const uint8_t* s;
  size_t n;
  if (jstring_bytes(c, &s, &n)) return nullptr;
  text_obj* t = ks_str_new(c->rt, s, n);
  if (!t) jcur_oom(c);
  return t;
}

// Skips one value at c->p (whitespace already skipped): 0, or -1 for an
// unterminated string or bracket, or nesting past the depth limit.
static int jskip_value(jcur* c) {
  const uint8_t* p = c->p;
  const uint8_t* end = c->end;
  if (p < end && *p == '"') {
    for (p++; p < end && *p != '"'; p++)
      if (*p == '\\') p++;
    if (p >= end) return -1;
    c->p = p + 1;
    return 0;
  }
  if (p < end && (*p == '[' || *p == '{')) {
    int open = 0;
    while (p < end) {
      uint8_t ch = *p++;
      if (ch == '[' || ch == '{') {
        if (c->depth + ++open > KS_JSON_MAX_DEPTH) return -1;
      } else if (ch == ']' || ch == '}') {
        if (--open == 0) {
          c->p = p;
          return 0;
        }
      } else if (ch == '"') {
        while (p < end && *p != '"') p += *p == '\\' ? 2 : 1;
        if (p >= end) return -1;
        p++;
      }
    }
    return -1;
  }
  while (p < end && !token_end(*p)) p++;
  c->p = p;
  return 0;
}

static inline int is_digit(uint8_t ch) { return ch >= '0' && ch <= '9'; }

// A number at c->p for a slot of kind k: 0 with the slot value in *out, or -1.
static int jparse_number(jcur* c, uint32_t k, uint64_t* out) {
  const uint8_t* p = c->p;
  const uint8_t* end = c->end;
  if (k == FLOAT) {
    const uint8_t* s = p;
    if (p < end && (*p == '+' || *p == '-')) p++;
    size_t digits = 0;
    while (p < end && is_digit(*p)) p++, digits++;
    if (p < end && *p == '.') {
      p++;
      while (p < end && is_digit(*p)) p++, digits++;
    }
    if (!digits) return -1;
    if (p < end && (*p == 'e' || *p == 'E')) {
      const uint8_t* q = p + 1;
      if (q < end && (*q == '+' || *q == '-')) q++;
      if (q < end && is_digit(*q)) {
        while (q < end && is_digit(*q)) q++;
        p = q;
      }
    }
    size_t n = (size_t)(p - s);
    if (n > 63) return -1;
    char tmp[64];
    memcpy(tmp, s, n);
    tmp[n] = 0;
    *out = ks_double_bits(strtod(tmp, nullptr));
    c->p = p;
    return 0;
  }
  int neg = 0;
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  if (p >= end || !is_digit(*p)) return -1;
  // A number outside the Int range is bad input, like a malformed one.
  uint64_t v = 0;
  if (!dec_int_digits(&p, end, neg, &v)) return -1;
  if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return -1;
  c->p = p;
  *out = k == SCALAR ? (neg ? (uint64_t)0 - v : v) : 0;
  return 0;
}

// Consumes the opening bracket at c->p: 1 when the container closes right
// away (only whitespace inside), else 0.
static int jopen(jcur* c, uint8_t close) {
  c->p++;
  skip_ws(c);
  if (c->p < c->end && *c->p == close) {
    c->p++;
    return 1;
  }
  return 0;
}

// After an item: 1 for ',' (another follows), 0 for the closing bracket,
// -1 for anything else or the end of the text.
static int jnext(jcur* c, uint8_t close) {
  skip_ws(c);
  if (c->p < c->end && (*c->p == ',' || *c->p == close)) return *c->p++ == ',';
  return -1;
}

// A Text, Bytes or object value where nil is no value: the field or item
// type is not optional (json.decode fails rather than hand it a nil).
static inline int needs_value(uint32_t k, uint32_t e) {
  return ptr_kind(k) && k != MULTI && k != MAP && !(e & KS_ELEM_NULLABLE);
}

static int jparse_object(jcur* c, uint32_t cls, uint64_t* out);
static int jparse_value(jcur* c, uint32_t k, uint32_t f, uint32_t e, uint64_t* out);

// The key of a decoded map entry for key kind kk: a new Text for TEXT keys;
// for BYTES keys the Bytes of their base64; for SCALAR and FLOAT keys the
// 64-bit word written as decimal digits, as the encoder writes such keys;
// digits outside the Int range are bad input, as for an Int value. Bool keys
// (bk) are "true" and "false"; digits there are a mistyped Bool and give
// false, as a number read into a Bool does. Other key kinds have no JSON
// form (-1).
static int map_key(jcur* c, uint32_t kk, int bk, const uint8_t* s, size_t n, uint64_t* out) {
  if (kk == TEXT) {
    text_obj* t = ks_str_new(c->rt, s, n);
    if (!t) return jcur_oom(c);
    *out = slot(t);
    return 0;
  }
  if (kk == BYTES) {
    text_obj* b;
    int r = n > UINT32_MAX ? -1 : ks_base64_to_bytes(c->rt, s, (uint32_t)n, &b);
    if (r == -2) return jcur_oom(c);
    if (r != 0) return -1;
    *out = slot(b);
    return 0;
  }
  if (kk != SCALAR && kk != FLOAT) return -1;
  if (bk && ((n == 4 && memcmp(s, "true", 4) == 0) || (n == 5 && memcmp(s, "false", 5) == 0))) {
    *out = n == 4;
    return 0;
  }
  const uint8_t* end = s + n;
  int neg = n > 0 && s[0] == '-';
  const uint8_t* p = s + neg;
  uint64_t v = 0;
  if (!dec_int_digits(&p, end, neg, &v) || p != end) return -1;
  *out = bk ? 0 : neg ? (uint64_t)0 - v : v;
  return 0;
}

// An object at c->p for a map field of elem kinds e.
static int jparse_map(jcur* c, uint32_t e, uint32_t f, uint64_t* out) {
  uint32_t kk = KS_ELEM_KEY(e), vk = KS_ELEM_VAL(e), vf = item_code(e, vk, f);
  int bk = bool_keys(e, kk);
  if (++c->depth > KS_JSON_MAX_DEPTH) return -1;
  map_obj* m = ks_map_new(c->rt, (uint8_t)kk, (uint8_t)vk);
  if (!m) return jcur_oom(c);
  if (!jopen(c, '}')) {
    for (;;) {
      skip_ws(c);
      const uint8_t* s;
      size_t n;
      uint64_t key, val, old;
      if (c->p >= c->end || *c->p != '"' || jstring_bytes(c, &s, &n) || map_key(c, kk, bk, s, n, &key)) goto fail;
      skip_ws(c);
      if (c->p >= c->end || *c->p != ':') {
        ks_drop_kind(c->rt, kk, key);
        goto fail;
      }
      c->p++;
      if (jparse_value(c, vk, vf, 0, &val) || (!val && needs_value(vk, 0))) {
        ks_drop_kind(c->rt, kk, key);
        goto fail;
      }
      int r = ks_map_set(m, key, val, &old);
      if (r < 0) {
        ks_drop_kind(c->rt, kk, key);
        ks_drop_kind(c->rt, vk, val);
        jcur_oom(c);
        goto fail;
      }
      if (r == 1) {  // a repeated key: the later value wins, the map keeps its key
        ks_drop_kind(c->rt, kk, key);
        if (old != val) ks_drop_kind(c->rt, vk, old);
      }
      int more = jnext(c, '}');
      if (more < 0) goto fail;
      if (!more) break;
    }
  }
  c->depth--;
  *out = slot(m);
  return 0;
fail:
  ks_drop_obj(c->rt, &m->h);
  return -1;
}

// An array at c->p for a multi slot of element kinds e.
static int jparse_array(jcur* c, uint32_t e, uint32_t f, uint64_t* out) {
  uint32_t ek = KS_ELEM_KEY(e), ef = item_code(e, ek, f);
  if (++c->depth > KS_JSON_MAX_DEPTH) return -1;
  multi_obj* mu = ks_multi_new(c->rt, (uint8_t)ek);
  if (!mu) return jcur_oom(c);
  if (!jopen(c, ']')) {
    for (;;) {
      uint64_t v;
      if (jparse_value(c, ek, ef, 0, &v)) goto fail;
      if (!v && needs_value(ek, 0)) goto fail;
      if (ks_multi_push(mu, v)) {
        ks_drop_kind(c->rt, ek, v);
        jcur_oom(c);
        goto fail;
      }
      int more = jnext(c, ']');
      if (more < 0) goto fail;
      if (!more) break;
    }
  }
  c->depth--;
  *out = slot(mu);
  return 0;
fail:
  ks_drop_obj(c->rt, &mu->h);
  return -1;
}

static int jparse_value(jcur* c, uint32_t k, uint32_t f, uint32_t e, uint64_t* out) {
  skip_ws(c);
  if (c->p >= c->end) return -1;
  if (f == FIELD_JSON_VALUE && k == TEXT) {
    const uint8_t* s = c->p;
    if (jskip_value(c)) return -1;
    text_obj* t = ks_str_new(c->rt, s, (size_t)(c->p - s));
    if (!t) return jcur_oom(c);
    *out = slot(t);
    return 0;
  }
  uint8_t ch = *c->p;
  switch (ch) {
  case '"': {
    if (k == TEXT) {
      text_obj* t = jparse_string(c);
      if (!t) return -1;
      *out = slot(t);
      return 0;
    }
    const uint8_t* s;
    size_t n;
    if (jstring_bytes(c, &s, &n)) return -1;
    *out = 0;
    if (k == BYTES) {
      if (n > UINT32_MAX) return 0;
      text_obj* b;
      int r = ks_base64_to_bytes(c->rt, s, (uint32_t)n, &b);
      if (r == -2) return jcur_oom(c);
      if (r == 0) *out = slot(b);
    }
    return 0;
  }
  case '[':
    if (k == MULTI) return jparse_array(c, e, f, out);
    *out = 0;
    return jskip_value(c);
  case '{':
    if ((k == OWNED || k == GCREF) && f < c->m->class_count) return jparse_object(c, f, out);
    if (k == MAP) return jparse_map(c, e, f, out);
    *out = 0;
    return jskip_value(c);
  case 't':
  case 'f':
    jskip_value(c);
    *out = ch == 't' && k == SCALAR;
    return 0;
  case 'n':
    jskip_value(c);
    *out = 0;
    if (!ptr_kind(k)) {
      if (f == FIELD_NULLABLE_SCALAR || f == FIELD_NULLABLE_BOOL) *out = (uint64_t)nil_int_value;
      else if (f == FIELD_NULLABLE_FLOAT) *out = nil_float_bits;
    }
    return 0;
  default: {
    int r = jparse_number(c, k, out);
    // A Bool holds 0 or 1 only (`==`, `not` and map keys rely on it): a
    // number where a Bool is declared is mistyped and becomes false.
    if (r == 0 && (f == FIELD_BOOL || f == FIELD_NULLABLE_BOOL)) *out = 0;
    return r;
  }
  }
}

// The first field of cl whose name has exactly the bytes (s, n), or -1.
static int64_t find_field(const vm_module* m, const vm_class* cl, const uint8_t* s, size_t n) {
  for (uint32_t i = 0; i < cl->field_count; i++) {
    const text_obj* name = field_name(m, cl, i);
    if (name && name->length == n && (n == 0 || (name->data[0] == s[0] && memcmp(name->data, s, n) == 0)))
      return i;
  }
  return -1;
}

// A multi or map field that is not optional is never nil after a decode:
// when its key was absent (or its value null or of another form) it gets
// an empty container, so the program meets the missing data where it
// decodes. 0, or -1 when memory runs out.
static int fill_containers(jcur* c, const vm_class* cl, instance_obj* inst) {
  for (uint32_t i = 0; i < cl->field_count; i++) {
    uint32_t k = cl->kinds[i], e = field_elem(cl, i);
    if ((k != MULTI && k != MAP) || inst->fields[i] || (e & KS_ELEM_NULLABLE)) continue;
    uint64_t v = k == MULTI ? slot(ks_multi_new(c->rt, (uint8_t)(e & 15)))
                            : slot(ks_map_new(c->rt, (uint8_t)KS_ELEM_KEY(e), (uint8_t)KS_ELEM_VAL(e)));
    if (!v) return jcur_oom(c);
    inst->fields[i] = v;
  }
  return 0;
}

// Whether a field of cl that is not optional was left without a value (its
// key absent, its value null or of another form).
static int lacks_value(const vm_class* cl, const instance_obj* inst) {
  for (uint32_t i = 0; i < cl->field_count; i++)
    if (!inst->fields[i] && needs_value(cl->kinds[i], field_elem(cl, i))) return 1;
  return 0;
}

static int jparse_object(jcur* c, uint32_t cls, uint64_t* out) {
  const vm_class* cl = &c->m->classes[cls];
  skip_ws(c);
  if (c->p >= c->end || *c->p != '{') return -1;
  if (++c->depth > KS_JSON_MAX_DEPTH) return -1;
  instance_obj* inst = ks_obj_new(c->rt, cls);
  if (!inst) return jcur_oom(c);
  for (uint32_t i = 0; i < cl->field_count; i++) {
    if (ptr_kind(cl->kinds[i])) continue;
    uint32_t f = field_code(cl, i);
    if (f == FIELD_NULLABLE_SCALAR || f == FIELD_NULLABLE_BOOL) inst->fields[i] = (uint64_t)nil_int_value;
    else if (f == FIELD_NULLABLE_FLOAT) inst->fields[i] = nil_float_bits;
  }
  if (!jopen(c, '}')) {
    for (;;) {
      skip_ws(c);
      const uint8_t* s;
      size_t n;
      if (c->p >= c->end || *c->p != '"' || jstring_bytes(c, &s, &n)) goto fail;
      int64_t fi = find_field(c->m, cl, s, n);
      skip_ws(c);
      if (c->p >= c->end || *c->p != ':') goto fail;
      c->p++;
      if (fi >= 0) {
        uint32_t kind = cl->kinds[fi];
        uint64_t v;
        if (jparse_value(c, kind, field_code(cl, (uint32_t)fi), field_elem(cl, (uint32_t)fi), &v)) goto fail;
        // A repeated key: the later value replaces (and releases) the earlier one.
        uint64_t old = inst->fields[fi];
        inst->fields[fi] = v;
        if (old && ptr_kind(kind)) ks_drop_kind(c->rt, kind, old);
      } else {
        skip_ws(c);
        if (jskip_value(c)) goto fail;
      }
      int more = jnext(c, '}');
      if (more < 0) goto fail;
      if (!more) break;
    }
  }
  if (fill_containers(c, cl, inst) || lacks_value(cl, inst)) goto fail;
  c->depth--;
  *out = slot(inst);
  return 0;
fail:
  ks_drop_obj(c->rt, &inst->h);
  return -1;
}

// ---- the builtins ----

int ks_builtin_json(ks_bcall* c, uint32_t id) {
  if (id == BI_JSON_ENCODE) {
    // The kind in the low byte, the Bool flags of the value's type above it.
    uint32_t kind = (uint32_t)(ARG(1) & 0xFF);
    uint32_t elem = (uint32_t)ARG(1) & (KS_ELEM_BOOL_ITEMS | KS_ELEM_BOOL_KEYS);
    uint32_t code = FIELD_NO_CLASS;
    if (kind == KS_JSON_RAW_KIND) {
      kind = TEXT;
      code = FIELD_JSON_VALUE;
    } else if (kind == SCALAR && (elem & KS_ELEM_BOOL_ITEMS)) {
      code = FIELD_BOOL;
    }
    json_enc e = {{nullptr, 0, 0, 0}, c->sh->module, 0, 0};
    enc_value(&e, ARG(0), kind, code, elem);
    text_obj* t = nullptr;
    if (!e.too_deep && !e.b.failed && e.b.len <= UINT32_MAX) t = ks_str_new(c->rt, e.b.data, e.b.len);
    free(e.b.data);
    if (e.too_deep) return fail(c, TRAP_OOM, "json: value nested too deeply");
    if (!t) return oom(c);
    SET(slot(t));
    return 0;
  }
  if (id == BI_JSON_DECODE) {
    const text_obj* t = T(ARG(0));
    if (!t) {
      SET(0);
      return 0;
    }
    if (t->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "not a text value");
    if (ARG(1) >= c->sh->module->class_count) return fail(c, TRAP_TYPE, "decode target is not a class");
    jcur cur = {t->data, t->data + t->length, c->rt, c->sh->module, 0, nullptr, 0, 0};
    uint64_t v = 0;
    if (jparse_object(&cur, (uint32_t)ARG(1), &v)) v = 0;
    free(cur.scratch);
    // Bad input gives nil; a document that does not fit in memory traps.
    if (cur.oom) return oom(c);
    SET(v);
    return 0;
  }
  return fail(c, TRAP_BAD_CALL, "unknown json builtin");
}
