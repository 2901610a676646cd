#!/usr/bin/env python3
"""Writes the small .ksb images that the ksvm cases run, and single
executables made of a ksvm copy, an image and a trailer.

usage: mkimage.py IMAGE OUT [--app KSVM [--trailer good|bad-offset|bad-length|no-magic]]

IMAGE is one of:
  ret:N        main() returns N
  args         main(argv) prints each argument and returns their count
  noparams     main() returns 7 (takes no argument list)
  trap         main() divides by zero on source line 5
  gc           main() allocates 300 pairs of collected nodes in a cycle
  gctrap       main() allocates 10 collected nodes, then traps with code 9
  heap         main() allocates 60,000 owned 3-field instances and keeps them
  noentry      a valid image without an entry method
  badmagic     an image whose magic is wrong
"""
import os
import struct
import sys

OP = dict(LOADK=1, MOVE=2, ADD=3, SUB=4, DIV=6, LT=10, JMP=13, JZ=14, RET=17,
          RET0=18, NEW=19, TRAP=31, SETF=21, BUILTIN=29)
BI_PRINT, BI_MULTI_GET, BI_COUNT = 1, 6, 7
NO_INDEX = 0xFFFFFFFF


def abc(op, a=0, b=0, c=0):
    return OP[op] | a << 8 | b << 16 | c << 24


def abx(op, a, bx):
    return OP[op] | a << 8 | bx << 16


def asbx(op, a, d):
    return abx(op, a, d + 32768)


class Image:
    def __init__(self):
        self.consts = []   # (tag, payload bytes)
        self.index = {}
        self.classes = []  # bytes of each class record
        self.methods = []  # bytes of each method record
        self.entry = NO_INDEX

    def k(self, tag, payload):
        key = (tag, payload)
        if key not in self.index:
            self.index[key] = len(self.consts)
            self.consts.append(key)
        return self.index[key]

    def k_int(self, v):
        return self.k(0, struct.pack("<q", v))

    def k_text(self, s):
        b = s.encode()
        return self.k(1, struct.pack("<I", len(b)) + b)

    def add_class(self, name, flags, fields):
        """fields: list of (name, kind)."""
        n = len(fields)
        rec = struct.pack("<III", self.k_text(name), flags, n)
        rec += bytes(kind for _, kind in fields) + bytes((4 - n % 4) % 4)
        rec += b"".join(struct.pack("<I", self.k_text(f)) for f, _ in fields)
        rec += struct.pack("<I", NO_INDEX) * n + struct.pack("<I", 0) * n
        rec += struct.pack("<I", 0)
        self.classes.append(rec)
        return len(self.classes) - 1

    def add_method(self, name, args, regs, code, lines=()):
        rec = struct.pack("<IIBBHI", self.k_text(name), NO_INDEX, args, regs, 0, 4 * len(code))
        rec += b"".join(struct.pack("<I", w) for w in code)
        rec += struct.pack("<I", len(lines)) + b"".join(struct.pack("<II", p, l) for p, l in lines)
        rec += struct.pack("<I", 0)
        self.methods.append(rec)
        return len(self.methods) - 1

    def bytes(self, magic=b"KSB1"):
        consts = b"".join(bytes([t]) + p for t, p in self.consts)
        classes = b"".join(self.classes)
        ifaces = struct.pack("<I", 0)
        methods = b"".join(self.methods)
        off_c = 44 + len(consts)
        off_i = off_c + len(classes)
        off_m = off_i + len(ifaces)
        head = magic + struct.pack("<10I", 6, 44, len(self.consts), off_c, len(self.classes),
                                   off_i, 0, off_m, len(self.methods), self.entry)
        return head + consts + classes + ifaces + methods


