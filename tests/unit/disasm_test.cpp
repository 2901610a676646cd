// Listings of builder-made images, instruction texts, and malformed inputs.
#include "disasm/disasm.h"
#include "fmt/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "image_builder.h"

using TestImage::Builder;
using TestImage::Bytes;
using TestImage::Class;
using TestImage::Field;
using TestImage::Label;
using TestImage::Layout;
using TestImage::Method;

namespace {

// Shorthand for listing a whole image; a malformed one throws Disasm::Bad out of here.
std::string dump(const Bytes& b) { return Disasm::dump(TestImage::view(b)); }

// Turns a refusal into its message. An image that is listed after all yields a text that matches
// no expected message, and an exception of another type is not caught, so both show up as test
// failures.
std::string bad_of(const Bytes& b) {
  try {
    Disasm::dump(TestImage::view(b));
  } catch (const Disasm::Bad& e) {
    return e.what();
  }
  return "(no failure)";
}

// The listing from CLASSES on for an image that has constants at most: the section headers are
// printed even when nothing stands under them.
const char* const kEmptyTail =
    "== CLASSES ==\n== INTERFACES ==\n== VTABLES ==\n== METHODS ==\n== ENTRY ==\n(none)\n";

// One image and its full expected listing. The image is built only when the loop at the end of the
// test reaches the case, and what names the case in a failure.
struct ListingCase {
  const char* what;
  std::function<Bytes()> build;
  std::string expect;
};

TEST(Disasm, Listings) {
  const ListingCase cases[] = {
      {"no sections at all",
       [] {
         Builder b;
         return b.bytes();
       },
       std::string("== CONSTANTS ==\n") + kEmptyTail},

      {"empty entry function",
       [] {
         Builder b;
         // Naming a method adds its name to the constants, which is why k0 is "main" though no
         // code loads it. The defaults here are no arguments and one register.
         Method& m = b.method("main");
         // A line mark applies to the next instruction emitted, so this one gives the entry 0->1.
         m.line(1).ret0();
         b.set_entry(m.index);
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"main\"\n"
       "== CLASSES ==\n"
       "== INTERFACES ==\n"
       "== VTABLES ==\n"
       "== METHODS ==\n"
       "m0   main args=0 regs=1 [free fn] [ENTRY]\n"
       "  lines: 0->1\n"
       "  drops: (none)\n"
       "  0000  RET0\n"
       "== ENTRY ==\n"
       "m0\n"},

      {"jumps forward, backward and to themselves; try handler",
       [] {
         Builder b;
         // The labels are made before their targets are known; out and h are used by instructions
         // that come before their bind.
         Method& m = b.method("loop", 1, 3);
         Label top = m.label(), out = m.label(), self = m.label(), h = m.label();
         m.line(2);
         m.bind(top);
         // Displacements count from the instruction after the jump: going from pc 0 to pc 4 stores
         // 3, since 0 + 1 + 3 = 4.
         m.jz(0, out);                 // 0 -> 4
         // Loading an integer adds it to the constants, hence k1 with -1 and a LOADK in the
         // listing.
         m.line(3).load_int(1, -1);    // 1
         m.op3(OP_ADD, 0, 0, 1);       // 2
         m.jmp(top);                   // 3 -> 0
         m.bind(out).line(7);
         m.try_(2, h);                 // 4 -> 7
         m.endtry();                   // 5
         // Bound at its own pc, so the stored displacement is -1: 6 + 1 - 1 = 6.
         m.bind(self).jmp(self);       // 6 -> 6
         m.bind(h).line(9).ret(0);     // 7
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"loop\"\n"
       "k1   INT  -1\n"
       "== CLASSES ==\n"
       "== INTERFACES ==\n"
       "== VTABLES ==\n"
       "== METHODS ==\n"
       "m0   loop args=1 regs=3 [free fn]\n"
       "  lines: 0->2 1->3 4->7 7->9\n"
       "  drops: (none)\n"
       "  0000  JZ        r0, -> 0004\n"
       "  0001  LOADK     r1, k1\n"
       "  0002  ADD       r0, r0, r1\n"
       "  0003  JMP       -> 0000\n"
       "  0004  TRY       r2, handler -> 0007\n"
       "  0005  ENDTRY\n"
       "  0006  JMP       -> 0006\n"
       "  0007  RET       r0\n"
       "== ENTRY ==\n"
       "(none)\n"},

      {"raw jump displacements at the limits, target outside the code",
       [] {
         Builder b;
         Method& m = b.method("f");
         // asbx stores the displacement as given, with no label to resolve. The listed targets are
         // 0 + 1 - 32768 = -32767, then 1 + 1 + 32767 = 32769, then 2 + 1 - 3 = 0. Targets outside
         // the three instructions are printed, not refused.
         m.asbx(OP_JMP, 0, -32768);
         m.asbx(OP_JMP, 0, 32767);
         m.asbx(OP_JZ, 5, -3);
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"f\"\n"
       "== CLASSES ==\n== INTERFACES ==\n== VTABLES ==\n== METHODS ==\n"
       "m0   f args=0 regs=1 [free fn]\n"
       "  lines: (none)\n"
       "  drops: (none)\n"
       "  0000  JMP       -> -32767\n"
       "  0001  JMP       -> 32769\n"
       "  0002  JZ        r5, -> 0000\n"
       "== ENTRY ==\n(none)\n"},

      {"classes: pad for 5, 4 and 0 fields, gc flag, unnamed field, indexes skipped",
       [] {
         Builder b;
         // A class record has one byte per field kind, padded to a multiple of four: five fields
         // need three pad bytes, four or zero fields need none. A wrong count would shift the
         // reading of every class after this one.
         Class five{"Five", CLASS_GC, {}, {}, 0, 0};
         const uint32_t kinds[] = {SCALAR, OWNED, GCREF, TEXT, MULTI};
         const char* names[] = {"a", "b", "c", "d", "e"};
         for (int i = 0; i < 5; i++) five.fields.push_back({names[i], kinds[i], FIELD_NO_CLASS, 0, false});
         // The element kind is part of the record but not of the listing, which shows plain MULTI
         // for this field.
         five.fields[4].elem = TEXT;
         // The listing omits indexes, but the reader must still step over them, one column here
         // and two in the next, to find the class Four.
         five.indexes.push_back({INDEX_UNIQUE, {0}});
         five.indexes.push_back({0, {0, 3}});
         b.add_class(five);
         Class four{"Four", 0, {}, {}, 0, 0};
         // FLOAT and BYTES have no name in the disassembler and come out as KIND6 and KIND7. The
         // last field, with its flag set to true, adds no name constant and is listed by its kind
         // alone.
         four.fields = {{"m", MAP, 0, 0x33, false}, {"x", FLOAT, FIELD_NULLABLE_FLOAT, 0, false},
                        {"y", BYTES, FIELD_NO_CLASS, 0, false}, {"", FLOAT, FIELD_NO_CLASS, 0, true}};
         b.add_class(four);
         b.add_class(Class{"Empty", 0, {}, {}, 0, 0});
         // Kind 9 is no known kind; the listing prints its number instead of failing.
         Class odd{"Odd", 0, {{"k", 9, FIELD_NO_CLASS, 0, false}}, {{INDEX_UNIQUE, {0}}}, 0, 0};
         b.add_class(odd);
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"Five\"\n"
       "k1   TEXT \"a\"\n"
       "k2   TEXT \"b\"\n"
       "k3   TEXT \"c\"\n"
       "k4   TEXT \"d\"\n"
       "k5   TEXT \"e\"\n"
       "k6   TEXT \"Four\"\n"
       "k7   TEXT \"m\"\n"
       "k8   TEXT \"x\"\n"
       "k9   TEXT \"y\"\n"
       "k10  TEXT \"Empty\"\n"
       "k11  TEXT \"Odd\"\n"
       "k12  TEXT \"k\"\n"
       "== CLASSES ==\n"
       "c0   Five flags=gc fields=[a:SCALAR, b:OWNED, c:GCREF, d:TEXT, e:MULTI]\n"
       "c1   Four flags=- fields=[m:MAP, x:KIND6, y:KIND7, KIND6]\n"
       "c2   Empty flags=- fields=[]\n"
       "c3   Odd flags=- fields=[k:KIND9]\n"
       "== INTERFACES ==\n== VTABLES ==\n== METHODS ==\n== ENTRY ==\n(none)\n"},

      {"class records at an odd offset pad from the record's start",
       [] {
         Builder b;
         b.k_text("abc");  // CONSTANTS ends at an odd offset
         Class c{"P", 0, {{"q", SCALAR, FIELD_BOOL, 0, false}}, {}, 0, 0};
         // The single kind byte of q is followed by three pad bytes, and R is found only if that
         // padding is measured within P's own record.
         b.add_class(c);
         b.add_class(Class{"R", 0, {{"s", TEXT, FIELD_NO_CLASS, 0, false}}, {}, 0, 0});
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"abc\"\n"
       "k1   TEXT \"P\"\n"
       "k2   TEXT \"q\"\n"
       "k3   TEXT \"R\"\n"
       "k4   TEXT \"s\"\n"
       "== CLASSES ==\n"
       "c0   P flags=- fields=[q:SCALAR]\n"
       "c1   R flags=- fields=[s:TEXT]\n"
       "== INTERFACES ==\n== VTABLES ==\n== METHODS ==\n== ENTRY ==\n(none)\n"},

      {"interfaces, slots and vtable rows, one naming a missing interface",
       [] {
         Builder b;
         uint32_t c = b.add_class(Class{"Dog", 0, {}, {}, 0, 0});
         // Interfaces take slots from one running count: Speak's two methods get s0 and s1, and
         // Walk starts at s2.
         b.add_interface("Speak", 2);
         b.add_interface("Walk", 1);
         Method& s = b.method("speak", 1, 1, c);
         s.ret0();
         Method& l = b.method("loud", 1, 1, c);
         l.ret0();
         Method& w = b.method("walk", 1, 2, c);
         // The operand is the overall slot number, so 2 is Walk's only method and not a third
         // method of Speak.
         w.icall(0, 2);
         w.ret0();
         b.add_vtable_row(c, 0, {s.index, l.index});
         b.add_vtable_row(c, 1, {w.index});
         // Neither class 7 nor interface 5 exists. A row's length comes from its interface's
         // method count, so the missing interface is taken to have no methods and the row lists as
         // empty from s0.
         b.add_vtable_row(7, 5, {});
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"Dog\"\n"
       "k1   TEXT \"Speak\"\n"
       "k2   TEXT \"Walk\"\n"
       "k3   TEXT \"speak\"\n"
       "k4   TEXT \"loud\"\n"
       "k5   TEXT \"walk\"\n"
       "== CLASSES ==\n"
       "c0   Dog flags=- fields=[]\n"
       "== INTERFACES ==\n"
       "i0   Speak methods=2 slots=s0..s1\n"
       "i1   Walk methods=1 slots=s2..s2\n"
       "== VTABLES ==\n"
       "c0 i0 slots s0.. -> [m0, m1]\n"
       "c0 i1 slots s2.. -> [m2]\n"
       "c7 i5 slots s0.. -> []\n"
       "== METHODS ==\n"
       "m0   speak args=1 regs=1 [class c0]\n"
       "  lines: (none)\n"
       "  drops: (none)\n"
       "  0000  RET0\n"
       "m1   loud args=1 regs=1 [class c0]\n"
       "  lines: (none)\n"
       "  drops: (none)\n"
       "  0000  RET0\n"
       "m2   walk args=1 regs=2 [class c0]\n"
       "  lines: (none)\n"
       "  drops: (none)\n"
       "  0000  ICALL     r0, s2\n"
       "  0001  RET0\n"
       "== ENTRY ==\n(none)\n"},

      {"drop masks",
       [] {
         Builder b;
         // 64 registers make r63, the top bit of a mask, a real register of this method.
         Method& m = b.method("d", 0, 64);
         m.nop();
         m.nop();
         m.nop();
         // Masks attach to the next instruction, here the one at pc 3. The first argument holds
         // the owned registers and the second the gc ones; 9 has bits 0 and 3 set, so it lists r0
         // and r3.
         m.drop_masks(9, 0).nop();
         m.drop_masks(0, uint64_t(1) << 63).nop();
         // Two zero masks still make an entry, which is listed with empty sets and differs from
         // having no entry at all.
         m.drop_masks(0, 0).ret0();
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"d\"\n"
       "== CLASSES ==\n== INTERFACES ==\n== VTABLES ==\n== METHODS ==\n"
       "m0   d args=0 regs=64 [free fn]\n"
       "  lines: (none)\n"
       "  drops: pc 3 owned={r0,r3} gc={}\n"
       "  drops: pc 4 owned={} gc={r63}\n"
       "  drops: pc 5 owned={} gc={}\n"
       "  0000  NOP\n"
       "  0001  NOP\n"
       "  0002  NOP\n"
       "  0003  NOP\n"
       "  0004  NOP\n"
       "  0005  RET0\n"
       "== ENTRY ==\n(none)\n"},

      {"quoting of every byte class",
       [] {
         Builder b;
         b.k_text("a\"b\nc");
         // The explicit length of 11 is needed because a NUL sits before the final z. Control
         // bytes below 0x20 are escaped, by letter for tab and newline and as \x with two digits
         // otherwise. 0x7F and the bytes of the two-byte UTF-8 character pass through unchanged.
         b.k_text(std::string_view("\x01\t\\\x1f\x7f\xc3\xa9 ~\0z", 11));
         b.k_text("");
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"a\\\"b\\nc\"\n"
       "k1   TEXT \"\\x01\\t\\\\\\x1f\x7f\xc3\xa9 ~\\x00z\"\n"
       "k2   TEXT \"\"\n" +
           std::string(kEmptyTail)},

      {"integers and floats, subnormal, infinity, NaN",
       [] {
         Builder b;
         b.k_int(0);
         b.k_int(std::numeric_limits<int64_t>::min());
         // The nil marker has no special spelling in the listing; it prints as its plain value,
         // -2^62.
         b.k_int(nil_int_value);
         b.k_float(1.0);
         b.k_float(3.0);
         b.k_float(0.0);
         // Negative zero equals zero in a comparison, so only the sign in the text shows that the
         // bits were kept.
         b.k_float(-0.0);
         b.k_float(0.1);
         // Subnormals keep a leading 0 and the fixed exponent -1022 instead of being normalized,
         // so the smallest one has its single set bit in the 13th hex digit.
         b.k_float(std::numeric_limits<double>::denorm_min());
         b.k_float(-std::numeric_limits<double>::denorm_min() * 3);
         b.k_float(std::numeric_limits<double>::max());
         b.k_float(std::numeric_limits<double>::min());
         b.k_float(INFINITY);
         b.k_float(-INFINITY);
         // NaNs are given as raw bits so that the sign is exact: the first prints nan, and the
         // second, with its top bit set, prints -nan.
         b.k_float_bits(nil_float_bits);
         b.k_float_bits(0xFFF8000000000000ull);
         b.k_float(-2.5);
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   INT  0\n"
       "k1   INT  -9223372036854775808\n"
       "k2   INT  -4611686018427387904\n"
       "k3   FLT  0x1p+0\n"
       "k4   FLT  0x1.8p+1\n"
       "k5   FLT  0x0p+0\n"
       "k6   FLT  -0x0p+0\n"
       "k7   FLT  0x1.999999999999ap-4\n"
       "k8   FLT  0x0.0000000000001p-1022\n"
       "k9   FLT  -0x0.0000000000003p-1022\n"
       "k10  FLT  0x1.fffffffffffffp+1023\n"
       "k11  FLT  0x1p-1022\n"
       "k12  FLT  infinity\n"
       "k13  FLT  -infinity\n"
       "k14  FLT  nan\n"
       "k15  FLT  -nan\n"
       "k16  FLT  -0x1.4p+1\n" +
           std::string(kEmptyTail)},

      {"names: out-of-range index, Int and Float constants, raw bytes",
       [] {
         Builder b;
         uint32_t ki = b.k_int(42);
         uint32_t kf = b.k_float(1.5);
         b.add_class(Class{"C\"x", 0, {}, {}, 0, 0});
         // Overwrites the name index after the class was added, so the original name stays in the
         // constants as k2 while the class lists as <k99?>.
         b.cls(0).name_k = 99;
         b.add_interface("I", 1);
         Method& m = b.method("m");
         // A name index may point at a constant that is not text; the number itself is then
         // printed as the name, floats in hexadecimal form.
         m.name_k = ki;
         m.ret0();
         Method& n = b.method("n");
         n.name_k = kf;
         n.cls = 0;
         n.ret0();
         // There is no method 5. The ENTRY section prints the index as stored, and no method
         // carries the [ENTRY] mark.
         b.set_entry(5);
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   INT  42\n"
       "k1   FLT  0x1.8p+0\n"
       "k2   TEXT \"C\\\"x\"\n"
       "k3   TEXT \"I\"\n"
       "k4   TEXT \"m\"\n"
       "k5   TEXT \"n\"\n"
       "== CLASSES ==\n"
       "c0   <k99?> flags=- fields=[]\n"
       "== INTERFACES ==\n"
       "i0   I methods=1 slots=s0..s0\n"
       "== VTABLES ==\n"
       "== METHODS ==\n"
       "m0   42 args=0 regs=1 [free fn]\n"
       "  lines: (none)\n"
       "  drops: (none)\n"
       "  0000  RET0\n"
       "m1   0x1.8p+0 args=0 regs=1 [class c0]\n"
       "  lines: (none)\n"
       "  drops: (none)\n"
       "  0000  RET0\n"
       "== ENTRY ==\n"
       "m5\n"},

      {"an empty code array is listed, not refused",
       [] {
         Builder b;
         // With no instructions there are no code rows, and the listing goes straight from the
         // drops line to ENTRY.
         b.method("nothing", 0, 0);
         return b.bytes();
       },
       "== CONSTANTS ==\n"
       "k0   TEXT \"nothing\"\n"
       "== CLASSES ==\n== INTERFACES ==\n== VTABLES ==\n== METHODS ==\n"
       "m0   nothing args=0 regs=0 [free fn]\n"
       "  lines: (none)\n"
       "  drops: (none)\n"
       "== ENTRY ==\n(none)\n"},
  };
  for (const ListingCase& c : cases) {
    EXPECT_EQ(dump(c.build()), c.expect) << c.what;
  }
}

// Every opcode 0-255 with A=1, B=2, C=3 (so Bx = 770) at pc 10; the jump forms
// get their own words below. The form of each assigned opcode in ks_image.h
// must print as its mnemonic's operand list; unassigned ones as ?OP.
TEST(Disasm, EveryOpcodeForm) {
  // The word used for each row has B = 2 and C = 3, so Bx is 3 * 256 + 2 = 770. Signed operands
  // subtract 32768, giving -31998, and a jump at pc 10 therefore shows 10 + 1 - 31998 = -31987.
  struct Case {
    uint32_t op;
    const char* text;
  };
  const Case cases[] = {
      {0, "NOP"},
      {1, "LOADK     r1, k770"},
      {2, "MOVE      r1, r2"},
      {3, "ADD       r1, r2, r3"},
      {4, "SUB       r1, r2, r3"},
      {5, "MUL       r1, r2, r3"},
      {6, "DIV       r1, r2, r3"},
      {7, "NEG       r1, r2"},
      {8, "CONCAT    r1, r2, r3"},
      {9, "EQ        r1, r2, r3"},
      {10, "LT        r1, r2, r3"},
      {11, "LE        r1, r2, r3"},
      {12, "EQS       r1, r2, r3"},
      {13, "JMP       -> -31987"},
      {14, "JZ        r1, -> -31987"},
      {15, "CALL      r1, m770"},
      {16, "ICALL     r1, s770"},
      {17, "RET       r1"},
      {18, "RET0"},
      {19, "NEW       r1, c770"},
      {20, "GETF      r1, r2, f3"},
      {21, "SETF      r1, f2, r3"},
      {22, "DROP      r1"},
      {23, "BORROW_S  r1"},
      {24, "BORROW_X  r1"},
      {25, "RELEASE_S r1"},
      {26, "RELEASE_X r1"},
      {27, "?OP27"},
      {28, "?OP28"},
      {29, "BUILTIN   r1, r2, words"},
      {30, "DB_STUB"},
      {31, "TRAP      770"},
      {32, "TRY       r1, handler -> -31987"},
      {33, "ENDTRY"},
      {34, "FADD      r1, r2, r3"},
      {35, "FSUB      r1, r2, r3"},
      {36, "FMUL      r1, r2, r3"},
      {37, "FDIV      r1, r2, r3"},
      {38, "FNEG      r1, r2"},
      {39, "FEQ       r1, r2, r3"},
      {40, "FLT       r1, r2, r3"},
      {41, "FLE       r1, r2, r3"},
      {42, "BAND      r1, r2, r3"},
      {43, "BOR       r1, r2, r3"},
      {44, "BXOR      r1, r2, r3"},
      {45, "SHL       r1, r2, r3"},
      {46, "SHR       r1, r2, r3"},
      {47, "GETE      r1, r2, r3"},
      {48, "SETE      r1, r2, r3"},
      {49, "NE        r1, r2, r3"},
      {50, "FNE       r1, r2, r3"},
      {51, "NES       r1, r2, r3"},
      {52, "?OP52"},
      {128, "?OP128"},
      {255, "?OP255"},
  };
  for (const Case& c : cases) {
    uint32_t w = ks_ins_abc(c.op, 1, 2, 3);
    EXPECT_EQ(Disasm::ins_str(w, 10), c.text) << "opcode " << c.op;
    // The leading '?' of the expected text marks an unassigned number. The form table and the name
    // table must both agree with it, so an opcode added to only one of them fails here.
    bool unassigned = c.text[0] == '?';
    EXPECT_EQ(ks_op_form(c.op) == KS_FORM_INVALID, unassigned) << "opcode " << c.op;
    EXPECT_EQ(ks_op_name(c.op) == nullptr, unassigned) << "opcode " << c.op;
    if (!unassigned) {
      // The listing must begin with the table's own mnemonic, which ties the texts above to the
      // names in the opcode list.
      EXPECT_EQ(std::string(c.text).substr(0, strlen(ks_op_name(c.op))), ks_op_name(c.op));
    }
  }
  // Every opcode of the list is in the table above.
  int listed = 0;
// KS_OPCODES expands the given macro once per opcode, so this counts the list. Numbers 0 to 51
// without the unassigned 27 and 28 make 50; a new opcode breaks the count until it gets a row
// above.
#define COUNT_OP(name, num, form, flags) listed++;
  KS_OPCODES(COUNT_OP)
#undef COUNT_OP
  EXPECT_EQ(listed, 50);
  for (uint32_t op = 52; op < 256; op++) EXPECT_EQ(ks_op_form(op), KS_FORM_INVALID);
  // Terminators.
  for (uint32_t op = 0; op < 256; op++) {
    // Just these five count as terminators. JZ, TRY and ENDTRY do not, since execution can go on
    // to the next instruction after them.
    bool term = op == OP_JMP || op == OP_RET || op == OP_RET0 || op == OP_DB_STUB || op == OP_TRAP;
    EXPECT_EQ(ks_op_is_terminator(op) != 0, term) << op;
  }
}

TEST(Disasm, InstructionDetails) {
  struct Case {
    uint32_t word, pc;
    const char* text;
  };
  // Targets are padded to four digits but may grow, as 9999 + 1 + 2 = 10002 shows. For map_new and
  // multi_new the B operand holds kinds and prints as a hex byte; for the other builtins here it
  // is a register.
  const Case cases[] = {
      {ks_ins_asbx(OP_JMP, 0, -3), 5, "JMP       -> 0003"},
      {ks_ins_asbx(OP_JMP, 0, -6), 10, "JMP       -> 0005"},
      {ks_ins_asbx(OP_JMP, 0, 0), 10, "JMP       -> 0011"},
      {ks_ins_asbx(OP_JZ, 255, -1), 0, "JZ        r255, -> 0000"},
      {ks_ins_asbx(OP_TRY, 4, 2), 9999, "TRY       r4, handler -> 10002"},
      {ks_ins_abc(OP_BUILTIN, 0, 0x31, BI_MAP_NEW), 0, "BUILTIN   r0, kinds=0x31, map_new"},
      {ks_ins_abc(OP_BUILTIN, 2, 3, BI_MULTI_NEW), 0, "BUILTIN   r2, kinds=0x03, multi_new"},
      {ks_ins_abc(OP_BUILTIN, 0, 1, BI_FS_EXISTS), 0, "BUILTIN   r0, r1, builtin40"},
      {ks_ins_abc(OP_BUILTIN, 0, 1, BI_PRINT), 0, "BUILTIN   r0, r1, print"},
      {ks_ins_abc(OP_BUILTIN, 0, 1, BI_VARIANT_TAG), 0, "BUILTIN   r0, r1, variant_tag"},
      {ks_ins_abc(OP_BUILTIN, 0, 1, 200), 0, "BUILTIN   r0, r1, builtin200"},
      {ks_ins_abx(OP_LOADK, 0, 65535), 0, "LOADK     r0, k65535"},
      {ks_ins_abx(OP_TRAP, 0, 0), 0, "TRAP      0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Disasm::ins_str(c.word, c.pc), c.text);
  // The word's fields as the disassembler extracts them.
  uint32_t w = ks_ins_abc(OP_GETF, 0xAB, 0xCD, 0xEF);
  EXPECT_EQ(Disasm::op(w), KS_OP(w));
  EXPECT_EQ(Disasm::a(w), 0xABu);
  EXPECT_EQ(Disasm::b(w), 0xCDu);
  EXPECT_EQ(Disasm::c(w), 0xEFu);
  // Bx is made of C as the high byte and B as the low byte: 0xEF and 0xCD give 0xEFCD.
  EXPECT_EQ(Disasm::bx(w), 0xEFCDu);
  // The bias is 32768, so the stored 32762 means -6 and, on the next line, 32768 means 0.
  EXPECT_EQ(Disasm::sbx(ks_ins_abx(OP_JMP, 0, 32762)), -6);
  EXPECT_EQ(KS_SBX(ks_ins_abx(OP_JMP, 0, 32768)), 0);
}

TEST(Disasm, Names) {
  for (uint32_t id = 0; id < 256; id++) {
    std::string n = Disasm::builtin_name(id);
    // The disassembler has names only up to id 14. Higher ids print as numbers even where the
    // image header defines them, as BI_FS_EXISTS does with 40.
    if (id <= 14)
      EXPECT_EQ(n, ks_builtin_name(id));
    else
      EXPECT_EQ(n, "builtin" + std::to_string(id));
  }
  EXPECT_EQ(Disasm::builtin_name(0), "now");
  EXPECT_EQ(Disasm::builtin_name(14), "variant_tag");
  EXPECT_EQ(Disasm::kind_name(0), "SCALAR");
  EXPECT_EQ(Disasm::kind_name(5), "MAP");
  EXPECT_EQ(Disasm::kind_name(6), "KIND6");
  EXPECT_EQ(Disasm::kind_name(255), "KIND255");
  EXPECT_EQ(Disasm::mask_str(0), "{}");
  // The full mask needs 2 braces, ten names of two characters (r0 to r9), 54 names of three (r10
  // to r63) and 63 commas: 2 + 20 + 162 + 63 = 247.
  EXPECT_EQ(Disasm::mask_str(~uint64_t(0)).size(), 2 + 10 * 2 + 54 * 3 + 63u);
}

// The bytes are chosen so that the good reads of u8, u32 and i64 end exactly on the last byte.
// Values are little-endian: the four bytes from offset 5 are 06 07 F8 FF and read as 0xFFF80706.
TEST(Disasm, Readers) {
  const std::string s("\x01\x02\x03\x04\x05\x06\x07\xf8\xff", 9);
  EXPECT_EQ(Disasm::u8(s, 8), 0xFF);
  EXPECT_EQ(Disasm::u16(s, 0), 0x0201);
  EXPECT_EQ(Disasm::u32(s, 5), 0xFFF80706u);
  EXPECT_EQ(Disasm::i64(s, 1), (int64_t)0xFFF8070605040302ull);
  EXPECT_LT(Disasm::i64(s, 1), 0);
  struct Short {
    std::function<void()> read;
  };
  // The first four reads need exactly one byte more than there is. The last starts two below 2^64,
  // where adding its length of 4 wraps around to 2, so a bounds check written as offset + length
  // <= size would let it through.
  const Short shorts[] = {
      {[&] { Disasm::u8(s, 9); }},
      {[&] { Disasm::u16(s, 8); }},
      {[&] { Disasm::u32(s, 6); }},
      {[&] { Disasm::i64(s, 2); }},
      {[&] { Disasm::u32(s, ~uint64_t(0) - 1); }},
  };
  for (const Short& r : shorts) {
    try {
      r.read();
      ADD_FAILURE() << "read past the end";
    } catch (const Disasm::Bad& e) {
      EXPECT_STREQ(e.what(), "truncated");
    }
  }
}

// A valid image with something in every section, and its layout.
Bytes full_image(Layout* lay) {
  // The callers depend on this exact content: patches are placed by counting bytes in its records,
  // and one test compares its full listing. A change here must be carried through to both. Callers
  // that need no offsets pass a null lay.
  Builder b;
  b.k_text("odd");
  b.k_float(2.0);
  // Two fields and one index with one column; the class offsets patched in the Malformed test are
  // worked out from these counts.
  Class c{"Row", CLASS_GC, {{"id", SCALAR, FIELD_NO_CLASS, 0, false}, {"t", TEXT, FIELD_NO_CLASS, 0, false}},
          {{INDEX_UNIQUE, {0}}}, 0, 0};
  b.add_class(c);
  b.add_interface("I", 1);
  Method& m = b.method("run", 1, 2, 0);
  m.line(4).load_int(1, 7);
  // Mask 2 is r1 in the owned set, attached to the RET at pc 1. With one line entry and one drop
  // entry, the method has every variable-length part filled.
  m.drop_masks(2, 0).ret(1);
  // Refers to method 0, run; the entry set below is method 1, main.
  b.add_vtable_row(0, 0, {0});
  Method& e = b.method("main");
  e.ret0();
  b.set_entry(1);
  return b.bytes(lay);
}

TEST(Disasm, Malformed) {
  Layout lay;
  // The class patches follow the record's layout from its start: field count at 8, kinds at 12,
  // two kinds and two pad bytes, two 12-byte field entries, then the index count at 40. The
  // index's flags are at 44 and its column count at 48.
  const Bytes good = full_image(&lay);
  ASSERT_NO_THROW(dump(good));
  // In this record the reserved field is at 10 and the code length at 12. The code takes 8 bytes
  // from 16, so the line count is at 24 and, after its one 8-byte entry, the drop count at 36.
  const uint32_t meth = lay.method[0];
  // Each case damages its own copy and expects the exact message, so the order of checks matters
  // too: a code length of 6 fails as no multiple of 4, while 0xFFFFFFFC passes that check and is
  // then found too long.
  struct Case {
    const char* what;
    std::function<Bytes()> make;
    const char* msg;
  };
  const Case cases[] = {
      {"empty input", [] { return Bytes{}; }, "truncated"},
      {"three bytes", [] { return Bytes{'K', 'S', 'B'}; }, "truncated"},
      {"bad magic", [&] { Bytes b = good; b[3] = '2'; return b; }, "bad magic"},
      {"magic only", [&] { return TestImage::truncated(good, 4); }, "truncated"},
      {"version", [&] { Bytes b = good; TestImage::patch_u32(b, 4, 7); return b; }, "unsupported version 7"},
      {"version 0xFFFFFFFF", [&] { Bytes b = good; TestImage::patch_u32(b, 4, 0xFFFFFFFF); return b; },
       "unsupported version 4294967295"},
      {"43-byte header", [&] { return TestImage::truncated(good, 43); }, "truncated"},
      {"constant count beyond the bytes",
       [] {
         // With a single constant the bytes run out before an unknown tag turns up. In the full
         // image, the next case, the reader passes its nine constants, takes class bytes for
         // constants 9 to 11 and stops at 12 on a byte of 255.
         Builder x;
         x.k_int(1);
         Bytes b = x.bytes();
         TestImage::patch_u32(b, KS_HDR_CONST_COUNT, 0xFFFFFFFF);
         return b;
       },
       "truncated"},
      {"constant count running into the next section",
       [&] { Bytes b = good; TestImage::patch_u32(b, KS_HDR_CONST_COUNT, 0xFFFFFFFF); return b; },
       "constant 12: unknown tag 255"},
      {"text length overruns",
       [&] { Bytes b = good; TestImage::patch_u32(b, lay.constant[0] + 1, 0xFFFFFFFF); return b; },
       "text constant overruns image"},
      {"unknown tag",
       [&] { Bytes b = good; TestImage::patch_u8(b, lay.constant[1], 3); return b; }, "constant 1: unknown tag 3"},
      {"unknown tag 255",
       [] { Builder x; x.k_int(1); x.k_bad_tag(255); return x.bytes(); }, "constant 1: unknown tag 255"},
      {"hostile field count",
       [&] { Bytes b = good; TestImage::patch_u32(b, lay.cls[0] + 8, 0xFFFFFFFF); return b; }, "truncated"},
      {"field count one too many swallows the index bytes",
       [&] { Bytes b = good; TestImage::patch_u32(b, lay.cls[0] + 8, 0x40000000); return b; }, "truncated"},
      {"hostile index count",
       [&] { Bytes b = good; TestImage::patch_u32(b, lay.cls[0] + 12 + 2 + 2 + 24, 0xFFFFFFFF); return b; },
       "truncated"},
      {"hostile column count",
       [&] { Bytes b = good; TestImage::patch_u32(b, lay.cls[0] + 12 + 4 + 24 + 4 + 4, 0xFFFFFFFF); return b; },
       "truncated"},
      {"class offset past the end",
       [&] { Bytes b = good; TestImage::patch_u32(b, KS_HDR_CLASS_OFFSET, 0xFFFFFFFF); return b; }, "truncated"},
      {"hostile interface count",
       [&] { Bytes b = good; TestImage::patch_u32(b, KS_HDR_IFACE_COUNT, 0xFFFFFFFF); return b; }, "truncated"},
      {"hostile vtable row count",
       [&] { Bytes b = good; TestImage::patch_u32(b, lay.vtable_offset, 0xFFFFFFFF); return b; }, "truncated"},
      {"hostile interface method count read by a row",
       [&] { Bytes b = good; TestImage::patch_u32(b, lay.iface[0] + 4, 0xFFFFFFFF); return b; }, "truncated"},
      {"hostile method count",
       [&] { Bytes b = good; TestImage::patch_u32(b, KS_HDR_METHOD_COUNT, 0xFFFFFFFF); return b; }, "truncated"},
      {"reserved field",
       [&] { Bytes b = good; TestImage::patch_u16(b, meth + 10, 1); return b; }, "reserved method field is not zero"},
      {"code length not a multiple of 4",
       [&] { Bytes b = good; TestImage::patch_u32(b, meth + 12, 6); return b; }, "code length is not a multiple of 4"},
      {"hostile code length",
       [&] { Bytes b = good; TestImage::patch_u32(b, meth + 12, 0xFFFFFFFC); return b; }, "truncated"},
      {"hostile line count",
       [&] { Bytes b = good; TestImage::patch_u32(b, meth + 16 + 8, 0xFFFFFFFF); return b; }, "truncated"},
      {"hostile drop count",
       [&] { Bytes b = good; TestImage::patch_u32(b, meth + 16 + 8 + 4 + 8, 0xFFFFFFFF); return b; }, "truncated"},
      {"method offset past the end",
       [&] { Bytes b = good; TestImage::patch_u32(b, KS_HDR_METHOD_OFFSET, (uint32_t)b.size()); return b; },
       "truncated"},
  };
  for (const Case& c : cases) EXPECT_EQ(bad_of(c.make()), c.msg) << c.what;
}

// Every proper prefix of a valid image fails with one of the reader messages.
TEST(Disasm, EveryTruncationFails) {
  const Bytes good = full_image(nullptr);
  // Runs from the empty input to one byte short of the whole. As each length must fail, the
  // listing has to read the image through to its last byte.
  for (size_t n = 0; n < good.size(); n++) {
    std::string m = bad_of(TestImage::truncated(good, n));
    // A cut changes no byte that remains, so no tag, version or reserved field can turn bad. The
    // two possible messages differ by whether the cut falls inside a constant's text or somewhere
    // else.
    EXPECT_TRUE(m == "truncated" || m == "text constant overruns image") << n << ": " << m;
  }
}

// Pins the image that the other tests damage. Constants stand in the order the builder first
// needed them, so the loaded 7 becomes k7, between the names of the two methods.
TEST(Disasm, FullImageListing) {
  EXPECT_EQ(dump(full_image(nullptr)),
            "== CONSTANTS ==\n"
            "k0   TEXT \"odd\"\n"
            "k1   FLT  0x1p+1\n"
            "k2   TEXT \"Row\"\n"
            "k3   TEXT \"id\"\n"
            "k4   TEXT \"t\"\n"
            "k5   TEXT \"I\"\n"
            "k6   TEXT \"run\"\n"
            "k7   INT  7\n"
            "k8   TEXT \"main\"\n"
            "== CLASSES ==\n"
            "c0   Row flags=gc fields=[id:SCALAR, t:TEXT]\n"
            "== INTERFACES ==\n"
            "i0   I methods=1 slots=s0..s0\n"
            "== VTABLES ==\n"
            "c0 i0 slots s0.. -> [m0]\n"
            "== METHODS ==\n"
            "m0   run args=1 regs=2 [class c0]\n"
            "  lines: 0->4\n"
            "  drops: pc 1 owned={r1} gc={}\n"
            "  0000  LOADK     r1, k7\n"
            "  0001  RET       r1\n"
            "m1   main args=0 regs=1 [free fn] [ENTRY]\n"
            "  lines: (none)\n"
            "  drops: (none)\n"
            "  0000  RET0\n"
            "== ENTRY ==\n"
            "m1\n");
}

}  // namespace

// Random byte changes to a valid image never read out of bounds: each gives
// a listing or Bad. Deterministic (fixed LCG seed); run under the sanitizers.
TEST(Disasm, MutatedImagesNeverCrash) {
  const Bytes good = full_image(nullptr);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // Returns the top 31 bits of the state, because the low bits of a generator that works modulo
  // 2^64 repeat after short periods.
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (uint32_t)(state >> 33);
  };
  const uint8_t interesting[] = {0x00, 0x01, 0x03, 0x7F, 0x80, 0xFE, 0xFF};
  int listed = 0, refused = 0;
  for (int round = 0; round < 20000; round++) {
    Bytes b = good;
    int edits = 1 + (int)(next() % 4);
    for (int e = 0; e < edits; e++) {
      size_t at = next() % b.size();
      // About half of the edits write a random byte and the others pick from the table. An edit
      // may hit the same place twice or write the value already there, so a round can leave the
      // image valid.
      b[at] = (next() & 1) ? (uint8_t)next() : interesting[next() % sizeof interesting];
    }
    // About one round in eight also cuts the image, to a length from zero up to its full size.
    if (next() % 8 == 0) b.resize(next() % (b.size() + 1));
    try {
      // Only Bad counts as a refusal; an exception of another type leaves the test and fails it.
      Disasm::dump(TestImage::view(b));
      listed++;
    } catch (const Disasm::Bad&) {
      refused++;
    }
  }
  // Guards against a run that proves nothing: if all images were refused, or all listed, one side
  // of the reader would have gone untested.
  EXPECT_GT(listed, 0);
  EXPECT_GT(refused, 0);
}

// The hexadecimal form agrees with the C library's %a on finite doubles of
// every exponent range (random bit patterns, subnormals included).
TEST(Disasm, HexFloatMatchesLibc) {
  // The fixed seed makes the run repeatable, so a failing i always stands for the same bits.
  uint64_t state = 12345;
  for (int i = 0; i < 100000; i++) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t bits = state;
    // The mask keeps the sign and the 52 mantissa bits and clears the exponent. Unmasked random
    // bits would almost never have a zero exponent, so one value in four is forced into that
    // range.
    if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // subnormal or zero
    // Clears the low 20 mantissa bits, which are five hex digits, so that dropping trailing zeros
    // is exercised. The remainder 1 keeps these values apart from the subnormal ones.
    if (i % 16 == 1) bits &= 0xFFFFFFFFFFF00000ull;  // short mantissa
    double d = ks_bits_double(bits);
    // Infinities and NaNs are left out because C lets the library choose between spellings such as
    // inf and infinity; the Listings test fixes the disassembler's own.
    if (!std::isfinite(d)) continue;
    char want[64];
    // 64 bytes are ample: a sign, 0x1., 13 digits, an exponent such as p-1022 and the terminator
    // come to 25.
    snprintf(want, sizeof want, "%a", d);
    // An assertion rather than an expectation, so the loop ends at the first mismatch and prints
    // its bits instead of reporting up to 100,000 of them.
    ASSERT_EQ(Fmt::hex_float(d), want) << std::hex << bits;
  }
}
