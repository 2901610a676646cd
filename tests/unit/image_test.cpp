// The shared image definitions: builtin windows, codes, nil values, trailer,
// and the layout the test image builder writes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <set>
#include <string>

#include "image_builder.h"
#include "ks_image.h"

using TestImage::Builder;
using TestImage::Bytes;
using TestImage::Class;
using TestImage::Layout;

namespace {

// Registers each builtin reads from B on, as the call lowerings fill them:
// source arguments, plus the kind byte of json.encode, the target class of
// json.decode, the result-record class of fs.stat, time.local and proc.run,
// and the receive method of spawn.
TEST(ImageBuiltins, WindowsAndNames) {
  struct Case {
    uint32_t id;
    const char* name;
    uint32_t regs;
    uint32_t flags;
  };
  const Case cases[] = {
      {0, "now", 0, 0},
      {4, "multi_new", 0, KS_BIF_KINDS_B},
      {9, "map_new", 0, KS_BIF_KINDS_B},
      {10, "map_set", 3, 0},
      {15, "error_record", 1, 0},
      {39, "multi_set", 3, 0},
      {42, "fs.stat", 2, KS_BIF_RECORD},
      {47, "time.local", 2, KS_BIF_RECORD},
      {50, "env.stopping", 0, 0},
      {56, "proc.run", 3, KS_BIF_RECORD},
      {57, "json.encode", 2, 0},
      {58, "json.decode", 2, 0},
      {61, "db_insert", 1, KS_BIF_ROW_WINDOW},
      {62, "db_update", 4, 0},
      {68, "spawn", 2, 0},
      {69, "send", 2, 0},
      {83, "text_of_bytes", 1, 0},
      {84, "time.ticks", 0, 0},
      {85, "sha1", 1, 0},
      {86, "sha256", 1, 0},
      {87, "hmac_sha256", 2, 0},
      {88, "call", 2, 0},
      {91, "net.read_dl", 3, 0},
      {92, "net.accept_dl", 2, 0},
      {93, "net.write_dl", 3, 0},
      {94, "net.listen_unix", 1, 0},
      {95, "net.peer", 1, 0},
  };
  for (const Case& c : cases) {
    ASSERT_NE(ks_builtin_name(c.id), nullptr) << c.id;
    EXPECT_STREQ(ks_builtin_name(c.id), c.name) << c.id;
    EXPECT_EQ(ks_builtin_regs(c.id), c.regs) << c.name;
    EXPECT_EQ(ks_builtin_flags(c.id), c.flags) << c.name;
  }
  // The complete window table, 16 ids per row.
  const uint8_t regs[96] = {
      0, 1, 1, 1, 0, 2, 2, 1, 1, 0, 3, 2, 2, 1, 1, 1,  // 0-15
      1, 2, 1, 2, 2, 2, 2, 3, 1, 1, 1, 1, 2, 1, 2, 3,  // 16-31
      1, 1, 1, 1, 2, 2, 2, 3, 1, 1, 2, 2, 3, 2, 1, 2,  // 32-47
      1, 1, 0, 2, 1, 2, 2, 1, 3, 2, 2, 2, 1, 1, 4, 2,  // 48-63
      1, 3, 3, 2, 2, 2, 1, 1, 1, 1, 2, 1, 2, 3, 2, 2,  // 64-79
      1, 1, 1, 1, 0, 1, 1, 2, 2, 0, 2, 3, 2, 3, 1, 1,  // 80-95
  };
  std::set<std::string> names;
  for (uint32_t id = 0; id < KS_BUILTIN_COUNT; id++) {
    EXPECT_EQ(ks_builtin_regs(id), regs[id]) << id;
    const char* n = ks_builtin_name(id);
    if (id == 89) {
      EXPECT_EQ(n, nullptr) << id;
      continue;
    }
    ASSERT_NE(n, nullptr) << id;
    EXPECT_TRUE(names.insert(n).second) << "duplicate name " << n;
  }
  EXPECT_EQ(names.size(), 95u);
  EXPECT_EQ(ks_builtin_name(96), nullptr);
  EXPECT_EQ(ks_builtin_regs(1000), 0u);
  // Only the two container constructors carry kinds in B.
  for (uint32_t id = 0; id < KS_BUILTIN_COUNT; id++)
    EXPECT_EQ((ks_builtin_flags(id) & KS_BIF_KINDS_B) != 0, id == BI_MULTI_NEW || id == BI_MAP_NEW);
}

TEST(ImageCodes, Values) {
  struct Case {
    uint64_t got, want;
    const char* what;
  };
  const Case cases[] = {
      {KS_IMAGE_MAGIC_U32, ks_rd_u32(reinterpret_cast<const uint8_t*>(KS_IMAGE_MAGIC)), "image magic"},
      {KS_TRAILER_MAGIC_U32, ks_rd_u32(reinterpret_cast<const uint8_t*>(KS_TRAILER_MAGIC)), "trailer magic"},
      {KS_TRAILER_MAGIC_U32, 0x3154424Bu, "trailer magic value"},
      {(uint64_t)nil_int_value, 0xC000000000000000ull, "nil int"},
      {nil_float_bits, 0x7FF8000000000EE1ull, "nil float bits"},
      {FIELD_NULLABLE_FLOAT, 0xFFFFFFFAu, "nullable float"},
      {FIELD_NULLABLE_BOOL, 0xFFFFFFFBu, "nullable bool"},
      {FIELD_BOOL, 0xFFFFFFFCu, "bool"},
      {FIELD_NULLABLE_SCALAR, 0xFFFFFFFDu, "nullable scalar"},
      {FIELD_JSON_VALUE, 0xFFFFFFFEu, "json value"},
      {FIELD_NO_CLASS, 0xFFFFFFFFu, "no class"},
      {NO_INDEX, 0xFFFFFFFFu, "no index"},
      {ks_elem_kinds_map(SCALAR, TEXT), 0x30, "map<Int, Text>"},
      {ks_elem_kinds_map(TEXT, FLOAT), 0x63, "map<Text, Float>"},
      {KS_ELEM_KEY(0x63), TEXT, "key kind"},
      {KS_ELEM_VAL(0x63), FLOAT, "value kind"},
      {KS_ELEM_NULLABLE, 0x100, "optional container field"},
      {KS_ELEM_BOOL_ITEMS, 0x200, "Bool items or values"},
      {KS_ELEM_BOOL_KEYS, 0x400, "Bool keys"},
      {KS_CLASS_PAD(5), 3, "pad 5"},
      {KS_CLASS_PAD(4), 0, "pad 4"},
      {KS_CLASS_PAD(3), 1, "pad 3"},
      {KS_CLASS_PAD(0), 0, "pad 0"},
      {TRAP_ARITH, 1, "arith"},
      {TRAP_SHIFT, 12, "shift"},
      {TRAP_ACTOR, 13, "actor"},
      {BYTES, 7, "bytes kind"},
      {ks_ins_asbx(OP_JMP, 0, -6) >> 16, 32762, "jump back"},
      {ks_ins_asbx(OP_JMP, 0, 0) >> 16, 32768, "jump to the next"},
      {(uint64_t)ks_jump_target(ks_ins_asbx(OP_JMP, 0, -6), 10), 5, "target back"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_TRUE(std::isnan(ks_nil_float_value()));
  EXPECT_EQ(ks_double_bits(ks_nil_float_value()), nil_float_bits);
  EXPECT_TRUE(ks_field_class_valid(2, 3));
  EXPECT_FALSE(ks_field_class_valid(3, 3));
  EXPECT_FALSE(ks_field_class_valid(0xFFFFFFF9u, 3));
  EXPECT_TRUE(ks_field_class_valid(FIELD_NULLABLE_FLOAT, 0));
  for (uint32_t k = 0; k < KS_KIND_COUNT; k++)
    EXPECT_EQ(ks_kind_is_owned(k) != 0, k != SCALAR && k != GCREF && k != FLOAT) << k;
}

TEST(ImageTrailer, Validity) {
  struct Case {
    const char* what;
    uint64_t size;   // file size
    uint64_t off;    // payload_offset written
    uint64_t len;    // payload_length written
    bool magic;
    bool valid;
  };
  const Case cases[] = {
      {"runtime 100 + image 50", 170, 100, 50, true, true},
      {"empty runtime and image", 20, 0, 0, true, true},
      {"lengths do not add up", 170, 100, 49, true, false},
      {"offset past the end", 170, 151, 0, true, false},
      {"negative offset", 170, ~uint64_t(0), 171, true, false},
      {"no magic", 170, 100, 50, false, false},
  };
  for (const Case& c : cases) {
    uint8_t t[KS_TRAILER_SIZE];
    ks_trailer_encode(t, c.off, c.len);
    if (!c.magic) t[19] = '0';
    trailer tr{0, 0};
    EXPECT_EQ(ks_trailer_decode(t, c.size, &tr) == 1, c.valid) << c.what;
    if (c.valid) {
      EXPECT_EQ(tr.payload_offset, c.off);
      EXPECT_EQ(tr.payload_length, c.len);
    }
  }
  uint8_t t[KS_TRAILER_SIZE];
  ks_trailer_encode(t, 0, 0);
  trailer tr;
  EXPECT_EQ(ks_trailer_decode(t, 19, &tr), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(t) + 16, 4), "KBT1");

  // The decoder names what is wrong, offset before length.
  const struct {
    uint64_t size, off, len;
    int want;
  } reasons[] = {
      {170, 100, 50, KS_TRAILER_OK},
      {170, 151, 0, KS_TRAILER_BAD_OFFSET},
      {170, 151, 99, KS_TRAILER_BAD_OFFSET},
      {170, ~uint64_t(0), 171, KS_TRAILER_BAD_OFFSET},
      {170, 100, 49, KS_TRAILER_BAD_LENGTH},
  };
  for (const auto& r : reasons) {
    uint8_t w[KS_TRAILER_SIZE];
    ks_trailer_encode(w, r.off, r.len);
    EXPECT_EQ(ks_trailer_decode(w, r.size, &tr), r.want) << r.off << " " << r.len;
  }

  Bytes runtime(100, 0x7F), image(33, 1);
  Bytes exe = TestImage::with_trailer(runtime, image);
  ASSERT_EQ(exe.size(), 153u);
  EXPECT_EQ(ks_trailer_decode(exe.data() + exe.size() - 20, exe.size(), &tr), 1);
  EXPECT_EQ(tr.payload_offset, 100u);
  EXPECT_EQ(tr.payload_length, 33u);
}

// The builder writes the layout the writer rules give.
TEST(ImageBuilder, Layout) {
  {
    // Free functions only: no classes, no interfaces, a 4-byte INTERFACES.
    Builder b;
    b.method("helper").ret0();
    Layout lay;
    Bytes img = b.bytes(&lay);
    image_header h;
    ks_header_decode(img.data(), &h);
    EXPECT_EQ(h.magic, KS_IMAGE_MAGIC_U32);
    EXPECT_EQ(h.version, 6u);
    EXPECT_EQ(h.const_offset, 44u);
    EXPECT_EQ(h.const_count, 1u);
    EXPECT_EQ(h.class_offset, 44u + 1 + 4 + 6);
    EXPECT_EQ(h.class_count, 0u);
    EXPECT_EQ(h.iface_offset, h.class_offset);
    EXPECT_EQ(h.method_offset, h.iface_offset + 4);
    EXPECT_EQ(h.entry_method, NO_INDEX);
    EXPECT_EQ(img.size(), h.method_offset + 16 + 4 + 4 + 4u);
    EXPECT_EQ(lay.size, img.size());
  }
  {
    // The smallest loadable image: header, then a zero vtable row count.
    Builder b;
    Bytes img = b.bytes();
    EXPECT_EQ(img.size(), 48u);
    EXPECT_EQ(ks_rd_u32(img.data() + KS_HDR_IFACE_OFFSET), 44u);
    EXPECT_EQ(ks_rd_u32(img.data() + 44), 0u);
  }
  {
    // Class padding from the record's start, at an odd section offset; the
    // builder interns names in the order they are added.
    Builder b;
    b.k_text("ab");  // 7 bytes: CLASSES starts at an odd offset
    Class c{"C", CLASS_GC, {}, {{INDEX_UNIQUE, {0}}}, 0, 0};
    for (int i = 0; i < 5; i++) c.fields.push_back({std::string(1, (char)('a' + i)), TEXT, 0, 0, false});
    uint32_t ci = b.add_class(c);
    EXPECT_EQ(ci, 0u);
    Layout lay;
    Bytes img = b.bytes(&lay);
    EXPECT_EQ(lay.class_offset % 2, 1u);
    const uint8_t* r = img.data() + lay.cls[0];
    EXPECT_EQ(ks_rd_u32(r), 1u);           // name "C" is k1
    EXPECT_EQ(ks_rd_u32(r + 4), (uint32_t)CLASS_GC);
    EXPECT_EQ(ks_rd_u32(r + 8), 5u);
    EXPECT_EQ(r[12 + 4], TEXT);            // last kind byte
    EXPECT_EQ(r[17] | r[18] | r[19], 0);   // 3 pad bytes
    EXPECT_EQ(ks_rd_u32(r + 20), 2u);      // field "a" is k2
    EXPECT_EQ(ks_rd_u32(r + 20 + 60), 1u); // index count
    EXPECT_EQ(ks_rd_u32(r + 84), (uint32_t)INDEX_UNIQUE);
    EXPECT_EQ(lay.iface_offset, lay.cls[0] + 84 + 12);
  }
  {
    // Labels resolve both ways; line and drop entries land on the next pc.
    Builder b;
    auto& m = b.method("f", 0, 2);
    auto top = m.label(), end = m.label();
    m.bind(top).line(3);
    m.jz(0, end);
    m.drop_masks(1, 0).jmp(top);
    m.bind(end).ret0();
    Layout lay;
    Bytes img = b.bytes(&lay);
    const uint8_t* code = img.data() + lay.code[0];
    EXPECT_EQ(ks_rd_u32(code), ks_ins_asbx(OP_JZ, 0, 1));
    EXPECT_EQ(ks_rd_u32(code + 4), ks_ins_asbx(OP_JMP, 0, -2));
    EXPECT_EQ(m.lines[0], (std::pair<uint32_t, uint32_t>{0, 3}));
    EXPECT_EQ(m.drops[0].pc, 1u);
  }
}

// write_file writes exactly the bytes, also none, and reports a failed open.
TEST(ImageBuilder, WriteFile) {
  char dir[] = "/tmp/ks_image_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty.ksb", {}},
      {"one.ksb", {0}},
      {"image.ksb", Builder().bytes()},
      {"nul.ksb", Bytes{'a', 0, 'b', 0}},
  };
  for (const Case& c : cases) {
    std::string path = std::string(dir) + "/" + c.name;
    ASSERT_TRUE(TestImage::write_file(path, c.bytes)) << c.name;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << c.name;
    Bytes got;
    int ch;
    while ((ch = fgetc(f)) != EOF) got.push_back((uint8_t)ch);
    fclose(f);
    EXPECT_EQ(got, c.bytes) << c.name;
    remove(path.c_str());
  }
  EXPECT_FALSE(TestImage::write_file(std::string(dir) + "/missing/x.ksb", Bytes{1}));
  EXPECT_FALSE(TestImage::write_file(std::string(dir) + "/missing/x.ksb", Bytes{}));
  rmdir(dir);
}

