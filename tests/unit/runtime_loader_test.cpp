// Image loader and verifier: one broken image per message (the first failing
// check wins), huge counts that must end in "truncated" without allocating,
// valid images of every section read back field by field, and the file entry.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ctype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "image_builder.h"
#include "ks_image.h"
#include "loader.h"
#include "obj.h"

namespace {

using TestImage::Builder;
using TestImage::Bytes;
using TestImage::Class;
using TestImage::Field;
using TestImage::FieldSet;
using TestImage::Index;
using TestImage::Layout;
using TestImage::Method;
using TestImage::patch_u32;
using TestImage::patch_u8;
using TestImage::patch_u64;

// "" when the image loads, else the loader's message. A failed load must
// leave an empty module.
std::string load_msg(const Bytes& b, vm_module* out = nullptr) {
  // On failure the function returns from inside the block below, so `out` is written only after a
  // successful load. Callers that pass `out` compare the result with "" through ASSERT_EQ first,
  // because their own vm_module holds nothing usable until then.
  vm_module m;
  char err[256];
  // The buffer starts full of non-zero bytes, so the string returned below has a proper end only
  // if the loader writes the terminator itself.
  memset(err, 'x', sizeof err);
  int rc = ks_load_buf(&m, b.data(), b.size(), err, sizeof err);
  if (rc != 0) {
    // EXPECT is used because gtest's ASSERT macros leave the function with a plain return, which
    // does not compile in a function that returns a string.
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(m.const_count + m.class_count + m.method_count + m.vtable_count, 0u);
    EXPECT_EQ(m.consts, nullptr);
    EXPECT_EQ(m.methods, nullptr);
    EXPECT_EQ(m.entry, -1);
    return err;
  }
  // The struct copy hands the module's pointers to the caller, who must then call ks_module_free
  // once. Without `out` the module is freed here, so cases that only want the message have nothing
  // to clean up.
  if (out) *out = m;
  else ks_module_free(&m);
  return "";
}

// The first n bytes, with every section offset beyond n pulled back to n
// (so the cut is reached through reading, not through the offset check).
Bytes cut(const Bytes& b, size_t n) {
  // n must not exceed b.size(), since the iterator range is not checked.
  Bytes r(b.begin(), b.begin() + n);
  // The offsets live inside the 44-byte header, so the patch is skipped for a shorter cut, where
  // writing them could run past the end of r. An offset equal to n is left alone, because the
  // loader accepts a section that starts exactly at the end of the image.
  for (int off : {KS_HDR_CONST_OFFSET, KS_HDR_CLASS_OFFSET, KS_HDR_IFACE_OFFSET, KS_HDR_METHOD_OFFSET})
    if (n >= 44 && ks_rd_u32(r.data() + off) > n) patch_u32(r, off, (uint32_t)n);
  return r;
}

// main: a free function with no arguments that returns nil.
Method& add_main(Builder& b, uint8_t regs = 4) {
  // The reference points into the builder, and callers go on using it after adding further
  // methods, as the CALL window case does. Builder therefore has to keep method references valid
  // while it grows.
  Method& m = b.method("main", 0, regs);
  b.set_entry(m.index);
  return m;
}

// A one-method image whose method body is `body` followed by RET0.
Bytes with_body(const std::function<void(Builder&, Method&)>& body, uint8_t regs = 4) {
  Builder b;
  // main is added before `body` runs, so it is method 0, and a method that `body` adds gets a
  // later index. That is why the instruction messages name method 0.
  Method& m = add_main(b, regs);
  body(b, m);
  // The RET0 is appended even when the body already ends in a jump or return, so a one-instruction
  // body gives a code length of 2. Jump cases count on this: pc 2 is the first target outside such
  // a method.
  m.ret0();
  return b.bytes();
}

// One class "P" with the given fields and indexes, plus main.
Bytes one_class(std::vector<Field> fields, std::vector<Index> indexes = {}, Layout* lay = nullptr) {
  Builder b;
  // The class is the first one added, so it has index 0 and its record starts at lay->cls[0]. main
  // comes last and keeps the image loadable when no case damages it.
  Class c;
  c.name = "P";
  c.fields = std::move(fields);
  c.indexes = std::move(indexes);
  b.add_class(c);
  add_main(b).ret0();
  // The layout describes exactly the bytes returned here. Cases patch or cut those bytes at the
  // layout's offsets, so a layout must not be reused with an image built from other fields or
  // indexes.
  return b.bytes(lay);
}

// Only the name and kind are set. A field built this way and left alone is loaded with
// FIELD_NO_CLASS as its class, so cases that need a class assign field_class afterwards.
Field fld(const char* name, uint32_t kind) {
  Field f;
  f.name = name;
  f.kind = kind;
  return f;
}

// A field with a field_elem entry.
Field fld(const char* name, uint32_t kind, uint32_t elem) {
  // For a MAP the element word holds the key kind in its low four bits and the value kind in the
  // next four, with the KS_ELEM flags above them. For a MULTI the low bits are the item kind.
  Field f = fld(name, kind);
  f.elem = elem;
  return f;
}

// Class P with these fields and set records, then class Q (so class indexes
// 0 and 1 are members a set may name).
Bytes with_sets(std::vector<Field> fields, std::vector<FieldSet> sets, Layout* lay = nullptr) {
  Builder b;
  Class c;
  c.name = "P";
  // The flag is set even when `sets` is empty. That is how the "no set records" case reaches the
  // set count check: a class that carries the flag must have at least one record, and no more
  // records than fields.
  c.flags = CLASS_FIELD_SETS;
  c.fields = std::move(fields);
  // A set record is the field number, the member count and then the members, four bytes each. In a
  // one-field class without indexes the first record starts 8 bytes after the index count's offset
  // and its members start at 16, so a cut at 16 + 7 keeps one member and three bytes of the
  // second.
  c.sets = std::move(sets);
  b.add_class(c);
  // With exactly two classes, 2 is the smallest member out of range. A list of three members is
  // refused for its count before its members are looked at, which is why {0, 1, 2} gives "bad
  // member count" and not "bad member".
  b.add_class(Class{"Q", 0, {}, {}, 0, 0});
  add_main(b).ret0();
  return b.bytes(lay);
}

// Offsets inside class record 0 of a one_class image with n fields.
size_t cls_names(const Layout& l, uint32_t n) { return l.cls[0] + 12 + n + KS_CLASS_PAD(n); }
// Three arrays of n four-byte words lie between the kinds and the index count: names, field
// classes and element words, in that order. With n = 3 the names start at 12 + 3 + 1 = 16 and the
// index count at 16 + 36 = 52 bytes into the record. The class word of field i is at cls_names + 4
// * n + 4 * i.
size_t cls_index_count(const Layout& l, uint32_t n) { return cls_names(l, n) + 12 * (size_t)n; }

// `what` serves both as the label of a failed expectation and as the source of the seed file's
// name. `make` is called only when the case runs. `want` is compared with the whole message, so a
// change in the loader's wording has to be repeated here.
struct Case {
  const char* what;
  std::function<Bytes()> make;
  std::string want;
};

// The header is 44 bytes, so 43 is the longest input that fails on length alone. An offset may
// equal the image size but not exceed it, hence size + 1 in the offset case. A count is not judged
// by its size: the loader reads records until the bytes run out, and the message names the record
// it stopped at.
std::vector<Case> header_and_constant_cases() {
  // A constant is a one-byte tag followed by its payload: eight bytes for an Int, or a four-byte
  // length and the characters for a Text. Keeping 8 bytes of an Int record leaves seven of its
  // eight payload bytes, and keeping 4 bytes of a Text record leaves three of its four length
  // bytes.
  return {
      {"43 bytes", [] { return Bytes(43, 0); }, "truncated header"},
      {"magic", [] { Bytes b = with_body([](Builder&, Method&) {}); b[3] = '2'; return b; }, "bad magic"},
      {"version", [] { Builder b; b.header.version = 5; return b.bytes(); }, "unsupported version 5"},
      {"method offset past the end",
       [] { Builder b; Bytes x = b.bytes(); patch_u32(x, KS_HDR_METHOD_OFFSET, (uint32_t)x.size() + 1); return x; },
       "section offset out of range"},
      {"constant offset past the end",
       [] { Builder b; Bytes x = b.bytes(); patch_u32(x, KS_HDR_CONST_OFFSET, 0xFFFFFFFF); return x; },
       "section offset out of range"},
      {"huge constant count, no bytes",
       [] { Builder b; b.header.const_count = 0xFFFFFFFF; return cut(b.bytes(), 44); }, "constant 0: truncated"},
      {"huge constant count after three constants",
       [] {
         Builder b;
         b.k_int(1);
         b.k_text("ab");
         b.k_float(2.5);
         // The count set in the header has to win over the number of constants really added,
         // otherwise the loader would stop cleanly after the third and never report constant 3.
         b.header.const_count = 0xFFFFFFFF;
         Layout l;
         Bytes x = b.bytes(&l);
         // The class section starts where the constants end, so this cut keeps the three constants
         // whole and leaves no byte for a fourth tag.
         return cut(x, l.class_offset);
       },
       "constant 3: truncated"},
      {"Int payload short",
       [] { Builder b; b.k_int(7); Layout l; Bytes x = b.bytes(&l); return cut(x, l.constant[0] + 8); },
       "constant 0: truncated"},
      {"Text length short",
       [] { Builder b; b.k_text("hello"); Layout l; Bytes x = b.bytes(&l); return cut(x, l.constant[0] + 4); },
       "constant 0: truncated"},
      {"Text overruns",
       [] {
         Builder b;
         b.k_int(1);
         b.k_text("hello");
         Layout l;
         Bytes x = b.bytes(&l);
         // The + 1 steps over the tag to the length word. The length is close to the 32-bit limit,
         // so adding it to the read position in 32 bits would wrap round to a small number; the
         // check has to compare it with the bytes that remain.
         patch_u32(x, l.constant[1] + 1, 0xFFFFFFF0);
         return x;
       },
       "constant 1: text overruns buffer"},
      {"unknown tag",
       [] { Builder b; b.k_int(1); b.k_bad_tag(9, Bytes(8, 0)); return b.bytes(); }, "constant 1: unknown tag 9"},
  };
}

// The cases follow the record from front to back, and each leaves the earlier parts valid so that
// its own check is the first to fail. The fixed part is name, flags and field count, 12 bytes,
// followed by one kind byte per field and padding to a multiple of four. With three fields,
// keeping 14 bytes loses the third kind, and keeping 15 loses only the pad byte.
std::vector<Case> class_cases() {
  // An index record is flags, column count and columns, four bytes each. Counted from the index
  // count, the first record's column count is at + 8 and its columns begin at + 12. A one-column
  // record takes 12 bytes, so the second record's flags are at + 4 + 12. The accepted limits are
  // 65535 fields, 64 indexes and 1 to 8 columns, and the cases use the first value beyond them.
  return {
      {"huge class count",
       [] { Builder b; b.header.class_count = 0xFFFFFFFF; Layout l; Bytes x = b.bytes(&l); return cut(x, l.class_offset); },
       "class 0: truncated"},
      {"class fixed part short",
       [] { Layout l; Bytes x = one_class({fld("a", SCALAR)}, {}, &l); return cut(x, l.cls[0] + 11); },
       "class 0: truncated"},
      {"class name is an Int constant",
       [] {
         Builder b;
         // The index of this constant is in range, so the case fails on the constant's tag. The
         // next case uses 999, which fails on the range; both give the same message.
         uint32_t ki = b.k_int(3);
         b.add_class(Class{"P", 0, {}, {}, 0, 0});
         Layout l;
         Bytes x = b.bytes(&l);
         // The name index is the first word of the class record, so no further offset is added.
         patch_u32(x, l.cls[0], ki);
         return x;
       },
       "class 0: bad name constant"},
      {"class name past the constants",
       [] { Layout l; Bytes x = one_class({}, {}, &l); patch_u32(x, l.cls[0], 999); return x; },
       "class 0: bad name constant"},
      {"class flags",
       [] { Layout l; Bytes x = one_class({}, {}, &l); patch_u32(x, l.cls[0] + 4, 4); return x; },
       "class 0: unknown flags"},
      {"65536 fields",
       [] { Layout l; Bytes x = one_class({}, {}, &l); patch_u32(x, l.cls[0] + 8, 65536); return x; },
       "class 0: too many fields"},
      {"kinds short",
       [] { Layout l; Bytes x = one_class({fld("a", 0), fld("b", 0), fld("c", 0)}, {}, &l); return cut(x, l.cls[0] + 14); },
       "class 0: truncated kinds"},
      {"bad kind",
       [] { Layout l; Bytes x = one_class({fld("a", 0), fld("b", 0), fld("c", 0)}, {}, &l); patch_u8(x, l.cls[0] + 13, 8); patch_u8(x, l.cls[0] + 14, 9); return x; },
       "class 0 field 1: bad kind"},
      {"three fields need one pad byte",
       [] { Layout l; Bytes x = one_class({fld("a", 0), fld("b", 0), fld("c", 0)}, {}, &l); return cut(x, l.cls[0] + 15); },
       "class 0: truncated pad"},
      {"metadata short",
       [] { Layout l; Bytes x = one_class({fld("a", 0), fld("b", 0)}, {}, &l); return cut(x, cls_index_count(l, 2) - 1); },
       "class 0: truncated field metadata"},
      {"field class out of range",
       [] { Layout l; Bytes x = one_class({fld("a", OWNED), fld("b", OWNED)}, {}, &l); patch_u32(x, cls_names(l, 2) + 8 + 4, 1); return x; },
       "class 0 field 1: field class out of range"},
      {"field class just below the codes",
       [] { Layout l; Bytes x = one_class({fld("a", OWNED)}, {}, &l); patch_u32(x, cls_names(l, 1) + 4, 0xFFFFFFF9); return x; },
       "class 0 field 0: field class out of range"},
      // The Bool flags of field_elem mean something only on a container
      // whose items, values or keys are SCALAR; no other bit means anything.
      {"Bool items on a plain field",
       [] { return one_class({fld("a", SCALAR, KS_ELEM_BOOL_ITEMS)}); }, "class 0 field 0: bad element flags"},
      {"Bool items of Text",
       [] { return one_class({fld("a", SCALAR), fld("b", MULTI, TEXT | KS_ELEM_BOOL_ITEMS)}); },
       "class 0 field 1: bad element flags"},
      {"Bool values of Float",
       [] { return one_class({fld("a", MAP, ks_elem_kinds_map(SCALAR, FLOAT) | KS_ELEM_BOOL_ITEMS)}); },
       "class 0 field 0: bad element flags"},
      {"Bool keys on a multi",
       [] { return one_class({fld("a", MULTI, SCALAR | KS_ELEM_BOOL_KEYS)}); }, "class 0 field 0: bad element flags"},
      {"Bool keys of Text",
       [] { return one_class({fld("a", MAP, ks_elem_kinds_map(TEXT, SCALAR) | KS_ELEM_BOOL_KEYS)}); },
       "class 0 field 0: bad element flags"},
      {"unknown element bit",
       [] { return one_class({fld("a", MULTI, SCALAR | 0x800)}); }, "class 0 field 0: bad element flags"},
      // A container field's item kinds are kinds that exist.
      {"item kind past the last",
       [] { return one_class({fld("a", MULTI, KS_KIND_COUNT)}); }, "class 0 field 0: bad element flags"},
      {"map value kind past the last",
       [] { return one_class({fld("a", MAP, ks_elem_kinds_map(TEXT, 15))}); }, "class 0 field 0: bad element flags"},
      {"index count short",
       [] { Layout l; Bytes x = one_class({fld("a", 0)}, {}, &l); return cut(x, cls_index_count(l, 1) + 3); },
       "class 0: truncated index count"},
      {"65 indexes",
       [] { Layout l; Bytes x = one_class({fld("a", 0)}, {}, &l); patch_u32(x, cls_index_count(l, 1), 65); return x; },
       "class 0: too many indexes"},
      {"index record short",
       [] { Layout l; Bytes x = one_class({fld("a", 0)}, {{0, {0}}}, &l); return cut(x, cls_index_count(l, 1) + 4 + 7); },
       "class 0 index 0: truncated"},
      {"index flags",
       [] { Layout l; Bytes x = one_class({fld("a", 0)}, {{INDEX_UNIQUE, {0}}, {0, {0}}}, &l); patch_u32(x, cls_index_count(l, 1) + 4 + 12, 2); return x; },
       "class 0 index 1: unknown flags"},
      {"nine columns",
       [] { Layout l; Bytes x = one_class({fld("a", 0)}, {{0, {0}}}, &l); patch_u32(x, cls_index_count(l, 1) + 8, 9); return x; },
       "class 0 index 0: bad column count"},
      {"zero columns",
       [] { Layout l; Bytes x = one_class({fld("a", 0)}, {{0, {0}}}, &l); patch_u32(x, cls_index_count(l, 1) + 8, 0); return x; },
       "class 0 index 0: bad column count"},
      {"column short",
       [] { Layout l; Bytes x = one_class({fld("a", 0), fld("b", 0)}, {{0, {0, 1}}}, &l); return cut(x, cls_index_count(l, 2) + 4 + 8 + 6); },
       "class 0 index 0: truncated column"},
      {"column out of range",
       [] { Layout l; Bytes x = one_class({fld("a", 0), fld("b", 0)}, {{0, {0, 1}}}, &l); patch_u32(x, cls_index_count(l, 2) + 4 + 12, 2); return x; },
       "class 0 index 0: column out of range"},
      {"index over an owned field",
       [] { return one_class({fld("a", FLOAT), fld("b", OWNED)}, {{0, {1}}}); },
       "class 0 index 0: column 1 is not scalar, Text, or Float"},
      // The set count of a one-field class without indexes is at
      // cls_index_count + 4.
      {"set count short",
       [] { Layout l; Bytes x = with_sets({fld("a", OWNED)}, {{0, {0}}}, &l); return cut(x, cls_index_count(l, 1) + 7); },
       "class 0: truncated set count"},
      {"set record short",
       [] { Layout l; Bytes x = with_sets({fld("a", OWNED)}, {{0, {0}}}, &l); return cut(x, cls_index_count(l, 1) + 8 + 7); },
       "class 0 set 0: truncated"},
      {"set members short",
       [] { Layout l; Bytes x = with_sets({fld("a", OWNED)}, {{0, {0, 1}}}, &l); return cut(x, cls_index_count(l, 1) + 16 + 7); },
       "class 0 set 0: truncated members"},
      {"no set records", [] { return with_sets({fld("a", OWNED)}, {}); }, "class 0: bad set count"},
      {"more set records than fields",
       [] { return with_sets({fld("a", OWNED)}, {{0, {0}}, {0, {1}}}); }, "class 0: bad set count"},
      {"set of a field past the last", [] { return with_sets({fld("a", OWNED)}, {{1, {0}}}); }, "class 0 set 0: bad field"},
      {"sets not in field order",
       [] { return with_sets({fld("a", OWNED), fld("b", OWNED)}, {{1, {0}}, {0, {0}}}); }, "class 0 set 1: bad field"},
      {"set of a scalar field",
       [] { return with_sets({fld("a", SCALAR)}, {{0, {0}}}); }, "class 0 set 0: field 0 holds no values of a set"},
      {"set of a field that names its class",
       [] { Field f = fld("a", OWNED); f.field_class = 1; return with_sets({f}, {{0, {0}}}); },
       "class 0 set 0: field 0 holds no values of a set"},
      {"set member past the classes", [] { return with_sets({fld("a", OWNED)}, {{0, {2}}}); }, "class 0 set 0: bad member"},
      {"set members not ascending", [] { return with_sets({fld("a", MULTI)}, {{0, {1, 0}}}); }, "class 0 set 0: bad member"},
      {"set members repeated", [] { return with_sets({fld("a", MAP)}, {{0, {1, 1}}}); }, "class 0 set 0: bad member"},
      {"more set members than classes",
       [] { return with_sets({fld("a", OWNED)}, {{0, {0, 1, 2}}}); }, "class 0 set 0: bad member count"},
  };
}

// The vtable row count follows the last interface record directly, with no offset of its own in
// the header. A bare 44-byte header whose offsets are all 44 therefore still lacks four bytes, and
// the accepted empty image is the same header with a zero count added, 48 bytes in all.
std::vector<Case> interface_cases() {
  // An interface record holds its name and, at + 4, its method count, which must be from 1 to
  // 1024. A vtable row holds a class, an interface and then one method index for each method of
  // that interface, so the row's length is known only once its interface has been checked.
  return {
      {"header alone with interface offset 44",
       [] { Bytes x(44, 0); memcpy(x.data(), "KSB1", 4); patch_u32(x, 4, 6); for (int o : {8, 16, 24, 32}) patch_u32(x, o, 44); patch_u32(x, 40, NO_INDEX); return x; },
       "truncated vtable count"},
      {"huge interface count",
       [] { Builder b; b.header.iface_count = 0xFFFFFFFF; Layout l; Bytes x = b.bytes(&l); return cut(x, l.iface_offset); },
       "interface 0: truncated"},
      {"interface name",
       [] { Builder b; b.k_int(5); b.add_interface("I", 1); Layout l; Bytes x = b.bytes(&l); patch_u32(x, l.iface[0], 0); return x; },
       "interface 0: bad name constant"},
      {"interface with no methods",
       [] { Builder b; b.add_interface("I", 1); b.add_interface("J", 2); Layout l; Bytes x = b.bytes(&l); patch_u32(x, l.iface[1] + 4, 0); return x; },
       "interface 1: bad method count"},
      {"interface with 1025 methods",
       [] { Builder b; b.add_interface("I", 1); Layout l; Bytes x = b.bytes(&l); patch_u32(x, l.iface[0] + 4, 1025); return x; },
       "interface 0: bad method count"},
      {"huge vtable row count",
       [] { Builder b; Layout l; Bytes x = b.bytes(&l); patch_u32(x, l.vtable_offset, 0xFFFFFFFF); return cut(x, l.vtable_offset + 4); },
       "vtable row 0: truncated"},
      {"vtable row method short",
       [] {
         Builder b;
         b.add_class(Class{"C", 0, {}, {}, 0, 0});
         // The interface has two methods, so each of its rows must carry two method indexes, 8 + 2
         // * 4 = 16 bytes in total.
         b.add_interface("I", 2);
         Method& m = b.method("f", 1, 1, 0);
         m.ret0();
         b.add_vtable_row(0, 0, {m.index, m.index});
         Layout l;
         Bytes x = b.bytes(&l);
         // This keeps the row's class and interface, the first method index and two bytes of the
         // second.
         return cut(x, l.row[0] + 8 + 6);
       },
       "vtable row 0: truncated"},
      {"vtable row class",
       [] { Builder b; b.add_interface("I", 1); b.add_vtable_row(0, 0, {0}); add_main(b).ret0(); return b.bytes(); },
       "vtable row 0: bad class"},
      {"vtable row interface",
       [] { Builder b; b.add_class(Class{"C", 0, {}, {}, 0, 0}); b.add_interface("I", 1); b.add_vtable_row(0, 0, {0}); b.add_vtable_row(0, 1, {0}); add_main(b).ret0(); return b.bytes(); },
       "vtable row 1: bad interface"},
  };
}

// Patches method 0 of an image built by `build` at `off` bytes into its record.
Bytes method_patch(size_t off, uint32_t v, int width = 4) {
  // The finished record is 68 bytes: a 16-byte fixed part, 8 of code, a line count with two 8-byte
  // entries, and a drop count with one 20-byte entry. It ends the image, so the cases can also
  // count their cuts back from x.size().
  Builder b;
  Method& m = add_main(b);
  // line() and drop_masks() describe the instruction emitted next, so they must be called before
  // it. Here the line entries get pc 0 and pc 1, and the drop entry gets pc 1.
  m.line(1);
  m.nop();
  m.line(2);
  m.drop_masks(1, 0);
  m.ret0();
  Layout l;
  Bytes x = b.bytes(&l);
  // The argument and register counts are single neighbouring bytes at 8 and 9, so a four-byte
  // write at either would damage what follows. Other widths write a word. The calls with offset 0,
  // value 0 and width 0 want the image as built: they put 0 in the name index, and constant 0 must
  // be a Text for the later checks to be reached.
  if (width == 1) patch_u8(x, l.method[0] + off, (uint8_t)v);
  else patch_u32(x, l.method[0] + off, v);
  return x;
}

// Method 0 of method_patch's image: 2 instructions, 2 lines, 1 drop entry.
// Record offsets: code at 16, line count at 24, lines at 28, drop count at 44,
// drops at 48.
std::vector<Case> method_cases() {
  // Code length is in bytes and must be a non-zero multiple of four; 0x7FFFFFFC meets that and
  // fails only on the bytes available. Neither table may have more entries than there are
  // instructions, so 3 is too many for a code of two. Entry pcs must rise strictly and stay below
  // 2. Cutting 4 + 20 + 8 + 1 bytes from the end leaves 35 of 68, which is inside the first line
  // entry.
  return {
      {"huge method count",
       [] { Builder b; add_main(b).ret0(); b.header.method_count = 0xFFFFFFFF; return b.bytes(); }, "method 1: truncated"},
      {"fixed part short",
       [] { Builder b; add_main(b).ret0(); Layout l; Bytes x = b.bytes(&l); return cut(x, l.method[0] + 15); }, "method 0: truncated"},
      {"method name", [] { return method_patch(0, 12345); }, "method 0: bad name constant"},
      {"method class", [] { return method_patch(4, 0); }, "method 0: bad class"},
      {"zero registers", [] { return method_patch(9, 0, 1); }, "method 0: register count out of range"},
      {"65 registers", [] { return method_patch(9, 65, 1); }, "method 0: register count out of range"},
      {"more args than registers", [] { return method_patch(8, 5, 1); }, "method 0: more args than registers"},
      {"code length 0", [] { return method_patch(12, 0); }, "method 0: bad code length"},
      {"code length 6", [] { return method_patch(12, 6); }, "method 0: bad code length"},
      {"code past the end", [] { return method_patch(12, 0x7FFFFFFC); }, "method 0: truncated code"},
      {"line count short",
       [] { Builder b; add_main(b).ret0(); Layout l; Bytes x = b.bytes(&l); return cut(x, l.method[0] + 20 + 2); }, "method 0: truncated"},
      {"line table too long", [] { return method_patch(24, 3); }, "method 0: line table too long"},
      {"line entry short",
       [] { Bytes x = method_patch(0, 0, 0); return cut(x, x.size() - 4 - 20 - 8 - 1); }, "method 0: truncated line table"},
      {"line pcs equal", [] { return method_patch(28 + 8, 0); }, "method 0: line table not ascending"},
      {"line pc at the end", [] { return method_patch(28, 2); }, "method 0: line table not ascending"},
      {"drop count short",
       [] { Bytes x = method_patch(0, 0, 0); return cut(x, x.size() - 20 - 1); }, "method 0: truncated"},
      {"drop table too long", [] { return method_patch(44, 3); }, "method 0: drop table too long"},
      {"drop entry short",
       [] { Bytes x = method_patch(0, 0, 0); return cut(x, x.size() - 1); }, "method 0: truncated drop table"},
      {"drop pc at the end", [] { return method_patch(48, 2); }, "method 0: drop table not ascending"},
      {"owned mask past the registers", [] { return method_patch(52, 1u << 4); }, "method 0: drop mask out of range"},
      {"gc mask bit 63 with 63 registers",
       [] {
         Builder b;
         // With 63 registers the valid mask bits are 0 to 62, so bit 63 is the only one out of
         // range. The neighbouring limit, 64 registers with every bit allowed, is among the
         // accepted images.
         Method& m = add_main(b, 63);
         m.drop_masks(0, UINT64_C(1) << 63);
         m.ret0();
         return b.bytes();
       },
       "method 0: drop mask out of range"},
  };
}

// The code of main, then RET0 unless the body ends it.
Case ins(const char* what, std::function<void(Builder&, Method&)> body, const char* want, uint8_t regs = 4) {
  // The body and register count are captured by value because the lambda runs long after this call
  // has returned, when run_cases asks for the image.
  return {what, [body, regs] { return with_body(body, regs); }, want};
}

// main has four registers unless a case says otherwise, so 4 is the first bad register number. A
// jump's target is its own pc + 1 + the operand: at pc 0 in a code of two, operand 1 gives pc 2
// and operand -2 gives pc -1, both outside, while -1 is a loop to itself and is accepted.
std::vector<Case> instruction_cases() {
  // A builtin's B operand is the first register of its argument window, so the whole window must
  // fit: map_set with B = 2 runs past register 3, and B = 1 just fits. For map_new B packs the
  // kinds, key in the low four bits and value in the high four, so 0x83 has value kind 8 and 0x19
  // has key kind 9. Kind 7 is the last one accepted.
  return {
      ins("LOADK register", [](Builder&, Method& m) { m.load_int(4, 1); }, "method 0 pc 0: register out of range"),
      ins("LOADK constant", [](Builder& b, Method& m) { m.nop(); m.loadk(0, b.const_count()); }, "method 0 pc 1: constant out of range"),
      ins("MOVE B", [](Builder&, Method& m) { m.move(0, 4); }, "method 0 pc 0: register out of range"),
      ins("ADD C", [](Builder&, Method& m) { m.op3(OP_ADD, 0, 1, 200); }, "method 0 pc 0: register out of range"),
      ins("SHR A", [](Builder&, Method& m) { m.op3(OP_SHR, 9, 1, 2); }, "method 0 pc 0: register out of range"),
      ins("GETE C", [](Builder&, Method& m) { m.op3(OP_GETE, 0, 1, 4); }, "method 0 pc 0: register out of range"),
      ins("SETE A", [](Builder&, Method& m) { m.op3(OP_SETE, 4, 1, 2); }, "method 0 pc 0: register out of range"),
      ins("NE B", [](Builder&, Method& m) { m.op3(OP_NE, 0, 4, 2); }, "method 0 pc 0: register out of range"),
      ins("FNEG B", [](Builder&, Method& m) { m.op2(OP_FNEG, 0, 5); }, "method 0 pc 0: register out of range"),
      ins("JMP to the end", [](Builder&, Method& m) { m.asbx(OP_JMP, 0, 1); }, "method 0 pc 0: jump out of code"),
      ins("JMP before the start", [](Builder&, Method& m) { m.asbx(OP_JMP, 0, -2); }, "method 0 pc 0: jump out of code"),
      ins("JZ register", [](Builder&, Method& m) { m.asbx(OP_JZ, 7, 0); }, "method 0 pc 0: register out of range"),
      ins("JZ target", [](Builder&, Method& m) { m.asbx(OP_JZ, 0, -32768); }, "method 0 pc 0: jump out of code"),
      ins("CALL callee", [](Builder&, Method& m) { m.call(0, 1); }, "method 0 pc 0: callee out of range"),
      ins("CALL window",
          [](Builder& b, Method& m) { Method& f = b.method("f", 2, 2); f.ret0(); m.call(3, f.index); },
          "method 0 pc 0: call window exceeds frame"),
      ins("ICALL slot",
          [](Builder& b, Method& m) { b.add_interface("I", 2); m.icall(0, 2); }, "method 0 pc 0: interface slot out of range"),
      ins("RET register", [](Builder&, Method& m) { m.ret(4); }, "method 0 pc 0: register out of range"),
      ins("DROP register", [](Builder&, Method& m) { m.drop(4); }, "method 0 pc 0: register out of range"),
      ins("BORROW_X register", [](Builder&, Method& m) { m.op1(OP_BORROW_X, 4); }, "method 0 pc 0: register out of range"),
      ins("RELEASE_S register", [](Builder&, Method& m) { m.op1(OP_RELEASE_S, 4); }, "method 0 pc 0: register out of range"),
      ins("NEW class", [](Builder&, Method& m) { m.new_(0, 0); }, "method 0 pc 0: class out of range"),
      ins("GETF B", [](Builder&, Method& m) { m.getf(0, 4, 0); }, "method 0 pc 0: register out of range"),
      ins("SETF C", [](Builder&, Method& m) { m.setf(0, 200, 4); }, "method 0 pc 0: register out of range"),
      ins("BUILTIN A", [](Builder&, Method& m) { m.builtin(4, 0, BI_NOW); }, "method 0 pc 0: register out of range"),
      ins("BUILTIN id 96", [](Builder&, Method& m) { m.builtin(0, 0, 96); }, "method 0 pc 0: builtin out of range"),
      ins("multi_new kind 8", [](Builder&, Method& m) { m.builtin(0, 8, BI_MULTI_NEW); }, "method 0 pc 0: bad element kind"),
      ins("map_new value kind 8", [](Builder&, Method& m) { m.builtin(0, 0x83, BI_MAP_NEW); }, "method 0 pc 0: bad key/value kind"),
      ins("map_new key kind 9", [](Builder&, Method& m) { m.builtin(0, 0x19, BI_MAP_NEW); }, "method 0 pc 0: bad key/value kind"),
      ins("map_set window", [](Builder&, Method& m) { m.builtin(0, 2, BI_MAP_SET); }, "method 0 pc 0: register out of range"),
      ins("substr window start", [](Builder&, Method& m) { m.builtin(0, 4, BI_SUBSTR); }, "method 0 pc 0: register out of range"),
      // True windows of the builtins that a zero count would leave unchecked.
      ins("call window", [](Builder&, Method& m) { m.builtin(0, 3, BI_CALL); }, "method 0 pc 0: register out of range"),
      ins("hmac_sha256 window", [](Builder&, Method& m) { m.builtin(0, 3, BI_HMAC_SHA256); }, "method 0 pc 0: register out of range"),
      ins("net.read_dl window", [](Builder&, Method& m) { m.builtin(0, 2, BI_NET_READ_DL); }, "method 0 pc 0: register out of range"),
      ins("sha1 window", [](Builder&, Method& m) { m.builtin(0, 4, BI_SHA1); }, "method 0 pc 0: register out of range"),
      ins("TRY register", [](Builder&, Method& m) { auto l = m.label(); m.try_(4, l); m.bind(l); }, "method 0 pc 0: register out of range"),
      ins("TRY handler", [](Builder&, Method& m) { m.asbx(OP_TRY, 0, 5); }, "method 0 pc 0: catch handler out of code"),
      ins("opcode 27", [](Builder&, Method& m) { m.nop(); m.raw(27); }, "method 0 pc 1: unknown opcode 27"),
      ins("opcode 28", [](Builder&, Method& m) { m.raw(28 | 0xFFFFFF00u); }, "method 0 pc 0: unknown opcode 28"),
      ins("opcode 52", [](Builder&, Method& m) { m.raw(52); }, "method 0 pc 0: unknown opcode 52"),
      ins("opcode 255", [](Builder&, Method& m) { m.raw(255); }, "method 0 pc 0: unknown opcode 255"),
      {"last instruction DROP",
       [] { Builder b; Method& m = add_main(b); m.drop(0); return b.bytes(); }, "method 0: last instruction is not a terminator"},
      {"last instruction ENDTRY of method 1",
       [] { Builder b; add_main(b).ret0(); Method& f = b.method("f", 0, 1); f.endtry(); return b.bytes(); },
       "method 1: last instruction is not a terminator"},
      {"operand error before terminator error",
       [] { Builder b; Method& m = add_main(b); m.move(0, 9); return b.bytes(); }, "method 0 pc 0: register out of range"},
      {"verification runs after all methods are read",
       [] { Builder b; add_main(b).raw(52); b.method("g", 0, 0).ret0(); return b.bytes(); },
       "method 1: register count out of range"},
  };
}

// These checks need the whole image: a vtable row is read before the methods it names, so its
// method numbers and duplicates are judged once the method table is known, and the entry is
// checked against that table too. Every image here is sound in its sections and fails only in how
// they refer to each other.
std::vector<Case> vtable_and_entry_cases() {
  return {
      {"vtable method out of range",
       [] {
         Builder b;
         b.add_class(Class{"C", 0, {}, {}, 0, 0});
         b.add_interface("I", 1);
         b.add_interface("J", 2);
         // The message counts single entries and not rows. This one row expands to two entries, 0
         // and 1, and the bad method 7 is in the second.
         b.add_vtable_row(0, 1, {0, 7});
         add_main(b).ret0();
         return b.bytes();
       },
       "vtable entry 1: method out of range"},
      {"duplicate vtable entry",
       [] {
         Builder b;
         b.add_class(Class{"A", 0, {}, {}, 0, 0});
         b.add_class(Class{"B", 0, {}, {}, 0, 0});
         b.add_interface("I", 1);
         add_main(b).ret0();
         b.add_vtable_row(0, 0, {0});
         // Class 0 and class 1 may both implement interface 0. Only the repeated pair of class and
         // slot is refused, so the message names class 1.
         b.add_vtable_row(1, 0, {0});
         b.add_vtable_row(1, 0, {0});
         return b.bytes();
       },
       "duplicate vtable entry for class 1"},
      {"entry out of range", [] { Builder b; add_main(b).ret0(); b.set_entry(1); return b.bytes(); }, "entry method out of range"},
      {"entry is an instance method",
       [] {
         Builder b;
         b.add_class(Class{"C", 0, {}, {}, 0, 0});
         // The last argument makes main a method of class 0. It takes no arguments, so belonging
         // to a class is the only thing that disqualifies it as the entry.
         Method& m = b.method("main", 0, 1, 0);
         m.ret0();
         b.set_entry(m.index);
         return b.bytes();
       },
       "entry must be a free fn taking no arguments or one argv `multi Text`"},
      {"entry with two arguments",
       [] { Builder b; Method& m = b.method("main", 2, 2); m.ret0(); b.set_entry(m.index); return b.bytes(); },
       "entry must be a free fn taking no arguments or one argv `multi Text`"},
  };
}

// With KS_SEED_DIR set, every image the tests build is also written there,
// named after its case: the seed corpus of the loader fuzzer.
void seed(const char* what, const Bytes& b) {
  // An unset variable and an empty one both turn the seed files off, so a normal run writes
  // nothing.
  const char* dir = getenv("KS_SEED_DIR");
  if (!dir || !*dir) return;
  std::string name;
  // isalnum is undefined for negative values other than EOF, hence the cast. Each character that
  // is not a letter or digit becomes an underscore, so "43 bytes" gives 43_bytes.ksb. Case names
  // must differ in more than punctuation, or they share one file.
  for (const char* p = what; *p; p++) name += isalnum((unsigned char)*p) ? *p : '_';
  EXPECT_TRUE(TestImage::write_file(std::string(dir) + "/" + name + ".ksb", b)) << dir;
}

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Bytes b = c.make();
    // The seed is written before the load, so an image that crashes the loader is already on disk.
    // EXPECT lets the remaining cases run after a mismatch.
    seed(c.what, b);
    EXPECT_EQ(load_msg(b), c.want) << c.what;
  }
}

