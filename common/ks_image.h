// ks_image.h — The one definition of the .ksb image that ksc writes and ksvm
// runs: the header and its section order, the constant, class, interface and
// method records, the 32-bit instruction word and its operand fields, the
// opcode list, value kinds, element-kind packing, field class codes, the nil
// values, builtin ids with their argument windows, trap codes and the
// single-executable trailer. docs/image-format.md describes the bytes in prose.
//
// It holds definitions only: no reader or writer. The loader, the
// disassembler, the emitter and the test image builder each walk the bytes
// their own way, with their own checks and messages; they agree because every
// number they use comes from here.
//
// Design: plain C-compatible definitions (enums, fixed-width constants,
// static inline functions, X-macros) so the C-style VM and the C++ compiler
// include the same file. Everything is header-only, so any module may include
// it without a link dependency. Integers in the image are little-endian and
// unaligned; the ks_rd_ and ks_wr_ helpers read and write them at any offset.
#ifndef KS_IMAGE_H
#define KS_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// ---------------------------------------------------------------------------
// Little-endian byte access at any offset (nothing in an image is aligned).
// Callers bound-check before reading; these never look past p[width-1].

static inline uint8_t ks_rd_u8(const uint8_t* p) { return p[0]; }
static inline uint16_t ks_rd_u16(const uint8_t* p) {
  return (uint16_t)(p[0] | (uint16_t)p[1] << 8);
}
static inline uint32_t ks_rd_u32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t ks_rd_u64(const uint8_t* p) {
  return (uint64_t)ks_rd_u32(p) | (uint64_t)ks_rd_u32(p + 4) << 32;
}
// Two's complement i64: the bits of ks_rd_u64, reinterpreted without UB.
static inline int64_t ks_rd_i64(const uint8_t* p) {
  uint64_t u = ks_rd_u64(p);
  int64_t v;
  memcpy(&v, &u, sizeof v);
  return v;
}
static inline void ks_wr_u8(uint8_t* p, uint8_t v) { p[0] = v; }
static inline void ks_wr_u16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static inline void ks_wr_u32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
static inline void ks_wr_u64(uint8_t* p, uint64_t v) {
  ks_wr_u32(p, (uint32_t)v);
  ks_wr_u32(p + 4, (uint32_t)(v >> 32));
}
static inline void ks_wr_i64(uint8_t* p, int64_t v) {
  uint64_t u;
  memcpy(&u, &v, sizeof u);
  ks_wr_u64(p, u);
}
// The 64 bits of an IEEE double and back (CONST_FLOAT payloads, FLOAT slots).
static inline uint64_t ks_double_bits(double d) {
  uint64_t u;
  memcpy(&u, &d, sizeof u);
  return u;
}
static inline double ks_bits_double(uint64_t u) {
  double d;
  memcpy(&d, &u, sizeof d);
  return d;
}

// ---------------------------------------------------------------------------
// Header and section order.
//
// Layout as written: the 44-byte header, then CONSTANTS, CLASSES, INTERFACES
// (interface records, then the vtable row count and rows) and METHODS, each
// directly after the previous one. Readers locate each section by its header
// offset only; the vtable row count is read where the interface records end.

#define KS_IMAGE_MAGIC "KSB1"            // the four bytes at offset 0
static const uint32_t KS_IMAGE_MAGIC_U32 = 0x3142534Bu;  // "KSB1" read as a little-endian u32
enum { KS_IMAGE_VERSION = 6, KS_HEADER_SIZE = 44 };

// Byte offsets of the eleven u32 header fields.
enum ks_header_field {
  KS_HDR_MAGIC = 0,
  KS_HDR_VERSION = 4,
  KS_HDR_CONST_OFFSET = 8,   // always 44 as written
  KS_HDR_CONST_COUNT = 12,
  KS_HDR_CLASS_OFFSET = 16,
  KS_HDR_CLASS_COUNT = 20,
  KS_HDR_IFACE_OFFSET = 24,
  KS_HDR_IFACE_COUNT = 28,
  KS_HDR_METHOD_OFFSET = 32,
  KS_HDR_METHOD_COUNT = 36,
  KS_HDR_ENTRY_METHOD = 40,  // method index of `main`, or NO_INDEX
};

// The header decoded; field order is the byte order of the image.
typedef struct image_header {
  uint32_t magic;          // KS_IMAGE_MAGIC_U32
  uint32_t version;        // KS_IMAGE_VERSION
  uint32_t const_offset;
  uint32_t const_count;    // number of const_record entries
  uint32_t class_offset;
  uint32_t class_count;    // number of class_record entries
  uint32_t iface_offset;
  uint32_t iface_count;    // number of interface_record entries
  uint32_t method_offset;
  uint32_t method_count;   // number of method_record entries
  uint32_t entry_method;   // NO_INDEX when the program has no entry
} image_header;

