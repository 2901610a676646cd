// fuse.cpp — The superinstruction pass over verified code (see fuse.h).
#include "fuse.h"

#include <stdlib.h>

#include "obj.h"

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
    case OP_NE: return OP_F_NEJ;
    case OP_FLT: return OP_F_FLTJ;
    case OP_FLE: return OP_F_FLEJ;
    case OP_FEQ: return OP_F_FEQJ;
    case OP_FNE: return OP_F_FNEJ;
  }
  return NONE;
}

// Internal opcode of two float operations in a row, or NONE.
uint32_t float_pair(uint32_t first, uint32_t second) {
  switch (first << 8 | second) {
    case OP_FMUL << 8 | OP_FADD: return OP_F_FMUL_FADD;
    case OP_FADD << 8 | OP_FMUL: return OP_F_FADD_FMUL;
    case OP_FMUL << 8 | OP_FMUL: return OP_F_FMUL_FMUL;
    case OP_FMUL << 8 | OP_FSUB: return OP_F_FMUL_FSUB;
    case OP_FDIV << 8 | OP_FADD: return OP_F_FDIV_FADD;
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
// instruction's right operand and not its left one (a Float dividend: its
// left one and not its right one); a remainder is
// DIV x, a, b; MUL x, x, b; SUB d, a, x with x neither a nor b.
bool branches_on(uint32_t cmp, uint32_t jz) { return A(jz) == A(cmp); }
bool takes_k(uint32_t loadk, uint32_t w) { return C(w) == A(loadk) && B(w) != A(loadk); }
bool remainder(const vm_method* mt, uint32_t i) {
  if (op_at(mt, i) != OP_DIV || op_at(mt, i + 1) != OP_MUL || op_at(mt, i + 2) != OP_SUB) return false;
  const uint32_t d = mt->code[i], m = mt->code[i + 1], s = mt->code[i + 2];
  return A(d) != B(d) && A(d) != C(d) && A(m) == A(d) && B(m) == A(d) && C(m) == C(d) && B(s) == B(d) &&
         C(s) == A(d);
}

// Whether GETE; GETE; SETE; SETE at word i all name one container register,
// which neither GETE writes.
bool one_multi(const vm_method* mt, uint32_t i) {
  const uint32_t* w = mt->code + i;
  const uint32_t m = B(w[0]);
  return B(w[1]) == m && A(w[2]) == m && A(w[3]) == m && A(w[0]) != m && A(w[1]) != m;
}

// Whether the stores of the swap at word i (one_multi) go to the indices
// the reads took, in the same registers, which neither read overwrites: the
// reads' range checks then stand for the stores'.
bool same_indices(const vm_method* mt, uint32_t i) {
  const uint32_t* w = mt->code + i;
  const uint32_t x = C(w[0]), y = C(w[1]);
  return B(w[2]) == x && B(w[3]) == y && A(w[0]) != x && A(w[0]) != y && A(w[1]) != x && A(w[1]) != y;
}

// Whether word i starts GETF t, o, f; LOADK u, k; ADD or SUB d, t, u;
// SETF o, f, d: a field of o stepped by a constant, with o written by none of
// the words and u not t.
bool field_step(const vm_method* mt, uint32_t i) {
  const uint32_t n2 = op_at(mt, i + 2);
  if (op_at(mt, i) != OP_GETF || op_at(mt, i + 1) != OP_LOADK || (n2 != OP_ADD && n2 != OP_SUB) ||
      op_at(mt, i + 3) != OP_SETF)
    return false;
  const uint32_t g = mt->code[i], k = mt->code[i + 1], a = mt->code[i + 2], s = mt->code[i + 3];
  const uint32_t t = A(g), o = B(g), u = A(k), d = A(a);
  return B(a) == t && C(a) == u && A(s) == o && B(s) == C(g) && C(s) == d && t != o && u != o && d != o && u != t;
}

// ---- compare chains ----

// Whether word i starts LOADK u, k; EQ t, s, u; JZ t with u, t and s
// distinct, k an Int constant, and a forward branch.
bool chain_run(const vm_module* m, const vm_method* mt, uint32_t i) {
  if (op_at(mt, i) != OP_LOADK || op_at(mt, i + 1) != OP_EQ || op_at(mt, i + 2) != OP_JZ) return false;
  const uint32_t k = mt->code[i], e = mt->code[i + 1], j = mt->code[i + 2];
  const uint32_t u = A(k), t = A(e), s = B(e);
  return C(e) == u && A(j) == t && u != t && u != s && t != s && m->consts[KS_BX(k)].tag == CONST_INT &&
         KS_SBX(j) >= 0;
}

// Same registers as the run at i0.
bool same_run(const vm_method* mt, uint32_t i0, uint32_t i) {
  return A(mt->code[i]) == A(mt->code[i0]) && mt->code[i + 1] >> 8 == mt->code[i0 + 1] >> 8 &&
         A(mt->code[i + 2]) == A(mt->code[i0 + 2]);
}

constexpr uint32_t CHAIN_MIN = 4;        // runs worth a table
constexpr uint32_t SPAN_PER_RUN = 4;     // density: table entries per run at most
constexpr uint32_t MAX_SWITCHES = 65535; // the table index lives in Bx, the count in 16 bits

// When a chain of at least CHAIN_MIN runs over one subject starts at i,
// adds its table to mt and marks i F_SWITCH (Bx becomes the table's index;
// the handler reads the subject and the registers from the EQ word, which
// keeps its own opcode and operands, as do all later words). Returns -1
// when memory runs out, else 0.
int fuse_chain(const vm_module* m, vm_method* mt, uint32_t i0) {
  if (!chain_run(m, mt, i0) || mt->switch_count >= MAX_SWITCHES) return 0;
  uint32_t runs = 0, p = i0, last = i0;
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (;;) {
    int64_t v = (int64_t)m->consts[KS_BX(mt->code[p])].value;
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
    runs++;
    last = p;
    uint32_t next = (uint32_t)ks_jump_target(mt->code[p + 2], p + 2);
    if (next <= p + 2 || !chain_run(m, mt, next) || !same_run(mt, i0, next)) break;
    p = next;
  }
  if (runs < CHAIN_MIN || (uint64_t)hi - (uint64_t)lo >= (uint64_t)runs * SPAN_PER_RUN) return 0;
  vm_switch sw{};
  sw.lo = lo;
  sw.span = (uint32_t)((uint64_t)hi - (uint64_t)lo) + 1;
  sw.miss_pc = (uint32_t)ks_jump_target(mt->code[last + 2], last + 2);
  sw.miss_k = KS_BX(mt->code[last]);
  sw.target = (uint32_t*)ks_sys_malloc((size_t)sw.span * sizeof(uint32_t));
  if (!sw.target) return -1;
  for (uint32_t k = 0; k < sw.span; k++) sw.target[k] = KS_SWITCH_NO_MATCH;
  for (uint32_t q = i0;; q = (uint32_t)ks_jump_target(mt->code[q + 2], q + 2)) {
    uint32_t k = (uint32_t)((uint64_t)m->consts[KS_BX(mt->code[q])].value - (uint64_t)lo);
    if (sw.target[k] == KS_SWITCH_NO_MATCH) sw.target[k] = q + 3;  // the first run that matches wins
    // The later runs stay plain runs, and start no chain of their own.
    if (q != i0) mark(mt, q, OP_F_K_EQJ);
    if (q == last) break;
  }
  vm_switch* t = (vm_switch*)ks_sys_realloc(mt->switches, (size_t)(mt->switch_count + 1) * sizeof(vm_switch));
  if (!t) {
    free(sw.target);
    return -1;
  }
  mt->switches = t;
  mt->switches[mt->switch_count] = sw;
  mt->code[i0] = (mt->code[i0] & 0xFF00u) | OP_F_SWITCH | (uint32_t)mt->switch_count << 16;
  mt->switch_count++;
  return 0;
}

// The Int constant a LOADK word loads, or false when it loads another kind.
bool int_const(const vm_module* m, uint32_t loadk, int64_t* v) {
  if (KS_BX(loadk) >= m->const_count || m->consts[KS_BX(loadk)].tag != CONST_INT) return false;
  *v = (int64_t)m->consts[KS_BX(loadk)].value;
  return true;
}

// A divisor the division may take with no check: 2^s for s in 0..62 (the
// quotient is then a shift, rounded toward zero as DIV rounds).
bool power_of_two(const vm_module* m, uint32_t loadk) {
  int64_t v;
  return int_const(m, loadk, &v) && v > 0 && (v & (v - 1)) == 0;
}

// Whether the JMP at word j goes back to LT t, x, y; JZ t. The LT word may
// already be marked as the first of its pair; either way its operands are
// its own.
bool back_to_test(const vm_method* mt, uint32_t j) {
  const int64_t to = ks_jump_target(mt->code[j], j);
  if (KS_SBX(mt->code[j]) >= 0 || to < 0 || (uint64_t)to + 1 >= mt->code_len) return false;
  const uint32_t t = (uint32_t)to, op = op_at(mt, t);
  return (op == OP_LT || op == OP_F_LTJ) && op_at(mt, t + 1) == OP_JZ && branches_on(mt->code[t], mt->code[t + 1]);
}

// Whether the JMP at word j goes back to LOADK u, k; LT t, x, u; JZ t, a
// test against a constant (its first word may already be marked).
bool back_to_k_test(const vm_method* mt, uint32_t j) {
  const int64_t to = ks_jump_target(mt->code[j], j);
  if (KS_SBX(mt->code[j]) >= 0 || to < 0 || (uint64_t)to + 2 >= mt->code_len) return false;
  const uint32_t t = (uint32_t)to, op = op_at(mt, t);
  const uint32_t* c = mt->code;
  return (op == OP_LOADK || op == OP_F_K_LTJ) && op_at(mt, t + 1) == OP_LT && op_at(mt, t + 2) == OP_JZ &&
         takes_k(c[t], c[t + 1]) && branches_on(c[t + 1], c[t + 2]);
}

// The run a constant load at word i starts, as the internal opcode of its
// first word and its length in *len; NONE (and 1) when it starts none.
uint32_t loadk_run(const vm_module* m, const vm_method* mt, uint32_t i, uint32_t* len) {
  const uint32_t* c = mt->code;
  const uint32_t n1 = op_at(mt, i + 1), n2 = op_at(mt, i + 2);
  *len = 1;
  if (n1 == OP_FDIV && B(c[i + 1]) == A(c[i]) && C(c[i + 1]) != A(c[i])) {
    *len = 2;
    return OP_F_K_FDIVL;
  }
  if (n1 == NONE || !takes_k(c[i], c[i + 1])) return NONE;
  switch (n1) {
    case OP_LT:
    case OP_LE:
    case OP_EQ:
    case OP_NE:
      if (n2 != OP_JZ || !branches_on(c[i + 1], c[i + 2])) return NONE;
      *len = 3;
      return n1 == OP_LT ? OP_F_K_LTJ : n1 == OP_LE ? OP_F_K_LEJ : n1 == OP_EQ ? OP_F_K_EQJ : OP_F_K_NEJ;
    case OP_ADD:
      *len = n2 == OP_JMP || n2 == OP_CALL || n2 == OP_RET ? 3 : 2;
      if (n2 == OP_CALL) return OP_F_K_ADD_CALL;
      if (n2 == OP_RET) {
        if (A(c[i + 2]) == A(c[i + 1])) return OP_F_K_ADD_RET;
        *len = 2;
        return OP_F_K_ADD;
      }
      if (n2 != OP_JMP) return OP_F_K_ADD;
      if (back_to_k_test(mt, i + 2)) return OP_F_K_ADDJ_K_LTJ;
      return back_to_test(mt, i + 2) ? OP_F_K_ADDJ_LTJ : OP_F_K_ADDJ;
    case OP_SUB:
      *len = n2 == OP_JMP || n2 == OP_CALL ? 3 : 2;
      if (n2 == OP_CALL) return OP_F_K_SUB_CALL;
      if (n2 != OP_JMP) return OP_F_K_SUB;
      if (back_to_k_test(mt, i + 2)) return OP_F_K_SUBJ_K_LTJ;
      return back_to_test(mt, i + 2) ? OP_F_K_SUBJ_LTJ : OP_F_K_SUBJ;
    case OP_MUL:
      *len = 2;
      return OP_F_K_MUL;
    case OP_DIV:
      if (remainder(mt, i + 1)) {
        *len = 4;
        int64_t v;
        return int_const(m, c[i], &v) && v != 0 && v != -1 ? OP_F_K_MODC : OP_F_K_MOD;
      }
      if (!power_of_two(m, c[i])) return NONE;
      *len = 2;
      return OP_F_K_DIVP2;
    case OP_GETE:
      *len = 2;
      return OP_F_K_GETE;
  }
  return NONE;
}

// Marks the run starting at word i, if any, and returns its length (1 when
// the word starts no run).
uint32_t fuse_at(const vm_module* m, vm_method* mt, uint32_t i) {
  const uint32_t* c = mt->code;
  const uint32_t op = op_at(mt, i), n1 = op_at(mt, i + 1);
  switch (op) {
    case OP_LT:
    case OP_LE:
    case OP_EQ:
    case OP_NE:
    case OP_FLT:
    case OP_FLE:
    case OP_FEQ:
    case OP_FNE:
      if (n1 != OP_JZ || !branches_on(c[i], c[i + 1])) return 1;
      mark(mt, i, cmp_jump(op));
      return 2;
    case OP_ADD:
      if (n1 != OP_RET || A(c[i + 1]) != A(c[i])) return 1;
      mark(mt, i, OP_F_ADD_RET);
      return 2;
    case OP_GETF:
      if (!field_step(mt, i)) return 1;
      mark(mt, i, op_at(mt, i + 2) == OP_ADD ? OP_F_FIELD_ADDK : OP_F_FIELD_SUBK);
      return 4;
    case OP_GETE:
      if (n1 == OP_GETE && op_at(mt, i + 2) == OP_SETE && op_at(mt, i + 3) == OP_SETE) {
        mark(mt, i, !one_multi(mt, i) ? OP_F_GETE2_SETE2 : same_indices(mt, i) ? OP_F_SWAP_SAME : OP_F_SWAP);
        return 4;
      }
      if (n1 != OP_GETE && n1 != OP_SETE) return 1;
      mark(mt, i, n1 == OP_GETE ? OP_F_GETE2 : OP_F_GETE_SETE);
      return 2;
    case OP_SETE:
      if (n1 != OP_SETE) return 1;
      mark(mt, i, OP_F_SETE2);
      return 2;
    case OP_MOVE:
      if (n1 == OP_MOVE && op_at(mt, i + 2) == OP_CALL) {
        mark(mt, i, OP_F_MOVE2_CALL);
        return 3;
      }
      if (n1 != OP_MOVE && n1 != OP_CALL) return 1;
      mark(mt, i, n1 == OP_MOVE ? OP_F_MOVE2 : OP_F_MOVE_CALL);
      return 2;
    case OP_FMUL:
    case OP_FADD:
    case OP_FDIV: {
      const uint32_t f = float_pair(op, n1);
      if (f == NONE) return 1;
      mark(mt, i, f);
      return 2;
    }
    case OP_DIV:
      if (!remainder(mt, i)) return 1;
      mark(mt, i, OP_F_MOD);
      return 3;
    case OP_BUILTIN:
      switch (KS_C(c[i])) {
        case BI_MULTI_GET: mark(mt, i, OP_F_MULTI_GET); break;
        case BI_MULTI_PUSH:
          // The pushed value dropped right after (a fresh Text): the copy
          // the push makes and the drop of the original are one move.
          if (n1 == OP_DROP && A(c[i + 1]) == B(c[i]) + 1 && A(c[i]) != A(c[i + 1])) {
            mark(mt, i, OP_F_MULTI_PUSH_TAKE);
            return 2;
          }
          mark(mt, i, OP_F_MULTI_PUSH);
          break;
        case BI_MULTI_SET: mark(mt, i, OP_F_MULTI_SET); break;
        case BI_COUNT: mark(mt, i, OP_F_COUNT); break;
        case BI_VARIANT_TAG: mark(mt, i, OP_F_VARIANT_TAG); break;
        case BI_FLOAT: mark(mt, i, OP_F_FLOAT); break;
        case BI_TRUNC: mark(mt, i, OP_F_TRUNC); break;
        case BI_CALL: mark(mt, i, OP_F_ACTOR_CALL); break;
        case BI_MAP_HAS: mark(mt, i, OP_F_MAP_HAS); break;
        case BI_MAP_GET: mark(mt, i, OP_F_MAP_GET); break;
        case BI_MAP_SET: mark(mt, i, OP_F_MAP_SET); break;
      }
      return 1;
    case OP_LOADK: {
      uint32_t len, len2;
      const uint32_t f = loadk_run(m, mt, i, &len);
      if (f != NONE) {
        mark(mt, i, f);
        return len;
      }
      // Two loads in a row, the second starting no run of its own.
      if (n1 != OP_LOADK || loadk_run(m, mt, i + 1, &len2) != NONE) return 1;
      mark(mt, i, OP_F_LOADK2);
      return 2;
    }
  }
  return 1;
}

// ---- chained runs ----

// The opcode of a run marked `first` chained to the run marked `then` right
// after it (fuse.h), or NONE.
uint32_t chained(uint32_t first, uint32_t then) {
  static const struct {
    uint8_t first, then, pair;
  } pairs[] = {
      {OP_MOVE, OP_F_K_ADDJ_K_LTJ, OP_F_MOVE_THEN_K_ADDJ_K_LTJ},
      {OP_MOVE, OP_F_K_ADDJ_LTJ, OP_F_MOVE_THEN_K_ADDJ_LTJ},
      {OP_ADD, OP_F_K_ADDJ_K_LTJ, OP_F_ADD_THEN_K_ADDJ_K_LTJ},
      {OP_ADD, OP_F_K_ADDJ_LTJ, OP_F_ADD_THEN_K_ADDJ_LTJ},
      {OP_F_K_ADD, OP_F_K_SUBJ_LTJ, OP_F_K_ADD_THEN_K_SUBJ_LTJ},
      {OP_F_K_ADD, OP_F_K_ADDJ_LTJ, OP_F_K_ADD_THEN_K_ADDJ_LTJ},
      {OP_MOVE, OP_NEW, OP_F_MOVE_THEN_NEW},
      {OP_LOADK, OP_F_FDIV_FADD, OP_F_LOADK_THEN_FDIV_FADD},
      {OP_LOADK, OP_F_FMUL_FADD, OP_F_LOADK_THEN_FMUL_FADD},
      {OP_FMUL, OP_F_FLTJ, OP_F_FMUL_THEN_FLTJ},
      {OP_FMUL, OP_F_FLEJ, OP_F_FMUL_THEN_FLEJ},
      {OP_FADD, OP_F_FLTJ, OP_F_FADD_THEN_FLTJ},
      {OP_FADD, OP_F_FLEJ, OP_F_FADD_THEN_FLEJ},
      {OP_ADD, OP_LOADK, OP_F_ADD_THEN_LOADK},
      {OP_F_K_ADD, OP_MUL, OP_F_K_ADD_THEN_MUL},
      {OP_F_K_DIVP2, OP_ADD, OP_F_K_DIVP2_THEN_ADD},
      {OP_F_K_ADD, OP_F_FLOAT, OP_F_K_ADD_THEN_FLOAT},
      {OP_GETE, OP_F_FMUL_FADD, OP_F_GETE_THEN_FMUL_FADD},
      {OP_FDIV, OP_RET, OP_F_FDIV_THEN_RET},
      {OP_FMUL, OP_RET, OP_F_FMUL_THEN_RET},
      {OP_FADD, OP_RET, OP_F_FADD_THEN_RET},
      {OP_F_K_FDIVL, OP_RET, OP_F_K_FDIVL_THEN_RET},
  };
  for (const auto& p : pairs)
    if (p.first == first && p.then == then) return p.pair;
  return NONE;
}

// ---- stores into a new instance ----

// Whether a word of this opcode may stand between a NEW and a store into
// its instance: it writes at most its register A, frees nothing, and goes on
// to the next word or traps.
bool keeps_instance(uint32_t op) {
  switch (op) {
    case OP_NOP: case OP_LOADK: case OP_MOVE: case OP_NEG: case OP_FNEG:
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV:
    case OP_EQ: case OP_NE: case OP_LT: case OP_LE:
    case OP_FADD: case OP_FSUB: case OP_FMUL: case OP_FDIV:
    case OP_FEQ: case OP_FNE: case OP_FLT: case OP_FLE:
    case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR:
    case OP_GETF: case OP_SETF:
      return true;
  }
  return false;
}

// Sets fresh[j] for each SETF at j that stores a field needing no barrier
// and no copy (not GCREF, TEXT or BYTES) into the instance a NEW before it
// made (see fuse.h). Reads the code before any run is marked. 0, or -1 when
// memory runs out.
int fresh_stores(const vm_module* m, const vm_method* mt, uint8_t* fresh) {
  const uint32_t n = mt->code_len;
  uint8_t* target = (uint8_t*)ks_sys_calloc(n ? n : 1, 1);
  if (!target) return -1;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t op = KS_OP(mt->code[i]);
    if (op != OP_JMP && op != OP_JZ && op != OP_TRY) continue;
    const int64_t to = ks_jump_target(mt->code[i], i);
    if (to >= 0 && to < n) target[to] = 1;
  }
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t w = mt->code[i];
    if (KS_OP(w) != OP_NEW || KS_BX(w) >= m->class_count) continue;
    const vm_class* cl = &m->classes[KS_BX(w)];
    const uint32_t x = A(w);
    for (uint32_t j = i + 1; j < n && !target[j] && keeps_instance(KS_OP(mt->code[j])); j++) {
      const uint32_t v = mt->code[j];
      if (KS_OP(v) == OP_SETF) {
        if (A(v) == x && B(v) < cl->field_count) {
          const uint32_t kind = cl->kinds[B(v)];
          fresh[j] = kind != GCREF && kind != TEXT && kind != BYTES;
        }
      } else if (A(v) == x) {
        break;
      }
    }
  }
  free(target);
  return 0;
}