// Each group is a test of its own, so one part of the format can be run alone, for example with
// --gtest_filter=Loader.Classes.
TEST(Loader, HeaderAndConstants) { run_cases(header_and_constant_cases()); }
TEST(Loader, Classes) { run_cases(class_cases()); }
TEST(Loader, InterfacesAndVtableRows) { run_cases(interface_cases()); }
TEST(Loader, Methods) { run_cases(method_cases()); }
TEST(Loader, Instructions) { run_cases(instruction_cases()); }
TEST(Loader, VtableEntriesAndEntry) { run_cases(vtable_and_entry_cases()); }

TEST(Loader, FieldNameMustBeText) {
  Builder b;
  // The Int constant has a valid index, so the first load below can fail only on the constant's
  // type.
  uint32_t ki = b.k_int(42);
  Class c;
  c.name = "P";
  c.fields = {fld("a", 0), fld("b", 0)};
  b.add_class(c);
  add_main(b).ret0();
  Layout l;
  Bytes x = b.bytes(&l);
  // The names are four-byte words, so + 4 is the name of field 1. The same word is patched twice,
  // which shows that the field's name alone decides between failure and success.
  patch_u32(x, cls_names(l, 2) + 4, ki);
  EXPECT_EQ(load_msg(x), "class 0 field 1: bad name constant");
  patch_u32(x, cls_names(l, 2) + 4, NO_INDEX);  // an unnamed field is fine
  EXPECT_EQ(load_msg(x), "");
}