// Decodes the 44 header bytes at p (the caller has checked there are 44);
// checks nothing.
static inline void ks_header_decode(const uint8_t* p, image_header* h) {
  h->magic = ks_rd_u32(p + KS_HDR_MAGIC);
  h->version = ks_rd_u32(p + KS_HDR_VERSION);
  h->const_offset = ks_rd_u32(p + KS_HDR_CONST_OFFSET);
  h->const_count = ks_rd_u32(p + KS_HDR_CONST_COUNT);
  h->class_offset = ks_rd_u32(p + KS_HDR_CLASS_OFFSET);
  h->class_count = ks_rd_u32(p + KS_HDR_CLASS_COUNT);
  h->iface_offset = ks_rd_u32(p + KS_HDR_IFACE_OFFSET);
  h->iface_count = ks_rd_u32(p + KS_HDR_IFACE_COUNT);
  h->method_offset = ks_rd_u32(p + KS_HDR_METHOD_OFFSET);
  h->method_count = ks_rd_u32(p + KS_HDR_METHOD_COUNT);
  h->entry_method = ks_rd_u32(p + KS_HDR_ENTRY_METHOD);
}
static inline void ks_header_encode(uint8_t* p, const image_header* h) {
  ks_wr_u32(p + KS_HDR_MAGIC, h->magic);
  ks_wr_u32(p + KS_HDR_VERSION, h->version);
  ks_wr_u32(p + KS_HDR_CONST_OFFSET, h->const_offset);
  ks_wr_u32(p + KS_HDR_CONST_COUNT, h->const_count);
  ks_wr_u32(p + KS_HDR_CLASS_OFFSET, h->class_offset);
  ks_wr_u32(p + KS_HDR_CLASS_COUNT, h->class_count);
  ks_wr_u32(p + KS_HDR_IFACE_OFFSET, h->iface_offset);
  ks_wr_u32(p + KS_HDR_IFACE_COUNT, h->iface_count);
  ks_wr_u32(p + KS_HDR_METHOD_OFFSET, h->method_offset);
  ks_wr_u32(p + KS_HDR_METHOD_COUNT, h->method_count);
  ks_wr_u32(p + KS_HDR_ENTRY_METHOD, h->entry_method);
}

// The sections in the order they are written.
enum ks_section { KS_SEC_CONSTANTS = 0, KS_SEC_CLASSES = 1, KS_SEC_INTERFACES = 2, KS_SEC_METHODS = 3 };

// An empty index field: no entry method; the class of a free function; a
// field without a name.
static const uint32_t NO_INDEX = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// CONSTANTS: const_count records, one index space. Each record is a u8 tag and
// its payload: CONST_INT an i64; CONST_TEXT a u32 length and that many bytes
// (no terminator; may hold NUL); CONST_FLOAT the 8 bytes of the double's bits.
enum const_tag { CONST_INT = 0, CONST_TEXT = 1, CONST_FLOAT = 2 };

// Code reaches constants through the 16-bit Bx operand: indexes 0 to 65535.
enum { KS_MAX_CODE_CONSTS = 65536 };

// ---------------------------------------------------------------------------
// CLASSES: class_count records. With n = field_count:
//   u32 name (Text constant), u32 class_flags, u32 field_count,
//   u8 kinds[n], pad[KS_CLASS_PAD(n)] zero bytes,
//   u32 field_names[n] (Text constant or NO_INDEX), u32 field_class[n],
//   u32 field_elem[n], u32 index_count, index_record[index_count],
//   and with CLASS_FIELD_SETS: u32 set_count, set_record[set_count].
// index_record: u32 index_flags, u32 column_count, u32 columns[column_count]
// (field numbers among the stored fields).
// set_record: u32 field number, u32 member_count, u32 members[member_count]:
// the classes a value in that field may be of, when its type is a union (its
// variant classes) or an interface (the classes of its vtable rows); for a
// `multi` or `map` field, of its items or values. Field numbers ascend from
// record to record, members within one; the field is of kind OWNED, MULTI or
// MAP and has field_class FIELD_NO_CLASS. Log replay refuses a stored value
// of a class outside the set.
enum class_flag {
  CLASS_GC = 1,          // instances are managed by the collector
  CLASS_FIELD_SETS = 2,  // set records follow the index records
};
enum index_flag { INDEX_UNIQUE = 1 };   // unique index; 0 = secondary index

// Pad bytes after the n kind bytes, so field_names starts a multiple of 4
// bytes after the class record's start (not the image's).
#define KS_CLASS_PAD(n) ((4u - (uint32_t)(n) % 4u) % 4u)

// Limits the loader enforces; the compiler does not check them while writing.
enum {
  KS_MAX_FIELDS = 65535,        // fields per class
  KS_MAX_INDEXES = 64,          // indexes per class
  KS_MAX_INDEX_COLUMNS = 8,     // columns per index (at least 1)
  KS_MAX_IFACE_METHODS = 1024,  // signatures per interface (at least 1)
};

// ---------------------------------------------------------------------------
// INTERFACES: iface_count records {u32 name (Text constant), u32
// iface_method_count (>= 1)}, then u32 vtable_row_count, then the rows
// {u32 class, u32 iface, u32 method[iface_method_count of iface]}.
// Slots are global: slot_base(i) = sum of iface_method_count of interfaces
// 0..i-1; signature j of interface i is slot slot_base(i) + j (ICALL's Bx).

// ---------------------------------------------------------------------------
// METHODS: method_count records:
//   u32 name (Text constant), u32 class (class index or NO_INDEX),
//   u8 arg_count, u8 reg_count (1..64), u16 reserved (0),
//   u32 code_length (bytes, 4 x instructions), u32 code[code_length / 4],
//   u32 line_count, {u32 pc, u32 line}[line_count],
//   u32 drop_count, {u32 pc, u64 owned_mask, u64 gc_mask}[drop_count].
// Both tables: pcs strictly ascending and below the instruction count.
// Arguments arrive in registers 0..arg_count-1, the receiver first.
enum {
  KS_MAX_REGS = 64,
  KS_METHOD_FIXED_SIZE = 16,  // name, class, arg_count, reg_count, reserved, code_length
  KS_LINE_ENTRY_SIZE = 8,
  KS_DROP_ENTRY_SIZE = 20,
};

// ---------------------------------------------------------------------------
// Instruction word: op in bits 0-7, A in 8-15, B in 16-23, C in 24-31, or a
// 16-bit Bx in 16-31. A jump stores Bx = displacement + 32768; a jump at
// instruction p with displacement d lands on p + 1 + d (d in -32768..32767).