// ---- the registers a call clears ----

constexpr uint64_t ALL = ~(uint64_t)0;

uint64_t bit(uint32_t r) { return r < 64 ? (uint64_t)1 << r : 0; }
uint64_t low_bits(uint32_t n) { return n >= 64 ? ALL : ((uint64_t)1 << n) - 1; }

// The registers word w reads and the ones it surely writes when it goes on
// to the next word or its branch. Anything this table does not know reads
// every register: the table store's and the actors' builtins (some windows
// vary, some look at the frame), the constructors of containers (whose B is
// no register), interface calls (the callee's argument count is known only
// at run time). float and trunc read their argument and write their result;
// any other builtin reads its window and, to be safe, its result register,
// and is taken to write nothing.
struct Effect {
  uint64_t reads, writes;
};
Effect effect_of(const vm_module* m, uint32_t w) {
  const uint32_t a = A(w), b = B(w), c = C(w);
  switch (KS_OP(w)) {
    case OP_NOP:
    case OP_JMP:
    case OP_RET0:
    case OP_DB_STUB:
    case OP_TRAP:
    case OP_TRY:
    case OP_ENDTRY:
      return {0, 0};
    case OP_LOADK:
    case OP_NEW:
      return {0, bit(a)};
    case OP_MOVE:
    case OP_NEG:
    case OP_FNEG:
    case OP_GETF:
      return {bit(b), bit(a)};
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_CONCAT:
    case OP_EQ: case OP_NE: case OP_LT: case OP_LE: case OP_EQS: case OP_NES:
    case OP_FADD: case OP_FSUB: case OP_FMUL: case OP_FDIV:
    case OP_FEQ: case OP_FNE: case OP_FLT: case OP_FLE:
    case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL: case OP_SHR:
    case OP_GETE:
      return {bit(b) | bit(c), bit(a)};
    case OP_SETE:
      return {bit(a) | bit(b) | bit(c), 0};
    case OP_SETF:
      return {bit(a) | bit(c), 0};
    case OP_JZ:
    case OP_RET:
    case OP_BORROW_S:
    case OP_BORROW_X:
    case OP_RELEASE_S:
    case OP_RELEASE_X:
      return {bit(a), 0};
    case OP_DROP:
      return {bit(a), bit(a)};
    case OP_CALL: {
      if (KS_BX(w) >= m->method_count) return {ALL, 0};
      uint64_t args = 0;
      for (uint32_t i = 0; i < m->methods[KS_BX(w)].arg_count; i++) args |= bit(a + i);
      return {args, bit(a)};
    }
    case OP_ICALL:
      return {ALL, bit(a)};
    case OP_BUILTIN: {
      // Number conversions read their argument alone and write their result
      // (or trap, which goes nowhere on).
      if (c == BI_FLOAT || c == BI_TRUNC) return {bit(b), bit(a)};
      const uint32_t fam = ks_builtin_family(c);
      if (fam == KS_BF_DB || fam == KS_BF_ACTOR || fam == KS_BF_COUNT || c == BI_MULTI_NEW || c == BI_MAP_NEW)
        return {ALL, 0};
      uint64_t reads = bit(a);
      for (uint32_t i = 0; i < ks_builtin_regs(c); i++) reads |= bit(b + i);
      return {reads, 0};
    }
  }
  return {ALL, 0};
}

