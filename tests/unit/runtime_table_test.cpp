// The table store: ids and slots, unique indexes, probes, restrict, updates,
// failure kinds, values (deep ones included) and memory under churn.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cont.h"
#include "db.h"
#include "gc.h"
#include "loader.h"
#include "table.h"
#include "table_schema.h"

namespace {

using TestTables::ClassSpec;
using TestTables::Schema;

struct Store {
  Schema schema;
  ks_db db{};
  shard_runtime rt{};
  explicit Store(const std::vector<ClassSpec>& specs) : schema(specs) {
    EXPECT_EQ(ks_db_init(&db, schema.classes.data(), (uint32_t)schema.classes.size(), 0, 1), 0);
    EXPECT_EQ(ks_rt_init(&rt, 1u << 22, schema.classes.data(), (uint32_t)schema.classes.size()), 0);
  }
  ~Store() {
    ks_db_destroy(&db);
    ks_rt_destroy(&rt);
  }
  uint64_t text(const std::string& s) { return (uint64_t)ks_str_new(&rt, s.data(), s.size()); }
  uint64_t bytes(const std::string& s) { return (uint64_t)ks_bytes_new(&rt, s.data(), s.size()); }
  // Inserts VM values (Text/Bytes made by the caller are released here).
  uint64_t insert(uint32_t cls, std::vector<uint64_t> vals, int* kind = nullptr, const char** msg = nullptr) {
    const char* m = nullptr;
    int k = -1;
    uint64_t id = ks_row_insert(&db, cls, vals.data(), &m, &k);
    for (size_t f = 0; f < vals.size(); f++) ks_drop_kind(&rt, schema.classes[cls].kinds[f], vals[f]);
    if (kind) *kind = k;
    if (msg) *msg = m;
    return id;
  }
  std::vector<uint64_t> probe(uint32_t cls, uint32_t index, uint64_t word, const char* bytes = nullptr,
                              uint32_t len = 0, int* rc_out = nullptr) {
    uint64_t* ids;
    uint32_t n;
    int rc = ks_idx_probe(&db, cls, index, word, (const uint8_t*)bytes, len, &ids, &n);
    if (rc_out) *rc_out = rc;
    std::vector<uint64_t> v(ids, ids + n);
    free(ids);
    return v;
  }
};

static uint64_t fbits(double d) {
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  return u;
}

using Ids = std::vector<uint64_t>;

TEST(TableStore, IdsSlotsAndReuse) {
  Store s({{{SCALAR}, {}, {{INDEX_UNIQUE, 0}}}});
  EXPECT_EQ(s.insert(0, {7}), 1u);
  EXPECT_EQ(s.insert(0, {8}), 2u);
  int kind;
  const char* msg;
  EXPECT_EQ(s.insert(0, {7}, &kind, &msg), 0u);
  EXPECT_EQ(kind, DB_UNIQUE);
  EXPECT_STREQ(msg, "unique index violation");
  EXPECT_EQ(s.insert(0, {9}), 3u);  // the failed insert consumed no id
  // 257 rows need a second slab; removing everything and inserting again
  // reuses the slots, last removed first, with new ids.
  for (int i = 0; i < 254; i++) s.insert(0, {(uint64_t)(100 + i)});
  const db_table* t = ks_db_table_of(&s.db, 0);
  EXPECT_EQ(t->slab_count, 2u);
  row_slot* last = ks_row_ptr(&s.db, 0, 257);
  ASSERT_NE(last, nullptr);
  for (uint64_t id = 1; id <= 257; id++) ASSERT_EQ(ks_row_remove(&s.db, 0, id), 0);
  EXPECT_EQ(ks_row_remove(&s.db, 0, 1), -1);
  EXPECT_EQ(s.insert(0, {5}), 258u);
  EXPECT_EQ(ks_row_ptr(&s.db, 0, 258), last);
  EXPECT_EQ(t->slab_count, 2u);
  EXPECT_EQ(ks_row_ptr(&s.db, 0, 1), nullptr);
  EXPECT_EQ(ks_row_ptr(&s.db, 9, 1), nullptr);
  EXPECT_EQ(s.insert(9, {}, &kind, &msg), 0u);
  EXPECT_EQ(kind, DB_MISSING);
  EXPECT_STREQ(msg, "no such class");
}

TEST(TableStore, UniqueKeysByKind) {
  // One class per key kind: Text, Bytes, Float, Int.
  Store s({{{TEXT}, {}, {{INDEX_UNIQUE, 0}}},
           {{BYTES}, {}, {{INDEX_UNIQUE, 0}}},
           {{FLOAT}, {}, {{INDEX_UNIQUE, 0}}},
           {{SCALAR, SCALAR}, {}, {{INDEX_UNIQUE, 0, 1}}}});
  EXPECT_NE(s.insert(0, {s.text("ab")}), 0u);
  EXPECT_NE(s.insert(0, {s.text(std::string("ab\0", 3))}), 0u);  // differs only in length
  EXPECT_NE(s.insert(0, {0}), 0u);                                // nil
  EXPECT_EQ(s.insert(0, {0}), 0u);                                // a second nil
  EXPECT_EQ(s.insert(0, {s.text("ab")}), 0u);
  EXPECT_NE(s.insert(1, {s.bytes("x\1")}), 0u);
  EXPECT_EQ(s.insert(1, {s.bytes("x\1")}), 0u);  // Bytes by content
  EXPECT_NE(s.insert(1, {s.bytes("x\2")}), 0u);
  EXPECT_NE(s.insert(2, {fbits(0.0)}), 0u);
  EXPECT_EQ(s.insert(2, {fbits(-0.0)}), 0u);
  EXPECT_NE(s.insert(2, {fbits(NAN)}), 0u);
  EXPECT_EQ(s.insert(2, {fbits(-NAN)}), 0u);
  EXPECT_NE(s.insert(3, {1, 2}), 0u);
  EXPECT_NE(s.insert(3, {2, 1}), 0u);
  EXPECT_EQ(s.insert(3, {1, 2}), 0u);
}

TEST(TableStore, Probes) {
  Store s({{{TEXT, SCALAR, BYTES}, {}, {{0, 0}, {0, 1}, {0, 1, 0}, {0, 2}}}});
  s.insert(0, {s.text("a"), 1, s.bytes("k")});
  s.insert(0, {s.text("b"), 1, s.bytes("k")});
  s.insert(0, {s.text("a"), 2, 0});
  s.insert(0, {0, 3, s.bytes("")});
  EXPECT_EQ(s.probe(0, 0, 0, "a", 1), (Ids{1, 3}));
  EXPECT_EQ(s.probe(0, 0, 0, "", 0), Ids{});
  EXPECT_EQ(s.probe(0, 0, 0, nullptr, 0), Ids{4});  // nil key
  EXPECT_EQ(s.probe(0, 1, 1), (Ids{1, 2}));
  EXPECT_EQ(s.probe(0, 3, 0, "k", 1), (Ids{1, 2}));
  EXPECT_EQ(s.probe(0, 3, 0, "", 0), Ids{4});
  int rc;
  s.probe(0, 2, 1, nullptr, 0, &rc);
  EXPECT_EQ(rc, 0);  // two columns: not answered
  s.probe(0, 4, 1, nullptr, 0, &rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(ks_row_remove(&s.db, 0, 1), 0);
  EXPECT_EQ(s.probe(0, 0, 0, "a", 1), Ids{3});
}

TEST(TableStore, UpdatesKeepIndexesExact) {
  Store s({{{SCALAR, TEXT}, {}, {{INDEX_UNIQUE, 0}, {0, 1}}}});
  s.insert(0, {1, s.text("x")});
  s.insert(0, {2, s.text("y")});
  const char* msg;
  int kind;
  EXPECT_EQ(ks_row_update_field(&s.db, 0, 1, 0, 1, &msg, &kind), 0);  // to the value it has
  EXPECT_EQ(ks_row_update_field(&s.db, 0, 1, 0, 2, &msg, &kind), -1);
  EXPECT_EQ(kind, DB_UNIQUE);
  EXPECT_EQ(s.probe(0, 0, 1), Ids{1});
  EXPECT_EQ(ks_row_update_field(&s.db, 0, 1, 0, 5, &msg, &kind), 0);
  EXPECT_EQ(s.probe(0, 0, 1), Ids{});
  EXPECT_EQ(s.probe(0, 0, 5), Ids{1});
  uint64_t t = s.text("y");
  EXPECT_EQ(ks_row_update_field(&s.db, 0, 1, 1, t, &msg, &kind), 0);
  ks_drop_kind(&s.rt, TEXT, t);
  EXPECT_EQ(s.probe(0, 1, 0, "y", 1), (Ids{2, 1}));
  EXPECT_EQ(s.probe(0, 1, 0, "x", 1), Ids{});
  EXPECT_EQ(ks_row_update_field(&s.db, 0, 9, 0, 1, &msg, &kind), -1);
  EXPECT_STREQ(msg, "no such row");
  EXPECT_EQ(ks_row_update_field(&s.db, 0, 1, 2, 1, &msg, &kind), -1);
  EXPECT_STREQ(msg, "no such field");
  EXPECT_EQ(kind, DB_MISSING);
  EXPECT_EQ(ks_row_update_field_slot(&s.db, 7, 1, 0, 1, &msg, &kind), -1);
  EXPECT_STREQ(msg, "no such class");
}

TEST(TableStore, RestrictSeesEveryReference) {
  // Class 1 refers to class 0 through ref (field 0) and ?ref (field 1);
  // class 0 refers to itself. The referring fields are indexed alone (the
  // check probes), together (it scans) or not at all.
  const std::vector<std::vector<uint32_t>> index_sets[] = {
      {}, {{0, 0}, {0, 1}}, {{0, 1, 0}}, {{0, 0}}};
  for (const auto& indexes : index_sets) {
    Store s({{{SCALAR, SCALAR}, {FIELD_NO_CLASS, 0}, {{0, 1}}}, {{SCALAR, SCALAR}, {0, 0}, indexes}});
    const uint64_t nil = (uint64_t)nil_int_value;
    s.insert(0, {0, nil});  // 1
    s.insert(0, {0, nil});  // 2
    s.insert(0, {0, 3});    // 3 refers to itself
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 1), 0);
    s.insert(1, {1, nil});  // ref to 1, nil ?ref
    s.insert(1, {nil, 2});  // ?ref to 2 (its ref field holds nil here)
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 1), 1);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 2), 1);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 3), 1);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 0), 0);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 1, 1), 0);
    ks_row_remove(&s.db, 1, 2);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 2), 0);
    const char* msg;
    int kind;
    ASSERT_EQ(ks_row_update_field(&s.db, 1, 1, 0, 2, &msg, &kind), 0);  // the ref now names 2
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 1), 0);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 2), 1);
  }
}

