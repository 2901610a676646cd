#!/usr/bin/env python3
"""Random well-typed Kestrune programs, each with the output it must print.

Every program is built from one seed. Expressions and statements are generated
together with a Python closure that evaluates them, so the generator is also a
model interpreter: `generate(seed)` returns the source text, the expected
standard output and the expected exit status (1 when the model traps outside a
`try`, which the generator avoids but does not forbid).

What the programs hold: owned classes with Int, Text and `multi` fields, field
defaults and methods (some mutating `self`), a class nested in another, an
interface implemented by some classes, a collected class on a cycle of `?Node`
fields, lists of Int, Text and objects, maps Text->Int and Int->Text, a payload
union and a payload-free one, free functions with borrowed, `mut` and `take`
parameters, bounded `while`/`do`/`for` loops with `break` and `continue`,
ownership moves (`let`, assignment, `take` arguments, `push`, returns),
`switch` statements and expressions, `try` around calls that may trap, and
queries with where/order/take/select over lists.

The generator tracks the ownership state of every local so that the programs
satisfy the ownership pass: a moved local is never read again, a loop body
never moves a local declared outside it, and a container is not changed while
a loop walks it.

With --gc a program also holds collected classes whose instances own lists,
maps and objects, reached through aliased references (locals, parameters,
`self`, a peer link): functions loop over a container of one while they
change, through another, what may be that container or own it, and expect
the borrow trap (code 2) exactly when both name one instance.

Usage: gen_programs.py [--mutant] [--gc] SEED [OUT.ks]   (prints the expectation on
stdout; --mutant: the seed's type-mutated program, what changed on standard error)
"""
import math
import random
import re
import sys

MASK = (1 << 64) - 1


def i64(v):
    v &= MASK
    return v - (1 << 64) if v >> 63 else v


class Trap(Exception):
    def __init__(self, code, msg):
        super().__init__(msg)
        self.code = code
        self.msg = msg


class Ret(Exception):
    def __init__(self, value):
        super().__init__()
        self.value = value


class Budget(Exception):
    """The model run of a program grew past the budget."""


# Budget of one program's model run.
MAX_TEXT = 4096
MAX_CALLS = 20000
MAX_LINES = 4000


class Brk(Exception):
    pass


class Cont(Exception):
    pass


class Obj:
    """An instance: class name and fields by name (reference semantics)."""

    def __init__(self, cls, fields):
        self.cls = cls
        self.f = fields


class Var:
    def __init__(self, name, ty, owned, loop, borrowed=False):
        self.name = name
        self.ty = ty          # type string, see tsrc
        self.owned = owned    # the local owns a value that a move may take
        self.loop = loop      # loop depth at the declaration
        self.moved = False
        self.frozen = 0       # >0 while a loop walks it or a binding borrows it
        self.borrowed = borrowed  # a borrowing binding or a borrowed parameter
        self.mut = False      # a `mut` parameter: borrowed, yet changed in place
        self.holds = None     # the local a borrowing binding keeps frozen

    @property
    def writable(self):
        return self.name == "self" or self.mut


# Types: 'Int' 'Bool' 'Text', 'C:Name' (class), 'G' (the collected Node),
# 'L:T' (multi T, T a scalar or class name or 'G'), 'MTI' map<Text, Int>,
# 'MIT' map<Int, Text>, 'U' (payload union Shp), 'E' (Color), 'I' (Shape).
def tsrc(t):
    if t in ("Int", "Bool", "Text", "Float"):
        return t
    if t.startswith("C:"):
        return t[2:]
    if t == "G":
        return "Node"
    if t.startswith("L:"):
        e = t[2:]
        return "multi " + (tsrc(e) if e not in ("Int", "Text") else e)
    return {"MTI": "map<Text, Int>", "MIT": "map<Int, Text>", "U": "Shp",
            "E": "Color", "I": "Shape"}[t]


def is_owned_ty(t):
    return t not in ("Int", "Bool", "Float", "E", "G", "I")


def text_lit(s):
    return '"' + s + '"'


WORDS = ["a", "bb", "cat", "dog", "e", "fig", "", "zz", "Hi", "x y", "Q"]
COLORS = ["Red", "Green", "Blue"]


# Mutation sites: while a program is built, every literal of a typed place is
# marked with its kind (I, F, B, T) and every written field or parameter type
# is marked as a type; the marks are taken out of a program before it is
# used, and a type-mutated program (mutant()) replaces one marked site.
SITE_OPEN, SITE_CLOSE, TYPE_OPEN, TYPE_CLOSE = "\x01", "\x02", "\x03", "\x04"
SITE_RE = re.compile("\x01(.)([^\x02]*)\x02|\x03([^\x04]*)\x04")


def site(kind, src):
    return SITE_OPEN + kind + src + SITE_CLOSE


def type_site(src):
    return TYPE_OPEN + src + TYPE_CLOSE


def unmark(src):
    return SITE_RE.sub(lambda m: m.group(2) if m.group(1) else m.group(3), src)


# A literal of each kind replaced by one of another kind.
OTHER_KIND = {"I": ['"zz"', "true", "2.5"], "F": ["3", '"a"', "false"],
              "B": ["1", '"yes"', "0.5"], "T": ["7", "true", "1.5"]}


def fmt_int(v):
    return str(v)


def float_text(x):
    """The VM's Float text: the shortest round-trip digits, fixed notation for
    decimal exponents -6..20, else exponent notation."""
    if x != x:
        return "nan"
    if x == math.inf:
        return "inf"
    if x == -math.inf:
        return "-inf"
    p = 17
    for k in range(1, 18):
        if float("%.*g" % (k, x)) == x:
            p = k
            break
    e = int(("%.*e" % (p - 1, x)).split("e")[1])
    if -6 <= e <= 20:
        t = "%.*f" % (max(1, p - 1 - e), x)
    else:
        t = "%.*e" % (p - 1, x)
    if len(t) >= 32:
        t = "%.17g" % x
    return t


def fdiv(a, b):
    if b == 0.0:
        if a != a or a == 0.0:
            return math.nan
        neg = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
        return -math.inf if neg else math.inf
    return a / b


def fop(op, a, b):
    try:
        if op == "+":
            return a + b
        if op == "-":
            return a - b
        if op == "*":
            return a * b
        return fdiv(a, b)
    except OverflowError:
        return math.inf


FLOATS = [0.0, 0.5, 1.5, -2.25, 100.0, 0.1, 3.0, 1e-7, 2.5e21, -0.0]


class Fn:
    def __init__(self, name, params, ret):
        self.name = name
        self.params = params  # list of (name, conv, ty)
        self.ret = ret        # type string or None
        self.body = None      # closure(env)
        self.risky = False    # may trap: only called inside try
        self.writes_self = False  # a method whose body assigns through self


class ClassInfo:
    def __init__(self, name):
        self.name = name
        self.fields = []      # (name, ty, default_src or None, default_value_fn)
        self.methods = {}     # name -> Fn (first param is self)
        self.shape = False


class Ctx:
    """Generation context of one function body."""

    def __init__(self, fn, cls=None):
        self.fn = fn
        self.cls = cls
        self.scopes = [[]]
        self.loop = 0
        self.counter = 0
        self.touched = set()  # locals named so far in the current statement

    def vars(self):
        for s in reversed(self.scopes):
            for v in reversed(s):
                yield v


