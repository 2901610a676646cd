// Relations between checker types: equality through record shapes,
// interface conformance, nil facts and narrowing, builtin requirements and
// the builtin call check, and reachability of collected classes.
#include <gtest/gtest.h>

#include <memory>

#include "types/types.h"

namespace {

using Types::Typ;

// Builds written types and small environments over one arena.
struct Fixture {
  // Owns every type and expression node built below. The helpers hand out raw pointers into it, so
  // the fixture must outlive the environments and cases that use them.
  std::shared_ptr<Ast::Arena> arena = std::make_shared<Ast::Arena>();

  // The second name matters for two-part kinds: for Map, `a` is the key and `b` the value; for
  // Backlink, `b` is the field on the other record. `inner` is filled in for Nullable only.
  const Ast::FieldTy* fty(Ast::FieldTyKind k, const char* a, const char* b = "",
                          const Ast::FieldTy* inner = nullptr) {
    Ast::FieldTy* f = arena->make<Ast::FieldTy>();
    f->kind = k;
    f->name = arena->intern(a);
    f->name2 = arena->intern(b);
    f->inner = inner;
    return f;
  }
  const Ast::FieldTy* named(const char* n) { return fty(Ast::FieldTyKind::Named, n); }
  const Ast::FieldTy* opt(const Ast::FieldTy* in) {
    return fty(Ast::FieldTyKind::Nullable, "", "", in);
  }

  // `typedef_` decides how the record compares: with true, typ_equal goes by its fields; with
  // false, by its name.
  Types::ClassInfo record(const char* name, bool typedef_,
                          std::vector<std::pair<const char*, const Ast::FieldTy*>> fields) {
    Types::ClassInfo c;
    c.name = name;
    c.is_typedef = typedef_;
    for (auto& [n, t] : fields) {
      Types::FieldInfo f;
      f.name = n;
      f.ty = t;
      c.fields.push_back(f);
    }
    return c;
  }
  // Takes the record by value, so a caller's variable is left untouched, and files it under its
  // own name, which is how other records refer to it.
  void add(Types::SymbolEnv& env, Types::ClassInfo c) { env.classes.emplace(c.name, std::move(c)); }

