// fmt.h — Number notations shared by the token and syntax-tree dumps and the
// disassembler, so each is written once. Pure functions returning text; no
// dependencies, so every printer may use them.
#pragma once

#include <string>

namespace Fmt {

// Hexadecimal floating-point notation: a "-" when the sign bit is set (also
// -0x0p+0), "0x", the leading digit (1 normal, 0 zero and subnormal), "."
// and the fraction's lower-case digits without trailing zeros when it is not
// zero, then "p" and the signed binary exponent (subnormals -1022):
// 0x1.8p+1, 0x0.0000000000001p-1022. Infinities are "infinity" and
// "-infinity"; a NaN is "nan", "-nan" when its sign bit is set.
std::string hex_float(double v);

}  // namespace Fmt
