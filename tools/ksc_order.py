#!/usr/bin/env python3
"""Writes compiler/bin/ksc.order, the order in which the linker lays out ksc's
functions, from the functions a small compile runs.

usage: tools/ksc_order.py [BUILD_DIR]   (default build/; needs valgrind)

ksc is a short-lived process: checking a small file costs little more than
mapping the code it runs, and each first touch of a 64 KiB stretch of code is
a page fault. Laid out in the order of this list, the functions a small
compile runs share a few stretches instead of spreading over the whole text.
The list comes from callgrind runs of `ksc FILE` and `ksc --emit FILE` on
examples/hello.ks. A C library string function runs under valgrind in the
variant valgrind's CPU selects, so every variant of it is listed. A stale list
only costs start-up time: names the binary no longer has are skipped.
"""
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = """\
# Functions of a small compile, in the order ksc's text lays them out (the
# linker's symbol ordering file; see tools/ksc_order.py, which writes it).
"""


def run_names(ksc, args, tmp):
    out = os.path.join(tmp, "cg.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out, ksc] + args,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    names = []
    with open(out, errors="replace") as f:
        for line in f:
            m = re.match(r"c?fn=\(\d+\) (.*)", line)
            if m:
                names.append(re.sub(r"'\d+$", "", m.group(1).strip()))
    return names


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    ksc = os.path.join(build, "bin", "ksc")
    hello = os.path.join(ROOT, "examples", "hello.ks")
    defined = subprocess.run(["nm", "--defined-only", ksc], stdout=subprocess.PIPE, check=True, text=True).stdout
    syms = [f[2] for f in (l.split() for l in defined.splitlines()) if len(f) == 3 and f[1] in "tTwWi"]
    known = set(syms)
    order, seen = [], set()

    def add(name):
        if name in known and name not in seen:
            seen.add(name)
            order.append(name)

    with tempfile.TemporaryDirectory() as tmp:
        for args in ([hello], ["--emit", hello, "-o", os.path.join(tmp, "hello.ksb")]):
            for name in run_names(ksc, args, tmp):
                add(name)
                m = re.match(r"(__(?:mem|str|stp|wcs|wmem|raw)[a-z]*_)", name)
                if m:
                    for s in syms:
                        if s.startswith(m.group(1)):
                            add(s)
    path = os.path.join(ROOT, "compiler", "bin", "ksc.order")
    with open(path, "w") as f:
        f.write(HEADER)
        for name in order:
            f.write(name + "\n")
    print("%s: %d functions" % (path, len(order)))


if __name__ == "__main__":
    main()
