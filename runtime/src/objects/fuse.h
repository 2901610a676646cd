// fuse.h — Superinstructions: after the loader has verified a module, a pass
// over each method marks the first word of a few frequent instruction runs
// (a constant load feeding a compare and its branch, a compare and its
// branch, the DIV-MUL-SUB of a remainder, checked once at load time when the
// divisor is a constant that cannot trap, a division by a power of two, a
// few builtins with an inline fast path) with an internal opcode, so the interpreter runs the whole run in one
// dispatch. Only the opcode byte of the first word changes: every word keeps
// its operands, the handler reads them from the words themselves and performs
// exactly the run's effects (each register write included), and the later
// words keep their own opcodes, so a jump into the middle of a run, the pcs
// of the line and drop tables and every trap stay as they were. The internal
// opcodes never appear in an image: the loader rejects them there, and the
// disassembler reads images, not loaded code.
//
// One exception to "only the opcode byte": a compare chain, the runs
// LOADK u, k; EQ t, s, u; JZ t of a switch over Int values or variant tags,
// each run branching to the next, becomes one table lookup (vm_switch); its
// first word's Bx then names the table, which holds what that word's
// constant meant. The effects stay those of the chain: on a match u holds
// the matched constant (the subject's value) and t is 1; on no match u
// holds the last run's constant and t is 0.
//
// A run may also be chained to the run right after it: when the pair of
// their opcodes is one of a few (the _THEN_ opcodes), the first run's word
// is marked with the pair's opcode, whose handler performs the first run and
// then goes on into the second run's handler without a dispatch. The second
// run keeps its own mark, so a jump to it runs it alone.
//
// One word alone changes too: a SETF of a field that needs neither a
// barrier nor a copy, on the register a NEW of the same straight-line run
// wrote, becomes F_SETF_NEW, a plain store. The NEW's class fixes the field's
// kind and range, and the instance is neither nil nor freed in between: no
// word of the run but the NEW is a jump target, and every other word is one
// that can neither write that register nor free an object (see fresh_stores).
//
// The same pass works out each method's zero_mask (loader.h): a call clears
// only the registers its code may read before writing them, or that a drop
// mask names, since unwinding and the collector read those at any pc. Every
// other register is written before anything reads it, so what the frame
// found there is never seen.
#pragma once
#include <stdint.h>

#include "ks_image.h"
#include "loader.h"