  Ast::Expr* ident(const char* n) {
    Ast::Expr* e = arena->expr(Ast::ExprKind::Ident, 1, Ast::Pos{1, 1});
    e->ident = arena->intern(n);
    return e;
  }
  Ast::Expr* nil() { return arena->expr(Ast::ExprKind::Nil, 1, Ast::Pos{1, 1}); }
  // Stores the operand pointers as they are, so one `x` or `nil` node can sit in many conditions
  // at once.
  Ast::Expr* bin(Ast::BinOp op, const Ast::Expr* l, const Ast::Expr* r) {
    Ast::Expr* e = arena->expr(Ast::ExprKind::Binary, 1, Ast::Pos{1, 1});
    e->binary.op = op;
    e->binary.lhs = l;
    e->binary.rhs = r;
    return e;
  }
  // Only the position matters to the caller: the builtin check reports a wrong argument at that
  // argument's own place.
  Ast::Expr* lit_at(int line, int col) {
    Ast::Expr* e = arena->expr(Ast::ExprKind::IntLit, 1, Ast::Pos{line, col});
    e->int_val = 0;
    return e;
  }
};

TEST(TypesRelations, TypEquality) {
  Fixture fx;
  Types::SymbolEnv env;
  // Builds new type nodes on each call, so A and B have equal fields but no common pointers. A
  // comparison by node address would fail the first case.
  auto xy = [&] { return std::vector<std::pair<const char*, const Ast::FieldTy*>>{
                      {"x", fx.named("Int")}, {"y", fx.named("Int")}}; };
  fx.add(env, fx.record("A", true, xy()));
  fx.add(env, fx.record("B", true, xy()));
  fx.add(env, fx.record("RA", false, xy()));
  fx.add(env, fx.record("RB", false, xy()));
  // C and D each differ from A in one respect of the second field: C in its name, D in its type,
  // which is `?Int` instead of `Int`.
  fx.add(env, fx.record("C", true, {{"x", fx.named("Int")}, {"z", fx.named("Int")}}));
  fx.add(env, fx.record("D", true, {{"x", fx.named("Int")}, {"y", fx.opt(fx.named("Int"))}}));

  struct Case {
    Typ a, b;
    bool equal;
  };
  // Shape equality carries through `multi`, nullable and map values, since the wrapped types are
  // compared in turn. It stops at ref and actor, where the names themselves must match: A equals
  // B, yet ref A does not equal ref B. A nullable never equals its bare type here.
  const Case cases[] = {
      {Typ::named("A"), Typ::named("B"), true},          // same-shaped typedefs
      {Typ::named("RA"), Typ::named("RB"), false},       // `type` records never
      {Typ::named("RA"), Typ::named("RA"), true},        // ...except with themselves
      {Typ::named("A"), Typ::named("C"), false},         // field names differ
      {Typ::named("A"), Typ::named("D"), false},         // field types differ
      {Typ::multi(Typ::named("A")), Typ::multi(Typ::named("B")), true},
      {Typ::nullable(Typ::named("A")), Typ::nullable(Typ::named("B")), true},
      {Typ::map(Typ::named("Text"), Typ::named("A")), Typ::map(Typ::named("Text"), Typ::named("B")),
       true},
      {Typ::map(Typ::named("Int"), Typ::named("A")), Typ::map(Typ::named("Text"), Typ::named("B")),
       false},
      {Typ::ref("A"), Typ::ref("B"), false},
      {Typ::actor("A"), Typ::actor("B"), false},
      {Typ::void_(), Typ::void_(), true},
      {Typ::void_(), Typ::named("Int"), false},
      {Typ::named("A"), Typ::nullable(Typ::named("A")), false},
      {Typ::named("Nope"), Typ::named("Nada"), false},  // unknown names
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Types::typ_equal(env, c.a, c.b), c.equal)
        << Types::typ_label(c.a) << " vs " << Types::typ_label(c.b);
    // Asked again with the sides swapped, because the relation has to be symmetric.
    EXPECT_EQ(Types::typ_equal(env, c.b, c.a), c.equal);
  }
}

TEST(TypesRelations, InterfaceConformance) {
  Fixture fx;
  // Interface parameters are called "a" and method parameters "p", so the passing case also shows
  // that parameter names play no part in conformance.
  auto param = [&](const char* n) {
    return Types::ParamInfo{n, fx.named("Int"), Ast::Conv::Borrow};
  };
  Types::InterfaceInfo iface;
  iface.name = "Runner";
  Types::SigInfo start, run;
  start.name = "start";
  run.name = "run";
  run.params = {param("a")};
  // The order matters: with several signatures unmet, the result names the earliest one in this
  // list.
  iface.sigs = {start, run};

  auto method = [&](const char* n, int nparams, bool is_static) {
    Types::MethodInfo m;
    m.name = n;
    for (int i = 0; i < nparams; ++i) m.params.push_back(param("p"));
    m.is_static = is_static;
    return m;
  };
  struct Case {
    std::vector<Types::MethodInfo> methods;
    // The name of the first signature the class fails to meet, or nullopt when it meets them all.
    std::optional<std::string> missing;
  };
  // In the last case a `run` with two parameters stands before one with the right single
  // parameter, and `run` is still missing: the first method of that name decides, and later ones
  // do not make up for it.
  const Case cases[] = {
      {{method("start", 0, false), method("run", 1, false)}, std::nullopt},
      {{method("start", 0, false), method("run", 2, false)}, "run"},   // wrong arity
      {{method("start", 0, true), method("run", 1, false)}, "start"},  // static does not count
      {{method("run", 1, false)}, "start"},                            // first unmet in order
      {{method("start", 0, false), method("run", 2, false), method("run", 1, false)}, "run"},
  };
  for (const auto& c : cases) {
    Types::ClassInfo cls;
    cls.name = "Job";
    cls.is_class = true;
    cls.methods = c.methods;
    EXPECT_EQ(Types::class_satisfies(cls, iface), c.missing);
  }
}