// The words control may reach from word i (NONE when there is none).
void successors(const vm_method* mt, uint32_t i, uint32_t out[2]) {
  const uint32_t w = mt->code[i];
  const uint32_t next = i + 1 < mt->code_len ? i + 1 : NONE;
  const int64_t to = ks_jump_target(w, i);
  const uint32_t target = to >= 0 && to < mt->code_len ? (uint32_t)to : NONE;
  out[0] = out[1] = NONE;
  switch (KS_OP(w)) {
    case OP_JMP: out[0] = target; break;
    case OP_JZ:
    case OP_TRY: out[0] = next; out[1] = target; break;  // a handler starts with what TRY saw, or more
    case OP_RET:
    case OP_RET0:
    case OP_DB_STUB:
    case OP_TRAP: break;
    default: out[0] = next;
  }
}

// Fills mt->zero_mask: a forward pass over the code with, at each word, the
// registers that may still hold what the frame found on entry (the
// arguments excepted). A word reading one of those puts it in the mask, and
// so does every register of a drop mask (unwinding and the collector read
// those at any pc). Writes only remove registers from the set, so a catch
// handler inherits the set of its TRY, which holds every later one. Registers
// outside the mask are written before anything reads them, and need no
// clearing. 0, or -1 when memory runs out.
int find_zero_mask(const vm_module* m, vm_method* mt) {
  const uint32_t n = mt->code_len;
  const uint64_t regs = low_bits(mt->reg_count), args = low_bits(mt->arg_count);
  uint64_t mask = 0;
  for (uint32_t j = 0; j < mt->drop_count; j++) mask |= mt->drops[j].owned_mask | mt->drops[j].gc_mask;
  if (n) {
    uint64_t* in = (uint64_t*)ks_sys_calloc(n, sizeof(uint64_t));
    uint32_t* work = (uint32_t*)ks_sys_malloc((size_t)n * sizeof(uint32_t));
    uint8_t* queued = (uint8_t*)ks_sys_calloc(n, 1);
    if (!in || !work || !queued) {
      free(in);
      free(work);
      free(queued);
      return -1;
    }
    uint32_t top = 0;
    in[0] = regs & ~args;
    work[top++] = 0;
    queued[0] = 1;
    while (top) {
      const uint32_t i = work[--top];
      queued[i] = 0;
      const Effect e = effect_of(m, mt->code[i]);
      mask |= in[i] & e.reads;
      const uint64_t out = in[i] & ~e.writes;
      uint32_t succ[2];
      successors(mt, i, succ);
      for (uint32_t s : succ) {
        if (s == NONE || (in[s] | out) == in[s]) continue;
        in[s] |= out;
        if (!queued[s]) {
          queued[s] = 1;
          work[top++] = s;
        }
      }
    }
    free(in);
    free(work);
    free(queued);
  }
  mt->zero_mask = mask & regs & ~args;
  return 0;
}

}  // namespace

