#!/usr/bin/env python3
"""Agreement of the plain check with the compile: every program among the
golden fixtures is compiled twice, `ksc PATH` and `ksc --emit PATH -o OUT`,
and the two runs must print the same diagnostics (standard error, byte for
byte) and end with the same status; neither prints anything on standard
output. The plain check approves exactly what the compile compiles.

The programs are every `.ks` file under the root, each on its own, and every
directory case (a directory with an expectation file beside it) as the
multi-file program it is, except a directory holding a `ks.toml`: ksc builds
such a directory as a project instead of checking it. A case whose command
line passes build flags (`-D NAME`) is compiled with the same flags; any
other mode on its command line (a dump, a project build) is left out, since
the program itself is what is compared.

Usage: run_agree.py --bin DIR --root DIR [--jobs N] [FILTER]
"""
import argparse
import concurrent.futures
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import run_golden

TIMEOUT = 120


def programs(root):
    """(path relative to root, build flags) of every program to compare."""
    flags_of = {}
    for area in sorted(os.listdir(root)):
        if area.startswith(".") or not os.path.isdir(os.path.join(root, area)):
            continue
        for case in run_golden.find_cases(root, area):
            flags_of[case] = case_flags(root, case)
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if name.endswith(".ks") and not name.startswith("."):
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                out.append((rel, flags_of.get(rel, [])))
    for case, flags in sorted(flags_of.items()):
        if case.endswith(".ks"):
            continue
        if not os.path.exists(os.path.join(root, case, "ks.toml")):
            out.append((case, flags))
    return out


def case_flags(root, case):
    """The `-D NAME` pairs of a case's command lines, in order."""
    flags = []
    for line in run_golden.command_lines(root, case):
        try:
            words = shlex.split(line)
        except ValueError:
            continue
        for i, w in enumerate(words[:-1]):
            if w == "-D" and not words[i + 1].startswith("-") and words[i + 1] not in flags:
                flags += ["-D", words[i + 1]]
    return flags


def run(words, root):
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    try:
        p = subprocess.run(words, cwd=root, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT)
        return p.stdout, p.stderr, p.returncode
    except subprocess.TimeoutExpired:
        return b"", b"<timeout>\n", -999


def compare(root, ksc, path, flags):
    """None when both runs agree, else a report."""
    tmp = tempfile.mkdtemp(prefix="ksagree")
    try:
        check = run([ksc] + flags + [path], root)
        emit = run([ksc] + flags + ["--emit", path, "-o", os.path.join(tmp, "a.ksb")], root)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if check == emit and not check[0]:
        return None
    lines = ["FAIL %s%s" % (path, "" if not flags else " (%s)" % " ".join(flags))]
    lines.append("  plain check: status %d" % check[2])
    lines.append("  --emit:      status %d" % emit[2])
    for label, (a, b) in (("stdout", (check[0], emit[0])), ("stderr", (check[1], emit[1]))):
        if a != b or a and label == "stdout":
            lines.append("  %s of the plain check:" % label)
            lines += ["    " + l for l in a.decode(errors="replace").splitlines()]
            lines.append("  %s of --emit:" % label)
            lines += ["    " + l for l in b.decode(errors="replace").splitlines()]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("filter", nargs="?", default="")
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    ksc = os.path.join(os.path.abspath(a.bin), "ksc")
    cases = [(p, f) for p, f in programs(root) if a.filter in p]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        reports = list(pool.map(lambda c: compare(root, ksc, c[0], c[1]), cases))
    failed = [r for r in reports if r]
    for r in failed:
        print(r)
    print("agree: %d programs, %d agree, %d differ" % (len(cases), len(cases) - len(failed),
                                                       len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