// A Box (class 1) whose ref field names row id of class 0.
static uint64_t box_of(shard_runtime* rt, uint64_t id) {
  instance_obj* b = ks_obj_new(rt, 1);
  b->fields[0] = id;
  return (uint64_t)b;
}

static uint64_t list_of(shard_runtime* rt, uint32_t kind, std::vector<uint64_t> items) {
  multi_obj* m = ks_multi_new(rt, kind);
  for (uint64_t v : items) ks_multi_push(m, v);
  return (uint64_t)m;
}

// A ref held by an instance inside a row's field (directly, in an instance,
// a list, a map's values, a list of lists or behind a union's set) keeps its
// row from being deleted as a ref field of the row does.
TEST(TableStore, RestrictSeesReferencesNestedInFields) {
  const uint64_t nil = (uint64_t)nil_int_value;
  const ClassSpec target = {{SCALAR}, {}, {}};  // class 0: the rows referred to
  const ClassSpec box = {{SCALAR}, {0}, {}};    // class 1: { ref 0 }
  const ClassSpec crate = {{OWNED}, {1}, {}};   // class 2: { Box }
  struct Case {
    const char* what;
    ClassSpec holder;  // class 3: the table whose field holds the value
    uint64_t (*value)(shard_runtime* rt, uint64_t id);  // the field value, naming id
  };
  const Case cases[] = {
      {"instance", {{OWNED}, {1}, {}}, box_of},
      {"instance in an instance", {{OWNED}, {2}, {}},
       [](shard_runtime* rt, uint64_t id) {
         instance_obj* c = ks_obj_new(rt, 2);
         c->fields[0] = box_of(rt, id);
         return (uint64_t)c;
       }},
      {"list", {{MULTI}, {1}, {}, {OWNED}},
       [](shard_runtime* rt, uint64_t id) { return list_of(rt, OWNED, {0, box_of(rt, id)}); }},
      {"map value", {{MAP}, {1}, {}, {SCALAR | OWNED << 4}},
       [](shard_runtime* rt, uint64_t id) {
         map_obj* m = ks_map_new(rt, SCALAR, OWNED);
         uint64_t old;
         ks_map_set(m, 7, box_of(rt, id), &old);
         return (uint64_t)m;
       }},
      {"list of lists", {{MULTI}, {FIELD_NO_CLASS}, {}, {MULTI}},
       [](shard_runtime* rt, uint64_t id) { return list_of(rt, MULTI, {list_of(rt, OWNED, {box_of(rt, id)})}); }},
      {"union set", {{OWNED}, {FIELD_NO_CLASS}, {}, {}, {{0, 1}}}, box_of},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Store s({target, box, crate, c.holder});
    const uint32_t kind = c.holder.kinds[0];
    auto set_field = [&](uint64_t id) {
      uint64_t v = c.value(&s.rt, id);
      const char* msg;
      int k;
      EXPECT_EQ(ks_row_update_field(&s.db, 3, 1, 0, v, &msg, &k), 0);
      ks_drop_kind(&s.rt, kind, v);
    };
    s.insert(0, {0});  // 1
    s.insert(0, {0});  // 2
    ASSERT_EQ(s.insert(3, {c.value(&s.rt, 1)}), 1u);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 1), 1);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 2), 0);
    set_field(nil);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 1), 0);
    set_field(2);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 2), 1);
    ks_row_remove(&s.db, 3, 1);
    EXPECT_EQ(ks_row_has_referrers(&s.db, 0, 2), 0);
  }
}

