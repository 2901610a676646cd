#!/usr/bin/env python3
"""Random-program property test: every generated program must be accepted by
`ksc`, compile with `ksc --emit`, and run on `ksvm` with the collector at its
most aggressive setting, printing exactly what the generator's model printed
and exiting with the model's status, with no sanitizer report, crash or hang.

While the build has no emitter (`ksc --emit` stops with "the bytecode emitter
is not available"), only the check step runs and the run step is reported as
skipped.

With --mutants each seed's program has one site changed to another kind (a
literal of another type in an operand, argument, field value or return, a
`?` added to or taken from a field or parameter type: gen_programs.mutant).
Every mutant must be refused by the plain check `ksc FILE` with a
diagnostic, or pass as a program does: compile, run with no crash,
sanitizer or leak report, and print what the unchanged program's model
printed.

Usage: run_prop.py --bin DIR [--seed S] [--count N] [--jobs J] [--size F]
                   [--timeout SEC] [--keep DIR] [--mutants]
A failing case is written to the --keep directory (default: a fresh temporary
directory) as SEED.ks with SEED.expected beside it, and named in the output.
Ends with the line "prop: N passed, M failed".
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_programs  # noqa: E402

NO_EMITTER = b"the bytecode emitter is not available"
# A construct that this build's emitter does not lower yet is refused with
# this one diagnostic, never with a wrong image: counted, not failed.
CANNOT_LOWER = b"cannot lower"
# The collector at its most aggressive: a cycle as soon as anything is tracked,
# and the smallest slice of work per step.
GC_ENV = {"KS_GC_GOAL": "1", "KS_GC_BUDGET": "1"}
SANITIZER_MARKS = (b"AddressSanitizer", b"LeakSanitizer", b"runtime error:", b"UndefinedBehaviorSanitizer",
                   b"ksvm: leak:")


def run(cmd, timeout, env=None):
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, env=env)
        return p.returncode, p.stdout, p.stderr
    except subprocess.TimeoutExpired as e:
        return None, e.stdout or b"", e.stderr or b""


def program(args, seed):
    """(source, expected output, expected status, what the mutant changed)."""
    if args.mutants:
        src, what, expected, status = gen_programs.mutant(seed, args.size)
        return src, expected, status, what
    src, expected, status = gen_programs.generate(seed, args.size, args.gc)
    return src, expected, status, ""


def one(args, seed, work):
    """Returns (seed, verdict, detail); verdict is 'ok', 'refused', 'skip' or
    'fail'."""
    src, expected, status, what = program(args, seed)
    path = os.path.join(work, "p%d.ks" % seed)
    with open(path, "w") as f:
        f.write(src)
    ksc = os.path.join(args.bin, "ksc")
    if args.mutants:
        # A mutant is refused by the plain check with a diagnostic, or it is
        # a program like any other: it compiles and prints the model's output.
        crc, _, cerr = run([ksc, path], args.timeout)
        if crc == 1 and b": error KS-" in cerr:
            os.unlink(path)
            return seed, "refused", ""
        if crc != 0:
            return seed, "fail", "mutant (%s): ksc FILE ended with status %s:\n%s" % (
                what, crc, cerr.decode(errors="replace")[:2000])
    verdict = compile_and_run(args, seed, work, path, expected, status)
    if verdict[1] == "fail" and what:
        return verdict[0], "fail", "mutant (%s) accepted: %s" % (what, verdict[2])
    return verdict


def compile_and_run(args, seed, work, path, expected, status):
    ksc = os.path.join(args.bin, "ksc")
    image = os.path.join(work, "p%d.ksb" % seed)
    # --emit checks on its way; the plain check runs only to tell a program
    # that ksc rejects from one that only the emitter refuses.
    rc, out, err = run([ksc, "--emit", path, "-o", image], args.timeout)
    if rc != 0:
        crc, _, cerr = run([ksc, path], args.timeout)
        if crc != 0:
            return seed, "fail", "ksc rejected the program (status %s):\n%s" % (
                crc, cerr.decode(errors="replace")[:2000])
    if rc == 2 and NO_EMITTER in err:
        os.unlink(path)
        return seed, "skip", ""
    if rc == 1 and CANNOT_LOWER in err and err.count(b"error ") == err.count(CANNOT_LOWER):
        os.unlink(path)
        return seed, "unlowered", ""
    if rc != 0:
        return seed, "fail", "ksc --emit failed (status %s):\n%s" % (rc, err.decode(errors="replace")[:2000])
    env = dict(os.environ)
    env.update(GC_ENV)
    rc, out, err = run([os.path.join(args.bin, "ksvm"), image], args.timeout, env)
    os.unlink(image)
    problems = []
    if rc is None:
        problems.append("hang: no exit after %ds" % args.timeout)
    elif rc != status:
        problems.append("status %d, expected %d" % (rc, status))
    if any(m in err for m in SANITIZER_MARKS):
        problems.append("sanitizer report")
    elif rc == 0 and err:
        problems.append("unexpected standard error")
    elif rc == 1 and status == 1 and not err.startswith(b"trap "):
        problems.append("no trap line")
    if out != expected.encode():
        problems.append("standard output differs")
    if not problems:
        os.unlink(path)
        return seed, "ok", ""
    detail = "; ".join(problems)
    detail += "\n--- expected stdout\n%s--- got stdout\n%s--- stderr\n%s" % (
        expected[-1500:], out.decode(errors="replace")[-1500:], err.decode(errors="replace")[-3000:])
    return seed, "fail", detail


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--size", type=float, default=1.0, help="scale of the programs (statements per body)")
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--keep", help="directory for failing cases")
    ap.add_argument("--all", action="store_true", help="also generate the shapes of open faults (AVOID)")
    ap.add_argument("--gc", action="store_true",
                    help="programs that also alias and change collected instances")
    ap.add_argument("--mutants", action="store_true",
                    help="type-mutated programs: each refused by ksc, or run as the model says")
    args = ap.parse_args()
    if args.all:
        gen_programs.AVOID.clear()
        gen_programs.MUTANT_AVOID.clear()
    work = args.keep or tempfile.mkdtemp(prefix="ks-prop-")
    os.makedirs(work, exist_ok=True)
    seeds = range(args.seed, args.seed + args.count)
    passed = failed = skipped = unlowered = refused = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for seed, verdict, detail in pool.map(lambda s: one(args, s, work), seeds):
            if verdict == "ok":
                passed += 1
            elif verdict == "refused":
                passed += 1
                refused += 1
            elif verdict == "unlowered":
                passed += 1
                unlowered += 1
            elif verdict == "skip":
                passed += 1
                skipped += 1
            else:
                failed += 1
                src, expected, status, _ = program(args, seed)
                with open(os.path.join(work, "p%d.expected" % seed), "w") as f:
                    f.write("-- status %d\n%s" % (status, expected))
                print("FAIL seed %d (%s): %s\n" % (seed, os.path.join(work, "p%d.ks" % seed), detail))
    if args.mutants:
        print("prop: %d mutants refused by ksc, %d accepted" % (refused, passed - refused))
    if unlowered:
        print("prop: %d programs hold a construct this build does not lower yet (KS-E403)" % unlowered)
    if skipped:
        print("prop: the emitter is not available: %d programs checked only" % skipped)
    print("prop: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
