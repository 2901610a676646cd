// The builtin table against the image header and the image-format document:
// every id has a row and the row's source name is the image's name (or one
// of the few renames), the ownership columns hold exactly the effects the
// passes rely on, the derived lookups agree with the rows, and the
// document's table of builtin ids lists each id with its name and window.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "ks_image.h"
#include "types/builtins.h"
#include "types/types.h"

namespace {

using Types::ArgFx;
using Types::BuiltinRow;
using Types::BuiltinUse;
using Types::ResFx;

std::string source_name(const BuiltinRow& r) {
  if (r.use == BuiltinUse::Member) return std::string(r.module) + "." + r.name;
  return r.name ? r.name : "";
}

TEST(TypesBuiltins, EveryHeaderIdHasOneRowAndEveryRowAnId) {
  for (uint32_t id = 0; id < KS_BUILTIN_COUNT + 4; ++id) {
    int rows = 0;
    for (const BuiltinRow& r : Types::builtin_rows)
      if (r.id == static_cast<int>(id) || r.map_id == static_cast<int>(id)) ++rows;
    if (ks_builtin_name(id) == nullptr) {
      EXPECT_EQ(rows, 0) << id;
    } else {
      // `now` and `time.now` are the one builtin reached two ways.
      EXPECT_EQ(rows, id == BI_NOW ? 2 : 1) << ks_builtin_name(id);
    }
  }
  for (const BuiltinRow& r : Types::builtin_rows) {
    EXPECT_NE(ks_builtin_name(static_cast<uint32_t>(r.id)), nullptr) << source_name(r);
    EXPECT_EQ(r.use == BuiltinUse::Internal, r.name == nullptr) << r.id;
    EXPECT_EQ(r.use == BuiltinUse::Member, r.module != nullptr) << r.id;
  }
}

// A row naming another builtin's id (a right window, a wrong builtin) shows
// as a source name that is not the image's name.
TEST(TypesBuiltins, SourceNamesAreTheImageNames) {
  const std::map<std::string, std::string> renamed = {
      {"push", "multi_push"}, {"get", "multi_get"}, {"set", "map_set"},
      {"has", "map_has"},     {"time.now", "now"}};
  for (const BuiltinRow& r : Types::builtin_rows) {
    if (r.use == BuiltinUse::Internal) continue;
    std::string src = source_name(r);
    auto it = renamed.find(src);
    EXPECT_STREQ(ks_builtin_name(static_cast<uint32_t>(r.id)),
                 (it == renamed.end() ? src : it->second).c_str());
  }
  const BuiltinRow* get = Types::builtin_named("get");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->map_id, BI_MAP_GET);
  for (const BuiltinRow& r : Types::builtin_rows) {
    if (&r != get) {
      EXPECT_EQ(r.map_id, -1) << source_name(r);
    }
  }
}

// Each effect other than a plain read, and each argument kept to an item's
// representation, exactly where the ownership pass, the emitter and the
// checker expect it.
TEST(TypesBuiltins, OwnershipColumns) {
  std::set<std::string> mut, store, send, item, fresh_container, item_of;
  for (const BuiltinRow& r : Types::builtin_rows) {
    std::string n = source_name(r);
    for (int i = 0; i < 3; ++i) {
      std::string at = n + "#" + std::to_string(i);
      if (i >= r.arity) {
        EXPECT_EQ(r.args[i].req, Types::REQ_NO_ARG) << at;
        continue;
      }
      if (r.args[i].fx == ArgFx::Mut) mut.insert(at);
      if (r.args[i].fx == ArgFx::Store) store.insert(at);
      if (r.args[i].fx == ArgFx::Send) send.insert(at);
      const char* of[] = {"", "elem", "key", "val"};
      if (r.args[i].of != Types::ArgOf::Any)
        item_of.insert(at + of[static_cast<int>(r.args[i].of)]);
    }
    if (r.result == ResFx::Item) item.insert(n);
    if (r.result == ResFx::NewContainer) fresh_container.insert(n);
  }
  using S = std::set<std::string>;
  EXPECT_EQ(mut, (S{"pop#0", "shift#0", "remove#0", "set#0"}));
  EXPECT_EQ(store, (S{"push#1", "set#1", "set#2"}));
  EXPECT_EQ(send, (S{"send#1", "call#1"}));
  EXPECT_EQ(item, (S{"get", "latest", "key_at", "val_at"}));
  EXPECT_EQ(fresh_container, (S{"multi_new", "map_new"}));
  EXPECT_EQ(item_of, (S{"push#1elem", "get#1key", "set#1key", "set#2val", "has#1key",
                        "remove#1key"}));

  struct Case {
    const char* name;
    size_t arg;
    ArgFx fx;
  };
  const Case cases[] = {
      {"set", 0, ArgFx::Mut},     {"set", 2, ArgFx::Store}, {"push", 1, ArgFx::Store},
      {"push", 0, ArgFx::Read},   {"call", 1, ArgFx::Send}, {"pop", 1, ArgFx::Read},
      {"no_such", 0, ArgFx::Read}, {"len", 0, ArgFx::Read},
  };
  for (const Case& c : cases) EXPECT_EQ(Types::builtin_arg_fx(c.name, c.arg), c.fx) << c.name;
  EXPECT_TRUE(Types::builtin_gives_item("val_at"));
  EXPECT_FALSE(Types::builtin_gives_item("pop"));
  EXPECT_FALSE(Types::builtin_gives_item("no_such"));
}

