// vm.cpp — The dispatch loop: every opcode, calls and returns over
// overlapping register windows, preemption at backward jumps and the
// switch to the next runnable fiber, which drains the inbox and waits in the
// I/O plane when nothing is runnable. Fibers, set-up and roots live in
// fiber.cpp, traps and unwinding in trap.cpp.
#include <assert.h>
#include <stdio.h>
#include <string.h>

#include "borrow.h"
#include "cont.h"
#include "gc.h"
#include "fuse.h"
#include "io.h"
#include "ks_image.h"
#include "vm_actor.h"
#include "vm_hooks.h"
#include "vm_int.h"

// Cold paths of the loop, out of line.

// SETF of a Text or Bytes field: a copy, so the field never shares the
// register's value.
static __attribute__((noinline)) uint64_t text_copy(shard_runtime* rt, const text_obj* t) {
  if (t->h.kind == OBJ_BYTES) return (uint64_t)(uintptr_t)ks_bytes_new(rt, t->data, t->length);
  return (uint64_t)(uintptr_t)ks_str_new(rt, t->data, t->length);
}

// GETE and SETE off their inline paths (a map, a Text or owned item, an
// index out of range, nil or another kind): the builtin of the same effect on
// a window of the operands, so the element opcodes and the builtins keep one
// behaviour, traps and messages included. The operands stay in their own
// registers, which keep them alive while the builtin runs.
static __attribute__((noinline)) int elem_slow(shard_vm* sh, uint64_t* R, uint32_t ins, const char** msg) {
  const int set = KS_OP(ins) == OP_SETE;
  const uint64_t cont = set ? R[KS_A(ins)] : R[KS_B(ins)];
  const int map = cont && ((const obj_header*)cont)->kind == OBJ_MAP;
  uint32_t id = set ? (map ? BI_MAP_SET : BI_MULTI_SET) : (map ? BI_MAP_GET_OR_ZERO : BI_MULTI_GET);
  uint64_t w[4] = {0, cont, set ? R[KS_B(ins)] : R[KS_C(ins)], set ? R[KS_C(ins)] : 0};
  int rc = ks_vm_hooks.builtin(sh, w, ks_ins_abc(OP_BUILTIN, 0, 1, id), msg);
  if (rc == 0 && !set) R[KS_A(ins)] = w[0];
  return rc;
}

static __attribute__((noinline)) void fiber_trap_line(const trap_record* tr) {
  fprintf(stderr, "ksvm: fiber trap %d at %s:%d: %s\n", tr->code, tr->method_name, tr->line, tr->message);
}

#ifndef KS_COMPUTED_GOTO
#define KS_COMPUTED_GOTO 0
#endif

// The fuzz build (fuzz/CMakeLists.txt defines KS_FUZZ_BUDGET) bounds a run:
// every backward jump, call and caught trap costs one unit of
// ks_fuzz_budget, and a run that has spent it ends as a stop request does,
// so a looping input is not reported as a hang. No other build has it.
#ifdef KS_FUZZ_BUDGET
int64_t ks_fuzz_budget = 0;
#endif

static inline double f64(uint64_t u) { return ks_bits_double(u); }
static inline uint64_t u64(double d) { return ks_double_bits(d); }

