#include "parser/parser.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dump/dump.h"
#include "lexer/lexer.h"

namespace {

struct Parsed {
  Diag::Collector diag;
  Ast::Program prog;
};

// The driver's way: lexed as the parse goes.
void parse_into(Parsed& p, const std::string& src, const std::string& file = "t.ks") {
  p.prog = Parser::parse_source(p.diag, file, src);
}

// One line per diagnostic. Where the too-deep stop falls depends on how much
// stack the caller used, so its position is left out.
std::string diag_lines(const Diag::Collector& d) {
  std::string out;
  for (const Diag::Diagnostic& x : d.diagnostics()) {
    out += x.code + " ";
    if (x.message != "input nested too deeply for the parser")
      out += std::to_string(x.site.line) + ":" + std::to_string(x.site.col) + " ";
    out += x.message + "\n";
  }
  return out;
}

// The body of the first declaration, a function.
const Ast::Stmt& first_stmt(const Parsed& p) {
  return *p.prog.decls[0].fn->body[0];
}

// Runs `f` on a thread with a 1 GiB stack, as the driver does.
void on_big_stack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t(1) << 30);
  pthread_t th;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&th, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

struct NodeWant {
  Ast::Pos pos;
  Ast::NodeId id;
};

TEST(Parser, IdsAndPositions) {
  // Each case: the source of `fn f() { ... }` bodies, a way to pick nodes of
  // the first statement, and their expected position and id.
  struct Case {
    const char* src;
    std::function<std::vector<NodeWant>(const Ast::Stmt&)> pick;
    std::vector<NodeWant> want;
  } cases[] = {
      // fn-id 1 (after the name), statement 2, a 3, Field 4 (at '.'), c 5, Call 6 (at '(')
      {"fn f() { a.b(c) }",
       [](const Ast::Stmt& s) {
         const Ast::Expr& call = *s.expr;
         const Ast::Expr& field = *call.call.callee;
         return std::vector<NodeWant>{{s.pos, s.id},
                                      {field.field.obj->pos, field.field.obj->id},
                                      {field.pos, field.id},
                                      {call.call.args[0]->pos, call.call.args[0]->id},
                                      {call.pos, call.id}};
       },
       {{{1, 10}, 2}, {{1, 10}, 3}, {{1, 11}, 4}, {{1, 14}, 5}, {{1, 13}, 6}}},
      // x += 1: target x 3, re-read x 4, value 5, Binary 6 at the operator
      {"fn f() {\n  x += 1\n}",
       [](const Ast::Stmt& s) {
         const Ast::Expr& bin = *s.assign.value;
         return std::vector<NodeWant>{{s.pos, s.id},
                                      {s.assign.target->pos, s.assign.target->id},
                                      {bin.binary.lhs->pos, bin.binary.lhs->id},
                                      {bin.binary.rhs->pos, bin.binary.rhs->id},
                                      {bin.pos, bin.id}};
       },
       {{{2, 3}, 2}, {{2, 3}, 3}, {{2, 3}, 4}, {{2, 8}, 5}, {{2, 5}, 6}}},
      // Binary takes its id after the left operand, before the right one.
      {"fn f() { return a - b }",
       [](const Ast::Stmt& s) {
         const Ast::Expr& b = *s.ret;
         return std::vector<NodeWant>{{b.binary.lhs->pos, b.binary.lhs->id},
                                      {b.pos, b.id},
                                      {b.binary.rhs->pos, b.binary.rhs->id}};
       },
       {{{1, 17}, 3}, {{1, 19}, 4}, {{1, 21}, 5}}},
      // As: the operand's position, id after the type.
      {"fn f() { return x as Int }",
       [](const Ast::Stmt& s) {
         return std::vector<NodeWant>{{s.ret->as.expr->pos, s.ret->as.expr->id},
                                      {s.ret->pos, s.ret->id}};
       },
       {{{1, 17}, 3}, {{1, 17}, 4}}},
      // Spawn takes id 3; its constructor literal's id 4 is dropped; a 5.
      {"fn f() { return spawn W { a: 1 } }",
       [](const Ast::Stmt& s) {
         return std::vector<NodeWant>{{s.ret->pos, s.ret->id},
                                      {s.ret->ctor->fields[0].value->pos, s.ret->ctor->fields[0].value->id}};
       },
       {{{1, 17}, 3}, {{1, 30}, 5}}},
      // Insert keeps the id of its constructor literal (taken at the class name).
      {"fn f() { insert R { a: 1 } }",
       [](const Ast::Stmt& s) {
         return std::vector<NodeWant>{{s.pos, s.id}, {s.expr->pos, s.expr->id},
                                      {s.expr->ctor->fields[0].value->pos, s.expr->ctor->fields[0].value->id}};
       },
       {{{1, 10}, 2}, {{1, 10}, 3}, {{1, 24}, 4}}},
      // A parenthesised expression is the inner node itself.
      {"fn f() { return ((y)) }",
       [](const Ast::Stmt& s) { return std::vector<NodeWant>{{s.ret->pos, s.ret->id}}; },
       {{{1, 19}, 3}}},
      // try e catch (v) e2: the one handler statement takes e2's position and
      // an id after e2.
      {"fn f() { return try g() catch (e) h }",
       [](const Ast::Stmt& s) {
         const Ast::Stmt& h = *s.ret->try_->handler[0];
         return std::vector<NodeWant>{{s.ret->pos, s.ret->id}, {h.expr->pos, h.expr->id}, {h.pos, h.id}};
       },
       {{{1, 17}, 3}, {{1, 35}, 6}, {{1, 35}, 7}}},
      // Interpolation: pieces a(3) x(4) Interp(5) b(6), then the two Concats
      // (7, 8); the built nodes sit at the literal, the segment's nodes at
      // their true file position.
      {"fn f() {\n  return 'a${x}b'\n}",
       [](const Ast::Stmt& s) {
         const Ast::Expr& outer = *s.ret;
         const Ast::Expr& inner = *outer.binary.lhs;
         const Ast::Expr& interp = *inner.binary.rhs;
         return std::vector<NodeWant>{{inner.binary.lhs->pos, inner.binary.lhs->id},
                                      {interp.inner->pos, interp.inner->id},
                                      {interp.pos, interp.id},
                                      {outer.binary.rhs->pos, outer.binary.rhs->id},
                                      {inner.pos, inner.id},
                                      {outer.pos, outer.id}};
       },
       {{{2, 10}, 3}, {{2, 14}, 4}, {{2, 10}, 5}, {{2, 10}, 6}, {{2, 10}, 7}, {{2, 10}, 8}}},
      // A segment on line 10 of the file: x at its column, the Field at its '.'.
      {"fn f() {\n\n\n\n\n\n\n\n\n  return 'v=${ab.cd}'\n}",
       [](const Ast::Stmt& s) {
         const Ast::Expr& field = *s.ret->binary.rhs->inner;
         return std::vector<NodeWant>{{field.field.obj->pos, field.field.obj->id}, {field.pos, field.id}};
       },
       {{{10, 15}, 4}, {{10, 17}, 5}}},
      // A segment of a raw literal on a later line of the literal.
      {"fn f() {\n  return `\n    one\n      two ${yy + 1}\n  `\n}",
       [](const Ast::Stmt& s) {
         const Ast::Expr& sum = *s.ret->binary.lhs->binary.rhs->inner;
         return std::vector<NodeWant>{{sum.binary.lhs->pos, sum.binary.lhs->id}, {sum.pos, sum.id}};
       },
       {{{4, 13}, 4}, {{4, 16}, 5}}},
      // An escape piece: esc, Interp and Call take ids after the segment's.
      {"fn f() { return `{{q}}` }",
       [](const Ast::Stmt& s) {
         const Ast::Expr& call = *s.ret;
         const Ast::Expr& interp = *call.call.args[0];
         return std::vector<NodeWant>{{interp.inner->pos, interp.inner->id},
                                      {call.call.callee->pos, call.call.callee->id},
                                      {interp.pos, interp.id},
                                      {call.pos, call.id}};
       },
       {{{1, 20}, 3}, {{1, 17}, 4}, {{1, 17}, 5}, {{1, 17}, 6}}},
  };
  for (const Case& c : cases) {
    Parsed p;
    parse_into(p, c.src);
    ASSERT_TRUE(p.diag.added().empty()) << c.src << ": " << p.diag.added()[0].message;
    ASSERT_EQ(p.prog.decls.size(), 1u) << c.src;
    std::vector<NodeWant> got = c.pick(first_stmt(p));
    ASSERT_EQ(got.size(), c.want.size()) << c.src;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].pos.line, c.want[i].pos.line) << c.src << " node " << i;
      EXPECT_EQ(got[i].pos.col, c.want[i].pos.col) << c.src << " node " << i;
      EXPECT_EQ(got[i].id, c.want[i].id) << c.src << " node " << i;
      EXPECT_LT(got[i].id, p.prog.id_limit) << c.src << " node " << i;
    }
  }
}