// X(name, number): the internal opcodes, after every image opcode.
#define KS_FUSED_OPS(X)                                                 \
  X(F_LTJ, 128)        /* LT t, b, c; JZ t */                           \
  X(F_LEJ, 129)        /* LE; JZ */                                     \
  X(F_EQJ, 130)        /* EQ; JZ */                                     \
  X(F_MOD, 131)        /* DIV x, a, b; MUL; SUB (a remainder) */        \
  X(F_K_LTJ, 132)      /* LOADK; LT; JZ */                              \
  X(F_K_LEJ, 133)      /* LOADK; LE; JZ */                              \
  X(F_K_EQJ, 134)      /* LOADK; EQ; JZ */                              \
  X(F_K_ADD, 135)      /* LOADK; ADD */                                 \
  X(F_K_SUB, 136)      /* LOADK; SUB */                                 \
  X(F_K_MUL, 137)      /* LOADK; MUL */                                 \
  X(F_K_ADDJ, 138)     /* LOADK; ADD; JMP */                            \
  X(F_K_MOD, 139)      /* LOADK; DIV; MUL; SUB */                       \
  X(F_MULTI_GET, 140)  /* BUILTIN multi_get, inline when in range */    \
  X(F_COUNT, 141)      /* BUILTIN count, inline on a multi or map */    \
  X(F_VARIANT_TAG, 142) /* BUILTIN variant_tag, inline on an instance */ \
  X(F_MULTI_PUSH, 143) /* BUILTIN multi_push, inline with room and no copy */ \
  X(F_SWITCH, 144)     /* a chain of LOADK; EQ; JZ over one subject, by table */ \
  X(F_MULTI_SET, 145)  /* BUILTIN multi_set, inline in range on Int or Float items */ \
  X(F_NEJ, 146)        /* NE; JZ */                                     \
  X(F_K_NEJ, 147)      /* LOADK; NE; JZ */                              \
  X(F_FLTJ, 148)       /* FLT; JZ */                                    \
  X(F_FLEJ, 149)       /* FLE; JZ */                                    \
  X(F_FEQJ, 150)       /* FEQ; JZ */                                    \
  X(F_FNEJ, 151)       /* FNE; JZ */                                    \
  X(F_K_SUBJ, 152)     /* LOADK; SUB; JMP */                            \
  X(F_FLOAT, 153)      /* BUILTIN float, inline */                      \
  X(F_TRUNC, 154)      /* BUILTIN trunc, inline when the value fits */  \
  X(F_GETE2, 155)      /* GETE; GETE */                                 \
  X(F_GETE_SETE, 156)  /* GETE; SETE */                                 \
  X(F_SETE2, 157)      /* SETE; SETE */                                 \
  X(F_MOVE2, 158)      /* MOVE; MOVE */                                 \
  X(F_MOVE_CALL, 159)  /* MOVE; CALL */                                 \
  X(F_FMUL_FADD, 160)  /* FMUL; FADD */                                 \
  X(F_FADD_FMUL, 161)  /* FADD; FMUL */                                 \
  X(F_FMUL_FMUL, 162)  /* FMUL; FMUL */                                 \
  X(F_FMUL_FSUB, 163)  /* FMUL; FSUB */                                 \
  X(F_FDIV_FADD, 164)  /* FDIV; FADD */                                 \
  X(F_K_GETE, 165)     /* LOADK; GETE (a constant index) */             \
  X(F_K_DIVP2, 166)    /* LOADK 2^s; DIV (a shift) */                   \
  X(F_LOADK2, 167)     /* LOADK; LOADK */                               \
  X(F_K_ADDJ_LTJ, 168) /* LOADK; ADD; JMP back to LT; JZ */             \
  X(F_K_SUBJ_LTJ, 169) /* LOADK; SUB; JMP back to LT; JZ */             \
  X(F_GETE2_SETE2, 170) /* GETE; GETE; SETE; SETE */                    \
  X(F_MOVE2_CALL, 171) /* MOVE; MOVE; CALL (two arguments) */          \
  X(F_K_ADD_CALL, 172) /* LOADK; ADD; CALL */                           \
  X(F_K_SUB_CALL, 173) /* LOADK; SUB; CALL */                           \
  X(F_ADD_RET, 174)    /* ADD a; RET a */                               \
  X(F_SWAP, 175)       /* GETE; GETE; SETE; SETE on one multi */        \
  X(F_ACTOR_CALL, 176) /* BUILTIN call, entered at once when it runs as a direct call */ \
  X(F_FIELD_ADDK, 177) /* GETF; LOADK; ADD; SETF (a field stepped up by a constant) */ \
  X(F_FIELD_SUBK, 178) /* GETF; LOADK; SUB; SETF */                     \
  X(F_K_ADD_RET, 179)  /* LOADK; ADD a; RET a */                       \
  X(F_MAP_HAS, 180)    /* BUILTIN map_has, inline on a map */           \
  X(F_MAP_GET, 181)    /* BUILTIN map_get, inline when the key is there */ \
  X(F_MAP_SET, 182)    /* BUILTIN map_set, inline on the key found last of an Int or Float map */ \
  X(F_MULTI_PUSH_TAKE, 183) /* BUILTIN multi_push; DROP of the pushed Text: the Text itself goes in */ \
  X(F_SETF_NEW, 184)   /* SETF of a plain field of the instance a NEW just made */ \
  X(F_K_ADDJ_K_LTJ, 185) /* LOADK; ADD; JMP back to LOADK; LT; JZ */     \
  X(F_K_SUBJ_K_LTJ, 186) /* LOADK; SUB; JMP back to LOADK; LT; JZ */    \
  X(F_K_MODC, 187)     /* LOADK k; DIV; MUL; SUB, k an Int other than 0 and -1: nothing traps */ \
  X(F_SWAP_SAME, 188)  /* F_SWAP whose stores go to the two indices just read */ \
  X(F_MOVE_THEN_K_ADDJ_K_LTJ, 189) /* MOVE, then the F_K_ADDJ_K_LTJ run after it */ \
  X(F_MOVE_THEN_K_ADDJ_LTJ, 190)   /* MOVE, then F_K_ADDJ_LTJ */           \
  X(F_ADD_THEN_K_ADDJ_K_LTJ, 191)  /* ADD, then F_K_ADDJ_K_LTJ */          \
  X(F_ADD_THEN_K_ADDJ_LTJ, 192)    /* ADD, then F_K_ADDJ_LTJ */            \
  X(F_K_ADD_THEN_K_SUBJ_LTJ, 193)  /* LOADK; ADD, then F_K_SUBJ_LTJ */     \
  X(F_K_ADD_THEN_K_ADDJ_LTJ, 194)  /* LOADK; ADD, then F_K_ADDJ_LTJ */     \
  X(F_MOVE_THEN_NEW, 195)          /* MOVE, then NEW */                    \
  X(F_LOADK_THEN_FDIV_FADD, 196)   /* LOADK, then F_FDIV_FADD */           \
  X(F_LOADK_THEN_FMUL_FADD, 197)   /* LOADK, then F_FMUL_FADD */           \
  X(F_FMUL_THEN_FLTJ, 198)         /* FMUL, then F_FLTJ */                 \
  X(F_FMUL_THEN_FLEJ, 199)         /* FMUL, then F_FLEJ */                 \
  X(F_FADD_THEN_FLTJ, 200)         /* FADD, then F_FLTJ */                 \
  X(F_FADD_THEN_FLEJ, 201)         /* FADD, then F_FLEJ */          \
  X(F_ADD_THEN_LOADK, 202)         /* ADD, then LOADK */            \
  X(F_K_ADD_THEN_MUL, 203)         /* LOADK; ADD, then MUL */       \
  X(F_K_DIVP2_THEN_ADD, 204)       /* LOADK 2^s; DIV, then ADD */   \
  X(F_K_ADD_THEN_FLOAT, 205)       /* LOADK; ADD, then F_FLOAT */   \
  X(F_GETE_THEN_FMUL_FADD, 206)    /* GETE, then F_FMUL_FADD */     \
  X(F_FDIV_THEN_RET, 207)          /* FDIV, then RET */             \
  X(F_FMUL_THEN_RET, 208)          /* FMUL, then RET */             \
  X(F_FADD_THEN_RET, 209)          /* FADD, then RET */             \
  X(F_K_FDIVL, 210)                /* LOADK u; FDIV d, u, x (the constant divided) */ \
  X(F_K_FDIVL_THEN_RET, 211)       /* F_K_FDIVL, then RET */

enum ks_fused_opcode {
#define KS_X_FENUM(name, num) OP_##name = num,
  KS_FUSED_OPS(KS_X_FENUM)
#undef KS_X_FENUM
};
static_assert((int)KS_OP_LAST < (int)OP_F_LTJ, "internal opcodes must follow the image's");

// Sets mt's zero_mask, marks the runs of its verified code (see above) and
// builds its switch tables; runs once per method. 0, or -1 when memory runs
// out.
int ks_fuse_method(const vm_module* m, vm_method* mt);
