#!/usr/bin/env python3
"""Runs the examples of docs/language.md through the real ksc and ksvm.

A fence opened with ```ks is a whole program: it is compiled with
`ksc --emit` and run on ksvm. The fence right after it, if it is ```output,
holds what the run prints on standard output, byte for byte (no block means
nothing is printed); ```stderr holds standard error. Words after `ks` set the
run: `status=N` the expected exit status (default 0), `data` a fresh KS_DATA
directory, `args=A,B` program arguments, `runs=N` the number of runs on one
KS_DATA (the blocks hold the last run's output).

A fence opened with ```ks-refused is a program the compiler refuses: the
```diagnostics fence after it holds ksc's standard error with the file shown
as `example.ks`, and the status must be 1.

A fence opened with ```ks-fragment is a piece of a program shown for its
syntax: it is only printed, never run.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```([A-Za-z-]*)(.*)$")


def blocks(text):
    """(kind, words, body, line) for every fenced block, in order."""
    out = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or not m.group(1):
            i += 1
            continue
        kind, words, start = m.group(1), m.group(2).split(), i + 1
        j = start
        while j < len(lines) and lines[j] != "```":
            j += 1
        body = "\n".join(lines[start:j]) + "\n"
        out.append((kind, words, body, start))
        i = j + 1
    return out


def options(words):
    opt = {"status": 0, "data": False, "args": [], "runs": 1}
    for w in words:
        if w == "data":
            opt["data"] = True
        elif w.startswith("status="):
            opt["status"] = int(w[7:])
        elif w.startswith("args="):
            opt["args"] = w[5:].split(",")
        elif w.startswith("runs="):
            opt["runs"] = int(w[5:])
        else:
            raise ValueError("unknown word %r" % w)
    return opt


def run_program(binp, body, opt, expect_out, expect_err):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "example.ks")
        with open(src, "w") as f:
            f.write(body)
        img = os.path.join(tmp, "a.ksb")
        c = subprocess.run([os.path.join(binp, "ksc"), "--emit", src, "-o", img],
                           capture_output=True, text=True, cwd=tmp)
        if c.returncode != 0:
            return "ksc refused it (status %d):\n%s" % (c.returncode, c.stderr)
        env = dict(os.environ)
        if opt["data"]:
            env["KS_DATA"] = tmp
        r = None
        for _ in range(opt["runs"]):
            r = subprocess.run([os.path.join(binp, "ksvm"), img] + opt["args"],
                               capture_output=True, text=True, cwd=tmp, env=env, timeout=120)
        problems = []
        if r.returncode != opt["status"]:
            problems.append("status %d, expected %d" % (r.returncode, opt["status"]))
        if r.stdout != expect_out:
            problems.append("stdout:\n%s\nexpected:\n%s" % (r.stdout, expect_out))
        if r.stderr != expect_err:
            problems.append("stderr:\n%s\nexpected:\n%s" % (r.stderr, expect_err))
        return "\n".join(problems)


def run_refused(binp, body, expect):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "example.ks"), "w") as f:
            f.write(body)
        c = subprocess.run([os.path.join(binp, "ksc"), "example.ks"],
                           capture_output=True, text=True, cwd=tmp)
        problems = []
        if c.returncode != 1:
            problems.append("status %d, expected 1" % c.returncode)
        if c.stderr != expect:
            problems.append("diagnostics:\n%s\nexpected:\n%s" % (c.stderr, expect))
        return "\n".join(problems)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("guide")
    a = ap.parse_args()
    a.bin = os.path.abspath(a.bin)
    with open(a.guide) as f:
        bs = blocks(f.read())
    failed = 0
    count = 0
    for n, (kind, words, body, line) in enumerate(bs):
        follow = [b for b in bs[n + 1:n + 3]]
        def after(k):
            for fk, _, fb, _ in follow:
                if fk == k:
                    return fb
                if fk.startswith("ks"):
                    break
            return ""
        if kind == "ks":
            count += 1
            msg = run_program(a.bin, body, options(words), after("output"), after("stderr"))
        elif kind == "ks-refused":
            count += 1
            msg = run_refused(a.bin, body, after("diagnostics"))
        elif kind in ("output", "stderr", "diagnostics", "ks-fragment", "sh", "toml", "text"):
            continue
        else:
            msg = "unknown block kind %r" % kind
        if msg:
            failed += 1
            print("%s:%d: %s" % (a.guide, line, msg))
    print("%d examples, %d failed" % (count, failed))
    return 1 if failed or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
