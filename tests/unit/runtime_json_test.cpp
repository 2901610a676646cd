// JSON: encoding by field kinds, names and codes with the escape table and
// number forms; decoding into classes with nil on every failure; raw JSON
// fields; round trips; the nesting limit in both directions.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "builtin_harness.h"
#include "cont.h"
#include "json.h"

using namespace TestImage;

namespace {

enum { C_PERSON = 0, C_NODE = 1, C_GNODE = 2, C_INTMAP = 3, C_LIST = 4, C_BYTESMAP = 5, C_NEED = 6, C_BOOLS = 7 };

// Person {name ?Text, age ?Int, ok Bool, score ?Float, (unnamed Int), raw
// ?json.Value, tags multi Text, m map<Text, Int>, data ?Bytes, flag ?Bool};
// Node {next ?Node, v Int}; GNode {next ?GNode}; Need {t Text, b Bytes,
// n Node, ns multi Node, ts map<Text, Text>}; Bools {xs multi Bool, m
// map<Text, Bool>, k map<Bool, Int>, old multi of SCALAR without the Bool
// flag, as an image without it has}.
void classes(Builder& b) {
  Class p{"Person", 0, {}, {}, 0, 0};
  p.fields = {
      {"name", TEXT, FIELD_NO_CLASS, KS_ELEM_NULLABLE, false, 0},
      {"age", SCALAR, FIELD_NULLABLE_SCALAR, 0, false, 0},
      {"ok", SCALAR, FIELD_BOOL, 0, false, 0},
      {"score", FLOAT, FIELD_NULLABLE_FLOAT, 0, false, 0},
      {"", SCALAR, FIELD_NO_CLASS, 0, true, 0},
      {"raw", TEXT, FIELD_JSON_VALUE, KS_ELEM_NULLABLE, false, 0},
      {"tags", MULTI, FIELD_NO_CLASS, TEXT, false, 0},
      {"m", MAP, FIELD_NO_CLASS, ks_elem_kinds_map(TEXT, SCALAR), false, 0},
      {"data", BYTES, FIELD_NO_CLASS, KS_ELEM_NULLABLE, false, 0},
      {"flag", SCALAR, FIELD_NULLABLE_BOOL, 0, false, 0},
  };
  EXPECT_EQ(b.add_class(p), (uint32_t)C_PERSON);
  Class n{"Node", 0, {{"next", OWNED, C_NODE, KS_ELEM_NULLABLE, false, 0}, {"v", SCALAR, FIELD_NO_CLASS, 0, false, 0}}, {}, 0, 0};
  EXPECT_EQ(b.add_class(n), (uint32_t)C_NODE);
  Class g{"GNode", CLASS_GC, {{"next", GCREF, C_GNODE, KS_ELEM_NULLABLE, false, 0}}, {}, 0, 0};
  EXPECT_EQ(b.add_class(g), (uint32_t)C_GNODE);
  Class im{"IntMap", 0, {{"m", MAP, FIELD_NO_CLASS, ks_elem_kinds_map(SCALAR, TEXT), false, 0}}, {}, 0, 0};
  EXPECT_EQ(b.add_class(im), (uint32_t)C_INTMAP);
  Class l{"List", 0, {{"items", MULTI, C_NODE, OWNED, false, 0}, {"fs", MULTI, FIELD_NO_CLASS, FLOAT, false, 0}}, {}, 0, 0};
  EXPECT_EQ(b.add_class(l), (uint32_t)C_LIST);
  Class bm{"BytesMap", 0, {{"m", MAP, FIELD_NO_CLASS, ks_elem_kinds_map(BYTES, SCALAR), false, 0}}, {}, 0, 0};
  EXPECT_EQ(b.add_class(bm), (uint32_t)C_BYTESMAP);
  Class nd{"Need", 0,
           {{"t", TEXT, FIELD_NO_CLASS, 0, false, 0},
            {"b", BYTES, FIELD_NO_CLASS, 0, false, 0},
            {"n", OWNED, C_NODE, 0, false, 0},
            {"ns", MULTI, C_NODE, OWNED, false, 0},
            {"ts", MAP, FIELD_NO_CLASS, ks_elem_kinds_map(TEXT, TEXT), false, 0}},
           {}, 0, 0};
  EXPECT_EQ(b.add_class(nd), (uint32_t)C_NEED);
  Class bs{"Bools", 0,
           {{"xs", MULTI, FIELD_NO_CLASS, SCALAR | KS_ELEM_BOOL_ITEMS, false, 0},
            {"m", MAP, FIELD_NO_CLASS, ks_elem_kinds_map(TEXT, SCALAR) | KS_ELEM_BOOL_ITEMS, false, 0},
            {"k", MAP, FIELD_NO_CLASS, ks_elem_kinds_map(SCALAR, SCALAR) | KS_ELEM_BOOL_KEYS, false, 0},
            {"old", MULTI, FIELD_NO_CLASS, SCALAR, false, 0}},
           {}, 0, 0};
  EXPECT_EQ(b.add_class(bs), (uint32_t)C_BOOLS);
}

struct Json {
  Builder b;
  Harness* h;
  Json() {
    classes(b);
    h = new Harness(b);
  }
  ~Json() { delete h; }

