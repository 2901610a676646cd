#!/usr/bin/env python3
"""Times Kestrune programs on ksvm beside their Lua twins, in alternating pairs.

usage: pairs.py BIN_DIR TMP_DIR NAME...

For each NAME, NAME.ks (compiled with ksc --emit) runs on ksvm and NAME.lua on
lua5.4 and on luajit -joff, one after the other, KS_BENCH_PAIRS times
(default 7); each round gives a ratio ksvm/peer, and the row prints the
median ratio with its min-max. Times are wall-clock by default, or user +
system with KS_BENCH_CLOCK=cpu (steadier on a loaded machine). A row also
says whether the outputs agree. Extra rows: start-up (ksvm hello.ksb beside
lua5.4 -e 'print(1)', the check ksc hello.ks and ksc --emit hello.ks beside
luac5.4 -p on a Lua file of the same size), the growth of
mapdel from N to 2N, and for ping_shards the wake-up writes per hop when perf
can count system calls. Each run is cut off after KS_BENCH_TIMEOUT seconds.
"""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PAIRS = int(os.environ.get("KS_BENCH_PAIRS", "7"))
CLOCK = os.environ.get("KS_BENCH_CLOCK", "wall")
LIMIT = float(os.environ.get("KS_BENCH_TIMEOUT", "300"))


