#!/usr/bin/env python3
"""Checks that each compiler module's DEPS (its CMakeLists.txt) are exactly
the modules whose headers its sources include: "lexer/lexer.h" is the lexer
module, "ks_image.h" the image module.

Usage: check_module_deps.py COMPILER_SRC_DIR
"""
import os
import re
import sys


def included_modules(folder, own):
    found = set()
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".cpp", ".c", ".h")):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for line in f:
                m = re.match(r'#include "([^"]+)"', line)
                if not m:
                    continue
                path = m.group(1)
                if "/" in path:
                    found.add(path.split("/")[0])
                elif path.startswith("ks_"):
                    found.add("image")
    found.discard(own)
    return found


def declared_deps(folder):
    with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"DEPS ([^)]*)\)", f.read())
    return set(m.group(1).split()) if m else set()


def main():
    src = sys.argv[1]
    bad = 0
    for mod in sorted(os.listdir(src)):
        folder = os.path.join(src, mod)
        if not os.path.exists(os.path.join(folder, "CMakeLists.txt")):
            continue
        inc, deps = included_modules(folder, mod), declared_deps(folder)
        if inc != deps:
            bad += 1
            print("%s: includes %s, DEPS %s" % (mod, " ".join(sorted(inc)) or "-",
                                                 " ".join(sorted(deps)) or "-"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
