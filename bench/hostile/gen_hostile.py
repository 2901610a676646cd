#!/usr/bin/env python3
"""Generates hostile source shapes for the front end: each is small for its
size parameter and once made some phase super-linear in time or memory.

  gen_hostile.py SHAPE OUT N

  interp   one text literal with interpolations nested N deep
  elseif   one `if ... else if ...` chain of N links
  loops    N nested `for` loops
  lets     one function of N `let` statements
  undef    one function of N `let` statements over undefined names
  variants one union of N variants and N calls of them
  lists    one list literal nested N deep
  iface    an interface of N signatures, a class of N methods and N fields
           that implements it, passed as one and each method called, each
           field read
  switch   a union of N variants with payloads and one switch of N arms
           binding each payload
  masks    N nested `for` loops, each making a Text and lending it to a
           call: every call site lists the Texts live there (quadratic in
           the tables the ownership pass hands on)
  funcs    N small functions (the ordinary shape, for comparison)

Output is deterministic for the same arguments.
"""
import sys


def interp(n):
    return 'fn main() {\n  let t = ' + '"${' * n + '1' + '}"' * n + '\n}\n'


def elseif(n):
    out = ["fn f(x: Int) -> Int {", "  if x == 0 {", "    return 0"]
    for i in range(1, n):
        out.append("  } else if x == %d {" % i)
        out.append("    return %d" % i)
    out.append("  }")
    out.append("  return -1")
    out.append("}")
    return "\n".join(out) + "\n"


def loops(n):
    out = ["fn main(xs: multi Int) {", "let t = 0"]
    for d in range(n):
        out.append("for x%d in xs {" % d)
    out.append("t = t + 1")
    out.extend("}" * n)
    out.append("}")
    return "\n".join(out) + "\n"


def lets(n, undefined):
    out = ["fn main() {", "  let v0 = 0"]
    for i in range(1, n):
        src = "u%d" % i if undefined else "v%d" % (i - 1)
        out.append("  let v%d = %s + 1" % (i, src))
    out.append("}")
    return "\n".join(out) + "\n"


def variants(n):
    out = ["type Big = " + " | ".join("V%d(x: Int)" % i for i in range(n))]
    out.append("fn main() {")
    for i in range(n):
        out.append("  let a%d = V%d(%d)" % (i, i, i))
    out.append("}")
    return "\n".join(out) + "\n"


def lists(n):
    return "fn main() {\n  let t = " + "[" * n + "1" + "]" * n + "\n}\n"


def iface(n):
    out = ["interface I {"]
    out.extend("  fn m%d() -> Int" % i for i in range(n))
    out.append("}")
    out.append("class C {")
    out.extend("  f%d: Int" % i for i in range(n))
    for i in range(n):
        out.append("  fn m%d() -> Int {" % i)
        out.append("    return self.f%d" % i)
        out.append("  }")
    out.append("}")
    out.append("fn total(i: I) -> Int {")
    out.append("  let t = 0")
    out.extend("  t = t + i.m%d()" % i for i in range(n))
    out.append("  return t")
    out.append("}")
    out.append("fn main(c: C) -> Int {")
    out.append("  return total(c)")
    out.append("}")
    return "\n".join(out) + "\n"


def switch(n):
    out = ["type Big = " + " | ".join("V%d(x: Int)" % i for i in range(n))]
    out.append("fn f(b: Big) -> Int {")
    out.append("  return switch b {")
    out.extend("    case V%d(x): x + %d" % (i, i) for i in range(n))
    out.append("  }")
    out.append("}")
    return "\n".join(out) + "\n"


def masks(n):
    out = ["fn g(s: Text) {", "}", "fn main(xs: multi Int) {"]
    for d in range(n):
        out.append("for x%d in xs {" % d)
        out.append("let s%d = \"x\" .. \"y\"" % d)
        out.append("g(s%d)" % d)
    out.extend("}" * n)
    out.append("}")
    return "\n".join(out) + "\n"


def funcs(n):
    out = []
    for i in range(n):
        out.append("fn f%d(a: Int, b: Text) -> Int {" % i)
        out.append("  let s = b .. \"x\"")
        out.append("  let t = a * 2 + len(s)")
        out.append("  if t > 10 {")
        out.append("    return t")
        out.append("  }")
        out.append("  return a")
        out.append("}")
    return "\n".join(out) + "\n"


def main():
    shape, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    gens = {
        "interp": lambda: interp(n),
        "elseif": lambda: elseif(n),
        "loops": lambda: loops(n),
        "lets": lambda: lets(n, False),
        "undef": lambda: lets(n, True),
        "variants": lambda: variants(n),
        "lists": lambda: lists(n),
        "iface": lambda: iface(n),
        "switch": lambda: switch(n),
        "masks": lambda: masks(n),
        "funcs": lambda: funcs(n),
    }
    if shape not in gens:
        sys.exit("unknown shape " + shape)
    with open(out, "w") as f:
        f.write(gens[shape]())


main()