TEST(Loader, MessageIsCutToTheBuffer) {
  Bytes x = with_body([](Builder&, Method& m) { m.raw(52); });
  vm_module m;
  // Eight bytes leave room for seven characters and the terminator, so the message, which starts
  // with "method 0 pc 0", is cut right after the space.
  char err[8];
  EXPECT_EQ(ks_load_buf(&m, x.data(), x.size(), err, sizeof err), -1);
  EXPECT_STREQ(err, "method ");
  // A null buffer of size 0 is allowed: the caller then learns of the failure from the return
  // value alone. The module needs no ks_module_free after either call, as a failed load leaves it
  // empty.
  EXPECT_EQ(ks_load_buf(&m, x.data(), x.size(), nullptr, 0), -1);
}

TEST(Loader, Accepted) {
  // Most of these images sit just inside a limit that the failing cases cross, so a check that
  // becomes one step too strict shows up here.
  struct Ok {
    const char* what;
    std::function<Bytes()> make;
  } cases[] = {
      {"48-byte empty image",
       [] { Bytes x(48, 0); memcpy(x.data(), "KSB1", 4); patch_u32(x, 4, 6); for (int o : {8, 16, 24, 32}) patch_u32(x, o, 44); patch_u32(x, 40, NO_INDEX); return x; }},
      {"offsets equal to the length with count 0",
       [] { Builder b; Bytes x = b.bytes(); patch_u32(x, KS_HDR_CLASS_OFFSET, (uint32_t)x.size()); patch_u32(x, KS_HDR_METHOD_OFFSET, (uint32_t)x.size()); return x; }},
      {"four fields, no pad", [] { return one_class({fld("a", 0), fld("b", 0), fld("c", 0), fld("d", 0)}); }},
      {"Bool items, values and keys of containers",
       [] {
         return one_class({fld("a", MULTI, SCALAR | KS_ELEM_BOOL_ITEMS),
                           fld("b", MAP, ks_elem_kinds_map(SCALAR, SCALAR) | KS_ELEM_BOOL_ITEMS | KS_ELEM_BOOL_KEYS | KS_ELEM_NULLABLE),
                           fld("c", MAP, ks_elem_kinds_map(SCALAR, TEXT) | KS_ELEM_BOOL_KEYS),
                           fld("d", TEXT, KS_ELEM_NULLABLE)});
       }},
      {"field naming a later class",
       [] {
         Builder b;
         Class a;
         a.name = "A";
         Field f = fld("b", OWNED);
         // Class 0 names class 1, whose record has not been read yet at that point. The range
         // check must therefore use the class count of the header, not the number of classes read
         // so far.
         f.field_class = 1;
         a.fields = {f};
         b.add_class(a);
         b.add_class(Class{"B", CLASS_GC, {}, {}, 0, 0});
         return b.bytes();
       }},
      {"eight columns over scalar, Text and Float fields",
       [] { return one_class({fld("a", SCALAR), fld("b", TEXT), fld("c", FLOAT)}, {{INDEX_UNIQUE, {0, 1, 2, 0, 1, 2, 0, 1}}}); }},
      {"JMP to itself", [] { return with_body([](Builder&, Method& m) { m.asbx(OP_JMP, 0, -1); }); }},
      {"db_insert checks one register",
       [] { return with_body([](Builder&, Method& m) { m.builtin(0, 3, BI_DB_INSERT); }); }},
      {"unassigned builtin 89 has no window", [] { return with_body([](Builder&, Method& m) { m.builtin(0, 200, 89); }); }},
      {"map_new 0x77", [] { return with_body([](Builder&, Method& m) { m.builtin(0, 0x77, BI_MAP_NEW); }); }},
      {"full window at the frame's end", [] { return with_body([](Builder&, Method& m) { m.builtin(0, 1, BI_MAP_SET); }); }},
      {"64 registers accept any mask",
       [] { Builder b; Method& m = add_main(b, 64); m.drop_masks(~UINT64_C(0), ~UINT64_C(0)); m.ret0(); return b.bytes(); }},
      {"entry with one argument",
       [] { Builder b; Method& m = b.method("main", 1, 1); m.ret0(); b.set_entry(m.index); return b.bytes(); }},
      {"TRAP, DB_STUB and JMP end methods",
       [] {
         Builder b;
         // A method may end in TRAP, DB_STUB or JMP as well as in a return, since none of them
         // falls through to the next instruction. The trap operand is the largest 16-bit value and
         // is accepted.
         add_main(b).trap(65535);
         b.method("f", 0, 1).db_stub();
         Method& g = b.method("g", 0, 1);
         auto top = g.label();
         // The label is bound before anything is emitted, so it stands for pc 0 and the method is
         // a single jump to itself.
         g.bind(top);
         g.jmp(top);
         return b.bytes();
       }},
      {"call window exactly fills the frame",
       [] {
         Builder b;
         Method& f = b.method("f", 2, 2);
         f.ret0();
         Method& m = add_main(b, 4);
         // The two arguments go in registers 2 and 3, the last of the four. Starting at 3 would
         // need register 4, which is the failing "CALL window" case.
         m.call(2, f.index);
         m.ret0();
         return b.bytes();
       }},
  };
  for (const Ok& c : cases) {
    Bytes b = c.make();
    seed(c.what, b);
    EXPECT_EQ(load_msg(b), "") << c.what;
  }
}