int ks_fuse_method(const vm_module* m, vm_method* mt) {
  if (find_zero_mask(m, mt) != 0) return -1;
  uint8_t* fresh = (uint8_t*)ks_sys_calloc(mt->code_len ? mt->code_len : 1, 1);
  if (!fresh) return -1;
  if (fresh_stores(m, mt, fresh) != 0) {
    free(fresh);
    return -1;
  }
  // fresh[j] also takes the length of the run that starts at word j, in
  // its upper bits (every run is at most 4 words).
  for (uint32_t i = 0; i < mt->code_len;) {
    if (fuse_chain(m, mt, i) != 0) {
      free(fresh);
      return -1;
    }
    const uint32_t op = KS_OP(mt->code[i]);
    const uint32_t len = op == OP_F_SWITCH || op == OP_F_K_EQJ ? 3 : fuse_at(m, mt, i);
    fresh[i] |= (uint8_t)(len << 1);
    i += len;
  }
  // A SETF is never the first word of a run, so it still has its opcode;
  // a run that ends with it steps over it, whatever it is marked.
  for (uint32_t j = 0; j < mt->code_len; j++)
    if (fresh[j] & 1) mark(mt, j, OP_F_SETF_NEW);
  // Chains, first to last: the run after a chained one keeps its own mark
  // when it is read here, and may then be chained to its own successor.
  for (uint32_t i = 0; i < mt->code_len;) {
    const uint32_t next = i + (fresh[i] >> 1);
    if (next >= mt->code_len) break;
    const uint32_t f = chained(KS_OP(mt->code[i]), KS_OP(mt->code[next]));
    if (f != NONE) mark(mt, i, f);
    i = next;
  }
  free(fresh);
  return 0;
}
