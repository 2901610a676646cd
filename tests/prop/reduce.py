#!/usr/bin/env python3
"""Shrinks a failing generated program to a small reproducer.

Removes lines and whole brace-balanced blocks (a line ending in `{` through
its closing line) as long as the program still checks clean with `ksc`,
compiles with `ksc --emit`, and its run on `ksvm` (with the aggressive
collector settings of run_prop.py) still shows the failure: standard error
containing --match, or, with --crash, any exit status above 1.

Usage: reduce.py --bin DIR [--ksc-bin DIR] (--match TEXT | --crash | --hang)
                 PROGRAM.ks [OUT.ks]
"""
import argparse
import os
import subprocess
import sys
import tempfile

GC_ENV = {"KS_GC_GOAL": "1", "KS_GC_BUDGET": "1"}


def fails(args, lines, work):
    path = os.path.join(work, "r.ks")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    ksc = os.path.join(args.ksc_bin or args.bin, "ksc")
    try:
        if subprocess.run([ksc, path], capture_output=True, timeout=60).returncode != 0:
            return False
        image = os.path.join(work, "r.ksb")
        p = subprocess.run([ksc, "--emit", path, "-o", image], capture_output=True, timeout=60)
        if p.returncode != 0:
            return args.match is not None and args.match.encode() in p.stderr
        env = dict(os.environ)
        env.update(GC_ENV)
        p = subprocess.run([os.path.join(args.bin, "ksvm"), image], capture_output=True, timeout=args.timeout,
                           env=env, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return args.hang
    if args.crash and p.returncode > 1:
        return True
    return args.match is not None and args.match.encode() in p.stderr


def block_end(lines, i):
    """Index of the line that closes the block opened at line i (or i)."""
    if not lines[i].rstrip().endswith("{"):
        return i
    depth = 0
    for j in range(i, len(lines)):
        depth += lines[j].count("{") - lines[j].count("}")
        if depth <= 0:
            return j
    return i


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--ksc-bin", help="directory of a faster ksc (the release tree)")
    ap.add_argument("--match")
    ap.add_argument("--crash", action="store_true")
    ap.add_argument("--hang", action="store_true")
    ap.add_argument("--timeout", type=int, default=20)
    ap.add_argument("program")
    ap.add_argument("out", nargs="?")
    args = ap.parse_args()
    lines = open(args.program).read().rstrip("\n").split("\n")
    work = tempfile.mkdtemp(prefix="ks-reduce-")
    if not fails(args, lines, work):
        print("reduce: the program does not fail as asked", file=sys.stderr)
        return 2
    changed = True
    while changed:
        changed = False
        i = len(lines) - 1
        while i >= 0:
            j = block_end(lines, i)
            for lo, hi in ((i, j), (i, i)) if j != i else ((i, i),):
                cand = lines[:lo] + lines[hi + 1:]
                if cand and fails(args, cand, work):
                    lines = cand
                    changed = True
                    break
            i = min(i, len(lines)) - 1
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
