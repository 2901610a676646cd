#!/usr/bin/env python3
"""Golden-test runner: runs fixtures through the real ksc and ksvm binaries and
compares stdout, stderr and the exit status byte for byte.

A case is a file NAME.ks, or a directory NAME/ that has an expectation file
beside it (NAME.args, NAME.stdout, NAME.stderr or NAME.status). Beside the case:
  NAME.stdout / NAME.stderr   expected output (absent = empty)
  NAME.status                 expected exit status of the last command (absent = 0)
  NAME.args                   the command line (else the fixture's first line
                              when it starts with "-- args:", else "$SRC")
  NAME.runs                   instead of NAME.args: one command line per line,
                              each run checked against the same expectations
                              (a line "ksc" alone runs ksc without arguments)
  NAME.stdin                  standard input of every command (absent = empty)

The command line is one or more commands joined by "&&". Each command is
[VAR=value ...] [ksc|ksvm|sh] argument ...; without a program name it is ksc.
After "sh" the rest of the command is a shell script taken verbatim (so
redirections work; use ";" rather than "&&" inside it).
$SRC is the case's path relative to the golden root (the working directory),
$TMP a fresh scratch directory, $BIN the binary directory. The commands run in
order and stop at the first non-zero status; their outputs are concatenated.
Occurrences of the scratch directory in the output are replaced by "$TMP".

Usage: run_golden.py --bin DIR --root DIR [--update] AREA [FILTER]
"""
import argparse
import difflib
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

EXPECT_SUFFIXES = (".args", ".runs", ".stdout", ".stderr", ".status")
TIMEOUT = 120


def find_cases(root, area):
    cases = []

    def walk(rel):
        full = os.path.join(root, rel)
        for name in sorted(os.listdir(full)):
            if name.startswith("."):
                continue
            r = os.path.join(rel, name)
            p = os.path.join(root, r)
            if os.path.isdir(p):
                if any(os.path.exists(p + s) for s in EXPECT_SUFFIXES):
                    cases.append(r)
                else:
                    walk(r)
            elif name.endswith(".ks"):
                cases.append(r[:-3] + ".ks")

    walk(area)
    return cases


def base_of(case):
    return case[:-3] if case.endswith(".ks") else case


def read_bytes(path, default=b""):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return default


def command_lines(root, case):
    """The case's runs: one command line each."""
    base = os.path.join(root, base_of(case))
    if os.path.exists(base + ".runs"):
        lines = [l.strip() for l in read_bytes(base + ".runs").decode().splitlines()]
        return [l for l in lines if l] or [""]
    if os.path.exists(base + ".args"):
        return [read_bytes(base + ".args").decode().strip()]
    if case.endswith(".ks"):
        first = read_bytes(os.path.join(root, case)).split(b"\n", 1)[0].decode(errors="replace")
        if first.startswith("-- args:"):
            return [first[len("-- args:"):].strip()]
    return ["$SRC"]


def run_case(root, bindir, case, line):
    tmp = tempfile.mkdtemp(prefix="ksgold")
    try:
        stdin = read_bytes(os.path.join(root, base_of(case)) + ".stdin")
        out, err, status = b"", b"", 0
        for cmd in line.split("&&"):
            subst = lambda w: w.replace("$SRC", case).replace("$TMP", tmp).replace("$BIN", bindir)
            words = [subst(w) for w in shlex.split(cmd)]
            env = dict(os.environ)
            env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
            env["KS_RUNTIME"] = os.path.join(bindir, "ksvm")
            while words and "=" in words[0] and not words[0].startswith("-"):
                k, v = words.pop(0).split("=", 1)
                env[k] = v
            if words and words[0] in ("ksc", "ksvm"):
                words[0] = os.path.join(bindir, words[0])
            elif words and words[0] == "sh":
                # The rest of the command is a shell script, taken verbatim
                # (redirections work); $SRC, $TMP and $BIN are substituted.
                script = cmd.strip()
                script = script[script.index("sh") + 2:]
                words = ["/bin/sh", "-c", subst(script)]
            else:
                words.insert(0, os.path.join(bindir, "ksc"))
            try:
                p = subprocess.run(words, cwd=root, env=env, input=stdin,
                                   capture_output=True, timeout=TIMEOUT)
                out += p.stdout
                err += p.stderr
                status = p.returncode
            except subprocess.TimeoutExpired as e:
                out += e.stdout or b""
                err += (e.stderr or b"") + b"<timeout>\n"
                status = -999
            if status != 0:
                break
        t = tmp.encode()
        return out.replace(t, b"$TMP"), err.replace(t, b"$TMP"), status
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def show_diff(label, want, got):
    a = want.decode(errors="replace").splitlines(keepends=True)
    b = got.decode(errors="replace").splitlines(keepends=True)
    sys.stdout.writelines(difflib.unified_diff(a, b, "expected " + label, "actual " + label))
    if not (a and b and a[-1].endswith("\n") and b[-1].endswith("\n")):
        print("\n(final newline or bytes differ)")


def write_expect(path, data):
    if data:
        with open(path, "wb") as f:
            f.write(data)
    elif os.path.exists(path):
        os.remove(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("area")
    ap.add_argument("filter", nargs="?", default="")
    a = ap.parse_args()
    root = os.path.abspath(a.root)
    bindir = os.path.abspath(a.bin)
    passed = failed = 0
    for case in find_cases(root, a.area):
        if a.filter not in case:
            continue
        base = os.path.join(root, base_of(case))
        lines = command_lines(root, case)
        if a.update:
            # The first run writes the expectations; the others are checked.
            out, err, status = run_case(root, bindir, case, lines[0])
            write_expect(base + ".stdout", out)
            write_expect(base + ".stderr", err)
            write_expect(base + ".status", b"" if status == 0 else b"%d\n" % status)
            lines = lines[1:]
        want_out = read_bytes(base + ".stdout")
        want_err = read_bytes(base + ".stderr")
        want_status = int(read_bytes(base + ".status", b"0").strip() or b"0")
        ok = True
        for line in lines:
            out, err, status = run_case(root, bindir, case, line)
            if (out, err, status) == (want_out, want_err, want_status):
                continue
            ok = False
            print("FAIL %s%s" % (case, "" if len(lines) == 1 else " (%s)" % line))
            if out != want_out:
                show_diff("stdout", want_out, out)
            if err != want_err:
                show_diff("stderr", want_err, err)
            if status != want_status:
                print("status: expected %d, got %d" % (want_status, status))
        if ok:
            passed += 1
        else:
            failed += 1
    print("golden %s: %d passed, %d failed" % (a.area, passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