// Each field's set as ks_field_set finds it, beside the indexes of the
// same class; a class without the flag has none.
TEST(Loader, FieldSets) {
  Builder b;
  Class p;
  p.name = "P";
  p.flags = CLASS_FIELD_SETS;
  p.fields = {fld("a", OWNED), fld("b", SCALAR), fld("c", MULTI), fld("d", MAP)};
  p.indexes = {{INDEX_UNIQUE, {1}}};
  // Field 0 gets two members, field 2 an empty set and field 3 one member, while field 1 has no
  // record. The records must be in ascending field order, and gaps are allowed.
  p.sets = {{0, {0, 1}}, {2, {}}, {3, {1}}};
  b.add_class(p);
  b.add_class(Class{"Q", 0, {fld("e", OWNED)}, {}, 0, 0});
  add_main(b).ret0();
  vm_module m;
  // The image is a temporary that is gone when this statement ends, so everything read below must
  // come from the module's own memory.
  ASSERT_EQ(load_msg(b.bytes(), &m), "");
  const vm_class& P = m.classes[0];
  ASSERT_EQ(P.index_count, 1u);
  // Index words are stored as flags, column count and columns, so word 2 is the first column of
  // the first index.
  EXPECT_EQ(P.index_words[2], 1u);
  struct Want {
    uint32_t field;
    std::vector<uint32_t> members;
    // Tells "no set" from "empty set": a field without a record gives a null pointer, and a field
    // with an empty record gives a non-null pointer with a count of 0.
    bool none;
  } wants[] = {{0, {0, 1}, false}, {1, {}, true}, {2, {}, false}, {3, {1}, false}};
  for (const Want& w : wants) {
    // The count starts at a wrong value, so ks_field_set has to write it even when it returns
    // null. With 0 written, the vector built from a null pointer below is an empty range, which is
    // valid.
    uint32_t n = 99;
    const uint32_t* set = ks_field_set(&P, w.field, &n);
    EXPECT_EQ(set == nullptr, w.none) << w.field;
    EXPECT_EQ(std::vector<uint32_t>(set, set + n), w.members) << w.field;
  }
  uint32_t n = 99;
  EXPECT_EQ(ks_field_set(&m.classes[1], 0, &n), nullptr);
  EXPECT_EQ(n, 0u);
  ks_module_free(&m);
}