#define KS_SBX_BIAS 32768
#define KS_OP(ins) ((uint32_t)(ins) & 0xFFu)
#define KS_A(ins) (((uint32_t)(ins) >> 8) & 0xFFu)
#define KS_B(ins) (((uint32_t)(ins) >> 16) & 0xFFu)
#define KS_C(ins) (((uint32_t)(ins) >> 24) & 0xFFu)
#define KS_BX(ins) (((uint32_t)(ins) >> 16) & 0xFFFFu)
#define KS_SBX(ins) ((int32_t)KS_BX(ins) - KS_SBX_BIAS)

// Word builders. They do not mask: every operand must already be in range
// (the emitter checks operands and reports what does not fit).
static inline uint32_t ks_ins_abc(uint32_t op, uint32_t a, uint32_t b, uint32_t c) {
  return op | a << 8 | b << 16 | c << 24;
}
static inline uint32_t ks_ins_abx(uint32_t op, uint32_t a, uint32_t bx) {
  return op | a << 8 | bx << 16;
}
static inline uint32_t ks_ins_asbx(uint32_t op, uint32_t a, int32_t d) {
  return op | a << 8 | (uint32_t)(d + KS_SBX_BIAS) << 16;
}
// Jump target of the jump word ins at pc (may lie outside the code).
static inline int64_t ks_jump_target(uint32_t ins, uint32_t pc) {
  return (int64_t)pc + 1 + KS_SBX(ins);
}

// Operand forms. R = register, K = constant in Bx, M = method in Bx, S =
// interface slot in Bx, N = class in Bx, J = sBx jump, F = field number,
// I = builtin id.
enum ks_op_form {
  KS_FORM_NONE = 0,  // no operand                         NOP RET0 DB_STUB ENDTRY
  KS_FORM_A,         // A:R                                RET DROP BORROW_* RELEASE_*
  KS_FORM_AB,        // A:R B:R                            MOVE NEG FNEG
  KS_FORM_ABC,       // A:R B:R C:R                        arithmetic, comparisons, bit ops
  KS_FORM_AK,        // A:R Bx:K                           LOADK
  KS_FORM_AM,        // A:R Bx:M (window from A)           CALL
  KS_FORM_AS,        // A:R Bx:S (receiver in A)           ICALL
  KS_FORM_AN,        // A:R Bx:N                           NEW
  KS_FORM_J,         // sBx:J                              JMP
  KS_FORM_AJ,        // A:R sBx:J                          JZ
  KS_FORM_TRY,       // A:R (reserved for the error) sBx:J handler   TRY
  KS_FORM_GETF,      // A:R B:R C:F                        GETF
  KS_FORM_SETF,      // A:R B:F C:R                        SETF
  KS_FORM_BUILTIN,   // A:R B:R (or elem_kinds) C:I        BUILTIN
  KS_FORM_TRAP,      // Bx: trap code                      TRAP
  KS_FORM_INVALID,   // not an assigned opcode
};

// Opcode flags.
enum { KS_OPF_TERM = 1 };  // may end a method: JMP RET RET0 DB_STUB TRAP

