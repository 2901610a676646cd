// text_find.cpp — Two-Way substring search over a byte string read forwards
// or backwards (text_find.h).
#include "text_find.h"

#include <stddef.h>
#include <string.h>

namespace {

// An index before 0: the sentinel of the factorisation and of the
// right-to-left scan. Arithmetic on it wraps, as the algorithm expects
// (NONE + k is k - 1).
constexpr uint64_t NONE = UINT64_MAX;

// A byte string read in one direction: byte i is base[i * step], so a
// backward view has base at the last byte and step -1.
struct view {
  const uint8_t* base;
  ptrdiff_t step;
};

inline uint8_t at(view v, uint64_t i) { return v.base[(ptrdiff_t)i * v.step]; }

// The start (minus one) of the maximal suffix of p[0, m) under the byte
// order, or under its reverse when flip is set, with that suffix's period
// in *period.
uint64_t max_suffix(view p, uint64_t m, bool flip, uint64_t* period) {
  uint64_t ms = NONE, j = 0, k = 1, per = 1;
  while (j + k < m) {
    uint8_t a = at(p, j + k), b = at(p, ms + k);
    if (flip ? b < a : a < b) {
      j += k;
      k = 1;
      per = j - ms;
    } else if (a == b) {
      if (k != per) {
        k++;
      } else {
        j += per;
        k = 1;
      }
    } else {
      ms = j++;
      k = per = 1;
    }
  }
  *period = per;
  return ms;
}

// A critical factorisation of p[0, m), m >= 1: the cut (p = p[0, cut) then
// p[cut, m)) with the period of the part right of it in *period;
// cut + period <= m.
uint64_t factorise(view p, uint64_t m, uint64_t* period) {
  uint64_t per1, per2;
  uint64_t s1 = max_suffix(p, m, false, &per1);
  uint64_t s2 = max_suffix(p, m, true, &per2);
  if (s2 + 1 < s1 + 1) {
    *period = per1;
    return s1 + 1;
  }
  *period = per2;
  return s2 + 1;
}

// Offset of the first occurrence of p (m >= 1 bytes) in s (n >= m bytes),
// both read through their views, or -1.
int64_t two_way(view s, uint64_t n, view p, uint64_t m) {
  uint64_t period;
  const uint64_t cut = factorise(p, m, &period);
  bool periodic = true;
  for (uint64_t i = 0; i < cut && periodic; i++) periodic = at(p, i) == at(p, i + period);
  uint64_t j = 0;
  if (periodic) {
    // The left part repeats inside the pattern: after a full match the next
    // one can only be a period on, and the bytes a shift keeps matched
    // (memory) need no second look.
    uint64_t memory = 0;
    while (j <= n - m) {
      uint64_t i = cut > memory ? cut : memory;
      while (i < m && at(p, i) == at(s, i + j)) i++;
      if (i >= m) {
        i = cut - 1;
        while (memory < i + 1 && at(p, i) == at(s, i + j)) i--;
        if (i + 1 < memory + 1) return (int64_t)j;
        j += period;
        memory = m - period;
      } else {
        j += i - cut + 1;
        memory = 0;
      }
    }
    return -1;
  }
  // No such repetition: a shift past the larger part is safe.
  period = (cut > m - cut ? cut : m - cut) + 1;
  while (j <= n - m) {
    uint64_t i = cut;
    while (i < m && at(p, i) == at(s, i + j)) i++;
    if (i >= m) {
      i = cut - 1;
      while (i != NONE && at(p, i) == at(s, i + j)) i--;
      if (i == NONE) return (int64_t)j;
      j += period;
    } else {
      j += i - cut + 1;
    }
  }
  return -1;
}

}  // namespace

int64_t ks_text_find(const uint8_t* s, uint32_t n, const uint8_t* p, uint32_t m, int backward) {
  if (m > n) return -1;
  if (m == 0) return backward ? (int64_t)n : 0;
  if (m == 1) {
    const void* hit = backward ? memrchr(s, p[0], n) : memchr(s, p[0], n);
    return hit ? (int64_t)((const uint8_t*)hit - s) : -1;
  }
  if (!backward) return two_way(view{s, 1}, n, view{p, 1}, m);
  int64_t j = two_way(view{s + n - 1, -1}, n, view{p + m - 1, -1}, m);
  return j < 0 ? -1 : (int64_t)(n - m) - j;
}
