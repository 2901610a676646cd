#!/usr/bin/env python3
"""Generates sources that stress the ownership pass (and the plain check).

  gen_owner.py funcs OUT N      one file: N functions x 50 statements, 20
                                locals each, many borrowing bindings
  gen_owner.py loops OUT DEPTH  one file: loops nested DEPTH deep, each body
                                with owned locals, bindings and moves
  gen_owner.py modules DIR M    M modules, each calling into the previous one
                                through `use` and moving values across

Output is deterministic for the same arguments.
"""
import os
import sys

PRELUDE = """class Leaf {
  n: Int
  tag: Text
}
class Node {
  leaf: Leaf
  kids: multi Leaf
  name: Text
}
fn consume(take n: Node) -> Int {
  return n.leaf.n
}
fn look(n: Node, l: Leaf) -> Int {
  return l.n
}
fn bump(mut n: Node) {
  n.leaf = Leaf { n: 1, tag: "b" }
}
"""


def node(i):
    return 'Node { leaf: Leaf { n: %d, tag: "t" }, kids: [], name: "n%d" }' % (i, i)


def func(k):
    out = ["fn f%d(p: Node, take q: Node) -> Int {" % k]
    out.append("  let total = 0")
    for i in range(8):
        out.append("  let o%d = %s" % (i, node(i)))
    for i in range(6):
        out.append("  let b%d = o%d.leaf" % (i, i))
    for i in range(4):
        out.append("  let t%d = p.kids" % i)
    # 30 more statements: reads through bindings, borrows, calls, moves
    body = []
    for i in range(6):
        body.append("  total = total + look(o%d, b%d)" % (i, i))
    for i in range(6):
        body.append("  if total > %d {\n    total = total + b%d.n\n  }" % (i, i))
    for i in range(6):
        body.append('  push(o%d.kids, Leaf { n: %d, tag: "x" })' % (7, i))
    body.append("  bump(o7)")
    body.append("  bump(o6)")
    for i in range(4):
        body.append("  total = total + len(t%d)" % i)
    body.append("  let moved = o7")
    body.append("  total = total + consume(moved)")
    body.append("  total = total + consume(q)")
    for i in range(5):
        body.append("  total = total + o%d.leaf.n" % i)
    body.append("  return total")
    out.extend(body)
    out.append("}")
    return "\n".join(out) + "\n"


def loops(depth):
    out = [PRELUDE, "fn main() {", "  let keep = %s" % node(0), "  let i0 = 0"]
    ind = "  "
    for d in range(depth):
        out.append("%swhile i%d < 2 {" % (ind, d))
        ind += "  "
        out.append("%slet i%d = 0" % (ind, d + 1))
        out.append("%slet o%d = %s" % (ind, d, node(d)))
        out.append("%slet b%d = o%d.leaf" % (ind, d, d))
        out.append("%si%d = i%d + look(keep, b%d)" % (ind, d, d, d))
    out.append("%slet fresh = %s" % (ind, node(depth)))
    out.append("%slet last = consume(fresh)" % ind)
    for d in reversed(range(depth)):
        ind = ind[:-2]
        out.append("%s}" % ind)
    out.append("}")
    return "\n".join(out) + "\n"


def main():
    kind, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if kind == "funcs":
        with open(out, "w") as f:
            f.write(PRELUDE)
            for k in range(n):
                f.write(func(k))
    elif kind == "loops":
        with open(out, "w") as f:
            f.write(loops(n))
    elif kind == "modules":
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "main.ks"), "w") as f:
            f.write(PRELUDE.replace("class ", "pub class ").replace("fn ", "pub fn "))
            f.write("fn main() {\n}\n")
        for m in range(n):
            d = os.path.join(out, "m%d" % m)
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "lib.ks"), "w") as f:
                if m > 0:
                    f.write("use m%d\n" % (m - 1))
                f.write("pub fn g%d(take n: Node) -> Int {\n" % m)
                f.write("  let x = %s\n" % node(m))
                f.write("  let b = x.leaf\n")
                if m > 0:
                    f.write("  let r = m%d.g%d(x)\n" % (m - 1, m - 1))
                f.write("  return consume(n)\n}\n")
    else:
        sys.exit("unknown kind " + kind)


main()
