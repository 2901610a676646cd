#!/usr/bin/env python3
"""Checks that each module's DEPS (its CMakeLists.txt) are exactly the
modules whose headers its sources include. A compiler module is a folder of
compiler/src, included as "lexer/lexer.h"; a runtime floor is a folder of
runtime/src, included by the bare header name ("vm.h" is the floor that
holds vm.h); "ks_image.h" is the image module. The DEPS form no cycle, so a
floor that includes a header of a floor above it fails either way.

Usage: check_module_deps.py SRC_DIR...
"""
import os
import re
import sys


def module_folders(src):
    return [m for m in sorted(os.listdir(src))
            if os.path.exists(os.path.join(src, m, "CMakeLists.txt"))]


def header_owners(src, mods):
    owners = {}
    for mod in mods:
        for name in os.listdir(os.path.join(src, mod)):
            if name.endswith(".h"):
                owners[name] = mod
    return owners


def included_modules(folder, own, owners):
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
                elif path in owners:
                    found.add(owners[path])
                elif path.startswith("ks_"):
                    found.add("image")
    found.discard(own)
    return found


def declared_deps(folder):
    with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"DEPS ([^)]*)\)", f.read())
    return set(m.group(1).split()) if m else set()


def cycle_from(mod, graph, path):
    """A cycle of DEPS through mod, as the list of its modules, or None."""
    if mod in path:
        return path[path.index(mod):] + [mod]
    for d in sorted(graph.get(mod, ())):
        c = cycle_from(d, graph, path + [mod])
        if c:
            return c
    return None


def main():
    bad = 0
    for src in sys.argv[1:]:
        mods = module_folders(src)
        owners = header_owners(src, mods)
        graph = {}
        for mod in mods:
            folder = os.path.join(src, mod)
            inc, deps = included_modules(folder, mod, owners), declared_deps(folder)
            graph[mod] = deps & set(mods)
            if inc != deps:
                bad += 1
                print("%s: includes %s, DEPS %s" % (mod, " ".join(sorted(inc)) or "-",
                                                     " ".join(sorted(deps)) or "-"))
        for mod in mods:
            c = cycle_from(mod, graph, [])
            if c:
                bad += 1
                print("%s: DEPS cycle %s" % (mod, " -> ".join(c)))
                break
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