// The one opcode list: X(mnemonic, number, form, flags), each with its
// effect. The enum, the mnemonic strings, the loader's checks, the dispatch
// table and the disassembler all come from it. 27, 28 and everything above 51 are not
// assigned; readers reject them.
#define KS_OPCODES(X)                            \
  X(NOP, 0, KS_FORM_NONE, 0)              /* nothing */ \
  X(LOADK, 1, KS_FORM_AK, 0)              /* R[A] := K[Bx]  (a Text constant is its static Text) */ \
  X(MOVE, 2, KS_FORM_AB, 0)               /* R[A] := R[B] */ \
  X(ADD, 3, KS_FORM_ABC, 0)               /* R[A] := R[B] + R[C]  (wrapping Int) */ \
  X(SUB, 4, KS_FORM_ABC, 0)               /* R[A] := R[B] - R[C]  (wrapping Int) */ \
  X(MUL, 5, KS_FORM_ABC, 0)               /* R[A] := R[B] * R[C]  (wrapping Int) */ \
  X(DIV, 6, KS_FORM_ABC, 0)               /* R[A] := R[B] / R[C]  (toward zero; 0 or MIN / -1 trap 1) */ \
  X(NEG, 7, KS_FORM_AB, 0)                /* R[A] := -R[B]  (wrapping Int) */ \
  X(CONCAT, 8, KS_FORM_ABC, 0)            /* R[A] := new Text R[B] .. R[C] */ \
  X(EQ, 9, KS_FORM_ABC, 0)                /* R[A] := R[B] == R[C]  (64-bit words) */ \
  X(LT, 10, KS_FORM_ABC, 0)               /* R[A] := R[B] < R[C]  (signed Int) */ \
  X(LE, 11, KS_FORM_ABC, 0)               /* R[A] := R[B] <= R[C]  (signed Int) */ \
  X(EQS, 12, KS_FORM_ABC, 0)              /* R[A] := Text R[B] equals Text R[C]  (nil equals only nil) */ \
  X(JMP, 13, KS_FORM_J, KS_OPF_TERM)      /* pc += sBx  (a backward jump is a safepoint and costs a reduction) */ \
  X(JZ, 14, KS_FORM_AJ, 0)                /* if R[A] == 0 then pc += sBx */ \
  X(CALL, 15, KS_FORM_AM, 0)              /* R[A] := M[Bx](R[A], R[A+1], ...)  (callee window starts at A) */ \
  X(ICALL, 16, KS_FORM_AS, 0)             /* R[A] := vtable(class of R[A], slot Bx)(R[A], ...) */ \
  X(RET, 17, KS_FORM_A, KS_OPF_TERM)      /* return R[A]  (to the caller's register A) */ \
  X(RET0, 18, KS_FORM_NONE, KS_OPF_TERM)  /* return 0 */ \
  X(NEW, 19, KS_FORM_AN, 0)               /* R[A] := new instance of class Bx, fields zero */ \
  X(GETF, 20, KS_FORM_GETF, 0)            /* R[A] := R[B].field[C] */ \
  X(SETF, 21, KS_FORM_SETF, 0)            /* R[A].field[B] := R[C]  (a Text is copied) */ \
  X(DROP, 22, KS_FORM_A, 0)               /* release R[A] and what it owns; R[A] := 0 */ \
  X(BORROW_S, 23, KS_FORM_A, 0)           /* take a shared borrow of R[A]  (trap 2 when exclusively held) */ \
  X(BORROW_X, 24, KS_FORM_A, 0)           /* take an exclusive borrow of R[A]  (trap 2 when held); B=1 also traps when what it owns is borrowed, B=2 only checks that */ \
  X(RELEASE_S, 25, KS_FORM_A, 0)          /* end a shared borrow of R[A] */ \
  X(RELEASE_X, 26, KS_FORM_A, 0)          /* end the exclusive borrow of R[A] */ \
  X(BUILTIN, 29, KS_FORM_BUILTIN, 0)      /* R[A] := builtin C(R[B], R[B+1], ...)  (B is elem_kinds for the _new ones) */ \
  X(DB_STUB, 30, KS_FORM_NONE, KS_OPF_TERM) /* trap 5 "engine not linked" */ \
  X(TRAP, 31, KS_FORM_TRAP, KS_OPF_TERM)  /* trap with code Bx */ \
  X(TRY, 32, KS_FORM_TRY, 0)              /* open a catch region whose handler is pc + sBx */ \
  X(ENDTRY, 33, KS_FORM_NONE, 0)          /* close the innermost catch region */ \
  X(FADD, 34, KS_FORM_ABC, 0)             /* R[A] := R[B] + R[C]  (Float) */ \
  X(FSUB, 35, KS_FORM_ABC, 0)             /* R[A] := R[B] - R[C]  (Float) */ \
  X(FMUL, 36, KS_FORM_ABC, 0)             /* R[A] := R[B] * R[C]  (Float) */ \
  X(FDIV, 37, KS_FORM_ABC, 0)             /* R[A] := R[B] / R[C]  (Float, IEEE) */ \
  X(FNEG, 38, KS_FORM_AB, 0)              /* R[A] := -R[B]  (Float: the sign bit flips) */ \
  X(FEQ, 39, KS_FORM_ABC, 0)              /* R[A] := R[B] == R[C]  (Float) */ \
  X(FLT, 40, KS_FORM_ABC, 0)              /* R[A] := R[B] < R[C]  (Float) */ \
  X(FLE, 41, KS_FORM_ABC, 0)              /* R[A] := R[B] <= R[C]  (Float) */ \
  X(BAND, 42, KS_FORM_ABC, 0)             /* R[A] := R[B] & R[C] */ \
  X(BOR, 43, KS_FORM_ABC, 0)              /* R[A] := R[B] | R[C] */ \
  X(BXOR, 44, KS_FORM_ABC, 0)             /* R[A] := R[B] ^ R[C] */ \
  X(SHL, 45, KS_FORM_ABC, 0)              /* R[A] := R[B] << R[C]  (count outside 0..63 traps 12) */ \
  X(SHR, 46, KS_FORM_ABC, 0)              /* R[A] := R[B] >> R[C]  (arithmetic; count outside 0..63 traps 12) */ \
  X(GETE, 47, KS_FORM_ABC, 0)             /* R[A] := element R[C] of the multi or map R[B]  (multi_get / map_get_or_zero) */ \
  X(SETE, 48, KS_FORM_ABC, 0)             /* element R[B] of the multi or map R[A] := R[C]  (multi_set / map_set) */ \
  X(NE, 49, KS_FORM_ABC, 0)               /* R[A] := R[B] != R[C]  (64-bit words) */ \
  X(FNE, 50, KS_FORM_ABC, 0)              /* R[A] := not (R[B] == R[C])  (Float: true when either is NaN) */ \
  X(NES, 51, KS_FORM_ABC, 0)              /* R[A] := not (Text R[B] equals Text R[C]) */

enum ks_opcode {
#define KS_X_ENUM(name, num, form, flags) OP_##name = num,
  KS_OPCODES(KS_X_ENUM)
#undef KS_X_ENUM
};
enum { KS_OP_LAST = 51 };  // highest assigned opcode

// Form of opcode op, KS_FORM_INVALID when op is not assigned.
static inline int ks_op_form(uint32_t op) {
  switch (op) {
#define KS_X_FORM(name, num, form, flags) case num: return form;
    KS_OPCODES(KS_X_FORM)
#undef KS_X_FORM
  }
  return KS_FORM_INVALID;
}
// Mnemonic of opcode op ("ADD"), NULL when op is not assigned.
static inline const char* ks_op_name(uint32_t op) {
  switch (op) {
#define KS_X_NAME(name, num, form, flags) case num: return #name;
    KS_OPCODES(KS_X_NAME)
#undef KS_X_NAME
  }
  return NULL;
}
// Whether op may be a method's last instruction.
static inline int ks_op_is_terminator(uint32_t op) {
  switch (op) {
#define KS_X_TERM(name, num, form, flags) case num: return ((flags) & KS_OPF_TERM) != 0;
    KS_OPCODES(KS_X_TERM)
#undef KS_X_TERM
  }
  return 0;
}

// ---------------------------------------------------------------------------
// value_kind: how a 64-bit slot (register, field, container element) is read.
// SCALAR and FLOAT are inline; every other kind is a heap pointer, 0 = nil.
enum value_kind {
  SCALAR = 0,  // Int, Bool (0/1), Timestamp, Id, ref, actor, payload-free union
  OWNED = 1,   // an owned object, dropped with its owner
  GCREF = 2,   // a reference to a collected object; never dropped
  TEXT = 3,    // a Text (also json.Value, kept as raw JSON text)
  MULTI = 4,   // a multi
  MAP = 5,     // a map
  FLOAT = 6,   // the 64 bits of an IEEE double
  BYTES = 7,   // a Bytes value
};
enum { KS_KIND_COUNT = 8 };  // kinds 0..7; the compiler's internal NULLABLE (8) is written as 0

