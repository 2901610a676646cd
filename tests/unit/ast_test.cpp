/*
 * Checks the order in which switch arms are lowered, how an arena stores strings and lists, and
 * how a declaration passes reads on to its node. The arena tests compare addresses as well as
 * text, because equal interned strings must share storage. Each test makes its own arena and uses
 * what it hands out only while that arena is in scope.
 */
#include "ast/ast.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The line number doubles as the arm's identity when the result is checked.
Ast::Arm arm(Ast::Arena& a, int line, bool is_default) {
  Ast::Arm r{};
  r.pos = Ast::Pos{line, 1};
  r.is_default = is_default;
  (void)a;
  return r;
}

TEST(Ast, SwitchLoweringOrder) {
  Ast::Arena a;
  // Each case: arms as (line, is_default) in written order, and the lines
  // expected after lowering.
  struct Case {
    std::vector<std::pair<int, bool>> arms;
    std::vector<int> want;
  } cases[] = {
      {{{1, true}, {2, false}, {3, false}}, {2, 3, 1}},
      {{{1, true}, {2, false}, {3, true}, {4, false}}, {2, 4, 1, 3}},
      {{{1, false}, {2, false}}, {1, 2}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Ast::Arm> arms;
    for (auto [line, def] : c.arms) arms.push_back(arm(a, line, def));
    std::vector<int> got;
    for (const Ast::Arm& x : Ast::switch_lowering_order(arms)) got.push_back(x.pos.line);
    EXPECT_EQ(got, c.want);
    std::vector<int> got_span;
    for (const Ast::Arm& x : Ast::switch_lowering_order(a.copy(arms))) got_span.push_back(x.pos.line);
    EXPECT_EQ(got_span, c.want);
  }
}

TEST(Ast, ArenaInternsAndCopies) {
  Ast::Arena a;
  std::string name = "point";
  Ast::Str s1 = a.intern(name);
  // Joined from two pieces, so equal pointers can only come from interning, not from a shared
  // source buffer.
  Ast::Str s2 = a.intern(std::string("poi") + "nt");
  EXPECT_EQ(s1.ptr, s2.ptr);
  EXPECT_EQ(s1, "point");
  // Many names force the table to grow; earlier names keep their storage.
  std::vector<Ast::Str> names;
  for (int i = 0; i < 5000; ++i) names.push_back(a.intern("n" + std::to_string(i)));
  for (int i = 0; i < 5000; ++i) EXPECT_EQ(a.intern("n" + std::to_string(i)).ptr, names[i].ptr);
  EXPECT_EQ(a.intern(name).ptr, s1.ptr);
  // Texts may hold NUL bytes and are not interned.
  std::string with_nul("a\0b", 3);
  Ast::Str t = a.text(with_nul);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.sv(), with_nul);
  EXPECT_TRUE(a.intern("").empty());
  // Spans copy their elements.
  std::vector<int> v{1, 2, 3};
  Ast::Span<int> sp = a.copy(v);
  v[0] = 9;
  EXPECT_EQ(sp.size(), 3u);
  EXPECT_EQ(sp[0], 1);
  EXPECT_TRUE(a.copy(std::vector<int>{}).empty());
}

TEST(Ast, DeclAccessors) {
  Ast::Arena a;
  Ast::UnionDecl* u = a.make<Ast::UnionDecl>();
  u->id = 7;
  u->pos = Ast::Pos{3, 1};
  u->name = a.intern("Shape");
  // The Decl gets only a kind and a pointer, so the id, position and name below must be read
  // through union_.
  Ast::Decl d{};
  d.kind = Ast::DeclKind::Union;
  d.union_ = u;
  EXPECT_EQ(d.id(), 7);
  EXPECT_EQ(d.pos(), (Ast::Pos{3, 1}));
  EXPECT_EQ(d.name(), "Shape");
}

}  // namespace