class Gen:
    def __init__(self, seed, size=1.0, gc=False):
        self.r = random.Random(seed)
        self.size = size
        self.gc = GcSection(seed, None) if gc else None
        self.out = []
        self.names = 0
        self.fns = []
        self.classes = {}
        self.node_ids = 0
        self.calls = 0
        self.max_depth = 3

    # ----- helpers -----
    def fresh(self, p="v"):
        self.names += 1
        return "%s%d" % (p, self.names)

    def chance(self, p):
        return self.r.random() < p

    def pick(self, xs):
        return self.r.choice(xs)

    def live(self, ctx, pred):
        return [v for v in ctx.vars() if not v.moved and pred(v)]

    def use(self, ctx, vs):
        v = self.pick(vs)
        ctx.touched.add(v.name)
        return v

    def class_names(self):
        return [c for c in self.classes if c != "Node"]

    # ----- expressions: each returns (src, closure) -----
    def int_lit(self):
        k = self.r.random()
        if k < 0.6:
            v = self.r.randint(0, 20)
        elif k < 0.85:
            v = self.r.randint(-100, 1000)
        else:
            v = self.pick([2**31, -2**31, 2**62, 9223372036854775807, -9223372036854775807])
        src = str(v) if v >= 0 else "(%d)" % v
        return site("I", src), (lambda env, v=v: v)

    def e_int(self, ctx, d):
        r = self.r.random()
        if d <= 0 or r < 0.2:
            vs = self.live(ctx, lambda v: v.ty == "Int")
            if vs and self.chance(0.7):
                v = self.use(ctx, vs)
                return v.name, (lambda env, n=v.name: env[n])
            return self.int_lit()
        if r < 0.45:
            op = self.pick(["+", "-", "*", "+", "-", "&", "|", "^", "/", "%"])
            a, fa = self.e_int(ctx, d - 1)
            if op in ("/", "%"):
                # a divisor that is never zero nor -1
                b, fb0 = self.e_int(ctx, d - 1)
                b = "pos(%s)" % b
                fb = lambda env, fb0=fb0: (fb0(env) & 15) + 2
            else:
                b, fb = self.e_int(ctx, d - 1)

            def f(env, op=op, fa=fa, fb=fb):
                x = fa(env)
                y = fb(env)
                if op == "+":
                    return i64(x + y)
                if op == "-":
                    return i64(x - y)
                if op == "*":
                    return i64(x * y)
                if op == "&":
                    return i64(x & y)
                if op == "|":
                    return i64(x | y)
                if op == "^":
                    return i64(x ^ y)
                q = abs(x) // abs(y)
                if (x < 0) != (y < 0):
                    q = -q
                if op == "/":
                    return i64(q)
                return i64(x - q * y)
            return "(%s %s %s)" % (a, op, b), f
        if r < 0.5:
            a, fa = self.e_int(ctx, d - 1)
            k = self.r.randint(0, 63)
            op = self.pick(["<<", ">>"])
            if op == "<<":
                return "(%s << %d)" % (a, k), (lambda env: i64(fa(env) << k))
            return "(%s >> %d)" % (a, k), (lambda env: fa(env) >> k)
        if r < 0.55:
            a, fa = self.e_text(ctx, d - 1)
            return "len(%s)" % a, (lambda env: len(fa(env)))
        if r < 0.62:
            lv = self.live(ctx, lambda v: v.ty.startswith("L:") or v.ty in ("MTI", "MIT"))
            if lv:
                v = self.use(ctx, lv)
                fn = self.pick(["len", "count"])
                return "%s(%s)" % (fn, v.name), (lambda env, n=v.name: len(env[n]))
        if r < 0.68:
            lv = self.live(ctx, lambda v: v.ty == "L:Int")
            if lv:
                v = self.use(ctx, lv)
                i, fi = self.e_int(ctx, d - 1)

                def f(env, n=v.name, fi=fi):
                    xs = env[n]
                    k = fi(env)
                    return xs[k % len(xs)] if xs else 0
                return "at(%s, %s)" % (v.name, i), f
        if r < 0.76:
            s = self.e_field_read(ctx, "Int", d)
            if s:
                return s
        if r < 0.84:
            s = self.e_call(ctx, "Int", d)
            if s:
                return s
        if r < 0.88:
            return self.e_switch_expr(ctx, "Int", d)
        if r < 0.91:
            a, fa = self.e_bool(ctx, d - 1)
            return "b2i(%s)" % a, (lambda env: 1 if fa(env) else 0)
        if r < 0.94:
            lv = self.live(ctx, lambda v: v.ty == "MTI")
            if lv:
                v = self.use(ctx, lv)
                k, fk = self.e_text(ctx, d - 1)

                def f(env, n=v.name, fk=fk):
                    return env[n].get(fk(env), -1)
                return "mget(%s, %s)" % (v.name, k), f
        if r < 0.97 and d >= 2:
            return self.e_try(ctx, "Int", d)
        a, fa = self.e_int(ctx, d - 1)
        return "(-%s)" % a, (lambda env: i64(-fa(env)))

    def e_float(self, ctx, d):
        r = self.r.random()
        if d <= 0 or r < 0.3:
            vs = self.live(ctx, lambda v: v.ty == "Float")
            if vs and self.chance(0.6):
                v = self.use(ctx, vs)
                return v.name, (lambda env, n=v.name: env[n])
            x = self.pick(FLOATS)
            src = repr(x) if x >= 0 and not (x == 0 and math.copysign(1, x) < 0) else "(-%r)" % -x
            if "e" in src:
                src = "%.1f" % x if abs(x) >= 1 else "0.0000001"
            return site("F", src), (lambda env, x=x: x)
        if r < 0.7:
            op = self.pick(["+", "-", "*", "/"])
            a, fa = self.e_float(ctx, d - 1)
            b, fb = self.e_float(ctx, d - 1)
            return "(%s %s %s)" % (a, op, b), (lambda env: fop(op, fa(env), fb(env)))
        if r < 0.85:
            a, fa = self.e_int(ctx, d - 1)
            return "float(%s)" % a, (lambda env: float(fa(env)))
        if r < 0.92:
            s = self.e_field_read(ctx, "Float", d)
            if s:
                return s
        a, fa = self.e_float(ctx, d - 1)
        return "(-%s)" % a, (lambda env: -fa(env))

    def e_bool(self, ctx, d):
        r = self.r.random()
        if d <= 0 or r < 0.15:
            vs = self.live(ctx, lambda v: v.ty == "Bool")
            if vs and self.chance(0.6):
                v = self.use(ctx, vs)
                return v.name, (lambda env, n=v.name: env[n])
            b = self.chance(0.5)
            return site("B", "true" if b else "false"), (lambda env: b)
        if r < 0.5:
            op = self.pick(["<", "<=", ">", ">=", "==", "!="])
            a, fa = self.e_int(ctx, d - 1)
            b, fb = self.e_int(ctx, d - 1)
            ops = {"<": lambda x, y: x < y, "<=": lambda x, y: x <= y, ">": lambda x, y: x > y,
                   ">=": lambda x, y: x >= y, "==": lambda x, y: x == y, "!=": lambda x, y: x != y}
            o = ops[op]
            return "(%s %s %s)" % (a, op, b), (lambda env: o(fa(env), fb(env)))
        if r < 0.62:
            op = self.pick(["==", "!=", "<", ">=", "<=", ">"])
            a, fa = self.e_text(ctx, d - 1)
            b, fb = self.e_text(ctx, d - 1)
            ops = {"<": lambda x, y: x < y, "<=": lambda x, y: x <= y, ">": lambda x, y: x > y,
                   ">=": lambda x, y: x >= y, "==": lambda x, y: x == y, "!=": lambda x, y: x != y}
            o = ops[op]
            return "(%s %s %s)" % (a, op, b), (lambda env: o(fa(env), fb(env)))
        if r < 0.68:
            op = self.pick(["<", "<=", ">", ">=", "==", "!="])
            a, fa = self.e_float(ctx, d - 1)
            b, fb = self.e_float(ctx, d - 1)
            ops = {"<": lambda x, y: x < y, "<=": lambda x, y: x <= y, ">": lambda x, y: x > y,
                   ">=": lambda x, y: x >= y, "==": lambda x, y: x == y, "!=": lambda x, y: x != y}
            o = ops[op]
            return "(%s %s %s)" % (a, op, b), (lambda env: o(fa(env), fb(env)))
        if r < 0.78:
            op = self.pick(["and", "or"])
            a, fa = self.e_bool(ctx, d - 1)
            b, fb = self.e_bool(ctx, d - 1)
            if op == "and":
                return "(%s and %s)" % (a, b), (lambda env: fa(env) and fb(env))
            return "(%s or %s)" % (a, b), (lambda env: fa(env) or fb(env))
        if r < 0.85:
            a, fa = self.e_bool(ctx, d - 1)
            return "(not %s)" % a, (lambda env: not fa(env))
        if r < 0.9:
            lv = self.live(ctx, lambda v: v.ty == "MTI")
            if lv:
                v = self.use(ctx, lv)
                k, fk = self.e_text(ctx, d - 1)
                return "has(%s, %s)" % (v.name, k), (lambda env, n=v.name: fk(env) in env[n])
        if r < 0.95:
            fn = self.pick(["starts_with", "ends_with"])
            a, fa = self.e_text(ctx, d - 1)
            b, fb = self.e_text(ctx, d - 1)
            if fn == "starts_with":
                return "starts_with(%s, %s)" % (a, b), (lambda env: fa(env).startswith(fb(env)))
            return "ends_with(%s, %s)" % (a, b), (lambda env: fa(env).endswith(fb(env)))
        lv = self.live(ctx, lambda v: v.ty == "E")
        if lv:
            v = self.use(ctx, lv)
            c = self.pick(COLORS)
            ci = COLORS.index(c)
            return "(%s == %s)" % (v.name, c), (lambda env, n=v.name: env[n] == ci)
        return self.e_bool(ctx, d - 1)

    def e_text(self, ctx, d):
        r = self.r.random()
        if d <= 0 or r < 0.2:
            vs = self.live(ctx, lambda v: v.ty == "Text")
            if vs and self.chance(0.6):
                v = self.use(ctx, vs)
                return v.name, (lambda env, n=v.name: env[n])
            w = self.pick(WORDS)
            return site("T", text_lit(w)), (lambda env: w)
        if r < 0.4:
            a, fa = self.e_text(ctx, d - 1)
            b, fb = self.e_text(ctx, d - 1)
            return "(%s .. %s)" % (a, b), (lambda env: self.text_cat(fa(env), fb(env)))
        if r < 0.46:
            a, fa = self.e_int(ctx, d - 1)
            return "int_to_text(%s)" % a, (lambda env: str(fa(env)))
        if r < 0.5:
            if self.chance(0.3):
                # a switch over a Float subject compares as == does
                a, fa = self.e_float(ctx, d - 1)
                cs = sorted(set(self.pick([0.0, 1.5, 3.0, 0.5]) for _ in range(2)))
                words = [self.pick(WORDS) for _ in cs]
                dw = self.pick(WORDS)
                src = "switch %s { %s; default: %s }" % (
                    a, "; ".join("case %r: %s" % (c, text_lit(w)) for c, w in zip(cs, words)), text_lit(dw))

                def f(env):
                    v = fa(env)
                    for c, w in zip(cs, words):
                        if v == c:
                            return w
                    return dw
                return src, f
            a, fa = self.e_float(ctx, d - 1)
            return "float_to_text(%s)" % a, (lambda env: float_text(fa(env)))
        if r < 0.56:
            a, fa = self.e_int(ctx, d - 1)
            b, fb = self.e_text(ctx, d - 1)
            w = self.pick(WORDS)
            return '"<${%s}|${%s}>%s"' % (a, b, w), (lambda env: "<%d|%s>%s" % (fa(env), fb(env), w))
        if r < 0.62:
            a, fa = self.e_text(ctx, d - 1)
            s, fs = self.e_int(ctx, d - 1)
            n = self.r.randint(-1, 4)

            def f(env, fa=fa, fs=fs, n=n):
                t = fa(env)
                st = fs(env)
                st = 0 if st < 0 else min(st, len(t))
                c = max(n, 0)
                return t[st:st + c]
            return "substr(%s, %s, %d)" % (a, s, n) if n >= 0 else "substr(%s, %s, (%d))" % (a, s, n), f
        if r < 0.66:
            fn = self.pick(["to_lower", "trim"])
            a, fa = self.e_text(ctx, d - 1)
            if fn == "to_lower":
                return "to_lower(%s)" % a, (lambda env: fa(env).lower())
            return "trim(%s)" % a, (lambda env: fa(env).strip(" \t\r\n"))
        if r < 0.72:
            lv = self.live(ctx, lambda v: v.ty == "L:Text")
            if lv:
                v = self.use(ctx, lv)
                sep = self.pick([",", "", "-", "::"])
                if self.chance(0.5):
                    return "join(%s, %s)" % (v.name, text_lit(sep)), (lambda env, n=v.name: sep.join(env[n]))
                i, fi = self.e_int(ctx, d - 1)

                def f(env, n=v.name, fi=fi):
                    xs = env[n]
                    k = fi(env)
                    return xs[k % len(xs)] if xs else ""
                return "at_t(%s, %s)" % (v.name, i), f
        if r < 0.8:
            s = self.e_field_read(ctx, "Text", d)
            if s:
                return s
        if r < 0.88:
            s = self.e_call(ctx, "Text", d)
            if s:
                return s
        if r < 0.93:
            return self.e_switch_expr(ctx, "Text", d)
        if r < 0.96:
            lv = self.live(ctx, lambda v: v.ty == "E")
            if lv:
                v = self.use(ctx, lv)
                return "cname(%s)" % v.name, (lambda env, n=v.name: COLORS[env[n]])
        if d >= 2:
            return self.e_try(ctx, "Text", d)
        a, fa = self.e_int(ctx, d - 1)
        return "int_to_text(%s)" % a, (lambda env: str(fa(env)))

    def e_of(self, ctx, ty, d):
        if ty == "Int":
            return self.e_int(ctx, d)
        if ty == "Float":
            return self.e_float(ctx, d)
        if ty == "Bool":
            return self.e_bool(ctx, d)
        if ty == "Text":
            return self.e_text(ctx, d)
        return self.e_fresh(ctx, ty, d)

    def e_field_read(self, ctx, want, d):
        """obj.f of a live object local (or self), possibly through a nested object."""
        objs = self.live(ctx, lambda v: v.ty.startswith("C:") or v.ty == "G")
        paths = []
        for v in objs:
            cname = v.ty[2:] if v.ty.startswith("C:") else "Node"
            ci = self.classes[cname]
            for (fname, fty, _, _) in ci.fields:
                if fty == want:
                    paths.append((v.name, [fname]))
                elif fty.startswith("C:"):
                    for (g, gty, _, _) in self.classes[fty[2:]].fields:
                        if gty == want:
                            paths.append((v.name, [fname, g]))
        if not paths:
            return None
        root, fs = self.pick(paths)
        ctx.touched.add(root)

        def f(env, root=root, fs=fs):
            o = env[root]
            for x in fs:
                o = o.f[x]
            return o
        return root + "".join("." + x for x in fs), f

    def args_for(self, ctx, params, d, hold=()):
        """Argument sources and closures for a parameter list; marks moved locals.
        The receiver (`hold`) and every `mut` argument are hidden from the
        arguments that follow: the call borrows them exclusively."""
        hidden = [v for v in hold if not v.moved]
        for v in hidden:
            v.moved = True
        try:
            return self.args_for_hidden(ctx, params, d, hidden)
        finally:
            for v in hidden:
                v.moved = False

    def args_for_hidden(self, ctx, params, d, hidden):
        srcs, fs = [], []
        for (pname, conv, pty) in params:
            if conv == "take" and is_owned_ty(pty):
                s, f = self.e_move(ctx, pty, d - 1)
            elif conv == "mut":
                vs = self.live(ctx, lambda v: v.ty == pty and not v.frozen and not v.borrowed
                               and v.name not in ctx.touched)
                if not vs:
                    return None
                v = self.use(ctx, vs)
                v.moved = True
                hidden.append(v)
                s, f = v.name, (lambda env, n=v.name: env[n])
            elif pty.startswith("C:") or pty.startswith("L:") or pty in ("MTI", "MIT", "U", "G", "I"):
                vs = self.live(ctx, lambda v: (v.ty == pty or (pty == "I" and v.ty.startswith("C:")
                                                              and self.classes[v.ty[2:]].shape))
                               and v.name not in ctx.touched)
                if vs and self.chance(0.8):
                    v = self.use(ctx, vs)
                    s, f = v.name, (lambda env, n=v.name: env[n])
                else:
                    s, f = self.e_fresh(ctx, pty, d - 1)
            else:
                s, f = self.e_of(ctx, pty, d - 1)
            srcs.append(s)
            fs.append(f)
        return srcs, fs

    def e_call(self, ctx, want, d):
        cands = [fn for fn in self.fns if fn.ret == want and not fn.risky and fn is not ctx.fn
                 and self.fns.index(fn) < self.callable_limit(ctx)]
        objs = self.live(ctx, lambda v: v.ty.startswith("C:") and not v.frozen)
        meths = []
        for v in objs:
            ci = self.classes[v.ty[2:]]
            for m in ci.methods.values():
                # a borrowed receiver (a loop variable) only for methods that read
                if m.ret == want and ctx.cls is None and not (v.borrowed and m.writes_self):
                    meths.append((v, m))
        if meths and (not cands or self.chance(0.4)):
            v, m = self.pick(meths)
            ctx.touched.add(v.name)
            a = self.args_for(ctx, m.params[1:], d, hold=[v])
            if a is None:
                return None
            srcs, fs = a

            def f(env, n=v.name, m=m, fs=fs):
                return self.invoke(m, [env[n]] + [x(env) for x in fs])
            return "%s.%s(%s)" % (v.name, m.name, ", ".join(srcs)), f
        if not cands:
            return None
        fn = self.pick(cands)
        a = self.args_for(ctx, fn.params, d)
        if a is None:
            return None
        srcs, fs = a

        def f(env, fn=fn, fs=fs):
            return self.invoke(fn, [x(env) for x in fs])
        return "%s(%s)" % (fn.name, ", ".join(srcs)), f

    def callable_limit(self, ctx):
        if ctx.fn in self.fns:
            return self.fns.index(ctx.fn)
        return len(self.fns)

    def text_cat(self, a, b):
        t = a + b
        if len(t) > MAX_TEXT:
            raise Budget()
        return t

    def invoke(self, fn, args):
        self.calls += 1
        if self.calls > MAX_CALLS or len(self.out) > MAX_LINES:
            raise Budget()
        env = {}
        for (p, _, _), a in zip(fn.params, args):
            env[p] = a
        try:
            fn.body(env)
        except Ret as r:
            return r.value
        return None

    def e_switch_expr(self, ctx, want, d):
        """switch as an expression over an Int, a Text, Color or the union."""
        k = self.r.random()
        if k < 0.35:
            subj, fs = self.e_int(ctx, d - 1)
            cases = sorted(set(self.r.randint(0, 6) for _ in range(self.r.randint(1, 4))))
            arms = []
            for c in cases:
                s, f = self.e_of(ctx, want, d - 1)
                arms.append((c, s, f))
            ds, df = self.e_of(ctx, want, d - 1)
            src = "switch %s { %s; default: %s }" % (
                subj, "; ".join("case %d: %s" % (c, s) for c, s, _ in arms), ds)

            def f(env):
                v = fs(env)
                for c, _, af in arms:
                    if v == c:
                        return af(env)
                return df(env)
            return src, f
        if k < 0.55:
            subj, fs = self.e_text(ctx, d - 1)
            cases = sorted(set(self.pick(WORDS) for _ in range(self.r.randint(1, 3))))
            arms = []
            for c in cases:
                s, f = self.e_of(ctx, want, d - 1)
                arms.append((c, s, f))
            ds, df = self.e_of(ctx, want, d - 1)
            src = "switch %s { %s; default: %s }" % (
                subj, "; ".join("case %s: %s" % (text_lit(c), s) for c, s, _ in arms), ds)

            def f(env):
                v = fs(env)
                for c, _, af in arms:
                    if v == c:
                        return af(env)
                return df(env)
            return src, f
        if k < 0.7:
            lv = self.live(ctx, lambda v: v.ty == "E")
            if lv:
                v = self.use(ctx, lv)
                arms = []
                for c in COLORS:
                    s, f = self.e_of(ctx, want, d - 1)
                    arms.append((c, s, f))
                src = "switch %s { %s }" % (v.name, "; ".join("case %s: %s" % (c, s) for c, s, _ in arms))

                def f(env, n=v.name):
                    return arms[env[n]][2](env)
                return src, f
        # the payload union: a live local or a fresh variant
        lv = self.live(ctx, lambda v: v.ty == "U")
        if lv and self.chance(0.7):
            v = self.use(ctx, lv)
            subj, fsub = v.name, (lambda env, n=v.name: env[n])
            held = v
            v.frozen += 1  # the arms borrow its payload: no move of it
        else:
            subj, fsub = self.e_fresh(ctx, "U", d - 1)
            held = None
        ctx.scopes.append([])
        arms = []
        # Circ(r), Rect(w, h), Lbl(t), Nada, written in a random order; one may be a default
        vs = ["Circ", "Rect", "Lbl", "Nada"]
        self.r.shuffle(vs)
        use_default = self.chance(0.3)
        written = vs[:-1] if use_default else vs
        for vn in written:
            binds = []
            if vn == "Circ":
                b = self.fresh("pb")
                binds = [(b, "Int", 0)]
            elif vn == "Rect":
                b1, b2 = self.fresh("pb"), self.fresh("pb")
                binds = [(b1, "Int", 0), (b2, "Int", 1)]
            elif vn == "Lbl":
                b = self.fresh("pb")
                binds = [(b, "Text", 0)]
            scope = [Var(b, t, False, ctx.loop, borrowed=True) for b, t, _ in binds]
            ctx.scopes.append(scope)
            s, f = self.e_of(ctx, want, d - 1)
            ctx.scopes.pop()
            pat = vn if not binds else "%s(%s)" % (vn, ", ".join(b for b, _, _ in binds))
            arms.append((vn, pat, binds, s, f))
        ds = df = None
        if use_default:
            ds, df = self.e_of(ctx, want, d - 1)
        ctx.scopes.pop()
        if held:
            held.frozen -= 1
        src = "switch %s { %s%s }" % (subj, "; ".join("case %s: %s" % (p, s) for _, p, _, s, _ in arms),
                                      ("; default: " + ds) if use_default else "")

        def f(env):
            vn, pay = fsub(env)
            for name, _, binds, _, af in arms:
                if name == vn:
                    for b, _, i in binds:
                        env[b] = pay[i]
                    return af(env)
            return df(env)
        return src, f

    def e_try(self, ctx, want, d):
        risky = [fn for fn in self.fns if fn.risky and fn.ret == want]
        if not risky:
            return self.e_of(ctx, want, 0)
        fn = self.pick(risky)
        a = self.args_for(ctx, fn.params, d)
        if a is None:
            return self.e_of(ctx, want, 0)
        srcs, fs = a
        ev = self.fresh("e")
        if want == "Int":
            hsrc, hf = "%s.code * 100 + len(%s.msg)" % (ev, ev), (lambda t: t.code * 100 + len(t.msg))
        else:
            hsrc, hf = "%s.msg .. int_to_text(%s.code)" % (ev, ev), (lambda t: t.msg + str(t.code))

        noisy = self.chance(0.3)
        if noisy:
            # a handler of two statements: the value is the last one
            hsrc = 'print("caught " .. %s.msg); %s' % (ev, hsrc)

        def f(env, fn=fn, fs=fs, hf=hf, noisy=noisy):
            vals = [x(env) for x in fs]
            try:
                return self.invoke(fn, vals)
            except Trap as t:
                if noisy:
                    self.out.append("caught " + t.msg)
                return hf(t)
        return "(try %s(%s) catch (%s) { %s })" % (fn.name, ", ".join(srcs), ev, hsrc), f

    def e_fresh(self, ctx, ty, d, bare=False):
        """A fresh value of an owned or object type (never a bare local).
        A bare `Nada` (typed Int by the checker) only where `bare` allows."""
        if ty == "Text":
            s, f = self.e_text(ctx, d)
            if PLACE.match(s):
                s = '(%s .. "")' % s
            return s, f
        if ty.startswith("C:"):
            return self.e_ctor(ctx, ty[2:], d)
        if ty == "G":
            self.node_ids += 1
            nid = self.node_ids
            v, fv = self.e_int(ctx, d - 1)
            return "Node { id: %d, v: %s, next: nil }" % (nid, v), (lambda env: Obj("Node", {"id": nid, "v": fv(env), "next": None}))
        if ty == "I":
            shapes = [c for c in self.class_names() if self.classes[c].shape]
            return self.e_ctor(ctx, self.pick(shapes), d)
        if ty == "L:Int":
            n = self.r.randint(0, 4)
            items = [self.e_int(ctx, d - 1) for _ in range(n)]
            if items and "list_head" in AVOID and not re.match(r"^[0-9a-z_]+$", items[0][0]):
                items[0] = self.int_lit()
            if not items:
                return "ints()", (lambda env: [])
            return "[%s]" % ", ".join(s for s, _ in items), (lambda env: [f(env) for _, f in items])
        if ty == "L:Text":
            n = self.r.randint(0, 4)
            if n == 0:
                return "texts()", (lambda env: [])
            items = [self.e_text(ctx, d - 1) for _ in range(n)]
            if self.chance(0.3):
                w = self.pick(["a,b,c", "x", ",,", "one two", ""])
                return 'split(%s, ",")' % text_lit(w), (lambda env: w.split(","))
            return "[%s]" % ", ".join(s for s, _ in items), (lambda env: [f(env) for _, f in items])
        if ty.startswith("L:"):
            et = ty[2:]
            n = self.r.randint(1, 3)
            items = [self.e_fresh(ctx, et if et == "G" else "C:" + et, d - 1) for _ in range(n)]
            return "[%s]" % ", ".join(s for s, _ in items), (lambda env: [f(env) for _, f in items])
        if ty == "MTI":
            return "map_new()", (lambda env: {})
        if ty == "MIT":
            return "mit()", (lambda env: {})
        if ty == "U":
            k = self.r.randint(0, 3)
            if k == 0:
                a, fa = self.e_int(ctx, d - 1)
                return "Circ(%s)" % a, (lambda env: ("Circ", [fa(env)]))
            if k == 1:
                a, fa = self.e_int(ctx, d - 1)
                b, fb = self.e_int(ctx, d - 1)
                return "Rect(%s, %s)" % (a, b), (lambda env: ("Rect", [fa(env), fb(env)]))
            if k == 2:
                a, fa = self.e_move(ctx, "Text", d - 1)
                return "Lbl(%s)" % a, (lambda env: ("Lbl", [fa(env)]))
            if not bare:
                a, fa = self.e_int(ctx, d - 1)
                return "Circ(%s)" % a, (lambda env: ("Circ", [fa(env)]))
            return "Nada", (lambda env: ("Nada", []))
        if ty == "E":
            c = self.r.randint(0, 2)
            return COLORS[c], (lambda env: c)
        if ty in ("Int", "Bool", "Text", "Float"):
            return self.e_of(ctx, ty, d)
        raise AssertionError(ty)

    def e_ctor(self, ctx, cname, d):
        ci = self.classes[cname]
        given = []
        order = list(ci.fields)
        self.r.shuffle(order)  # written order is evaluation order
        for (fname, fty, dsrc, dval) in order:
            if dsrc is not None and self.chance(0.5):
                continue
            if fty.startswith("C:") or fty.startswith("L:"):
                s, f = self.e_move(ctx, fty, d - 1)
            else:
                s, f = self.e_of(ctx, fty, d - 1)
            given.append((fname, s, f))
        gnames = {g[0] for g in given}

        def f(env):
            vals = {}
            for fname, _, gf in given:
                vals[fname] = gf(env)
            fields = {}
            for (fname, fty, dsrc, dval) in ci.fields:
                fields[fname] = vals[fname] if fname in gnames else dval()
            return Obj(cname, fields)
        return "%s { %s }" % (cname, ", ".join("%s: %s" % (n, s) for n, s, _ in given)), f

    def e_move(self, ctx, ty, d, bare=False):
        """A value for a place that takes ownership: a fresh value or a moved local."""
        vs = self.live(ctx, lambda v: v.ty == ty and v.owned and not v.borrowed and not v.frozen
                       and v.loop == ctx.loop and v.name not in ctx.touched)
        if vs and self.chance(0.5):
            v = self.use(ctx, vs)
            v.moved = True
            return v.name, (lambda env, n=v.name: env[n])
        return self.e_fresh(ctx, ty, d, bare)

    # ----- statements: each returns (lines, closure) -----
    def block(self, ctx, n, d, scope=None):
        ctx.scopes.append(scope or [])
        lines, fs = [], []
        head = ""
        for _ in range(n):
            ls, f = self.stmt(ctx, d)
            head = ls[0]
            lines += ls
            fs.append(f)
            if f is RETURNED:
                break
        for v in ctx.scopes.pop():
            if v.holds is not None:
                v.holds.frozen -= 1
        self.last_head = head

        def run(env):
            for f in fs:
                if f is not RETURNED:
                    f(env)
        return lines, run, (fs and fs[-1] is RETURNED)

    def declare(self, ctx, name, ty, owned, borrowed=False):
        v = Var(name, ty, owned, ctx.loop, borrowed)
        ctx.scopes[-1].append(v)
        return v

    def printable(self, ctx, d):
        k = self.r.random()
        if k < 0.45:
            s, f = self.e_int(ctx, d)
            if self.chance(0.5):
                return ["print_int(%s)" % s], (lambda env: self.out.append(str(f(env))))
            return ["print(int_to_text(%s))" % s], (lambda env: self.out.append(str(f(env))))
        if k < 0.85:
            s, f = self.e_text(ctx, d)
            return ["print(%s)" % s], (lambda env: self.out.append(f(env)))
        s, f = self.e_bool(ctx, d)
        return ['print(if_text(%s))' % s], (lambda env: self.out.append("yes" if f(env) else "no"))

    def stmt(self, ctx, d):
        ctx.touched = set()
        r = self.r.random()
        depth_ok = d > 0
        if r < 0.2:
            return self.printable(ctx, 2)
        if r < 0.4:
            return self.s_let(ctx)
        if r < 0.5:
            return self.s_assign(ctx)
        if r < 0.58:
            return self.s_container(ctx)
        if r < 0.65 and depth_ok:
            return self.s_if(ctx, d)
        if r < 0.72 and depth_ok:
            return self.s_loop(ctx, d)
        if r < 0.77 and depth_ok:
            return self.s_for(ctx, d)
        if r < 0.81 and depth_ok:
            return self.s_switch(ctx, d)
        if r < 0.85:
            return self.s_call(ctx)
        if r < 0.89:
            return self.s_query(ctx)
        if r < 0.92:
            return self.s_nodes(ctx)
        if r < 0.95 and ctx.loop > 0:
            return self.s_break(ctx)
        if r < 0.975:
            return self.s_edge_moves(ctx)
        return self.printable(ctx, 2)

    def s_edge_moves(self, ctx):
        """A value of a class moved on one edge of a loop or of a
        short-circuit operator and kept on another: on a `break` path, after
        a move before the loop with a new value each round (kept by a
        `break`), with a `continue` that keeps the round's value, in a `do`
        body, in the right operand of `and` / `or`. Its own locals, unseen
        by the rest of the body."""
        cs = self.class_names()
        if not cs:
            return self.printable(ctx, 2)
        cname = self.pick(cs)
        k, v, i, ok = self.fresh("k"), self.fresh("m"), self.fresh("i"), self.fresh("ok")
        lim, j = self.r.randint(0, 4), self.r.randint(0, 4)
        # generated a loop deeper: they move no local of this body
        ctx.loop += 1
        (a, fa), (b, fb) = self.e_fresh(ctx, "C:" + cname, 1), self.e_fresh(ctx, "C:" + cname, 1)
        ctx.loop -= 1
        shape = self.r.randint(0, 5)
        lines = ["let %s: multi %s = []" % (k, cname), "let %s = %s" % (v, a), "let %s = 0" % i]
        if shape == 0:
            lines += ["while %s < %d {" % (i, lim), "  if %s == %d {" % (i, j),
                      "    push(%s, %s)" % (k, v), "    break", "  }", "  %s = %s + 1" % (i, i), "}"]

            def loop(env):
                while env[i] < lim:
                    if env[i] == j:
                        env[k].append(env[v])
                        break
                    env[i] += 1
        elif shape == 1:
            lines += ["push(%s, %s)" % (k, v), "while %s < %d {" % (i, lim), "  %s = %s" % (v, b),
                      "  %s = %s + 1" % (i, i), "  if %s == %d {" % (i, j), "    break", "  }", "}"]

            def loop(env):
                env[k].append(env[v])
                while env[i] < lim:
                    env[v] = fb(env)
                    env[i] += 1
                    if env[i] == j:
                        break
        elif shape == 2:
            lines += ["while %s < %d {" % (i, lim), "  %s = %s + 1" % (i, i), "  %s = %s" % (v, b),
                      "  if %s == %d {" % (i, j), "    continue", "  }", "  push(%s, %s)" % (k, v), "}"]

            def loop(env):
                while env[i] < lim:
                    env[i] += 1
                    env[v] = fb(env)
                    if env[i] == j:
                        continue
                    env[k].append(env[v])
        elif shape == 3:
            lines += ["do {", "  push(%s, %s)" % (k, v), "  %s = %s" % (v, b), "  %s = %s + 1" % (i, i),
                      "} while %s < %d" % (i, lim)]

            def loop(env):
                while True:
                    env[k].append(env[v])
                    env[v] = fb(env)
                    env[i] += 1
                    if not env[i] < lim:
                        break
        else:
            op = "and" if shape == 4 else "or"
            lines += ["let %s = %s < %d %s count([%s]) > 0" % (ok, i, j, op, v),
                      "print(if_text(%s))" % ok]

            def loop(env):
                self.out.append("yes" if op == "or" or 0 < j else "no")
        lines.append("print_int(count(%s))" % k)

        def run(env):
            env[k] = []
            env[v] = fa(env)
            env[i] = 0
            loop(env)
            self.out.append(str(len(env[k])))
        return lines, run

    def s_bind(self, ctx):
        """`let r = o.sub`: a binding that borrows a nested object; o stays
        unchanged (frozen) until the binding's block ends."""
        cands = []
        for v in self.live(ctx, lambda v: v.ty.startswith("C:") and not v.frozen):
            for (fname, fty, _, _) in self.classes[v.ty[2:]].fields:
                if fty.startswith("C:"):
                    cands.append((v, fname, fty))
        # not in a body's outer block: its return expression comes after the
        # block in the generator but inside the binding's scope in the program
        if not cands or (len(ctx.scopes) <= 2 and ctx.fn.ret is not None and ctx.fn.name != "main"):
            return self.s_let(ctx, bind=False)
        v, fname, fty = self.pick(cands)
        ctx.touched.add(v.name)
        name = self.fresh("b")
        b = self.declare(ctx, name, fty, False, borrowed=True)
        b.holds = v
        v.frozen += 1

        def run(env, n=v.name):
            env[name] = env[n].f[fname]
        return ["let %s = %s.%s" % (name, v.name, fname)], run

    def s_let(self, ctx, bind=True):
        if bind and self.chance(0.1):
            return self.s_bind(ctx)
        tys = ["Int", "Int", "Text", "Text", "Bool", "Float", "L:Int", "L:Text", "MTI", "MIT", "U", "E", "G", "I"]
        tys += ["C:" + c for c in self.class_names()] * 2
        tys += ["L:" + c for c in self.class_names()]
        ty = self.pick(tys)
        name = self.fresh()
        typed = ""
        if ty in ("Int", "Bool", "Float"):
            s, f = self.e_of(ctx, ty, 3)
        elif ty == "Text":
            s, f = self.e_move(ctx, ty, 3) if self.chance(0.3) else self.e_fresh(ctx, ty, 3)
        elif ty == "E":
            s, f = self.e_fresh(ctx, ty, 2)
            typed = ": Color"
        elif ty == "I":
            s, f = self.e_fresh(ctx, ty, 2)
            typed = ": Shape"
        elif ty == "G":
            s, f = self.e_fresh(ctx, ty, 2)
        else:
            s, f = self.e_move(ctx, ty, 2, bare=True)
            if s == "Nada":
                typed = ": Shp"
        if ty in ("L:Int", "L:Text", "MIT") and s in ("ints()", "texts()", "mit()") and self.chance(0.5):
            typed = ": " + tsrc(ty)
            s = "[]" if ty != "MIT" else "{}"
        if ty == "MTI":
            # typed: `map_new()` alone gives the checker no key and value types
            typed = ": " + tsrc(ty)
            if self.chance(0.5):
                # a new empty map, also in the model (s may have moved a local)
                s, f = "{}", (lambda env: {})
        self.declare(ctx, name, ty, is_owned_ty(ty))

        def run(env):
            env[name] = f(env)
        return ["let %s%s = %s" % (name, typed, s)], run

    def s_assign(self, ctx):
        k = self.r.random()
        if k < 0.4:
            vs = self.live(ctx, lambda v: v.ty in ("Int", "Text", "Bool", "Float") and not v.borrowed and not v.frozen)
            if vs:
                v = self.use(ctx, vs)
                if v.ty == "Int" and self.chance(0.4):
                    op = self.pick(["+=", "-=", "*="])
                    s, f = self.e_int(ctx, 2)
                    fo = {"+=": lambda a, b: i64(a + b), "-=": lambda a, b: i64(a - b),
                          "*=": lambda a, b: i64(a * b)}[op]

                    def run(env, n=v.name):
                        env[n] = fo(env[n], f(env))
                    return ["%s %s %s" % (v.name, op, s)], run
                s, f = self.e_fresh(ctx, v.ty, 3) if v.ty == "Text" else self.e_of(ctx, v.ty, 3)

                def run(env, n=v.name):
                    env[n] = f(env)
                return ["%s = %s" % (v.name, s)], run
        if k < 0.75:
            # a field store on a live object local (or self)
            objs = self.live(ctx, lambda v: v.ty.startswith("C:") and not v.frozen
                             and (v.name != "self" or ctx.fn.ret is None or True))
            objs = [v for v in objs if not (v.borrowed and not v.writable)]
            if objs:
                v = self.use(ctx, objs)
                ci = self.classes[v.ty[2:]]
                fname, fty, _, _ = self.pick(ci.fields)
                if fty.startswith("C:") or fty.startswith("L:"):
                    s, f = self.e_move(ctx, fty, 2)
                else:
                    s, f = self.e_of(ctx, fty, 3)

                if v.name == "self":
                    ctx.fn.writes_self = True

                def run(env, n=v.name, fname=fname):
                    val = f(env)
                    env[n].f[fname] = val
                return ["%s.%s = %s" % (v.name, fname, s)], run
        # overwrite a whole owned local with a new value
        vs = self.live(ctx, lambda v: (v.ty.startswith("C:") or v.ty in ("L:Int", "L:Text", "U"))
                       and v.owned and not v.borrowed and not v.frozen)
        if vs:
            v = self.use(ctx, vs)
            s, f = self.e_move(ctx, v.ty, 2)

            def run(env, n=v.name):
                env[n] = f(env)
            return ["%s = %s" % (v.name, s)], run
        return self.printable(ctx, 1)

    def s_container(self, ctx):
        cs = self.live(ctx, lambda v: (v.ty.startswith("L:") or v.ty in ("MTI", "MIT"))
                       and not v.frozen and not (v.borrowed and not v.writable))
        if not cs:
            return self.s_let(ctx)
        v = self.use(ctx, cs)
        n = v.name
        if v.ty == "MTI":
            k = self.r.random()
            key, fk = self.e_text(ctx, 1) if self.chance(0.5) else (lambda w: (text_lit(w), lambda env: w))(self.pick(WORDS))
            if k < 0.6:
                val, fv = self.e_int(ctx, 2)

                def run(env):
                    kk = fk(env)
                    env[n][kk] = fv(env)
                return ["set(%s, %s, %s)" % (n, key, val)], run
            if k < 0.8:
                def run(env):
                    env[n].pop(fk(env), None)
                return ["remove(%s, %s)" % (n, key)], run
            # m[k] read guarded by has: the key is written twice, so a literal
            w = self.pick(WORDS)
            key, fk = text_lit(w), (lambda env, w=w: w)

            def run(env):
                kk = fk(env)
                if kk in env[n]:
                    self.out.append(str(env[n][kk]))
            return ["if has(%s, %s) {" % (n, key), "  print_int(%s[%s])" % (n, key), "}"], run
        if v.ty == "MIT":
            key, fk = self.e_int(ctx, 1) if self.chance(0.4) else (lambda x: (str(x), lambda env: x))(self.r.randint(0, 5))
            if self.chance(0.7):
                val, fv = self.e_text(ctx, 2)

                def run(env):
                    kk = fk(env)
                    env[n][kk] = fv(env)
                return ["set(%s, %s, %s)" % (n, key, val)], run

            kv = self.r.randint(0, 5)
            key, fk = str(kv), (lambda env, kv=kv: kv)

            def run(env):
                kk = fk(env)
                if kk in env[n]:
                    self.out.append(env[n][kk])
            return ["if has(%s, %s) {" % (n, key), "  print(get(%s, %s))" % (n, key), "}"], run
        et = v.ty[2:]
        k = self.r.random()
        if k < 0.5:
            if et in ("Int", "Text"):
                val, fv = self.e_of(ctx, et, 2)
            else:
                val, fv = self.e_move(ctx, "G" if et == "G" else "C:" + et, 2)

            def run(env):
                x = fv(env)
                env[n].append(x)
            return ["push(%s, %s)" % (n, val)], run
        if k < 0.65 and et in ("Int", "Text"):
            def run(env):
                if env[n]:
                    env[n].pop()
            tmp = self.fresh("t")
            return ["if len(%s) > 0 {" % n, "  let %s = pop(%s)" % (tmp, n), "}"], run
        if k < 0.75 and et in ("Int", "Text"):
            def run(env):
                env[n].sort()
            return ["sort(%s)" % n], run
        if k < 0.8:
            def run(env):
                env[n].reverse()
            return ["reverse(%s)" % n], run
        if et in ("Int", "Text"):
            i, fi = self.e_int(ctx, 1)
            val, fv = self.e_of(ctx, et, 2)

            def run(env):
                xs = env[n]
                if xs:
                    k = fi(env) % len(xs)
                    xs[k] = fv(env)
            return ["if len(%s) > 0 {" % n, "  %s[wrap(%s, len(%s))] = %s" % (n, i, n, val), "}"], run
        # read through an element of a list of objects
        ci = self.classes["Node" if et == "G" else et]
        fname = self.pick([f for f, t, _, _ in ci.fields if t in ("Int", "Text")])
        i, fi = self.e_int(ctx, 1)

        def run(env):
            xs = env[n]
            if xs:
                o = xs[fi(env) % len(xs)]
                self.out.append(str(o.f[fname]))
        fmt = "print_int(%s)" if dict((f, t) for f, t, _, _ in ci.fields)[fname] == "Int" else "print(%s)"
        return ["if len(%s) > 0 {" % n, "  " + fmt % ("%s[wrap(%s, len(%s))].%s" % (n, i, n, fname)), "}"], run

    def indent(self, lines):
        return ["  " + x for x in lines]

    def s_if(self, ctx, d):
        c, fc = self.e_bool(ctx, 2)
        tl, tf, _ = self.block(ctx, self.r.randint(1, 3), d - 1)
        lines = ["if %s {" % c] + self.indent(tl)
        ef = None
        if self.chance(0.5):
            el, ef, _ = self.block(ctx, self.r.randint(1, 3), d - 1)
            lines += ["} else {"] + self.indent(el)
        lines.append("}")

        def run(env):
            if fc(env):
                tf(env)
            elif ef:
                ef(env)
        return lines, run

    def s_loop(self, ctx, d):
        i = self.fresh("i")
        lim = self.r.randint(0, 5)
        self.declare(ctx, i, "Int", False)
        # the counter is read-only for the body: its loop steps it
        ctx.scopes[-1][-1].frozen = 1
        ctx.loop += 1
        bl, bf, _ = self.block(ctx, self.r.randint(1, 4), d - 1)
        ctx.loop -= 1
        kind = self.r.random()
        if kind < 0.6:
            lines = ["let %s = 0" % i, "while %s < %d {" % (i, lim), "  %s = %s + 1" % (i, i)] + self.indent(bl) + ["}"]

            def run(env):
                env[i] = 0
                while env[i] < lim:
                    env[i] += 1
                    try:
                        bf(env)
                    except Cont:
                        continue
                    except Brk:
                        break
            return lines, run
        lines = ["let %s = 0" % i, "do {", "  %s = %s + 1" % (i, i)] + self.indent(bl) + ["} while %s < %d" % (i, lim)]

        def run(env):
            env[i] = 0
            while True:
                env[i] += 1
                try:
                    bf(env)
                except Cont:
                    pass
                except Brk:
                    break
                if not env[i] < lim:
                    break
        return lines, run

    def s_for(self, ctx, d):
        cs = self.live(ctx, lambda v: v.ty.startswith("L:") or v.ty in ("MTI", "MIT"))
        if not cs:
            return self.s_loop(ctx, d)
        v = self.use(ctx, cs)
        v.frozen += 1
        x = self.fresh("x")
        ctx.loop += 1
        if v.ty in ("MTI", "MIT"):
            y = self.fresh("y")
            kt, vt = ("Text", "Int") if v.ty == "MTI" else ("Int", "Text")
            scope = [Var(x, kt, False, ctx.loop, borrowed=True), Var(y, vt, False, ctx.loop, borrowed=True)]
            bl, bf, _ = self.block(ctx, self.r.randint(1, 3), d - 1, scope)
            head = "for %s, %s in %s {" % (x, y, v.name)

            def items(env, n=v.name):
                return list(env[n].items())
        else:
            et = v.ty[2:]
            ety = et if et in ("Int", "Text") else ("G" if et == "G" else "C:" + et)
            scope = [Var(x, ety, False, ctx.loop, borrowed=True)]
            bl, bf, _ = self.block(ctx, self.r.randint(1, 3), d - 1, scope)
            head = "for %s in %s {" % (x, v.name)
            y = None

            def items(env, n=v.name):
                return list(env[n])
        ctx.loop -= 1
        v.frozen -= 1

        def run(env):
            for it in items(env):
                if y is None:
                    env[x] = it
                else:
                    env[x], env[y] = it
                try:
                    bf(env)
                except Cont:
                    continue
                except Brk:
                    break
        return [head] + self.indent(bl) + ["}"], run

    def s_break(self, ctx):
        c, fc = self.e_bool(ctx, 1)
        if self.chance(0.5):
            def run(env):
                if fc(env):
                    raise Brk()
            return ["if %s {" % c, "  break", "}"], run

        def run(env):
            if fc(env):
                raise Cont()
        return ["if %s {" % c, "  continue", "}"], run

    def arm_block(self, ctx, n, d, scope=None):
        """An arm body of a switch statement. Its last statement is never a
        nested switch: the checker would take that one as the arm's value."""
        bl, bf, ret = self.block(ctx, n, d, scope)
        if self.last_head.startswith("switch "):
            bl = bl + ['print("-")']

            def run(env, bf=bf):
                bf(env)
                self.out.append("-")
            return bl, run, ret
        return bl, bf, ret

    def s_switch(self, ctx, d):
        k = self.r.random()
        if k < 0.5:
            lv = self.live(ctx, lambda v: v.ty == "U")
            if lv and self.chance(0.7):
                v = self.use(ctx, lv)
                subj, fsub = v.name, (lambda env, n=v.name: env[n])
                held = v
                v.frozen += 1
            else:
                subj, fsub = self.e_fresh(ctx, "U", 1)
                held = None
            arms = []
            vs = ["Circ", "Rect", "Lbl", "Nada"]
            self.r.shuffle(vs)
            use_default = self.chance(0.3)
            for vn in (vs[:-1] if use_default else vs):
                binds = []
                if vn == "Circ":
                    binds = [(self.fresh("pb"), "Int", 0)]
                elif vn == "Rect":
                    binds = [(self.fresh("pb"), "Int", 0), (self.fresh("pb"), "Int", 1)]
                elif vn == "Lbl":
                    binds = [(self.fresh("pb"), "Text", 0)]
                scope = [Var(b, t, False, ctx.loop, borrowed=True) for b, t, _ in binds]
                bl, bf, _ = self.arm_block(ctx, self.r.randint(1, 2), d - 1, scope)
                pat = vn if not binds else "%s(%s)" % (vn, ", ".join(b for b, _, _ in binds))
                arms.append((vn, pat, binds, bl, bf))
            dl = df = None
            if use_default:
                dl, df, _ = self.arm_block(ctx, 1, d - 1)
            if held:
                held.frozen -= 1
            lines = ["switch %s {" % subj]
            for _, pat, _, bl, _ in arms:
                lines += ["  case %s:" % pat] + self.indent(self.indent(bl))
            if use_default:
                lines += ["  default:"] + self.indent(self.indent(dl))
            lines.append("}")

            def run(env):
                vn, pay = fsub(env)
                for name, _, binds, _, bf in arms:
                    if name == vn:
                        for b, _, i in binds:
                            env[b] = pay[i]
                        bf(env)
                        return
                df(env)
            return lines, run
        subj, fs = self.e_int(ctx, 2)
        cases = sorted(set(self.r.randint(0, 5) for _ in range(self.r.randint(1, 3))))
        arms = []
        lines = ["switch %s {" % subj]
        for c in cases:
            extra = []
            if self.chance(0.3):
                extra = [c + 10]
            bl, bf, _ = self.arm_block(ctx, self.r.randint(1, 2), d - 1)
            arms.append(([c] + extra, bf))
            lines += ["  case %s:" % ", ".join(str(x) for x in [c] + extra)] + self.indent(self.indent(bl))
        dl, df, _ = self.arm_block(ctx, 1, d - 1)
        lines += ["  default:"] + self.indent(self.indent(dl)) + ["}"]

        def run(env):
            v = fs(env)
            for vals, bf in arms:
                if v in vals:
                    bf(env)
                    return
            df(env)
        return lines, run

    def s_call(self, ctx):
        k = self.r.random()
        if k < 0.35:
            # a void method that mutates its receiver
            objs = self.live(ctx, lambda v: v.ty.startswith("C:") and not v.frozen
                             and not (v.borrowed and not v.writable))
            ms = [(v, m) for v in objs for m in self.classes[v.ty[2:]].methods.values()
                  if m.ret is None and not (v.borrowed and m.writes_self)]
            if ms and ctx.cls is None:
                v, m = self.pick(ms)
                ctx.touched.add(v.name)
                a = self.args_for(ctx, m.params[1:], 2, hold=[v])
                if a:
                    srcs, fs = a

                    def run(env, n=v.name, m=m, fs=fs):
                        self.invoke(m, [env[n]] + [x(env) for x in fs])
                    return ["%s.%s(%s)" % (v.name, m.name, ", ".join(srcs))], run
        if k < 0.55:
            s, f = self.e_try(ctx, self.pick(["Int", "Text"]), 2)
            return ["let %s = %s" % (self.fresh("r"), s)], (lambda env: f(env))
        cands = [fn for fn in self.fns[:self.callable_limit(ctx)] if not fn.risky]
        if cands:
            fn = self.pick(cands)
            a = self.args_for(ctx, fn.params, 2)
            if a:
                srcs, fs = a
                call = "%s(%s)" % (fn.name, ", ".join(srcs))

                def run(env, fn=fn, fs=fs):
                    v = self.invoke(fn, [x(env) for x in fs])
                    if fn.ret == "Int":
                        self.out.append(str(v))
                    elif fn.ret == "Text":
                        self.out.append(v)
                if fn.ret == "Int":
                    return ["print_int(%s)" % call], run
                if fn.ret == "Text":
                    return ["print(%s)" % call], run
                if fn.ret is None:
                    return [call], run
                # an owned result dropped at the end of a statement
                return ["let %s = %s" % (self.fresh("r"), call)], run
        return self.printable(ctx, 2)

    def s_query(self, ctx):
        cls = [c for c in self.class_names()]
        lists = self.live(ctx, lambda v: v.ty.startswith("L:") and v.ty[2:] in cls + ["G"])
        if not lists:
            return self.printable(ctx, 1)
        src = self.pick(lists)
        et = src.ty[2:]
        cname = "Node" if et == "G" else et
        ci = self.classes[cname]
        x = self.fresh("q")
        ints = [f for f, t, _, _ in ci.fields if t == "Int"]
        texts = [f for f, t, _, _ in ci.fields if t == "Text"]
        wheres = []
        for _ in range(self.r.randint(0, 2)):
            fld = self.pick(ints)
            c = self.r.randint(-5, 10)
            op = self.pick([">", "<", "!=", ">="])
            o = {">": lambda a, b: a > b, "<": lambda a, b: a < b, "!=": lambda a, b: a != b,
                 ">=": lambda a, b: a >= b}[op]
            wheres.append(("%s.%s %s %d" % (x, fld, op, c) if c >= 0 else "%s.%s %s (%d)" % (x, fld, op, c),
                           (lambda obj, fld=fld, c=c, o=o: o(obj.f[fld], c))))
        take = self.r.randint(0, 4) if self.chance(0.4) else None
        res = self.fresh("r")
        src_txt = "(%s)" % src.name
        # order only over the collected class selecting the element itself: then
        # the key is read from the elements, and only the key is printed, so ties
        # print the same whatever the sort.
        if et == "G" and self.chance(0.6):
            desc = self.chance(0.5)
            q = "from %s in %s%s order by %s.v%s%s select %s" % (
                x, src_txt, "".join(" where " + w for w, _ in wheres), x, " desc" if desc else "",
                (" take %d" % take) if take is not None else "", x)
            lines = ["let %s = %s" % (res, q), "for %s in %s {" % (x + "e", res), "  print_int(%se.v)" % x, "}"]

            def run(env):
                xs = [o for o in env[src.name] if all(w(o) for _, w in wheres)]
                xs.sort(key=lambda o: o.f["v"], reverse=desc)
                if take is not None:
                    xs = xs[:take]
                for o in xs:
                    self.out.append(str(o.f["v"]))
            return lines, run
        if texts and self.chance(0.5):
            fld = self.pick(texts)
            kind = "Text"
        else:
            fld = self.pick(ints)
            kind = "Int"
        q = "from %s in %s%s%s select %s.%s" % (
            x, src_txt, "".join(" where " + w for w, _ in wheres),
            (" take %d" % take) if take is not None else "", x, fld)
        if kind == "Text":
            lines = ["let %s = %s" % (res, q), 'print(join(%s, ";"))' % res]
        else:
            lines = ["let %s = %s" % (res, q), "print_int(len(%s))" % res, "for %s in %s {" % (x + "e", res),
                     "  print_int(%se)" % x, "}"]

        def run(env):
            xs = [o.f[fld] for o in env[src.name] if all(w(o) for _, w in wheres)]
            if take is not None:
                xs = xs[:take]
            if kind == "Text":
                self.out.append(";".join(xs))
            else:
                self.out.append(str(len(xs)))
                for v in xs:
                    self.out.append(str(v))
        return lines, run

    def s_nodes(self, ctx):
        """Links two collected nodes (often into a cycle) and walks the ring."""
        ns = self.live(ctx, lambda v: v.ty == "G")
        if len(ns) < 1:
            return self.s_let_node(ctx)
        a = self.pick(ns)
        b = self.pick(ns)
        steps = self.r.randint(0, 6)

        def run(env):
            env[a.name].f["next"] = env[b.name]
            o = env[a.name]
            tot = 0
            for _ in range(steps):
                tot = i64(tot + o.f["v"])
                if o.f["next"] is None:
                    break
                o = o.f["next"]
            self.out.append(str(tot))
        return ["%s.next = %s" % (a.name, b.name), "print_int(walk(%s, %d))" % (a.name, steps)], run

    def s_let_node(self, ctx):
        name = self.fresh()
        s, f = self.e_fresh(ctx, "G", 2)
        self.declare(ctx, name, "G", False)

        def run(env):
            env[name] = f(env)
        return ["let %s = %s" % (name, s)], run

    # ----- declarations -----
    def gen_classes(self):
        self.classes["Node"] = ci = ClassInfo("Node")
        ci.fields = [("id", "Int", None, None), ("v", "Int", None, None), ("next", "?G", "nil", lambda: None)]
        n = self.r.randint(2, 3)
        for k in range(n):
            c = ClassInfo("K%d" % k)
            c.fields.append(("n", "Int", None, None))
            c.fields.append(("s", "Text", None, None))
            if self.chance(0.6):
                dv = self.r.randint(-5, 9)
                c.fields.append(("tag", "Int", str(dv), lambda dv=dv: dv))
            if self.chance(0.5):
                w = self.pick(WORDS)
                c.fields.append(("lbl", "Text", text_lit(w), lambda w=w: w))
            if self.chance(0.4):
                c.fields.append(("w", "Float", None, None))
            if self.chance(0.6):
                c.fields.append(("xs", "L:Int", "[]" if self.chance(0.5) else None, lambda: []))
            if k > 0 and self.chance(0.6):
                c.fields.append(("sub", "C:K%d" % (k - 1), None, None))
            self.r.shuffle(c.fields)
            c.shape = self.chance(0.7) or k == 0
            self.classes[c.name] = c

    def gen_methods(self, ci):
        lines = []
        selfv = lambda: Var("self", "C:" + ci.name, False, 0, borrowed=True)
        if ci.shape:
            m = Fn("area", [("self", "", "C:" + ci.name)], "Int")
            ci.methods["area"] = m
            ctx = Ctx(m, ci)
            ctx.scopes = [[selfv()]]
            s, f = self.e_int(ctx, 2)
            def area_body(env, f=f):
                raise Ret(f(env))
            m.body = area_body
            lines += ["  fn area() -> Int {", "    return %s" % s, "  }"]
        for j in range(self.r.randint(1, 2)):
            name = "m%d" % j
            ret = self.pick([None, "Int", "Text"])
            params = [("self", "", "C:" + ci.name)]
            plines = []
            for p in range(self.r.randint(0, 2)):
                pt = self.pick(["Int", "Text", "Int"])
                pn = "a%d" % p
                params.append((pn, "", pt))
                plines.append("%s: %s" % (pn, pt))
            m = Fn(name, params, ret)
            ctx = Ctx(m, ci)
            ctx.scopes = [[selfv()] + [Var(p, t, False, 0, borrowed=(t == "Text")) for p, _, t in params[1:]]]
            body, bf = self.fn_body(ctx, ret, 2)
            m.body = bf
            ci.methods[name] = m
            head = "  fn %s(%s)%s {" % (name, ", ".join(plines), (" -> " + ret) if ret else "")
            lines += [head] + ["  " + x for x in self.indent(body)] + ["  }"]
        return lines

    def fn_body(self, ctx, ret, d):
        n = max(1, int(self.r.randint(1, 5) * self.size))
        bl, bf, returned = self.block(ctx, n, d)
        ctx.scopes.append([])
        if ret is not None and not returned:
            s, f = self.e_move(ctx, ret, 3) if is_owned_ty(ret) else self.e_of(ctx, ret, 3)
            bl = bl + ["return %s" % s]
            ctx.scopes.pop()

            def run(env):
                bf(env)
                raise Ret(f(env))
            return bl, run
        ctx.scopes.pop()
        return bl, bf

    def gen_fns(self):
        out = []
        # risky functions: may trap inside; only called under try
        for k in range(self.r.randint(1, 2)):
            ret = self.pick(["Int", "Text"])
            # the list is sometimes taken: the call moves it, trap or not
            conv = self.pick(["", "take"])
            fn = Fn("risky%d" % k, [("a", "", "Int"), ("xs", conv, "L:Int")], ret)
            fn.risky = True
            kind = self.r.randint(0, 2)
            if kind == 0:
                body = ["let d = a - 3", "return %s" % ("100 / d" if ret == "Int" else "int_to_text(100 / d)")]

                def bf(env, ret=ret):
                    dv = env["a"] - 3
                    if dv == 0:
                        raise Trap(1, "division by zero")
                    q = abs(100) // abs(dv)
                    q = -q if dv < 0 else q
                    raise Ret(q if ret == "Int" else str(q))
            elif kind == 1:
                body = ["return %s" % ("xs[a]" if ret == "Int" else "int_to_text(xs[a])")]

                def bf(env, ret=ret):
                    a, xs = env["a"], env["xs"]
                    if a < 0 or a >= len(xs):
                        raise Trap(6, "multi index out of range")
                    raise Ret(xs[a] if ret == "Int" else str(xs[a]))
            else:
                body = ["let m: map<Text, Int> = map_new()", 'set(m, "k", a)', 'print_int(get(m, "k"))',
                        "let t = int_to_text(a)",
                        "return %s" % ("get(m, t)" if ret == "Int" else "int_to_text(get(m, t) + 1)")]

                def bf(env, ret=ret):
                    a = env["a"]
                    self.out.append(str(a))
                    if str(a) != "k":
                        raise Trap(7, "missing map key")
            fn.body = bf
            self.fns.append(fn)
            out += ["fn %s(a: Int, %sxs: multi Int) -> %s {" % (fn.name, conv + " " if conv else "", ret)] + self.indent(body) + ["}"]
        nf = max(1, int(self.r.randint(2, 5) * self.size))
        for k in range(nf):
            ret = self.pick([None, "Int", "Int", "Text", "Text"] + ["C:" + c for c in self.class_names()])
            params = []
            plines = []
            for p in range(self.r.randint(0, 3)):
                pt = self.pick(["Int", "Text", "Bool", "Float", "L:Int", "L:Text", "MTI", "U", "I", "G"]
                               + ["C:" + c for c in self.class_names()])
                conv = ""
                if is_owned_ty(pt) and pt != "I":
                    conv = self.pick(["", "", "take", "mut"]) if pt.startswith("C:") or pt.startswith("L:") else self.pick(["", "take"])
                pn = "p%d" % p
                params.append((pn, conv, pt))
                plines.append("%s%s: %s" % (conv + " " if conv else "", pn, type_site(tsrc(pt))))
            fn = Fn("f%d" % k, params, ret)
            ctx = Ctx(fn)
            ctx.scopes = [[Var(p, t, conv == "take", 0, borrowed=(conv != "take" and is_owned_ty(t)))
                           for p, conv, t in params]]
            for v, (_, conv, _) in zip(ctx.scopes[0], params):
                v.mut = conv == "mut"
            for v in ctx.scopes[0]:
                if v.borrowed and v.name in [p for p, c, _ in params if c == ""]:
                    v.frozen = 1  # a plain parameter is read, never changed
            self.fns.append(fn)
            body, bf = self.fn_body(ctx, ret, 2)
            fn.body = bf
            out += ["fn %s(%s)%s {" % (fn.name, ", ".join(plines), (" -> " + tsrc(ret)) if ret else "")]
            out += self.indent(body) + ["}"]
        return out

    def generate(self):
        self.gen_classes()
        lines = ["-- generated program", "interface Shape {", "  fn area() -> Int", "}",
                 "type Color = Red | Green | Blue",
                 "type Shp = Circ(r: Int) | Rect(w: Int, h: Int) | Lbl(t: Text) | Nada"]
        for cname, ci in self.classes.items():
            lines.append("class %s {" % cname)
            for (fname, fty, dsrc, _) in ci.fields:
                t = type_site("?Node" if fty == "?G" else tsrc(fty))
                lines.append("  %s: %s%s" % (fname, t, (" = " + dsrc) if dsrc else ""))
            if cname != "Node":
                lines += self.gen_methods(ci)
            lines.append("}")
        lines += PRELUDE
        lines += self.gen_fns()
        main = Fn("main", [], "Int")
        ctx = Ctx(main)
        n = max(3, int(self.r.randint(6, 14) * self.size))
        bl, bf, returned = self.block(ctx, n, 3)
        if self.gc:
            self.gc.out = self.out
            gsrc, grun = self.gc.build()
            lines += gsrc
            bl = ["print_int(gc_main())"] + bl
        lines += ["fn main() -> Int {"] + self.indent(bl) + (["  return 0"] if not returned else []) + ["}"]
        status = 0
        try:
            if self.gc:
                grun()
                self.out.append("0")
            bf({})
        except Trap:
            status = 1
        except Ret:
            pass
        src = "\n".join(lines) + "\n"
        return src, "".join(x + "\n" for x in self.out), status