// Kinds whose slot holds a heap pointer the owner drops (owned_mask).
static inline int ks_kind_is_owned(uint32_t k) {
  return k == OWNED || k == TEXT || k == MULTI || k == MAP || k == BYTES;
}

// elem_kinds: multi T -> kind(T); map<K, V> -> kind(K) | kind(V) << 4. The B
// operand of multi_new / map_new and the field_elem entry of a container field.
static inline uint32_t ks_elem_kinds_map(uint32_t key_kind, uint32_t val_kind) {
  return key_kind | val_kind << 4;
}
#define KS_ELEM_KEY(e) ((uint32_t)(e) & 0xFu)
#define KS_ELEM_VAL(e) (((uint32_t)(e) >> 4) & 0xFu)
// In a field_elem entry only: the field's type is written ?T. A non-optional
// container field that json.decode finds no value for gets an empty
// container, and one of another heap kind fails the decode; an optional one
// stays nil.
#define KS_ELEM_NULLABLE 0x100u
// In a field_elem entry only: the items of a multi field, or the values of a
// map field, are Bool (their kind is SCALAR). json.encode writes them as true
// and false; json.decode reads true and false, and a number there as false,
// as for a Bool field (a Bool holds 0 or 1 only).
#define KS_ELEM_BOOL_ITEMS 0x200u
// In a field_elem entry only: the keys of a map field are Bool (key kind
// SCALAR), written as the JSON keys "true" and "false".
#define KS_ELEM_BOOL_KEYS 0x400u
// Every bit a field_elem entry may have; the loader refuses any other.
#define KS_ELEM_FIELD_MASK 0x7FFu

// Whether field_elem entry e means something on a field of kind k: a
// container's item, key and value kinds are kinds that exist (json.decode
// builds its items by them), and the Bool flags sit only on a container
// whose items, values or keys are of kind SCALAR.
static inline int ks_field_elem_valid(uint32_t k, uint32_t e) {
  uint32_t items = k == MULTI ? KS_ELEM_KEY(e) : KS_ELEM_VAL(e);
  if (e & ~KS_ELEM_FIELD_MASK) return 0;
  if ((k == MULTI || k == MAP) && (KS_ELEM_KEY(e) >= KS_KIND_COUNT || KS_ELEM_VAL(e) >= KS_KIND_COUNT))
    return 0;
  if ((e & KS_ELEM_BOOL_ITEMS) && ((k != MULTI && k != MAP) || items != SCALAR)) return 0;
  if ((e & KS_ELEM_BOOL_KEYS) && (k != MAP || KS_ELEM_KEY(e) != SCALAR)) return 0;
  return 1;
}

// The kind argument of json.encode: the value's kind in the low 8 bits, 255
// (KS_JSON_RAW_KIND) for raw JSON text (json.Value); above them, the Bool
// flags of its type: KS_ELEM_BOOL_ITEMS for a Bool, a multi of Bool or a map
// with Bool values, KS_ELEM_BOOL_KEYS for a map with Bool keys. Without the
// flags a SCALAR is written as a number.
enum { KS_JSON_RAW_KIND = 255 };

// ---------------------------------------------------------------------------
// field_class_code: the field_class entry of a field is a class index below
// class_count, or one of these codes (everything from 0xFFFFFFFA up).
// Writer rules, first match wins:
//   ?T, T of kind FLOAT          -> FIELD_NULLABLE_FLOAT
//   ?Bool                        -> FIELD_NULLABLE_BOOL
//   ?ref C                       -> class index of C (a row id or nil_int_value)
//   ?T, T of kind SCALAR         -> FIELD_NULLABLE_SCALAR
//   json.Value                   -> FIELD_JSON_VALUE
//   Bool                         -> FIELD_BOOL
//   C, ref C (class, record, variant, built-in record) -> class index of C
//   multi T / map<K, V>          -> class index of T / V when it names a class,
//                                   else FIELD_NO_CLASS
//   anything else                -> FIELD_NO_CLASS
// Any other ?T is written as T. A SCALAR field whose field_class is a class
// index holds a row id of that class (ref C), or nil_int_value for a nil
// ?ref C; the restrict check of deletes sees both forms.
static const uint32_t FIELD_NULLABLE_FLOAT = 0xFFFFFFFAu;
static const uint32_t FIELD_NULLABLE_BOOL = 0xFFFFFFFBu;
static const uint32_t FIELD_BOOL = 0xFFFFFFFCu;
static const uint32_t FIELD_NULLABLE_SCALAR = 0xFFFFFFFDu;
static const uint32_t FIELD_JSON_VALUE = 0xFFFFFFFEu;
static const uint32_t FIELD_NO_CLASS = 0xFFFFFFFFu;
static const uint32_t KS_FIELD_CODE_MIN = 0xFFFFFFFAu;  // lowest code; below it, a class index

// Whether a field_class entry is acceptable for an image with class_count classes.
static inline int ks_field_class_valid(uint32_t fc, uint32_t class_count) {
  return fc < class_count || fc >= KS_FIELD_CODE_MIN;
}

// ---------------------------------------------------------------------------
// Nil values. A nullable scalar (?Int, ?Bool, ?ref C, ...) holds -2^62 when
// nil; a ?Float holds the NaN with bits 0x7FF8000000000EE1; every pointer
// kind is nil when its slot is 0. The compiler loads them as constants and
// compares with EQ.
#define KS_NIL_INT_VALUE (-INT64_C(0x4000000000000000))
#define KS_NIL_FLOAT_BITS UINT64_C(0x7FF8000000000EE1)
static const int64_t nil_int_value = KS_NIL_INT_VALUE;
static const uint64_t nil_float_bits = KS_NIL_FLOAT_BITS;
static inline double ks_nil_float_value(void) { return ks_bits_double(KS_NIL_FLOAT_BITS); }

