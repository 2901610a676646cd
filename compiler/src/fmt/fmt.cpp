// fmt.cpp — Fmt::hex_float.
#include "fmt/fmt.h"

#include <cstdint>
#include <cstring>

namespace Fmt {

// Works on the raw IEEE 754 bits (1 sign, 11 exponent, 52 fraction), so the result is exact and no
// locale or rounding plays a part.
std::string hex_float(double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  bool neg = bits >> 63;
  int exp_field = int((bits >> 52) & 0x7ff);
  uint64_t frac = bits & ((uint64_t(1) << 52) - 1);
  std::string out = neg ? "-" : "";
  if (exp_field == 0x7ff) return out + (frac ? "nan" : "infinity");
  out += "0x";
  int exp;
  if (exp_field == 0) {
    out += '0';
    exp = frac ? -1022 : 0;
  } else {
    out += '1';
    exp = exp_field - 1023;
  }
  if (frac) {
    static const char hex[] = "0123456789abcdef";
    char digits[13];
    // The 52 fraction bits make 13 hex digits, highest first, as the shift falls from 48 to 0.
    for (int i = 0; i < 13; ++i) digits[i] = hex[(frac >> (48 - 4 * i)) & 0xf];
    int n = 13;
    while (n > 0 && digits[n - 1] == '0') --n;
    out += '.';
    out.append(digits, size_t(n));
  }
  // "p", the sign and the exponent's decimal digits (at most four).
  out += 'p';
  out += exp < 0 ? '-' : '+';
  unsigned e = unsigned(exp < 0 ? -exp : exp);
  char dec[8];
  int n = 0;
  // Digits come out lowest first, so 1022 is stored as 2201 and written backwards; do-while gives
  // exponent 0 its one digit.
  do {
    dec[n++] = char('0' + e % 10);
    e /= 10;
  } while (e);
  while (n > 0) out += dec[--n];
  return out;
}

}  // namespace Fmt