TEST(Parser, IdsRestartPerFileAndSurviveSubstitution) {
  Parsed a, b;
  parse_into(a, "const N = 3\nfn f() { return N }", "a.ks");
  parse_into(b, "fn g() { return M }", "b.ks");
  ASSERT_TRUE(a.diag.added().empty());
  // a: const 1, literal 2, f 3, return 4, N 5 (now the literal, same id and pos)
  const Ast::Stmt& ret = *a.prog.decls[1].fn->body[0];
  ASSERT_EQ(ret.ret->kind, Ast::ExprKind::IntLit);
  EXPECT_EQ(ret.ret->int_val, 3);
  EXPECT_EQ(ret.ret->id, 5);
  EXPECT_EQ(ret.ret->pos, (Ast::Pos{2, 17}));
  // b starts again from 1 and gets the other file's constant by the merge.
  EXPECT_EQ(b.prog.decls[0].fn->id, 1);
  Parser::ConstMap merged = Parser::top_level_consts(a.prog);
  merged["M"] = merged["N"];
  Ast::Program sb = Parser::subst_consts(merged, b.prog);
  const Ast::Expr& m = *sb.decls[0].fn->body[0]->ret;
  EXPECT_EQ(m.kind, Ast::ExprKind::IntLit);
  EXPECT_EQ(m.id, 3);
  EXPECT_EQ(sb.id_limit, b.prog.id_limit);
  // The original tree is unchanged and still alive.
  EXPECT_EQ(b.prog.decls[0].fn->body[0]->ret->kind, Ast::ExprKind::Ident);
}

