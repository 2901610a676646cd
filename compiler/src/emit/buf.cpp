// buf.cpp — Little-endian byte writers and the constant pool.
#include <cstring>

#include "emit/emit_impl.h"

namespace Emit::detail {

void Buf::u16(uint32_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  bytes.append(b, 2);
}

void Buf::u32(uint32_t v) {
  const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  bytes.append(b, 4);
}

void Buf::i64(int64_t v) {
  uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  u32(static_cast<uint32_t>(u));
  u32(static_cast<uint32_t>(u >> 32));
}

// Equal values of different kinds are different constants; the first
// interned constant gets index 0.
uint32_t const_int(Pool& p, int64_t v) {
  auto it = p.ints.find(v);
  if (it != p.ints.end()) return it->second;
  uint32_t k = static_cast<uint32_t>(p.list.size());
  p.ints.emplace(v, k);
  p.list.push_back(Const{CONST_INT, v, {}});
  return k;
}

// Keyed by the double's bits: 0.0 and -0.0 differ, equal NaN bits share.
uint32_t const_float(Pool& p, double d) {
  uint64_t bits = ks_double_bits(d);
  auto it = p.floats.find(bits);
  if (it != p.floats.end()) return it->second;
  uint32_t k = static_cast<uint32_t>(p.list.size());
  p.floats.emplace(bits, k);
  int64_t sb;
  std::memcpy(&sb, &bits, sizeof sb);
  p.list.push_back(Const{CONST_FLOAT, sb, {}});
  return k;
}

uint32_t const_text(Pool& p, std::string_view s) {
  auto it = p.texts.find(std::string(s));
  if (it != p.texts.end()) return it->second;
  uint32_t k = static_cast<uint32_t>(p.list.size());
  p.texts.emplace(std::string(s), k);
  p.list.push_back(Const{CONST_TEXT, 0, std::string(s)});
  return k;
}

}  // namespace Emit::detail