// An optional reference field carries its target's class index, like a plain
// reference, and the builder puts each field class where readers look for it
// (after the kinds, the pad and the names).
TEST(ImageBuilder, OptionalReferenceField) {
  Builder b;
  uint32_t target = b.add_class(Class{"Author", 0, {{"name", TEXT, FIELD_NO_CLASS, 0, false}}, {}, 0, 0});
  Class post{"Post", 0, {}, {}, 0, 0};
  post.fields.push_back({"author", SCALAR, target, 0, false});           // ref Author
  post.fields.push_back({"editor", SCALAR, target, 0, false});           // ?ref Author
  post.fields.push_back({"score", SCALAR, FIELD_NULLABLE_SCALAR, 0, false});  // ?Int
  uint32_t pi = b.add_class(post);
  Layout lay;
  Bytes img = b.bytes(&lay);
  const uint8_t* r = img.data() + lay.cls[pi];
  const uint8_t* fclass = r + 12 + 3 + KS_CLASS_PAD(3) + 3 * 4;
  const uint32_t want[] = {target, target, FIELD_NULLABLE_SCALAR};
  for (uint32_t j = 0; j < 3; j++) {
    EXPECT_EQ(r[12 + j], SCALAR) << j;
    EXPECT_EQ(ks_rd_u32(fclass + j * 4), want[j]) << j;
    EXPECT_TRUE(ks_field_class_valid(want[j], 2)) << j;
  }
}

}  // namespace

namespace {

// Label misuse is a bug in the test that uses the builder: it stops loudly.
TEST(ImageBuilderDeathTest, LabelMisuse) {
  EXPECT_DEATH(
      {
        Builder b;
        auto& m = b.method("f");
        m.jmp(m.label());
        b.bytes();
      },
      "unbound label");
  EXPECT_DEATH(
      {
        Builder b;
        auto& m = b.method("f");
        auto far = m.label();
        m.jmp(far);
        for (int i = 0; i < 40000; i++) m.nop();
        m.bind(far).ret0();
        b.bytes();
      },
      "displacement out of range");
  EXPECT_DEATH(
      {
        Builder b;
        auto& f = b.method("f");
        auto& g = b.method("g");
        f.jmp(g.label());
      },
      "label of another method");
  EXPECT_DEATH(
      {
        Builder b;
        auto& f = b.method("f");
        auto& g = b.method("g");
        g.label();
        f.bind(g.label());
      },
      "label of another method");
}

}  // namespace
