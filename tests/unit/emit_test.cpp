// Emitter building blocks: byte writers, the constant pool, instruction
// words and jump patching, operand limits and the register window.
#include <gtest/gtest.h>

#include "emit/emit_impl.h"

namespace {

using namespace Emit::detail;

// Multi-byte values go out least significant byte first: 70000 is 0x11170, so its bytes are 70 11
// 01 00. str adds its bytes with no length or terminator. The expected strings carry an explicit
// length, as a literal alone would stop at its first zero byte.
TEST(EmitBuf, LittleEndianWriters) {
  struct Case {
    void (*write)(Buf&);
    std::string bytes;
  } cases[] = {
      {[](Buf& b) { b.u32(0xFFFFFFFFu); }, std::string("\xFF\xFF\xFF\xFF", 4)},
      {[](Buf& b) { b.u32(70000); }, std::string("\x70\x11\x01\x00", 4)},
      {[](Buf& b) { b.u16(0x1234); }, std::string("\x34\x12", 2)},
      {[](Buf& b) { b.i64(-2); }, std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
      {[](Buf& b) { b.str(std::string("a\0b", 3)); }, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    Buf b;
    c.write(b);
    EXPECT_EQ(b.bytes, c.bytes);
  }
}

// Ints, texts and floats draw from one counter, so an index alone identifies a constant. Interning
// a value again returns its old index and adds nothing: nine calls here leave eight entries.
TEST(EmitPool, OneIndexSpaceInInterningOrder) {
  Pool p;
  EXPECT_EQ(const_int(p, 5), 0u);
  EXPECT_EQ(const_text(p, "a"), 1u);
  EXPECT_EQ(const_int(p, 5), 0u);
  EXPECT_EQ(const_float(p, 0.5), 2u);
  EXPECT_EQ(const_float(p, 0.0), 3u);
  EXPECT_EQ(const_float(p, -0.0), 4u);  // different bits, different constant
  EXPECT_EQ(const_float(p, 1.0), 5u);
  EXPECT_EQ(const_int(p, 1), 6u);       // Int 1 and Float 1.0 differ
  // The explicit length keeps the trailing zero byte, so this key differs from the "a" at index 1.
  EXPECT_EQ(const_text(p, std::string("a\0", 2)), 7u);
  ASSERT_EQ(p.list.size(), 8u);
  EXPECT_EQ(p.list[1].tag, CONST_TEXT);
  EXPECT_EQ(p.list[2].tag, CONST_FLOAT);
}

TEST(EmitWords, BuildersAndJumps) {
  // From the low byte up, the word holds opcode, A, B, C: 29 is 0x1D, then 05, 04, 09.
  EXPECT_EQ(ks_ins_abc(29, 5, 4, 9), 0x0904051Du);
  // The signed offset is stored with 32768 added, so -1 becomes 32767 and 0 becomes 32768.
  EXPECT_EQ(KS_BX(ks_ins_asbx(OP_JMP, 0, -1)), 32767u);
  EXPECT_EQ(KS_BX(ks_ins_asbx(OP_JMP, 0, 0)), 32768u);

  Types::SymbolEnv env;
  Diag::Collector diag;
  Types::ModuleTable mods;
  Types::ModuleOf mo = [](const std::string&) { return std::string("."); };
  State st(env, diag, mods, mo);
  Views v;
  Ctx c(st, v);
  c.file = "t.ks";
  c.method_name = "f";
  struct Case {
    int at, target;
    bool ok;
    uint32_t bx;
  } cases[] = {
      {10, 5, true, 32762}, {10, 11, true, 32768}, {0, 32768, true, 65535}, {0, 32769, false, 32768},
  };
  // Offsets count from the instruction after the jump: from 10 to 5 is 5 - 11 = -6, stored as
  // 32762. From 0, target 32768 gives 32767 and fills the field at 65535; one further is reported
  // and the word keeps its placeholder.
  for (const auto& k : cases) {
    c.code.assign(static_cast<size_t>(k.at + 1), ks_ins_asbx(OP_JMP, 0, 0));
    size_t before = diag.added().size();
    patch_jump(c, Pos{1, 1}, k.at, k.target);
    EXPECT_EQ(diag.added().size() == before, k.ok) << k.target;
    EXPECT_EQ(KS_BX(c.code[static_cast<size_t>(k.at)]), k.bx) << k.target;
  }
  // 65536 is one past what 16 bits hold, so it is reported and 0 is returned in its place.
  EXPECT_EQ(check_bx(c, Pos{1, 1}, "constant", 65536), 0u);
  EXPECT_EQ(diag.added().back().message, "constant index 65536 exceeds the 16-bit instruction field");
  EXPECT_EQ(check_field_idx(c, Pos{1, 1}, 255), 255u);
}

TEST(EmitRegisters, WindowOf64) {
  Types::SymbolEnv env;
  Diag::Collector diag;
  Types::ModuleTable mods;
  Types::ModuleOf mo = [](const std::string&) { return std::string("."); };
  State st(env, diag, mods, mo);
  Views v;
  Ctx c(st, v);
  c.file = "t.ks";
  c.method_name = "big";
  for (int i = 0; i < 64; ++i) EXPECT_EQ(alloc_local(c, Pos{1, 1}), i);
  EXPECT_TRUE(diag.added().empty());
  // Registers 0 to 63 are taken, so this 65th request reports the error and still returns 63, a
  // valid register number.
  EXPECT_EQ(alloc_temp(c, Pos{2, 1}), 63);
  EXPECT_EQ(alloc_local(c, Pos{3, 1}), 63);
  ASSERT_EQ(diag.added().size(), 1u);  // one KS-E401 per method
  EXPECT_EQ(diag.added()[0].code, "KS-E401");
  EXPECT_EQ(diag.added()[0].site.line, 2);
}

// put() compares the mask and line with those last recorded and adds an entry only on a change,
// keyed by the pc of the instruction being added.
TEST(EmitMasks, ChangesShowAtTheNextInstruction) {
  Types::SymbolEnv env;
  Diag::Collector diag;
  Types::ModuleTable mods;
  Types::ModuleOf mo = [](const std::string&) { return std::string("."); };
  State st(env, diag, mods, mo);
  Views v;
  Ctx c(st, v);
  c.cur_line = 1;
  put(c, ks_ins_abc(OP_MOVE, 1, 0, 0));
  mask_set(c, 2, false);
  mask_clear(c, 2);  // undone before the next instruction: no entry
  put(c, ks_ins_abc(OP_MOVE, 1, 0, 0));
  mask_set(c, 3, false);
  c.cur_line = 2;
  put(c, ks_ins_abc(OP_MOVE, 1, 0, 0));
  c.cur_line = 1;
  put(c, ks_ins_abc(OP_MOVE, 1, 0, 0));
  ASSERT_EQ(c.drops.size(), 1u);
  EXPECT_EQ(c.drops[0].pc, 2u);
  EXPECT_EQ(c.drops[0].owned, uint64_t(1) << 3);
  ASSERT_EQ(c.lines.size(), 3u);  // pc 0 line 1, pc 2 line 2, pc 3 line 1
  EXPECT_EQ(c.lines[2].first, 3u);
}

}  // namespace
