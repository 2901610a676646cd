#!/usr/bin/env python3
"""Best wall time and peak RSS of a command, output discarded.

    measure.py RUNS CMD [ARGS...]   prints "SECONDS PEAK_KB"

SECONDS is the fastest of RUNS runs (nanosecond clock), PEAK_KB the largest
resident set any run reached (per child, from wait4).
"""
import os
import sys
import time


def one(argv):
    devnull = os.open(os.devnull, os.O_WRONLY)
    t0 = time.perf_counter_ns()
    pid = os.fork()
    if pid == 0:
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, _, ru = os.wait4(pid, 0)
    t1 = time.perf_counter_ns()
    os.close(devnull)
    return (t1 - t0) / 1e9, ru.ru_maxrss


def main():
    runs = int(sys.argv[1])
    argv = sys.argv[2:]
    best, peak = None, 0
    for _ in range(runs):
        t, kb = one(argv)
        best = t if best is None or t < best else best
        peak = max(peak, kb)
    print(f"{best:.4f} {peak}")


if __name__ == "__main__":
    main()
