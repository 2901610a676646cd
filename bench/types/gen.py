#!/usr/bin/env python3
"""Generates a large valid Kestrune program for timing the type checker.

Usage: gen.py SCALE > big.ks
SCALE 1 gives 10 classes and 50 functions of about 200 statements each
(about 10k lines): lets, nested nil narrowing, long method chains, long
`and` chains, long interpolations, switches over a union and loops. SCALE
100 gives the 1,000 classes and 5,000 functions (about 1M lines).
Time a plain check with: time ksc big.ks
"""
import sys


def gen(scale):
    out = []
    w = out.append
    w("type Tok = Num(v: Int) | Word(w: Text) | End")
    w("")
    ncls = 10 * scale
    nfn = 50 * scale
    for c in range(ncls):
        w(f"class C{c} {{")
        w("  n: Int")
        w("  label: Text")
        w(f"  next: ?C{c}")
        w(f"  fn me() -> C{c} {{")
        w("    return self")
        w("  }")
        w("  fn val() -> Int {")
        w("    return self.n")
        w("  }")
        w("}")
        w("")
    for f in range(nfn):
        c = f % ncls
        w(f"fn f{f}(a: C{c}, m: ?C{c}, toks: multi Tok, k: ?Int) -> Int {{")
        w("  let total = 0")
        for s in range(20):
            w(f"  let x{s} = a.me().me().me().me().me().val() + {s}")
            w(f"  let t{s} = 'v${{x{s}}} and ${{a.label}} and ${{x{s} + 1}} then ${{a.n}}'")
            w(f"  if m != nil and k != nil and x{s} > 0 and x{s} < 100 and a.n != 3 {{")
            w(f"    if m.next != nil {{")
            w(f"      total = total + m.n + k + x{s}")
            w("    }")
            w("  }")
            w(f"  for t in toks {{")
            w(f"    let y{s} = switch t {{")
            w("      case Num(v): v")
            w("      case Word(word): len(word)")
            w("      case End: 0")
            w("    }")
            w(f"    total = total + y{s}")
            w("  }")
        w("  return total")
        w("}")
        w("")
    w("fn main() -> Int {")
    w("  return 0")
    w("}")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    sys.stdout.write(gen(int(sys.argv[1]) if len(sys.argv) > 1 else 1))