TEST(Parser, MostNegativeConstant) {
  Parsed p;
  parse_into(p, "const N = -9223372036854775808\nconst M = -1\n");
  ASSERT_TRUE(p.diag.added().empty());
  EXPECT_EQ(p.prog.decls[0].const_->value->int_val, INT64_MIN);
  EXPECT_EQ(p.prog.decls[1].const_->value->int_val, -1);
}

TEST(Parser, TokenListsWithoutEndOfInput) {
  Diag::Collector diag;
  Ast::Program prog = Parser::parse(diag, "e.ks", {});
  EXPECT_TRUE(prog.decls.empty());
  EXPECT_TRUE(diag.added().empty());
  // A hand-built list that stops early: the parse still ends.
  Lexer::TokenList toks = Lexer::tokenize(diag, "e.ks", "fn f() { g(");
  toks.toks.pop_back();
  prog = Parser::parse(diag, "e.ks", std::move(toks));
  EXPECT_TRUE(prog.decls.empty());
  ASSERT_FALSE(diag.added().empty());
  EXPECT_EQ(diag.added()[0].code, "KS-E101");
}

// A file large enough that the parse releases the tokens of the declarations
// behind it several times: every declaration still parses from its own
// tokens, also across a syntax error, and texts stay readable.
TEST(Parser, ReleasingParsedTokensKeepsTheRest) {
  std::string src;
  const int n = 40000;
  for (int i = 0; i < n; ++i) {
    src += "fn f" + std::to_string(i) + "(a: Int) -> Text {\n  return \"v${a}\" + \"s" +
           std::to_string(i) + "\"\n}\n";
    if (i == n / 2) src += "fn broken( {\n}\n";
  }
  Parsed p;
  parse_into(p, src);
  ASSERT_EQ(p.diag.added().size(), 1u);
  ASSERT_EQ(p.prog.decls.size(), size_t(n));
  for (int i : {0, n / 2, n / 2 + 1, n - 1}) {
    const Ast::Method& f = *p.prog.decls[size_t(i)].fn;
    EXPECT_EQ(f.name.sv(), "f" + std::to_string(i));
    const Ast::Expr& sum = *f.body[0]->ret;
    ASSERT_EQ(sum.kind, Ast::ExprKind::Binary);
    EXPECT_EQ(sum.binary.rhs->str_val.sv(), "s" + std::to_string(i));
  }
}