  // json.encode of (v, kind): the text, or "TRAP <code> <message>".
  std::string encode(uint64_t v, uint64_t kind) {
    h->R[1] = v;
    h->R[2] = kind;
    int rc = h->call(BI_JSON_ENCODE);
    if (rc) return "TRAP " + std::to_string(rc) + " " + h->msg;
    std::string s = Harness::str(h->R[0]);
    h->drop(h->R[0]);
    return s;
  }
  // json.decode of the text into class cls: the instance (0 for nil).
  uint64_t decode(const std::string& text, uint64_t cls) {
    uint64_t t = h->text(text);
    h->R[1] = t;
    h->R[2] = cls;
    h->R[0] = 12345;
    int rc = h->call(BI_JSON_DECODE);
    h->drop(t);
    EXPECT_EQ(rc, 0) << h->msg;
    return h->R[0];
  }
  instance_obj* inst(uint32_t cls) { return ks_obj_new(h->rt(), cls); }
  uint64_t S(const std::string& s) { return h->text(s); }
};

uint64_t slot(const void* p) { return (uint64_t)(uintptr_t)p; }

TEST(Json, EncodeRecordByFieldCodes) {
  Json j;
  instance_obj* p = j.inst(C_PERSON);
  p->fields[0] = j.S("Ann");
  p->fields[1] = (uint64_t)nil_int_value;
  p->fields[2] = 1;
  p->fields[3] = nil_float_bits;
  p->fields[4] = 99;
  p->fields[5] = j.S("{\"x\": [1, 2]}");
  multi_obj* tags = ks_multi_new(j.h->rt(), TEXT);
  ks_multi_push(tags, j.S("a"));
  ks_multi_push(tags, 0);
  p->fields[6] = slot(tags);
  map_obj* m = ks_map_new(j.h->rt(), TEXT, SCALAR);
  uint64_t old;
  ks_map_set(m, j.S("k"), (uint64_t)-7, &old);
  p->fields[7] = slot(m);
  p->fields[8] = j.h->bytes("hi!?");
  p->fields[9] = 0;
  EXPECT_EQ(j.encode(slot(p), OWNED),
            "{\"name\":\"Ann\",\"age\":null,\"ok\":true,\"score\":null,\"raw\":{\"x\": [1, 2]},"
            "\"tags\":[\"a\",null],\"m\":{\"k\":-7},\"data\":\"aGkhPw==\",\"flag\":false}");
  p->fields[1] = 41;
  p->fields[2] = 7;  // any non-zero Bool is true
  p->fields[3] = ks_double_bits(2.0);
  p->fields[9] = (uint64_t)nil_int_value;
  EXPECT_EQ(j.encode(slot(p), OWNED).substr(0, 45), "{\"name\":\"Ann\",\"age\":41,\"ok\":true,\"score\":2.0,");
  j.h->drop(slot(p));
}

TEST(Json, EncodeScalarsAndFloats) {
  Json j;
  struct Case {
    uint64_t v, kind;
    const char* out;
  } cases[] = {
      {(uint64_t)INT64_MIN, SCALAR, "-9223372036854775808"},
      {(uint64_t)nil_int_value, SCALAR, "-4611686018427387904"},  // a plain Int is never null
      {ks_double_bits(2.0), FLOAT, "2.0"},
      {ks_double_bits(0.1), FLOAT, "0.1"},
      {ks_double_bits(1e21), FLOAT, "1e+21"},
      {ks_double_bits(NAN), FLOAT, "null"},
      {ks_double_bits(INFINITY), FLOAT, "null"},
      {ks_double_bits(-INFINITY), FLOAT, "null"},
      {0, TEXT, "null"},
      {0, MULTI, "null"},
      {0, KS_JSON_RAW_KIND, "null"},
      {0x100 | SCALAR, SCALAR, "256"},  // only the low 8 bits of the kind count
  };
  for (const Case& c : cases) EXPECT_EQ(j.encode(c.v, c.kind), c.out) << c.out;
  uint64_t raw = j.S("[1,2]");
  EXPECT_EQ(j.encode(raw, KS_JSON_RAW_KIND), "[1,2]");
  EXPECT_EQ(j.encode(raw, TEXT), "\"[1,2]\"");
  j.h->drop(raw);
}

TEST(Json, EscapeTable) {
  Json j;
  std::string all, want = "\"";
  for (int i = 0; i < 256; i++) all += (char)i;
  for (int i = 0; i < 256; i++) {
    char buf[8];
    switch (i) {
    case 8: want += "\\b"; break;
    case 9: want += "\\t"; break;
    case 10: want += "\\n"; break;
    case 12: want += "\\f"; break;
    case 13: want += "\\r"; break;
    case 34: want += "\\\""; break;
    case 92: want += "\\\\"; break;
    default:
      if (i < 32) {
        snprintf(buf, sizeof buf, "\\u%04x", i);
        want += buf;
      } else {
        want += (char)i;
      }
    }
  }
  want += "\"";
  uint64_t t = j.S(all);
  EXPECT_EQ(j.encode(t, TEXT), want);
  // The decoder reads its own output back to the same bytes.
  uint64_t tags = j.decode("{\"tags\":[" + want + "]}", C_PERSON);
  ASSERT_NE(tags, 0u);
  const multi_obj* m = (const multi_obj*)Harness::field(tags, 6);
  ASSERT_EQ(m->count, 1u);
  EXPECT_EQ(Harness::str(m->items[0]), all);
  j.h->drop(tags);
  j.h->drop(t);
}

TEST(Json, MapKeys) {
  Json j;
  instance_obj* im = j.inst(C_INTMAP);
  map_obj* m = ks_map_new(j.h->rt(), SCALAR, TEXT);
  uint64_t old;
  ks_map_set(m, 3, j.S("x"), &old);
  ks_map_set(m, (uint64_t)-12, j.S("y"), &old);
  im->fields[0] = slot(m);
  std::string s = j.encode(slot(im), OWNED);
  EXPECT_EQ(s, "{\"m\":{\"3\":\"x\",\"-12\":\"y\"}}");
  // Int keys read back as the same numbers; a key that is not one fails.
  uint64_t back = j.decode(s, C_INTMAP);
  ASSERT_NE(back, 0u);
  const map_obj* bm = (const map_obj*)Harness::field(back, 0);
  ASSERT_EQ(bm->count, 2u);
  EXPECT_EQ(bm->keys[0], 3u);
  EXPECT_EQ((int64_t)bm->keys[1], -12);
  EXPECT_EQ(Harness::str(bm->values[1]), "y");
  // A key that is not one, or is outside the Int range, fails the decode.
  for (const char* bad : {"{\"m\":{\"x\":\"y\"}}", "{\"m\":{\"-\":\"y\"}}", "{\"m\":{\"\":\"y\"}}",
                          "{\"m\":{\"9223372036854775808\":\"y\"}}", "{\"m\":{\"-9223372036854775809\":\"y\"}}",
                          "{\"m\":{\"99999999999999999999\":\"y\"}}"})
    EXPECT_EQ(j.decode(bad, C_INTMAP), 0u) << bad;
  uint64_t edge = j.decode("{\"m\":{\"-9223372036854775808\":\"a\",\"9223372036854775807\":\"b\"}}", C_INTMAP);
  ASSERT_NE(edge, 0u);
  const map_obj* em = (const map_obj*)Harness::field(edge, 0);
  ASSERT_EQ(em->count, 2u);
  EXPECT_EQ((int64_t)em->keys[0], INT64_MIN);
  EXPECT_EQ((int64_t)em->keys[1], INT64_MAX);
  j.h->drop(edge);
  // An object key is written as its JSON in a string, never as its address.
  map_obj* om = ks_map_new(j.h->rt(), OWNED, SCALAR);
  instance_obj* key = j.inst(C_NODE);
  key->fields[1] = 7;
  ks_map_set(om, slot(key), 1, &old);
  EXPECT_EQ(j.encode(slot(om), MAP), "{\"{\\\"next\\\":null,\\\"v\\\":7}\":1}");
  j.h->drop(slot(om));
  j.h->drop(back);
  j.h->drop(slot(im));
}

// Bytes keys are written as their base64, as Bytes values are, and read
// back by content: a key given twice is one entry, a key that is not
// base64 fails the decode.
TEST(Json, MapKeysOfBytes) {
  Json j;
  instance_obj* bm = j.inst(C_BYTESMAP);
  map_obj* m = ks_map_new(j.h->rt(), BYTES, SCALAR);
  uint64_t old;
  ks_map_set(m, slot(ks_bytes_new(j.h->rt(), "A", 1)), 1, &old);
  ks_map_set(m, slot(ks_bytes_new(j.h->rt(), "", 0)), 2, &old);
  bm->fields[0] = slot(m);
  std::string s = j.encode(slot(bm), OWNED);
  EXPECT_EQ(s, "{\"m\":{\"QQ==\":1,\"\":2}}");
  uint64_t back = j.decode("{\"m\":{\"QQ==\":1,\"\":2,\"QQ==\":3}}", C_BYTESMAP);
  ASSERT_NE(back, 0u);
  const map_obj* got = (const map_obj*)Harness::field(back, 0);
  ASSERT_EQ(got->count, 2u);
  EXPECT_EQ(((const obj_header*)got->keys[0])->kind, OBJ_BYTES);
  EXPECT_EQ(Harness::str(got->keys[0]), "A");
  EXPECT_EQ(got->values[0], 3u);
  EXPECT_EQ(j.decode("{\"m\":{\"QQ=\":1}}", C_BYTESMAP), 0u);
  j.h->drop(back);
  j.h->drop(slot(bm));
}

TEST(Json, DecodeCases) {
  Json j;
  struct Case {
    const char* text;
    bool nil;
    // Expected fields when not nil: name, age, ok, score (as printed), flag.
    const char* name;
    int64_t age;
    int64_t ok;
    const char* score;
  } cases[] = {
      {"{\"name\":\"Bo\",\"age\":null,\"ok\":true}", false, "Bo", nil_int_value, 1, "nil"},
      {"  {  }  trailing bytes are not looked at", false, "", nil_int_value, 0, "nil"},
      {"{\"x\":[1,{\"y\":[]},\"]\"],\"z\":{\"a\":{}},\"age\":5}", false, "", 5, 0, "nil"},
      {"{\"age\":\"old\",\"name\":7}", false, "", 0, 0, "nil"},  // wrong types: 0, no failure
      {"{\"age\":1.5}", true, "", 0, 0, ""},
      {"{\"age\":1e3}", true, "", 0, 0, ""},
      {"{\"age\":-}", true, "", 0, 0, ""},
      {"{\"age\":+12,\"score\":-2.5e1}", false, "", 12, 0, "-25"},
      {"{\"score\":.5,\"ok\":false}", false, "", nil_int_value, 0, "0.5"},
      {"{\"score\":1e}", true, "", 0, 0, ""},                     // the exponent is left out; "e" then fails the object
      {"{\"score\":null,\"age\":nul}", false, "", nil_int_value, 0, "nil"},  // tokens by their first letter
      {"{\"ok\":tru,\"age\":18446744073709551617}", true, "", 0, 0, ""},  // an Int past the range is bad input
      {"{\"ok\":tru,\"age\":-9223372036854775808}", false, "", INT64_MIN, 1, "nil"},
      {"{\"age\":1 \"ok\":true}", true, "", 0, 0, ""},
      {"{\"age\" 1}", true, "", 0, 0, ""},
      {"{\"age\":1,}", true, "", 0, 0, ""},
      {"{\"name\":\"abc", true, "", 0, 0, ""},
      {"{\"x\":[1,2},\"age\":4}", false, "", 4, 0, "nil"},  // skipping counts brackets of both kinds
      {"{\"x\":[1,2", true, "", 0, 0, ""},
      {"", true, "", 0, 0, ""},
      {"[]", true, "", 0, 0, ""},
      {"{\"name\":\"a\",\"name\":\"b\"}", false, "b", nil_int_value, 0, "nil"},  // the later value wins
  };
  for (const Case& c : cases) {
    uint64_t v = j.decode(c.text, C_PERSON);
    if (c.nil) {
      EXPECT_EQ(v, 0u) << c.text;
      j.h->drop(v);
      continue;
    }
    ASSERT_NE(v, 0u) << c.text;
    EXPECT_EQ(Harness::str(Harness::field(v, 0)), c.name) << c.text;
    EXPECT_EQ((int64_t)Harness::field(v, 1), c.age) << c.text;
    EXPECT_EQ((int64_t)Harness::field(v, 2), c.ok) << c.text;
    uint64_t sc = Harness::field(v, 3);
    char buf[32];
    if (sc == nil_float_bits) snprintf(buf, sizeof buf, "nil");
    else snprintf(buf, sizeof buf, "%g", ks_bits_double(sc));
    EXPECT_STREQ(buf, c.score) << c.text;
    j.h->drop(v);
  }
}

TEST(Json, DecodeStrings) {
  Json j;
  struct Case {
    const char* text;
    std::string name;  // "\x01" marks a failed decode
  } cases[] = {
      {"{\"name\":\"\\u00e9\"}", "\xc3\xa9"},
      {"{\"name\":\"\\ud83d\"}", "\xed\xa0\xbd"},  // no surrogate pairs are combined
      {"{\"name\":\"\\u0041\\u07ff\\uffff\"}", "A\xdf\xbf\xef\xbf\xbf"},
      {"{\"name\":\"\\uzz41\"}", "A"},  // a character that is not a hex digit counts as 0
      {"{\"name\":\"\\b\\f\\n\\r\\t\\/\\q\\\\\\\"\"}", "\b\f\n\r\t/q\\\""},
      {"{\"name\":\"raw\x01\xff\"}", "raw\x01\xff"},
      {"{\"name\":\"\\u12", "\x01"},
      {"{\"name\":\"ab\\", "\x01"},
      {"{\"na\\u006de\":\"escaped key\"}", "escaped key"},
  };
  for (const Case& c : cases) {
    uint64_t v = j.decode(c.text, C_PERSON);
    if (c.name == "\x01") {
      EXPECT_EQ(v, 0u) << c.text;
      continue;
    }
    ASSERT_NE(v, 0u) << c.text;
    EXPECT_EQ(Harness::str(Harness::field(v, 0)), c.name) << c.text;
    j.h->drop(v);
  }
}

TEST(Json, RawValueAndBytesRoundTrip) {
  Json j;
  const std::string text =
      "{\"name\":\"Ann\",\"age\":3,\"ok\":true,\"score\":0.25,\"raw\":{\"deep\": [1, \"}\", null]},"
      "\"tags\":[\"x\",\"y\"],\"m\":{\"a\":1,\"b\":2,\"a\":3},\"data\":\"AAEC/w==\",\"flag\":true}";
  uint64_t v = j.decode(text, C_PERSON);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(Harness::str(Harness::field(v, 5)), "{\"deep\": [1, \"}\", null]}");
  EXPECT_EQ(Harness::str(Harness::field(v, 8)), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(Harness::kind(Harness::field(v, 8)), OBJ_BYTES);
  EXPECT_EQ(j.encode(v, OWNED),
            "{\"name\":\"Ann\",\"age\":3,\"ok\":true,\"score\":0.25,\"raw\":{\"deep\": [1, \"}\", null]},"
            "\"tags\":[\"x\",\"y\"],\"m\":{\"a\":3,\"b\":2},\"data\":\"AAEC/w==\",\"flag\":true}");
  j.h->drop(v);
  // Invalid base64 leaves an optional Bytes nil; the decode goes on.
  v = j.decode("{\"data\":\"abc\"}", C_PERSON);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(Harness::field(v, 8), 0u);
  j.h->drop(v);
  // Nested classes and Float lists.
  v = j.decode("{\"items\":[{\"v\":1,\"next\":{\"v\":2}},{\"v\":3}],\"fs\":[1,2.5,-0]}", C_LIST);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(j.encode(v, OWNED), "{\"items\":[{\"next\":{\"next\":null,\"v\":2},\"v\":1},{\"next\":null,\"v\":3}],\"fs\":[1.0,2.5,-0.0]}");
  j.h->drop(v);
}

// A Text, Bytes or object that is not optional gets a value from the text or
// the decode fails: absent, null, of another form, or nil inside a container.
TEST(Json, DecodeNeedsValuesOfPlainFields) {
  Json j;
  const std::string n = "\"n\":{\"v\":1}";
  const std::string full = "{\"t\":\"x\",\"b\":\"AA==\"," + n + ",\"ns\":[{\"v\":2}],\"ts\":{\"k\":\"v\"}}";
  uint64_t v = j.decode(full, C_NEED);
  ASSERT_NE(v, 0u);
  EXPECT_EQ(Harness::str(Harness::field(v, 0)), "x");
  EXPECT_NE(Harness::field(v, 2), 0u);
  j.h->drop(v);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"t\":\"x\",\"b\":\"\"," + n + "}", true},  // containers absent: empty ones
      {"{\"b\":\"\"," + n + "}", false},                // Text absent
      {"{\"t\":null,\"b\":\"\"," + n + "}", false},     // Text null
      {"{\"t\":7,\"b\":\"\"," + n + "}", false},        // Text of another form
      {"{\"t\":\"x\"," + n + "}", false},               // Bytes absent
      {"{\"t\":\"x\",\"b\":\"abc\"," + n + "}", false},  // Bytes not base64
      {"{\"t\":\"x\",\"b\":\"\"}", false},              // object absent
      {"{\"t\":\"x\",\"b\":\"\",\"n\":\"no\"}", false},  // object of another form
      {"{\"t\":\"x\",\"b\":\"\"," + n + ",\"ns\":[null]}", false},    // nil item
      {"{\"t\":\"x\",\"b\":\"\"," + n + ",\"ts\":{\"k\":null}}", false},  // nil map value
  };
  for (const Case& c : cases) {
    v = j.decode(c.text, C_NEED);
    EXPECT_EQ(v != 0, c.ok) << c.text;
    j.h->drop(v);
  }
}