TEST(TypesRelations, NilFacts) {
  Fixture fx;
  using B = Ast::BinOp;
  auto x = fx.ident("x");
  auto y = fx.ident("y");
  auto nil = fx.nil();
  // Builds `not (x == nil)`. It means the same as `x != nil`, but the facts are read from
  // comparisons, `and` and `or` without looking through a negation, so both lists stay empty.
  Ast::Expr* negated = fx.arena->expr(Ast::ExprKind::Unary, 1, Ast::Pos{1, 1});
  negated->unary.op = Ast::UnOp::Not;
  negated->unary.operand = fx.bin(B::Eq, x, nil);

  struct Case {
    const Ast::Expr* cond;
    std::vector<std::string> then_names, else_names;
  };
  // The lists name the variables known to be non-nil in each branch. In `x == nil and y != nil`
  // the then-branch learns y; the else-branch learns nothing, since either half may have failed.
  // Names come out left to right, so the nested `and` gives x, y, z in that order. Comparing two
  // variables, using `<` or testing a bare name proves nothing.
  const Case cases[] = {
      {fx.bin(B::Neq, x, nil), {"x"}, {}},
      {fx.bin(B::Neq, nil, x), {"x"}, {}},
      {fx.bin(B::Eq, x, nil), {}, {"x"}},
      {fx.bin(B::Eq, nil, y), {}, {"y"}},
      {fx.bin(B::And, fx.bin(B::Neq, x, nil), fx.bin(B::Neq, y, nil)), {"x", "y"}, {}},
      {fx.bin(B::Or, fx.bin(B::Eq, x, nil), fx.bin(B::Eq, y, nil)), {}, {"x", "y"}},
      // an `and` chain proves nothing for its else-branch, an `or` nothing for then
      {fx.bin(B::And, fx.bin(B::Eq, x, nil), fx.bin(B::Neq, y, nil)), {"y"}, {}},
      {fx.bin(B::And,
              fx.bin(B::And, fx.bin(B::Neq, x, nil), fx.bin(B::Neq, y, nil)),
              fx.bin(B::Neq, fx.ident("z"), nil)),
       {"x", "y", "z"},
       {}},
      {negated, {}, {}},
      {fx.bin(B::Eq, x, y), {}, {}},
      {fx.bin(B::Lt, x, nil), {}, {}},
      {x, {}, {}},
  };
  for (const auto& c : cases) {
    Types::NilFacts f = Types::nil_facts(*c.cond);
    EXPECT_EQ(f.then_names, c.then_names);
    EXPECT_EQ(f.else_names, c.else_names);
  }
}

TEST(TypesRelations, NarrowAndRestore) {
  Types::LocalMap m;
  // Two nullable layers, so that removing one can be told apart from removing all.
  m.emplace("a", Typ::nullable(Typ::nullable(Typ::named("Int"))));
  m.emplace("b", Typ::named("Int"));
  m.emplace("c", Typ::nullable(Typ::named("Text")));

  Types::LocalMap n = Types::narrow_env({"a", "b", "c", "absent"}, m);
  EXPECT_EQ(n.at("a"), Typ::nullable(Typ::named("Int")));  // one layer only
  EXPECT_EQ(n.at("b"), Typ::named("Int"));
  EXPECT_EQ(n.at("c"), Typ::named("Text"));
  EXPECT_FALSE(n.count("absent"));

  // Stands for a variable declared after the narrowing, which the earlier map knows nothing about.
  n.emplace("later", Typ::named("Bool"));
  // Starts from the current map n and puts back the types from m for the listed names alone. A
  // listed name that m lacks keeps its current type, so `later` survives.
  Types::LocalMap r = Types::unnarrow_env({"a", "later"}, m, n);
  EXPECT_EQ(r.at("a"), m.at("a"));       // restored
  EXPECT_EQ(r.at("c"), Typ::named("Text"));  // not named: stays narrowed
  EXPECT_EQ(r.at("later"), Typ::named("Bool"));  // absent earlier: kept
}