// Parsing a text as it is lexed gives the tree and the diagnostics of
// parsing its whole token list: across the lexer's batches, with build-flag
// sections, lexical and syntax errors, and a parse stopped early (the rest
// is still lexed for its diagnostics).
TEST(Parser, StreamedParseMatchesWholeList) {
  std::string many, big = "fn big() {\n";
  for (int i = 0; i < 3000; ++i) many += "fn f" + std::to_string(i) + "(a: Int) -> Int { return a + " + std::to_string(i) + " }\n";
  for (int i = 0; i < 5000; ++i) big += "  let x" + std::to_string(i) + " = (1 + 2) * \"${y}\"\n";
  big += "}\n";
  const std::string cases[] = {
      "",
      "fn f() { return 1 }",
      many,
      big + many,
      "fn f() {\n#if fast\n  return 1\n#else\n  return 2\n#end\n}\n" + many + "#else\n",
      "fn f() { return 1 ! 2 }\nfn g( {\n" + many + "fn h() { let s = \"a\nb\" }\n",
      "#if x\n" + many,
      "fn f() { return " + std::string(200000, '(') + "x" + std::string(200000, ')') + " }\n" +
          many + "fn g() { ! }\n",
  };
  for (const std::string& src : cases) {
    Parsed whole, streamed;
    whole.prog = Parser::parse(whole.diag, "t.ks", Lexer::tokenize(whole.diag, "t.ks", src));
    parse_into(streamed, src);
    EXPECT_EQ(diag_lines(streamed.diag), diag_lines(whole.diag));
    EXPECT_EQ(Dump::dump_ast(streamed.prog), Dump::dump_ast(whole.prog));
    EXPECT_EQ(streamed.prog.id_limit, whole.prog.id_limit);
  }
}

// Deep input neither overflows the parser nor the dump on the driver's stack.
TEST(Parser, DeepNesting) {
  struct Case {
    std::string body;
    size_t want_errors;
  } cases[] = {
      {"return " + std::string(100000, '(') + "x" + std::string(100000, ')'), 0},
      {"return " + [] {
         std::string s = "a";
         for (int i = 0; i < 990000; ++i) s += " .. a";
         return s;
       }(), 0},
      {"return " + [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "- ";
         return s + "x";
       }(), 0},
      {[] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "if c {\n";
         for (int i = 0; i < 20000; ++i) s += "}\n";
         return s;
       }(), 0},
  };
  for (const Case& c : cases) {
    on_big_stack([&] {
      Parsed p;
      parse_into(p, "fn f() {\n" + c.body + "\n}\nfn g() { }\n");
      ASSERT_EQ(p.diag.added().size(), c.want_errors);
      if (c.want_errors) {
        EXPECT_EQ(p.diag.added()[0].message, "input nested too deeply for the parser");
        return;
      }
      EXPECT_EQ(p.prog.decls.size(), 2u);
      std::string dump = Dump::dump_ast(p.prog);
      EXPECT_GT(dump.size(), 10u);
      Ast::Program again = Parser::subst_consts(Parser::top_level_consts(p.prog), p.prog);
      EXPECT_EQ(again.decls.size(), 2u);
    });
  }
}

// A left spine built by a loop (operators, postfix forms, `as`, the pieces
// of an interpolation) counts towards the nesting bound like recursion does:
// later phases recurse over the tree it makes, which past the bound would
// overflow their stack (a 10 MB line `1 + 1 + ...` crashed the checker).
TEST(Parser, LongLeftSpinesAreBounded) {
  auto repeat = [](const std::string& head, const std::string& piece, const std::string& tail) {
    std::string s = head;
    s.reserve(head.size() + piece.size() * 1000001 + tail.size());
    for (int i = 0; i < 1000001; ++i) s += piece;
    return s + tail;
  };
  const std::string bodies[] = {
      repeat("return 1", " + 1", ""),
      repeat("return a", ".b", ""),
      repeat("return a", "[0]", ""),
      repeat("return a", "()", ""),
      repeat("return 1", " as Int", ""),
      repeat("return \"", "${a}", "\""),
  };
  for (const std::string& b : bodies) {
    on_big_stack([&] {
      Parsed p;
      parse_into(p, "fn f() {\n" + b + "\n}\n");
      ASSERT_EQ(p.diag.added().size(), 1u);
      EXPECT_EQ(p.diag.added()[0].message, "input nested too deeply for the parser");
    });
  }
}