TEST(TableStore, RefusedValues) {
  Store s({{{GCREF}, {}, {}}, {{TEXT}, {}, {}}});
  int kind;
  const char* msg;
  EXPECT_EQ(s.insert(0, {0}, &kind, &msg), 0u);
  EXPECT_EQ(kind, DB_ENCODE);
  EXPECT_STREQ(msg, "a garbage-collected value cannot be stored in a table field");
  // A Text field handed a multi: not a text, refused the same way.
  multi_obj* m = ks_multi_new(&s.rt, SCALAR);
  uint64_t v[1] = {(uint64_t)m};
  EXPECT_EQ(ks_row_insert(&s.db, 1, v, &msg, &kind), 0u);
  EXPECT_EQ(kind, DB_ENCODE);
  ks_drop_obj(&s.rt, &m->h);
  EXPECT_EQ(s.insert(1, {s.text("ok")}), 1u);  // the refused slot is reused
}

// An owned list of n nodes: class 0 {Int value, OWNED next}.
static uint64_t deep_list(shard_runtime* rt, int n) {
  instance_obj* head = nullptr;
  for (int i = 0; i < n; i++) {
    instance_obj* o = ks_obj_new(rt, 0);
    o->fields[0] = (uint64_t)i;
    o->fields[1] = (uint64_t)head;
    head = o;
  }
  return (uint64_t)head;
}

