// fuse.cpp — The superinstruction pass over verified code (see fuse.h).
#include "fuse.h"

namespace {

constexpr uint32_t NONE = 0xFFFFFFFFu;

// The opcode of word i, NONE past the end.
uint32_t op_at(const vm_method* mt, uint32_t i) { return i < mt->code_len ? KS_OP(mt->code[i]) : NONE; }

// Internal opcode of a compare and branch pair, or NONE.
uint32_t cmp_jump(uint32_t cmp) {
  switch (cmp) {
    case OP_LT: return OP_F_LTJ;
    case OP_LE: return OP_F_LEJ;
    case OP_EQ: return OP_F_EQJ;
  }
  return NONE;
}

void mark(vm_method* mt, uint32_t i, uint32_t op) { mt->code[i] = (mt->code[i] & ~(uint32_t)0xFF) | op; }

uint32_t A(uint32_t w) { return KS_A(w); }
uint32_t B(uint32_t w) { return KS_B(w); }
uint32_t C(uint32_t w) { return KS_C(w); }

// The handlers keep intermediate values in machine registers, so each run
// is marked only when its words use the registers in the shape that allows
// it: the branch tests the compare's result; a loaded constant is the next
// instruction's right operand and not its left one; a remainder is
// DIV x, a, b; MUL x, x, b; SUB d, a, x with x neither a nor b.
bool branches_on(uint32_t cmp, uint32_t jz) { return A(jz) == A(cmp); }
bool takes_k(uint32_t loadk, uint32_t w) { return C(w) == A(loadk) && B(w) != A(loadk); }
bool remainder(const vm_method* mt, uint32_t i) {
  if (op_at(mt, i) != OP_DIV || op_at(mt, i + 1) != OP_MUL || op_at(mt, i + 2) != OP_SUB) return false;
  const uint32_t d = mt->code[i], m = mt->code[i + 1], s = mt->code[i + 2];
  return A(d) != B(d) && A(d) != C(d) && A(m) == A(d) && B(m) == A(d) && C(m) == C(d) && B(s) == B(d) &&
         C(s) == A(d);
}

// Marks the run starting at word i, if any, and returns its length (1 when
// the word starts no run).
uint32_t fuse_at(vm_method* mt, uint32_t i) {
  const uint32_t* c = mt->code;
  const uint32_t op = op_at(mt, i), n1 = op_at(mt, i + 1), n2 = op_at(mt, i + 2);
  switch (op) {
    case OP_LT:
    case OP_LE:
    case OP_EQ:
      if (n1 != OP_JZ || !branches_on(c[i], c[i + 1])) return 1;
      mark(mt, i, cmp_jump(op));
      return 2;
    case OP_DIV:
      if (!remainder(mt, i)) return 1;
      mark(mt, i, OP_F_MOD);
      return 3;
    case OP_BUILTIN:
      switch (KS_C(c[i])) {
        case BI_MULTI_GET: mark(mt, i, OP_F_MULTI_GET); break;
        case BI_COUNT: mark(mt, i, OP_F_COUNT); break;
        case BI_VARIANT_TAG: mark(mt, i, OP_F_VARIANT_TAG); break;
      }
      return 1;
    case OP_LOADK:
      break;
    default:
      return 1;
  }
  // A constant load feeding the next instruction.
  if (n1 == NONE || !takes_k(c[i], c[i + 1])) return 1;
  switch (n1) {
    case OP_LT:
    case OP_LE:
    case OP_EQ:
      if (n2 != OP_JZ || !branches_on(c[i + 1], c[i + 2])) return 1;
      mark(mt, i, n1 == OP_LT ? OP_F_K_LTJ : n1 == OP_LE ? OP_F_K_LEJ : OP_F_K_EQJ);
      return 3;
    case OP_ADD:
      if (n2 == OP_JMP) {
        mark(mt, i, OP_F_K_ADDJ);
        return 3;
      }
      mark(mt, i, OP_F_K_ADD);
      return 2;
    case OP_SUB:
      mark(mt, i, OP_F_K_SUB);
      return 2;
    case OP_MUL:
      mark(mt, i, OP_F_K_MUL);
      return 2;
    case OP_DIV:
      if (!remainder(mt, i + 1)) return 1;
      mark(mt, i, OP_F_K_MOD);
      return 4;
  }
  return 1;
}

}  // namespace

void ks_fuse_method(vm_method* mt) {
  for (uint32_t i = 0; i < mt->code_len;) i += fuse_at(mt, i);
}
