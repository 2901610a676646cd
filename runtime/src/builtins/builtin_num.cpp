// builtin_num.cpp — The numbers family: the clock, Float conversions and
// the Float order.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "builtin_family.h"

// ks_float_text writes the text of the shortest digit count p (1..17) whose
// %.*g form reads back to x, laid out as %.*f or %.*e would. Instead of
// formatting and reading back every p in turn it formats x once with 17
// significant digits, rounds those digits to each p it tries (a dropped
// tail of exactly one half is settled by formatting x itself, since the
// 17 digits are already rounded), and finds the shortest p by binary
// search: if p digits read back, so do p + 1. The text is the same.

// Rounds the 17 digits d to p digits into out; a carry out of the first
// digit gives "10...0" as "1" followed by zeros and raises *exp. -1 when
// the dropped tail is exactly one half (the caller formats x itself).
static int round_digits(const char* d, int p, char* out, int* exp) {
  memcpy(out, d, (size_t)p);
  if (p >= 17) return 0;
  int up = d[p] > '5';
  if (d[p] == '5') {
    int rest = 0;
    for (int i = p + 1; i < 17 && !rest; i++) rest = d[i] != '0';
    if (!rest) return -1;
    up = 1;
  }
  if (up) {
    int i = p - 1;
    while (i >= 0 && out[i] == '9') out[i--] = '0';
    if (i >= 0) {
      out[i]++;
    } else {
      out[0] = '1';
      (*exp)++;
    }
  }
  return 0;
}

// The %.*e text (precision p - 1) of the digits dig and exponent e.
static int exp_text(char* o, int neg, const char* dig, int p, int e) {
  char* s = o;
  if (neg) *o++ = '-';
  *o++ = dig[0];
  if (p > 1) {
    *o++ = '.';
    memcpy(o, dig + 1, (size_t)(p - 1));
    o += p - 1;
  }
  *o++ = 'e';
  *o++ = e < 0 ? '-' : '+';
  int a = e < 0 ? -e : e;
  if (a >= 100) *o++ = (char)('0' + a / 100);
  *o++ = (char)('0' + a / 10 % 10);
  *o++ = (char)('0' + a % 10);
  *o = 0;
  return (int)(o - s);
}

// The p digits of x rounded (into dig) and their exponent.
static int digits_at(const char* d17, int e17, int p, int neg, double x, char* dig) {
  int e = e17;
  if (round_digits(d17, p, dig, &e) == 0) return e;
  char t[40];
  snprintf(t, sizeof t, "%.*e", p - 1, x);
  const char* q = t + neg;
  dig[0] = q[0];
  if (p > 1) memcpy(dig + 1, q + 2, (size_t)(p - 1));
  return atoi(strchr(q, 'e') + 1);
}

int ks_float_text(char* buf, size_t size, double x) {
  if (isnan(x)) return snprintf(buf, size, "nan");
  if (x > 1.7976931348623157e308) return snprintf(buf, size, "inf");
  if (x < -1.7976931348623157e308) return snprintf(buf, size, "-inf");
  if (x == 0) return snprintf(buf, size, signbit(x) ? "-0.0" : "0.0");
  char full[40];
  snprintf(full, sizeof full, "%.16e", x);
  int neg = full[0] == '-';
  const char* m = full + neg;
  char d17[17];
  d17[0] = m[0];
  memcpy(d17 + 1, m + 2, 16);
  int e17 = atoi(strchr(m, 'e') + 1);
  char best[17], dig[17], cand[40];
  memcpy(best, d17, 17);
  int best_e = e17, lo = 1, hi = 17;
  while (lo < hi) {
    int p = (lo + hi) / 2;
    int e = digits_at(d17, e17, p, neg, x, dig);
    exp_text(cand, neg, dig, p, e);
    if (ks_double_bits(strtod(cand, nullptr)) == ks_double_bits(x)) {
      hi = p;
      memcpy(best, dig, (size_t)p);
      best_e = e;
    } else {
      lo = p + 1;
    }
  }
  int p = lo, e = best_e;
  char out[64];
  int n;
  if (e >= -6 && e <= 20 && p - 1 - e >= 1) {
    // %.*f with p - 1 - e decimals: exactly the p digits, placed.
    char* o = out;
    if (neg) *o++ = '-';
    if (e < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -e - 1; i++) *o++ = '0';
      memcpy(o, best, (size_t)p);
      o += p;
    } else {
      memcpy(o, best, (size_t)(e + 1));
      o += e + 1;
      *o++ = '.';
      memcpy(o, best + e + 1, (size_t)(p - e - 1));
      o += p - e - 1;
    }
    *o = 0;
    n = (int)(o - out);
  } else if (e >= -6 && e <= 20) {
    // One decimal of a value whose digits end before the point: the exact
    // integer digits, as %.1f writes them.
    n = snprintf(out, sizeof out, "%.1f", x);
  } else {
    n = exp_text(out, neg, best, p, e);
  }
  if (n >= 32) return snprintf(buf, size, "%.17g", x);
  return snprintf(buf, size, "%s", out);
}

int ks_builtin_num(ks_bcall* c, uint32_t id) {
  shard_runtime* rt = c->rt;
  switch (id) {
  case BI_NOW: {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    SET((uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000);
    return 0;
  }
  case BI_FLOAT:
    SET(ks_double_bits((double)(int64_t)ARG(0)));
    return 0;
  case BI_TRUNC: {
    double x = ks_bits_double(ARG(0));
    if (isnan(x) || x <= -9223372036854775808.0 || x >= 9223372036854775808.0)
      return fail(c, TRAP_TYPE, "trunc: float has no integer value");
    SET((int64_t)x);
    return 0;
  }
  case BI_PARSE_FLOAT: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    uint64_t bad = UINT64_C(0xFFF8000000000000);
    if (t->length >= 64) {
      SET(bad);
      return 0;
    }
    char buf[64];
    memcpy(buf, t->data, t->length);
    buf[t->length] = 0;
    char* end = nullptr;
    double x = strtod(buf, &end);
    // Every NaN comes out as the one NaN above: strtod keeps the payload of
    // "nan(...)", and one payload is the nil of ?Float.
    SET(end == buf || end != buf + t->length || isnan(x) ? bad : ks_double_bits(x));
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
    if (isnan(x) || isnan(y)) r = isnan(x) && isnan(y) ? 0 : isnan(x) ? 1 : -1;
    else r = x < y ? -1 : x > y ? 1 : 0;
    SET((int64_t)r);
    return 0;
  }
  }
  return fail(c, TRAP_BAD_CALL, "unknown builtin");
}
