// Expression, switch, statement and call typing of whole files: each case is
// a source text and the diagnostics the checker reports for it, in the
// reported (sorted, de-duplicated) order.
#include <gtest/gtest.h>

#include "driver/road.h"

namespace {

// "CODE line:col message" per reported diagnostic.
std::vector<std::string> check(const std::string& src) {
  // A new collector for each call keeps the reports of one case out of the next one's result.
  Diag::Collector diag;
  // The call takes no argument, so what it resets lives outside this function and would outlast a
  // case. It runs before the parse so that each source starts from the same state, whatever order
  // the cases run in.
  Types::reset_using_rewrites();
  // The source is one in-memory file, given as a name and text pair. The parser reports into the
  // same collector as the checker, so a syntax slip in a case's text shows up as an unexpected
  // entry in the result.
  Main::ParsedList parsed = Main::parse_all(diag, {{"f.ks", src}});
  // The returned value is dropped because these cases compare reports alone; `let_types` below
  // keeps it to read the recorded types.
  Main::typecheck_all(diag, "f.ks", {}, parsed);
  std::vector<std::string> out;
  // The file name is left out since there is just one file. Lines and columns count from 1: for
  // `fn f() {\n  let a = 1 + 2.5\n}`, the `+` stands at column 13 of the second line, which gives
  // "KS-E201 2:13 " and then the message.
  for (const auto& d : diag.diagnostics())
    out.push_back(d.code + " " + std::to_string(d.site.line) + ":" + std::to_string(d.site.col) +
                  " " + d.message);
  // Nothing is sorted here. The entries keep the collector's order, so comparing whole vectors
  // also tests the order of the reports.
  return out;
}

// Cases are filled by position, so the order of the fields matters to every table below.
struct Case {
  // Printed when the case fails; it has no part in the check itself.
  const char* name;
  // A whole source file with its line breaks written as `\n`. Adding or removing one shifts the
  // line numbers expected in `diags`.
  const char* src;
  // The complete expected list, not a selection: one extra report fails the case just as a missing
  // one does. An empty list says that the source must be accepted without any report.
  std::vector<std::string> diags;
};

// Checks each case by itself through `check`, so a table may mix sources that declare the same
// names.
void run(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the source is
  // printed so that the reported columns can be read against it.
  for (const Case& c : cases) EXPECT_EQ(check(c.src), c.diags) << c.name << "\n" << c.src;
}

// A template with two `%s` marks, the operator first and the side second. It is filled by text
// search in `mix`, not by a printf call, so the order of the marks is what decides which value
// goes where.
const char* const kMix =
    "`%s` mixes Int and Float — there is no implicit conversion; wrap the %s side in "
    "`float(...)`, or `trunc(...)` the Float side to stay in Int";
// Builds the message for an operator with one Int and one Float operand. `side` names the operand
// that is the Int: `1 + 2.5` needs "left" and `2.5 + 1` needs "right".
std::string mix(const char* op, const char* side) {
  std::string m = kMix;
  // Takes the first mark. If the template lost a mark, `find` would return npos and `replace`
  // would throw std::out_of_range.
  m.replace(m.find("%s"), 2, op);
  // The same search now finds what was the second mark, since the first is gone. This holds even
  // for the operator `%`: the text after it is a backtick, so the inserted operator does not form
  // a new `%s`.
  m.replace(m.find("%s"), 2, side);
  return m;
}
// The checker's report of a name nothing binds.
std::string unknown(const char* name) {
  // Gives the message alone. The code and position come from the case, as in "KS-E204 9:11 " for a
  // use of `z` after the loop that bound it.
  return std::string("unknown name `") + name +
         "` — no local, parameter or variant of that name is in scope";
}
// The tail of a message, starting with a space. A case puts the code, the position and the quoted
// expression before it, as in "KS-E211 2:15 `b`". The `?T` is literal text and is not replaced by
// the actual type. Being a std::string, it can be joined to a literal with `+`.
const std::string kE211 =
    " is possibly nil (`?T`) and is used where a plain value is required — narrow it first "
    "(`if x != nil { ... }`)";
// Used where a field or an index goes through a possibly nil value, such as `p.ok` or `xs[0]`,
// while the text above is for using the value itself. It is joined to a case's prefix in the same
// way.
const std::string kE213 = " is possibly nil (`?T`) — check it against `nil` before reaching through it";

// Sources with several statements also test what must stay silent. Of the five shifts, 64 and -1
// are reported at the count, while -0, 63 and the non-literal `x << x` are not. `p != nil and
// p.ok` passes because the left test narrows the right operand, but the reverse order is reported.
// `X == Z` is reported while both are variants; after `let X = 1` the local hides the variant and
// the same comparison draws no report.
TEST(TypesCheck, Operators) {
  run({
      {"int plus float", "fn f() {\n  let a = 1 + 2.5\n}\n",
       {"KS-E201 2:13 " + mix("+", "left")}},
      {"float plus int", "fn f() {\n  let a = 2.5 + 1\n}\n",
       {"KS-E201 2:15 " + mix("+", "right")}},
      {"not-equal mix", "fn f(x: Int) {\n  let a = x != 2.5\n}\n",
       {"KS-E201 2:13 " + mix("!=", "left")}},
      {"timestamp is integer world, but not Int for bitwise",
       "fn f(t: Timestamp) {\n  let a = t + 1\n  let b = t & 1\n}\n",
       {"KS-E201 3:11 `&` operand must be `Int`, got `Timestamp` -- bitwise is Int-only"}},
      {"remainder mix keeps only the mix report", "fn f(x: Int) {\n  let a = x % 2.5\n}\n",
       {"KS-E201 2:13 " + mix("%", "left")}},
      {"float remainder", "fn f(x: Float) {\n  let a = x % 2.5\n}\n",
       {"KS-E201 2:13 `%` has no Float meaning — integer remainder is not IEEE remainder, and "
        "this language has no `fmod`; `trunc(...)` first if integer remainder is what you want"}},
      {"text plus int", "fn f() {\n  let a = 'a' + 1\n}\n",
       {"KS-E201 2:15 `+` is arithmetic and never joins text — use `..` to concatenate"}},
      {"shift counts",
       "fn f(x: Int) {\n  let a = x << 64\n  let b = x >> -1\n  let c = x << -0\n"
       "  let d = x << x\n  let e = x << 63\n}\n",
       {"KS-E223 2:16 shift count is out of range 0..63 for `<<`",
        "KS-E223 3:16 shift count is out of range 0..63 for `>>`"}},
      {"not on a nullable bool, then narrowed",
       "fn f(b: ?Bool) {\n  let a = not b\n  if b != nil {\n    let c = not b\n  }\n}\n",
       {"KS-E211 2:15 `b`" + kE211}},
      {"not on an int", "fn f(n: Int) {\n  let a = not n\n}\n",
       {"KS-E201 2:15 `not` operand must be `Bool`, got `Int` -- no truthiness in this language"}},
      {"and narrows its right operand only",
       "class P { ok: Bool }\nfn f(p: ?P) {\n  let a = p != nil and p.ok\n"
       "  let b = p.ok and p != nil\n}\n",
       {"KS-E213 4:11 `p`" + kE213}},
      {"or operand types", "fn f(n: Int, b: ?Bool) {\n  let a = n or b\n}\n",
       {"KS-E201 2:11 `or` operand must be `Bool`, got `Int` -- no truthiness in this language",
        "KS-E211 2:16 `b`" + kE211}},
      {"variants of different unions",
       "type A = X | Y\ntype B = Z | W\nfn f() {\n  let a = X == Z\n  let X = 1\n"
       "  let b = X == Z\n}\n",
       {"KS-E201 4:13 cannot compare `A` with `B` — values of different unions never compare "
        "equal (their tags merely share a representation)"}},
      {"ordering a nullable", "fn f(x: ?Int) {\n  let a = x < 1\n  let b = nil < 1\n}\n",
       {"KS-E211 2:11 `x`" + kE211, "KS-E211 3:11 `nil`" + kE211}},
      {"interpolation of a nullable", "fn f(x: ?Int) {\n  let a = 'v=${x}'\n}\n",
       {"KS-E211 2:16 `x`" + kE211}},
  });
}

// In `U { age: 3 }` only `name` is missing: a backlink, a nullable field and a field with a
// default may be left out. An unknown field is reported at its dot, so `p.y` gives column 12, and
// a wrong value at the value itself. An unknown type is placed at its name in a constructor but at
// the keyword in an insert. `delete` accepts a plain `R` from a parameter or a call, and refuses
// the nullable `?R` and the literal 3.
TEST(TypesCheck, FieldsAndConstructors) {
  run({
      {"unknown field", "class P { x: Int }\nfn f(p: P) {\n  let a = p.y\n}\n",
       {"KS-E202 3:12 unknown field `y` on `P`"}},
      {"field through a ref", "class P { x: Int }\nclass Q { p: ref P }\nfn f(q: Q) {\n"
       "  let a = q.p.z\n}\n",
       {"KS-E202 4:14 unknown field `z` on `P`"}},
      {"index through a nullable", "fn f(xs: ?multi Int) {\n  let a = xs[0]\n}\n",
       {"KS-E213 2:11 `xs`" + kE213}},
      {"missing fields, optional ones skipped",
       "class U {\n  name: Text\n  posts: backlink P.owner\n  nick: ?Text\n  n: Int = 0\n  age: Int\n}\n"
       "class P { owner: ref U }\nfn f() {\n  let u = U { age: 3 }\n}\n",
       {"KS-E206 10:11 missing field `name` in constructor of `U`"}},
      {"unknown constructor and insert",
       "fn f() {\n  let a = Nope { x: 1 }\n  insert Gone { y: 2 }\n}\n",
       {"KS-E207 2:11 unknown type `Nope` in constructor",
        "KS-E207 3:3 unknown type `Gone` in insert"}},
      {"insert missing field", "class R { a: Int\n  b: Int }\nfn f() {\n  insert R { a: 1 }\n}\n",
       {"KS-E206 4:3 missing field `b` in insert of `R`"}},
      {"field value of another representation",
       "class U {\n  name: Text\n  tags: multi Text\n  n: Int\n}\n"
       "fn f(xs: multi Int) {\n  let u = U { name: 5, tags: xs, n: 2 }\n}\n",
       {"KS-E201 7:21 field `name` of `U` expects `Text`, got `Int`",
        "KS-E201 7:30 field `tags` of `U` expects `multi Text`, got `multi Int`"}},
      {"delete", "class R { x: Int }\nfn g() -> R {\n  return R { x: 1 }\n}\n"
       "fn f(r: ?R, s: R) {\n  delete r\n  delete g()\n  delete s\n  delete 3\n}\n",
       {"KS-E250 6:3 `delete` takes a table-row value", "KS-E250 9:3 `delete` takes a table-row value"}},
  });
}

// A navigation query may start from a backlink or from a call returning `multi P`; `[n]` is
// refused because its items are Int. The report for `p.n + 1.5` shows that the row type reaches
// the `where` clause. In the second `try`, `e.msg` agrees with the Text of `g()`, so it draws no
// report. The first element sets a list's type, so `[1, 'x']` is reported at `'x'`, while `a +
// 1.5` on the empty list adds no report of its own.
TEST(TypesCheck, QueriesListsTry) {
  run({
      {"query over a name that is no class", "fn f() {\n  let q = from x in Nope select x\n}\n",
       {"KS-E250 2:11 `from x in Nope`: `Nope` is not a declared table class"}},
      {"navigation source",
       "@table class U { posts: backlink P.owner }\n@table(index: [owner]) class P { owner: ref U\n"
       "  n: Int }\nfn all() -> multi P {\n  return []\n}\n"
       "fn f(u: U, n: Int) {\n  let a = from p in u.posts where p.n + 1.5 > 0 select p\n"
       "  let b = from p in all() select p.n\n  let c = from p in [n] select p\n}\n",
       {"KS-E201 8:39 " + mix("+", "left"),
        "KS-E250 10:11 query navigation source must be a `backlink`/`multi` of a table class"}},
      {"group clauses", "class R { k: Int }\nclass H { rs: multi R }\nfn f(h: H) {\n"
       "  let a = from x in R group x by x.k into g select g\n"
       "  let b = from x in h.rs group x by x.k into g select g\n}\n",
       {"KS-E250 4:11 group-by aggregation is not supported yet",
        "KS-E250 5:11 group-by on a navigation query is not supported yet"}},
      {"try arms", "fn g() -> Text {\n  return 'a'\n}\nfn f() {\n  let a = try g() catch (e) 0\n"
       "  let b = try g() catch (e) e.msg\n}\n",
       {"KS-E201 5:29 the `catch` arm yields `Int`, but the `try` arm yields `Text` — both arms "
        "of a `try` expression must have one type"}},
      {"empty and mixed lists: a later element of another kind than the first is refused",
       "fn f() {\n  let a = []\n  let b = [1, 'x']\n  let c = a + 1.5\n}\n",
       {"KS-E201 3:15 an element of this list expects `Int`, got `Text`"}},
  });
}

// Many of these cases follow which names and narrowings survive a block. A `let` inside an `if`
// without `else` stays known afterwards, but an empty `else` drops it, and so does a `while`. A
// `do` body keeps its names for the code after the loop, yet the condition cannot see them: `w` is
// unknown at 4:11 and a Float at 5:13. A nil test narrows the rest of the function when its branch
// returns, and not when it merely prints. Storing nil gives KS-E212, while returning it from an
// Int function gives KS-E211.
TEST(TypesCheck, Statements) {
  run({
      {"let with a plain type and nil", "fn f() {\n  let x: Int = nil\n}\n",
       {"KS-E212 2:16 `nil` cannot be stored in `x: Int` — the target is not nullable; declare "
        "it `?T` or narrow the value first"}},
      {"let of a nullable into a plain type", "fn f(y: ?Int) {\n  let x: Int = y\n}\n",
       {"KS-E212 2:16 `y` cannot be stored in `x: Int` — the target is not nullable; declare it "
        "`?T` or narrow the value first"}},
      {"pub(read) fields",
       "class C {\n  pub(read) n: Int\n  fn bump() {\n    self.n = 1\n  }\n}\n"
       "class D {\n  fn poke(c: C) {\n    c.n = 3\n  }\n}\nfn f(c: C) {\n  c.n = 2\n}\n",
       {"KS-E219 9:6 field `n` of class `C` is pub(read) — readable anywhere, writable only "
        "inside `C`",
        "KS-E219 13:4 field `n` of class `C` is pub(read) — readable anywhere, writable only "
        "inside `C`"}},
      {"assignment of nil", "class C { n: Int }\nfn f(c: C, x: Int) {\n  c.n = nil\n  x = nil\n}\n",
       {"KS-E212 3:9 `nil` cannot be stored in field `n` (`Int`) — the target is not nullable; "
        "declare it `?T` or narrow the value first",
        "KS-E212 4:7 `nil` cannot be stored in `x` (`Int`) — the target is not nullable; declare "
        "it `?T` or narrow the value first"}},
      {"return nil from an Int function", "fn f() -> Int {\n  return nil\n}\n",
       {"KS-E211 2:10 `nil`" + kE211}},
      {"early return narrows", "fn f(x: ?Int) {\n  if x == nil {\n    return\n  }\n  let a = x + 1\n}\n",
       {}},
      {"no early return, no narrowing",
       "fn f(x: ?Int) {\n  if x == nil {\n    print('n')\n  }\n  let a = x + 1\n}\n",
       {"KS-E211 5:11 `x`" + kE211}},
      {"then-names restored after an if without else",
       "fn f(x: ?Int) {\n  if x != nil {\n    let a = x + 1\n  }\n  let b = x + 1\n}\n",
       {"KS-E211 5:11 `x`" + kE211}},
      {"else branch narrowed by else-names",
       "fn f(x: ?Int) {\n  if x == nil {\n    print('n')\n  } else {\n    let a = x + 1\n  }\n}\n",
       {}},
      {"let in if stays, in while not",
       "fn f(c: Bool) {\n  if c {\n    let y = 1.5\n  }\n  let a = y + 1\n  while c {\n"
       "    let z = 1.5\n  }\n  let b = z + 1\n}\n",
       {"KS-E201 5:13 " + mix("+", "right"), "KS-E204 9:11 " + unknown("z")}},
      {"empty else drops then-branch names",
       "fn f(c: Bool) {\n  if c {\n    let y = 1.5\n  } else {\n  }\n  let a = y + 1\n}\n",
       {"KS-E204 6:11 " + unknown("y")}},
      {"for bindings",
       "fn f(xs: multi Float, m: map<Text, Float>, n: ?multi Int) {\n  for k, v in m {\n"
       "    let a = v + 1\n  }\n  for x in m {\n    let b = x + 1\n  }\n  for i, j in xs {\n"
       "    let c = j + 1\n  }\n  for y in xs {\n    let d = y + 1\n  }\n  for z in n {\n  }\n}\n",
       {"KS-E201 3:15 " + mix("+", "right"),
        "KS-E201 6:13 `+` operand must be a number, got `map` -- arithmetic takes Int or Float; "
        "convert the value first",
        "KS-E201 12:15 " + mix("+", "right"), "KS-E211 14:12 `n`" + kE211}},
      {"do loop checks its condition first",
       "fn f() {\n  do {\n    let w = 1.5\n  } while w + 1 > 0\n  let e = w + 1\n}\n",
       {"KS-E204 4:11 " + unknown("w"), "KS-E201 5:13 " + mix("+", "right")}},
      {"a parameter named self",
       "class C {\n  fn m(self: Float) {\n    let a = self + 1\n    let b = self.nope\n  }\n}\n",
       {"KS-E201 3:18 " + mix("+", "right"), "KS-E202 4:17 unknown field `nope` on `C`"}},
      {"let of another representation", "fn f() {\n  let t: Text = 5\n}\n",
       {"KS-E201 2:17 `t` expects `Text`, got `Int`"}},
  });
}

// A union switch must name each variant or have a `default`, which counts wherever it stands; a
// `case` after it adds the warning KS-W203. A nullable subject makes the variant pattern itself an
// error. Payload names take the declared field types in order, so `r + 1` mixes Float and Int
// while `n + 1` passes. The first arm sets the type of a switch value: after `1`, the arm `'two'`
// is reported, and so is one that returns. A local `A` hides the variant, which makes the second
// `case A` a plain Int value.
TEST(TypesCheck, Switches) {
  run({
      {"not exhaustive",
       "type S = A | B | C\nfn f(s: S) {\n  switch s {\n    case A: print('a')\n    case B: print('b')\n  }\n}\n",
       {"KS-E208 3:10 switch over `S` has no `default` arm and does not cover: C"}},
      {"default anywhere covers",
       "type S = A | B | C\nfn f(s: S) {\n  switch s {\n    case A: print('a')\n    default: print('d')\n  }\n}\n",
       {}},
      {"default first",
       "fn f(x: Int) {\n  switch x {\n    default: print('d')\n    case 1: print('1')\n    case 2: print('2')\n  }\n}\n",
       {"KS-W203 3:5 `default` is not the last arm -- a `case` written after it still matches "
        "(this compiler evaluates `default` last regardless of source position), which reads as "
        "dead code"}},
      {"patterns",
       "type S = Circle(r: Float) | Rect(w: Float, h: Float, d: Float)\nfn f(s: S) {\n"
       "  switch s {\n    case Rect(a, b): print('r')\n    case Circle(1): print('c')\n"
       "    case Circle(r), Rect(a, b, c): print('x')\n    case Nope: print('n')\n"
       "    case 3: print('3')\n    default: print('d')\n  }\n}\n",
       {"KS-E203 4:14 pattern for `Rect` binds 2 payload field(s), but `Rect` declares 3",
        "KS-E203 5:16 pattern for `Circle` must bind plain names — payload fields are bound "
        "positionally, never matched by value",
        "KS-E203 6:16 a payload-binding pattern (`Circle(...)`) must be its arm's only value",
        "KS-E203 6:25 a payload-binding pattern (`Rect(...)`) must be its arm's only value",
        "KS-E201 7:10 `Nope` is not a variant of union `S`",
        "KS-E201 8:10 switch over union `S` matches variants — this case value is not one"}},
      {"payload bindings",
       "type S = Circle(r: Float) | Sq(n: Int)\nfn f(s: S) -> Int {\n  switch s {\n"
       "    case Circle(r): return r + 1\n    case Sq(n): return n + 1\n  }\n  return 0\n}\n",
       {"KS-E201 4:30 " + mix("+", "right")}},
      {"nullable union subject",
       "type S = A | B\nfn f(s: ?S) {\n  switch s {\n    case A: print('a')\n  }\n}\n",
       {"KS-E208 3:10 switch over `?S` has no `default` arm",
        "KS-E201 4:10 `A` can never match here — the subject is `?S`, which may be nil and is "
        "not narrowed by `switch`; handle the nil case first (forced `?T` handling arrives with "
        "Task 6)"}},
      {"case values against a scalar subject",
       "type S = A | B\nfn f(x: Int) {\n  switch x {\n    case 'one': print('1')\n"
       "    case 2.5: print('2')\n    case A: print('a')\n    default: print('d')\n  }\n"
       "  let A = 3\n  switch x {\n    case A: print('a')\n    default: print('d')\n  }\n}\n",
       {"KS-E201 4:10 switch case value has type `Text`, but the switch subject has type `Int`",
        "KS-E201 5:10 switch case value has type `Float`, but the switch subject has type `Int`",
        "KS-E201 6:10 `A` is a variant of union `S`, but the switch subject has type `Int`"}},
      {"switch without default over an int", "fn f(x: Int) {\n  switch x {\n    case 1: print('1')\n  }\n}\n",
       {"KS-E208 2:10 switch over `Int` has no `default` arm"}},
      {"arm values",
       "fn f(x: Int) -> Int {\n  let a = switch x {\n    case 1: 1\n    case 2: 'two'\n"
       "    default: return 0\n  }\n  return 0\n}\n",
       {"KS-E201 4:13 switch arm yields `Text`, but the switch's type is `Int` (from an earlier "
        "arm)",
        "KS-E201 5:14 switch arm yields `void`, but the switch's type is `Int` (from an earlier "
        "arm)"}},
      {"an arm yielding a call result agrees with a literal",
       "fn g() -> Int {\n  return 1\n}\nfn f(x: Int) {\n  let a = switch x {\n    case 1: 1\n"
       "    default: g()\n  }\n}\n",
       {}},
  });
}

// A nil literal passed to a plain parameter gives KS-E212, but a nullable variable gives KS-E211;
// both fit the `?Int` parameter. The interface check applies to an argument and to a typed `let`
// alike. A wrong count stops further argument reports for `push(1, 2, 3)`: the first argument is
// no list, yet the count alone is reported. The last case passes three arguments to a program
// function named `send`, and the two-argument rule of the builtin does not apply.
TEST(TypesCheck, Calls) {
  run({
      {"nil arguments",
       "fn g(a: ?Int, b: Int) {\n}\nfn f(x: ?Int) {\n  g(nil, nil)\n  g(x, x)\n}\n",
       {"KS-E212 4:10 `nil` cannot be stored in parameter `b` — the target is not nullable; "
        "declare it `?T` or narrow the value first",
        "KS-E211 5:8 `x`" + kE211}},
      {"argument of another representation",
       "fn g(t: Text) {\n}\nclass C {\n  fn m(n: multi Text) {\n  }\n}\nfn f(c: C) {\n  g(5)\n  c.m([1])\n}\n",
       {"KS-E201 8:5 parameter `t` of `g` expects `Text`, got `Int`",
        "KS-E201 9:7 parameter `n` of `m` expects `multi Text`, got `multi Int`"}},
      {"interface boundary",
       "interface Shape {\n  fn area() -> Float\n}\nclass Sq {\n  fn side() -> Float {\n"
       "    return 1.0\n  }\n}\nfn g(s: Shape) {\n}\nfn f(q: Sq) {\n  g(q)\n  let s: Shape = q\n}\n",
       {"KS-E205 12:5 `Sq` does not satisfy interface `Shape`: no matching instance method `area`",
        "KS-E205 13:18 `Sq` does not satisfy interface `Shape`: no matching instance method "
        "`area`"}},
      {"variant arity", "type S = Circle(r: Float) | E\nfn f() {\n  let a = Circle(1.0, 2.0)\n"
       "  let b = fs.read_all('x')\n}\n",
       {"KS-E203 3:17 variant `Circle` of `S` takes 1 payload argument(s), given 2",
        "KS-E203 4:13 `fs.read_all` takes 2 argument(s), given 1"}},
      {"builtins", "fn f(x: Float, xs: multi Text) {\n  let a = substr('abc', x, 1)\n"
       "  push(1, 2, 3)\n  let n = len(5)\n  push(xs, 4)\n}\n",
       {"KS-E209 2:25 builtin `substr` expects Int, got `Float`",
        "KS-E209 3:7 builtin `push` takes 2 argument(s), given 3",
        "KS-E201 4:15 builtin `len` needs a text, a `multi` or a `map`, got `Int`",
        "KS-E201 5:12 the element of builtin `push` expects `Text`, got `Int`"}},
      {"a program function named send wins",
       "fn send(a: Int, b: Int, c: Int) {\n}\nfn f() {\n  send(1, 2, 3)\n}\n", {}},
  });
}

// The type of `call` comes from the classes whose `receive` takes the address's message type. With
// one such class returning Int, adding 1.5 to the reply is reported as an Int and Float mix, and
// two classes with different returns are an error. The valid `send` and `spawn Good` lines stand
// among wrong ones to show that they draw no report. A `spawn` of an undeclared class gets the
// constructor's KS-E207 and not KS-E221.
TEST(TypesCheck, Actors) {
  run({
      {"send arity and address",
       "class Ping { n: Int }\nclass W {\n  fn receive(m: Ping) {\n  }\n}\n"
       "fn f(a: actor Ping, x: Int) {\n  send(a, Ping { n: 1 }, 3)\n  send(x, Ping { n: 1 })\n"
       "  send(a, W { })\n  send(a, Ping { n: 1 })\n}\n",
       {"KS-E203 7:7 `send` takes 2 arguments (address, message), given 3",
        "KS-E201 8:8 `send`'s first argument must be an `actor M` address",
        "KS-E201 9:11 this actor receives `Ping` — the message is a `W`"}},
      {"call replies differ",
       "class Msg { n: Int }\nclass A {\n  fn receive(m: Msg) -> Int {\n    return 1\n  }\n}\n"
       "class B {\n  fn receive(m: Msg) -> Bool {\n    return true\n  }\n}\n"
       "fn f(a: actor Msg) {\n  let r = call(a, Msg { n: 1 })\n}\n",
       {"KS-E226 13:15 `call` on `actor Msg` needs one reply type, but `B` and `A` declare "
        "different `receive` returns"}},
      {"call without a reply, and a text reply",
       "class Msg { n: Int }\nclass Note { n: Int }\nclass A {\n  fn receive(m: Msg) {\n  }\n}\n"
       "class B {\n  fn receive(m: Note) -> Text {\n    return 'x'\n  }\n}\n"
       "fn f(a: actor Msg, b: actor Note) {\n  let r = call(a, Msg { n: 1 })\n"
       "  let s = call(b, Note { n: 1 })\n}\n",
       {"KS-E226 13:15 `call` needs a reply: `A`'s `receive(msg: Msg)` declares no return type — "
        "use `send`",
        "KS-E226 14:15 `call`'s reply type `Text` is not a copyable scalar — v1 replies are "
        "scalars (Int, Bool, Float, an actor address, ...)"}},
      {"call reply is typed",
       "class Msg { n: Int }\nclass A {\n  fn receive(m: Msg) -> Int {\n    return 1\n  }\n}\n"
       "fn f(a: actor Msg) {\n  let r = call(a, Msg { n: 1 }) + 1.5\n}\n",
       {"KS-E201 8:33 " + mix("+", "left")}},
      {"spawn reasons",
       "class Msg { n: Int }\nclass N {\n  n: Int\n}\nclass Two {\n  fn receive(a: Msg, b: Msg) {\n  }\n}\n"
       "class Opt {\n  fn receive(m: ?Msg) {\n  }\n}\nclass Odd {\n  fn receive(m: Int) {\n  }\n}\n"
       "class Good {\n  fn receive(m: Msg) {\n  }\n}\n"
       "fn f() {\n  let a = spawn N { n: 1 }\n  let b = spawn Two { }\n  let c = spawn Opt { }\n"
       "  let d = spawn Odd { }\n  let e = spawn Good { }\n  let g = spawn Nope { }\n"
       "  send(e, Msg { n: 1 })\n}\n",
       {"KS-E221 22:11 `spawn N { ... }`: `N` has no `receive` method — an actor is a class "
        "with `fn receive(msg: M)` where M is a class, record, or union",
        "KS-E221 23:11 `spawn Two { ... }`: its `receive` must take exactly one parameter — an "
        "actor is a class with `fn receive(msg: M)` where M is a class, record, or union",
        "KS-E221 24:11 `spawn Opt { ... }`: receive's parameter must be a plain class, record, or "
        "union type — an actor is a class with `fn receive(msg: M)` where M is a class, record, "
        "or union",
        "KS-E221 25:11 `spawn Odd { ... }`: receive's message type `Int` is not a declared class, "
        "record, or union — an actor is a class with `fn receive(msg: M)` where M is a class, "
        "record, or union",
        "KS-E207 27:11 unknown type `Nope` in constructor"}},
  });
}

}  // namespace