// Items, values and keys marked Bool hold 0 or 1 after a decode: true and
// false as themselves, a number (or null, or a string) as false; the encoder
// writes them as true and false, so the output decodes to the same values.
// Without the flag a SCALAR item keeps the number.
TEST(Json, BoolItemsValuesAndKeys) {
  Json j;
  struct Case {
    const char* text;
    const char* out;  // the decoded instance encoded again; null: the decode gives nil
  } cases[] = {
      {"{\"xs\":[true,false,3,-1,0,1,null,\"s\"],\"old\":[true,3]}",
       "{\"xs\":[true,false,false,false,false,false,false,false],\"m\":{},\"k\":{},\"old\":[1,3]}"},
      {"{\"m\":{\"a\":true,\"b\":2,\"c\":false}}", "{\"xs\":[],\"m\":{\"a\":true,\"b\":false,\"c\":false},\"k\":{},\"old\":[]}"},
      // Digits are a mistyped Bool key: false, and the later value wins.
      {"{\"k\":{\"true\":1,\"7\":2,\"false\":3,\"1\":4,\"true\":5}}",
       "{\"xs\":[],\"m\":{},\"k\":{\"true\":5,\"false\":4},\"old\":[]}"},
      {"{\"xs\":[1.5]}", nullptr},
      {"{\"k\":{\"yes\":1}}", nullptr},
      {"{\"k\":{\"True\":1}}", nullptr},
      {"{\"k\":{\"\":1}}", nullptr},
      {"{\"k\":{\"99999999999999999999\":1}}", nullptr},
  };
  for (const Case& c : cases) {
    uint64_t v = j.decode(c.text, C_BOOLS);
    if (!c.out) {
      EXPECT_EQ(v, 0u) << c.text;
      continue;
    }
    ASSERT_NE(v, 0u) << c.text;
    const multi_obj* xs = (const multi_obj*)Harness::field(v, 0);
    for (uint32_t i = 0; i < xs->count; i++) EXPECT_LE(xs->items[i], 1u) << c.text;
    const map_obj* m = (const map_obj*)Harness::field(v, 1);
    const map_obj* k = (const map_obj*)Harness::field(v, 2);
    for (uint32_t i = 0; i < m->count; i++) EXPECT_LE(m->values[i], 1u) << c.text;
    for (uint32_t i = 0; i < k->count; i++) EXPECT_LE(k->keys[i], 1u) << c.text;
    std::string out = j.encode(v, OWNED);
    EXPECT_EQ(out, c.out) << c.text;
    uint64_t back = j.decode(out, C_BOOLS);
    ASSERT_NE(back, 0u) << out;
    EXPECT_EQ(j.encode(back, OWNED), out);
    j.h->drop(back);
    j.h->drop(v);
  }

  // Any non-zero Bool is written as true, as for a Bool field.
  instance_obj* b = j.inst(C_BOOLS);
  multi_obj* xs = ks_multi_new(j.h->rt(), SCALAR);
  for (uint64_t x : {0, 1, 7}) ks_multi_push(xs, x);
  b->fields[0] = slot(xs);
  b->fields[1] = slot(ks_map_new(j.h->rt(), TEXT, SCALAR));
  map_obj* k = ks_map_new(j.h->rt(), SCALAR, SCALAR);
  uint64_t old;
  ks_map_set(k, 0, 10, &old);
  ks_map_set(k, 5, 11, &old);
  b->fields[2] = slot(k);
  b->fields[3] = slot(ks_multi_new(j.h->rt(), SCALAR));
  EXPECT_EQ(j.encode(slot(b), OWNED), "{\"xs\":[false,true,true],\"m\":{},\"k\":{\"false\":10,\"true\":11},\"old\":[]}");

  // A value given to json.encode itself carries its Bool flags above the kind.
  struct Top {
    uint64_t v, kind;
    const char* out;
  } tops[] = {
      {1, SCALAR | KS_ELEM_BOOL_ITEMS, "true"},
      {0, SCALAR | KS_ELEM_BOOL_ITEMS, "false"},
      {1, SCALAR, "1"},
      {slot(xs), MULTI | KS_ELEM_BOOL_ITEMS, "[false,true,true]"},
      {slot(xs), MULTI, "[0,1,7]"},
      {slot(k), MAP | KS_ELEM_BOOL_KEYS | KS_ELEM_BOOL_ITEMS, "{\"false\":true,\"true\":true}"},
      {slot(k), MAP | KS_ELEM_BOOL_KEYS, "{\"false\":10,\"true\":11}"},
      {slot(k), MAP, "{\"0\":10,\"5\":11}"},
  };
  for (const Top& t : tops) EXPECT_EQ(j.encode(t.v, t.kind), t.out) << t.out;
  j.h->drop(slot(b));
}