# ----- collected classes with aliased references (--gc) -----

GC_CLASSES = """class GBox {
  n: Int
  words: multi Text
}
class GBag {
  id: Int
  cur: GBox
  items: multi GBox
  m: map<Text, GBox>
  words: multi Text
  peer: ?GBag
  fn total() -> Int {
    let n = 0
    for x in self.items {
      n = n + x.n + len(x.words)
    }
    return n + len(self.words)
  }
  fn grow(w: Text) {
    push(self.words, w)
  }
  fn churn(o: GBag) -> Int {
    let n = 0
    for w in self.cur.words {
      o.cur = GBox { n: 9, words: ["c" .. "h"] }
      n = n + len(w)
    }
    return n
  }
}""".split("\n")

# Each loops over a container inside its first collected argument while it
# changes, through its second, what may be that container or own it: the
# change traps with the borrow code (2) exactly when both name one object.
GC_FNS = """fn ga_cur(a: GBag, b: GBag) -> Int {
  let n = 0
  for w in a.cur.words {
    b.cur = GBox { n: 7, words: ["r" .. "s"] }
    n = n + len(w)
  }
  return n
}
fn ga_pop(a: GBag, b: GBag) -> Int {
  let n = 0
  for w in a.items[len(a.items) - 1].words {
    if len(b.items) > 1 {
      pop(b.items)
    }
    n = n + len(w)
  }
  return n
}
fn ga_map(a: GBag, b: GBag) -> Int {
  let n = 0
  for w in a.m["k"].words {
    set(b.m, "k", GBox { n: 5, words: ["q" .. "1"] })
    n = n + len(w)
  }
  return n
}
fn ga_mut(mut xs: multi Text, h: GBag) -> Int {
  let n = 0
  for w in h.cur.words {
    if len(xs) > 0 {
      pop(xs)
    }
    n = n + len(w)
  }
  return n
}
fn ga_mut2(mut xs: multi Text, h: GBag) -> Int {
  push(xs, "p" .. "q")
  return ga_mut(xs, h) + len(xs)
}""".split("\n")


