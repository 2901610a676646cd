// builtin_text.cpp — The text family: printing, searching, cutting and
// splitting Texts, parsing integers, the Text order.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "builtin_family.h"
#include "cont.h"
#include "gc.h"
#include "stop.h"
#include "text_find.h"

// Carries out one text builtin per call: ks_builtin_text picks the case by id, checks the argument
// kinds, computes, and stores the result with SET. Its return value steers the program: 0 to go
// on, whatever fail or oom hands back for a trap, or BUILTIN_STOP once standard output has failed.
// The print cases end in note_failure, which shares one error code between shards through
// print_errno. Texts are handled as bytes throughout, so lengths and indexes count bytes, and
// whitespace is just tab, line feed, carriage return and space.
static inline int is_ws(uint8_t ch) { return ch == 9 || ch == 10 || ch == 13 || ch == 32; }

// The first failure of a print to standard output (any shard).
static std::atomic<int> print_errno{0};

int ks_print_errno(void) { return print_errno.load(std::memory_order_relaxed); }

// After a print to f: BUILTIN_STOP when it was standard output and the
// write failed, which ends the program (every shard stops; the exit
// reports the error and gives status 2), else 0. A write that a signal
// interrupted is no failure of the output: the error is cleared.
static int note_failure(FILE* f, size_t wrote, size_t want) {
  // A full count is not enough, since the stream's error flag may be set as well. Failures on
  // streams other than stdout are ignored.
  if (f != stdout || (wrote == want && !ferror(f))) return 0;
  // The stored code must not be 0, because 0 in print_errno means that nothing has failed.
  int e = errno ? errno : EIO;
  if (e == EINTR) {
    clearerr(f);
    return 0;
  }
  // The exchange succeeds only while print_errno is still 0, so a later failure never replaces the
  // first.
  int expected = 0;
  print_errno.compare_exchange_strong(expected, e, std::memory_order_relaxed);
  ks_stop_request();
  return BUILTIN_STOP;
}

// Writes bytes and a line feed to f in one call, under the stream's lock,
// so lines from several shards never tear: note_failure's result.
static int write_line(FILE* f, const uint8_t* p, size_t n) {
  char small[4096];
  // The line feed needs a byte too: 4095 bytes of text just fit in the array, 4096 go to the heap.
  char* buf = n < sizeof small ? small : (char*)malloc(n + 1);
  // Without a buffer the line takes two writes, so the stream lock is held across both to keep
  // other threads' output from coming between them.
  if (!buf) {
    flockfile(f);
    size_t w = fwrite(p, 1, n, f);
    w += fputc('\n', f) == EOF ? 0 : 1;
    funlockfile(f);
    return note_failure(f, w, n + 1);
  }
  memcpy(buf, p, n);
  buf[n] = '\n';
  int rc = note_failure(f, fwrite(buf, 1, n + 1, f), n + 1);
  if (buf != small) free(buf);
  return rc;
}

// Orders by unsigned bytes, then by length, so "ab" comes before "abc". Null sorts before every
// text and equals null.
int elem_cmp(const text_obj* a, const text_obj* b) {
  if (!a || !b) return (a != nullptr) - (b != nullptr);
  uint32_t n = a->length < b->length ? a->length : b->length;
  int r = n ? memcmp(a->data, b->data, n) : 0;
  if (r) return r;
  return a->length < b->length ? -1 : a->length > b->length ? 1 : 0;
}