TEST(Loader, ModuleContents) {
  Builder b;
  uint32_t k_int = b.k_int(-5);
  // The explicit length keeps the zero byte in the middle; built from a plain literal, the text
  // would stop after "a".
  uint32_t k_txt = b.k_text(std::string("a\0b", 3));
  uint32_t k_flt = b.k_float(1.5);
  Class p;
  p.name = "P";
  p.flags = CLASS_GC;
  Field f0 = fld("x", SCALAR);
  Field f1 = fld("s", TEXT);
  Field f2 = fld("m", MAP);
  f2.field_class = 1;
  // The shift binds tighter than the |, so this is key kind TEXT in the low four bits and value
  // kind OWNED in the next four.
  f2.elem = TEXT | OWNED << 4;
  p.fields = {f0, f1, f2};
  p.indexes = {{INDEX_UNIQUE, {1}}, {0, {0, 1}}};
  uint32_t cp = b.add_class(p);
  uint32_t cq = b.add_class(Class{"Q", 0, {}, {}, 0, 0});
  uint32_t i0 = b.add_interface("I", 2);
  uint32_t i1 = b.add_interface("J", 1);
  Method& a = b.method("a", 1, 2, cq);
  a.ret0();
  Method& c = b.method("c", 1, 2, cp);
  c.ret0();
  Method& main = b.method("main", 1, 3);
  main.line(10);
  main.load_int(0, -5);
  main.line(11);
  // The two masks name different registers, 1 and 2, so a loader that swapped them would be
  // noticed.
  main.drop_masks(2, 4);
  main.ret(0);
  b.set_entry(main.index);
  // The rows are added out of order on purpose for the check below: the loaded table must be
  // sorted by class and then by slot, whatever the order in the image.
  b.add_vtable_row(cq, i1, {a.index});
  b.add_vtable_row(cp, i0, {c.index, a.index});
  b.add_vtable_row(cq, i0, {a.index, c.index});
  Bytes x = b.bytes();
  seed("module contents", x);

  vm_module m;
  ASSERT_EQ(load_msg(x, &m), "");
  // The count is a lower bound because class, field, interface and method names take constants as
  // well.
  ASSERT_GE(m.const_count, 3u);
  EXPECT_EQ(m.consts[k_int].tag, CONST_INT);
  // The value field holds raw 64-bit contents, so an Int is read back through a signed cast and a
  // Float is compared by its bit pattern.
  EXPECT_EQ((int64_t)m.consts[k_int].value, -5);
  EXPECT_EQ(m.consts[k_int].text, nullptr);
  EXPECT_EQ(m.consts[k_flt].tag, CONST_FLOAT);
  EXPECT_EQ(m.consts[k_flt].value, ks_double_bits(1.5));
  const text_obj* t = m.consts[k_txt].text;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->h.kind, OBJ_TEXT);
  // Text constants are marked static and belong to shard 0, and the comparison by length shows
  // that the embedded zero byte survived the load.
  EXPECT_EQ(t->h.flags, FLAG_STATIC);
  EXPECT_EQ(t->h.owner_shard, 0);
  EXPECT_EQ(std::string((const char*)t->data, t->length), std::string("a\0b", 3));

  ASSERT_EQ(m.class_count, 2u);
  const vm_class& P = m.classes[cp];
  EXPECT_EQ(P.flags, (uint32_t)CLASS_GC);
  ASSERT_EQ(P.field_count, 3u);
  EXPECT_EQ(P.kinds[0], SCALAR);
  EXPECT_EQ(P.kinds[1], TEXT);
  EXPECT_EQ(P.kinds[2], MAP);
  EXPECT_EQ(P.field_class[0], FIELD_NO_CLASS);
  EXPECT_EQ(P.field_class[2], 1u);
  EXPECT_EQ(P.field_elem[2], (uint32_t)(TEXT | OWNED << 4));
  EXPECT_TRUE(m.consts[P.field_names[1]].text && m.consts[P.field_names[1]].text->data[0] == 's');
  ASSERT_EQ(P.index_count, 2u);
  // The index records are kept flat, one after another: {unique, 1 column, column 1}, then {no
  // flags, 2 columns, columns 0 and 1}. A reader finds the next record by stepping over 2 + column
  // count words.
  const uint32_t want_idx[] = {INDEX_UNIQUE, 1, 1, 0, 2, 0, 1};
  for (int i = 0; i < 7; i++) EXPECT_EQ(P.index_words[i], want_idx[i]) << i;
  const vm_class& Q = m.classes[cq];
  EXPECT_EQ(Q.field_count, 0u);
  // A class without fields or indexes still gets non-null arrays, so null cannot be used as the
  // test for "empty"; the counts must be.
  EXPECT_NE(Q.kinds, nullptr);
  EXPECT_NE(Q.field_names, nullptr);
  EXPECT_NE(Q.index_words, nullptr);
  EXPECT_EQ(std::string((const char*)m.consts[Q.name].text->data, 1), "Q");

  EXPECT_EQ(m.iface_count, 2u);
  EXPECT_EQ(m.iface_slot_total, 3u);
  ASSERT_EQ(m.vtable_count, 5u);
  struct E {
    // Expected entries in table order. Class cp has only the two slots of I, while cq has those
    // and slot 2, which belongs to J.
    uint32_t cls, slot, method;
  } want_vt[] = {{cp, 0, c.index}, {cp, 1, a.index}, {cq, 0, a.index}, {cq, 1, c.index}, {cq, 2, a.index}};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(m.vtable[i].class_idx, want_vt[i].cls) << i;
    EXPECT_EQ(m.vtable[i].slot, want_vt[i].slot) << i;
    EXPECT_EQ(m.vtable[i].method, want_vt[i].method) << i;
    EXPECT_EQ(ks_vtable_find(&m, want_vt[i].cls, want_vt[i].slot), (int64_t)want_vt[i].method);
  }
  // Two ways to miss: cp exists but has no row for J, whose slot is 2, and class 7 does not exist
  // at all. Both give -1, which cannot be mistaken for a method index.
  EXPECT_EQ(ks_vtable_find(&m, cp, 2), -1);
  EXPECT_EQ(ks_vtable_find(&m, 7, 0), -1);

  ASSERT_EQ(m.method_count, 3u);
  const vm_method& M = m.methods[main.index];
  EXPECT_EQ(M.class_idx, NO_INDEX);
  EXPECT_EQ(M.arg_count, 1);
  EXPECT_EQ(M.reg_count, 3);
  // The image stores code length in bytes, but the module counts instructions, so two instructions
  // give 2 here. The same unit is used for the pcs of the line and drop entries.
  ASSERT_EQ(M.code_len, 2u);
  EXPECT_EQ(KS_OP(M.code[0]), (uint32_t)OP_LOADK);
  EXPECT_EQ(KS_OP(M.code[1]), (uint32_t)OP_RET);
  ASSERT_EQ(M.line_count, 2u);
  EXPECT_EQ(M.lines[1].pc, 1u);
  EXPECT_EQ(M.lines[1].line, 11u);
  ASSERT_EQ(M.drop_count, 1u);
  EXPECT_EQ(M.drops[0].pc, 1u);
  EXPECT_EQ(M.drops[0].owned_mask, 2u);
  EXPECT_EQ(M.drops[0].gc_mask, 4u);
  EXPECT_EQ(m.methods[c.index].class_idx, cp);
  EXPECT_EQ(m.entry, (int64_t)main.index);

  ks_module_free(&m);
  // Freeing resets the module to the same empty state that a failed load leaves, with an entry of
  // -1 and not 0, which would be a valid method index.
  EXPECT_EQ(m.entry, -1);
  EXPECT_EQ(m.consts, nullptr);
  EXPECT_EQ(m.method_count, 0u);
}