TEST(Json, BuiltinArguments) {
  Json j;
  j.h->R[1] = 0;
  j.h->R[2] = C_PERSON;
  EXPECT_EQ(j.h->call(BI_JSON_DECODE), 0);
  EXPECT_EQ(j.h->R[0], 0u);
  uint64_t b = j.h->bytes("{}");
  j.h->R[1] = b;
  EXPECT_EQ(j.h->call(BI_JSON_DECODE), TRAP_TYPE);
  EXPECT_STREQ(j.h->msg, "not a text value");
  j.h->drop(b);
  uint64_t t = j.S("{}");
  j.h->R[1] = t;
  j.h->R[2] = C_BOOLS + 1;  // one past the last class
  EXPECT_EQ(j.h->call(BI_JSON_DECODE), TRAP_TYPE);
  EXPECT_STREQ(j.h->msg, "decode target is not a class");
  j.h->R[2] = (uint64_t)-1;
  EXPECT_EQ(j.h->call(BI_JSON_DECODE), TRAP_TYPE);
  j.h->drop(t);
}

std::string nested_next(int levels) {
  std::string s;
  for (int i = 0; i < levels; i++) s += "{\"next\":";
  s += "null";
  for (int i = 0; i < levels; i++) s += "}";
  return s;
}

TEST(Json, NestingLimit) {
  Json j;
  // 1,000 levels decode; 1,001 give nil, also when the deep part is skipped.
  uint64_t v = j.decode(nested_next(1000), C_NODE);
  EXPECT_NE(v, 0u);
  std::string enc = j.encode(v, OWNED);
  EXPECT_EQ(enc.size(), 1000 * strlen("{\"next\":,\"v\":0}") + 4);
  j.h->drop(v);
  EXPECT_EQ(j.decode(nested_next(1001), C_NODE), 0u);
  EXPECT_EQ(j.decode(nested_next(40000), C_NODE), 0u);  // about 300 KB
  EXPECT_EQ(j.decode("{\"unknown\":" + std::string(1000, '[') + std::string(1000, ']') + "}", C_NODE), 0u);
  EXPECT_NE(j.decode("{\"unknown\":" + std::string(999, '[') + std::string(999, ']') + "}", C_NODE), 0u);

  // Encoding a chain deeper than the limit traps instead of recursing.
  instance_obj* head = j.inst(C_NODE);
  instance_obj* cur = head;
  for (int i = 1; i < 1001; i++) {
    instance_obj* n = j.inst(C_NODE);
    cur->fields[0] = slot(n);
    cur = n;
  }
  EXPECT_EQ(j.encode(slot(head), OWNED), "TRAP 4 json: value nested too deeply");
  j.h->drop(slot(head));

  // A cycle of collected instances.
  instance_obj* a = j.inst(C_GNODE);
  instance_obj* b = j.inst(C_GNODE);
  a->fields[0] = slot(b);
  b->fields[0] = slot(a);
  EXPECT_EQ(j.encode(slot(a), GCREF), "TRAP 4 json: value nested too deeply");
}