namespace {

// "line:col label" of the checker's recorded type of every expression that
// starts a `let` value, in source order ("?" where it could not tell).
std::vector<std::string> let_types(const std::string& src) {
  // The reports are collected but not looked at, so a source with errors, such as the call of
  // `nope()`, still yields its list of types.
  Diag::Collector diag;
  Types::reset_using_rewrites();
  Main::ParsedList parsed = Main::parse_all(diag, {{"f.ks", src}});
  // The result is kept here because it owns the recorded types; the reference taken below points
  // into it, so it must live until the loop ends.
  Main::Checked k = Main::typecheck_all(diag, "f.ks", {}, parsed);
  std::vector<std::string> out;
  // Index 0 is the one file parsed above, and it must match `parsed[0]`, whose expressions are
  // looked up in this table.
  const Types::ExprTypes& types = k.types.at(0);
  for (const Ast::Decl& d : parsed[0].second.decls) {
    // Skips classes and other declarations, since `d.fn` is read for functions only. Methods
    // inside a class are therefore not listed.
    if (d.kind != Ast::DeclKind::Fn) continue;
    // Walks the top level of the body and does not enter nested blocks, so a `let` inside an `if`
    // or a loop gives no entry.
    for (const Ast::Stmt* s : d.fn->body) {
      if (s->kind != Ast::StmtKind::Let) continue;
      // Types are found by the expression's id. The result is null when the checker recorded none,
      // so it is tested before it is read.
      const Types::Typ* t = types.of(s->let.value->id);
      // An entry is the line on which the value starts, a space and the label, such as "5 Float".
      // Keeping one `let` per line makes the entries easy to tell apart.
      out.push_back(std::to_string(s->let.value->pos.line) + " " +
                    (t ? Types::typ_label(*t) : "?"));
    }
  }
  return out;
}

// Looks at the types the checker stores rather than at its reports, which would not show a wrong
// type that happens to cause no error.
TEST(TypesCheck, RecordedTypes) {
  // This local type hides the `Case` used by `run`, whose expected list holds reports instead of
  // types.
  struct Case {
    const char* src;
    // One entry for each top-level `let`, in source order; `?` marks a value without a recorded
    // type.
    std::vector<std::string> want;
  };
  // In the first source the types build on one another: `a` is Float, so both arms of the switch
  // agree and `b` is Float. The label of `c` says just "multi", without its element type, so
  // `c[0]` is there to show that the element is known to be Text.
  const Case cases[] = {
      // Nested operators, switches and queries have the type their values have.
      {"class I {\n  label: Text\n}\nfn f(f: Float, v: multi I, k: Int) {\n"
       "  let a = (f * 2.0) + 1.0\n  let b = switch k { case 1: 1.5; default: a }\n"
       "  let c = from q in (v) select q.label\n  let d = c[0]\n  let e = -k\n}\n",
       {"5 Float", "6 Float", "7 multi", "8 Text", "9 Int"}},
      // A call of an unknown name and `{}` have no type of their own; a bare
      // `nil` bound by `let` has the type of its local, a possibly nil Int.
      {"fn f() {\n  let a = nope()\n  let b = nil\n  let c = {}\n  let d = [1]\n}\n",
       {"2 ?", "3 ?Int", "4 ?", "5 multi"}},
  };
  // The sources are told apart by their text in a failure, as these cases carry no name.
  for (const Case& c : cases) EXPECT_EQ(let_types(c.src), c.want) << c.src;
}

}  // namespace