TEST(Loader, NoEntryMeansMinusOne) {
  Builder b;
  // No set_entry call is made. The image then carries NO_INDEX as its entry, and the loader turns
  // that into -1.
  b.method("f", 0, 1).ret0();
  vm_module m;
  ASSERT_EQ(load_msg(b.bytes(), &m), "");
  EXPECT_EQ(m.entry, -1);
  ks_module_free(&m);
}

TEST(Loader, CopiesEverythingItKeeps) {
  Builder b;
  Method& m0 = add_main(b);
  m0.load_text(0, "kept");
  m0.ret(0);
  Bytes x = b.bytes();
  vm_module m;
  ASSERT_EQ(load_msg(x, &m), "");
  // The image is overwritten while the module is still in use. A text or code pointer that still
  // led into the image would read 0xEE bytes, and the checks below would fail.
  std::fill(x.begin(), x.end(), 0xEE);
  bool found = false;
  // load_text does not tell which constant it used, so the text is looked for by content.
  for (uint32_t i = 0; i < m.const_count; i++)
    if (m.consts[i].text && std::string((const char*)m.consts[i].text->data, m.consts[i].text->length) == "kept") found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(KS_OP(m.methods[0].code[1]), (uint32_t)OP_RET);
  ks_module_free(&m);
}