int ks_builtin_text(ks_bcall* c, uint32_t id) {
  shard_runtime* rt = c->rt;
  switch (id) {
  case BI_PRINT:
  case BI_PRINT_ERR: {
    NEED(ARG(0), OBJ_TEXT);
    SET(0);
    return write_line(id == BI_PRINT ? rt->out : stderr, T(ARG(0))->data, T(ARG(0))->length);
  }
  case BI_PRINT_INT: {
    char buf[24];
    // The digits end right before this line feed, so both go out in one write. The longest Int
    // takes 20 characters with its sign, which fits in 24 bytes.
    buf[sizeof buf - 1] = '\n';
    const char* s = ks_bi_int_digits(buf + sizeof buf - 1, (int64_t)ARG(0));
    size_t n = (size_t)(buf + sizeof buf - s);
    SET(0);
    return note_failure(rt->out, fwrite(s, 1, n, rt->out), n);
  }
  case BI_WORDS: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    int64_t n = 0;
    // Counts word starts: a non-blank byte that is first or follows a blank. " a  bc" gives 2.
    for (uint32_t i = 0; i < t->length; i++)
      if (!is_ws(t->data[i]) && (i == 0 || is_ws(t->data[i - 1]))) n++;
    SET(n);
    return 0;
  }
  case BI_INT_TO_TEXT: {
    char buf[24];
    const char* s = ks_bi_int_digits(buf + sizeof buf, (int64_t)ARG(0));
    text_obj* t = ks_str_new(rt, s, (size_t)(buf + sizeof buf - s));
    if (!t) return oom(c);
    SET(slot(t));
    return 0;
  }
  case BI_LEN: {
    const obj_header* o = (const obj_header*)ARG(0);
    if (!o) return fail(c, TRAP_TYPE, "null receiver");
    if (o->kind == OBJ_TEXT) SET(((const text_obj*)o)->length);
    else if (o->kind == OBJ_MULTI) SET(((const multi_obj*)o)->count);
    else if (o->kind == OBJ_MAP) SET(((const map_obj*)o)->count);
    else return fail(c, TRAP_TYPE, "`len` needs a text, a multi, or a map");
    return 0;
  }
  case BI_BYTE_AT:
    return ks_bi_byte_at(c, OBJ_TEXT, "byte index out of range");
  case BI_STARTS_WITH:
  case BI_ENDS_WITH: {
    NEED(ARG(0), OBJ_TEXT);
    NEED(ARG(1), OBJ_TEXT);
    const text_obj *s = T(ARG(0)), *p = T(ARG(1));
    int r = 0;
    // Checked first because the lengths are unsigned: a longer p would make the subtraction wrap.
    // An empty p matches.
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
    // Yields -1 for no match; an empty p is found at 0 forwards and at the text's length
    // backwards.
    int64_t r = ks_text_find(s->data, s->length, p->data, p->length, id == BI_LAST_INDEX_OF);
    SET(r);
    return 0;
  }
  case BI_SUBSTR:
    return ks_bi_slice(c, OBJ_TEXT);
  case BI_TRIM: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    // The range is [s0, e). In an all-blank text s0 reaches e, the second loop does not run, and
    // the result is empty.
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
      // Only ASCII capitals change; bytes of multi-byte UTF-8 characters pass through, so the
      // length stays the same.
      r->data[i] = ch >= 'A' && ch <= 'Z' ? (uint8_t)(ch + 32) : ch;
    }
    SET(slot(r));
    return 0;
  }
  case BI_CHAR_OF: {
    // Keeps the low 8 bits, so 321 gives the byte 65, "A".
    uint8_t ch = (uint8_t)ARG(0);
    text_obj* r = ks_str_new(rt, &ch, 1);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  case BI_PARSE_INT: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    uint32_t i = 0, n = t->length;
    while (i < n && is_ws(t->data[i])) i++;
    int neg = 0;
    if (i < n && (t->data[i] == '+' || t->data[i] == '-')) neg = t->data[i++] == '-';
    // A number outside the Int range is no Int: nil, as for no digits.
    const uint8_t* p = t->data + i;
    uint64_t v = 0;
    int ok = dec_int_digits(&p, t->data + n, neg, &v);
    // Negating in unsigned arithmetic avoids signed overflow for the lowest Int.
    SET(ok ? (neg ? (uint64_t)0 - v : v) : (uint64_t)nil_int_value);
    return 0;
  }
  case BI_SPLIT: {
    NEED(ARG(0), OBJ_TEXT);
    NEED(ARG(1), OBJ_TEXT);
    const text_obj *s = T(ARG(0)), *sep = T(ARG(1));
    // An empty separator would match at pos each time without moving it, and the loop below would
    // not end.
    if (!sep->length) return fail(c, TRAP_TYPE, "`split` needs a non-empty separator");
    multi_obj* m = ks_multi_new(rt, TEXT);
    if (!m) return oom(c);
    uint64_t pos = 0;
    // Pushes the piece before each match and finally the rest, so "a,b," gives "a", "b" and "",
    // and an empty text gives one empty piece.
    for (;;) {
      int64_t j = ks_text_find(s->data + pos, (uint32_t)(s->length - pos), sep->data, sep->length, 0);
      uint64_t end = j < 0 ? s->length : pos + (uint64_t)j;
      if (ks_bi_push_text(rt, m, s->data + pos, end - pos) != 0) {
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
  case BI_SPLIT_WS: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* s = T(ARG(0));
    multi_obj* m = ks_multi_new(rt, TEXT);
    if (!m) return oom(c);
    uint32_t i = 0;
    // Runs of blanks are skipped whole, so no piece is empty and a blank text gives an empty
    // multi.
    for (;;) {
      while (i < s->length && is_ws(s->data[i])) i++;
      if (i >= s->length) break;
      uint32_t j = i;
      while (j < s->length && !is_ws(s->data[j])) j++;
      if (ks_bi_push_text(rt, m, s->data + i, j - i) != 0) {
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
    uint64_t total = 0;
    // A null item adds no bytes but keeps its separators: "a", null, "b" joined by "," is "a,,b",
    // 4 bytes. The 64-bit sum lets the limit check see totals past 32 bits.
    for (uint32_t i = 0; i < m->count; i++) total += m->items[i] ? T(m->items[i])->length : 0;
    // The guard keeps count - 1 from wrapping on an empty multi.
    if (m->count) total += (uint64_t)sep->length * (m->count - 1);
    if (total > UINT32_MAX) return fail(c, TRAP_OOM, "`join` result exceeds the text length limit");
    text_obj* r = ks_str_alloc(rt, (size_t)total);
    if (!r) return oom(c);
    size_t o = 0;
    for (uint32_t i = 0; i < m->count; i++) {
      // This must write exactly what the total counted, as r has room for no more.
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
  case BI_CLONE_TEXT: {
    const obj_header* o = (const obj_header*)ARG(0);
    if (!o) {
      SET(0);
      return 0;
    }
    // Text and Bytes are read through the same layout, and passing the kind on makes the copy the
    // same kind.
    if (o->kind != OBJ_TEXT && o->kind != OBJ_BYTES) return fail(c, TRAP_TYPE, "wrong container type");
    text_obj* r = ks_bi_new_text(rt, o->kind, T(ARG(0))->data, T(ARG(0))->length);
    if (!r) return oom(c);
    SET(slot(r));
    return 0;
  }
  case BI_TEXT_LT: {
    // Null is allowed here, as elem_cmp orders it, so the kinds are checked by hand.
    const text_obj *a = T(ARG(0)), *b = T(ARG(1));
    if (a && a->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "wrong container type");
    if (b && b->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "wrong container type");
    SET(elem_cmp(a, b) < 0);
    return 0;
  }
  }
  return fail(c, TRAP_BAD_CALL, "unknown builtin");
}
