// The checker's type helpers and the built-in library tables: labels,
// conversions, value kinds, lookups, merging, built-in records, builtin
// result types and actor `call` replies.
#include <gtest/gtest.h>

#include <memory>

#include "ks_image.h"
#include "types/types.h"

namespace {

using Types::Typ;

// Builds written types and classes by hand, without a parser. The nodes belong to the arena, so
// the pointers handed out are good only as long as the fixture lives.
struct Fixture {
  std::shared_ptr<Ast::Arena> arena = std::make_shared<Ast::Arena>();
  // The meaning of `a` and `b` depends on the kind: key and value for a map, class and field for a
  // backlink. `inner` is used by the nullable types, which leave both names empty.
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

  // Makes a class whose only method is `receive`. With `nparams` other than 1 it takes the same
  // message several times, which must not count as a receiver, and a null `ret` stands for a
  // method without a result type.
  Types::ClassInfo actor_class(const char* name, const Ast::FieldTy* msg, const Ast::FieldTy* ret,
                               int nparams = 1) {
    Types::ClassInfo c;
    c.name = name;
    c.is_class = true;
    Types::MethodInfo m;
    m.name = "receive";
    for (int i = 0; i < nparams; ++i) m.params.push_back({"m", msg, Ast::Conv::Borrow});
    m.ret = ret;
    c.methods.push_back(m);
    return c;
  }
};

TEST(TypesLibrary, Labels) {
  struct Case {
    Typ t;
    const char* label;
  };
  const Case cases[] = {
      {Typ::void_(), "void"},
      {Typ::named("Int"), "Int"},
      {Typ::named("json.Value"), "json.Value"},
      {Typ::nullable(Typ::nullable(Typ::named("Int"))), "??Int"},
      {Typ::multi(Typ::named("Int")), "multi"},
      {Typ::nullable(Typ::multi(Typ::named("Int"))), "?multi"},
      {Typ::map(Typ::named("Text"), Typ::named("Int")), "map"},
      {Typ::ref("Order"), "ref Order"},
      {Typ::actor("Ping"), "actor Ping"},
  };
  for (const auto& c : cases) EXPECT_EQ(Types::typ_label(c.t), c.label);
}

// Converts a written type to a checker type and back. The way back need not give the same node: a
// backlink returns as a plain `multi` and loses its field name, but both written forms stand for
// the same type.
TEST(TypesLibrary, Conversions) {
  Fixture fx;
  using K = Ast::FieldTyKind;
  struct Case {
    const Ast::FieldTy* written;
    Typ typ;
    K back;  // kind of the written form converted back
  };
  const Case cases[] = {
      {fx.named("Int"), Typ::named("Int"), K::Named},
      {fx.fty(K::Ref, "C"), Typ::ref("C"), K::Ref},
      {fx.fty(K::Multi, "T"), Typ::multi(Typ::named("T")), K::Multi},
      {fx.fty(K::Map, "K", "V"), Typ::map(Typ::named("K"), Typ::named("V")), K::Map},
      {fx.fty(K::Backlink, "Order", "customer"), Typ::multi(Typ::named("Order")), K::Multi},
      {fx.fty(K::Nullable, "", "", fx.named("Int")), Typ::nullable(Typ::named("Int")), K::Nullable},
      {fx.fty(K::Actor, "M"), Typ::actor("M"), K::Actor},
  };
  for (const auto& c : cases) {
    Typ t = Types::typ_of_field_ty(*c.written);
    EXPECT_EQ(t, c.typ) << Types::typ_label(c.typ);
    const Ast::FieldTy* back = Types::field_ty_of_typ(t, *fx.arena);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->kind, c.back);
    // Converting a second time must give the same type, so whatever the written form lost did not
    // matter to the checker.
    EXPECT_EQ(Types::typ_of_field_ty(*back), c.typ);
  }
  // Some types have no written form and give null: a list of lists, `void`, a nullable around
  // something that has none, and a map whose value is a list.
  EXPECT_EQ(Types::field_ty_of_typ(Typ::multi(Typ::multi(Typ::named("Int"))), *fx.arena), nullptr);
  EXPECT_EQ(Types::field_ty_of_typ(Typ::void_(), *fx.arena), nullptr);
  EXPECT_EQ(Types::field_ty_of_typ(Typ::nullable(Typ::void_()), *fx.arena), nullptr);
  EXPECT_EQ(Types::field_ty_of_typ(Typ::map(Typ::named("K"), Typ::multi(Typ::named("V"))), *fx.arena),
            nullptr);
}

