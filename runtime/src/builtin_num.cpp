// builtin_num.cpp — The numbers family: the clock, Float conversions and
// the Float order.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "builtin_family.h"

// Finds the fewest digits that read back as the same bits, then lays them out. The return value is
// snprintf's, so a caller must clamp it to its buffer before using it as a length.
int ks_float_text(char* buf, size_t size, double x) {
  if (isnan(x)) return snprintf(buf, size, "nan");
  if (x > 1.7976931348623157e308) return snprintf(buf, size, "inf");
  if (x < -1.7976931348623157e308) return snprintf(buf, size, "-inf");
  char tmp[32];
  int p = 17;
  for (int q = 1; q <= 17; q++) {
    snprintf(tmp, sizeof tmp, "%.*g", q, x);
    if (ks_double_bits(strtod(tmp, nullptr)) == ks_double_bits(x)) {
      p = q;
      break;
    }
  }
  snprintf(tmp, sizeof tmp, "%.*e", p - 1, x);
  const char* e = strchr(tmp, 'e');
  int ex = e ? atoi(e + 1) : 0;
  char out[64];
  int n;
  // Exponents -6 to 20 print in fixed point with at least one decimal: 1e20 ends in ".0", while
  // 1e21 prints as "1e+21".
  if (ex >= -6 && ex <= 20) {
    int dec = p - 1 - ex;
    if (dec < 1) dec = 1;
    n = snprintf(out, sizeof out, "%.*f", dec, x);
  } else {
    n = snprintf(out, sizeof out, "%.*e", p - 1, x);
  }
  if (n >= 32) return snprintf(buf, size, "%.17g", x);
  return snprintf(buf, size, "%s", out);
}

// Returns 0 with the result register set, or a trap code with that register untouched.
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
    // Has to run before the cast, which C leaves undefined for NaN and out-of-range values. Both
    // bounds are themselves refused.
    if (isnan(x) || x <= -9223372036854775808.0 || x >= 9223372036854775808.0)
      return fail(c, TRAP_TYPE, "trunc: float has no integer value");
    SET((int64_t)x);
    return 0;
  }
  case BI_PARSE_FLOAT: {
    NEED(ARG(0), OBJ_TEXT);
    const text_obj* t = T(ARG(0));
    uint64_t bad = UINT64_C(0xFFF8000000000000);
    // Longer texts get the NaN result unread, as buf holds 63 bytes and a terminator.
    if (t->length >= 64) {
      SET(bad);
      return 0;
    }
    char buf[64];
    memcpy(buf, t->data, t->length);
    buf[t->length] = 0;
    char* end = nullptr;
    double x = strtod(buf, &end);
    // Text left over after the number makes the whole parse fail: "1.5x" gives NaN, not 1.5.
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
    // A plain comparison is false for NaN, so it is ranked by hand: equal to itself, above all
    // else.
    if (isnan(x) || isnan(y)) r = isnan(x) && isnan(y) ? 0 : isnan(x) ? 1 : -1;
    else r = x < y ? -1 : x > y ? 1 : 0;
    SET((int64_t)r);
    return 0;
  }
  }
  return fail(c, TRAP_BAD_CALL, "unknown builtin");
}
