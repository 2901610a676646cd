// Collector inference: cycle reasons, escape demands, the rounds with the
// ownership pass, the dump text, and deep class chains.
#include <gtest/gtest.h>

#include <string>

#include "diag/diag.h"
#include "dump/dump.h"
#include "gcinfer/gcinfer.h"
#include "lexer/lexer.h"
#include "owner/owner.h"
#include "parser/parser.h"
#include "types/types.h"

namespace {

// A parsed tree with the symbols collected from it; the inference and ownership passes need both.
struct Program {
  Ast::Program prog;
  Types::SymbolEnv env;
};

// Runs source text through lexer, parser and declaration collection. The error check comes before
// declarations are collected, so it covers lexing and parsing only.
Program declare(const std::string& src) {
  Diag::Collector d;
  Program p;
  p.prog = Parser::parse(d, "t.ks", Lexer::tokenize(d, "t.ks", src));
  EXPECT_FALSE(d.has_error()) << src;
  p.env = Types::with_builtin_records(Types::collect_declarations("t.ks", p.prog, d));
  return p;
}

// One line per diagnostic, in the collector's order. The file name is left out because every
// source here is t.ks.
std::string diags_of(const Diag::Collector& d) {
  std::string out;
  for (const Diag::Diagnostic& x : d.diagnostics())
    out += x.code + " " + std::to_string(x.site.line) + ":" + std::to_string(x.site.col) + " " +
           x.message + "\n";
  return out;
}

// The built-in records, always present in the dump.
#define ERR "Error      owned\n"
// The dump is sorted by class name, so each built-in row is its own macro and a case can splice
// its classes between them: N falls after Error and before Proc. Names are padded to ten columns
// plus a space.
#define PROC "Proc       owned\n"
#define STAT "Stat       owned\n"
#define TPARTS "TimeParts  owned\n"

// A source with the whole dump expected after inference and the diagnostics expected from the
// ownership pass; an empty owner_diags means that pass reports nothing.
struct Case {
  const char* name;
  const char* src;
  const char* gc_dump;
  const char* owner_diags;  // the pass after inference
};

// A class ends up collected for one of two reasons: its owning fields lead back to itself, or the
// ownership rules demand it because a borrowed value escapes. Classes on one cycle show the same
// reason text, so Leaf and Tree both print the path that starts at Leaf.
const Case cases[] = {
    {"no classes: only the built-in records", "fn main() {\n}\n", ERR PROC STAT TPARTS, ""},
    {"two classes on a cycle through a nullable field",
     "class A {\n  b: B\n}\nclass B {\n  a: ?A\n}\n",
     "A          gc     (cycle A -> B -> A)\nB          gc     (cycle A -> B -> A)\n" ERR PROC STAT
         TPARTS,
     ""},
    {"a self-cycle through a nullable field", "class N {\n  next: ?N\n}\n",
     ERR "N          gc     (cycle N -> N)\n" PROC STAT TPARTS, ""},
    {"ref, backlink and actor fields own nothing",
     "class P {\n  q: ref Q\n  m: actor Q\n}\nclass Q {\n  p: ref P\n  ps: backlink P.q\n}\n",
     ERR "P          owned\n" PROC "Q          owned\n" STAT TPARTS, ""},
    {"a cycle through a multi and a map value",
     "class Tree {\n  kids: multi Leaf\n}\nclass Leaf {\n  up: map<Int, Tree>\n}\n",
     ERR "Leaf       gc     (cycle Leaf -> Tree -> Leaf)\n" PROC STAT TPARTS
         "Tree       gc     (cycle Leaf -> Tree -> Leaf)\n",
     ""},
    {"a returned borrowed parameter demands its class; the program then checks",
     "class Node {\n  n: Int\n}\nfn pick(a: Node) -> Node {\n  return a\n}\n",
     ERR "Node       gc     (alias escape (demand))\n" PROC STAT TPARTS, ""},
    {"a field moved out of a live owner makes the field's class collected",
     "class B {\n  n: Int\n}\nclass A {\n  b: B\n}\nfn f(take a: A) -> B {\n  return a.b\n}\n",
     "A          owned\nB          gc     (alias escape (demand))\n" ERR PROC STAT TPARTS, ""},
    {"a field of a non-class type moved out stays an error",
     "class A {\n  xs: multi Int\n}\nfn f(take a: A) -> multi Int {\n  return a.xs\n}\n",
     "A          owned\n" ERR PROC STAT TPARTS,
     "KS-E304 5:10 borrow of `a.xs` cannot be moved out \xE2\x80\x94 borrows cannot outlive their "
     "scope\n"},
    {"an element taken out of a container is demanded",
     "class B {\n  n: Int\n}\nfn sink(take b: B) {\n}\nfn f(take bs: multi B) {\n  sink(bs[0])\n}\n",
     "B          gc     (alias escape (demand))\n" ERR PROC STAT TPARTS, ""},
    {"a long class name is printed whole", "class VeryLongClassName {\n  n: Int\n}\n",
     ERR PROC STAT TPARTS "VeryLongClassName owned\n", ""},
};

}  // namespace

