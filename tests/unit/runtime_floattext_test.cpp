// ks_float_text against the direct form of its rule (try every digit count
// from 1 with %.*g until one reads back, then lay it out with %.*f or %.*e):
// the documented examples, ties, carries, powers of ten and extremes, and a
// fixed-seed sample of bit patterns and everyday values.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "builtin.h"
#include "ks_image.h"

namespace {

std::string reference(double x) {
  char out[64];
  if (isnan(x)) return "nan";
  if (x > 1.7976931348623157e308) return "inf";
  if (x < -1.7976931348623157e308) return "-inf";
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
  int ex = atoi(strchr(tmp, 'e') + 1);
  int n;
  if (ex >= -6 && ex <= 20) n = snprintf(out, sizeof out, "%.*f", p - 1 - ex < 1 ? 1 : p - 1 - ex, x);
  else n = snprintf(out, sizeof out, "%.*e", p - 1, x);
  if (n >= 32) snprintf(out, sizeof out, "%.17g", x);
  return out;
}

std::string fast(double x) {
  char buf[32];
  int n = ks_float_text(buf, sizeof buf, x);
  EXPECT_EQ((size_t)n, strlen(buf));
  return buf;
}

TEST(FloatText, Examples) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.1, "0.1"}, {100, "100.0"}, {1e20, "100000000000000000000.0"}, {1e21, "1e+21"}, {1e-6, "0.000001"},
      {1.5e-7, "1.5e-07"}, {-0.0, "-0.0"}, {1.0 / 3, "0.3333333333333333"}, {2.0, "2.0"}, {NAN, "nan"},
      {INFINITY, "inf"}, {-INFINITY, "-inf"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1152921504606846976.0, "1152921504606846976.0"}, {9.96, "9.96"}, {0.125, "0.125"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fast(c.x), c.text);
    EXPECT_EQ(reference(c.x), c.text);
  }
}

TEST(FloatText, SameAsTheRule) {
  uint64_t s = 88172645463325252ull;
  auto rnd = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  auto check = [](double x) { ASSERT_EQ(fast(x), reference(x)) << x; };
  for (int i = -325; i < 310; i += 3) {
    check(pow(10, i));
    check(-5 * pow(10, i));
    check(2.5 * pow(10, i));
    check(9.999999999999999 * pow(10, i));
  }
  for (int i = 0; i < 1000; i++) {
    uint64_t u = rnd();
    double x = ks_bits_double(u);
    if (!isnan(x)) check(x);
    check((double)(rnd() % 100000) / 1000.0);
    check(i * 0.37 + 0.001);
    check(i / 7.0);
    check((double)(int64_t)rnd());
    check((double)(rnd() % 1000) / 8.0);  // ties at the last digit
  }
}

}  // namespace