def run(cmd, env=None):
    """(seconds, stdout) of one run; seconds is None on a timeout."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    try:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=LIMIT, env=env)
    except subprocess.TimeoutExpired:
        return None, b""
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return (cpu if CLOCK == "cpu" else wall), p.stdout


def fmt_ratios(rs):
    if not rs:
        return "%18s" % "-"
    return "%5.2f (%4.2f-%4.2f)" % (statistics.median(rs), min(rs), max(rs))


def rounds(cmds, pairs=PAIRS):
    """Runs the commands in turn `pairs` times: per command the times and the first output."""
    times = [[] for _ in cmds]
    outs = [None for _ in cmds]
    for _ in range(pairs):
        for i, c in enumerate(cmds):
            if c is None:
                continue
            t, out = run(c)
            if t is None:
                times[i] = None
                continue
            if times[i] is not None:
                times[i].append(t)
            if outs[i] is None:
                outs[i] = out
    return times, outs


def ratios(a, b):
    if not a or not b:
        return []
    return [x / y for x, y in zip(a, b) if y > 0]


def main():
    bin_dir, tmp = sys.argv[1], sys.argv[2]
    names = sys.argv[3:]
    ksc, ksvm = os.path.join(bin_dir, "ksc"), os.path.join(bin_dir, "ksvm")
    lua = shutil.which("lua5.4")
    jit = shutil.which("luajit")
    print("%d alternating rounds, %s time; ratio = ksvm / peer (median, min-max); below 1.0 ksvm is faster"
          % (PAIRS, CLOCK))
    print("%-12s %9s %9s %9s  %-18s  %-18s  %s" % ("program", "ksvm", "lua5.4", "luajit", "vs lua5.4",
                                                    "vs luajit -joff", "output"))
    for name in names:
        src = os.path.join(HERE, name + ".ks")
        img = os.path.join(tmp, name + ".ksb")
        c = subprocess.run([ksc, "--emit", src, "-o", img], stderr=subprocess.PIPE)
        if c.returncode != 0:
            print("%-12s does not compile: %s" % (name, c.stderr.decode(errors="replace").splitlines()[:1]))
            continue
        twin = os.path.join(HERE, name + ".lua")
        cmds = [[ksvm, img], [lua, twin] if lua else None, [jit, "-joff", twin] if jit else None]
        times, outs = rounds(cmds)
        med = ["%9.3f" % statistics.median(t) if t else "%9s" % "-" for t in times]
        check = "same"
        if times[0] is None:
            check = "ksvm timed out"
        elif outs[1] is not None and outs[1] != outs[0]:
            check = "differs from lua5.4"
        elif outs[2] is not None and outs[2] != outs[0]:
            check = "differs from luajit"
        elif lua is None and jit is None:
            check = "no Lua to compare"
        print("%-12s %s %s %s  %s  %s  %s" % (name, med[0], med[1], med[2], fmt_ratios(ratios(times[0], times[1])),
                                              fmt_ratios(ratios(times[0], times[2])), check))
        if name == "mapdel":
            growth(ksvm, img)
        if name == "ping_shards":
            wakes(ksvm, img)
    startup(ksc, ksvm, tmp, lua)


def growth(ksvm, img):
    times, _ = rounds([[ksvm, img, "200000"], [ksvm, img, "400000"]])
    if times[0] and times[1]:
        print("%-12s N=2x10^5 -> 4x10^5: %s" % ("  growth", fmt_ratios(ratios(times[1], times[0]))))


def wakes(ksvm, img):
    """Wake-up writes and io_uring waits per hop (2 hops a call), counted by perf."""
    perf = shutil.which("perf")
    if not perf:
        return
    ev = "syscalls:sys_enter_write,syscalls:sys_enter_io_uring_enter,syscalls:sys_enter_epoll_wait"
    p = subprocess.run([perf, "stat", "-x", ",", "-e", ev, ksvm, img], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    counts = {}
    for line in p.stderr.decode(errors="replace").splitlines():
        f = line.split(",")
        if len(f) > 2 and f[0].strip().isdigit():
            counts[f[2].split(":")[-1]] = int(f[0])
    if not counts:
        return
    hops = 2 * 200000
    print("%-12s per hop: %.3f writes, %.3f io_uring_enter, %.3f epoll_wait" % (
        "  syscalls", counts.get("sys_enter_write", 0) / hops, counts.get("sys_enter_io_uring_enter", 0) / hops,
        counts.get("sys_enter_epoll_wait", 0) / hops))


def startup(ksc, ksvm, tmp, lua):
    hello = os.path.join(HERE, "..", "..", "examples", "hello.ks")
    img = os.path.join(tmp, "hello.ksb")
    if subprocess.run([ksc, "--emit", hello, "-o", img]).returncode != 0:
        return
    n = max(PAIRS, 21)
    luac = shutil.which("luac5.4")
    # luac reads a file of the same size as hello.ks: a print padded by a comment.
    hello_lua = os.path.join(tmp, "hello.lua")
    body = 'print("hello, world")\n'
    with open(hello_lua, "w") as f:
        f.write("-" * max(2, os.path.getsize(hello) - len(body) - 1) + "\n" + body)
    times, _ = rounds([[ksvm, img], [lua, "-e", "print(1)"] if lua else None], n)
    env1 = dict(os.environ, KS_SHARDS="1")
    one = []
    for _ in range(n):
        t, _ = run([ksvm, img], env1)
        if t is not None:
            one.append(t)
    print("start-up     ksvm hello.ksb %.4f s (KS_SHARDS=1 %.4f s), lua5.4 -e 'print(1)' %s s: %s" % (
        statistics.median(times[0]), statistics.median(one) if one else 0,
        "%.4f" % statistics.median(times[1]) if times[1] else "-", fmt_ratios(ratios(times[0], times[1]))))
    for what, cmd in (("ksc hello.ks", [ksc, hello]), ("ksc --emit hello.ks", [ksc, "--emit", hello, "-o", img])):
        ctimes, _ = rounds([cmd, [luac, "-p", hello_lua] if luac else None], n)
        print("start-up     %s %.4f s, luac5.4 -p %s s: %s" % (
            what, statistics.median(ctimes[0]), "%.4f" % statistics.median(ctimes[1]) if ctimes[1] else "-",
            fmt_ratios(ratios(ctimes[0], ctimes[1]))))


if __name__ == "__main__":
    main()