// How a type is held at run time depends on what its name means in the environment, so the
// environment is filled by hand with one name for each outcome.
TEST(TypesLibrary, ValueKinds) {
  Fixture fx;
  Types::SymbolEnv env;
  Types::UnionInfo plain, payload;
  plain.name = "Color";
  plain.variants.resize(2);
  payload.name = "Shape";
  // The flag alone makes the difference between a union kept as a scalar and one that is owned;
  // this one does not even have variants.
  payload.has_payload = true;
  env.unions.emplace("Color", plain);
  env.unions.emplace("Shape", payload);
  Types::ClassInfo c, g, inferred;
  c.name = "C";
  g.name = "G";
  // A class counts as garbage collected in two ways: by its own `gc` flag, as here, or by being
  // listed in `traced`, as Inferred is below. Both give GCREF.
  g.gc = true;
  inferred.name = "Inferred";
  env.classes.emplace("C", c);
  env.classes.emplace("G", g);
  env.classes.emplace("Inferred", inferred);
  env.traced.insert("Inferred");
  Types::InterfaceInfo i;
  i.name = "Shape2";
  env.interfaces.emplace("Shape2", i);

  struct Case {
    Typ t;
    int kind;
  };
  // `ref C` and `actor C` are scalars although C itself is owned, because the wrapper decides.
  // `json.Value` is held like Text, and a name that the environment does not know is treated as
  // owned.
  const Case cases[] = {
      {Typ::void_(), SCALAR},
      {Typ::nullable(Typ::named("Int")), Types::NULLABLE},
      {Typ::multi(Typ::named("Int")), MULTI},
      {Typ::map(Typ::named("Int"), Typ::named("Int")), MAP},
      {Typ::ref("C"), SCALAR},
      {Typ::actor("C"), SCALAR},
      {Typ::named("Text"), TEXT},
      {Typ::named("json.Value"), TEXT},
      {Typ::named("Float"), FLOAT},
      {Typ::named("Bytes"), BYTES},
      {Typ::named("net.Conn"), SCALAR},
      {Typ::named("Int"), SCALAR},
      {Typ::named("Bool"), SCALAR},
      {Typ::named("Timestamp"), SCALAR},
      {Typ::named("Id"), SCALAR},
      {Typ::named("Color"), SCALAR},
      {Typ::named("Shape"), OWNED},
      {Typ::named("C"), OWNED},
      {Typ::named("G"), GCREF},
      {Typ::named("Inferred"), GCREF},
      {Typ::named("Shape2"), OWNED},
      {Typ::named("Unknown"), OWNED},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Types::ksb_kind_of_typ(env, c.t), c.kind) << Types::typ_label(c.t);
}

// Merges two environments that clash on purpose: both have a class C, and both have a union with a
// variant X.
TEST(TypesLibrary, LookupsAndMerge) {
  Types::SymbolEnv a, b;
  Types::UnionInfo ua, ub;
  ua.name = "A";
  // X has index 0 in A and index 1 in B, so the index found later confirms which union answered.
  ua.variants = {{"X", {}, 0, {1, 1}}, {"Y", {}, 1, {1, 5}}};
  ub.name = "B";
  ub.variants = {{"Z", {}, 0, {2, 1}}, {"X", {}, 1, {2, 5}}};
  b.unions.emplace("B", ub);  // B's file comes first
  a.unions.emplace("A", ua);
  Types::ClassInfo c1, c2;
  c1.name = c2.name = "C";
  // The ids serve only to tell the two classes apart after the merge.
  c1.id = 1;
  c2.id = 2;
  Types::MethodInfo st, inst;
  st.name = inst.name = "make";
  st.is_static = true;
  // The instance method comes first under the same name, so a lookup that ignored `is_static`
  // would return the wrong one.
  c1.methods = {inst, st};
  b.classes.emplace("C", c1);
  a.classes.emplace("C", c2);
  b.traced.insert("T1");
  a.traced.insert("T2");

  // B is passed first. For classes that order decides, but for variants it must not.
  Types::SymbolEnv m = Types::merge_syms_for_module(std::vector<Types::SymbolEnv>{b, a});
  EXPECT_EQ(m.classes.at("C").id, 1);  // earlier environment wins
  // The traced sets are united, not chosen between as the classes are.
  EXPECT_EQ(m.traced, (Types::StringSet{"T1", "T2"}));
  Types::VariantRef v = Types::find_variant(m, "X");
  ASSERT_TRUE(v);
  EXPECT_EQ(v.un->name, "A");  // smaller union name, whatever the merge order
  EXPECT_EQ(v.variant->index, 0);
  // An unknown variant gives a result that tests false, so it has to be tested before `un` or
  // `variant` is used.
  EXPECT_FALSE(Types::find_variant(m, "W"));

  const Types::MethodInfo* s = Types::static_method_of(m, "C", "make");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->is_static);
  EXPECT_EQ(Types::static_method_of(m, "Nope", "make"), nullptr);
  EXPECT_FALSE(Types::is_gc_class(m, "C"));
  // The `traced` set is enough for a yes: no class named T1 is in the environment.
  EXPECT_TRUE(Types::is_gc_class(m, "T1"));
}