// ---------------------------------------------------------------------------
// Builtin ids: the C operand of BUILTIN, 0..95.
//
// X(enum suffix, id, name, regs, flags, family). regs is the number of consecutive
// registers from B on that the builtin reads; the loader requires all of them
// to lie inside the method's frame. Every id has its true count, including
// the ones a loader could not otherwise bound (84-95). Flags:
//   KS_BIF_KINDS_B     B is an elem_kinds value, not a register
//                      (multi_new: B < 8; map_new: both nibbles < 8)
//   KS_BIF_RECORD      the last of the regs registers holds the class index
//                      of the built-in record the call returns
//   KS_BIF_ROW_WINDOW  regs is the fixed part; one more register per stored
//                      field of the row's class follows, checked when it runs
// family is the KS_BF_ family whose runtime file executes the builtin; the
// interpreter dispatches through a table indexed by id built from it.
// Id 89 is not assigned (a BUILTIN with it traps TRAP_BAD_CALL).
// The compiler's side of each builtin (how a program calls it, its argument
// types, ownership effects and result) is its row in
// compiler/src/types/builtins.h, which the compiler's build checks against
// this list: an id here without a row there fails to compile.
enum { KS_BIF_KINDS_B = 1, KS_BIF_RECORD = 2, KS_BIF_ROW_WINDOW = 4 };

// Builtin families: X(SYM, file). Family file runs as ks_builtin_FILE, which
// builtin_FILE.cpp of the runtime defines (runtime/README.md names the
// floor); the dispatcher refers to every family, so one without its file
// fails to link.
#define KS_BUILTIN_FAMILIES(X)                                         \
  X(TEXT, text)     /* texts, printing */                              \
  X(CONT, cont)     /* multis, maps, instances */                      \
  X(NUM, num)       /* clock and floats */                             \
  X(BYTES, bytes)   /* Bytes and base64 */                             \
  X(SYS, sys)       /* files, time, environment, network, processes */ \
  X(JSON, json)     /* JSON encoding and decoding */                   \
  X(CRYPTO, crypto) /* digests and HMAC */                             \
  X(DB, db)         /* the table store */                              \
  X(ACTOR, actor)   /* actors: spawn, send, call */

enum ks_builtin_family {
#define KS_X_BF(sym, file) KS_BF_##sym,
  KS_BUILTIN_FAMILIES(KS_X_BF)
#undef KS_X_BF
  KS_BF_COUNT
};