TEST(TableStore, DeepValuesNeverRecurse) {
  Store s({{{SCALAR, OWNED}, {FIELD_NO_CLASS, 0}, {}}, {{OWNED}, {0}, {}}});
  const int n = 100000;
  uint64_t list = deep_list(&s.rt, n);
  uint64_t id = s.insert(1, {list});
  ASSERT_EQ(id, 1u);
  row_slot* r = ks_row_ptr(&s.db, 1, id);
  int ok;
  db_val c = ks_db_val_clone(s.schema.classes.data(), OWNED, r->vals[0], &ok);
  ASSERT_TRUE(ok);
  const char* msg;
  uint64_t back = ks_val_decode_vm(&s.db, &s.rt, OWNED, c, &ok, &msg);
  ASSERT_TRUE(ok);
  ks_db_val_free(OWNED, c);
  int count = 0;
  for (const instance_obj* o = (const instance_obj*)back; o; o = (const instance_obj*)o->fields[1]) {
    EXPECT_EQ(o->fields[0], (uint64_t)(n - 1 - count));
    count++;
  }
  EXPECT_EQ(count, n);
  ks_drop_kind(&s.rt, OWNED, back);
}

TEST(TableStore, ContainersRoundTrip) {
  Store s({{{MULTI, MAP}, {}, {}}});
  multi_obj* m = ks_multi_new(&s.rt, TEXT);
  ks_multi_push(m, s.text("a"));
  ks_multi_push(m, 0);
  map_obj* mp = ks_map_new(&s.rt, TEXT, SCALAR);
  for (int i = 0; i < 20; i++) {
    uint64_t old;
    ks_map_set(mp, s.text("k" + std::to_string(i)), (uint64_t)i, &old);
  }
  uint64_t id = s.insert(0, {(uint64_t)m, (uint64_t)mp});
  ASSERT_EQ(id, 1u);
  uint64_t out[2];
  const char* msg;
  ASSERT_EQ(ks_row_read(&s.db, &s.rt, 0, id, out, &msg), 0);
  multi_obj* m2 = (multi_obj*)out[0];
  ASSERT_EQ(m2->count, 2u);
  EXPECT_EQ(((text_obj*)m2->items[0])->length, 1u);
  EXPECT_EQ(m2->items[1], 0u);
  map_obj* mp2 = (map_obj*)out[1];
  ASSERT_EQ(mp2->count, 20u);
  uint64_t key = s.text("k13"), v = 0;
  EXPECT_EQ(ks_map_get(mp2, key, &v), 0);  // the side index was rebuilt
  EXPECT_EQ(v, 13u);
  ks_drop_kind(&s.rt, TEXT, key);
  ks_drop_kind(&s.rt, MULTI, out[0]);
  ks_drop_kind(&s.rt, MAP, out[1]);
  EXPECT_EQ(ks_row_read(&s.db, &s.rt, 0, 2, out, &msg), -1);
}