// The variant index follows every change of the unions, and a copy answers
// from its own unions.
TEST(TypesLibrary, VariantIndex) {
  Types::UnionMap u;
  Types::UnionInfo b, c;
  b.name = "B";
  b.variants = {{"X", {}, 0, {1, 1}}};
  c.name = "C";
  c.variants = {{"Y", {}, 0, {2, 1}}, {"X", {}, 1, {2, 5}}};
  u.emplace("C", c);
  // Lookups go through a const reference so that they cannot count as a change; the only non-const
  // access is the deliberate one near the end.
  const Types::UnionMap& cu = u;
  ASSERT_TRUE(cu.find_variant("X"));
  EXPECT_EQ(cu.find_variant("X").un->name, "C");
  u.emplace("B", b);  // a smaller name now holds X too
  EXPECT_EQ(cu.find_variant("X").un->name, "B");
  // Taken while B is still present, so that the erase below must affect `u` and leave the copy as
  // it is.
  Types::UnionMap copy = u;
  u.erase("B");
  EXPECT_EQ(cu.find_variant("X").un->name, "C");
  // Compares addresses: the copy has to point into its own storage. An index copied along with its
  // pointers would still refer to the unions of `u`.
  EXPECT_EQ(copy.find_variant("X").un, &copy.at("B"));
  // Removes X, the last variant of C. B was erased before, so no union holds X any more, while Y
  // must still be found at its place in the live vector.
  u.find("C")->second.variants.pop_back();  // a change through a non-const lookup
  EXPECT_FALSE(cu.find_variant("X"));
  EXPECT_EQ(cu.find_variant("Y").variant, &cu.at("C").variants[0]);
}

TEST(TypesLibrary, NameTests) {
  for (const char* n : {"Int", "Bool", "Text", "Timestamp", "Id", "Float", "Bytes"})
    EXPECT_TRUE(Types::is_builtin_scalar(n)) << n;
  // `json.Value` is a heap scalar without being a built-in one, so the two tests are not
  // interchangeable.
  EXPECT_FALSE(Types::is_builtin_scalar("json.Value"));
  EXPECT_TRUE(Types::is_heap_scalar("json.Value"));
  EXPECT_FALSE(Types::is_heap_scalar("Int"));
  EXPECT_EQ(Types::numeric_world("Float"), Types::NumWorld::Float);
  // Id and Timestamp calculate as integers, whereas Bool, also a scalar, belongs to no numeric
  // world.
  EXPECT_EQ(Types::numeric_world("Id"), Types::NumWorld::Int);
  EXPECT_EQ(Types::numeric_world("Timestamp"), Types::NumWorld::Int);
  EXPECT_EQ(Types::numeric_world("Bool"), Types::NumWorld::None);
  for (const char* n : {"fs", "proc", "net", "time", "json", "env"})
    EXPECT_TRUE(Types::is_stdlib_module(n));
  EXPECT_FALSE(Types::is_stdlib_module("math"));
  EXPECT_TRUE(Types::is_stdlib_scalar_type("net.Conn"));
}