def gbox(n, words):
    return Obj("GBox", {"n": n, "words": list(words)})


class GcSection:
    """The body of `gc_main`, a function of collected bags that main calls
    first, and its model. Drawn from its own random stream, so the rest of
    a seed's program is the program without --gc."""

    def __init__(self, seed, out):
        self.r = random.Random(seed * 7907 + 3)
        self.out = out
        self.k = 0
        self.peers = 0

    def word(self):
        self.k += 1
        return self.r.choice(WORDS), str(self.k % 10)

    def words_src(self, n):
        ws = [self.word() for _ in range(n)]
        return "[%s]" % ", ".join('"%s" .. "%s"' % w for w in ws), [a + b for a, b in ws]

    def box_src(self):
        n = self.r.randint(0, 9)
        s, ws = self.words_src(self.r.randint(0, 3))
        return "GBox { n: %d, words: %s }" % (n, s), (lambda: gbox(n, ws))

    def bag_lines(self, name, bid):
        cur, fcur = self.box_src()
        items = [self.box_src() for _ in range(self.r.randint(1, 3))]
        mk, fmk = self.box_src()
        ws, fws = self.words_src(self.r.randint(0, 2))
        lines = ["let %s = GBag { id: %d, cur: %s, items: [%s], m: {}, words: %s, peer: nil }"
                 % (name, bid, cur, ", ".join(s for s, _ in items), ws),
                 'set(%s.m, "k", %s)' % (name, mk)]

        def run(env):
            env[name] = Obj("GBag", {"id": bid, "cur": fcur(), "items": [f() for _, f in items],
                                     "m": {"k": fmk()}, "words": list(fws), "peer": None})
        return lines, run

    def caught(self, call, f):
        """A call that may trap, printed as its value or 100 + the trap code."""
        def run(env):
            try:
                v = f(env)
            except Trap as t:
                v = 100 + t.code
            self.out.append(str(v))
        return ["print_int(try %s catch (e) { 100 + e.code })" % call], run

    @staticmethod
    def loop_words(ws, body):
        n = 0
        for w in list(ws):
            body()
            n += len(w)
        return n

    def op(self, a, b):
        k = self.r.randint(0, 5)
        if k == 0:
            def f(env):
                x, y = env[a], env[b]
                if x is y and x.f["cur"].f["words"]:
                    raise Trap(2, "borrow")
                ws = x.f["cur"].f["words"]

                def body():
                    y.f["cur"] = gbox(7, ["rs"])
                return self.loop_words(ws, body)
            return self.caught("ga_cur(%s, %s)" % (a, b), f)
        if k == 1:
            def f(env):
                x, y = env[a], env[b]
                last = x.f["items"][-1]
                ws = last.f["words"]

                def body():
                    if len(y.f["items"]) > 1:
                        if y.f["items"][-1] is last:
                            raise Trap(2, "borrow")
                        y.f["items"].pop()
                return self.loop_words(ws, body)
            return self.caught("ga_pop(%s, %s)" % (a, b), f)
        if k == 2:
            def f(env):
                x, y = env[a], env[b]
                ws = x.f["m"]["k"].f["words"]
                if x is y and ws:
                    raise Trap(2, "borrow")

                def body():
                    y.f["m"]["k"] = gbox(5, ["q1"])
                return self.loop_words(ws, body)
            return self.caught("ga_map(%s, %s)" % (a, b), f)
        if k == 3:
            def f(env):
                x, y = env[a], env[b]
                ws = x.f["cur"].f["words"]
                if x is y and ws:
                    raise Trap(2, "borrow")

                def body():
                    y.f["cur"] = gbox(9, ["ch"])
                return self.loop_words(ws, body)
            return self.caught("%s.churn(%s)" % (a, b), f)
        # A `mut` argument inside one bag while the callee loops over a
        # list of the other: the same list when both name one bag.
        two = k == 5

        def f(env):
            x, y = env[a], env[b]
            xs = x.f["cur"].f["words"]
            extra = 0
            if two:
                xs.append("pq")
            hw = y.f["cur"].f["words"]
            if x is y and hw:
                raise Trap(2, "borrow")

            def body():
                if xs:
                    xs.pop()
            n = self.loop_words(hw, body)
            if two:
                extra = len(xs)
            return n + extra
        return self.caught("%s(%s.cur.words, %s)" % ("ga_mut2" if two else "ga_mut", a, b), f)

    def stmt(self, bags, local):
        a, b = self.r.choice(bags), self.r.choice(bags)
        k = self.r.randint(0, 9)
        if k <= 3:
            return self.op(a, b)
        if k == 4:
            s, fs = self.words_src(self.r.randint(0, 2))

            def run(env):
                env[a].f["words"] = list(fs)
            return ["%s.words = %s" % (a, s)], run
        if k == 5:
            s, f = self.box_src()

            def run(env):
                env[a].f["items"].append(f())
            return ["push(%s.items, %s)" % (a, s)], run
        if k == 6:
            w = "".join(self.word())

            def run(env):
                env[a].f["words"].append(w)
            return ['%s.grow("%s" .. "%s")' % (a, w[:-1], w[-1])], run
        if k == 7:
            def run(env):
                o = env[a].f
                self.out.append(",".join(o["words"]) + ";" + ",".join(o["cur"].f["words"]))
                self.out.append(str(sum(x.f["n"] + len(x.f["words"]) for x in o["items"]) + len(o["words"])))
            return ['print(join(%s.words, ",") .. ";" .. join(%s.cur.words, ","))' % (a, a),
                    "print_int(%s.total())" % a], run
        if k == 8:
            # A list of this frame as the `mut` argument: never shared.
            def f(env):
                hw = env[b].f["cur"].f["words"]
                xs = env[local]

                def body():
                    if xs:
                        xs.pop()
                return self.loop_words(hw, body)
            return self.caught("ga_mut(%s, %s)" % (local, b), f)

        # Through the peer link, narrowed: the same bag or another.
        def run(env):
            env[a].f["peer"] = env[b]
        self.peers += 1
        pn = "pr%d" % self.peers
        lines = ["%s.peer = %s" % (a, b), "let %s = %s.peer" % (pn, a), "if %s != nil {" % pn]
        sub, sf = self.op(pn, self.r.choice(bags))

        def run2(env):
            run(env)
            env[pn] = env[a].f["peer"]
            sf(env)
        return lines + ["  " + x for x in sub] + ["}"], run2

    def build(self):
        lines, runs = [], []
        bags = []
        for i in range(self.r.randint(1, 3)):
            name = "g%d" % i
            ls, f = self.bag_lines(name, i)
            lines += ls
            runs.append(f)
            bags.append(name)
        for i in range(self.r.randint(0, 2)):
            name = "al%d" % i
            src = self.r.choice(bags)
            lines.append("let %s = %s" % (name, src))
            runs.append(lambda env, n=name, s=src: env.__setitem__(n, env[s]))
            bags.append(name)
        s, ws = self.words_src(self.r.randint(0, 3))
        lines.append("let lw: multi Text = %s" % s)
        runs.append(lambda env: env.__setitem__("lw", list(ws)))
        for _ in range(self.r.randint(4, 10)):
            ls, f = self.stmt(bags, "lw")
            lines += ls
            runs.append(f)
        lines.append("print(join(lw, \",\"))")
        runs.append(lambda env: self.out.append(",".join(env["lw"])))
        src = GC_CLASSES + GC_FNS + ["fn gc_main() -> Int {"] + ["  " + x for x in lines] + ["  return 0", "}"]

        def run():
            env = {}
            for f in runs:
                f(env)
        return src, run