def build(name):
    im = Image()
    if name.startswith("ret:"):
        k = im.k_int(int(name[4:]))
        im.entry = im.add_method("main", 0, 1, [abx("LOADK", 0, k), abc("RET", 0)])
    elif name == "args":
        one, zero = im.k_int(1), im.k_int(0)
        # r0 argv, r1 count, r3 one, r4 test, r5 item, r6 argv copy, r7 index
        code = [
            abc("BUILTIN", 1, 0, BI_COUNT),
            abx("LOADK", 3, one),
            abx("LOADK", 7, zero),
            abc("MOVE", 6, 0),
            abc("LT", 4, 7, 1),                 # 4: loop
            asbx("JZ", 4, 4),                   # to 10
            abc("BUILTIN", 5, 6, BI_MULTI_GET),
            abc("BUILTIN", 8, 5, BI_PRINT),
            abc("ADD", 7, 7, 3),
            asbx("JMP", 0, -6),                 # to 4
            abc("RET", 1),                      # 10
        ]
        im.entry = im.add_method("main", 1, 9, code)
    elif name == "noparams":
        im.entry = im.add_method("main", 0, 1, [abx("LOADK", 0, im.k_int(7)), abc("RET", 0)])
    elif name == "trap":
        code = [abx("LOADK", 0, im.k_int(1)), abx("LOADK", 1, im.k_int(0)),
                abc("DIV", 0, 0, 1), abc("RET", 0)]
        im.entry = im.add_method("main", 0, 2, code, lines=[(0, 3), (2, 5)])
    elif name == "gc":
        node = im.add_class("Node", 1, [("next", 2)])
        code = [
            abx("LOADK", 3, im.k_int(300)),
            abx("LOADK", 4, im.k_int(1)),
            asbx("JZ", 3, 6),                   # 2: loop, to 9
            abx("NEW", 1, node),
            abx("NEW", 2, node),
            abc("SETF", 1, 0, 2),
            abc("SETF", 2, 0, 1),
            abc("SUB", 3, 3, 4),
            asbx("JMP", 0, -7),                 # to 2
            abc("RET0"),                        # 9
        ]
        im.entry = im.add_method("main", 0, 5, code)
    elif name == "gctrap":
        node = im.add_class("Node", 1, [("next", 2)])
        code = [
            abx("LOADK", 3, im.k_int(10)),
            abx("LOADK", 4, im.k_int(1)),
            asbx("JZ", 3, 3),                   # 2: loop, to 6
            abx("NEW", 1, node),
            abc("SUB", 3, 3, 4),
            asbx("JMP", 0, -4),                 # to 2
            abx("TRAP", 0, 9),                  # 6
        ]
        im.entry = im.add_method("main", 0, 5, code, lines=[(6, 12)])
    elif name == "heap":
        cls = im.add_class("Big", 0, [("a", 0), ("b", 0), ("c", 0)])
        code = [
            abx("LOADK", 3, im.k_int(60000)),
            abx("LOADK", 4, im.k_int(1)),
            asbx("JZ", 3, 3),                   # 2: loop, to 6
            abx("NEW", 1, cls),
            abc("SUB", 3, 3, 4),
            asbx("JMP", 0, -4),                 # to 2
            abc("RET0"),                        # 6
        ]
        im.entry = im.add_method("main", 0, 5, code)
    elif name == "noentry":
        im.add_method("helper", 0, 1, [abc("RET0")])
    elif name == "badmagic":
        im.entry = im.add_method("main", 0, 1, [abc("RET0")])
        return im.bytes(magic=b"KSB2")
    else:
        sys.exit("mkimage.py: unknown image " + name)
    return im.bytes()


def main():
    args = sys.argv[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    image = build(args[0])
    out = args[1]
    opts = dict(zip(args[2::2], args[3::2]))
    data = image
    if "--app" in opts:
        with open(opts["--app"], "rb") as f:
            runtime = f.read()
        off, length, magic = len(runtime), len(image), b"KBT1"
        kind = opts.get("--trailer", "good")
        if kind == "bad-offset":
            off = len(runtime) + len(image) + 1
        elif kind == "bad-length":
            length += 1
        elif kind == "no-magic":
            magic = b"KBT0"
        data = runtime + image + struct.pack("<QQ", off, length) + magic
    with open(out, "wb") as f:
        f.write(data)
    if "--app" in opts:
        os.chmod(out, 0o755)


if __name__ == "__main__":
    main()