TEST(TableStore, ChurnKeepsMemoryFlat) {
  Store s({{{SCALAR, TEXT}, {}, {{INDEX_UNIQUE, 0}, {0, 1}}}});
  const db_table* t = nullptr;
  size_t after_warmup = 0;
  uint64_t live[100] = {0};
  for (int i = 0; i < 200000; i++) {
    int k = i % 100;
    if (live[k]) {
      ASSERT_EQ(ks_row_remove(&s.db, 0, live[k]), 0);
    }
    live[k] = s.insert(0, {(uint64_t)i, s.text("t" + std::to_string(i))});
    ASSERT_NE(live[k], 0u);
    if (i == 20000) {
      t = ks_db_table_of(&s.db, 0);
      after_warmup = ks_db_table_bytes(t);
    }
  }
  EXPECT_EQ(t->row_count, 100u);
  EXPECT_LE(ks_db_table_bytes(t), after_warmup);
  EXPECT_EQ(t->slab_count, 1u);
}

// Rows of a few keys share large buckets; updates that move rows between
// them and removals in scattered order keep every probe equal to a model
// of the rows, whether the indexes were built at once (as after replay)
// or row by row.
TEST(TableStore, LargeBucketsUnderChurn) {
  for (int built_at_once = 0; built_at_once < 2; built_at_once++) {
    Store s({{{SCALAR, SCALAR}, {}, {{0, 0}, {INDEX_UNIQUE, 1}}}});
    std::vector<std::pair<uint64_t, uint64_t>> model;  // (id, key) of the live rows
    uint64_t next_b = 0;
    if (built_at_once) {
      ASSERT_EQ(ks_db_defer_indexes(&s.db), 1);
    }
    for (uint64_t id = 1; id <= 3000; id++) {
      if (built_at_once) {
        row_slot* r = ks_row_create_raw(&s.db, 0, id);
        ASSERT_NE(r, nullptr);
        r->vals[0] = id % 3;
        r->vals[1] = next_b++;
        ASSERT_EQ(ks_row_raw_commit(&s.db, 0, r), 0);
      } else {
        ASSERT_EQ(s.insert(0, {id % 3, next_b++}), id);
      }
      model.push_back({id, id % 3});
    }
    if (built_at_once) {
      ASSERT_EQ(ks_db_build_indexes(&s.db), 0);
    }
    uint64_t rnd = 12345;
    auto next = [&rnd](uint64_t n) {
      rnd = rnd * 6364136223846793005ull + 1442695040888963407ull;
      return (rnd >> 33) % n;
    };
    const char* msg;
    int kind;
    for (int step = 0; step < 6000; step++) {
      size_t at = next(model.size());
      uint64_t id = model[at].first;
      switch (next(3)) {
        case 0: {
          uint64_t key = next(4);
          ASSERT_EQ(ks_row_update_field(&s.db, 0, id, 0, key, &msg, &kind), 0);
          model[at].second = key;
          break;
        }
        case 1:
          ASSERT_EQ(ks_row_remove(&s.db, 0, id), 0);
          model[at] = model.back();
          model.pop_back();
          break;
        default: {
          uint64_t key = next(4);
          uint64_t nid = s.insert(0, {key, next_b++});
          ASSERT_NE(nid, 0u);
          model.push_back({nid, key});
        }
      }
    }
    for (uint64_t key = 0; key < 4; key++) {
      Ids want;
      for (auto& [id, k] : model)
        if (k == key) want.push_back(id);
      Ids got = s.probe(0, 0, key);
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want) << "key " << key << (built_at_once ? " (built at once)" : "");
    }
  }
}