TEST(TypesBuiltins, LookupsByUse) {
  // Plain and actor rows by name; members only by module and name; the
  // internal ones not at all.
  EXPECT_EQ(Types::builtin_named("send")->use, BuiltinUse::Actor);
  EXPECT_EQ(Types::builtin_named("trim")->id, BI_TRIM);
  EXPECT_EQ(Types::builtin_named("clone_text"), nullptr);
  EXPECT_EQ(Types::builtin_named("spawn"), nullptr);
  EXPECT_EQ(Types::builtin_named("exists"), nullptr);
  EXPECT_EQ(Types::builtin_member("fs", "exists")->id, BI_FS_EXISTS);
  EXPECT_EQ(Types::builtin_member("time", "now")->id, BI_NOW);
  EXPECT_EQ(Types::builtin_member("fs", "trim"), nullptr);
  // A member's module is a library namespace, and each namespace has members.
  std::set<std::string> modules;
  for (const BuiltinRow& r : Types::builtin_rows)
    if (r.use == BuiltinUse::Member) {
      EXPECT_TRUE(Types::is_stdlib_module(r.module)) << r.module;
      modules.insert(r.module);
    }
  for (const char* ns : Types::stdlib_namespaces) EXPECT_EQ(modules.count(ns), 1u) << ns;
  EXPECT_STREQ(Types::builtin_member("proc", "run")->args[1].label, "argument list");
  EXPECT_EQ(Types::typ_of_builtin_ty(Types::builtin_member("proc", "run")->args[1].ty),
            Types::Typ::multi(Types::Typ::named("Text")));
  EXPECT_EQ(Types::typ_of_builtin_ty("?Stat"), Types::Typ::nullable(Types::Typ::named("Stat")));
  // The derived tables: one signature per plain row, one member per member row.
  size_t plain = 0, members = 0;
  for (const BuiltinRow& r : Types::builtin_rows) {
    plain += r.use == BuiltinUse::Plain;
    members += r.use == BuiltinUse::Member;
  }
  EXPECT_EQ(Types::builtin_sigs().size(), plain);
  EXPECT_EQ(Types::stdlib_members().size(), members);
  for (const auto& m : Types::stdlib_members()) {
    const BuiltinRow* r = Types::builtin_member(m.module, m.member);
    ASSERT_NE(r, nullptr) << m.member;
    EXPECT_EQ(m.builtin_id, r->id);
    EXPECT_EQ(m.arity, r->arity);
  }
}

// The document's table: "| id | `name` | registers | notes |", one line per
// id, and "| 89 | | 0 | ..." for the unassigned one.
TEST(TypesBuiltins, ImageFormatDocumentListsEveryId) {
  std::ifstream in(std::string(KS_TEST_SOURCE_DIR) + "/docs/image-format.md");
  ASSERT_TRUE(in) << "docs/image-format.md";
  std::string line;
  bool in_section = false;
  std::map<uint32_t, std::pair<std::string, uint32_t>> doc;
  const std::regex row(R"(^\| ([0-9, ]+) \| (?:`([^`]*)` )?\| ([0-9]+) \|.*$)");
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_section = line == "## Builtin ids";
    std::smatch m;
    if (!in_section || !std::regex_match(line, m, row)) continue;
    std::stringstream ids(m[1].str());
    std::string id;
    while (std::getline(ids, id, ','))
      doc[static_cast<uint32_t>(std::stoul(id))] = {m[2].str(),
                                                    static_cast<uint32_t>(std::stoul(m[3].str()))};
  }
  ASSERT_EQ(doc.size(), static_cast<size_t>(KS_BUILTIN_COUNT));
  for (uint32_t id = 0; id < KS_BUILTIN_COUNT; ++id) {
    const char* name = ks_builtin_name(id);
    EXPECT_EQ(doc[id].first, name ? name : "") << id;
    EXPECT_EQ(doc[id].second, ks_builtin_regs(id)) << id;
  }
}

}  // namespace