TEST(TypesLibrary, StdlibMembers) {
  // Fixes the size of the table, so adding or removing a member means changing this number as
  // well.
  EXPECT_EQ(Types::stdlib_members().size(), 26u);
  struct Case {
    const char* module;
    const char* member;
    int arity, id;
    // Null where the table gives no result type. Of these, `fs.append` has no value, as its `void`
    // in the expression tests shows.
    const char* result;  // label, or nullptr for none
    const char* record;
  };
  const Case cases[] = {
      {"fs", "stat", 1, BI_FS_STAT, "?Stat", "Stat"},
      {"time", "now", 0, BI_NOW, "Int", nullptr},
      {"time", "local", 1, BI_TIME_LOCAL, "TimeParts", "TimeParts"},
      {"net", "accept_dl", 2, BI_NET_ACCEPT_DL, "?Int", nullptr},
      {"proc", "run", 2, BI_PROC_RUN, "?Proc", "Proc"},
      {"json", "decode", 1, BI_JSON_DECODE, nullptr, nullptr},
      {"fs", "append", 2, BI_FS_APPEND, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const Types::StdlibMember* r = Types::stdlib_member(c.module, c.member);
    ASSERT_NE(r, nullptr) << c.module << "." << c.member;
    EXPECT_EQ(r->arity, c.arity);
    EXPECT_EQ(r->builtin_id, c.id);
    if (c.result)
      EXPECT_EQ(Types::typ_label(*r->result), c.result);
    else
      EXPECT_FALSE(r->result);
    // Records are C strings, so their text is compared and not their address; null means that the
    // result is no built-in record.
    if (c.record)
      EXPECT_STREQ(r->record, c.record);
    else
      EXPECT_EQ(r->record, nullptr);
  }
  // Module and member must match together: `now` exists, but under `time`.
  EXPECT_EQ(Types::stdlib_member("fs", "now"), nullptr);
  // Every member's id names that member in the image format's table.
  for (const auto& r : Types::stdlib_members()) {
    std::string want = std::string(r.module) + "." + r.member;
    // `time.now` shares its id, BI_NOW, with the plain builtin `now`, and the image format has one
    // name for each id, the one without a module.
    if (want == "time.now") want = "now";
    EXPECT_EQ(ks_builtin_name(r.builtin_id), want);
  }
}

TEST(TypesLibrary, BuiltinSigs) {
  // Like the count of library members above, this number has to follow each change of the table.
  EXPECT_EQ(Types::builtin_sigs().size(), 53u);
  const Types::BuiltinSig* s = Types::builtin_sig("hmac_sha256");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->arity, 2);
  EXPECT_EQ(s->reqs, (std::vector<int>{Types::REQ_BYTES, Types::REQ_BYTES}));
  // Arity and the list of requirements are stored separately, and this keeps the two in step for
  // the whole table.
  for (const auto& b : Types::builtin_sigs()) EXPECT_EQ((size_t)b.arity, b.reqs.size()) << b.name;
  // `send` has no entry here, and it has no confident result type in the test further down either.
  EXPECT_EQ(Types::builtin_sig("send"), nullptr);
  const char* labels[] = {"Text", "Int", "Float", "Bytes", "a `multi`", "a `map`",
                          "a `multi` or `map`", "any"};
  // The labels are looked up by number, so their order here is part of the rule: reordering the
  // requirement constants would pair them with the wrong text.
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(Types::req_label(i), labels[i]);
}

// The built-in records are added only under names that are still free. The class Error declared
// here has no fields and the id 7, so it cannot be mistaken for the built-in one.
TEST(TypesLibrary, BuiltinRecords) {
  Types::SymbolEnv env;
  Types::ClassInfo own;
  own.name = "Error";
  own.is_class = true;
  own.id = 7;
  env.classes.emplace("Error", own);
  Types::SymbolEnv with = Types::with_builtin_records(env);
  EXPECT_EQ(with.classes.at("Error").id, 7);  // the program's class wins
  const Types::ClassInfo& st = with.classes.at("Stat");
  EXPECT_FALSE(st.is_class);
  EXPECT_TRUE(st.is_typedef);
  EXPECT_TRUE(st.pub);
  EXPECT_EQ(st.id, -1);
  EXPECT_EQ(st.pos.line, 0);
  ASSERT_EQ(st.fields.size(), 4u);
  EXPECT_EQ(st.fields[3].name, "dir");
  EXPECT_EQ(Types::typ_of_field_ty(*st.fields[3].ty), Typ::named("Bool"));
  EXPECT_EQ(with.classes.at("TimeParts").fields.size(), 7u);
  EXPECT_EQ(Types::typ_of_field_ty(*with.classes.at("Proc").fields[1].ty), Typ::named("Text"));
  Types::SymbolEnv fresh = Types::with_builtin_records({});
  // Error, Stat, TimeParts and Proc. Starting from an empty environment, all four come from the
  // library.
  EXPECT_EQ(fresh.classes.size(), 4u);
  EXPECT_EQ(Types::typ_of_field_ty(*fresh.classes.at("Error").fields[2].ty), Typ::named("Text"));
}