int vm_run(shard_vm* sh, uint64_t* result, trap_record* out) {
  shard_runtime* const rt = &sh->rt;
  const vm_method* const methods = sh->module->methods;
  const uint64_t* const K = sh->kvals;

  fiber* fb;
  frame* fr;
  const vm_method* mt;
  const uint32_t* code;
  const uint32_t* pc;  // the next instruction
  uint64_t* R;
#ifdef KS_DEBUG
  uintptr_t ins;  // a copy of INS, which every operand read checks against
#endif
  uint64_t retval;
  trap_record tmp;

// The frame's pc for the instruction being executed (traps, safepoints).
#define SAVE() (fr->pc = (uint32_t)(pc - 1 - code))
// Re-reads the innermost frame after anything that changed frames.
#define RELOAD()                               \
  do {                                         \
    fr = &fb->frames[fb->frame_count - 1];     \
    mt = &methods[fr->method];                 \
    code = mt->code;                           \
    pc = code + fr->pc;                        \
    R = fb->regs + fr->reg_base;               \
  } while (0)
#define GC_DUE() ks_gc_due(rt)
#define TRAP(...)                                       \
  do {                                                  \
    SAVE();                                             \
    if (vm_trap(sh, &tmp, __VA_ARGS__) == 0) goto caught; \
    goto uncaught;                                      \
  } while (0)
#ifdef KS_FUZZ_BUDGET
#define FUZZ_CHARGE()            \
  do {                           \
    if (--ks_fuzz_budget < 0) {  \
      SAVE();                    \
      goto stop;                 \
    }                            \
  } while (0)
#else
#define FUZZ_CHARGE() \
  do {                \
  } while (0)
#endif
// A callee's registers that its code may read before writing them, or that
// a drop mask names, start at 0 (zero_mask, fuse.h); the others are written
// first. The debug build fills those others with a value no object has, so
// code that wrongly counted on a zero fails its tests.
#ifdef KS_DEBUG
#define CLEAR_WINDOW(cm)                                                         \
  for (uint32_t i_ = (cm)->arg_count; i_ < (cm)->reg_count; i_++)                \
    R[i_] = ((cm)->zero_mask >> i_ & 1) ? 0 : (uint64_t)0xA5A5A5A5A5A5A5A5u
#else
#define CLEAR_WINDOW(cm) \
  for (uint64_t z_ = (cm)->zero_mask; z_; z_ &= z_ - 1) R[__builtin_ctzll(z_)] = 0
#endif
// The word being performed is INS, the word just before pc: every handler
// steps pc past a word as it reads it (STEP), and changes pc otherwise only
// after its last operand. So no copy of the word is held: a dispatch reads
// only the opcode byte, and the operands are read as the word's bytes, one
// load each instead of a copy, a shift and a mask; indexing with them needs
// no extension. The debug build keeps the copy, ins, and checks the
// invariant at every operand.
#ifdef KS_DEBUG
#define INS ((uintptr_t)ins)
#define STEP() (ins = *pc++)
#define KS_OPERAND(shift) (assert(pc[-1] == (uint32_t)ins), (uintptr_t)(ins >> (shift) & 0xFF))
#define OPA KS_OPERAND(8)
#define OPB KS_OPERAND(16)
#define OPC KS_OPERAND(24)
#else
#define INS ((uintptr_t)pc[-1])
#define STEP() (pc++)
#define OPA ((uintptr_t)((const uint8_t*)pc)[-3])
#define OPB ((uintptr_t)((const uint8_t*)pc)[-2])
#define OPC ((uintptr_t)((const uint8_t*)pc)[-1])
#endif
// Bx is the word's upper half, read the same way.
#ifdef KS_DEBUG
#define OPBX (assert(pc[-1] == (uint32_t)ins), (uintptr_t)KS_BX(ins))
#else
#define OPBX ((uintptr_t)((const uint16_t*)pc)[-1])
#endif
#define OPSBX ((int32_t)OPBX - KS_SBX_BIAS)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "A, B and C are the word's second, third and fourth bytes");
#define RA R[OPA]
#define RB R[OPB]
#define RC R[OPC]

#if KS_COMPUTED_GOTO
  // The dispatch table, filled from the opcode list; unassigned opcodes land
  // on L_BAD.
  void* labels[256];
  for (int i = 0; i < 256; i++) labels[i] = &&L_BAD;
#define KS_X_LABEL(name, num, form, flags) labels[num] = &&L_##name;
  KS_OPCODES(KS_X_LABEL)
#undef KS_X_LABEL
#define KS_X_FLABEL(name, num) labels[num] = &&L_##name;
  KS_FUSED_OPS(KS_X_FLABEL)
#undef KS_X_FLABEL
// The opcode is read before pc steps past it, so that the load addresses pc
// itself and no copy of it is made.
#ifdef KS_DEBUG
#define DISPATCH()               \
  do {                           \
    ins = *pc;                   \
    pc++;                        \
    goto* labels[ins & 0xFF];    \
  } while (0)
#else
#define DISPATCH()                                  \
  do {                                              \
    const uint32_t op_ = *(const uint8_t*)pc;       \
    pc++;                                           \
    goto* labels[op_];                              \
  } while (0)
#endif
#define CASE(name) L_##name:
#define NEXT() DISPATCH()
#else
#define CASE(name) case OP_##name:
#define NEXT() goto next
#endif

  fb = sh->current;
  RELOAD();

  for (;;) {
#if KS_COMPUTED_GOTO
    DISPATCH();
#else
  next:
    STEP();
    switch (KS_OP(INS)) {
#endif
    CASE(NOP) NEXT();
    CASE(LOADK) H_LOADK: RA = K[OPBX]; NEXT();
    CASE(MOVE) RA = RB; NEXT();
    CASE(ADD) H_ADD: RA = RB + RC; NEXT();
    CASE(SUB) RA = RB - RC; NEXT();
    CASE(MUL) H_MUL: RA = RB * RC; NEXT();
    CASE(DIV) {
      int64_t b = (int64_t)RB, c = (int64_t)RC;
      if (c == 0) TRAP(TRAP_ARITH, "division by zero");
      if (c == -1 && b == INT64_MIN) TRAP(TRAP_ARITH, "INT64_MIN / -1 overflows");
      RA = (uint64_t)(b / c);
      NEXT();
    }
    CASE(NEG) RA = (uint64_t)0 - RB; NEXT();
    CASE(CONCAT) {
      const text_obj* b = (const text_obj*)RB;
      const text_obj* c = (const text_obj*)RC;
      if (!b) TRAP(TRAP_TYPE, "null text");
      if (b->h.kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
      if (!c) TRAP(TRAP_TYPE, "null text");
      if (c->h.kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
      text_obj* t = ks_str_concat(rt, b, c);
      if (!t) TRAP(TRAP_OOM, "out of memory");
      RA = (uint64_t)(uintptr_t)t;
      NEXT();
    }
    CASE(EQ) RA = RB == RC; NEXT();
    CASE(NE) RA = RB != RC; NEXT();
    CASE(LT) RA = (int64_t)RB < (int64_t)RC; NEXT();
    CASE(LE) RA = (int64_t)RB <= (int64_t)RC; NEXT();
    CASE(EQS)
    CASE(NES) {
      const text_obj* b = (const text_obj*)RB;
      const text_obj* c = (const text_obj*)RC;
      if (b && b->h.kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
      if (c && c->h.kind != OBJ_TEXT) TRAP(TRAP_TYPE, "not a text value");
      RA = (!b || !c) ? b == c : ks_str_eq(b, c);
      if (KS_OP(INS) == OP_NES) RA = !RA;
      NEXT();
    }
    // A backward jump by d: the collector's safepoint, the jump, and at the
    // end of the fiber's quantum the engine's stop and the other fibers' turn.
#define BACK_JUMP(d)                                                     \
  do {                                                                   \
    FUZZ_CHARGE();                                                       \
    if (GC_DUE()) {                                                      \
      SAVE();                                                            \
      vm_gc_safepoint(sh);                                               \
    }                                                                    \
    pc += (d);                                                           \
    if (--sh->remaining == 0) {                                          \
      sh->remaining = sh->quantum;                                       \
      /* A worker that never parks must still see the engine stopping. */ \
      if (!sh->is_primary && ks_vm_hooks.shutting_down()) {              \
        fr->pc = (uint32_t)(pc - code);                                  \
        goto stop;                                                       \
      }                                                                  \
      /* A fiber alone in the run queue still lets the plane wake the    \
         parked ones now and then. */                                    \
      ks_io_tick(sh, KS_IO_POLL_QUANTUM);                                \
      if (sh->run_head) {                                                \
        fr->pc = (uint32_t)(pc - code);                                  \
        ks_runq_push(sh, fb);                                            \
        goto switch_fiber;                                               \
      }                                                                  \
    }                                                                    \
  } while (0)
    CASE(JMP) H_JMP: {
      int32_t d = OPSBX;
      if (d < 0)
        BACK_JUMP(d);
      else
        pc += d;
      NEXT();
    }
    CASE(JZ) {
      if (RA == 0) pc += OPSBX;
      NEXT();
    }
    CASE(CALL) H_CALL: {
      FUZZ_CHARGE();
      const vm_method* cm = &methods[OPBX];
      if (fb->frame_count >= KS_FIBER_FRAMES) TRAP(TRAP_LIMIT, "frame stack overflow (%u frames)", (unsigned)KS_FIBER_FRAMES);
      uint32_t base = fr->reg_base + (uint32_t)OPA;
      if (base + cm->reg_count > KS_FIBER_REGS) TRAP(TRAP_LIMIT, "value stack overflow");
      fr->pc = (uint32_t)(pc - code);
      // fr is the innermost frame; the callee's goes just above it.
      fb->frame_count++;
      fr++;
      fr->method = (uint32_t)OPBX;
      fr->pc = 0;
      fr->reg_base = base;
      R = fb->regs + base;
      CLEAR_WINDOW(cm);
      mt = cm;
      code = pc = cm->code;
      // The collector runs once the callee's frame is pushed: the arguments
      // the call moves are then the callee's, rooted by its entry mask. The
      // caller's mask at the call leaves them out, so a safepoint before the
      // push would see no owner for them (nor for what they reach).
      if (GC_DUE()) vm_gc_safepoint(sh);
      NEXT();
    }
    CASE(ICALL) {
      FUZZ_CHARGE();
      const obj_header* recv = (const obj_header*)RA;
      if (!recv) TRAP(TRAP_TYPE, "null receiver");
      if (recv->kind < 0) TRAP(TRAP_TYPE, "interface call on a native value");
      int64_t target = ks_vtable_method(sh->module, (uint32_t)recv->kind, (uint32_t)OPBX);
      if (target < 0) TRAP(TRAP_TYPE, "no vtable entry for receiver class");
      const vm_method* cm = &methods[target];
      if (OPA + cm->arg_count > mt->reg_count) TRAP(TRAP_LIMIT, "call window exceeds frame");
      if (fb->frame_count >= KS_FIBER_FRAMES) TRAP(TRAP_LIMIT, "frame stack overflow (%u frames)", (unsigned)KS_FIBER_FRAMES);
      uint32_t base = fr->reg_base + (uint32_t)OPA;
      if (base + cm->reg_count > KS_FIBER_REGS) TRAP(TRAP_LIMIT, "value stack overflow");
      fr->pc = (uint32_t)(pc - code);
      fr = &fb->frames[fb->frame_count++];
      fr->method = (uint32_t)target;
      fr->pc = 0;
      fr->reg_base = base;
      R = fb->regs + base;
      CLEAR_WINDOW(cm);
      mt = cm;
      code = pc = cm->code;
      NEXT();
    }
    CASE(RET) H_RET: retval = RA; goto ret;
    CASE(F_ADD_RET) {
      retval = RB + RC;
      RA = retval;
      pc++;
      goto ret;
    }
    CASE(RET0) retval = 0; goto ret;
    CASE(NEW) H_NEW: {
      if (GC_DUE()) {
        SAVE();
        vm_gc_safepoint(sh);
      }
      instance_obj* o = ks_obj_new_inline(rt, (uint32_t)OPBX);
      if (!o) TRAP(TRAP_OOM, "out of memory");
      RA = (uint64_t)(uintptr_t)o;
      NEXT();
    }
    CASE(GETF) {
      const instance_obj* o = (const instance_obj*)RB;
      if (__builtin_expect(!o || KS_C(INS) >= rt->kinds[o->h.kind].field_count, 0)) {
        if (!o) TRAP(TRAP_TYPE, "null receiver");
        if (o->h.kind < 0) TRAP(TRAP_TYPE, "native object has no fields");
        TRAP(TRAP_TYPE, "field index out of range");
      }
      RA = o->fields[KS_C(INS)];
      NEXT();
    }
    CASE(SETF) {
      instance_obj* o = (instance_obj*)RA;
      if (!o) TRAP(TRAP_TYPE, "null receiver");
      if (o->h.kind < 0) TRAP(TRAP_TYPE, "native object has no fields");
      const vm_class* cl = &rt->classes[o->h.kind];
      uint32_t f = KS_B(INS);
      if (f >= cl->field_count) TRAP(TRAP_TYPE, "field index out of range");
      uint64_t v = RC;
      uint32_t kind = cl->kinds[f];
      if (kind == GCREF && rt->gc.phase == GC_MARKING && o->fields[f]) ks_gc_shade(rt, (obj_header*)o->fields[f]);
      if ((kind == TEXT || kind == BYTES) && v) {
        if (((const obj_header*)v)->kind != (kind == TEXT ? OBJ_TEXT : OBJ_BYTES))
          TRAP(TRAP_TYPE, kind == TEXT ? "not a text value" : "not a bytes value");
        v = text_copy(rt, (const text_obj*)v);
        if (!v) TRAP(TRAP_OOM, "out of memory");
      }
      o->fields[f] = v;
      NEXT();
    }
    CASE(F_SETF_NEW) {
      // The fuser proved RA the instance a NEW made, and the field one of its
      // class that takes a plain store (fuse.h).
      ((instance_obj*)RA)->fields[KS_B(INS)] = RC;
      NEXT();
    }
    // GETF t, o, f; LOADK u, k; ADD or SUB d, t, u; SETF o, f, d: the GETF,
    // then on an Int field the rest with the GETF's checks standing for the
    // SETF's (one instance, one field) and a plain store, every register
    // written. On a field of another kind the rest goes word by word.
#define FIELD_STEP(op)                                                                \
  {                                                                                   \
    instance_obj* o_ = (instance_obj*)RB;                                             \
    const uint32_t f_ = KS_C(INS);                                                    \
    if (!o_) TRAP(TRAP_TYPE, "null receiver");                                        \
    if (o_->h.kind < 0) TRAP(TRAP_TYPE, "native object has no fields");               \
    const vm_class* cl_ = &rt->classes[o_->h.kind];                                   \
    if (f_ >= cl_->field_count) TRAP(TRAP_TYPE, "field index out of range");          \
    uint64_t v_ = o_->fields[f_];                                                     \
    RA = v_;                                                                          \
    if (__builtin_expect(cl_->kinds[f_] != SCALAR, 0)) NEXT();                        \
    STEP();                                                                      \
    const uint64_t k_ = K[OPBX];                                                      \
    RA = k_;                                                                          \
    STEP();                                                                      \
    v_ = v_ op k_;                                                                    \
    RA = v_;                                                                          \
    pc++;                                                                             \
    o_->fields[f_] = v_;                                                              \
    NEXT();                                                                           \
  }
    CASE(F_FIELD_ADDK) FIELD_STEP(+)
    CASE(F_FIELD_SUBK) FIELD_STEP(-)
#undef FIELD_STEP
    CASE(DROP) {
      obj_header* o = (obj_header*)RA;
      if (o) {
        if (fb->guard_count) ks_guard_forget(fb, o);
        ks_drop_fast(rt, o);
        RA = 0;
      }
      NEXT();
    }
    CASE(BORROW_S) {
      obj_header* o = (obj_header*)RA;
      if (!o) TRAP(TRAP_TYPE, "null receiver");
      if (ks_borrow_shared(o) != 0) TRAP(TRAP_BORROW, "shared borrow of exclusively borrowed value");
      if (!(o->flags & FLAG_GC) && ks_guard_push(fb, o, 0) != 0) {
        ks_release_shared(o);
        TRAP(TRAP_OOM, "out of memory");
      }
      NEXT();
    }
    CASE(BORROW_X) {
      obj_header* o = (obj_header*)RA;
      if (!o) TRAP(TRAP_TYPE, "null receiver");
      // B = 2: a caller already holds the value exclusively for this frame;
      // only check that nothing it owns is borrowed, leaving its counter.
      if (KS_B(INS) == 2) {
        int in = ks_borrowed_inside(rt, o);
        if (in < 0) TRAP(TRAP_OOM, "out of memory");
        if (in > 0) TRAP(TRAP_BORROW, "exclusive borrow of already borrowed value");
        NEXT();
      }
      if (ks_borrow_excl(o) != 0) TRAP(TRAP_BORROW, "exclusive borrow of already borrowed value");
      // B = 1: the value is about to be replaced, so nothing it owns may be
      // borrowed either.
      if (KS_B(INS) == 1) {
        int in = ks_borrowed_inside(rt, o);
        if (in != 0) {
          ks_release_excl(o);
          if (in < 0) TRAP(TRAP_OOM, "out of memory");
          TRAP(TRAP_BORROW, "exclusive borrow of already borrowed value");
        }
      }
      if (!(o->flags & FLAG_GC) && ks_guard_push(fb, o, 1) != 0) {
        ks_release_excl(o);
        TRAP(TRAP_OOM, "out of memory");
      }
      NEXT();
    }
    CASE(RELEASE_S) {
      obj_header* o = (obj_header*)RA;
      if (o) {
        ks_release_shared(o);
        if (fb->guard_count) ks_guard_pop(fb, o, 0);
      }
      NEXT();
    }
    CASE(RELEASE_X) {
      obj_header* o = (obj_header*)RA;
      if (o) {
        ks_release_excl(o);
        if (fb->guard_count) ks_guard_pop(fb, o, 1);
      }
      NEXT();
    }
    CASE(BUILTIN) H_BUILTIN: {
      SAVE();
      const char* msg = "builtin failed";
      int rc = ks_vm_hooks.builtin(sh, R, (uint32_t)INS, &msg);
      if (rc == 0) NEXT();
      if (rc == BUILTIN_STOP) goto stop;
      if (rc == BUILTIN_ENTER) {
        RELOAD();
        NEXT();
      }
      if (rc == BUILTIN_PARK) {
        // Resume after the BUILTIN, or run it again when woken.
        if (fb->resume_next) fr->pc = (uint32_t)(pc - code);
        if (ks_io_arm(sh, fb) != 0) TRAP(TRAP_IO, "cannot arm the I/O wait");
        goto switch_fiber;
      }
      TRAP(rc, "%s", msg);
    }
    CASE(DB_STUB) TRAP(TRAP_DB, "engine not linked");
    CASE(TRAP) TRAP((int)OPBX, "explicit trap");
    CASE(TRY) {
      if (fb->catch_count >= KS_FIBER_CATCHES) TRAP(TRAP_LIMIT, "catch stack overflow (%u regions)", (unsigned)KS_FIBER_CATCHES);
      catch_region* c = &fb->catches[fb->catch_count++];
      c->depth = fb->frame_count;
      c->handler = (uint32_t)(pc - code) + (uint32_t)OPSBX;
      c->reg = KS_A(INS);
      c->guard_mark = fb->guard_count;
      NEXT();
    }
    CASE(ENDTRY) {
      if (fb->catch_count) fb->catch_count--;
      NEXT();
    }
    CASE(FADD) RA = u64(f64(RB) + f64(RC)); NEXT();
    CASE(FSUB) RA = u64(f64(RB) - f64(RC)); NEXT();
    CASE(FMUL) RA = u64(f64(RB) * f64(RC)); NEXT();
    CASE(FDIV) RA = u64(f64(RB) / f64(RC)); NEXT();
    CASE(FNEG) RA = RB ^ ((uint64_t)1 << 63); NEXT();
    CASE(FEQ) RA = f64(RB) == f64(RC); NEXT();
    CASE(FNE) RA = !(f64(RB) == f64(RC)); NEXT();
    CASE(FLT) RA = f64(RB) < f64(RC); NEXT();
    CASE(FLE) RA = f64(RB) <= f64(RC); NEXT();
    CASE(BAND) RA = RB & RC; NEXT();
    CASE(BOR) RA = RB | RC; NEXT();
    CASE(BXOR) RA = RB ^ RC; NEXT();
    CASE(SHL) {
      uint64_t c = RC;
      if (c > 63) TRAP(TRAP_SHIFT, "shift count out of range 0..63");
      RA = RB << c;
      NEXT();
    }
    CASE(SHR) {
      uint64_t c = RC;
      if (c > 63) TRAP(TRAP_SHIFT, "shift count out of range 0..63");
      RA = (uint64_t)((int64_t)RB >> c);
      NEXT();
    }
    // The element opcodes off their inline paths. Each handler has its own
    // copy, so the compiler keeps the fast paths free of this one's set-up.
#define ELEM_SLOW()                                \
  do {                                             \
    SAVE();                                        \
    const char* msg_ = "builtin failed";           \
    int rc_ = elem_slow(sh, R, (uint32_t)INS, &msg_);        \
    if (rc_) TRAP(rc_, "%s", msg_);                \
    NEXT();                                        \
  } while (0)
    // A multi's item in range is read inline; everything else is the
    // builtin's, laid out off the straight path.
#define GETE_INLINE()                                   \
  do {                                                  \
    const multi_obj* m_ = (const multi_obj*)RB;         \
    const uint64_t k_ = RC;                             \
    if (__builtin_expect(!m_ || m_->h.kind != OBJ_MULTI || k_ >= m_->count, 0)) ELEM_SLOW(); \
    RA = m_->items[k_];                                 \
  } while (0)
    CASE(GETE) {
      GETE_INLINE();
      NEXT();
    }
    CASE(F_K_GETE) {
      // The LOADK of the index, then the GETE word.
      RA = K[OPBX];
      STEP();
      GETE_INLINE();
      NEXT();
    }
    CASE(F_GETE_THEN_FMUL_FADD) {
      // A slow GETE finishes its own word and dispatches to the pair.
      GETE_INLINE();
      STEP();
      goto H_FMUL_FADD;
    }
    CASE(F_GETE2) {
      // The second word is a GETE of its own: a slow first one leaves it to
      // the next dispatch.
      GETE_INLINE();
      STEP();
      GETE_INLINE();
      NEXT();
    }
    // Items of kinds that own nothing: no copy to make, nothing to drop.
#define SETE_INLINE()                                                                      \
  do {                                                                                     \
    multi_obj* m_ = (multi_obj*)RA;                                                        \
    const uint64_t k_ = RB;                                                                \
    if (__builtin_expect(!m_ || m_->h.kind != OBJ_MULTI || k_ >= m_->count ||                            \
                             (m_->elem_kind != SCALAR && m_->elem_kind != FLOAT), 0))                       \
      ELEM_SLOW();                                                                         \
    m_->items[k_] = RC;                                                                    \
  } while (0)
    CASE(SETE) {
      SETE_INLINE();
      NEXT();
    }
    // F_GETE2_SETE2 on one multi, which neither read overwrites: its kind
    // and item kind are looked at once, each index's range on every word,
    // or with `same` (F_SWAP_SAME) on the reads alone, the stores going to
    // the indices read in registers neither read writes. Anything else goes
    // word by word.
#define SWAP(same)                                                                                                 \
  {                                                                                                                \
    multi_obj* m_ = (multi_obj*)RB;                                                                                \
    if (__builtin_expect(!m_ || m_->h.kind != OBJ_MULTI || (m_->elem_kind != SCALAR && m_->elem_kind != FLOAT) || \
                             RC >= m_->count,                                                                      \
                         0))                                                                                       \
      goto H_GETE2_SETE2;                                                                                          \
    const uint64_t n_ = m_->count;                                                                                 \
    RA = m_->items[RC];                                                                                            \
    STEP();                                                                                                   \
    if (__builtin_expect(RC >= n_, 0)) ELEM_SLOW();                                                                \
    RA = m_->items[RC];                                                                                            \
    STEP();                                                                                                   \
    if (!(same) && __builtin_expect(RB >= n_, 0)) ELEM_SLOW();                                                     \
    m_->items[RB] = RC;                                                                                            \
    STEP();                                                                                                   \
    if (!(same) && __builtin_expect(RB >= n_, 0)) ELEM_SLOW();                                                     \
    m_->items[RB] = RC;                                                                                            \
    NEXT();                                                                                                        \
  }
    CASE(F_SWAP) SWAP(false)
    CASE(F_SWAP_SAME) SWAP(true)
#undef SWAP
    CASE(F_GETE2_SETE2) H_GETE2_SETE2: {
      // Two reads and two stores (a swap): a slow word leaves the rest to
      // the next dispatches, as each word keeps its own opcode.
      GETE_INLINE();
      STEP();
      GETE_INLINE();
      STEP();
      SETE_INLINE();
      STEP();
      SETE_INLINE();
      NEXT();
    }
    CASE(F_GETE_SETE) {
      GETE_INLINE();
      STEP();
      SETE_INLINE();
      NEXT();
    }
    CASE(F_SETE2) {
      SETE_INLINE();
      STEP();
      SETE_INLINE();
      NEXT();
    }
#undef GETE_INLINE
#undef SETE_INLINE
#undef ELEM_SLOW
    CASE(F_MOVE2) {
      RA = RB;
      STEP();
      RA = RB;
      NEXT();
    }
    CASE(F_MOVE2_CALL) {
      RA = RB;
      STEP();
      RA = RB;
      STEP();
      goto H_CALL;
    }
    CASE(F_MOVE_CALL) {
      RA = RB;
      STEP();
      goto H_CALL;
    }
#define FLOAT_PAIR(x, y)  \
  {                       \
    RA = u64(f64(RB) x f64(RC)); \
    STEP();          \
    RA = u64(f64(RB) y f64(RC)); \
    NEXT();               \
  }
    CASE(F_FMUL_FADD) H_FMUL_FADD: FLOAT_PAIR(*, +)
    CASE(F_FADD_FMUL) FLOAT_PAIR(+, *)
    CASE(F_FMUL_FMUL) FLOAT_PAIR(*, *)
    CASE(F_FMUL_FSUB) FLOAT_PAIR(*, -)
    CASE(F_FDIV_FADD) H_FDIV_FADD: FLOAT_PAIR(/, +)
#undef FLOAT_PAIR

    // Superinstructions (fuse.h). Each performs its run word by word, every
    // register write included; INS is the word being performed and pc the
    // word after it, as for any instruction, so a trap names the right pc.
    // The shapes the fuser admits let values stay in machine registers.
#define CMP_JZ(expr)                     \
  {                                      \
    uint64_t v_ = (expr);                \
    RA = v_;                             \
    STEP();                         \
    if (v_ == 0) pc += OPSBX;            \
    NEXT();                              \
  }
#define K_NEXT()             \
  uint64_t k_ = K[OPBX];     \
  RA = k_;                   \
  STEP()
  // LOADK 2^s; DIV: the fuser admits only a divisor 2^s with s <= 62, so
  // nothing traps; the bias makes the shift round toward zero as DIV does.
#define K_DIVP2()                                                                   \
  K_NEXT();                                                                         \
  const int64_t b_ = (int64_t)RB;                                                   \
  RA = (uint64_t)((b_ + (b_ >> 63 & (int64_t)(k_ - 1))) >> __builtin_ctzll(k_))
    CASE(F_LTJ) H_LTJ: CMP_JZ((int64_t)RB < (int64_t)RC)
    CASE(F_LEJ) CMP_JZ((int64_t)RB <= (int64_t)RC)
    CASE(F_EQJ) CMP_JZ(RB == RC)
    CASE(F_K_LTJ) { K_NEXT(); CMP_JZ((int64_t)RB < (int64_t)k_) }
    CASE(F_K_LEJ) { K_NEXT(); CMP_JZ((int64_t)RB <= (int64_t)k_) }
    CASE(F_K_EQJ) { K_NEXT(); CMP_JZ(RB == k_) }
    CASE(F_NEJ) CMP_JZ(RB != RC)
    CASE(F_K_NEJ) { K_NEXT(); CMP_JZ(RB != k_) }
    CASE(F_FLTJ) H_FLTJ: CMP_JZ(f64(RB) < f64(RC))
    CASE(F_FLEJ) H_FLEJ: CMP_JZ(f64(RB) <= f64(RC))
    CASE(F_FEQJ) CMP_JZ(f64(RB) == f64(RC))
    CASE(F_FNEJ) CMP_JZ(!(f64(RB) == f64(RC)))
    CASE(F_K_ADD) { K_NEXT(); RA = RB + k_; NEXT(); }
    CASE(F_K_SUB) { K_NEXT(); RA = RB - k_; NEXT(); }
    CASE(F_K_MUL) { K_NEXT(); RA = RB * k_; NEXT(); }
    CASE(F_K_FDIVL) { K_NEXT(); RA = u64(f64(k_) / f64(RC)); NEXT(); }
    // A constant step (LOADK; ADD or SUB), then the word after it as `then`
    // goes on: a jump, a call, or a counted loop's jump back to its test
    // LT t, x, y; JZ t, whose checks and two words run in the same dispatch.
#define K_STEP(op, then) \
  {                      \
    K_NEXT();            \
    RA = RB op k_;       \
    STEP();         \
    then;                \
  }
#define BACK_TO_LTJ()       \
  BACK_JUMP(OPSBX);         \
  STEP();              \
  goto H_LTJ
#define BACK_TO_K_LTJ()                       \
  BACK_JUMP(OPSBX);                           \
  STEP();                                \
  {                                           \
    K_NEXT();                                 \
    CMP_JZ((int64_t)RB < (int64_t)k_)         \
  }
    CASE(F_K_ADDJ) K_STEP(+, goto H_JMP)
    CASE(F_K_SUBJ) K_STEP(-, goto H_JMP)
    CASE(F_K_ADDJ_LTJ) H_K_ADDJ_LTJ: K_STEP(+, BACK_TO_LTJ())
    CASE(F_K_SUBJ_LTJ) H_K_SUBJ_LTJ: K_STEP(-, BACK_TO_LTJ())
    CASE(F_K_ADDJ_K_LTJ) H_K_ADDJ_K_LTJ: K_STEP(+, BACK_TO_K_LTJ())
    CASE(F_K_SUBJ_K_LTJ) K_STEP(-, BACK_TO_K_LTJ())
    CASE(F_K_ADD_CALL) K_STEP(+, goto H_CALL)
    CASE(F_K_SUB_CALL) K_STEP(-, goto H_CALL)
#undef BACK_TO_LTJ
#undef BACK_TO_K_LTJ
#undef K_STEP
    // Chained runs (fuse.h): the first run's words, then the next run's
    // handler entered with INS its first word, as a dispatch would.
#define THEN(label) \
  STEP();      \
  goto label
    CASE(F_MOVE_THEN_K_ADDJ_K_LTJ) { RA = RB; THEN(H_K_ADDJ_K_LTJ); }
    CASE(F_MOVE_THEN_K_ADDJ_LTJ) { RA = RB; THEN(H_K_ADDJ_LTJ); }
    CASE(F_MOVE_THEN_NEW) { RA = RB; THEN(H_NEW); }
    CASE(F_ADD_THEN_K_ADDJ_K_LTJ) { RA = RB + RC; THEN(H_K_ADDJ_K_LTJ); }
    CASE(F_ADD_THEN_K_ADDJ_LTJ) { RA = RB + RC; THEN(H_K_ADDJ_LTJ); }
    CASE(F_K_ADD_THEN_K_SUBJ_LTJ) { K_NEXT(); RA = RB + k_; THEN(H_K_SUBJ_LTJ); }
    CASE(F_K_ADD_THEN_K_ADDJ_LTJ) { K_NEXT(); RA = RB + k_; THEN(H_K_ADDJ_LTJ); }
    CASE(F_LOADK_THEN_FDIV_FADD) { RA = K[OPBX]; THEN(H_FDIV_FADD); }
    CASE(F_LOADK_THEN_FMUL_FADD) { RA = K[OPBX]; THEN(H_FMUL_FADD); }
    CASE(F_FMUL_THEN_FLTJ) { RA = u64(f64(RB) * f64(RC)); THEN(H_FLTJ); }
    CASE(F_FMUL_THEN_FLEJ) { RA = u64(f64(RB) * f64(RC)); THEN(H_FLEJ); }
    CASE(F_FADD_THEN_FLTJ) { RA = u64(f64(RB) + f64(RC)); THEN(H_FLTJ); }
    CASE(F_FADD_THEN_FLEJ) { RA = u64(f64(RB) + f64(RC)); THEN(H_FLEJ); }
    CASE(F_ADD_THEN_LOADK) { RA = RB + RC; THEN(H_LOADK); }
    CASE(F_K_ADD_THEN_MUL) { K_NEXT(); RA = RB + k_; THEN(H_MUL); }
    CASE(F_K_ADD_THEN_FLOAT) { K_NEXT(); RA = RB + k_; THEN(H_FLOAT); }
    CASE(F_K_DIVP2_THEN_ADD) { K_DIVP2(); THEN(H_ADD); }
    CASE(F_FDIV_THEN_RET) { RA = u64(f64(RB) / f64(RC)); THEN(H_RET); }
    CASE(F_FMUL_THEN_RET) { RA = u64(f64(RB) * f64(RC)); THEN(H_RET); }
    CASE(F_FADD_THEN_RET) { RA = u64(f64(RB) + f64(RC)); THEN(H_RET); }
    CASE(F_K_FDIVL_THEN_RET) { K_NEXT(); RA = u64(f64(k_) / f64(RC)); THEN(H_RET); }
#undef THEN
    CASE(F_K_ADD_RET) {
      K_NEXT();
      retval = RB + k_;
      RA = retval;
      pc++;
      goto ret;
    }
    CASE(F_K_DIVP2) {
      K_DIVP2();
      NEXT();
    }
    CASE(F_LOADK2) {
      RA = K[OPBX];
      STEP();
      RA = K[OPBX];
      NEXT();
    }
    // DIV x, b, c; MUL x, x, c; SUB d, b, x with INS the DIV word: the
    // division's checks when `checked`, then every register written.
#define REMAINDER(cval, checked)                                                        \
  {                                                                                     \
    const int64_t b_ = (int64_t)RB, c_ = (int64_t)(cval);                               \
    if (checked) {                                                                      \
      if (c_ == 0) TRAP(TRAP_ARITH, "division by zero");                                \
      if (c_ == -1 && b_ == INT64_MIN) TRAP(TRAP_ARITH, "INT64_MIN / -1 overflows");    \
    }                                                                                   \
    const uint64_t m_ = (uint64_t)(b_ / c_) * (uint64_t)c_;                             \
    RA = m_;                                                                            \
    pc += 2;                                                                            \
    R[KS_A(pc[-1])] = (uint64_t)b_ - m_;                                                \
    NEXT();                                                                             \
  }
    CASE(F_MOD) REMAINDER(RC, true)
    CASE(F_K_MOD) { K_NEXT(); REMAINDER(k_, true) }
    // The fuser proved the constant neither 0 nor -1.
    CASE(F_K_MODC) { K_NEXT(); REMAINDER(k_, false) }
#undef REMAINDER
#undef CMP_JZ
#undef K_NEXT
#undef K_DIVP2
    // Builtins with an inline fast path; anything unusual (nil, another
    // kind, out of range) takes the builtin itself, which traps as always.
    CASE(F_MULTI_GET) {
      const multi_obj* m = (const multi_obj*)RB;
      uint64_t k = R[KS_B(INS) + 1];
      if (!m || m->h.kind != OBJ_MULTI || k >= m->count) goto H_BUILTIN;
      RA = m->items[k];
      NEXT();
    }
    CASE(F_COUNT) {
      const obj_header* o = (const obj_header*)RB;
      if (!o) goto H_BUILTIN;
      if (o->kind == OBJ_MULTI) RA = ((const multi_obj*)o)->count;
      else if (o->kind == OBJ_MAP) RA = ((const map_obj*)o)->count;
      else goto H_BUILTIN;
      NEXT();
    }
    CASE(F_MULTI_PUSH_TAKE) {
      // The run's effects are a copy of the Text in the multi and the
      // original freed, its register 0: the original itself goes in when it
      // is this shard's own and nothing guards it. Anything else runs the
      // two words one by one.
      multi_obj* m = (multi_obj*)RB;
      const uint32_t vr = KS_B(INS) + 1;
      const obj_header* v = (const obj_header*)R[vr];
      if (!m || m->h.kind != OBJ_MULTI || m->count == m->capacity || !v || (v->flags & FLAG_STATIC) ||
          v->owner_shard != rt->shard || fb->guard_count ||
          !((m->elem_kind == TEXT && v->kind == OBJ_TEXT) || (m->elem_kind == BYTES && v->kind == OBJ_BYTES)))
        goto H_MULTI_PUSH;
      m->items[m->count++] = R[vr];
      RA = 0;
      R[vr] = 0;
      pc++;
      NEXT();
    }
    CASE(F_MULTI_PUSH) H_MULTI_PUSH: {
      multi_obj* m = (multi_obj*)RB;
      if (!m || m->h.kind != OBJ_MULTI || m->count == m->capacity || m->elem_kind == TEXT || m->elem_kind == BYTES)
        goto H_BUILTIN;
      m->items[m->count++] = R[KS_B(INS) + 1];
      RA = 0;
      NEXT();
    }
    CASE(F_MULTI_SET) {
      // Items of kinds that own nothing: no copy to make, nothing to drop.
      multi_obj* m = (multi_obj*)RB;
      uint64_t k = R[KS_B(INS) + 1];
      if (!m || m->h.kind != OBJ_MULTI || k >= m->count || (m->elem_kind != SCALAR && m->elem_kind != FLOAT))
        goto H_BUILTIN;
      m->items[k] = R[KS_B(INS) + 2];
      RA = 0;
      NEXT();
    }
    // A map lookup: the builtins' own search, without their call. A missing
    // key of map_get (a trap), and every store but one of an Int or Float to
    // the key found last, are the builtin's.
    CASE(F_MAP_HAS) {
      const map_obj* m = (const map_obj*)RB;
      if (!m || m->h.kind != OBJ_MAP) goto H_BUILTIN;
      const uint64_t key = R[KS_B(INS) + 1];
      RA = ks_map_cached(m, key) >= 0 || ks_map_find(m, key) >= 0;
      NEXT();
    }
    CASE(F_MAP_GET) {
      const map_obj* m = (const map_obj*)RB;
      if (!m || m->h.kind != OBJ_MAP) goto H_BUILTIN;
      const uint64_t key = R[KS_B(INS) + 1];
      int64_t s = ks_map_cached(m, key);
      if (s < 0) s = ks_map_find(m, key);
      if (s < 0) goto H_BUILTIN;
      RA = m->values[s];
      NEXT();
    }
    CASE(F_MAP_SET) {
      map_obj* m = (map_obj*)RB;
      if (!m || m->h.kind != OBJ_MAP || (m->val_kind != SCALAR && m->val_kind != FLOAT)) goto H_BUILTIN;
      const uint64_t key = R[KS_B(INS) + 1];
      if (m->key_kind == TEXT && key && ((const obj_header*)key)->kind != OBJ_TEXT) goto H_BUILTIN;
      // Only the remembered slot (the key just looked up): a search that
      // misses would be made again by the builtin that adds the entry.
      const int64_t s = ks_map_cached(m, key);
      if (s < 0) goto H_BUILTIN;
      m->values[s] = R[KS_B(INS) + 2];
      RA = 0;
      NEXT();
    }
    CASE(F_SWITCH) {
      const vm_switch* sw = &mt->switches[OPBX];
      const uint32_t e = *pc;  // EQ t, s, u
      const uint64_t v = R[KS_B(e)];
      const uint64_t i = v - (uint64_t)sw->lo;
      const uint32_t to = i < sw->span ? sw->target[i] : KS_SWITCH_NO_MATCH;
      if (to != KS_SWITCH_NO_MATCH) {
        RA = v;
        R[KS_A(e)] = 1;
        pc = code + to;
      } else {
        RA = K[sw->miss_k];
        R[KS_A(e)] = 0;
        pc = code + sw->miss_pc;
      }
      NEXT();
    }
    CASE(F_ACTOR_CALL) {
      // A direct call entered at once (vm_actor.h): receive's frame goes
      // just above this one. Anything else runs as the builtin.
      const uint64_t* w = &RB;  // the actor, then the message
      vm_actor* a = (vm_actor*)(uintptr_t)w[0];
      const uint64_t msg = w[1];
      const uint32_t top = fr->reg_base + mt->reg_count;
      if (!ks_direct_callable(sh, fb, a, msg, top)) goto H_BUILTIN;
      ks_direct_push(sh, fb, a, msg, top);
      fr->pc = (uint32_t)(pc - code);
      fr++;
      mt = a->receive;
      code = pc = mt->code;
      R = fb->regs + top;
      NEXT();
    }
    CASE(F_FLOAT) H_FLOAT: RA = u64((double)(int64_t)RB); NEXT();
    CASE(F_TRUNC) {
      // In range when -2^63 <= x < 2^63; NaN fails both compares.
      const double x = f64(RB);
      if (!(x > -9223372036854775808.0 && x < 9223372036854775808.0)) goto H_BUILTIN;
      RA = (uint64_t)(int64_t)x;
      NEXT();
    }
    CASE(F_VARIANT_TAG) {
      const obj_header* o = (const obj_header*)RB;
      if (!o || o->kind < 0) goto H_BUILTIN;
      RA = (uint64_t)(int64_t)o->kind;
      NEXT();
    }
#if KS_COMPUTED_GOTO
  L_BAD:
#else
    default:
#endif
      // The loader rejects unassigned opcodes; reaching one is a broken module.
      TRAP(TRAP_BAD_CALL, "unknown opcode %u", (unsigned)KS_OP(INS));
#if !KS_COMPUTED_GOTO
    }
#endif

  ret:
    // The returning frame's register 0 is the caller's register A.
    R[0] = retval;
    {
      // With no catch region and no guard open on the fiber, none can be
      // the returning frame's: one word says so.
      uint64_t open;
      static_assert(offsetof(fiber, guard_count) == offsetof(fiber, catch_count) + 4, "adjacent counts");
      memcpy(&open, &fb->catch_count, sizeof open);
      if (__builtin_expect(open != 0, 0)) goto ret_open;
    }
    if (--fb->frame_count == 0) goto ret_last;
  ret_caller:
    // fr was the innermost frame; the caller's sits just below it.
    fr--;
    mt = &methods[fr->method];
    code = mt->code;
    pc = code + fr->pc;
    R = fb->regs + fr->reg_base;
    NEXT();

  ret_open:
    // The regions and guards of the returning frame end with it.
    fb->frame_count--;
    while (fb->catch_count && fb->catches[fb->catch_count - 1].depth > fb->frame_count)
      if (fb->catches[--fb->catch_count].reg == KS_CATCH_DIRECT) goto direct_ret;
    if (fb->guard_count) ks_guard_trim(fb);
    if (fb->frame_count) goto ret_caller;

  ret_last:
    if (fb == &sh->main_fiber) {
      fib_reap_all(sh);
      if (result) *result = retval;
      return VM_RUN_DONE;
    }
    // An actor's fiber replies and may go on with the next message.
    if (fb->actor && ks_vm_hooks.fiber_done(sh, fb, retval)) goto switch_fiber;
    ks_fiber_free(sh, fb);
    goto switch_fiber;

  direct_ret:
    // A direct call's frame returned (KS_CATCH_DIRECT); the caller stands
    // after its call word, whose B and B + 1 still hold the actor and the
    // message. With nobody runnable to go behind, no message for the actor
    // to take next and no I/O tick due, the end of the call comes down to
    // the result, the actor idle again, a fresh quantum and the message let
    // go (last: its release looks at none of the rest); else the engine's.
    if (fb->guard_count) ks_guard_trim(fb);
    fr--;
    mt = &methods[fr->method];
    code = mt->code;
    pc = code + fr->pc;
    R = fb->regs + fr->reg_base;
    {
      // The call word's A and B as its second and third bytes, as OPB reads
      // them.
      const uint8_t* call = (const uint8_t*)(pc - 1);
      const uint64_t* w = &R[call[2]];  // the actor, then the message
      vm_actor* a = (vm_actor*)(uintptr_t)w[0];
      if ((uintptr_t)sh->run_head | a->queued | sh->parked_count) {
        if (ks_vm_hooks.direct_end(sh, fb, retval, 0)) goto switch_fiber;
        NEXT();
      }
      const bool held = a->holds_message;
      const uint64_t msg = w[1];
      R[call[1]] = retval;
      ks_actor_direct_done(a);
      sh->remaining = sh->quantum;
      // A held message is never 0: only a plain one may be, and the call
      // refuses a 0 that is not plain.
      if (held) {
        obj_header* o = (obj_header*)(uintptr_t)msg;
        assert(o);
        if (ks_drop_is_plain(rt, o)) ks_free_plain(rt, o);
        else ks_drop_obj(rt, o);
      }
    }
    NEXT();

  caught:
    // vm_trap leaves the region that caught just above catch_count.
    if (fb->catches[fb->catch_count].reg == KS_CATCH_DIRECT && ks_vm_hooks.direct_end(sh, fb, 0, 1))
      goto switch_fiber;
    RELOAD();
#ifdef KS_FUZZ_BUDGET
    // The handler's pc is already saved in the frame.
    if (--ks_fuzz_budget < 0) goto stop;
#endif
    NEXT();

  uncaught:
    if (fb == &sh->main_fiber) {
      fib_reap_all(sh);
      if (out) *out = tmp;
      return VM_RUN_TRAP;
    }
    fiber_trap_line(&tmp);
    if (fb->actor) ks_vm_hooks.actor_die(sh, fb->actor, fb);
    ks_fiber_free(sh, fb);
    goto switch_fiber;

  stop:
    // A stop request: this fiber and every other one end.
    ks_stop_all(sh);
    return VM_RUN_STOP;

  switch_fiber:
    for (;;) {
      ks_io_tick(sh, 1);
      ks_vm_hooks.adopt(sh);
      fb = ks_runq_pop(sh);
      if (fb) break;
      sh->current = nullptr;
      if (!sh->is_primary) {
        // A worker with nothing parked goes back to its thread's loop.
        if (!sh->parked_count) {
          sh->current = &sh->main_fiber;
          return VM_RUN_IDLE;
        }
        if (ks_vm_hooks.shutting_down()) {
          fib_reap_all(sh);
          sh->current = &sh->main_fiber;
          return VM_RUN_STOP;
        }
      }
      int w = ks_vm_hooks.idle_wait(sh);
      if (w == -2) {
        fib_reap_all(sh);
        sh->current = &sh->main_fiber;
        return VM_RUN_STOP;
      }
      if (w < 0) {
        fib_reap_all(sh);
        sh->current = &sh->main_fiber;
        if (out) {
          memset(out, 0, sizeof *out);
          out->code = TRAP_IO;
          snprintf(out->message, sizeof out->message, "%s", "I/O plane failed");
        }
        return VM_RUN_TRAP;
      }
    }
    sh->current = fb;
    sh->remaining = sh->quantum;
    RELOAD();
  }
}