#define KS_BUILTINS(X)                                              \
  X(NOW, 0, "now", 0, 0, KS_BF_NUM)                                 \
  X(PRINT, 1, "print", 1, 0, KS_BF_TEXT)                            \
  X(PRINT_INT, 2, "print_int", 1, 0, KS_BF_TEXT)                    \
  X(WORDS, 3, "words", 1, 0, KS_BF_TEXT)                            \
  X(MULTI_NEW, 4, "multi_new", 0, KS_BIF_KINDS_B, KS_BF_CONT)       \
  X(MULTI_PUSH, 5, "multi_push", 2, 0, KS_BF_CONT)                  \
  X(MULTI_GET, 6, "multi_get", 2, 0, KS_BF_CONT)                    \
  X(COUNT, 7, "count", 1, 0, KS_BF_CONT)                            \
  X(LATEST, 8, "latest", 1, 0, KS_BF_CONT)                          \
  X(MAP_NEW, 9, "map_new", 0, KS_BIF_KINDS_B, KS_BF_CONT)           \
  X(MAP_SET, 10, "map_set", 3, 0, KS_BF_CONT)                       \
  X(MAP_GET, 11, "map_get", 2, 0, KS_BF_CONT)                       \
  X(MAP_HAS, 12, "map_has", 2, 0, KS_BF_CONT)                       \
  X(INT_TO_TEXT, 13, "int_to_text", 1, 0, KS_BF_TEXT)               \
  X(VARIANT_TAG, 14, "variant_tag", 1, 0, KS_BF_CONT)               \
  X(ERROR_RECORD, 15, "error_record", 1, 0, KS_BF_CONT)             \
  X(LEN, 16, "len", 1, 0, KS_BF_TEXT)                               \
  X(BYTE_AT, 17, "byte_at", 2, 0, KS_BF_TEXT)                       \
  X(PRINT_ERR, 18, "print_err", 1, 0, KS_BF_TEXT)                   \
  X(STARTS_WITH, 19, "starts_with", 2, 0, KS_BF_TEXT)               \
  X(ENDS_WITH, 20, "ends_with", 2, 0, KS_BF_TEXT)                   \
  X(INDEX_OF, 21, "index_of", 2, 0, KS_BF_TEXT)                     \
  X(LAST_INDEX_OF, 22, "last_index_of", 2, 0, KS_BF_TEXT)           \
  X(SUBSTR, 23, "substr", 3, 0, KS_BF_TEXT)                         \
  X(TRIM, 24, "trim", 1, 0, KS_BF_TEXT)                             \
  X(TO_LOWER, 25, "to_lower", 1, 0, KS_BF_TEXT)                     \
  X(CHAR_OF, 26, "char_of", 1, 0, KS_BF_TEXT)                       \
  X(PARSE_INT, 27, "parse_int", 1, 0, KS_BF_TEXT)                   \
  X(SPLIT, 28, "split", 2, 0, KS_BF_TEXT)                           \
  X(SPLIT_WS, 29, "split_ws", 1, 0, KS_BF_TEXT)                     \
  X(JOIN, 30, "join", 2, 0, KS_BF_TEXT)                             \
  X(SLICE, 31, "slice", 3, 0, KS_BF_CONT)                           \
  X(POP, 32, "pop", 1, 0, KS_BF_CONT)                               \
  X(SHIFT, 33, "shift", 1, 0, KS_BF_CONT)                           \
  X(SORT, 34, "sort", 1, 0, KS_BF_CONT)                             \
  X(REVERSE, 35, "reverse", 1, 0, KS_BF_CONT)                       \
  X(REMOVE, 36, "remove", 2, 0, KS_BF_CONT)                         \
  X(KEY_AT, 37, "key_at", 2, 0, KS_BF_CONT)                         \
  X(VAL_AT, 38, "val_at", 2, 0, KS_BF_CONT)                         \
  X(MULTI_SET, 39, "multi_set", 3, 0, KS_BF_CONT)                   \
  X(FS_EXISTS, 40, "fs.exists", 1, 0, KS_BF_SYS)                    \
  X(FS_LIST, 41, "fs.list", 1, 0, KS_BF_SYS)                        \
  X(FS_STAT, 42, "fs.stat", 2, KS_BIF_RECORD, KS_BF_SYS)            \
  X(FS_READ_ALL, 43, "fs.read_all", 2, 0, KS_BF_SYS)                \
  X(FS_READ_AT, 44, "fs.read_at", 3, 0, KS_BF_SYS)                  \
  X(FS_APPEND, 45, "fs.append", 2, 0, KS_BF_SYS)                    \
  X(TIME_SLEEP, 46, "time.sleep", 1, 0, KS_BF_SYS)                  \
  X(TIME_LOCAL, 47, "time.local", 2, KS_BIF_RECORD, KS_BF_SYS)      \
  X(TIME_ISO, 48, "time.iso", 1, 0, KS_BF_SYS)                      \
  X(ENV_GET, 49, "env.get", 1, 0, KS_BF_SYS)                        \
  X(ENV_STOPPING, 50, "env.stopping", 0, 0, KS_BF_SYS)              \
  X(NET_LISTEN, 51, "net.listen", 2, 0, KS_BF_SYS)                  \
  X(NET_ACCEPT, 52, "net.accept", 1, 0, KS_BF_SYS)                  \
  X(NET_READ, 53, "net.read", 2, 0, KS_BF_SYS)                      \
  X(NET_WRITE, 54, "net.write", 2, 0, KS_BF_SYS)                    \
  X(NET_CLOSE, 55, "net.close", 1, 0, KS_BF_SYS)                    \
  X(PROC_RUN, 56, "proc.run", 3, KS_BIF_RECORD, KS_BF_SYS)          \
  X(JSON_ENCODE, 57, "json.encode", 2, 0, KS_BF_JSON)               \
  X(JSON_DECODE, 58, "json.decode", 2, 0, KS_BF_JSON)               \
  X(MAP_GET_OR_ZERO, 59, "map_get_or_zero", 2, 0, KS_BF_CONT)       \
  X(CLONE_TEXT, 60, "clone_text", 1, 0, KS_BF_TEXT)                 \
  X(DB_INSERT, 61, "db_insert", 1, KS_BIF_ROW_WINDOW, KS_BF_DB)     \
  X(DB_UPDATE, 62, "db_update", 4, 0, KS_BF_DB)                     \
  X(DB_DELETE, 63, "db_delete", 2, 0, KS_BF_DB)                     \
  X(DB_SCAN, 64, "db_scan", 1, 0, KS_BF_DB)                         \
  X(DB_GET, 65, "db_get", 3, 0, KS_BF_DB)                           \
  X(DB_FIND, 66, "db_find", 3, 0, KS_BF_DB)                         \
  X(TEXT_LT, 67, "text_lt", 2, 0, KS_BF_TEXT)                       \
  X(SPAWN, 68, "spawn", 2, 0, KS_BF_ACTOR)                          \
  X(SEND, 69, "send", 2, 0, KS_BF_ACTOR)                            \
  X(FLOAT, 70, "float", 1, 0, KS_BF_NUM)                            \
  X(TRUNC, 71, "trunc", 1, 0, KS_BF_NUM)                            \
  X(PARSE_FLOAT, 72, "parse_float", 1, 0, KS_BF_NUM)                \
  X(FLOAT_TO_TEXT, 73, "float_to_text", 1, 0, KS_BF_NUM)            \
  X(FLOAT_CMP, 74, "float_cmp", 2, 0, KS_BF_NUM)                    \
  X(BYTES_LEN, 75, "bytes_len", 1, 0, KS_BF_BYTES)                  \
  X(BYTES_AT, 76, "bytes_at", 2, 0, KS_BF_BYTES)                    \
  X(BYTES_SLICE, 77, "bytes_slice", 3, 0, KS_BF_BYTES)              \
  X(BYTES_EQ, 78, "bytes_eq", 2, 0, KS_BF_BYTES)                    \
  X(BYTES_CONCAT, 79, "bytes_concat", 2, 0, KS_BF_BYTES)            \
  X(BASE64_ENCODE, 80, "base64_encode", 1, 0, KS_BF_BYTES)          \
  X(BASE64_DECODE, 81, "base64_decode", 1, 0, KS_BF_BYTES)          \
  X(BYTES_OF_TEXT, 82, "bytes_of_text", 1, 0, KS_BF_BYTES)          \
  X(TEXT_OF_BYTES, 83, "text_of_bytes", 1, 0, KS_BF_BYTES)          \
  X(TIME_TICKS, 84, "time.ticks", 0, 0, KS_BF_SYS)                  \
  X(SHA1, 85, "sha1", 1, 0, KS_BF_CRYPTO)                           \
  X(SHA256, 86, "sha256", 1, 0, KS_BF_CRYPTO)                       \
  X(HMAC_SHA256, 87, "hmac_sha256", 2, 0, KS_BF_CRYPTO)             \
  X(CALL, 88, "call", 2, 0, KS_BF_ACTOR)                            \
  X(MAP_TAKE, 90, "map_take", 2, 0, KS_BF_CONT)                     \
  X(NET_READ_DL, 91, "net.read_dl", 3, 0, KS_BF_SYS)                \
  X(NET_ACCEPT_DL, 92, "net.accept_dl", 2, 0, KS_BF_SYS)            \
  X(NET_WRITE_DL, 93, "net.write_dl", 3, 0, KS_BF_SYS)              \
  X(NET_LISTEN_UNIX, 94, "net.listen_unix", 1, 0, KS_BF_SYS)        \
  X(NET_PEER, 95, "net.peer", 1, 0, KS_BF_SYS)