TEST(Gcinfer, Cases) {
  for (const Case& c : cases) {
    Program p = declare(c.src);
    Types::SymbolEnv env = Gcinfer::infer({{"t.ks", p.prog}}, p.env);
    EXPECT_EQ(Gcinfer::render_final(env), c.gc_dump) << c.name;
    Diag::Collector d;
    // The ownership pass runs on the same tree but with the inferred symbols, so an escape that
    // inference answered by collecting the class is no longer an error. Returning a.b of class B
    // therefore reports nothing, while returning a.xs, a multi Int with no class to collect, still
    // gives KS-E304.
    Owner::analyze("t.ks", nullptr, p.prog, env, d);
    EXPECT_EQ(diags_of(d), c.owner_diags) << c.name;
  }
}

TEST(Gcinfer, SccOrderAndMembers) {
  // a -> b -> a, c -> c, d alone: components come out front-first in reverse
  // completion order, members in push order.
  auto succ = [](const std::string& n) -> std::vector<std::string> {
    if (n == "a") return {"b"};
    // The extra edge to c ties the two cycles together without merging them, since c has no way
    // back. Starting from a, c completes first, then a with b, then d; reversed, that is d, {a,
    // b}, {c}.
    if (n == "b") return {"a", "c"};
    if (n == "c") return {"c"};
    return {};
  };
  auto comps = Gcinfer::sccs({"a", "b", "c", "d"}, succ);
  ASSERT_EQ(comps.size(), 3u);
  EXPECT_EQ(comps[0], (std::vector<std::string>{"d"}));
  EXPECT_EQ(comps[1], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(comps[2], (std::vector<std::string>{"c"}));
}

TEST(Gcinfer, TenThousandChainedClassesDoNotOverflow) {
  // C0 -> C1 -> ... -> C9999 -> C0: one component, found without recursion.
  const int n = 10000;
  std::string src;
  // The modulo closes the ring: C9999 points to C0.
  for (int i = 0; i < n; ++i)
    src += "class C" + std::to_string(i) + " {\n  next: ?C" + std::to_string((i + 1) % n) +
           "\n}\n";
  Program p = declare(src);
  Gcinfer::Classified cl = Gcinfer::classify(p.env);
  EXPECT_EQ(cl.cycle_reasons.size(), (size_t)n);
  const std::string& r = *cl.cycle_reasons.at("C0");
  // Classes at both ends of the ring carry the same reason.
  EXPECT_EQ(cl.cycle_reasons.at("C0"), cl.cycle_reasons.at("C9999"));
  // rfind with position 0 acts as a prefix test. Members are listed in text order, not numeric
  // order, so C10 follows C1 and C2 comes much later.
  EXPECT_EQ(r.rfind("cycle C0 -> C1 -> C10 -> C100 -> C1000 -> C1001", 0), 0u);
  // C9999 sorts last, and the path then returns to its first member. The 15 is the length of the
  // expected tail.
  EXPECT_EQ(r.substr(r.size() - 15), " -> C9999 -> C0");
  // The full inference, ownership rounds included, must also cope with this size and trace every
  // class.
  EXPECT_EQ(Gcinfer::infer({{"t.ks", p.prog}}, p.env).traced.size(), (size_t)n);
  // An open chain: no cycle at all.
  std::string open;
  // Without the modulo the last class, D9999, names D10000, which is declared nowhere, so no path
  // leads back. declare() accepts this because its check comes right after parsing.
  for (int i = 0; i < n; ++i)
    open += "class D" + std::to_string(i) + " {\n  next: ?D" + std::to_string(i + 1) + "\n}\n";
  Program q = declare(open);
  EXPECT_TRUE(Gcinfer::classify(q.env).cycle_reasons.empty());
}