// Int keys built so that, with no secret, every bucket hash of a one-column
// index would share its low 20 bits (the step undone from the wanted hash),
// so each insert would probe past every bucket made before it. The store
// mixes in the process's secret: the keys scatter, the longest run of
// filled buckets stays short, and every key is still found.
TEST(TableStore, KeysBuiltToShareABucketHomeScatter) {
  auto mul_inverse = [](uint64_t a) {
    uint64_t x = a;  // Newton's iteration: correct bits double each step
    for (int i = 0; i < 6; i++) x *= 2 - a * x;
    return x;
  };
  auto unshift = [](uint64_t x, int k) {  // inverse of x ^= x >> k
    for (int s = k; s < 64; s += k) x ^= x >> s;
    return x;
  };
  auto unfin = [&](uint64_t z) {
    z = unshift(z, 31);
    z *= mul_inverse(0x94D049BB133111EBull);
    z = unshift(z, 27);
    z *= mul_inverse(0xBF58476D1CE4E5B9ull);
    return unshift(z, 30);
  };
  const uint64_t golden = 0x9E3779B97F4A7C15ull;
  Store s({{{SCALAR}, {}, {{INDEX_UNIQUE, 0}}}});
  const uint64_t n = 8192;
  std::vector<uint64_t> keys;
  for (uint64_t i = 1; i <= n; i++) {
    uint64_t key = unfin((i << 20 | 0x5a5a5u) ^ golden) - golden;
    keys.push_back(key);
    ASSERT_EQ(s.insert(0, {key}), i);
  }
  const table_index* x = &ks_db_table_of(&s.db, 0)->indexes[0];
  uint64_t run = 0, longest = 0;
  for (uint64_t i = 0; i <= 2 * x->cap; i++) {  // twice round: a run may wrap
    run = x->buckets[i & (x->cap - 1)].hash ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LT(longest, 1000u) << "buckets piled up in one run of " << longest;
  for (uint64_t i = 0; i < n; i += 97) EXPECT_EQ(s.probe(0, 0, keys[i]), Ids{i + 1});
}

TEST(TableStore, RawCreateContinuesIds) {
  Store s({{{SCALAR}, {}, {{INDEX_UNIQUE, 0}}}});
  for (uint64_t id = 1; id <= 5; id++) {
    row_slot* r = ks_row_create_raw(&s.db, 0, id);
    ASSERT_NE(r, nullptr);
    r->vals[0] = id * 10;
    ASSERT_EQ(ks_row_raw_commit(&s.db, 0, r), 0);
  }
  EXPECT_EQ(ks_row_create_raw(&s.db, 0, 3), nullptr);
  EXPECT_EQ(ks_row_create_raw(&s.db, 0, 0), nullptr);
  row_slot* dup = ks_row_create_raw(&s.db, 0, 9);
  dup->vals[0] = 10;
  EXPECT_EQ(ks_row_raw_commit(&s.db, 0, dup), -1);
  ks_row_remove(&s.db, 0, 9);
  ks_row_remove(&s.db, 0, 5);
  // 9 was created raw, so ids continue after it.
  EXPECT_EQ(s.insert(0, {77}), 10u);
}

// A raw row (from replay) with the last positive id leaves no id to hand
// out: inserts fail and change nothing, rather than give an id that reads
// as a negative Int and that replay would refuse.
TEST(TableStore, NoIdPastTheLastPositiveInt) {
  Store s({{{SCALAR}, {}, {{INDEX_UNIQUE, 0}}}});
  row_slot* r = ks_row_create_raw(&s.db, 0, (uint64_t)INT64_MAX);
  ASSERT_NE(r, nullptr);
  r->vals[0] = 1;
  ASSERT_EQ(ks_row_raw_commit(&s.db, 0, r), 0);
  for (int i = 0; i < 2; i++) {
    const char* msg = nullptr;
    int kind = DB_OK;
    uint64_t vals[1] = {2};
    EXPECT_EQ(ks_row_insert(&s.db, 0, vals, &msg, &kind), 0u);
    EXPECT_EQ(kind, DB_MISSING);
    EXPECT_STREQ(msg, "out of row ids");
    EXPECT_EQ(ks_db_table_of(&s.db, 0)->row_count, 1u);
    EXPECT_EQ(s.probe(0, 0, 2), Ids{});
  }
  EXPECT_NE(ks_row_ptr(&s.db, 0, (uint64_t)INT64_MAX), nullptr);
}

#ifdef KS_DEBUG
// Every allocation of an insert and of an update fails in turn: each
// operation either completes or leaves rows, ids and indexes as they were.
TEST(TableStore, FailedAllocationsLeaveNoTrace) {
  for (long n = 1; n < 40; n++) {
    Store s({{{SCALAR, TEXT}, {}, {{INDEX_UNIQUE, 0}, {0, 1}, {0, 0, 1}}}});
    for (int i = 0; i < 3; i++) s.insert(0, {(uint64_t)i, s.text("v")});
    uint64_t txt = s.text("new");
    ks_debug_fail_alloc = n;
    const char* msg;
    int kind;
    uint64_t vals[2] = {9, txt};
    uint64_t id = ks_row_insert(&s.db, 0, vals, &msg, &kind);
    ks_debug_fail_alloc = 0;
    const db_table* t = ks_db_table_of(&s.db, 0);
    if (id) {
      EXPECT_EQ(id, 4u);
      EXPECT_EQ(s.probe(0, 0, 9), Ids{4});
    } else {
      EXPECT_EQ(t->row_count, 3u);
      EXPECT_EQ(s.probe(0, 0, 9), Ids{});
      EXPECT_EQ(s.probe(0, 1, 0, "new", 3), Ids{});
      EXPECT_EQ(s.insert(0, {9, s.text("new")}), 4u);
    }
    ks_debug_fail_alloc = n;
    int rc = ks_row_update_field(&s.db, 0, 1, 0, 42, &msg, &kind);
    ks_debug_fail_alloc = 0;
    if (rc == 0) {
      EXPECT_EQ(s.probe(0, 0, 42), Ids{1});
      EXPECT_EQ(s.probe(0, 0, 0), Ids{});
    } else {
      EXPECT_EQ(kind, DB_OOM);
      EXPECT_EQ(s.probe(0, 0, 0), Ids{1});
      EXPECT_EQ(s.probe(0, 0, 42), Ids{});
    }
    ks_drop_kind(&s.rt, TEXT, txt);
  }
}

// A table that cannot grow: both inserts say so with a kind the table
// built-ins trap 5 for, as for a row that cannot be encoded, on every shard.
TEST(TableStore, SlotGrowthFailureTrapsAsTheStore) {
  for (int slots = 0; slots < 2; slots++) {
    int seen = 0;
    for (long n = 1; n < 16; n++) {
      Store s(std::vector<ClassSpec>{{{SCALAR}, {}, {}}});
      const char* msg = nullptr;
      int kind = -1;
      uint64_t vals[1] = {5};
      ks_debug_fail_alloc = n;
      uint64_t id = slots ? ks_row_insert_slots(&s.db, 0, vals, &msg, &kind) : ks_row_insert(&s.db, 0, vals, &msg, &kind);
      ks_debug_fail_alloc = 0;
      if (id) break;
      if (strcmp(msg, "out of memory growing a table") != 0) continue;
      seen++;
      EXPECT_EQ(kind, DB_MISSING) << slots;
      EXPECT_EQ(ks_db_kind_trap(kind), TRAP_DB) << slots;
    }
    EXPECT_GT(seen, 0) << slots;
  }
}

// A removed slot that the free-slot stack cannot take is still found.
TEST(TableStore, LostSlotIsReused) {
  Store s(std::vector<ClassSpec>{{{SCALAR}, {}, {}}});
  for (int i = 0; i < 300; i++) s.insert(0, {(uint64_t)i});
  row_slot* r = ks_row_ptr(&s.db, 0, 7);
  ks_debug_fail_alloc = 1;  // the stack's first growth
  ASSERT_EQ(ks_row_remove(&s.db, 0, 7), 0);
  ks_debug_fail_alloc = 0;
  const db_table* t = ks_db_table_of(&s.db, 0);
  EXPECT_EQ(t->lost, 1u);
  EXPECT_EQ(s.insert(0, {1}), 301u);  // before the unused tail of the second slab
  EXPECT_EQ(ks_row_ptr(&s.db, 0, 301), r);
  EXPECT_EQ(t->lost, 0u);
}
#endif

}  // namespace