// Without a big stack the parser stops with one diagnostic, never a crash.
TEST(Parser, DeepNestingOnSmallStack) {
  Parsed p;
  parse_into(p, "fn f() { return " + std::string(200000, '(') + "x" + std::string(200000, ')') + " }");
  ASSERT_EQ(p.diag.added().size(), 1u);
  EXPECT_EQ(p.diag.added()[0].message, "input nested too deeply for the parser");
}

// A stack the caller vouches for (assume_stack) is the one the guard keeps
// to: nesting a 1 GiB stack holds stops at a 2 MiB bound with the
// diagnostic, and a shallow file still parses.
TEST(Parser, AssumedStackBoundsTheNesting) {
  on_big_stack([] {
    Parser::assume_stack(size_t(2) << 20);
    Parsed deep;
    parse_into(deep, "fn f() { return " + std::string(100000, '(') + "x" + std::string(100000, ')') + " }");
    ASSERT_EQ(deep.diag.added().size(), 1u);
    EXPECT_EQ(deep.diag.added()[0].message, "input nested too deeply for the parser");
    Parsed shallow;
    parse_into(shallow, "fn f() { return " + std::string(50, '(') + "x" + std::string(50, ')') + " }");
    EXPECT_EQ(shallow.diag.added().size(), 0u);
  });
}

// Too deep inside a `${...}` body is reported in the file's collector (the
// segment's own parse has a scratch one), and interpolation nested so deep
// that re-lexing its bodies would need quadratic memory stops the same way.
TEST(Parser, TooDeepInsideInterpolationIsReported) {
  const int n = 30000;
  std::string nested;
  for (int i = 0; i < n; ++i) nested += "${\"";
  for (int i = 0; i < n; ++i) nested += "\"}";
  const std::string bodies[] = {
      "\"${" + std::string(200000, '(') + "x" + std::string(200000, ')') + "}\"",
      "\"" + nested + "\"",
  };
  for (const std::string& b : bodies) {
    Parsed p;
    parse_into(p, "fn f() -> Text {\n  return " + b + "\n}\n");
    ASSERT_EQ(p.diag.added().size(), 1u);
    EXPECT_EQ(p.diag.added()[0].message, "input nested too deeply for the parser");
  }
  Parsed ok;
  parse_into(ok, "fn f(a: Int) -> Text {\n  return \"a${\"b${\"c${a}\"}\"}d\"\n}\n");
  EXPECT_TRUE(ok.diag.added().empty());
}

// A compound-assignment target holding compound assignments is read twice
// per level; past a budget the parse stops instead of doubling forever.
TEST(Parser, NestedCompoundTargetsAreBounded) {
  std::string s = "x";
  for (int i = 0; i < 60; ++i) s = "switch v { case 1: " + s + " += 1 }";
  Parsed p;
  parse_into(p, "fn f() {\n" + s + " += 1\n}\n");
  ASSERT_EQ(p.diag.added().size(), 1u);
  EXPECT_EQ(p.diag.added()[0].message, "input nested too deeply for the parser");
  // A few levels stay exact: both copies parse.
  std::string t = "x";
  for (int i = 0; i < 4; ++i) t = "switch v { case 1: " + t + " += 1 }";
  Parsed q;
  parse_into(q, "fn f() {\n" + t + " += 1\n}\n");
  EXPECT_TRUE(q.diag.added().empty());
  EXPECT_EQ(first_stmt(q).kind, Ast::StmtKind::Assign);
}

TEST(Parser, DumpPrintersForLaterPhases) {
  Parsed p;
  parse_into(p, "fn f(mut a: ?multi T, take b: map<K, V>, c: backlink C.f) ? -> actor M { }");
  ASSERT_TRUE(p.diag.added().empty());
  const Ast::Method& m = *p.prog.decls[0].fn;
  EXPECT_EQ(Dump::field_ty_str(*m.params[0].ty), "?multi T");
  EXPECT_EQ(Dump::param_str(m.params[1]), "take b: map<K, V>");
  EXPECT_EQ(Dump::sig_str(m.name, m.params, m.ret),
            "f(mut a: ?multi T, take b: map<K, V>, c: backlink C.f) -> ?actor M");
  EXPECT_STREQ(Dump::binop_str(Ast::BinOp::Shr), ">>");
}

}  // namespace
