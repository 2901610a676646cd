#!/usr/bin/env python3
"""Generates large Kestrune sources for the lexer benchmark.

  gen_sources.py file OUT MB       one file of about MB megabytes
  gen_sources.py tree DIR FILES    FILES files of a few KB in nested modules

The text is realistic: classes with typed fields, methods and free functions
with lets, loops, conditionals, calls, text with interpolation, raw text,
numbers in every base, comments and build-flag sections. Output is
deterministic for the same arguments.
"""
import os
import random
import sys

WORDS = ["user", "order", "item", "count", "total", "name", "price", "limit", "index",
         "buffer", "stream", "result", "value", "key", "entry", "node", "child", "parent"]


def ident(r):
    w = r.choice(WORDS)
    return w if r.random() < 0.6 else w + "_" + r.choice(WORDS)


def cap(s):
    return "".join(p.capitalize() for p in s.split("_"))


def expr(r, depth=0):
    k = r.random()
    if depth > 2 or k < 0.3:
        return r.choice([ident(r), str(r.randint(0, 100000)), "0x%X" % r.randint(0, 65535),
                         "%d.%d" % (r.randint(0, 999), r.randint(0, 99)), "1_000_000", "0b1011",
                         "2.5e-3", "nil", "true"])
    if k < 0.55:
        return "%s %s %s" % (expr(r, depth + 1), r.choice(["+", "-", "*", "/", "==", "<=", "and", "or"]),
                             expr(r, depth + 1))
    if k < 0.75:
        return "%s(%s)" % (ident(r), ", ".join(expr(r, depth + 1) for _ in range(r.randint(0, 3))))
    if k < 0.85:
        return '"%s ${%s} done"' % (ident(r), ident(r))
    return "%s.%s" % (ident(r), ident(r))


def stmt(r, ind):
    k = r.random()
    pad = "  " * ind
    if k < 0.35:
        return ["%slet %s = %s" % (pad, ident(r), expr(r))]
    if k < 0.5:
        return ["%s%s = %s  -- update" % (pad, ident(r), expr(r))]
    if k < 0.6 and ind < 4:
        return (["%sif %s {" % (pad, expr(r))] + stmt(r, ind + 1) + stmt(r, ind + 1) +
                ["%s} else {" % pad] + stmt(r, ind + 1) + ["%s}" % pad])
    if k < 0.7 and ind < 4:
        return ["%sfor %s in %s {" % (pad, ident(r), ident(r))] + stmt(r, ind + 1) + ["%s}" % pad]
    if k < 0.8:
        return ['%sprint("%s: ${%s}")' % (pad, ident(r), expr(r))]
    if k < 0.85:
        return ["%slet doc = `" % pad, "%s  %s and {{%s}}" % (pad, ident(r), ident(r)), "%s`" % pad]
    return ["%sreturn %s" % (pad, expr(r))]


def decl(r):
    k = r.random()
    lines = []
    if k < 0.4:
        name = cap(ident(r))
        lines.append("class %s {" % name)
        for _ in range(r.randint(2, 6)):
            lines.append("  %s: %s" % (ident(r), r.choice(["Int", "Text", "?Text", "multi Item", "map<Text, Int>"])))
        for _ in range(r.randint(1, 3)):
            lines.append("")
            lines.append("  fn %s(%s: Int) -> Int {" % (ident(r), ident(r)))
            for _ in range(r.randint(2, 8)):
                lines += stmt(r, 2)
            lines.append("  }")
        lines.append("}")
    elif k < 0.9:
        lines.append("-- %s computes the %s of every %s" % (ident(r), ident(r), ident(r)))
        lines.append("fn %s(%s: Text, take %s: Int) -> Int {" % (ident(r), ident(r), ident(r)))
        for _ in range(r.randint(3, 12)):
            lines += stmt(r, 1)
        lines.append("}")
    else:
        lines += ["#if portable", "const LIMIT = %d" % r.randint(1, 99), "#else",
                  "const LIMIT = 0x%x" % r.randint(1, 9999), "#end"]
    lines.append("")
    return lines


def gen_text(r, size):
    out, n = [], 0
    while n < size:
        for line in decl(r):
            out.append(line)
            n += len(line) + 1
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("file", "tree"):
        sys.exit(__doc__)
    mode, out, amount = sys.argv[1], sys.argv[2], int(sys.argv[3])
    r = random.Random(amount)
    if mode == "file":
        with open(out, "w") as f:
            f.write(gen_text(r, amount * 1_000_000))
        return
    for i in range(amount):
        d = os.path.join(out, "m%02d" % (i % 50), "s%02d" % (i // 50 % 20))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%05d.ks" % i), "w") as f:
            f.write(gen_text(r, r.randint(1500, 4000)))


if __name__ == "__main__":
    main()