// `arg` is the type of the first argument, empty when it is not known. Key and value of `mt`
// differ, so a mix-up of the two would show.
TEST(TypesLibrary, BuiltinConfidentRet) {
  Typ mi = Typ::multi(Typ::named("Int"));
  Typ mt = Typ::map(Typ::named("Text"), Typ::named("Int"));
  struct Case {
    const char* name;
    Types::OptTyp arg;
    Types::OptTyp ret;
  };
  // The first nine need no argument type because their result is fixed. The others take it from
  // the container: `get` on a `?multi Int` gives Int, `key_at` on the map gives Text, and `slice`
  // on a list gives the list type back. Where the container does not fit, as with `slice` on a
  // map, or is not known, the answer is empty.
  const Case cases[] = {
      {"len", std::nullopt, Typ::named("Int")},
      {"has", std::nullopt, Typ::named("Bool")},
      {"join", std::nullopt, Typ::named("Text")},
      {"parse_float", std::nullopt, Typ::named("Float")},
      {"sha1", std::nullopt, Typ::named("Bytes")},
      {"parse_int", std::nullopt, Typ::nullable(Typ::named("Int"))},
      {"base64_decode", std::nullopt, Typ::nullable(Typ::named("Bytes"))},
      {"split_ws", std::nullopt, Typ::multi(Typ::named("Text"))},
      {"now", std::nullopt, Typ::named("Timestamp")},
      {"get", Typ::nullable(mi), Typ::named("Int")},
      {"get", mt, Typ::named("Int")},
      {"key_at", mt, Typ::named("Text")},
      {"val_at", mt, Typ::named("Int")},
      {"slice", mt, std::nullopt},
      {"slice", mi, mi},
      {"pop", mi, Typ::named("Int")},
      {"latest", mt, std::nullopt},
      {"get", std::nullopt, std::nullopt},
      {"multi_new", std::nullopt, std::nullopt},
      {"send", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Types::builtin_confident_ret(c.name, c.arg), c.ret) << c.name;
}

// Finds the type of a reply to a Ping from the classes that can receive one. A type comes out only
// when those classes agree on it and it is a scalar.
TEST(TypesLibrary, CallReplies) {
  Fixture fx;
  using K = Ast::FieldTyKind;
  auto ping = fx.named("Ping");
  struct Case {
    std::vector<Types::ClassInfo> classes;
    Types::OptTyp reply;
    // Names of the receiving classes in the order returned. B comes before A although the case
    // lists A first.
    std::vector<std::string> order;
  };
  // A class can be a receiver without settling the reply: with Int against Bool, with a Text
  // result or with no result, the type is empty but the classes are still listed. A nullable Ping,
  // a second parameter or another message type means that the class is no receiver at all.
  const Case cases[] = {
      {{}, std::nullopt, {}},
      {{fx.actor_class("A", ping, fx.named("Int")), fx.actor_class("B", ping, fx.named("Bool"))},
       std::nullopt,
       {"B", "A"}},
      {{fx.actor_class("A", ping, fx.named("Int")), fx.actor_class("B", ping, fx.named("Int"))},
       Typ::named("Int"),
       {"B", "A"}},
      {{fx.actor_class("A", ping, fx.named("Text"))}, std::nullopt, {"A"}},
      {{fx.actor_class("A", ping, fx.fty(K::Actor, "Pong"))}, Typ::actor("Pong"), {"A"}},
      {{fx.actor_class("A", ping, nullptr)}, std::nullopt, {"A"}},
      {{fx.actor_class("A", fx.fty(K::Nullable, "", "", ping), fx.named("Int"))}, std::nullopt, {}},
      {{fx.actor_class("A", ping, fx.named("Int"), 2)}, std::nullopt, {}},
      {{fx.actor_class("A", fx.named("Pong"), fx.named("Int"))}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Types::StringMap<Types::ClassInfo> classes;
    for (const auto& k : c.classes) classes.emplace(k.name, k);
    EXPECT_EQ(Types::call_reply_typ(classes, "Ping"), c.reply);
    std::vector<std::string> order;
    for (const auto& r : Types::call_receivers(classes, "Ping")) order.push_back(r.cls);
    EXPECT_EQ(order, c.order);
  }
  EXPECT_TRUE(Types::call_reply_scalar(Typ::ref("C")));
  EXPECT_TRUE(Types::call_reply_scalar(Typ::named("net.Conn")));
  EXPECT_FALSE(Types::call_reply_scalar(Typ::named("Text")));
  // A nullable is no scalar reply even when the type inside it is one.
  EXPECT_FALSE(Types::call_reply_scalar(Typ::nullable(Typ::named("Int"))));
  EXPECT_FALSE(Types::call_reply_scalar(Typ::void_()));
}

}  // namespace
