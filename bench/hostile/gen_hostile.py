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
  flatmasks one function of N Texts, each made and lent to a call in one
           scope (the masks of every call, without nesting)
  trys     `try` nested N deep in the handlers, each handler's error live
  returns  one function of N Texts, each followed by a guarded `return`
  breaks   one loop of N Texts, each followed by a guarded `break`
  ifs      N nested `if` statements
  whiles   N nested `while` loops
  switches N nested `switch` expressions
  plus     one `+` chain of N terms
  concat   one `..` chain of N Texts
  parens   one expression in N nested parentheses
  negs     N prefix operators (`-` and `not`) on one operand
  calls    N nested calls f(f(...))
  fields   a class of N fields, built by one literal and each field read
           (past 256 fields each read and each field of the literal is a
           diagnostic)
  classes  N classes, each with a field and a method, each built and called
  texts    one Text literal of N characters and N short ones
  chains   N field reads a.next.next... and N index reads b[0][0]...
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


def flatmasks(n):
    out = ["fn g(s: Text) {", "}", "fn main() {"]
    for i in range(n):
        out.append("  let s%d = \"x\" .. \"y\"" % i)
        out.append("  g(s%d)" % i)
    out.append("}")
    return "\n".join(out) + "\n"


def trys(n):
    out = ["fn risky(n: Int) -> Int {", "  return n", "}", "fn main() -> Int {",
           "let r = try risky(0) catch (e0) {"]
    for d in range(1, n):
        out.append("try risky(%d) catch (e%d) {" % (d, d))
    out.append("0")
    out.extend("}" * n)
    out.append("return r")
    out.append("}")
    return "\n".join(out) + "\n"


def guarded(n, jump, indent):
    """N Texts, each followed by `if x == i { jump }`, at that indent."""
    out = []
    for i in range(n):
        out.append(indent + "let s%d = \"x\" .. \"y\"" % i)
        out.append(indent + "if x == %d {" % i)
        out.append(indent + "  " + jump)
        out.append(indent + "}")
    return out


def returns(n):
    out = ["fn f(x: Int) {"] + guarded(n, "return", "  ") + ["}"]
    return "\n".join(out) + "\n"


def breaks(n):
    out = ["fn f(xs: multi Int) {", "  for x in xs {"] + guarded(n, "break", "    ") + ["  }", "}"]
    return "\n".join(out) + "\n"


def nested(n, opener, inner, ret):
    """N blocks opened by opener % i around one statement, in fn f(x: Int)."""
    out = ["fn f(x: Int)" + (" -> Int {" if ret else " {"), "let t = 0"]
    out.extend(opener % i for i in range(n))
    out.append(inner)
    out.extend("}" * n)
    if ret:
        out.append("return t")
    out.append("}")
    return "\n".join(out) + "\n"


def ifs(n):
    return nested(n, "if x > %d {", "t = 1", True)


def whiles(n):
    return nested(n, "while t < %d {", "t = t + 1", False)


def switches(n):
    heads = "".join("switch x { case %d: " % i for i in reversed(range(n)))
    tails = "".join("; default: %d }" % i for i in range(n))
    return "fn f(x: Int) -> Int {\n  return " + heads + "0" + tails + "\n}\n"


def plus(n):
    return "fn f(x: Int) -> Int {\n  return " + " + ".join(["x"] * n) + "\n}\n"


def concat(n):
    return "fn f(s: Text) -> Text {\n  return " + " .. ".join(["s"] * n) + "\n}\n"


def parens(n):
    return "fn f(x: Int) -> Int {\n  return " + "(" * n + "x" + ")" * n + "\n}\n"


def negs(n):
    return ("fn f(x: Int, b: Bool) -> Bool {\n  let y = " + "- " * n + "x\n  return " +
            "not " * n + "b\n}\n")


def calls(n):
    return ("fn g(x: Int) -> Int {\n  return x\n}\nfn f(x: Int) -> Int {\n  return " +
            "g(" * n + "x" + ")" * n + "\n}\n")


def fields(n):
    out = ["class C {"]
    out.extend("  f%d: Int" % i for i in range(n))
    out.append("}")
    out.append("fn main() -> Int {")
    # One field a line: every field past the 256th is a diagnostic there,
    # and each prints its line.
    out.append("  let c = C {\n" + ",\n".join("    f%d: %d" % (i, i) for i in range(n)) + "\n  }")
    out.append("  let t = 0")
    out.extend("  t = t + c.f%d" % i for i in range(n))
    out.append("  return t")
    out.append("}")
    return "\n".join(out) + "\n"


def classes(n):
    cls = "class C%d {\n  v: Int\n  fn get() -> Int {\n    return self.v\n  }\n}"
    out = [cls % i for i in range(n)]
    out.append("fn main() -> Int {")
    out.append("  let t = 0")
    for i in range(n):
        out.append("  let c%d = C%d { v: %d }" % (i, i, i))
        out.append("  t = t + c%d.get()" % i)
    out.append("  return t")
    out.append("}")
    return "\n".join(out) + "\n"


def texts(n):
    out = ["fn main() -> Int {", "  let t = \"" + "ab" * (n // 2) + "\""]
    out.extend("  let u%d = \"u%d\"" % (i, i) for i in range(n))
    out.append("  return len(t)")
    out.append("}")
    return "\n".join(out) + "\n"


def chains(n):
    out = ["class N {", "  next: ?N", "  v: Int", "}",
           "fn f(a: N, b: multi Int) -> Int {",
           "  let x = a" + ".next" * n, "  let y = b" + "[0]" * n, "  return 0", "}"]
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
        "flatmasks": lambda: flatmasks(n),
        "trys": lambda: trys(n),
        "returns": lambda: returns(n),
        "breaks": lambda: breaks(n),
        "ifs": lambda: ifs(n),
        "whiles": lambda: whiles(n),
        "switches": lambda: switches(n),
        "plus": lambda: plus(n),
        "concat": lambda: concat(n),
        "parens": lambda: parens(n),
        "negs": lambda: negs(n),
        "calls": lambda: calls(n),
        "fields": lambda: fields(n),
        "classes": lambda: classes(n),
        "texts": lambda: texts(n),
        "chains": lambda: chains(n),
        "funcs": lambda: funcs(n),
    }
    if shape not in gens:
        sys.exit("unknown shape " + shape)
    with open(out, "w") as f:
        f.write(gens[shape]())


main()