TEST(Loader, Files) {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/ks_loader_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string good = std::string(dir) + "/good.ksb", empty = std::string(dir) + "/empty.ksb",
              bad = std::string(dir) + "/bad.ksb", missing = std::string(dir) + "/missing.ksb",
              fifo = std::string(dir) + "/fifo.ksb";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer ever opens it
  ASSERT_TRUE(TestImage::write_file(good, with_body([](Builder&, Method&) {})));
  FILE* f = fopen(empty.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Ten bytes are enough to open and map the file but fewer than the 44 of a header, so the
  // message comes from the image check and not from the file handling.
  ASSERT_TRUE(TestImage::write_file(bad, Bytes(10, 1)));
  struct Case {
    std::string path;
    int rc;
    std::string msg;
  } cases[] = {
      {good, 0, ""},
      {missing, -1, "cannot open " + missing},
      {empty, -1, "cannot stat " + empty + " (or empty)"},
      {bad, -1, "truncated header"},
      {dir, -1, ""},  // a directory: open succeeds, mmap or stat fails; any one message
      {fifo, -1, "cannot stat " + fifo + " (or empty)"},  // opening does not wait for a writer
  };
  for (const Case& c : cases) {
    vm_module m;
    char err[256] = "";
    EXPECT_EQ(ks_load_file(&m, c.path.c_str(), err, sizeof err), c.rc) << c.path;
    // An empty expected message means that the text is not compared, either because the load
    // succeeds or because the wording may differ, as for the directory. The return code is checked
    // for each path.
    if (!c.msg.empty()) {
      EXPECT_EQ(std::string(err), c.msg);
    }
    if (c.rc == 0) ks_module_free(&m);
    else EXPECT_EQ(m.method_count, 0u);
  }
  // rmdir removes only an empty directory, so the files go first. The missing path was never
  // created and is not in the list.
  for (const std::string& p : {good, empty, bad, fifo}) unlink(p.c_str());
  rmdir(dir);
}

}  // namespace