#ifdef KS_DEBUG
// Every allocation of a decode or an encode can fail: both trap 4 (nil is
// for bad input only), and nothing built so far leaks (the sanitizer tree's
// leak check sees it).
TEST(Json, AllocationFailures) {
  Json j;
  const std::string text =
      "{\"items\":[{\"v\":1,\"next\":{\"v\":2}},{\"v\":3}],\"fs\":[1,2.5],\"x\":\"a\\nb\"}";
  int failed = 0;
  for (long k = 1; k < 60; k++) {
    uint64_t t = j.S(text);
    j.h->R[1] = t;
    j.h->R[2] = C_LIST;
    j.h->R[0] = 0;
    ks_debug_fail_alloc = k;
    int drc = j.h->call(BI_JSON_DECODE);
    bool fired = ks_debug_fail_alloc == 0;
    ks_debug_fail_alloc = 0;
    uint64_t v = j.h->R[0];
    if (fired) {
      EXPECT_EQ(drc, TRAP_OOM) << k;
      EXPECT_STREQ(j.h->msg, "out of memory") << k;
      EXPECT_EQ(v, 0u) << k;
      failed++;
    } else {
      ASSERT_EQ(drc, 0);
      ASSERT_NE(v, 0u);
      j.h->R[1] = v;
      j.h->R[2] = OWNED;
      ks_debug_fail_alloc = 1;
      int rc = j.h->call(BI_JSON_ENCODE);
      ks_debug_fail_alloc = 0;
      EXPECT_EQ(rc, TRAP_OOM);
      EXPECT_STREQ(j.h->msg, "out of memory");
    }
    j.h->drop(v);
    j.h->drop(t);
  }
  EXPECT_GT(failed, 5);
}
#endif

}  // namespace