TEST(TypesRelations, MatchesReq) {
  struct Case {
    int req;
    Typ t;
    bool ok;
  };
  // A nullable is accepted wherever its inner type is, for plain types and containers alike.
  // Timestamp and Id count as integers, Bool and Float do not. Void passes REQ_ANY but neither the
  // Text nor the `multi` requirement.
  const Case cases[] = {
      {Types::REQ_TEXT, Typ::named("Text"), true},
      {Types::REQ_TEXT, Typ::nullable(Typ::named("Text")), true},
      {Types::REQ_TEXT, Typ::named("Bytes"), false},
      {Types::REQ_INTLIKE, Typ::named("Int"), true},
      {Types::REQ_INTLIKE, Typ::named("Bool"), false},  // no number: print_int(true) is refused
      {Types::REQ_INTLIKE, Typ::named("Timestamp"), true},
      {Types::REQ_INTLIKE, Typ::named("Id"), true},
      {Types::REQ_INTLIKE, Typ::named("Float"), false},
      {Types::REQ_INTLIKE, Typ::named("Text"), false},
      {Types::REQ_FLOAT, Typ::named("Float"), true},
      {Types::REQ_BYTES, Typ::named("Bytes"), true},
      {Types::REQ_MULTI, Typ::multi(Typ::named("Int")), true},
      {Types::REQ_MULTI, Typ::map(Typ::named("Int"), Typ::named("Int")), false},
      {Types::REQ_MAP, Typ::map(Typ::named("Int"), Typ::named("Int")), true},
      {Types::REQ_CONTAINER, Typ::multi(Typ::named("Int")), true},
      {Types::REQ_CONTAINER, Typ::nullable(Typ::map(Typ::named("Int"), Typ::named("Int"))), true},
      {Types::REQ_CONTAINER, Typ::named("Text"), false},
      {Types::REQ_ANY, Typ::void_(), true},
      {Types::REQ_TEXT, Typ::void_(), false},
      {Types::REQ_MULTI, Typ::void_(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Types::matches_req(c.req, c.t), c.ok) << c.req << " " << Types::typ_label(c.t);
}

TEST(TypesRelations, BuiltinCallCheck) {
  Fixture fx;
  // The arguments sit at columns 10, 15 and 20 and the call at column 5, so the column in a
  // message tells which of them was blamed.
  auto a1 = fx.lit_at(1, 10);
  auto a2 = fx.lit_at(1, 15);
  auto a3 = fx.lit_at(1, 20);
  struct Case {
    const char* name;
    std::vector<const Ast::Expr*> args;
    // Runs parallel to `args`, one entry for each argument; nullopt stands for a type the checker
    // could not work out.
    std::vector<Types::OptTyp> types;
    std::vector<std::string> messages;  // "line:col message"
  };
  // The argument count is checked first, and a wrong count ends the check: `push` with three Ints
  // gives one message at the call, though its first argument is no `multi` either. With the right
  // count each bad argument gets its own message, as `join` shows. `len` accepts an Int because it
  // makes no demand on its argument's type.
  const Case cases[] = {
      {"len", {a1}, {Typ::named("Int")}, {}},
      {"substr",
       {a1, a2, a3},
       {Typ::named("Text"), Typ::named("Float"), Typ::named("Int")},
       {"1:15 builtin `substr` expects Int, got `Float`"}},
      {"push",
       {a1, a2, a3},
       {Typ::named("Int"), Typ::named("Int"), Typ::named("Int")},
       {"1:5 builtin `push` takes 2 argument(s), given 3"}},
      {"push",
       {a1, a2},
       {Typ::nullable(Typ::multi(Typ::named("Int"))), Typ::named("Text")},
       {}},
      {"join",
       {a1, a2},
       {Typ::named("Text"), Typ::nullable(Typ::named("Int"))},
       {"1:10 builtin `join` expects a `multi`, got `Text`",
        "1:15 builtin `join` expects Text, got `?Int`"}},
      {"get", {a1, a2}, {std::nullopt, Typ::named("Int")}, {}},  // unknown types pass
      {"count", {a1}, {Typ::named("Int")}, {"1:10 builtin `count` expects a `multi` or `map`, got `Int`"}},
      {"now", {a1}, {Typ::named("Int")}, {"1:5 builtin `now` takes 0 argument(s), given 1"}},
      {"frobnicate", {a1}, {Typ::named("Int")}, {}},  // not a builtin: unchecked
  };
  for (const auto& c : cases) {
    Diag::Collector diag;
    Types::check_builtin_call("f.ks", diag, c.name, Ast::Pos{1, 5}, c.args, c.types);
    std::vector<std::string> got;
    for (const auto& d : diag.added()) {
      // Wrong counts and wrong types share one code, so only position and message tell them apart.
      EXPECT_EQ(d.code, "KS-E209");
      EXPECT_EQ(d.site.file, "f.ks");
      got.push_back(std::to_string(d.site.line) + ":" + std::to_string(d.site.col) + " " +
                    d.message);
    }
    EXPECT_EQ(got, c.messages) << c.name;
  }
}

TEST(TypesRelations, ContainsTraced) {
  Fixture fx;
  Types::SymbolEnv env;
  fx.add(env, fx.record("G", false, {{"n", fx.named("Int")}}));
  // G is the seed: it is traced by being listed here, while the records below must reach it
  // through their fields.
  env.traced.insert("G");
  fx.add(env, fx.record("HoldsMulti", false, {{"gs", fx.fty(Ast::FieldTyKind::Multi, "G")}}));
  fx.add(env, fx.record("HoldsRef", false, {{"g", fx.fty(Ast::FieldTyKind::Ref, "G")}}));
  // The key of a map is not followed, its value is. MapKey and MapVal hold the same two names in
  // swapped places to show this.
  fx.add(env, fx.record("MapKey", false, {{"m", fx.fty(Ast::FieldTyKind::Map, "G", "Int")}}));
  fx.add(env, fx.record("MapVal", false, {{"m", fx.fty(Ast::FieldTyKind::Map, "Int", "G")}}));
  fx.add(env, fx.record("Back", false, {{"b", fx.fty(Ast::FieldTyKind::Backlink, "G", "owner")}}));
  fx.add(env, fx.record("Opt", false, {{"g", fx.opt(fx.named("G"))}}));
  // Needs two steps: Deep holds Opt, and Opt holds a nullable G.
  fx.add(env, fx.record("Deep", false, {{"o", fx.named("Opt")}}));
  // P and Q hold each other and nothing traced, so the search must notice names it has already
  // visited; otherwise it would not end.
  fx.add(env, fx.record("P", false, {{"q", fx.named("Q")}}));
  fx.add(env, fx.record("Q", false, {{"p", fx.named("P")}}));
  fx.add(env, fx.record("Actor", false, {{"a", fx.fty(Ast::FieldTyKind::Actor, "G")}}));
  Types::ClassInfo annotated = fx.record("Marked", false, {});
  // Marked has no fields and is not in env.traced; this flag alone makes it count as traced.
  annotated.gc = true;
  fx.add(env, annotated);
  Types::UnionInfo u;
  u.name = "U";
  Types::VariantInfo v;
  v.name = "V";
  // U is reached through a variant's payload. The payload type is Marked rather than G, so this
  // case also relies on the flag set above.
  v.payload = {{"g", fx.named("Marked")}};
  u.variants = {v};
  u.has_payload = true;
  env.unions.emplace("U", u);

  struct Case {
    const char* name;
    bool traced;
  };
  // Ref and Actor fields do not pass tracing on, whereas Multi and Backlink fields do. Names with
  // no entry in the environment, builtin or unknown, answer false.
  const Case cases[] = {
      {"G", true},      {"HoldsMulti", true}, {"HoldsRef", false}, {"MapKey", false},
      {"MapVal", true}, {"Back", true},       {"Opt", true},       {"Deep", true},
      {"P", false},     {"Actor", false},     {"Marked", true},    {"U", true},
      {"Int", false},   {"Unknown", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Types::contains_traced(env, c.name), c.traced) << c.name;
}

}  // namespace