# Shapes that meet an open fault of the toolchain; the generator leaves them out
# unless told otherwise (--all), so that the fixed-seed run stays a guard for
# everything else. Each names its reproducer in the test's README. None is
# open now.
AVOID = set()

# The same for mutants: the shapes of a mutated site whose refusal is still
# missing, by the context the site stands in.
MUTANT_AVOID = set()


def in_constructor(before):
    """Whether the end of a line's text stands inside the braces of a
    constructor `Name { ... }`."""
    open_braces = []
    for i, ch in enumerate(before):
        if ch == "{":
            open_braces.append(bool(re.search(r"[A-Z][A-Za-z0-9]* $", before[:i])))
        elif ch == "}" and open_braces:
            open_braces.pop()
    return any(open_braces)


def open_mutant_shape(src, m, new):
    """The open fault a mutation at site m would meet, or None (also None for
    every shape once MUTANT_AVOID is cleared)."""
    if not m.group(1):
        return None
    before = unmark(src[src.rfind("\n", 0, m.start()) + 1:m.start()])
    after = unmark(src[m.end():src.find("\n", m.end())])
    shapes = []
    # A non-Text operand of `..` is taken for a text.
    if before.endswith(".. ") or after.startswith(" .."):
        shapes.append("concat")
    # An ordering or equality of Text against a scalar.
    if re.search(r"(<|>|<=|>=|==|!=) $", before) or re.match(r" (<|>|<=|>=|==|!=) ", after):
        shapes.append("order")
    # The values of a constructor nested in another are checked silently.
    # `-` of a non-number; a condition that is no Bool.
    if before.endswith("-"):
        shapes.append("negate")
    if re.search(r"\b(if|while|elif) $", before) or after.startswith(" {") and "while" in before:
        shapes.append("condition")
    if in_constructor(before):
        shapes.append("ctor-value")
    # An Int, Bool or Float where another of the three is declared: all
    # three are one scalar representation to the value-kind check.
    scalars = {"I", "F", "B"}
    new_kind = {"true": "B", "false": "B", "1": "I", "3": "I", "7": "I", "2.5": "F", "1.5": "F",
                "0.5": "F"}.get(new)
    if m.group(1) in scalars and new_kind in scalars:
        shapes.append("scalar")
    for sh in shapes:
        if sh in MUTANT_AVOID:
            return sh
    return None