#ifdef KS_DEBUG
// Every allocation of a rich load fails in turn: each failure is the one
// message "out of memory" with an empty module (the sanitizer's leak check
// sees anything a failed load left behind), until the load needs no more.
TEST(LoaderDebug, EveryAllocationFailureIsOutOfMemory) {
  // The image has constants, a class with fields and an index, an interface, a vtable row, and a
  // method with line and drop tables, so that the allocations for each of these take a turn at
  // failing.
  Builder b;
  b.k_text("t");
  Class p;
  p.name = "P";
  p.fields = {fld("x", SCALAR), fld("s", TEXT)};
  p.indexes = {{INDEX_UNIQUE, {1}}};
  uint32_t cp = b.add_class(p);
  b.add_interface("I", 1);
  Method& f = b.method("f", 1, 2, cp);
  f.ret0();
  b.add_vtable_row(cp, 0, {f.index});
  Method& m = add_main(b);
  m.line(1);
  m.drop_masks(1, 0);
  m.load_text(0, "hello");
  m.ret(0);
  Bytes x = b.bytes();
  int failures = 0;
  for (long n = 1;; n++) {
    // The hook counts down as the loader allocates, and the n-th allocation fails. When it reads 0
    // after the load, that allocation was reached; if it is still above 0, the load needed fewer
    // than n.
    ks_debug_fail_alloc = n;
    std::string msg = load_msg(x);
    bool fired = ks_debug_fail_alloc == 0;
    // Disarmed before anything else runs, since a count left over would make some later allocation
    // fail outside this load.
    ks_debug_fail_alloc = 0;
    // The first n beyond the loader's last allocation ends the loop, and that load must succeed. A
    // load with k allocations thus gives k failures and stops at n = k + 1.
    if (!fired) {
      EXPECT_EQ(msg, "");
      break;
    }
    EXPECT_EQ(msg, "out of memory") << "allocation " << n;
    failures++;
  }
  // Guards against a hook that never fires: the loop would then end at n = 1 with no failures and
  // otherwise look like a pass.
  EXPECT_GT(failures, 10);
}
#endif