enum builtin_id {
#define KS_X_BI(sym, id, name, regs, flags, family) BI_##sym = id,
  KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
};
enum { KS_BUILTIN_COUNT = 96 };  // ids 0..95; C >= 96 is rejected by the loader

// spawn's second register holds receive's method index, with this bit set
// when the actor's message is a plain value (a union whose variants carry
// no payload: an Int index) rather than an object, which the engine then
// never releases, roots or sends home.
static const uint64_t KS_SPAWN_PLAIN_MESSAGE = (uint64_t)1 << 32;

// Name of builtin id ("fs.stat"), NULL when id is not assigned.
static inline const char* ks_builtin_name(uint32_t id) {
  switch (id) {
#define KS_X_BI(sym, num, name, regs, flags, family) case num: return name;
    KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
  }
  return NULL;
}
// Registers read from B on (0 for unassigned ids and kinds-in-B builtins).
static inline uint32_t ks_builtin_regs(uint32_t id) {
  switch (id) {
#define KS_X_BI(sym, num, name, regs, flags, family) case num: return regs;
    KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
  }
  return 0;
}
static inline uint32_t ks_builtin_flags(uint32_t id) {
  switch (id) {
#define KS_X_BI(sym, num, name, regs, flags, family) case num: return flags;
    KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
  }
  return 0;
}
// Family of builtin id (KS_BF_*), KS_BF_COUNT when id is not assigned.
static inline uint32_t ks_builtin_family(uint32_t id) {
  switch (id) {
#define KS_X_BI(sym, num, name, regs, flags, family) case num: return family;
    KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
  }
  return KS_BF_COUNT;
}

// ---------------------------------------------------------------------------
// trap_code: the code of a run-time error and the `code` of the Error record
// a catch receives. TRAP can raise any 16-bit code.
enum trap_code {
  TRAP_ARITH = 1,         // integer division by zero or overflow
  TRAP_BORROW = 2,        // a run-time borrow conflict
  TRAP_LIMIT = 3,         // frame, register, call-window or catch-region limit
  TRAP_OOM = 4,           // out of memory or a length overflow
  TRAP_DB = 5,            // a table-store error, and DB_STUB
  TRAP_TYPE = 6,          // a nil, type or range error of an operation or builtin
  TRAP_MISSING_KEY = 7,   // a missing map key
  TRAP_BAD_CALL = 8,      // an unknown builtin, no such method, a bad call arity
  TRAP_IO = 9,            // an operating-system or I/O error, a log commit failure
  TRAP_UNIQUE = 10,       // a unique index violation
  TRAP_RESTRICT = 11,     // a row that is still referenced
  TRAP_SHIFT = 12,        // a shift count outside 0..63
  TRAP_ACTOR = 13,        // a full actor mailbox, or an actor that died during a call
};

// ---------------------------------------------------------------------------
// Single-executable trailer: the last 20 bytes of a ksvm executable that
// carries an image: u64 payload_offset (where the image starts = size of the
// ksvm part), u64 payload_length, then the bytes "KBT1".
#define KS_TRAILER_MAGIC "KBT1"
static const uint32_t KS_TRAILER_MAGIC_U32 = 0x3154424Bu;  // "KBT1" as a little-endian u32
enum { KS_TRAILER_SIZE = 20 };

typedef struct trailer {
  uint64_t payload_offset;
  uint64_t payload_length;
} trailer;

static inline void ks_trailer_encode(uint8_t out[KS_TRAILER_SIZE], uint64_t payload_offset,
                                     uint64_t payload_length) {
  ks_wr_u64(out, payload_offset);
  ks_wr_u64(out + 8, payload_length);
  memcpy(out + 16, KS_TRAILER_MAGIC, 4);
}
// What the last 20 bytes of a file say. NONE: no trailer (shorter than 20
// bytes or no magic); the others carry the magic.
enum ks_trailer_status {
  KS_TRAILER_NONE = 0,
  KS_TRAILER_OK = 1,
  KS_TRAILER_BAD_OFFSET = 2,  // payload_offset, read as a signed 64-bit value, outside 0..file_size-20
  KS_TRAILER_BAD_LENGTH = 3,  // payload_length != file_size - payload_offset - 20
};

// Checks the last 20 bytes `tail` of a file of file_size bytes, offset
// first, then length. Fills *t only when the result is KS_TRAILER_OK.
static inline int ks_trailer_decode(const uint8_t* tail, uint64_t file_size, trailer* t) {
  if (file_size < KS_TRAILER_SIZE) return KS_TRAILER_NONE;
  if (ks_rd_u32(tail + 16) != KS_TRAILER_MAGIC_U32) return KS_TRAILER_NONE;
  int64_t off = ks_rd_i64(tail);
  uint64_t len = ks_rd_u64(tail + 8);
  if (off < 0 || (uint64_t)off > file_size - KS_TRAILER_SIZE) return KS_TRAILER_BAD_OFFSET;
  if (len != file_size - (uint64_t)off - KS_TRAILER_SIZE) return KS_TRAILER_BAD_LENGTH;
  t->payload_offset = (uint64_t)off;
  t->payload_length = len;
  return KS_TRAILER_OK;
}

#endif