RETURNED = object()
PLACE = re.compile(r"^[A-Za-z_][A-Za-z_0-9]*(\.[A-Za-z_][A-Za-z_0-9]*)*$")

PRELUDE = """fn wrap(i: Int, n: Int) -> Int {
  let r = i % n
  if r < 0 {
    r = r + n
  }
  return r
}
fn pos(i: Int) -> Int {
  return (i & 15) + 2
}
fn at(xs: multi Int, i: Int) -> Int {
  if len(xs) == 0 {
    return 0
  }
  return xs[wrap(i, len(xs))]
}
fn at_t(xs: multi Text, i: Int) -> Text {
  if len(xs) == 0 {
    return ""
  }
  return xs[wrap(i, len(xs))]
}
fn b2i(b: Bool) -> Int {
  if b {
    return 1
  }
  return 0
}
fn if_text(b: Bool) -> Text {
  if b {
    return "yes"
  }
  return "no"
}
fn mget(m: map<Text, Int>, k: Text) -> Int {
  if has(m, k) {
    return get(m, k)
  }
  return -1
}
fn cname(c: Color) -> Text {
  return switch c {
    case Red: "Red"
    case Green: "Green"
    case Blue: "Blue"
  }
}
fn ints() -> multi Int {
  let xs: multi Int = []
  return xs
}
fn texts() -> multi Text {
  let xs: multi Text = []
  return xs
}
fn mit() -> map<Int, Text> {
  let m: map<Int, Text> = {}
  return m
}
fn walk(n: Node, steps: Int) -> Int {
  let cur = n
  let i = 0
  let tot = 0
  while i < steps {
    tot = tot + cur.v
    let nx = cur.next
    if nx == nil {
      return tot
    }
    cur = nx
    i = i + 1
  }
  return tot
}""".split("\n")


def generate_marked(seed, size=1.0, gc=False):
    """The program of a seed with its mutation sites marked: the first of its
    attempts whose model run stays within the budget (texts that double in
    nested loops, call trees that grow with every level), so that every
    program runs in well under a second."""
    for attempt in range(100):
        try:
            return Gen(seed * 1000 + attempt if attempt else seed, size, gc).generate()
        except Budget:
            continue
    raise AssertionError("no program within the budget for seed %d" % seed)


def generate(seed, size=1.0, gc=False):
    """gc: the program also holds collected bags with aliased references,
    loops over their containers and changes through the aliases (GcSection),
    which main runs first; the rest is the program without it."""
    src, out, status = generate_marked(seed, size, gc)
    return unmark(src), out, status


def mutant(seed, size=1.0):
    """The seed's program with one site changed to another kind: a literal
    replaced by a literal of another type, or a written field or parameter
    type given a `?` or stripped of one. Returns (source, what changed at
    which line, expected output, expected status); the expectations are the
    unchanged program's, which a mutant that ksc accepts must still meet."""
    src, out, status = generate_marked(seed, size)
    r = random.Random(seed * 7919 + 17)
    choices = []
    for m in SITE_RE.finditer(src):
        if m.group(1):
            old = m.group(2)
            # A hole of an interpolation takes Int, Float and Text alike.
            hole = src[max(0, m.start() - 2):m.start()] == "${" and src[m.end():m.end() + 1] == "}"
            new = "true" if hole else r.choice(OTHER_KIND[m.group(1)])
        else:
            old = m.group(3)
            new = old[1:] if old.startswith("?") else "?" + old
        if not open_mutant_shape(src, m, new):
            choices.append((m, old, new))
    m, old, new = r.choice(choices)
    line = unmark(src[:m.start()]).count("\n") + 1
    text = unmark(src[:m.start()]) + new + unmark(src[m.end():])
    return text, "line %d: `%s` -> `%s`" % (line, old, new), out, status


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if a not in ("--mutant", "--gc")]
    seed = int(args[0]) if args else 1
    if "--mutant" in sys.argv:
        src, what, out, status = mutant(seed)
        sys.stderr.write("-- mutant: %s\n" % what)
    else:
        src, out, status = generate(seed, gc="--gc" in sys.argv)
    sys.argv[1:] = args
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w") as f:
            f.write(src)
    else:
        sys.stdout.write(src)
        sys.stdout.write("-- expected status %d\n" % status)
    sys.stdout.write(out)
