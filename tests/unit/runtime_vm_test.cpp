// Interpreter: opcode effects and traps, calls, interface calls, limits,
// catch regions, unwinding by drop masks, borrow guards and preemption, run
// on images from the test builder.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "config.h"
#include "fuse.h"
#include "gc.h"
#include "image_builder.h"
#include "run_image.h"
#include "loader.h"
#include "vm.h"
#include "vm_actor.h"

using namespace TestImage;

namespace {

using Outcome = RunOutcome;

// Runs the image's entry on a fresh shard, optionally after `prep` has
// spawned fibers.
Outcome run(Builder& b, std::function<void(shard_vm*, vm_module*)> prep = nullptr) {
  // A caller that leaves prep out passes an empty std::function, so the entry method runs with no
  // other fiber beside it. The scheduling tests are the ones that pass one, to spawn a second
  // fiber before main starts.
  RunHooks h;
  h.before = std::move(prep);
  return run_image(b, h);
}

// Expects a table case's end: the trap it names (with its message, method
// and line when given; line -1: not checked) or, without a trap code, the
// result `want`.
void expect_end(const Outcome& o, int64_t want, int trap_code, const char* trap_msg = nullptr,
                const char* method = nullptr, int32_t line = -1) {
  // A trap code of 0 picks the result check and any other code the trap check, so a table row
  // carries both kinds of end in one shape. The ASSERT macros return from this helper alone: a
  // failed row is reported and the caller's loop goes on to the next row.
  if (trap_code) {
    ASSERT_EQ(o.rc, -1);
    EXPECT_EQ(o.tr.code, trap_code);
    if (trap_msg) {
      EXPECT_STREQ(o.tr.message, trap_msg);
    }
    // The name is compared only for a row that traps, so a caller can pass one name for a whole
    // table even if some of its rows end normally.
    if (method) {
      EXPECT_STREQ(o.tr.method_name, method);
    }
    if (line >= 0) {
      EXPECT_EQ(o.tr.line, line);
    }
  } else {
    ASSERT_EQ(o.rc, 0) << o.tr.message;
    // The result is a raw 64-bit word. Read as signed it matches negative Ints directly, and a
    // Float result is matched by giving the bits of the double as want.
    EXPECT_EQ((int64_t)o.result, want);
  }
}

// regs is the size of main's frame, so registers 0 to regs - 1 exist. Callers often hold a
// reference to an earlier method and read its index after this call has added main, so adding a
// method must leave references to older ones valid.
Method& entry(Builder& b, uint8_t regs) {
  Method& m = b.method("main", 0, regs);
  b.set_entry(m.index);
  return m;
}

// A main that computes r0 = op(x, y) on two constants and returns it.
void binop(Builder& b, uint32_t op, int64_t x, int64_t y) {
  Method& m = entry(b, 3);
  m.load_int(1, x);
  m.load_int(2, y);
  m.op3(op, 0, 1, 2);
  m.ret(0);
}

// main returns r0 as it stands: a float compare leaves 0 or 1 there, while arithmetic leaves the
// bits of a double. That is why the row for 1.0 / 0.0 wants 0x7FF0000000000000, the bit pattern of
// positive infinity.
void fbinop(Builder& b, uint32_t op, double x, double y) {
  Method& m = entry(b, 3);
  m.load_float(1, x);
  m.load_float(2, y);
  m.op3(op, 0, 1, 2);
  m.ret(0);
}

// build must fill an empty Builder with a whole program, its entry method included. want counts
// only when trap_code is 0, and trap_msg only when it is not, so the 0 in the want column of a
// trapping row is filler.
struct OpCase {
  const char* name;
  std::function<void(Builder&)> build;
  int64_t want;            // result when no trap is expected
  int trap_code;           // 0: no trap
  const char* trap_msg;
};

// A row gets its own Builder and its own run, so a trap or a value left on the heap by one program
// can't change the next. All the programs have main as their sole method, which is why the loop at
// the end can expect "main" for every trap.
TEST(VmOps, EffectsAndTraps) {
  const double nan = NAN;
  OpCase cases[] = {
      {"add wraps", [](Builder& b) { binop(b, OP_ADD, INT64_MAX, 1); }, INT64_MIN, 0, nullptr},
      {"sub wraps", [](Builder& b) { binop(b, OP_SUB, INT64_MIN, 1); }, INT64_MAX, 0, nullptr},
      {"mul low bits", [](Builder& b) { binop(b, OP_MUL, INT64_C(1) << 62, 4); }, 0, 0, nullptr},
      {"div truncates", [](Builder& b) { binop(b, OP_DIV, -7, 2); }, -3, 0, nullptr},
      {"div by zero", [](Builder& b) { binop(b, OP_DIV, 5, 0); }, 0, 1, "division by zero"},
      {"div overflow", [](Builder& b) { binop(b, OP_DIV, INT64_MIN, -1); }, 0, 1, "INT64_MIN / -1 overflows"},
      {"lt signed", [](Builder& b) { binop(b, OP_LT, -1, 0); }, 1, 0, nullptr},
      {"le equal", [](Builder& b) { binop(b, OP_LE, 3, 3); }, 1, 0, nullptr},
      {"eq words", [](Builder& b) { binop(b, OP_EQ, 3, 4); }, 0, 0, nullptr},
      {"ne words", [](Builder& b) { binop(b, OP_NE, 3, 4); }, 1, 0, nullptr},
      {"ne equal words", [](Builder& b) { binop(b, OP_NE, -3, -3); }, 0, 0, nullptr},
      {"nes equal texts", [](Builder& b) {
         Method& m = entry(b, 3);
         // The two loads name equal contents, so NES must give 0. The next row compares a text
         // with the word 0, which the text opcodes take as nil: unequal, but no trap.
         m.load_text(1, "ab");
         m.load_text(2, "ab");
         m.op3(OP_NES, 0, 1, 2);
         m.ret(0);
       }, 0, 0, nullptr},
      {"nes text and nil", [](Builder& b) {
         Method& m = entry(b, 3);
         m.load_text(1, "ab");
         m.load_int(2, 0);
         m.op3(OP_NES, 0, 1, 2);
         m.ret(0);
       }, 1, 0, nullptr},
      {"shl 63", [](Builder& b) { binop(b, OP_SHL, 1, 63); }, INT64_MIN, 0, nullptr},
      {"shl 64 traps", [](Builder& b) { binop(b, OP_SHL, 1, 64); }, 0, 12, "shift count out of range 0..63"},
      {"shl negative traps", [](Builder& b) { binop(b, OP_SHL, 1, -1); }, 0, 12, "shift count out of range 0..63"},
      {"shr arithmetic", [](Builder& b) { binop(b, OP_SHR, -8, 1); }, -4, 0, nullptr},
      {"band bor bxor", [](Builder& b) {
         // In binary 12 is 1100 and 10 is 1010: AND gives 1000, XOR gives 0110, and the OR of
         // those two gives 1110, which is 14. The AND goes to r3 first so that r0 is free for the
         // XOR, and all three results count in the end.
         Method& m = entry(b, 4);
         m.load_int(1, 12);
         m.load_int(2, 10);
         m.op3(OP_BAND, 3, 1, 2);   // 8
         m.op3(OP_BXOR, 0, 1, 2);   // 6
         m.op3(OP_BOR, 0, 0, 3);    // 14
         m.ret(0);
       }, 14, 0, nullptr},
      {"neg", [](Builder& b) {
         Method& m = entry(b, 2);
         // The positive counterpart of INT64_MIN does not fit in 64 bits, so NEG wraps back to
         // INT64_MIN and must not trap. DIV treats the same overflow differently: INT64_MIN by -1
         // traps with code 1.
         m.load_int(1, INT64_MIN);
         m.op2(OP_NEG, 0, 1);
         m.ret(0);
       }, INT64_MIN, 0, nullptr},
      {"feq nan", [nan](Builder& b) { fbinop(b, OP_FEQ, nan, nan); }, 0, 0, nullptr},
      {"fle nan", [nan](Builder& b) { fbinop(b, OP_FLE, 1.0, nan); }, 0, 0, nullptr},
      {"fne nan", [nan](Builder& b) { fbinop(b, OP_FNE, nan, nan); }, 1, 0, nullptr},
      {"fne equal", [](Builder& b) { fbinop(b, OP_FNE, 1.5, 1.5); }, 0, 0, nullptr},
      {"flt", [](Builder& b) { fbinop(b, OP_FLT, -0.5, 0.25); }, 1, 0, nullptr},
      {"fdiv by zero is infinity", [](Builder& b) { fbinop(b, OP_FDIV, 1.0, 0.0); },
       (int64_t)UINT64_C(0x7FF0000000000000), 0, nullptr},
      {"fneg flips sign bit", [](Builder& b) {
         Method& m = entry(b, 2);
         m.load_float(1, 0.0);
         // Negating 0.0 must give -0.0, whose only set bit is the sign, and that word read as an
         // Int is INT64_MIN. A NEG done as 0.0 - x would give +0.0 here and fail.
         m.op2(OP_FNEG, 0, 1);
         m.ret(0);
       }, INT64_MIN, 0, nullptr},
      {"fadd fmul fsub", [](Builder& b) {
         Method& m = entry(b, 3);
         m.load_float(1, 1.5);
         m.load_float(2, 2.0);
         m.op3(OP_FMUL, 0, 1, 2);   // 3.0
         m.op3(OP_FADD, 0, 0, 2);   // 5.0
         m.op3(OP_FSUB, 0, 0, 1);   // 3.5
         // The wanted word 0x400C000000000000 is the double 3.5: 1.5 * 2.0 + 2.0 - 1.5.
         m.ret(0);
       }, (int64_t)0x400C000000000000, 0, nullptr},
      {"eqs nil nil", [](Builder& b) { binop(b, OP_EQS, 0, 0); }, 1, 0, nullptr},
      {"eqs nil text", [](Builder& b) {
         Method& m = entry(b, 3);
         m.load_int(1, 0);
         m.load_text(2, "a");
         m.op3(OP_EQS, 0, 1, 2);
         m.ret(0);
       }, 0, 0, nullptr},
      {"eqs by content, eq by identity", [](Builder& b) {
         Method& m = entry(b, 5);
         m.load_text(1, "ab");
         m.load_text(2, "");
         m.op3(OP_CONCAT, 3, 2, 1);  // a new "ab"
         m.op3(OP_EQS, 4, 1, 3);     // 1
         m.op3(OP_EQ, 0, 1, 3);      // 0
         // r0 ends as EQ plus twice EQS, so a wrong answer can be told from the number: 3 means EQ
         // saw one object, 0 or 1 means EQS did not see equal contents.
         m.op3(OP_ADD, 0, 0, 4);
         m.op3(OP_ADD, 0, 0, 4);     // 2 when EQS is 1 and EQ is 0
         // The text made by CONCAT belongs to main and is dropped here. The two loaded literals
         // are not dropped.
         m.drop(3);
         m.ret(0);
       }, 2, 0, nullptr},
      {"eqs on a non-text", [](Builder& b) {
         Method& m = entry(b, 3);
         m.new_(1, 0);
         m.load_text(2, "a");
         m.op3(OP_EQS, 0, 1, 2);
         m.ret(0);
         // The class is added after the NEW that names it by index 0. That works because the
         // program is run only once build has returned, so only the final set of classes matters.
         b.add_class(Class{"P", 0, {}, {}});
       }, 0, 6, "not a text value"},
      {"concat null", [](Builder& b) {
         Method& m = entry(b, 3);
         // r1 is read without having been written. A call clears the registers its code may read
         // first, so CONCAT finds 0 in r1 and takes it as a null text. The null receiver rows
         // below rely on the same rule.
         m.load_text(2, "a");
         m.op3(OP_CONCAT, 0, 2, 1);
         m.ret(0);
       }, 0, 6, "null text"},
      {"getf null receiver", [](Builder& b) {
         Method& m = entry(b, 2);
         m.getf(0, 1, 0);
         m.ret(0);
       }, 0, 6, "null receiver"},
      {"getf on a text", [](Builder& b) {
         Method& m = entry(b, 2);
         m.load_text(1, "x");
         m.getf(0, 1, 0);
         m.ret(0);
       }, 0, 6, "native object has no fields"},
      {"getf field out of range", [](Builder& b) {
         b.add_class(Class{"P", 0, {Field{"x"}}, {}});
         Method& m = entry(b, 2);
         m.new_(1, 0);
         // The operands are the destination, the register of the object and the field index. P has
         // one field, number 0, so index 1 is the first value past the end and tests the bound
         // exactly.
         m.getf(0, 1, 1);
         m.ret(0);
       }, 0, 6, "field index out of range"},
      {"setf then getf", [](Builder& b) {
         b.add_class(Class{"P", 0, {Field{"x"}, Field{"y"}}, {}});
         Method& m = entry(b, 3);
         m.new_(1, 0);
         m.load_int(2, 41);
         // SETF takes the object first, then the field index, then the source register, while GETF
         // names its destination first. Field 1 rather than 0 is used so that an ignored index
         // would show up as a wrong result.
         m.setf(1, 1, 2);
         m.getf(0, 1, 1);
         m.drop(1);
         m.ret(0);
       }, 41, 0, nullptr},
      {"setf a non-text into a text field", [](Builder& b) {
         b.add_class(Class{"P", 0, {Field{"s", TEXT}}, {}});
         Method& m = entry(b, 3);
         m.new_(1, 0);
         m.new_(2, 0);
         // r2 holds an instance of P, a valid object but no text. A store into a field of kind
         // TEXT has to copy the contents, so the value is checked first and the trap comes from
         // the store, not from a later read.
         m.setf(1, 0, 2);
         m.ret0();
       }, 0, 6, "not a text value"},
      {"setf of a text stores a distinct copy", [](Builder& b) {
         b.add_class(Class{"P", 0, {Field{"s", TEXT}}, {}});
         Method& m = entry(b, 5);
         m.new_(1, 0);
         m.load_text(2, "ab");
         m.load_text(4, "");
         m.op3(OP_CONCAT, 2, 2, 4);  // a heap Text
         m.setf(1, 0, 2);
         // r3 only looks at the text the field holds and is not dropped by main; that text goes
         // with the instance in r1.
         m.getf(3, 1, 0);
         m.op3(OP_EQ, 0, 2, 3);      // 0: not the same object
         m.drop(2);                  // the field keeps its own copy
         m.load_text(2, "ab");
         m.op3(OP_EQS, 4, 2, 3);
         // EQ contributed 0 and EQS is added twice as 1, which gives 2. A store that shared the
         // object would make EQ 1, and a field that lost its text when r2 was dropped would fail
         // at the EQS.
         m.op3(OP_ADD, 0, 0, 4);
         m.op3(OP_ADD, 0, 0, 4);
         m.drop(1);
         m.ret(0);
       }, 2, 0, nullptr},
      {"explicit trap", [](Builder& b) {
         Method& m = entry(b, 1);
         // The operand becomes the code of the trap record as it is. 65535 is the largest value 16
         // bits can hold, so cutting it shorter or reading it as signed would be noticed.
         m.trap(65535);
       }, 0, 65535, "explicit trap"},
      {"db stub", [](Builder& b) {
         Method& m = entry(b, 1);
         m.db_stub();
       }, 0, 5, "engine not linked"},
      {"borrow of nil", [](Builder& b) {
         Method& m = entry(b, 1);
         m.op1(OP_BORROW_S, 0);
         m.ret0();
       }, 0, 6, "null receiver"},
      {"shared after exclusive", [](Builder& b) {
         Method& m = entry(b, 1);
         m.load_text(0, "");
         // CONCAT replaces the literal in r0 with a newly made text, so the borrows that follow
         // are taken on a heap object. The other borrow programs start the same way.
         m.op3(OP_CONCAT, 0, 0, 0);
         m.op1(OP_BORROW_X, 0);
         m.op1(OP_BORROW_S, 0);
         m.ret0();
       }, 0, 2, "shared borrow of exclusively borrowed value"},
      {"exclusive after shared", [](Builder& b) {
         Method& m = entry(b, 1);
         m.load_text(0, "");
         m.op3(OP_CONCAT, 0, 0, 0);
         m.op1(OP_BORROW_S, 0);
         m.op1(OP_BORROW_S, 0);
         // Two shared borrows and one release leave one holder, so the exclusive borrow below must
         // still be refused. Keeping a plain flag instead of a count would let it through.
         m.op1(OP_RELEASE_S, 0);
         m.op1(OP_BORROW_X, 0);
         m.ret0();
       }, 0, 2, "exclusive borrow of already borrowed value"},
      {"borrows pair up", [](Builder& b) {
         Method& m = entry(b, 1);
         m.load_text(0, "");
         m.op3(OP_CONCAT, 0, 0, 0);
         // Going from shared to exclusive and back to shared shows that a release of either kind
         // returns the object to the unborrowed state. If one of them left a trace, the next
         // borrow would trap with code 2 and the 7 would not be reached.
         m.op1(OP_BORROW_S, 0);
         m.op1(OP_RELEASE_S, 0);
         m.op1(OP_BORROW_X, 0);
         m.op1(OP_RELEASE_X, 0);
         m.op1(OP_BORROW_S, 0);
         m.op1(OP_RELEASE_S, 0);
         m.drop(0);
         m.load_int(0, 7);
         m.ret(0);
       }, 7, 0, nullptr},
      {"unknown builtin id", [](Builder& b) {
         Method& m = entry(b, 1);
         // The operands are the result register, the first register of the arguments and the
         // number of the builtin. 89 stands for no builtin, and the trap comes when the word is
         // executed.
         m.builtin(0, 0, 89);
         m.ret0();
       }, 0, 8, "unknown builtin"},
      {"nop and ret0", [](Builder& b) {
         Method& m = entry(b, 1);
         m.nop();
         m.ret0();
       }, 0, 0, nullptr},
      {"jz taken and not taken", [](Builder& b) {
         Method& m = entry(b, 2);
         // The program has three ends, so the result names the fault: 100 if a zero did not jump,
         // 6 if a 1 did, and 5 when both branches go the right way.
         Label l1 = m.label(), l2 = m.label();
         m.load_int(1, 0);
         m.jz(1, l1);
         m.load_int(0, 100);
         m.ret(0);
         m.bind(l1);
         m.load_int(1, 1);
         m.jz(1, l2);
         m.load_int(0, 5);
         m.ret(0);
         m.bind(l2);
         m.load_int(0, 6);
         m.ret(0);
       }, 5, 0, nullptr},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    c.build(b);
    // Building happens inside the loop, right before the run, so a row that fails while it is
    // being built is reported under its own name by SCOPED_TRACE.
    expect_end(run(b), c.want, c.trap_code, c.trap_msg, "main");
  }
}

// fib(n) with the argument in r0: the classic doubly recursive form.
uint32_t add_fib(Builder& b) {
  // The callee's r0 is the register the call names, so n in r0 lies below both windows (at r2 and
  // r3) and survives both calls. The first result comes back in r2, also below the second window,
  // and is still there for the final ADD.
  Method& f = b.method("fib", 1, 4);
  Label rec = f.label();
  f.load_int(1, 2);
  f.op3(OP_LT, 2, 0, 1);
  // LT gives 1 for n below 2, and JZ jumps on 0. So n = 0 and n = 1 fall through and return n
  // itself, and anything larger goes to the recursive part: fib(2) = fib(1) + fib(0) = 1.
  f.jz(2, rec);
  f.ret(0);
  f.bind(rec);
  f.load_int(1, 1);
  f.op3(OP_SUB, 2, 0, 1);
  f.call(2, f.index);        // r2 = fib(n - 1)
  f.load_int(1, 2);
  f.op3(OP_SUB, 3, 0, 1);
  f.call(3, f.index);        // r3 = fib(n - 2)
  f.op3(OP_ADD, 0, 2, 3);
  f.ret(0);
  return f.index;
}

// Same rules as OpCase: want matters for rows that end normally, trap_msg for rows that trap.
struct CallCase {
  const char* name;
  std::function<void(Builder&)> build;
  int64_t want;
  int trap_code;
  const char* trap_msg;
};

TEST(VmCalls, WindowsAndLimits) {
  CallCase cases[] = {
      {"recursive fib (its argument steps and its sum fused with their call and return)", [](Builder& b) {
         uint32_t fib = add_fib(b);
         Method& m = entry(b, 1);
         m.load_int(0, 20);
         // Argument and result share the register the call names: r0 holds 20 going in and fib(20)
         // = 6765 coming out.
         m.call(0, fib);
         m.ret(0);
       }, 6765, 0, nullptr},
      {"arguments stay in the window; callee clears the rest", [](Builder& b) {
         Method& g = b.method("g", 2, 4);
         g.op3(OP_ADD, 0, 0, 1);
         g.op3(OP_ADD, 0, 0, 2);   // r2 and r3 were cleared on entry
         g.op3(OP_ADD, 0, 0, 3);
         g.ret(0);
         Method& m = entry(b, 6);
         m.load_int(4, 99);        // stale values in the callee's registers 2, 3
         m.load_int(5, 99);
         // With the window at r2, main's registers 2 to 5 are the callee's 0 to 3. The sum is 30 +
         // 12 + 0 + 0 = 42; without the clearing of the callee's r2 and r3 the two stale values
         // would make it 42 + 198 = 240.
         m.load_int(2, 30);
         m.load_int(3, 12);
         m.call(2, g.index);
         m.ret(2);
       }, 42, 0, nullptr},
      {"two arguments moved into the window, in order", [](Builder& b) {
         Method& g = b.method("g", 2, 2);
         // Subtraction makes the order of the arguments count. In order, main computes 42 + 8 =
         // 50; with the two exchanged it would be -42 + 50 = 8.
         g.op3(OP_SUB, 0, 0, 1);
         g.ret(0);
         Method& m = entry(b, 5);
         m.load_int(3, 50);
         m.load_int(4, 8);
         m.move(1, 3);
         m.move(2, 4);
         m.call(1, g.index);
         m.op3(OP_ADD, 0, 1, 2);  // 42 and the second argument's 8 left in r2
         m.ret(0);
       }, 50, 0, nullptr},
      {"frame stack overflow", [](Builder& b) {
         Method& r = b.method("r", 0, 1);
         // The window starts at r0, so a deeper frame covers the same register as its caller and
         // the value stack does not grow. That leaves the count of 256 frames as the limit this
         // recursion meets.
         r.call(0, r.index);
         r.ret0();
         Method& m = entry(b, 1);
         m.call(0, r.index);
         m.ret0();
       }, 0, 3, "frame stack overflow (256 frames)"},
      {"value stack overflow", [](Builder& b) {
         Method& r = b.method("r", 0, 64);
         // Here the registers must run out before the frames do: 256 frames at steps of 63 would
         // need more than 16,000 registers. A smaller step could turn this into a second test of
         // the frame limit.
         r.call(63, r.index);      // each frame starts 63 registers later
         r.ret0();
         Method& m = entry(b, 1);
         m.call(0, r.index);
         m.ret0();
       }, 0, 3, "value stack overflow"},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    c.build(b);
    // Both rows that trap recurse in a method called "r", and the call that fails is made from
    // there, so the record must name "r" and not main.
    expect_end(run(b), c.want, c.trap_code, c.trap_msg, "r");
  }
}

TEST(VmCalls, HostEntryChecks) {
  Builder b;
  Method& m = entry(b, 1);
  m.ret0();
  Bytes img = b.bytes();
  vm_module mod{};
  char err[256];
  ASSERT_EQ(ks_load_buf(&mod, img.data(), img.size(), err, sizeof err), 0);
  // The record is zero-filled before ks_vm_init sets it up. At the end the order is turned round:
  // the shard is destroyed and freed first, then the module it was set up on.
  shard_vm* sh = (shard_vm*)calloc(1, sizeof(shard_vm));
  ASSERT_EQ(ks_vm_init(sh, &mod, 1u << 20), 0);
  trap_record tr;
  uint64_t res = 0, arg = 5;
  // Method indices run from 0 to method_count - 1, so method_count is the first bad one. The call
  // is refused before a frame exists, which is why the record has code 8 and an empty method name.
  EXPECT_EQ(ks_vm_call(sh, mod.method_count, nullptr, 0, &res, &tr), -1);
  EXPECT_EQ(tr.code, 8);
  EXPECT_STREQ(tr.message, "no such method");
  EXPECT_STREQ(tr.method_name, "");
  // Method 0 takes no arguments and one is passed. The count must match exactly, and the correct
  // call two lines below shows that the refused ones left the shard usable.
  EXPECT_EQ(ks_vm_call(sh, 0, &arg, 1, &res, &tr), -1);
  EXPECT_STREQ(tr.message, "bad call arity");
  EXPECT_EQ(ks_vm_call(sh, 0, nullptr, 0, &res, &tr), 0);
  // Spawning checks the method and arity; a fiber never run is reaped by destroy.
  EXPECT_EQ(ks_vm_spawn_fiber(sh, mod.method_count, nullptr, 0), nullptr);
  EXPECT_EQ(ks_vm_spawn_fiber(sh, 0, &arg, 1), nullptr);
  EXPECT_NE(ks_vm_spawn_fiber(sh, 0, nullptr, 0), nullptr);
  // The two refused spawns returned null and must leave no trace: only the accepted fiber is
  // counted. It is still waiting when the shard is destroyed.
  EXPECT_EQ(sh->live_fibers, 1u);
  ks_vm_destroy(sh);
  free(sh);
  ks_module_free(&mod);
}

// Two classes implementing one interface of two signatures.
TEST(VmCalls, InterfaceCalls) {
  // slot is the position of the signature within the interface. want is compared for rows without
  // a trap text, and a trap text implies trap code 6 for all three kinds of bad receiver.
  struct Case {
    const char* name;
    int recv;      // 0: class A, 1: class B, 2: nil, 3: a Text, 4: class C (no row)
    uint32_t slot;
    int64_t want;
    const char* trap;
  } cases[] = {
      {"A slot 0", 0, 0, 10, nullptr},
      {"A slot 1", 0, 1, 11, nullptr},
      {"B slot 1", 1, 1, 21, nullptr},
      {"nil receiver", 2, 0, 0, "null receiver"},
      {"native receiver", 3, 0, 0, "interface call on a native value"},
      {"no row", 4, 0, 0, "no vtable entry for receiver class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    uint32_t ca = b.add_class(Class{"A", 0, {}, {}});
    uint32_t cb = b.add_class(Class{"B", 0, {}, {}});
    uint32_t cc = b.add_class(Class{"C", 0, {}, {}});
    uint32_t iface = b.add_interface("I", 2);
    uint32_t ms[4];
    // The tens digit stands for the class and the units digit for the slot: 21 is class B, slot 1.
    // A lookup that picks the wrong row or the wrong column therefore gives a number that tells
    // which.
    int64_t vals[4] = {10, 11, 20, 21};
    for (int i = 0; i < 4; i++) {
      Method& f = b.method(i < 2 ? "fa" : "fb", 1, 1, i < 2 ? ca : cb);
      // The receiver arrives in r0 as the method's own, so it is dropped before r0 is used again
      // for the result.
      f.drop(0);
      f.load_int(0, vals[i]);
      f.ret(0);
      ms[i] = f.index;
    }
    // Only A and B get a row. C is a valid class without one, which is what the last case needs to
    // reach its trap.
    b.add_vtable_row(ca, iface, {ms[0], ms[1]});
    b.add_vtable_row(cb, iface, {ms[2], ms[3]});
    Method& m = entry(b, 2);
    // No branch here handles case 2: r1 then stays unwritten and is nil when the interface call
    // reads it.
    if (c.recv == 0) m.new_(1, ca);
    if (c.recv == 1) m.new_(1, cb);
    if (c.recv == 3) m.load_text(1, "t");
    if (c.recv == 4) m.new_(1, cc);
    // The call site names one slot number that counts over the interfaces of the module, so the
    // position in this interface is added to its base. The receiver goes in r1, and the result
    // comes back in the same register.
    m.icall(1, b.slot_base(iface) + c.slot);
    m.ret(1);
    Outcome o = run(b);
    if (c.trap) {
      ASSERT_EQ(o.rc, -1);
      EXPECT_EQ(o.tr.code, 6);
      EXPECT_STREQ(o.tr.message, c.trap);
    } else {
      ASSERT_EQ(o.rc, 0) << o.tr.message;
      EXPECT_EQ((int64_t)o.result, c.want);
    }
  }
}

TEST(VmCalls, InterfaceCallWindow) {
  Builder b;
  uint32_t ca = b.add_class(Class{"A", 0, {}, {}});
  uint32_t iface = b.add_interface("I", 1);
  Method& f = b.method("f", 2, 2, ca);  // receiver and one argument
  f.ret(1);
  b.add_vtable_row(ca, iface, {f.index});
  Method& m = entry(b, 2);
  m.new_(1, ca);
  // The receiver would be in r1 and the argument in r2, but main has only r0 and r1. Which method
  // is called depends on the class of the receiver, so this size check is made when the call is
  // executed and ends in a trap.
  m.icall(1, b.slot_base(iface));  // 1 + 2 registers exceed the caller's 2
  m.ret0();
  Outcome o = run(b);
  ASSERT_EQ(o.rc, -1);
  EXPECT_EQ(o.tr.code, 3);
  EXPECT_STREQ(o.tr.message, "call window exceeds frame");
}

TEST(VmTraps, LinesAndNames) {
  struct Case {
    const char* name;
    // The name given to the builder. want_name is what the trap record keeps of it, which is
    // shorter in the last row: at most 63 bytes.
    const char* method;
    bool with_lines;
    int32_t want_line;
    const char* want_name;
  } cases[] = {
      {"line of the covering entry", "main", true, 7, "main"},
      {"before the first entry", "main", false, 0, "main"},
      {"name cut to 63 bytes", "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", true, 7,
       "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    Method& m = b.method(c.method, 0, 2);
    b.set_entry(m.index);
    if (c.with_lines) m.line(3);
    m.load_int(0, 1);
    m.load_int(1, 0);
    if (c.with_lines) m.line(7);
    else m.nop();
    m.op3(OP_DIV, 0, 0, 1);
    if (!c.with_lines) m.line(9);  // an entry after the trap point only
    m.ret(0);
    Outcome o = run(b);
    ASSERT_EQ(o.rc, -1);
    EXPECT_EQ(o.tr.line, c.want_line);
    EXPECT_STREQ(o.tr.method_name, c.want_name);
  }
}

// Catch regions: where the handler runs, what unwinding releases and keeps.
TEST(VmTraps, CatchRegions) {
  struct Case {
    const char* name;
    std::function<void(Builder&)> build;
    int64_t want;
    int trap_code;
    const char* trap_msg;
  } cases[] = {
      {"trap in the same frame", [](Builder& b) {
         Method& m = entry(b, 3);
         Label h = m.label();
         // The region is open from here to the ENDTRY. The DIV of 0 by 0 inside it traps, and
         // control goes to h in the same frame. A result of 1 would mean that the code after the
         // DIV had run.
         m.try_(2, h);
         m.load_int(1, 0);
         m.op3(OP_DIV, 0, 1, 1);
         m.endtry();
         m.load_int(0, 1);
         m.ret(0);
         m.bind(h);
         m.load_int(0, 2);
         m.ret(0);
       }, 2, 0, nullptr},
      {"trap three calls below", [](Builder& b) {
         Method& t = b.method("t", 0, 1);
         t.trap(44);
         Method& u = b.method("u", 0, 1);
         u.call(0, t.index);
         u.ret0();
         Method& v = b.method("v", 0, 1);
         v.call(0, u.index);
         v.ret0();
         Method& m = entry(b, 2);
         Label h = m.label();
         m.try_(1, h);
         // main calls v, v calls u, u calls t, and t traps. The handler is in main, so three
         // frames have to be given up before it runs, and its RET must then be the return of main.
         m.call(0, v.index);
         m.endtry();
         m.load_int(0, 1);
         m.ret(0);
         m.bind(h);
         m.load_int(0, 3);
         m.ret(0);
       }, 3, 0, nullptr},
      {"endtry closes the region", [](Builder& b) {
         Method& m = entry(b, 2);
         Label h = m.label();
         m.try_(1, h);
         // The region is closed before the trap, so nothing catches it and the run ends with code
         // 9. If ENDTRY had no effect, the handler would return 3.
         m.endtry();
         m.trap(9);
         m.bind(h);
         m.load_int(0, 3);
         m.ret(0);
       }, 0, 9, "explicit trap"},
      {"nested regions: the innermost catches, the outer stays", [](Builder& b) {
         Method& m = entry(b, 3);
         Label h1 = m.label(), h2 = m.label();
         m.try_(2, h1);
         m.try_(2, h2);
         // The region opened last catches this one and is closed by doing so. Were it still open
         // at h2, the second trap would jump back to h2 without end; instead the outer region
         // takes it and main returns 12.
         m.trap(1);
         m.bind(h2);
         m.trap(2);          // caught by the outer region
         m.bind(h1);
         m.load_int(0, 12);
         m.ret(0);
       }, 12, 0, nullptr},
      {"return closes the regions of its frame", [](Builder& b) {
         Method& g = b.method("g", 0, 2);
         Label h = g.label();
         // g returns with both regions still open, so its RET has to close them. Otherwise the
         // trap in main would be sent to a handler in a frame that no longer exists.
         g.try_(1, h);
         g.try_(1, h);
         g.ret0();
         g.bind(h);
         g.load_int(0, 5);
         g.ret(0);
         Method& m = entry(b, 1);
         m.call(0, g.index);
         m.trap(7);          // no region left: uncaught
       }, 0, 7, "explicit trap"},
      {"64 regions then the 65th", [](Builder& b) {
         Method& m = entry(b, 1);
         Label h = m.label();
         for (int i = 0; i < 65; i++) m.try_(0, h);
         m.ret0();
         m.bind(h);
         m.load_int(0, 64);
         m.ret(0);
       }, 64, 0, nullptr},  // the overflow trap is itself caught by the 64th region
      {"regions closed by a return leave room for 64 more", [](Builder& b) {
         Method& g = b.method("g", 0, 1);
         Label h = g.label();
         // g fills the whole stack of 64 regions and leaves them to its return. If they still
         // counted, the first TRY in main would be the 65th and trap.
         for (int i = 0; i < 64; i++) g.try_(0, h);
         g.ret0();
         g.bind(h);
         g.ret0();
         Method& m = entry(b, 1);
         Label h2 = m.label();
         m.call(0, g.index);  // returns with its regions closed
         for (int i = 0; i < 64; i++) m.try_(0, h2);
         for (int i = 0; i < 64; i++) m.endtry();
         m.endtry();          // nothing open: no effect
         m.load_int(0, 8);
         m.ret(0);
         m.bind(h2);
         m.ret0();
       }, 8, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    c.build(b);
    expect_end(run(b), c.want, c.trap_code, c.trap_msg);
  }
}

TEST(VmTraps, CatchOverflowMessage) {
  Builder b;
  Method& m = entry(b, 1);
  Label h = m.label();
  for (int i = 0; i < 64; i++) m.try_(0, h);
  m.try_(0, h);
  m.ret0();
  m.bind(h);
  // The handler of the 64th region sees the overflow trap in the fiber's
  // record: return its code * 1000 + the record's message length.
  m.ret0();
  RunHooks hooks;
  hooks.heap = 1u << 20;
  // The overflow is caught, so the run ends with rc 0 and the trap has to be looked up elsewhere.
  // The hook is handed the shard after the run and reads the record kept in the main fiber.
  hooks.after = [](shard_vm* sh) {
    EXPECT_EQ(sh->main_fiber.trap.code, 3);
    EXPECT_STREQ(sh->main_fiber.trap.message, "catch stack overflow (64 regions)");
  };
  EXPECT_EQ(run_image(b, hooks).rc, 0);
}

// Drop masks during unwinding: registers live at the trap but not at the
// handler are released and cleared; those live at both keep their values.
TEST(VmTraps, UnwindReleasesByMasks) {
  struct Case {
    const char* name;
    // Bit n of a mask stands for register n: 0x2 is r1, 0x4 is r2 and 0x6 is both.
    uint64_t owned_at_trap, owned_at_handler;
    uint64_t gc_at_trap;
    int64_t want;  // r1 != 0 counts 1, r2 != 0 counts 2
  } cases[] = {
      {"owned at trap, dead at handler: released", 0x2, 0x0, 0x0, 2},
      {"live at both: kept", 0x6, 0x6, 0x0, 3},
      {"gc mask: cleared", 0x0, 0x0, 0x4, 1},
      {"no masks: nothing touched", 0x0, 0x0, 0x0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    b.add_class(Class{"P", 0, {}, {}});
    Method& m = entry(b, 4);
    Label h = m.label(), z1 = m.label(), z2 = m.label();
    m.new_(1, 0);
    m.new_(2, 0);
    m.try_(3, h);
    // A mask entry holds for the words from here to the next entry. The trap below falls under
    // this one, the handler under the one placed at h, and unwinding compares the two to decide
    // what to release.
    m.drop_masks(c.owned_at_trap, c.gc_at_trap);
    m.trap(1);
    m.bind(h);
    m.drop_masks(c.owned_at_handler, 0);
    m.load_int(0, 0);
    m.load_int(3, 1);
    // A released register is cleared, so it reads as nil and its amount is skipped. First row: r1
    // is gone and r2 is left, which gives 0 + 2 = 2. In the third row r2 is cleared and r1 is
    // left, which gives 1.
    m.jz(1, z1);
    m.op3(OP_ADD, 0, 0, 3);
    m.bind(z1);
    m.load_int(3, 2);
    m.jz(2, z2);
    m.op3(OP_ADD, 0, 0, 3);
    m.bind(z2);
    m.ret(0);
    Outcome o = run(b);
    ASSERT_EQ(o.rc, 0) << o.tr.message;
    EXPECT_EQ((int64_t)o.result, c.want);
  }
}

// A guard taken before a region and released inside it leaves the region's
// own guards to be released by the catch: the region counts only the older
// guards still held.
TEST(VmTraps, BorrowGuardReleasedInsideRegion) {
  struct Case {
    const char* name;
    bool drop_old;  // the older guard ends by a DROP of its object instead of a release
  } cases[] = {
      {"older guard released in the region", false},
      {"older guard's object dropped in the region", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    Method& m = entry(b, 3);
    Label h = m.label();
    m.load_text(1, "");
    m.op3(OP_CONCAT, 1, 1, 1);
    m.load_text(2, "");
    m.op3(OP_CONCAT, 2, 2, 2);
    m.op1(OP_BORROW_S, 1);
    // One guard, the one on r1, is held when the region opens. It ends inside the region, and then
    // the guard on r2 is taken, so one guard is held again. If the region went by the number it
    // saw at first, it would mistake the guard on r2 for the older one and leave it in place.
    m.try_(0, h);
    if (c.drop_old) {
      m.drop(1);
    } else {
      m.op1(OP_RELEASE_S, 1);
    }
    m.op1(OP_BORROW_X, 2);
    m.trap(20);
    m.bind(h);
    // This is the actual check. If the catch had left the exclusive borrow of r2 in place, this
    // one would trap with code 2, and with no region open the run would end in failure.
    m.op1(OP_BORROW_X, 2);
    m.op1(OP_RELEASE_X, 2);
    m.drop(2);
    // In the second case r1 was dropped inside the region already. A DROP leaves nil in its
    // register, so there is nothing left to release here.
    m.drop(1);
    m.load_int(0, 1);
    m.ret(0);
    Outcome o = run(b);
    ASSERT_EQ(o.rc, 0) << o.tr.message;
    EXPECT_EQ((int64_t)o.result, 1);
  }
}

// A borrow taken inside a region is released when the region catches a
// trap, so the object can be borrowed exclusively again; one taken before
// the region stays held.
TEST(VmTraps, BorrowGuardsAcrossCaughtTrap) {
  struct Case {
    const char* name;
    bool borrow_before_try;
    bool in_callee;
    int64_t want;
    int trap_code;
  } cases[] = {
      {"taken in the region's frame", false, false, 1, 0},
      {"taken two frames below", false, true, 1, 0},
      {"taken before the region stays", true, false, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    Method& g = b.method("g", 1, 1);
    // The guard is taken in the callee's frame on an object main owns. The frame goes away in the
    // unwinding, but the object lives on in main's r1, so the guard must be released explicitly.
    g.op1(OP_BORROW_X, 0);
    g.trap(20);
    Method& m = entry(b, 3);
    Label h = m.label();
    m.load_text(1, "");
    m.op3(OP_CONCAT, 1, 1, 1);
    if (c.borrow_before_try) m.op1(OP_BORROW_S, 1);
    m.try_(0, h);
    if (c.in_callee) {
      // MOVE copies the word, so r1 and the callee's r0 name the same object and the handler can
      // test it through r1.
      m.move(2, 1);
      m.call(2, g.index);
    } else {
      // With a shared borrow already held, an exclusive one would trap with code 2 by itself. A
      // second shared borrow is allowed, so in this case too the trap that is caught is the one
      // with code 20.
      m.op1(c.borrow_before_try ? OP_BORROW_S : OP_BORROW_X, 1);
      m.trap(20);
    }
    m.bind(h);
    // The handler finds out whether the object is free. In the first two cases it is and main
    // returns 1. In the third the shared borrow from before the TRY is still held, so this traps
    // with code 2 and nothing catches it.
    m.op1(OP_BORROW_X, 1);
    m.op1(OP_RELEASE_X, 1);
    m.drop(1);
    m.load_int(0, 1);
    m.ret(0);
    expect_end(run(b), c.want, c.trap_code);
  }
}

// Backward jumps count reductions: with another runnable fiber the main
// fiber yields after its quantum; alone it runs on.
TEST(VmSched, PreemptionOnBackwardJumps) {
  struct Case {
    const char* name;
    bool other_fiber;
    // One pass through the loop makes one backward jump, so this is also the number of reductions
    // main uses: 5000 passes the default quantum of 4000, 3999 stays one below.
    int64_t loops;
    const char* want_out;
    const char* reductions;
  } cases[] = {
      {"yields after 4000 jumps", true, 5000, "2\n1\n", nullptr},
      {"KS_REDUCTIONS reads its leading number", true, 11, "2\n1\n", "10x"},
      {"KS_REDUCTIONS of 0 keeps 4000", true, 11, "1\n", "0"},
      {"a quantum of 1 ends the turn at the first jump", true, 1, "2\n1\n", "1"},
      {"main ends first: the other fiber is reaped unrun", true, 3999, "1\n", nullptr},
      {"alone it keeps running", false, 5000, "1\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    Method& w = b.method("w", 0, 1);
    // The other fiber prints 2 and main prints 1 when its loop is done. The output therefore shows
    // the order: a 2 in front means main gave up its turn, and no 2 at all means the other fiber
    // did not run.
    w.load_int(0, 2);
    w.builtin(0, 0, BI_PRINT_INT);
    w.ret0();
    Method& m = entry(b, 3);
    Label top = m.label(), done = m.label();
    m.load_int(1, c.loops);
    m.load_int(2, 1);
    m.bind(top);
    m.jz(1, done);
    // r2 holds 1 during the whole loop. It is the step here and the number main prints at the end.
    m.op3(OP_SUB, 1, 1, 2);
    m.jmp(top);
    m.bind(done);
    m.builtin(0, 2, BI_PRINT_INT);
    m.ret0();
    uint32_t wi = w.index;
    // The variable is set before run because the quantum is read when the shard is set up, and
    // removed right after so that the next row, or another test, starts with the default again.
    if (c.reductions) setenv("KS_REDUCTIONS", c.reductions, 1);
    Outcome o = run(b, [&](shard_vm* sh, vm_module*) {
      if (c.other_fiber) {
        // ASSERT_NE returns from this lambda only. A failed spawn is still reported, but the run
        // goes on and its output is then compared as well.
        ASSERT_NE(ks_vm_spawn_fiber(sh, wi, nullptr, 0), nullptr);
      }
    });
    unsetenv("KS_REDUCTIONS");
    ASSERT_EQ(o.rc, 0) << o.tr.message;
    EXPECT_EQ(o.out, c.want_out);
  }
}

// KS_REDUCTIONS: a leading number above 0 is the quantum; anything else,
// including digits beyond 64 bits, keeps 4,000.
TEST(VmSched, ReductionQuantumSetting) {
  struct Case {
    const char* value;  // null: unset
    // The text is read as an unsigned 64-bit number and then limited. 18446744073709551615 is 2^64
    // - 1, still fits and is cut to INT64_MAX; one more does not fit, so the setting is treated as
    // absent.
    int64_t want;
  } cases[] = {
      {nullptr, 4000},
      {"", 4000},
      {"0", 4000},
      {"x5", 4000},
      {"12", 12},
      {"7ms", 7},
      {"9223372036854775807", INT64_MAX},
      {"18446744073709551615", INT64_MAX},
      {"18446744073709551616", 4000},
      {"99999999999999999999999999", 4000},
  };
  Builder b;
  // The program itself does not matter: the test needs an image that loads, so that a shard can be
  // set up on it.
  entry(b, 1).ret0();
  Bytes img = b.bytes();
  vm_module m{};
  char err[256];
  ASSERT_EQ(ks_load_buf(&m, img.data(), img.size(), err, sizeof err), 0) << err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) setenv("KS_REDUCTIONS", c.value, 1);
    else unsetenv("KS_REDUCTIONS");
    // The quantum is fixed when a shard is set up, so a row needs a new shard. The module is only
    // read and serves them all.
    shard_vm* sh = (shard_vm*)calloc(1, sizeof(shard_vm));
    ASSERT_EQ(ks_vm_init(sh, &m, 1u << 20), 0);
    EXPECT_EQ(sh->quantum, c.want);
    ks_vm_destroy(sh);
    free(sh);
  }
  unsetenv("KS_REDUCTIONS");
  ks_module_free(&m);
}

// A set-up record whose quantum is below 1 (a host that fills the record
// itself) gives a quantum of 1, so every turn still ends.
TEST(VmSched, QuantumBelowOneIsOne) {
  struct Case {
    int64_t quantum, want;
  } cases[] = {{0, 1}, {-5, 1}, {INT64_MIN, 1}, {1, 1}, {7, 7}};
  Builder b;
  entry(b, 1).ret0();
  Bytes img = b.bytes();
  vm_module m{};
  char err[256];
  ASSERT_EQ(ks_load_buf(&m, img.data(), img.size(), err, sizeof err), 0) << err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quantum);
    ks_config cfg;
    // Reading the normal settings first gives the other fields of the record sensible values; only
    // the quantum is then replaced.
    ks_config_read(&cfg);
    cfg.quantum = c.quantum;
    shard_vm* sh = (shard_vm*)calloc(1, sizeof(shard_vm));
    // ks_vm_setup takes the record as the host filled it, while ks_vm_init reads the environment.
    // Values such as 0 and -5 can reach the shard this way only, as KS_REDUCTIONS drops anything
    // that is not above 0.
    ASSERT_EQ(ks_vm_setup(sh, &m, 1u << 20, &cfg), 0);
    EXPECT_EQ(sh->quantum, c.want);
    // remaining is what is left of the current turn. It has to start at the corrected value too,
    // or the very first turn would run with the bad one.
    EXPECT_EQ(sh->remaining, c.want);
    ks_vm_destroy(sh);
    free(sh);
  }
  ks_module_free(&m);
}

// An uncaught trap of a fiber other than the main one prints one line, ends
// that fiber, and the shard goes on with the main fiber.
TEST(VmSched, UncaughtTrapOfAnotherFiber) {
  Builder b;
  Method& w = b.method("worker", 0, 1);
  w.line(4);
  w.trap(77);
  Method& m = entry(b, 3);
  Label top = m.label(), done = m.label();
  // 5000 jumps are more than the default quantum of 4000. main thus has to give up its turn before
  // it is done, the worker runs and traps, and main must then be resumed to return 9.
  m.load_int(1, 5000);
  m.load_int(2, 1);
  m.bind(top);
  m.jz(1, done);
  m.op3(OP_SUB, 1, 1, 2);
  m.jmp(top);
  m.bind(done);
  m.load_int(0, 9);
  m.ret(0);
  uint32_t wi = w.index;
  // The report goes to stderr, so capturing has to begin before the run and is read right after
  // it. The text is compared whole, which also shows that exactly one line is printed.
  testing::internal::CaptureStderr();
  Outcome o = run(b, [&](shard_vm* sh, vm_module*) { ASSERT_NE(ks_vm_spawn_fiber(sh, wi, nullptr, 0), nullptr); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(o.rc, 0) << o.tr.message;
  EXPECT_EQ(o.result, 9u);
  EXPECT_EQ(err, "ksvm: fiber trap 77 at worker:4: explicit trap\n");
}

}  // namespace

// A main that makes a container in r1 (BI_MULTI_NEW or BI_MAP_NEW with the
// given kinds) and moves it to r2, the receiver of the built-ins `body`
// calls; r1 is dropped before main returns r0.
void with_container(Builder& b, uint8_t regs, uint32_t kinds, const std::function<void(Method&)>& body,
                    uint32_t make = BI_MULTI_NEW) {
  Method& m = entry(b, regs);
  m.builtin(1, kinds, make);
  // Bit 1 marks r1 as owned from here on, so a trap inside body releases the container. The entry
  // after the DROP ends that. r2 is a second name for the same object and is neither marked nor
  // dropped.
  m.drop_masks(2, 0);
  // Builtins take their arguments from consecutive registers: container in r2, then r3, then r4.
  // r1 stays out of the window, so a body may overwrite r3 and up freely without losing the owner.
  m.move(2, 1);
  body(m);
  m.drop(1);
  m.drop_masks(0, 0);
  m.ret(0);
}

// Pushes the values onto the multi in r2 (with_container), by way of r3.
void push_ints(Method& m, std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    m.load_int(3, v);
    // r0 is the result register of the push, so a body that gathers a sum in r0 has to start it
    // after its pushes. r3 is left with the last value pushed.
    m.builtin(0, 2, BI_MULTI_PUSH);
  }
}

// r0 := r0 * R[scale] + R[r] for each r in turn: the registers as digits of
// the result, so each one a run leaves counts.
void digits(Method& m, uint32_t scale, std::initializer_list<uint32_t> regs) {
  for (uint32_t r : regs) {
    // r0 must be set by the caller first. With 37 in r0, a scale of 100 and registers holding 42,
    // 5 and 37 it goes 3742, 374205, 37420537. A value as large as the scale carries into the
    // digit before it, so the wanted number has to allow for that.
    m.op3(OP_MUL, 0, 0, scale);
    m.op3(OP_ADD, 0, 0, r);
  }
}

// A main whose r1 is `subject`, then a compare chain over r1 (LOADK r2, k;
// EQ r3, r1, r2; JZ r3) with one arm per constant setting r0 to 100 plus
// the arm's position, -1 when none matches; it returns r0 * 1000 + r2 * 10
// + r3, so the registers the chain leaves count too.
void chain(Builder& b, int64_t subject, std::vector<int64_t> ks) {
  Method& m = entry(b, 5);
  Label end = m.label();
  m.load_int(1, subject);
  for (size_t i = 0; i < ks.size(); i++) {
    Label next = m.label();
    // A matching arm leaves its own constant in r2 and 1 in r3. When nothing matches, r2 holds the
    // last constant of the chain and r3 holds 0. A jump table that skips these words has to leave
    // the same values behind.
    m.load_int(2, ks[i]);
    m.op3(OP_EQ, 3, 1, 2);
    m.jz(3, next);
    m.load_int(0, 100 + (int64_t)i);
    m.jmp(end);
    m.bind(next);
  }
  // Reached only by falling out of the last compare, as a matching arm jumps over it.
  m.load_int(0, -1);
  m.bind(end);
  // r4 is the scratch register because r2 and r3 are part of the result. Subject 5 in 0 to 5
  // matches at position 5: 105 * 1000 + 5 * 10 + 1 = 105051. Subject 4 in 0, 1, 2, 3, 5, 6 matches
  // nothing: -1000 + 60 + 0 = -940.
  m.load_int(4, 1000);
  m.op3(OP_MUL, 0, 0, 4);
  m.load_int(4, 10);
  m.op3(OP_MUL, 4, 2, 4);
  m.op3(OP_ADD, 0, 0, 4);
  m.op3(OP_ADD, 0, 0, 3);
  m.ret(0);
}

// A program, and what its run ends with.
struct RunCase {
  const char* name;
  std::function<void(Builder&)> build;
  int64_t want;
  int trap_code;  // 0: no trap
  const char* trap_msg;
  // Compared for every row that traps, with 0 meaning that no line entry covers the trapping word.
  // A row whose program sets no lines therefore still checks something.
  int32_t trap_line;
};

template <size_t N>
static void run_cases(const RunCase (&cases)[N]) {
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    c.build(b);
    // The null method name leaves the name unchecked, since rows may trap in methods of their own
    // choice; the line is passed on as it is.
    expect_end(run(b), c.want, c.trap_code, c.trap_msg, nullptr, c.trap_line);
  }
}

// Makes the multi of with_container [20, 10] by a swap of [10, 20]: r3 and
// r4 hold the indices 0 and 1, r5 and r6 the items read (10 and 20); the
// stores name the indices the reads took, or with `crossed` each other's.
static void swap_two(Method& m, bool crossed) {
  push_ints(m, {10, 20});
  m.load_int(3, 0);
  m.load_int(4, 1);
  // The reads and stores go to r1 while push_ints works through r2; both name the same multi. SETE
  // takes the container, the index and the value.
  m.op3(OP_GETE, 5, 1, 3);
  m.op3(OP_GETE, 6, 1, 4);
  if (crossed) {
    // The order of the stores is all that changes: item 1 gets 10 first, then item 0 gets 20. The
    // result is [20, 10] either way, but the loader sees a different pattern of registers.
    m.op3(OP_SETE, 1, 4, 5);
    m.op3(OP_SETE, 1, 3, 6);
  } else {
    m.op3(OP_SETE, 1, 3, 6);
    m.op3(OP_SETE, 1, 4, 5);
  }
}

// Superinstructions (fuse.h): the runs the loader marks compute exactly what
// their words do, whichever way control enters them, and a trap inside one
// names the trapping word's line.
// items[k] read at a loaded constant index, plus k (so the load's register
// counts too); an index out of range traps at the GETE's line.
static RunCase index_case(std::vector<int64_t> items, int64_t k) {
  bool in = k < (int64_t)items.size();
  // items and k are captured by value because this lambda runs after index_case has returned. The
  // inner one may capture by reference, since with_container calls it at once.
  return {"a constant index read", [items, k](Builder& b) {
            with_container(b, 6, SCALAR, [&](Method& m) {
              for (int64_t v : items) push_ints(m, {v});
              m.line(9);
              m.load_int(3, k);
              m.line(10);
              m.op3(OP_GETE, 4, 1, 3);
              m.op3(OP_ADD, 0, 4, 3);
            });
          },
          in ? items[(size_t)k] + k : 0, in ? 0 : TRAP_TYPE, in ? nullptr : "multi index out of range", in ? 0 : 10};
}

// By a loaded constant k: a / k less k (so the load's register counts too),
// where powers of two take a shift and any other divisor the plain DIV; or,
// with `rem`, a % k by the remainder run plus 3 x the product it leaves in
// its register, unchecked where k cannot trap. INT64_MIN by -1 traps.
static RunCase const_div_case(int64_t a, int64_t k, bool rem) {
  const bool traps = k == -1 && a == INT64_MIN;
  // The expected value is worked out in unsigned arithmetic, where wrapping is defined in C++. The
  // pair that traps is left out because INT64_MIN / -1 overflows in C++ as well. k must not be 0;
  // division by zero has a row of its own.
  const uint64_t q = traps ? 0 : (uint64_t)(a / k), prod = q * (uint64_t)k;
  // For -7 by 3 the quotient is -2 and the product -6, so the remainder is -1 and the wanted
  // result -1 + 3 * -6 = -19. For a division of 7 by 2 it is 3 - 2 = 1.
  const int64_t want = (int64_t)(rem ? (uint64_t)a - prod + 3 * prod : q - (uint64_t)k);
  return {rem ? "remainder by a constant" : "division by a constant", [a, k, rem](Builder& b) {
            Method& m = entry(b, 4);
            m.load_int(1, a);
            m.load_int(2, k);
            m.op3(OP_DIV, 3, 1, 2);
            if (!rem) {
              m.op3(OP_SUB, 0, 3, 2);
            } else {
              m.op3(OP_MUL, 3, 3, 2);
              m.op3(OP_SUB, 0, 1, 3);
              // Added once, the product would cancel out: (a - p) + p is a for any p, even a wrong
              // one. Three times leaves a + 2p, which depends on it.
              for (int i = 0; i < 3; i++) m.op3(OP_ADD, 0, 0, 3);
            }
            m.ret(0);
          },
          traps ? 0 : want, traps ? TRAP_ARITH : 0, traps ? "INT64_MIN / -1 overflows" : nullptr, 0};
}
static RunCase div_case(int64_t a, int64_t k) { return const_div_case(a, k, false); }
static RunCase mod_case(int64_t a, int64_t k) { return const_div_case(a, k, true); }

TEST(VmFused, RunsComputeTheirWords) {
  RunCase cases[] = {
      {"constant compare loop leaves its registers", [](Builder& b) {
         Method& m = entry(b, 5);
         m.load_int(0, 0);
         m.load_int(1, 0);
         Label top = m.label(), end = m.label();
         m.bind(top);
         m.load_int(3, 10);
         m.op3(OP_LT, 2, 1, 3);
         m.jz(2, end);
         m.op3(OP_ADD, 0, 0, 1);
         // r2 is used twice, for the result of the compare and for the step of 1. The 0 added at
         // the end can thus only come from the last compare, which must write r2 even when it
         // leaves the loop. The sum is 45 + 10000 + 0.
         m.load_int(2, 1);
         m.op3(OP_ADD, 1, 1, 2);
         m.jmp(top);
         m.bind(end);
         m.load_int(4, 1000);
         m.op3(OP_MUL, 3, 3, 4);  // r3 = 10 from the run's load
         m.op3(OP_ADD, 0, 0, 3);
         m.op3(OP_ADD, 0, 0, 2);  // r2 = 0 from the last compare
         m.ret(0);
       }, 10045, 0, nullptr, 0},
      {"jump into the middle of a run", [](Builder& b) {
         Method& m = entry(b, 4);
         Label mid = m.label(), zero = m.label();
         m.load_int(1, 5);
         m.load_int(2, 7);
         // The jump skips the load of 3, so the compare has to see the 7 loaded earlier: 5 < 7
         // gives 1, and 1 * 10 + 7 = 17. If the run were executed from its start, 5 < 3 would give
         // 0 and the result would be -1.
         m.jmp(mid);
         m.load_int(2, 3);
         m.bind(mid);
         m.op3(OP_LT, 0, 1, 2);
         m.jz(0, zero);
         m.load_int(3, 10);
         m.op3(OP_MUL, 0, 0, 3);
         m.op3(OP_ADD, 0, 0, 2);
         m.ret(0);
         m.bind(zero);
         m.load_int(0, -1);
         m.ret(0);
       }, 17, 0, nullptr, 0},
      {"branch on another register", [](Builder& b) {
         Method& m = entry(b, 4);
         Label l = m.label();
         m.load_int(3, 0);
         m.load_int(1, 1);
         m.load_int(2, 2);
         m.op3(OP_LT, 0, 1, 2);
         // The branch tests r3, which is 0, and not the compare's r0, which is 1. It must jump and
         // leave that 1 as the result. A fused compare and branch would fall through and return
         // 99.
         m.jz(3, l);
         m.load_int(0, 99);
         m.bind(l);
         m.ret(0);
       }, 1, 0, nullptr, 0},
      {"equality chain", [](Builder& b) {
         Method& m = entry(b, 4);
         Label no1 = m.label(), no2 = m.label();
         m.load_int(1, 2);
         m.load_int(2, 1);
         m.op3(OP_EQ, 3, 1, 2);
         m.jz(3, no1);
         m.load_int(0, 10);
         m.ret(0);
         m.bind(no1);
         m.load_int(2, 2);
         m.op3(OP_EQ, 3, 1, 2);
         m.jz(3, no2);
         // The first compare fails and the second matches. Adding r3 to 20 shows that the matching
         // compare has left its 1 in the register: 21.
         m.load_int(0, 20);
         m.op3(OP_ADD, 0, 0, 3);
         m.ret(0);
         m.bind(no2);
         m.load_int(0, 30);
         m.ret(0);
       }, 21, 0, nullptr, 0},
      {"not-equal and branch, from registers and from a constant", [](Builder& b) {
         Method& m = entry(b, 4);
         Label l1 = m.label(), l2 = m.label();
         m.load_int(1, 5);
         m.load_int(2, 5);
         m.op3(OP_NE, 3, 1, 2);
         m.jz(3, l1);  // taken: 5 == 5
         m.load_int(0, 1);
         m.ret(0);
         m.bind(l1);
         m.load_int(2, 7);
         m.op3(OP_NE, 3, 1, 2);
         m.jz(3, l2);  // not taken
         m.load_int(0, 3);
         m.op3(OP_ADD, 0, 0, 3);  // the compare's 1 stays in r3
         m.ret(0);
         m.bind(l2);
         m.load_int(0, 2);
         m.ret(0);
       }, 4, 0, nullptr, 0},
      {"float compares and their branch, NaN included", [](Builder& b) {
         // r0 gathers, per compare, 1 when its branch falls through and the
         // compare's own result in the next bit.
         Method& m = entry(b, 6);
         m.load_float(1, 1.0);
         m.load_float(2, 2.0);
         m.load_float(5, 0.0);
         m.op3(OP_FDIV, 5, 5, 5);  // NaN
         m.load_int(0, 0);
         // Two bits per compare, the first compare in the highest place. 1 < 2 is true and gives
         // 11, 2 <= 1 gives 00, NaN == NaN gives 00, NaN != NaN gives 11, NaN < 1 gives 00:
         // together 1100001100.
         const uint32_t tests[][3] = {{OP_FLT, 1, 2}, {OP_FLE, 2, 1}, {OP_FEQ, 5, 5}, {OP_FNE, 5, 5}, {OP_FLT, 5, 1}};
         for (const auto& t : tests) {
           Label l = m.label();
           // Doubling r0 twice makes room for the two bits of this compare.
           m.op3(OP_ADD, 0, 0, 0);
           m.op3(OP_ADD, 0, 0, 0);
           m.op3(t[0], 3, t[1], t[2]);
           m.jz(3, l);
           m.load_int(4, 1);
           m.op3(OP_ADD, 0, 0, 4);
           m.bind(l);
           m.op3(OP_ADD, 0, 0, 3);
           m.op3(OP_ADD, 0, 0, 3);
         }
         m.ret(0);
       }, 0b1100001100, 0, nullptr, 0},
      {"a constant subtracted before the loop jump", [](Builder& b) {
         Method& m = entry(b, 4);
         m.load_int(0, 0);
         m.load_int(1, 5);
         Label top = m.label(), end = m.label();
         m.bind(top);
         m.jz(1, end);
         m.op3(OP_ADD, 0, 0, 1);
         m.load_int(2, 1);
         // The sum is 5 + 4 + 3 + 2 + 1 = 15. The step's constant 1 must still be in r2 after the
         // loop, which brings it to 16.
         m.op3(OP_SUB, 1, 1, 2);
         m.jmp(top);
         m.bind(end);
         m.op3(OP_ADD, 0, 0, 2);  // the run's constant stays in r2
         m.ret(0);
       }, 16, 0, nullptr, 0},
      {"float and trunc", [](Builder& b) {
         Method& m = entry(b, 4);
         m.load_int(1, -7);
         m.builtin(2, 1, BI_FLOAT);
         m.load_float(3, 2.0);
         m.op3(OP_FDIV, 2, 2, 3);
         m.builtin(0, 2, BI_TRUNC);  // -3.5 -> -3
         m.ret(0);
       }, -3, 0, nullptr, 0},
      {"trunc of a float without an Int value traps", [](Builder& b) {
         Method& m = entry(b, 3);
         // This is 2^63, one more than INT64_MAX and exactly representable as a double. It is the
         // smallest positive Float that TRUNC has to refuse.
         m.load_float(1, 9223372036854775808.0);
         m.builtin(0, 1, BI_TRUNC);
         m.ret(0);
       }, 0, TRAP_TYPE, "trunc: float has no integer value", 0},
      {"two element reads, the second through the first", [](Builder& b) {
         with_container(b, 6, SCALAR, [](Method& m) {
           push_ints(m, {1, 40});
           m.load_int(3, 0);
           // The first read writes r4 and the second takes r4 as its index. A pair that picked up
           // both indices before its first write would use an old r4 and miss the 40. In the next
           // row the same chain runs into index 1 of a multi with one item.
           m.op3(OP_GETE, 4, 1, 3);  // 1
           m.op3(OP_GETE, 5, 1, 4);  // 40
           m.op3(OP_ADD, 0, 4, 5);
         });
       }, 41, 0, nullptr, 0},
      {"two element reads, the second out of range", [](Builder& b) {
         with_container(b, 6, SCALAR, [](Method& m) {
           push_ints(m, {1});
           m.load_int(3, 0);
           m.op3(OP_GETE, 4, 1, 3);
           m.op3(OP_GETE, 5, 1, 4);
         });
       }, 0, TRAP_TYPE, "multi index out of range", 0},
      {"a swap of two items, then a store of a read", [](Builder& b) {
         with_container(b, 7, SCALAR, [](Method& m) {
           swap_two(m, false);
           m.op3(OP_GETE, 5, 1, 3);
           m.op3(OP_SETE, 1, 4, 5);  // [20, 20]
           m.op3(OP_GETE, 0, 1, 4);
           m.op3(OP_GETE, 5, 1, 3);
           m.op3(OP_ADD, 0, 0, 5);
           m.op3(OP_ADD, 0, 0, 6);  // 20 + 20 + 20
         });
       }, 60, 0, nullptr, 0},
      {"float pairs, each reading the one before", [](Builder& b) {
         Method& m = entry(b, 4);
         m.load_float(1, 3.0);
         m.load_float(2, 0.5);
         m.op3(OP_FMUL, 3, 1, 2);  // 1.5
         m.op3(OP_FADD, 3, 3, 1);  // 4.5
         m.op3(OP_FADD, 3, 3, 2);  // 5
         m.op3(OP_FMUL, 3, 3, 1);  // 15
         m.op3(OP_FMUL, 3, 3, 2);  // 7.5
         m.op3(OP_FMUL, 3, 3, 2);  // 3.75
         m.op3(OP_FMUL, 3, 3, 1);  // 11.25
         m.op3(OP_FSUB, 3, 3, 2);  // 10.75
         m.op3(OP_FDIV, 3, 3, 2);  // 21.5
         m.op3(OP_FADD, 3, 3, 2);  // 22
         m.builtin(0, 3, BI_TRUNC);
         m.ret(0);
       }, 22, 0, nullptr, 0},
      {"le at the bound", [](Builder& b) {
         Method& m = entry(b, 3);
         Label l = m.label();
         m.load_int(0, 7);
         m.load_int(1, -3);
         m.load_int(2, -3);
         // The compare writes r1, which is also its left operand, so the operand must be read
         // first. -3 <= -3 gives 1, the branch is not taken and r0 becomes 8.
         m.op3(OP_LE, 1, 1, 2);
         m.jz(1, l);
         m.load_int(0, 8);
         m.bind(l);
         m.ret(0);
       }, 8, 0, nullptr, 0},
      {"constant on the left (two loads in a row)", [](Builder& b) {
         Method& m = entry(b, 3);
         m.load_int(1, 3);
         m.load_int(2, 10);
         // The load next to the SUB holds the left operand. A run that took the constant for the
         // right one would compute 3 - 10 = -7 instead of 7.
         m.op3(OP_SUB, 0, 2, 1);
         m.ret(0);
       }, 7, 0, nullptr, 0},
      {"constant as both operands", [](Builder& b) {
         Method& m = entry(b, 2);
         m.load_int(1, 4);
         // Both operands are the register just loaded. A fused ADD that took its left operand as
         // it was before the load would add the old value of r1 instead of 4.
         m.op3(OP_ADD, 0, 1, 1);
         m.ret(0);
       }, 8, 0, nullptr, 0},
      {"constant subtrahend wraps", [](Builder& b) {
         Method& m = entry(b, 3);
         m.load_int(1, INT64_MIN);
         m.load_int(2, 1);
         m.op3(OP_SUB, 0, 1, 2);
         m.ret(0);
       }, INT64_MAX, 0, nullptr, 0},
      {"constant remainder keeps the product", [](Builder& b) {
         Method& m = entry(b, 4);
         m.load_int(1, -7);
         m.load_int(2, 3);
         m.op3(OP_DIV, 3, 1, 2);
         m.op3(OP_MUL, 3, 3, 2);
         // -7 / 3 gives -2, the product is -6 and the remainder -7 + 6 = -1. The result -1 * 100 -
         // 6 = -106 holds both, since a fused remainder still has to leave the product in r3.
         m.op3(OP_SUB, 0, 1, 3);
         m.load_int(2, 100);
         m.op3(OP_MUL, 0, 0, 2);
         m.op3(OP_ADD, 0, 0, 3);
         m.ret(0);
       }, -106, 0, nullptr, 0},
      {"register remainder", [](Builder& b) {
         Method& m = entry(b, 5);
         m.load_int(1, 3);
         m.load_int(2, 17);
         // The MOVE stands between the loads and the DIV. The divisor is therefore an ordinary
         // register and not a constant loaded by the word before, which is a different run.
         m.move(4, 1);
         m.op3(OP_DIV, 3, 2, 4);
         m.op3(OP_MUL, 3, 3, 4);
         m.op3(OP_SUB, 0, 2, 3);
         m.ret(0);
       }, 2, 0, nullptr, 0},
      {"counted loops: a step up and a step down jump back to their test", [](Builder& b) {
         Method& m = entry(b, 6);
         Label up = m.label(), up_end = m.label(), down = m.label(), down_end = m.label();
         m.load_int(0, 0);
         m.load_int(1, 0);
         m.load_int(2, 5);
         m.bind(up);
         m.op3(OP_LT, 3, 1, 2);
         m.jz(3, up_end);
         m.op3(OP_ADD, 0, 0, 1);  // 0 + 1 + 2 + 3 + 4
         m.load_int(4, 1);
         m.op3(OP_ADD, 1, 1, 4);
         m.jmp(up);
         m.bind(up_end);
         m.load_int(1, 0);
         m.bind(down);
         m.op3(OP_LT, 3, 1, 2);  // 0 < 5, 4, 3, 2, 1, then 0 < 0
         m.jz(3, down_end);
         m.load_int(5, 1);
         m.op3(OP_ADD, 0, 0, 5);
         m.load_int(4, 1);
         m.op3(OP_SUB, 2, 2, 4);
         m.jmp(down);
         m.bind(down_end);
         // The parts add up as 10 from the loop up, 5 steps down, 0 for r3, 0 for r2 and 1 * 100
         // for r4: 115. The scaling by 100 keeps a wrong register from being hidden by a wrong
         // sum.
         m.load_int(5, 100);
         m.op3(OP_MUL, 3, 3, 5);  // r3 = 0 from the last test
         m.op3(OP_ADD, 0, 0, 3);
         m.op3(OP_MUL, 2, 2, 5);  // r2 = 0 after five steps down
         m.op3(OP_ADD, 0, 0, 2);
         m.op3(OP_MUL, 4, 4, 5);  // r4 = 1 from the steps' loads
         m.op3(OP_ADD, 0, 0, 4);
         m.ret(0);
       }, 115, 0, nullptr, 0},
      {"counted loops against a constant bound: steps up and down jump back to the bound's load", [](Builder& b) {
         Method& m = entry(b, 7);
         Label up = m.label(), up_end = m.label(), down = m.label(), down_end = m.label();
         m.load_int(0, 0);
         m.load_int(1, 0);
         m.bind(up);
         m.load_int(2, 5);
         m.op3(OP_LT, 3, 1, 2);
         m.jz(3, up_end);
         m.op3(OP_ADD, 0, 0, 1);  // 0 + 1 + 2 + 3 + 4
         m.load_int(4, 1);
         m.op3(OP_ADD, 1, 1, 4);
         m.jmp(up);
         m.bind(up_end);
         m.load_int(1, 0);
         m.bind(down);
         m.load_int(2, 3);
         m.op3(OP_LT, 3, 1, 2);
         m.jz(3, down_end);
         m.load_int(5, 100);
         m.op3(OP_ADD, 0, 0, 5);  // three times
         // Subtracting -1 raises r1, so this loop also counts up from 0 to 3 while its step is a
         // SUB. The loops give 10 and 300; the registers add 3000 for r2, 0 for r3, -1000 for r4
         // and 3000 for r1.
         m.load_int(4, -1);
         m.op3(OP_SUB, 1, 1, 4);
         m.jmp(down);
         m.bind(down_end);
         m.load_int(5, 1000);
         m.op3(OP_MUL, 6, 2, 5);  // r2 = 3, the last bound loaded
         m.op3(OP_ADD, 0, 0, 6);
         m.op3(OP_MUL, 6, 3, 5);  // r3 = 0 from the last test
         m.op3(OP_ADD, 0, 0, 6);
         m.op3(OP_MUL, 6, 4, 5);  // r4 = -1 from the steps' loads
         m.op3(OP_ADD, 0, 0, 6);
         m.op3(OP_MUL, 6, 1, 5);  // r1 = 3
         m.op3(OP_ADD, 0, 0, 6);
         m.ret(0);
       }, 310 + 3000 - 1000 + 3000, 0, nullptr, 0},
      {"a swap whose second index is out of range traps at that read", [](Builder& b) {
         with_container(b, 7, SCALAR, [](Method& m) {
           push_ints(m, {10, 20});
           m.load_int(3, 0);
           m.load_int(4, 2);
           m.line(7);
           m.op3(OP_GETE, 5, 1, 3);
           // The first read at index 0 is fine; the second at index 2 is past the two items. The
           // four words may run as one, but the trap must carry the line of the second read, not
           // that of the first.
           m.line(8);
           m.op3(OP_GETE, 6, 1, 4);
           m.op3(OP_SETE, 1, 3, 6);
           m.op3(OP_SETE, 1, 4, 5);
         });
       }, 0, TRAP_TYPE, "multi index out of range", 8},
      {"Newton's square root by chained runs, entered at the step", [](Builder& b) {
         Method& m = entry(b, 13);
         Label top = m.label(), step = m.label(), cont = m.label(), end = m.label();
         m.load_float(1, 2.0);  // x
         m.load_float(2, 2.0);  // g
         m.load_int(6, -1);     // i
         // Entering at the step takes i from -1 to 0 and lands in the middle of what is otherwise
         // one chain of runs from the loop's start.
         m.jmp(step);
         m.bind(top);
         m.load_int(7, 40);
         m.op3(OP_LT, 8, 6, 7);
         m.jz(8, end);
         m.load_float(4, 0.5);
         m.op3(OP_FDIV, 9, 1, 2);
         m.op3(OP_FADD, 5, 2, 9);
         m.op3(OP_FMUL, 3, 4, 5);  // n = 0.5 * (g + x / g)
         m.op3(OP_FLE, 10, 2, 3);
         // The loop goes on while the new estimate n is below g: 2, 1.5, 1.41666 and so on. Once n
         // no longer falls, FLE gives 1 and the JMP leaves with i at 5. The bound of 40 is not
         // reached.
         m.jz(10, cont);
         m.jmp(end);
         m.bind(cont);
         m.move(2, 3);
         m.bind(step);
         m.load_int(7, 1);
         m.op3(OP_ADD, 6, 6, 7);
         m.jmp(top);
         m.bind(end);
         m.load_float(11, 1e6);
         m.op3(OP_FMUL, 12, 2, 11);
         m.builtin(0, 12, BI_TRUNC);  // 1414213
         m.load_int(11, 10000000);
         m.op3(OP_MUL, 11, 6, 11);
         m.op3(OP_ADD, 0, 0, 11);  // i = 5
         m.load_int(11, 1000000000);
         m.op3(OP_MUL, 11, 10, 11);
         m.op3(OP_ADD, 0, 0, 11);  // the last compare's 1
         m.ret(0);
       }, 1051414213, 0, nullptr, 0},
      {"a reversal by two indices stepped in one chain", [](Builder& b) {
         with_container(b, 10, SCALAR, [](Method& m) {
           push_ints(m, {1, 2, 3, 4, 5});
           Label top = m.label(), end = m.label();
           m.load_int(4, 0);
           m.load_int(5, 4);
           m.bind(top);
           // Two swaps turn 1 2 3 4 5 into 5 4 3 2 1: indices 0 and 4, then 1 and 3. At 2 and 2
           // the compare gives 0 and the loop ends, with the middle item untouched.
           m.op3(OP_LT, 6, 4, 5);
           m.jz(6, end);
           m.op3(OP_GETE, 7, 1, 4);
           m.op3(OP_GETE, 8, 1, 5);
           m.op3(OP_SETE, 1, 4, 8);
           m.op3(OP_SETE, 1, 5, 7);
           m.load_int(9, 1);
           m.op3(OP_ADD, 4, 4, 9);
           // The constant 1 is loaded again although r9 still holds it. The two steps are then
           // separate constant runs, the second right before the jump, which is the shape this row
           // is after.
           m.load_int(9, 1);
           m.op3(OP_SUB, 5, 5, 9);
           m.jmp(top);
           m.bind(end);
           m.load_int(0, 0);
           m.load_int(9, 10);
           for (int i = 0; i < 5; i++) {
             m.load_int(3, i);
             m.op3(OP_GETE, 8, 1, 3);
             m.op3(OP_MUL, 0, 0, 9);
             m.op3(OP_ADD, 0, 0, 8);
           }
           digits(m, 9, {4u, 5u, 6u, 7u});  // 2, 2, 0 and the last read, 2
         });
       }, 543212202, 0, nullptr, 0},
      {"a move chained to a NEW, a sum chained to the loop step", [](Builder& b) {
         b.add_class(Class{"A", 0, {}, {}});
         Method& m = entry(b, 6);
         Label top = m.label(), end = m.label();
         m.load_int(0, 0);
         m.load_int(1, 0);
         m.bind(top);
         m.load_int(2, 5);
         m.op3(OP_LT, 3, 1, 2);
         m.jz(3, end);
         m.move(4, 1);
         m.new_(5, 0);
         // r5 owns the instance only between the NEW and the DROP, so the mask is set after one
         // and cleared after the other, once per pass.
         m.drop_masks(1 << 5, 0);
         m.drop(5);
         m.drop_masks(0, 0);
         m.op3(OP_ADD, 0, 0, 4);
         m.load_int(2, 1);
         m.op3(OP_ADD, 1, 1, 2);
         m.jmp(top);
         m.bind(end);
         m.load_int(2, 10);
         // r0 starts at 10, the sum of 0 to 4, and goes 105, 1060, 10600, 106004, 1060040. r2 is
         // both the scale and one of the digits; its value 10 carries into the place of the 5
         // before it.
         digits(m, 2, {1u, 2u, 3u, 4u, 5u});  // 5, 10 then 10, 0, 4, 0
         m.ret(0);
       }, 1060040, 0, nullptr, 0},
      {"a swap storing at the crossed index registers", [](Builder& b) {
         with_container(b, 7, SCALAR, [](Method& m) {
           swap_two(m, true);
           m.op3(OP_GETE, 0, 1, 3);
           m.load_int(3, 100);
           m.op3(OP_MUL, 0, 0, 3);
           m.op3(OP_GETE, 5, 1, 4);
           m.op3(OP_ADD, 0, 0, 5);  // 20 * 100 + 10
         });
       }, 2010, 0, nullptr, 0},
      {"a swap whose first read overwrites its index traps at the store", [](Builder& b) {
         with_container(b, 7, SCALAR, [](Method& m) {
           push_ints(m, {5, 0});
           m.load_int(3, 0);
           m.load_int(4, 1);
           m.op3(OP_GETE, 3, 1, 3);  // r3 = 5, past the end
           m.op3(OP_GETE, 6, 1, 4);
           m.line(9);
           // r3 was 0 when the run began and is 5 now. The store must use the new value and trap,
           // as the multi has two items. A swap that had kept the first index would store without
           // complaint.
           m.op3(OP_SETE, 1, 3, 6);
           m.op3(OP_SETE, 1, 4, 3);
         });
       }, 0, TRAP_TYPE, "multi index out of range", 9},
      {"a swap in a map takes the slow words one by one", [](Builder& b) {
         with_container(b, 7, SCALAR | SCALAR << 4, [](Method& m) {
           m.load_int(3, 1);
           m.load_int(4, 10);
           m.op3(OP_SETE, 1, 3, 4);
           m.load_int(4, 2);
           m.load_int(5, 20);
           m.op3(OP_SETE, 1, 4, 5);
           m.op3(OP_GETE, 5, 1, 3);
           m.op3(OP_GETE, 6, 1, 4);
           m.op3(OP_SETE, 1, 3, 6);
           m.op3(OP_SETE, 1, 4, 5);  // {1: 20, 2: 10}
           m.op3(OP_GETE, 0, 1, 3);
           m.op3(OP_MUL, 0, 0, 4);
           m.op3(OP_GETE, 5, 1, 4);
           m.op3(OP_ADD, 0, 0, 5);  // 20 * 2 + 10
         }, BI_MAP_NEW);
       }, 50, 0, nullptr, 0},
      index_case({5, 7}, 1), index_case({5, 7}, 0), index_case({5}, 1),
      div_case(7, 2), div_case(-7, 2), div_case(-8, 4), div_case(-1, 4), div_case(INT64_MIN, 2),
      div_case(INT64_MAX, (int64_t)1 << 62), div_case(INT64_MIN, (int64_t)1 << 62), div_case(-5, 1),
      div_case(-7, 3), div_case(7, -2), div_case(INT64_MIN, -1),
      mod_case(-7, 3), mod_case(7, -2), mod_case(INT64_MIN, 3), mod_case(INT64_MIN, INT64_MIN), mod_case(-5, 1),
      mod_case(INT64_MIN, -1), mod_case(INT64_MAX, -1),
      {"constant remainder by zero names the DIV line", [](Builder& b) {
         Method& m = entry(b, 4);
         m.line(2);
         m.load_int(1, 5);
         m.load_int(2, 0);
         m.line(4);
         m.op3(OP_DIV, 3, 1, 2);
         m.op3(OP_MUL, 3, 3, 2);
         m.op3(OP_SUB, 0, 1, 3);
         m.ret(0);
       }, 0, TRAP_ARITH, "division by zero", 4},
      {"register remainder overflow", [](Builder& b) {
         Method& m = entry(b, 5);
         m.line(3);
         m.load_int(1, INT64_MIN);
         m.load_int(2, -1);
         m.move(4, 2);
         m.line(6);
         m.op3(OP_DIV, 3, 1, 4);
         m.op3(OP_MUL, 3, 3, 4);
         m.op3(OP_SUB, 0, 1, 3);
         m.ret(0);
       }, 0, TRAP_ARITH, "INT64_MIN / -1 overflows", 6},
      {"count and multi_get inline", [](Builder& b) {
         with_container(b, 5, SCALAR, [](Method& m) {
           m.load_int(3, 40);
           m.builtin(0, 2, BI_MULTI_PUSH);
           m.load_int(3, 2);
           m.builtin(0, 2, BI_MULTI_PUSH);
           m.builtin(4, 1, BI_COUNT);      // 2
           m.load_int(3, 0);
           m.builtin(0, 2, BI_MULTI_GET);  // 40
           m.op3(OP_ADD, 0, 0, 4);
         });
       }, 42, 0, nullptr, 0},
      {"multi_get out of range traps", [](Builder& b) {
         with_container(b, 4, SCALAR, [](Method& m) {
           m.load_int(3, 0);
           m.line(5);
           m.builtin(0, 2, BI_MULTI_GET);
         });
       }, 0, TRAP_TYPE, "multi index out of range", 5},
      {"multi_set inline on Int items", [](Builder& b) {
         with_container(b, 6, SCALAR, [](Method& m) {
           m.load_int(3, 40);
           m.builtin(0, 2, BI_MULTI_PUSH);
           m.builtin(0, 2, BI_MULTI_PUSH);
           m.load_int(3, 1);
           m.load_int(4, 2);
           // The builtin reads three registers starting at r2: container, index and value. The
           // read below uses the same r2 and r3, so the index does not have to be loaded again.
           m.builtin(0, 2, BI_MULTI_SET);  // [40, 2]
           m.builtin(5, 2, BI_MULTI_GET);  // 2
           m.load_int(3, 0);
           m.builtin(0, 2, BI_MULTI_GET);  // 40
           m.op3(OP_ADD, 0, 0, 5);
         });
       }, 42, 0, nullptr, 0},
      {"multi_set inline on Float items", [](Builder& b) {
         with_container(b, 6, FLOAT, [](Method& m) {
           m.load_float(3, 0.5);
           m.builtin(0, 2, BI_MULTI_PUSH);
           m.load_int(3, 0);
           m.load_float(4, 42.0);
           m.builtin(0, 2, BI_MULTI_SET);
           m.builtin(5, 2, BI_MULTI_GET);
           m.builtin(0, 5, BI_TRUNC);
         });
       }, 42, 0, nullptr, 0},
      {"multi_set at the count traps", [](Builder& b) {
         with_container(b, 5, SCALAR, [](Method& m) {
           m.load_int(3, 7);
           m.builtin(0, 2, BI_MULTI_PUSH);
           // One item has been pushed, so index 1 equals the count. A set there is an error and
           // does not append.
           m.load_int(3, 1);
           m.line(5);
           m.builtin(0, 2, BI_MULTI_SET);
         });
       }, 0, TRAP_TYPE, "multi index out of range", 5},
      {"multi_set at -1 traps", [](Builder& b) {
         with_container(b, 5, SCALAR, [](Method& m) {
           m.load_int(3, 7);
           m.builtin(0, 2, BI_MULTI_PUSH);
           // A negative index is refused like one past the end; it does not count from the back.
           m.load_int(3, -1);
           m.line(6);
           m.builtin(0, 2, BI_MULTI_SET);
         });
       }, 0, TRAP_TYPE, "multi index out of range", 6},
      {"multi_set on nil traps", [](Builder& b) {
         Method& m = entry(b, 5);
         m.load_int(2, 0);
         m.load_int(3, 0);
         m.builtin(0, 2, BI_MULTI_SET);
         m.ret(0);
       }, 0, TRAP_TYPE, "null receiver", 0},
      {"multi_set on a map traps", [](Builder& b) {
         with_container(b, 5, SCALAR | SCALAR << 4, [](Method& m) {
           m.load_int(3, 0);
           m.builtin(0, 2, BI_MULTI_SET);
         }, BI_MAP_NEW);
       }, 0, TRAP_TYPE, "wrong container type", 0},
      {"count of nil traps", [](Builder& b) {
         Method& m = entry(b, 2);
         m.load_int(1, 0);
         m.builtin(0, 1, BI_COUNT);
         m.ret(0);
       }, 0, TRAP_TYPE, "count of a non-container", 0},
      {"variant tag of an instance and of nil", [](Builder& b) {
         b.add_class(Class{"A", 0, {}, {}});
         b.add_class(Class{"B", 0, {}, {}});
         Method& m = entry(b, 3);
         m.new_(1, 1);
         m.drop_masks(2, 0);
         m.builtin(0, 1, BI_VARIANT_TAG);  // 1
         m.drop(1);
         // The first tag read must pass for control to get this far. The DROP then leaves nil in
         // r1, and the trap this row wants comes from the second read.
         m.drop_masks(0, 0);
         m.builtin(2, 1, BI_VARIANT_TAG);  // r1 is nil after the drop
         m.ret(0);
       }, 0, TRAP_TYPE, "null receiver", 0},
      {"chain by table: a match", [](Builder& b) { chain(b, 5, {0, 1, 2, 3, 4, 5}); }, 105051, 0, nullptr, 0},
      {"chain by table: a hole", [](Builder& b) { chain(b, 4, {0, 1, 2, 3, 5, 6}); }, -940, 0, nullptr, 0},
      {"chain by table: below the range", [](Builder& b) { chain(b, -1, {0, 1, 2, 3, 5, 6}); }, -940, 0, nullptr, 0},
      {"chain by table: above the range", [](Builder& b) { chain(b, 7, {6, 5, 3, 2, 1, 0}); }, -1000, 0, nullptr, 0},
      {"chain by table: the first of two equal runs", [](Builder& b) { chain(b, 1, {0, 1, 1, 2, 3}); }, 101011, 0,
       nullptr, 0},
      {"chain by table: negative constants", [](Builder& b) { chain(b, -3, {-1, -2, -3, -4}); }, 102000 - 30 + 1, 0,
       nullptr, 0},
      {"chain too sparse for a table", [](Builder& b) { chain(b, 300, {0, 100, 200, 300}); }, 103000 + 3000 + 1, 0,
       nullptr, 0},
  };
  run_cases(cases);
}

// The word w at line 5 with an empty multi Int in r1 and 0 in r3.
static void on_empty_list(Builder& b, uint32_t w) {
  Method& m = entry(b, 5);
  m.builtin(1, SCALAR, BI_MULTI_NEW);
  m.drop_masks(2, 0);
  m.load_int(3, 0);
  m.line(5);
  m.raw(w);
  m.drop(1);
  m.drop_masks(0, 0);
  m.ret(0);
}

// GETE and SETE: a multi's item in range inline, everything else (maps,
// Text items, traps) as the builtins of the same effect.
TEST(VmOps, ElementsInRegisters) {
  RunCase cases[] = {
      {"Int items", [](Builder& b) {
         Method& m = entry(b, 6);
         m.builtin(1, SCALAR, BI_MULTI_NEW);
         m.drop_masks(2, 0);
         // The pushes need the multi at the start of their window, in r2, while GETE and SETE name
         // the container's register directly and use r1.
         m.move(2, 1);
         m.load_int(3, 40);
         m.builtin(0, 2, BI_MULTI_PUSH);
         m.builtin(0, 2, BI_MULTI_PUSH);
         m.load_int(3, 1);
         m.load_int(4, 2);
         m.op3(OP_SETE, 1, 3, 4);  // [40, 2]
         m.op3(OP_GETE, 5, 1, 3);  // 2
         m.load_int(3, 0);
         m.op3(OP_GETE, 0, 1, 3);  // 40
         m.op3(OP_ADD, 0, 0, 5);
         m.drop(1);
         m.drop_masks(0, 0);
         m.ret(0);
       }, 42, 0, nullptr, 0},
      {"a map: set, get, and zero for a missing key", [](Builder& b) {
         Method& m = entry(b, 6);
         m.builtin(1, SCALAR | SCALAR << 4, BI_MAP_NEW);
         m.drop_masks(2, 0);
         m.load_int(3, 7);
         m.load_int(4, 35);
         m.op3(OP_SETE, 1, 3, 4);
         m.op3(OP_GETE, 5, 1, 3);  // 35
         // Key 8 was not set, so the read gives 0 and does not trap. With the 35 stored under key
         // 7 the sum is 35; a multi would have trapped here.
         m.load_int(3, 8);
         m.op3(OP_GETE, 0, 1, 3);  // 0
         m.op3(OP_ADD, 0, 0, 5);
         m.drop(1);
         m.drop_masks(0, 0);
         m.ret(0);
       }, 35, 0, nullptr, 0},
      {"a Text item is stored as a copy", [](Builder& b) {
         Method& m = entry(b, 6);
         m.builtin(1, TEXT, BI_MULTI_NEW);
         m.drop_masks(2, 0);
         m.move(2, 1);
         m.load_text(3, "a");
         m.builtin(0, 2, BI_MULTI_PUSH);
         m.load_int(3, 0);
         m.load_text(4, "bcd");
         m.op3(OP_SETE, 1, 3, 4);
         // r5 gets the item's text, which belongs to the multi and goes with it. Its length tells
         // the stores apart: 3 for the new "bcd", 1 for the "a" it replaces.
         m.op3(OP_GETE, 5, 1, 3);
         m.builtin(0, 5, BI_LEN);  // 3
         m.drop(1);
         m.drop_masks(0, 0);
         m.ret(0);
       }, 3, 0, nullptr, 0},
      {"GETE out of range traps", [](Builder& b) { on_empty_list(b, ks_ins_abc(OP_GETE, 0, 1, 3)); }, 0, TRAP_TYPE,
       "multi index out of range", 5},
      {"SETE at the count traps", [](Builder& b) { on_empty_list(b, ks_ins_abc(OP_SETE, 1, 3, 3)); }, 0, TRAP_TYPE,
       "multi index out of range", 5},
      {"GETE on nil traps", [](Builder& b) {
         Method& m = entry(b, 4);
         m.load_int(1, 0);
         m.op3(OP_GETE, 0, 1, 1);
         m.ret(0);
       }, 0, TRAP_TYPE, "null receiver", 0},
      {"SETE on an instance traps", [](Builder& b) {
         b.add_class(Class{"A", 0, {}, {}});
         Method& m = entry(b, 4);
         m.new_(1, 0);
         m.drop_masks(2, 0);
         m.load_int(2, 0);
         m.op3(OP_SETE, 1, 2, 2);
         m.drop(1);
         m.drop_masks(0, 0);
         m.ret(0);
       }, 0, TRAP_TYPE, "wrong container type", 0},
  };
  run_cases(cases);
}

// The fuser marks only the first word of each admitted run, with its
// operands intact, and leaves every other shape alone.
TEST(VmFused, MarksAdmittedShapes) {
  // An instruction word has its opcode in the low 8 bits and three operands of 8 bits above it, so
  // w(OP_LT, 2, 1, 3) is r2 = r1 < r3.
  auto w = [](uint32_t op, uint32_t a, uint32_t b, uint32_t c) { return op | a << 8 | b << 16 | c << 24; };
  auto k = [](uint32_t a, uint32_t bx) { return OP_LOADK | a << 8 | bx << 16; };
  // A jump distance counts from the word after the jump and is stored with a bias so that it is
  // not negative. A JMP at word 2 with -3 goes to 3 - 3 = word 0, the start of a three-word loop.
  auto j = [](uint32_t op, uint32_t a, int32_t d) { return op | a << 8 | (uint32_t)(d + KS_SBX_BIAS) << 16; };
  struct Case {
    const char* name;
    // Many rows set a near miss beside a shape that fuses. For example r1 = r1 / r2 followed by a
    // MUL and a SUB is no remainder, since the DIV has overwritten its own dividend.
    std::vector<uint32_t> code;
    // One opcode per input word, because fusing keeps the length of the code. The words after a
    // marked one keep their plain opcode or, if another run begins there, that run's mark. This is
    // what lets a jump into the middle of a run work.
    std::vector<uint32_t> want_ops;
  } cases[] = {
      {"constant compare and branch", {k(3, 0), w(OP_LT, 2, 1, 3), j(OP_JZ, 2, 1), w(OP_RET0, 0, 0, 0)},
       {OP_F_K_LTJ, OP_LT, OP_JZ, OP_RET0}},
      {"branch on another register", {k(3, 0), w(OP_LT, 2, 1, 3), j(OP_JZ, 1, 1), w(OP_RET0, 0, 0, 0)},
       {OP_LOADK, OP_LT, OP_JZ, OP_RET0}},
      {"compare and branch", {w(OP_LE, 2, 1, 3), j(OP_JZ, 2, 1), w(OP_EQ, 0, 1, 1), j(OP_JZ, 0, 0), w(OP_RET0, 0, 0, 0)},
       {OP_F_LEJ, OP_JZ, OP_F_EQJ, OP_JZ, OP_RET0}},
      {"constant on the left", {k(3, 0), w(OP_SUB, 2, 3, 1), w(OP_RET0, 0, 0, 0)}, {OP_LOADK, OP_SUB, OP_RET0}},
      {"constant arithmetic and the loop jump",
       {k(2, 0), w(OP_ADD, 0, 0, 2), j(OP_JMP, 0, -3), k(2, 0), w(OP_MUL, 1, 1, 2), w(OP_RET0, 0, 0, 0)},
       {OP_F_K_ADDJ, OP_ADD, OP_JMP, OP_F_K_MUL, OP_MUL, OP_RET0}},
      {"remainders",
       {k(2, 0), w(OP_DIV, 3, 1, 2), w(OP_MUL, 3, 3, 2), w(OP_SUB, 0, 1, 3), w(OP_DIV, 3, 1, 2),
        w(OP_MUL, 3, 3, 2), w(OP_SUB, 0, 1, 3), w(OP_RET0, 0, 0, 0)},
       {OP_F_K_MOD, OP_DIV, OP_MUL, OP_SUB, OP_F_MOD, OP_MUL, OP_SUB, OP_RET0}},
      {"a division that is no remainder",
       {w(OP_DIV, 1, 1, 2), w(OP_MUL, 1, 1, 2), w(OP_SUB, 0, 1, 1), w(OP_RET0, 0, 0, 0)},
       {OP_DIV, OP_MUL, OP_SUB, OP_RET0}},
      {"not-equal and branch",
       {w(OP_NE, 2, 1, 3), j(OP_JZ, 2, 1), k(3, 0), w(OP_NE, 2, 1, 3), j(OP_JZ, 2, 0), w(OP_RET0, 0, 0, 0)},
       {OP_F_NEJ, OP_JZ, OP_F_K_NEJ, OP_NE, OP_JZ, OP_RET0}},
      {"field steps, and one whose GETF writes its instance",
       {w(OP_GETF, 3, 0, 1), k(4, 0), w(OP_ADD, 2, 3, 4), w(OP_SETF, 0, 1, 2), w(OP_GETF, 3, 0, 1), k(4, 0),
        w(OP_SUB, 2, 3, 4), w(OP_SETF, 0, 1, 2), w(OP_GETF, 0, 0, 1), k(4, 0), w(OP_ADD, 2, 0, 4),
        w(OP_SETF, 0, 1, 2), w(OP_RET0, 0, 0, 0)},
       {OP_F_FIELD_ADDK, OP_LOADK, OP_ADD, OP_SETF, OP_F_FIELD_SUBK, OP_LOADK, OP_SUB, OP_SETF, OP_GETF, OP_F_K_ADD,
        OP_ADD, OP_SETF, OP_RET0}},
      {"a constant added and returned, and one whose sum is not returned",
       {k(2, 0), w(OP_ADD, 1, 0, 2), w(OP_RET, 1, 0, 0), k(2, 0), w(OP_ADD, 1, 0, 2), w(OP_RET, 2, 0, 0)},
       {OP_F_K_ADD_RET, OP_ADD, OP_RET, OP_F_K_ADD, OP_ADD, OP_RET}},
      {"builtins", {w(OP_BUILTIN, 0, 1, BI_MULTI_GET), w(OP_BUILTIN, 0, 1, BI_COUNT),
                    w(OP_BUILTIN, 0, 1, BI_VARIANT_TAG), w(OP_BUILTIN, 0, 1, BI_MULTI_PUSH),
                    w(OP_BUILTIN, 0, 1, BI_CALL), w(OP_RET0, 0, 0, 0)},
       {OP_F_MULTI_GET, OP_F_COUNT, OP_F_VARIANT_TAG, OP_F_MULTI_PUSH, OP_F_ACTOR_CALL, OP_RET0}},
      {"a run cut by the end of the code", {k(3, 0), w(OP_LT, 2, 1, 3)}, {OP_LOADK, OP_LT}},
      {"float compares and branch",
       {w(OP_FLT, 2, 1, 3), j(OP_JZ, 2, 3), w(OP_FLE, 2, 1, 3), j(OP_JZ, 2, 1), w(OP_FEQ, 2, 1, 3), j(OP_JZ, 2, 0),
        w(OP_FNE, 2, 1, 3), j(OP_JZ, 1, 0), w(OP_RET0, 0, 0, 0)},
       {OP_F_FLTJ, OP_JZ, OP_F_FLEJ, OP_JZ, OP_F_FEQJ, OP_JZ, OP_FNE, OP_JZ, OP_RET0}},
      {"constant subtraction and the loop jump", {k(2, 0), w(OP_SUB, 0, 0, 2), j(OP_JMP, 0, -3), w(OP_RET0, 0, 0, 0)},
       {OP_F_K_SUBJ, OP_SUB, OP_JMP, OP_RET0}},
      {"number builtins", {w(OP_BUILTIN, 0, 1, BI_FLOAT), w(OP_BUILTIN, 0, 1, BI_TRUNC), w(OP_RET0, 0, 0, 0)},
       {OP_F_FLOAT, OP_F_TRUNC, OP_RET0}},
      {"element pairs", {w(OP_GETE, 0, 1, 2), w(OP_SETE, 1, 2, 0), w(OP_SETE, 1, 2, 0), w(OP_SETE, 1, 2, 0), w(OP_RET0, 0, 0, 0)},
       {OP_F_GETE_SETE, OP_SETE, OP_F_SETE2, OP_SETE, OP_RET0}},
      {"moves", {w(OP_MOVE, 0, 1, 0), w(OP_MOVE, 2, 1, 0), w(OP_MOVE, 0, 1, 0), (uint32_t)OP_CALL, w(OP_RET0, 0, 0, 0)},
       {OP_F_MOVE2, OP_MOVE, OP_F_MOVE_CALL, OP_CALL, OP_RET0}},
      {"two arguments moved for a call", {w(OP_MOVE, 1, 3, 0), w(OP_MOVE, 2, 4, 0), (uint32_t)OP_CALL | 1 << 8,
                                          w(OP_RET0, 0, 0, 0)},
       {OP_F_MOVE2_CALL, OP_MOVE, OP_CALL, OP_RET0}},
      {"float pairs",
       {w(OP_FMUL, 0, 1, 2), w(OP_FADD, 0, 0, 1), w(OP_FADD, 0, 1, 2), w(OP_FMUL, 0, 0, 1), w(OP_FMUL, 0, 1, 2),
        w(OP_FMUL, 0, 0, 1), w(OP_FMUL, 0, 1, 2), w(OP_FSUB, 0, 0, 1), w(OP_FDIV, 0, 1, 2), w(OP_FADD, 0, 0, 1),
        w(OP_FSUB, 0, 1, 2), w(OP_FADD, 0, 0, 1), w(OP_RET0, 0, 0, 0)},
       {OP_F_FMUL_FADD, OP_FADD, OP_F_FADD_FMUL, OP_FMUL, OP_F_FMUL_FMUL, OP_FMUL, OP_F_FMUL_FSUB, OP_FSUB,
        OP_F_FDIV_FADD, OP_FADD, OP_FSUB, OP_FADD, OP_RET0}},
      {"a constant index, two loads, a load the next word does not take",
       {k(2, 0), w(OP_GETE, 0, 1, 2), k(1, 0), k(2, 0), k(3, 0), w(OP_ADD, 0, 0, 3), k(1, 0), k(2, 0),
        w(OP_SUB, 0, 2, 1), w(OP_RET0, 0, 0, 0)},
       {OP_F_K_GETE, OP_GETE, OP_F_LOADK2, OP_LOADK, OP_F_K_ADD, OP_ADD, OP_F_LOADK2, OP_LOADK, OP_SUB, OP_RET0}},
      {"a counted loop's step and its test",
       {w(OP_LT, 2, 0, 1), j(OP_JZ, 2, 3), k(3, 0), w(OP_ADD, 0, 0, 3), j(OP_JMP, 0, -5), w(OP_RET0, 0, 0, 0)},
       {OP_F_LTJ, OP_JZ, OP_F_K_ADDJ_LTJ, OP_ADD, OP_JMP, OP_RET0}},
      {"steps back to a test against a constant, and near misses",
       {k(3, 0), w(OP_LT, 2, 0, 3), j(OP_JZ, 2, 3), k(4, 0), w(OP_ADD, 0, 0, 4), j(OP_JMP, 0, -6),
        k(3, 0), w(OP_LT, 2, 0, 3), j(OP_JZ, 2, 3), k(4, 0), w(OP_SUB, 0, 0, 4), j(OP_JMP, 0, -6),
        k(3, 0), w(OP_LT, 2, 3, 0), j(OP_JZ, 2, 3), k(4, 0), w(OP_ADD, 0, 0, 4), j(OP_JMP, 0, -6),
        k(3, 0), w(OP_LT, 2, 0, 3), j(OP_JZ, 1, 3), k(4, 0), w(OP_ADD, 0, 0, 4), j(OP_JMP, 0, -6),
        k(3, 0), w(OP_LE, 2, 0, 3), j(OP_JZ, 2, 3), k(4, 0), w(OP_ADD, 0, 0, 4), j(OP_JMP, 0, -6),
        w(OP_RET0, 0, 0, 0)},
       {OP_F_K_LTJ, OP_LT, OP_JZ, OP_F_K_ADDJ_K_LTJ, OP_ADD, OP_JMP,
        OP_F_K_LTJ, OP_LT, OP_JZ, OP_F_K_SUBJ_K_LTJ, OP_SUB, OP_JMP,
        OP_LOADK, OP_F_LTJ, OP_JZ, OP_F_K_ADDJ, OP_ADD, OP_JMP,
        OP_LOADK, OP_LT, OP_JZ, OP_F_K_ADDJ, OP_ADD, OP_JMP,
        OP_F_K_LEJ, OP_LE, OP_JZ, OP_F_K_ADDJ, OP_ADD, OP_JMP,
        OP_RET0}},
      {"a step down, and one back to a compare the branch does not test",
       {w(OP_LT, 2, 0, 1), j(OP_JZ, 2, 3), k(3, 0), w(OP_SUB, 1, 1, 3), j(OP_JMP, 0, -5), w(OP_LT, 2, 0, 1),
        j(OP_JZ, 1, 3), k(3, 0), w(OP_SUB, 1, 1, 3), j(OP_JMP, 0, -5), w(OP_RET0, 0, 0, 0)},
       {OP_F_LTJ, OP_JZ, OP_F_K_SUBJ_LTJ, OP_SUB, OP_JMP, OP_LT, OP_JZ, OP_F_K_SUBJ, OP_SUB, OP_JMP, OP_RET0}},
      {"an argument computed for a call, and sums returned",
       {k(3, 0), w(OP_SUB, 2, 0, 3), (uint32_t)OP_CALL | 2 << 8, k(3, 0), w(OP_ADD, 2, 0, 3),
        (uint32_t)OP_CALL | 2 << 8, w(OP_ADD, 1, 2, 3), w(OP_RET, 1, 0, 0), w(OP_ADD, 1, 2, 3), w(OP_RET, 2, 0, 0)},
       {OP_F_K_SUB_CALL, OP_SUB, OP_CALL, OP_F_K_ADD_CALL, OP_ADD, OP_CALL, OP_F_ADD_RET, OP_RET, OP_ADD, OP_RET}},
      {"a swap, on one multi, on two, and through a read that overwrites the multi",
       {w(OP_GETE, 0, 1, 2), w(OP_GETE, 3, 1, 4), w(OP_SETE, 1, 2, 3), w(OP_SETE, 1, 4, 0),
        w(OP_GETE, 0, 1, 2), w(OP_GETE, 3, 5, 4), w(OP_SETE, 1, 2, 3), w(OP_SETE, 1, 4, 0),
        w(OP_GETE, 0, 1, 2), w(OP_GETE, 1, 1, 4), w(OP_SETE, 1, 2, 3), w(OP_SETE, 1, 4, 0), w(OP_RET0, 0, 0, 0)},
       {OP_F_SWAP_SAME, OP_GETE, OP_SETE, OP_SETE, OP_F_GETE2_SETE2, OP_GETE, OP_SETE, OP_SETE, OP_F_GETE2_SETE2, OP_GETE,
        OP_SETE, OP_SETE, OP_RET0}},
      {"swaps storing at crossed indices, and after a read that overwrites an index",
       {w(OP_GETE, 0, 1, 2), w(OP_GETE, 3, 1, 4), w(OP_SETE, 1, 4, 0), w(OP_SETE, 1, 2, 3),
        w(OP_GETE, 2, 1, 2), w(OP_GETE, 3, 1, 4), w(OP_SETE, 1, 2, 3), w(OP_SETE, 1, 4, 2),
        w(OP_GETE, 0, 1, 2), w(OP_GETE, 4, 1, 4), w(OP_SETE, 1, 2, 4), w(OP_SETE, 1, 4, 0), w(OP_RET0, 0, 0, 0)},
       {OP_F_SWAP, OP_GETE, OP_SETE, OP_SETE, OP_F_SWAP, OP_GETE, OP_SETE, OP_SETE, OP_F_SWAP, OP_GETE,
        OP_SETE, OP_SETE, OP_RET0}},
      {"chained runs, and pairs that chain nothing",
       {w(OP_LT, 2, 0, 1), j(OP_JZ, 2, 20), w(OP_MOVE, 5, 6, 0), w(OP_NEW, 7, 0, 0), k(3, 0), w(OP_ADD, 0, 0, 3),
        k(3, 0), w(OP_SUB, 1, 1, 3), j(OP_JMP, 0, -9), w(OP_FMUL, 2, 1, 1), w(OP_FLE, 3, 1, 2), j(OP_JZ, 3, 0),
        k(4, 0), w(OP_FDIV, 2, 1, 1), w(OP_FADD, 2, 2, 1), w(OP_MOVE, 5, 6, 0), k(3, 0), w(OP_ADD, 0, 0, 3),
        j(OP_JMP, 0, -19), w(OP_FSUB, 2, 1, 1), w(OP_FLE, 3, 1, 2), j(OP_JZ, 3, 0), w(OP_RET0, 0, 0, 0)},
       {OP_F_LTJ, OP_JZ, OP_F_MOVE_THEN_NEW, OP_NEW, OP_F_K_ADD_THEN_K_SUBJ_LTJ, OP_ADD,
        OP_F_K_SUBJ_LTJ, OP_SUB, OP_JMP, OP_F_FMUL_THEN_FLEJ, OP_F_FLEJ, OP_JZ,
        OP_F_LOADK_THEN_FDIV_FADD, OP_F_FDIV_FADD, OP_FADD, OP_F_MOVE_THEN_K_ADDJ_LTJ, OP_F_K_ADDJ_LTJ, OP_ADD,
        OP_JMP, OP_FSUB, OP_F_FLEJ, OP_JZ, OP_RET0}},
      {"map lookups and stores",
       {w(OP_BUILTIN, 0, 1, BI_MAP_HAS), w(OP_BUILTIN, 0, 1, BI_MAP_GET), w(OP_BUILTIN, 0, 1, BI_MAP_SET),
        w(OP_BUILTIN, 0, 1, BI_MAP_GET_OR_ZERO), w(OP_RET0, 0, 0, 0)},
       {OP_F_MAP_HAS, OP_F_MAP_GET, OP_F_MAP_SET, OP_BUILTIN, OP_RET0}},
      {"a push whose value is dropped next; another register dropped; the result register dropped",
       {w(OP_BUILTIN, 0, 1, BI_MULTI_PUSH), w(OP_DROP, 2, 0, 0), w(OP_BUILTIN, 0, 1, BI_MULTI_PUSH),
        w(OP_DROP, 1, 0, 0), w(OP_BUILTIN, 2, 1, BI_MULTI_PUSH), w(OP_DROP, 2, 0, 0), w(OP_RET0, 0, 0, 0)},
       {OP_F_MULTI_PUSH_TAKE, OP_DROP, OP_F_MULTI_PUSH, OP_DROP, OP_F_MULTI_PUSH, OP_DROP, OP_RET0}},
      {"element reads in pairs",
       {w(OP_GETE, 0, 1, 2), w(OP_GETE, 3, 1, 2), w(OP_GETE, 0, 1, 2), w(OP_RET0, 0, 0, 0)},
       {OP_F_GETE2, OP_GETE, OP_GETE, OP_RET0}},
      {"Int steps and float results chained",
       {w(OP_ADD, 2, 0, 1), k(4, 0), k(8, 0), w(OP_ADD, 7, 2, 8), w(OP_MUL, 6, 2, 7), k(9, 0), w(OP_ADD, 6, 6, 9),
        w(OP_BUILTIN, 5, 6, BI_FLOAT), w(OP_GETE, 3, 1, 2), w(OP_FMUL, 4, 3, 5), w(OP_FADD, 6, 6, 4),
        w(OP_FDIV, 3, 4, 5), w(OP_RET, 3, 0, 0), w(OP_FMUL, 3, 4, 5), w(OP_RET, 3, 0, 0), w(OP_FADD, 3, 4, 5),
        w(OP_RET, 3, 0, 0), w(OP_FSUB, 3, 4, 5), w(OP_RET, 3, 0, 0)},
       {OP_F_ADD_THEN_LOADK, OP_LOADK, OP_F_K_ADD_THEN_MUL, OP_ADD, OP_MUL, OP_F_K_ADD_THEN_FLOAT, OP_ADD, OP_F_FLOAT,
        OP_F_GETE_THEN_FMUL_FADD, OP_F_FMUL_FADD, OP_FADD, OP_F_FDIV_THEN_RET, OP_RET, OP_F_FMUL_THEN_RET, OP_RET,
        OP_F_FADD_THEN_RET, OP_RET, OP_FSUB, OP_RET}},
      {"a constant divided, returned or not, and constant divisors",
       {k(2, 0), w(OP_FDIV, 2, 2, 1), w(OP_RET, 2, 0, 0), k(2, 0), w(OP_FDIV, 3, 2, 1), w(OP_FADD, 0, 3, 3),
        k(2, 0), w(OP_FDIV, 3, 1, 2), k(2, 0), w(OP_FDIV, 3, 2, 2), w(OP_RET0, 0, 0, 0)},
       {OP_F_K_FDIVL_THEN_RET, OP_FDIV, OP_RET, OP_F_K_FDIVL, OP_FDIV, OP_FADD, OP_LOADK, OP_FDIV, OP_LOADK, OP_FDIV,
        OP_RET0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fuser rewrites the code in place, so it gets a copy and the row's own words stay for the
    // comparison of the operands.
    std::vector<uint32_t> code = c.code;
    vm_method mt{};
    mt.code = code.data();
    mt.code_len = (uint32_t)code.size();
    // The module is empty, so the value behind a LOADK is unknown here. Shapes that depend on the
    // constant, such as division by a power of two, can't appear; a remainder gets the general
    // mark.
    vm_module m{};
    ASSERT_EQ(ks_fuse_method(&m, &mt), 0);
    ASSERT_EQ(code.size(), c.want_ops.size());
    for (size_t i = 0; i < code.size(); i++) {
      EXPECT_EQ(KS_OP(code[i]), c.want_ops[i]) << "word " << i;
      // The upper 24 bits hold the operands. They have to stay as they were, since both the fused
      // instruction and the plain words after it read their registers from there.
      EXPECT_EQ(code[i] >> 8, c.code[i] >> 8) << "operands of word " << i;
    }
  }
}

// A field x of kind `kind` set to 40, stepped up by 2 and down by 5, each
// step GETF t; LOADK u; ADD or SUB d, t, u; SETF: r0 = x, t, u, d of the
// last step in two digits each (37, 42, 5, 37), whatever the field's kind,
// fused or word by word. With `nil_receiver` the first step's GETF (line 7)
// reads a nil instance.
static RunCase field_step_case(const char* name, uint32_t kind, bool nil_receiver) {
  return {name, [kind, nil_receiver](Builder& b) {
            b.add_class(Class{"P", 0, {Field{"x", kind}}, {}});
            Method& m = entry(b, 7);
            // Without an instance r1 stays unwritten and is nil, and the store of 40 is left out
            // too. The first GETF then is the word that traps.
            if (!nil_receiver) m.new_(1, 0);
            m.load_int(2, 40);
            if (!nil_receiver) m.setf(1, 0, 2);
            // First pass: 40 + 2 = 42. Second pass: 42 - 5 = 37. The registers are left from the
            // second, so t is 42, u is 5 and d is 37. A Float field gives the same numbers because
            // it stores the word as it is.
            for (auto [op, k] : {std::pair{OP_ADD, 2}, std::pair{OP_SUB, 5}}) {
              m.line(7);
              m.getf(3, 1, 0);
              m.line(8);
              m.load_int(4, k);
              m.op3(op, 5, 3, 4);
              m.setf(1, 0, 5);
            }
            m.getf(0, 1, 0);
            m.load_int(6, 100);
            digits(m, 6, {3u, 4u, 5u});
            m.ret(0);
          },
          nil_receiver ? 0 : 37420537, nil_receiver ? TRAP_TYPE : 0, nil_receiver ? "null receiver" : nullptr,
          nil_receiver ? 7 : 0};
}

// The field steps (F_FIELD_ADDK, F_FIELD_SUBK) leave every register their
// words write; a field that is not an Int, or a nil instance, goes word by
// word (a trap names the GETF's line). A constant added and returned
// (F_K_ADD_RET) returns the sum from a call, its registers written.
TEST(VmFused, FieldStepsAndSumsReturned) {
  RunCase cases[] = {
      field_step_case("an Int field", SCALAR, false),
      field_step_case("a Float field", FLOAT, false),
      field_step_case("a nil instance", SCALAR, true),
      {"a constant added and returned", [](Builder& b) {
         Method& f = b.method("f", 1, 3);
         // This 30 is meant to be overwritten by the sum. If the fused word returned without the
         // addition reaching r1, the caller would see 30 and end with 60. The right result is 100
         // + 12 = 112, doubled to 224.
         f.load_int(1, 30);
         f.load_int(2, 12);
         f.op3(OP_ADD, 1, 0, 2);
         f.ret(1);
         Method& m = entry(b, 3);
         m.load_int(1, 100);
         m.call(1, f.index);
         m.op3(OP_ADD, 0, 1, 1);
         m.ret(0);
       }, 224, 0, nullptr, 0},
  };
  run_cases(cases);
}

// A callee of two Float arguments that returns r2 := r0 `op` r1 at once (a
// float operation chained to its RET).
static void float_ret(Builder& b, const char* name, uint32_t op) {
  Method& f = b.method(name, 2, 3);
  f.op3(op, 2, 0, 1);
  f.ret(2);
}

// Chained runs of Int steps (ADD then LOADK, a constant step then MUL or
// float, a shift division then ADD) leave every register their words write;
// a Float item read then multiplied and summed, on a multi and through the
// slow path of a read out of range (a trap on the GETE's line), and float
// operations chained to a return (a constant divided among them) give the
// plain words' results.
TEST(VmFused, ChainedStepsLeaveTheirRegisters) {
  RunCase cases[] = {
      {"Int steps", [](Builder& b) {
         Method& m = entry(b, 12);
         m.load_int(1, 5);
         m.load_int(10, 3);
         m.op3(OP_ADD, 2, 1, 10);  // 8, then the LOADK of r4
         m.load_int(4, 7);
         m.load_int(8, 1);
         m.op3(OP_ADD, 7, 2, 8);  // 9, then MUL
         m.op3(OP_MUL, 6, 2, 7);  // 72
         m.load_int(9, 4);
         m.op3(OP_DIV, 6, 6, 9);  // 18, then ADD
         m.op3(OP_ADD, 6, 6, 1);  // 23
         m.load_int(9, 1);
         m.op3(OP_ADD, 6, 6, 9);  // 24, then float
         m.builtin(5, 6, BI_FLOAT);
         m.builtin(11, 5, BI_TRUNC);
         m.load_int(3, 100);
         m.move(0, 2);
         // r0 starts with the 8 from r2, and two digits per register follow: 07, 09, 01, 24, 01,
         // 24. That makes 8070901240124, so any register a chained run forgets to write changes
         // its own pair.
         digits(m, 3, {4u, 7u, 8u, 6u, 9u, 11u});
         m.ret(0);
       }, 8070901240124, 0, nullptr, 0},
      {"a Float item read, multiplied and summed", [](Builder& b) {
         with_container(b, 8, FLOAT, [](Method& m) {
           m.load_float(3, 2.5);
           m.builtin(0, 2, BI_MULTI_PUSH);
           m.load_float(5, 4.0);
           m.load_float(6, 1.0);
           m.load_int(7, 0);
           m.op3(OP_GETE, 3, 1, 7);
           m.op3(OP_FMUL, 4, 3, 5);  // 10.0
           m.op3(OP_FADD, 6, 6, 4);  // 11.0
           m.op3(OP_FADD, 3, 3, 4);  // 12.5: the item read stays in r3
           m.op3(OP_FADD, 3, 3, 6);  // 23.5
           // Multiplying by 10 brings the half of 23.5 in front of the point, where TRUNC keeps
           // it: 235.
           m.load_float(4, 10.0);
           m.op3(OP_FMUL, 3, 3, 4);
           m.builtin(0, 3, BI_TRUNC);
         });
       }, 235, 0, nullptr, 0},
      {"a Float item read out of range", [](Builder& b) {
         with_container(b, 8, FLOAT, [](Method& m) {
           m.load_float(5, 4.0);
           m.load_int(7, 0);
           m.line(9);
           m.op3(OP_GETE, 3, 1, 7);
           m.line(10);
           m.op3(OP_FMUL, 4, 3, 5);
           m.op3(OP_FADD, 6, 6, 4);
         });
       }, 0, TRAP_TYPE, "multi index out of range", 9},
      {"float operations returned", [](Builder& b) {
         float_ret(b, "fdiv", OP_FDIV);
         float_ret(b, "fmul", OP_FMUL);
         float_ret(b, "fadd", OP_FADD);
         Method& r = b.method("recip", 1, 2);
         r.load_float(1, 1.0);
         r.op3(OP_FDIV, 1, 1, 0);
         r.ret(1);
         Method& m = entry(b, 5);
         m.load_float(4, 0.0);
         // f is used as a method index. It works because the three float methods are the first
         // ones added to this builder and so are numbers 0, 1 and 2; a method added before them
         // would shift them.
         for (uint32_t f = 0; f < 3; f++) {
           // The call's result replaces the first argument in r1, so both arguments are loaded
           // again on each pass.
           m.load_float(1, 3.0);
           m.load_float(2, 4.0);
           m.call(1, f);
           m.op3(OP_FADD, 4, 4, 1);  // 0.75 + 12 + 7
         }
         m.load_float(1, 8.0);
         m.call(1, r.index);
         m.op3(OP_FADD, 4, 4, 1);  // + 0.125
         m.load_float(1, 100.0);
         // 0.75 + 12 + 7 + 0.125 is 19.875. Times 100 it is 1987.5, cut to 1987, so an error in
         // any of the four results shows.
         m.op3(OP_FMUL, 4, 4, 1);
         m.builtin(0, 4, BI_TRUNC);
         m.ret(0);
       }, 1987, 0, nullptr, 0},
  };
  run_cases(cases);
}

// A SETF into the instance a NEW of the same straight-line run made becomes
// F_SETF_NEW when its field takes a plain store; a field needing a barrier
// or a copy, a field out of range, a register written or a word that could
// free the instance in between, a jump into the run and another register
// all keep the plain SETF.
TEST(VmFused, StoresIntoNewInstances) {
  auto w = [](uint32_t op, uint32_t a, uint32_t b, uint32_t c) { return op | a << 8 | b << 16 | c << 24; };
  auto x = [](uint32_t op, uint32_t a, uint32_t bx) { return op | a << 8 | bx << 16; };
  // In the row with a jump, the JZ is word 2 with a distance of -2, so it goes to word 3 - 2 = 1,
  // the SETF after the NEW. That store can now be reached without the NEW and must stay plain.
  auto j = [](uint32_t op, uint32_t a, int32_t d) { return op | a << 8 | (uint32_t)(d + KS_SBX_BIAS) << 16; };
  // The position in this list is the field number used in the rows. Fields 0, 1, 3 and 6 take the
  // plain store; 2, 4 and 5 need a copy or a barrier; 7 does not exist.
  const uint8_t kinds[] = {SCALAR, FLOAT, TEXT, OWNED, GCREF, BYTES, MULTI};
  vm_class classes[1]{};
  classes[0].field_count = 7;
  classes[0].kinds = kinds;
  struct Case {
    const char* name;
    // A store that stays plain does not end the run: after the stores to fields 2, 4, 5 and 7 the
    // one to field 0 is still marked. In the last row the final word of a field step carries its
    // own mark as well.
    std::vector<uint32_t> code;
    std::vector<uint32_t> want_ops;
  } cases[] = {
      {"plain fields, between words that keep the instance",
       {x(OP_NEW, 1, 0), x(OP_LOADK, 2, 0), w(OP_SETF, 1, 0, 2), w(OP_GETF, 3, 1, 0), w(OP_SETF, 1, 1, 3),
        w(OP_DIV, 4, 3, 3), w(OP_SETF, 1, 3, 4), w(OP_SETF, 1, 6, 4), w(OP_RET0, 0, 0, 0)},
       {OP_NEW, OP_LOADK, OP_F_SETF_NEW, OP_GETF, OP_F_SETF_NEW, OP_DIV, OP_F_SETF_NEW, OP_F_SETF_NEW, OP_RET0}},
      {"fields that need a barrier or a copy, or are out of range",
       {x(OP_NEW, 1, 0), w(OP_SETF, 1, 2, 2), w(OP_SETF, 1, 4, 2), w(OP_SETF, 1, 5, 2), w(OP_SETF, 1, 7, 2),
        w(OP_SETF, 1, 0, 2), w(OP_RET0, 0, 0, 0)},
       {OP_NEW, OP_SETF, OP_SETF, OP_SETF, OP_SETF, OP_F_SETF_NEW, OP_RET0}},
      {"the register written, another register, a class out of range",
       {x(OP_NEW, 1, 0), w(OP_SETF, 2, 0, 2), w(OP_MOVE, 1, 2, 0), w(OP_SETF, 1, 0, 2), x(OP_NEW, 1, 1),
        w(OP_SETF, 1, 0, 2), w(OP_RET0, 0, 0, 0)},
       {OP_NEW, OP_SETF, OP_MOVE, OP_SETF, OP_NEW, OP_SETF, OP_RET0}},
      {"a jump into the run, a call and a builtin in between",
       {x(OP_NEW, 1, 0), w(OP_SETF, 1, 0, 2), j(OP_JZ, 2, -2), w(OP_SETF, 1, 0, 2), x(OP_NEW, 1, 0),
        x(OP_CALL, 3, 0), w(OP_SETF, 1, 0, 2), x(OP_NEW, 1, 0), w(OP_BUILTIN, 3, 4, BI_COUNT), w(OP_SETF, 1, 0, 2),
        w(OP_RET0, 0, 0, 0)},
       {OP_NEW, OP_SETF, OP_JZ, OP_SETF, OP_NEW, OP_CALL, OP_SETF, OP_NEW, OP_F_COUNT, OP_SETF, OP_RET0}},
      {"the store that ends a field step",
       {x(OP_NEW, 0, 0), w(OP_GETF, 3, 0, 0), x(OP_LOADK, 4, 0), w(OP_ADD, 2, 3, 4), w(OP_SETF, 0, 0, 2),
        w(OP_RET0, 0, 0, 0)},
       {OP_NEW, OP_F_FIELD_ADDK, OP_LOADK, OP_ADD, OP_F_SETF_NEW, OP_RET0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> code = c.code;
    vm_method mt{};
    mt.code = code.data();
    mt.code_len = (uint32_t)code.size();
    // One row holds a call of method 0, so the module needs a method by that number. An empty
    // record is enough, as the code is only rewritten and not run.
    vm_method callee{};
    vm_module m{};
    m.classes = classes;
    // With one class, a NEW of class 1 names one that does not exist. Its field kinds are unknown,
    // so the store after it must remain checked.
    m.class_count = 1;
    m.methods = &callee;
    m.method_count = 1;
    ASSERT_EQ(ks_fuse_method(&m, &mt), 0);
    ASSERT_EQ(code.size(), c.want_ops.size());
    for (size_t i = 0; i < code.size(); i++) {
      EXPECT_EQ(KS_OP(code[i]), c.want_ops[i]) << "word " << i;
      EXPECT_EQ(code[i] >> 8, c.code[i] >> 8) << "operands of word " << i;
    }
  }
}

// Stores into new instances compute their words: an Int and a Float field
// stored plainly, a Text field copied; a trap between the NEW and its store
// names its own line; a store reached by a jump with an instance of another
// class stays checked and traps.
TEST(VmFused, StoresIntoNewInstancesRun) {
  RunCase cases[] = {
      {"plain stores and a copied text", [](Builder& b) {
         b.add_class(Class{"P", 0, {Field{"i", SCALAR}, Field{"f", FLOAT}, Field{"t", TEXT}}, {}});
         Method& m = entry(b, 6);
         // The mask names r1 before the NEW has written it. Registers in a drop mask are cleared
         // on entry, so a trap at this point would find nil there and not a stale word.
         m.drop_masks(2, 0);
         m.new_(1, 0);
         m.load_int(2, 40);
         m.setf(1, 0, 2);
         m.load_int(3, 2);
         // The word 2 goes into the Float field as raw bits and comes back unchanged, so an Int
         // ADD can use it: 40 + 2, plus 1 from the text compare, gives 43.
         m.setf(1, 1, 3);
         m.load_text(4, "abc");
         m.setf(1, 2, 4);
         m.getf(0, 1, 0);
         m.getf(3, 1, 1);
         m.op3(OP_ADD, 0, 0, 3);
         m.getf(4, 1, 2);
         m.load_text(3, "abc");
         m.op3(OP_EQS, 5, 4, 3);
         m.op3(OP_ADD, 0, 0, 5);
         m.drop(1);
         m.drop_masks(0, 0);
         m.ret(0);
       }, 43, 0, nullptr, 0},
      {"a trap between the NEW and its store", [](Builder& b) {
         b.add_class(Class{"P", 0, {Field{"i", SCALAR}}, {}});
         Method& m = entry(b, 4);
         m.drop_masks(2, 0);
         m.new_(1, 0);
         m.load_int(2, 0);
         m.line(8);
         m.op3(OP_DIV, 3, 2, 2);
         m.line(9);
         m.setf(1, 0, 3);
         m.drop(1);
         m.drop_masks(0, 0);
         m.ret(3);
       }, 0, TRAP_ARITH, "division by zero", 8},
      {"a store reached with an instance of another class", [](Builder& b) {
         b.add_class(Class{"P", 0, {Field{"i", SCALAR}, Field{"j", SCALAR}}, {}});
         b.add_class(Class{"Q", 0, {Field{"i", SCALAR}}, {}});
         Method& m = entry(b, 4);
         Label l = m.label();
         m.drop_masks(2, 0);
         m.new_(1, 1);
         m.load_int(2, 5);
         // The jump skips the NEW of P, so r1 still holds an instance of Q, which has one field.
         // If the store were marked as going into a new P, it would write field 1 of an object
         // that has only field 0.
         m.jmp(l);
         m.new_(1, 0);
         m.bind(l);
         m.line(9);
         m.setf(1, 1, 2);
         m.drop(1);
         m.drop_masks(0, 0);
         m.ret(2);
       }, 0, TRAP_TYPE, "field index out of range", 9},
  };
  run_cases(cases);
}

// A constant divisor: a division becomes a shift only for a power of two
// that fits, and a remainder drops the division's checks only for an Int
// that cannot trap. Each constant below, and one the module lacks, divides
// alone and in a remainder.
TEST(VmFused, ConstantDivisors) {
  auto w = [](uint32_t op, uint32_t a, uint32_t b, uint32_t c) { return op | a << 8 | b << 16 | c << 24; };
  auto k = [](uint32_t a, uint32_t bx) { return OP_LOADK | a << 8 | bx << 16; };
  struct Case {
    vm_const c;
    // The shift is expected for 4 and 1, positive powers of two. The pattern 1 << 63 has a single
    // set bit too, but as an Int it is negative and gets no shift. A remainder keeps the checked
    // form for 0 and -1, the two divisors that can trap, and for a constant that is not an Int.
    uint32_t div, mod;  // the first word's opcode after fusing
  } cases[] = {
      {{CONST_INT, 4, nullptr}, OP_F_K_DIVP2, OP_F_K_MODC},
      {{CONST_INT, 1, nullptr}, OP_F_K_DIVP2, OP_F_K_MODC},
      {{CONST_INT, 3, nullptr}, OP_LOADK, OP_F_K_MODC},
      {{CONST_INT, (uint64_t)-2, nullptr}, OP_LOADK, OP_F_K_MODC},
      {{CONST_INT, (uint64_t)1 << 63, nullptr}, OP_LOADK, OP_F_K_MODC},  // INT64_MIN
      {{CONST_INT, 0, nullptr}, OP_LOADK, OP_F_K_MOD},
      {{CONST_INT, (uint64_t)-1, nullptr}, OP_LOADK, OP_F_K_MOD},
      {{CONST_FLOAT, 4, nullptr}, OP_LOADK, OP_F_K_MOD},
  };
  const uint32_t n = sizeof cases / sizeof cases[0];
  std::vector<vm_const> consts;
  std::vector<uint32_t> code, want;
  for (uint32_t i = 0; i <= n; i++) {  // i == n: a constant the module lacks
    // The last pass adds code but no constant, so its loads refer to index n, one past the
    // constants. The fuser has to leave the division alone and use the general remainder there.
    if (i < n) consts.push_back(cases[i].c);
    // Six words per constant: a load and a DIV alone, then a load, DIV, MUL and SUB that form a
    // remainder. In a failure message, the word number divided by 6 gives the constant.
    code.insert(code.end(), {k(2, i), w(OP_DIV, 3, 1, 2), k(2, i), w(OP_DIV, 3, 1, 2), w(OP_MUL, 3, 3, 2),
                             w(OP_SUB, 0, 1, 3)});
    want.insert(want.end(), {i < n ? cases[i].div : (uint32_t)OP_LOADK, OP_DIV, i < n ? cases[i].mod : (uint32_t)OP_F_K_MOD,
                             OP_DIV, OP_MUL, OP_SUB});
  }
  code.push_back(w(OP_RET0, 0, 0, 0));
  want.push_back(OP_RET0);
  vm_method mt{};
  mt.code = code.data();
  mt.code_len = (uint32_t)code.size();
  vm_module m{};
  m.consts = consts.data();
  m.const_count = n;
  ASSERT_EQ(ks_fuse_method(&m, &mt), 0);
  for (size_t i = 0; i < code.size(); i++) EXPECT_EQ(KS_OP(code[i]), want[i]) << "word " << i;
}

// The registers a call clears: those the code may read before writing
// them on some path, and those of the drop masks; never the arguments.
TEST(VmFused, ClearsWhatMayBeReadFirst) {
  auto w = [](uint32_t op, uint32_t a, uint32_t b, uint32_t c) { return op | a << 8 | b << 16 | c << 24; };
  auto k = [](uint32_t a) { return (uint32_t)OP_LOADK | a << 8; };
  auto j = [](uint32_t op, uint32_t a, int32_t d) { return op | a << 8 | (uint32_t)(d + KS_SBX_BIAS) << 16; };
  struct Case {
    const char* name;
    uint8_t regs, args;
    std::vector<uint32_t> code;
    uint64_t drop;  // owned mask of a drop entry at pc 0, if not 0
    // Bit n stands for register n, so 0b100 is r2. In the loop row r1 is set although the body
    // writes it, because the ADD reads it first on the first pass. In the TRY row the handler can
    // be entered before the load of r1 has run.
    uint64_t want;
  } cases[] = {
      {"written before read", 4, 1, {k(1), w(OP_ADD, 2, 0, 1), w(OP_MOVE, 3, 2, 0), w(OP_RET, 3, 0, 0)}, 0, 0},
      {"read before written", 3, 1, {w(OP_ADD, 1, 0, 2), w(OP_RET, 1, 0, 0)}, 0, 0b100},
      {"an argument is never cleared", 2, 2, {w(OP_ADD, 0, 0, 1), w(OP_RET, 0, 0, 0)}, 0, 0},
      {"written on one branch only", 3, 1, {j(OP_JZ, 0, 1), k(1), w(OP_RET, 1, 0, 0)}, 0, 0b10},
      {"a loop reads what its body writes later", 3, 0, {k(0), w(OP_ADD, 0, 0, 1), k(1), j(OP_JMP, 0, -3)}, 0, 0b10},
      {"a drop mask", 3, 0, {k(1), w(OP_RET0, 0, 0, 0)}, 0b100, 0b100},
      {"a builtin reads its window and its result", 4, 0, {k(1), w(OP_BUILTIN, 2, 1, BI_LEN), w(OP_RET, 3, 0, 0)}, 0,
       0b1100},
      {"float and trunc write their result", 4, 0,
       {k(1), w(OP_BUILTIN, 2, 1, BI_FLOAT), w(OP_BUILTIN, 1, 2, BI_TRUNC), w(OP_ADD, 0, 1, 2), w(OP_RET, 3, 0, 0)}, 0,
       0b1000},
      {"a table builtin reads every register", 4, 1, {k(1), w(OP_BUILTIN, 1, 0, BI_DB_INSERT), w(OP_RET, 1, 0, 0)}, 0,
       0b1100},
      {"a call reads its arguments", 5, 0, {k(1), (uint32_t)OP_CALL | 1 << 8, w(OP_RET, 1, 0, 0)}, 0, 0b100},
      {"a handler starts from its TRY", 3, 0, {j(OP_TRY, 0, 2), k(1), w(OP_RET, 1, 0, 0), w(OP_RET, 1, 0, 0)}, 0,
       0b10},
      {"a trap has no way on", 3, 0, {w(OP_TRAP, 0, 0, 0), w(OP_RET, 1, 0, 0)}, 0, 0},
  };
  vm_method callee{};
  // The call row puts its window at r1, so a callee with two arguments reads r1 and r2. r1 was
  // loaded, r2 was not, which gives the mask 0b100.
  callee.arg_count = 2;
  vm_module m{};
  m.methods = &callee;
  m.method_count = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> code = c.code;
    // The entry starts at pc 0 with the row's owned mask and an empty GC mask. It is attached
    // below only for a row that has one.
    vm_drop_entry d{0, c.drop, 0};
    vm_method mt{};
    mt.reg_count = c.regs;
    mt.arg_count = c.args;
    mt.code = code.data();
    mt.code_len = (uint32_t)code.size();
    if (c.drop) {
      mt.drops = &d;
      mt.drop_count = 1;
    }
    ASSERT_EQ(ks_fuse_method(&m, &mt), 0);
    EXPECT_EQ(mt.zero_mask, c.want);
    // The fuser is called directly here, without a loaded module to free, so the test releases the
    // table array itself. If there was none the pointer is null and free does nothing.
    free(mt.switches);
  }
}

// Which chains become tables: at least four runs over one subject, Int
// constants in a dense range; the first word then names the table.
TEST(VmFused, ChainTables) {
  struct Case {
    const char* name;
    std::vector<int64_t> ks;
    uint32_t want_tables;
    // The span counts the values from the smallest constant to the largest, holes included: 0 to 6
    // without 4 has six runs but a span of 7. The sparse row would need 301 entries for four runs
    // and gets no table.
    uint32_t want_span;
  } cases[] = {
      {"dense", {0, 1, 2, 3, 4, 5}, 1, 6},
      {"a hole", {0, 1, 2, 3, 5, 6}, 1, 7},
      {"three runs", {0, 1, 2}, 0, 0},
      {"sparse", {0, 100, 200, 300}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    chain(b, 0, c.ks);
    // The chain goes through the loader and not straight to the fuser, because a table can only be
    // built when the constants behind the loads are known.
    Bytes img = b.bytes();
    vm_module m{};
    char err[256];
    ASSERT_EQ(ks_load_buf(&m, img.data(), img.size(), err, sizeof err), 0) << err;
    const vm_method& mt = m.methods[m.entry];
    EXPECT_EQ(mt.switch_count, c.want_tables);
    if (c.want_tables) {
      // Word 0 loads the subject, so the chain begins at word 1 with the load of its first
      // constant, and that is the word replaced.
      EXPECT_EQ(KS_OP(mt.code[1]), (uint32_t)OP_F_SWITCH);  // after the subject's load
      EXPECT_EQ(mt.switches[0].span, c.want_span);
    }
    ks_module_free(&m);
  }
}

// The call word's test of a direct call: a call that is direct, and each
// condition that sends it to the builtin instead changed alone. The shard's
// and the fiber's conditions are one word tested once, so the pointers are
// set to values whose low 32 bits are zero.
struct DirectEnv {
  shard_vm* sh;
  fiber* fb;
  vm_actor* a;
  std::atomic<inbox_msg*> head;
  // The message word handed to the call. Nil is 0, and whether a nil is acceptable depends on the
  // actor's plain_message flag.
  uint64_t msg;
  uint32_t top;
  // A flag and not a null in the actor pointer, so that the loop still has the pointer to delete
  // afterwards.
  bool nil_actor;
};

TEST(DirectCall, EachConditionRefuses) {
  struct Case {
    const char* what;
    void (*change)(DirectEnv* e);
    bool direct;
  };
  static const Case cases[] = {
      {"direct", [](DirectEnv*) {}, true},
      {"another fiber runnable", [](DirectEnv* e) { e->sh->run_head = (fiber*)(uintptr_t)0x100000000ull; }, false},
      {"inbox not empty", [](DirectEnv* e) { e->head.store((inbox_msg*)(uintptr_t)0x200000000ull); }, false},
      {"a fiber parked", [](DirectEnv* e) { e->sh->parked_count = 1; }, false},
      {"the caller's call answered", [](DirectEnv* e) { e->fb->call_status = CALL_REPLIED; }, false},
      {"the caller's call failed", [](DirectEnv* e) { e->fb->call_status = CALL_FAILED; }, false},
      {"an actor of another shard", [](DirectEnv* e) { ks_actor_set_home(e->a, 1); }, false},
      {"the actor busy",
       [](DirectEnv* e) {
         e->a->queued = 1;
         ks_actor_unready(e->a);
       },
       false},
      {"the mailbox full", [](DirectEnv* e) { e->a->pending.store(ks_mailbox_cap); }, false},
      {"the mailbox one short of full", [](DirectEnv* e) { e->a->pending.store(ks_mailbox_cap - 1); }, true},
      {"no actor", [](DirectEnv* e) { e->nil_actor = true; }, false},
      {"a nil message not plain", [](DirectEnv* e) { e->msg = 0; }, false},
      {"a nil plain message",
       [](DirectEnv* e) {
         // 0 is an ordinary value for an actor that takes plain messages, so the call stays
         // direct. The row before sends the same 0 to an actor without the flag and is refused.
         e->msg = 0;
         e->a->plain_message = true;
       },
       true},
      {"the frames full", [](DirectEnv* e) { e->fb->frame_count = KS_FIBER_FRAMES; }, false},
      {"the regions full", [](DirectEnv* e) { e->fb->catch_count = e->a->direct_catch_max + 1; }, false},
      {"the regions just fit", [](DirectEnv* e) { e->fb->catch_count = e->a->direct_catch_max; }, true},
      {"the registers full", [](DirectEnv* e) { e->top = e->a->direct_top_max + 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirectEnv e{};
    e.sh = (shard_vm*)calloc(1, sizeof(shard_vm));
    e.fb = (fiber*)calloc(1, sizeof(fiber));
    // The actor is made with new because it has atomic members that need construction, and is
    // therefore ended with delete. The shard and the fiber come from calloc and go back with free.
    e.a = new vm_actor{};
    ASSERT_TRUE(e.sh && e.fb);
    // The shard only points to its inbox head. It is set to the atomic in this struct, so a row
    // can fill the inbox by storing to head.
    e.sh->inbox_head = &e.head;
    e.fb->frame_count = 1;
    e.a->direct_handler = 0;
    // The highest number of open regions in the caller at which the handler's own still fit. The
    // rows use it as it is, which passes, and one more, which is refused. direct_top_max plays the
    // same part for the registers.
    e.a->direct_catch_max = KS_FIBER_CATCHES - 2;
    e.a->direct_top_max = KS_FIBER_REGS - 4;
    // Shard 0 is the shard of the test, since calloc left its number at 0. The row about another
    // shard moves the actor to 1.
    ks_actor_set_home(e.a, 0);
    // Any word other than 0 will do here, as the row that matters replaces it with nil.
    e.msg = 0x1000;
    e.top = 8;
    // The change comes after the whole state has been set up for a direct call. It then spoils
    // exactly one condition, and rows that use direct_catch_max or direct_top_max read the values
    // just set.
    c.change(&e);
    EXPECT_EQ(ks_direct_callable(e.sh, e.fb, e.nil_actor ? nullptr : e.a, e.msg, e.top), c.direct);
    delete e.a;
    free(e.fb);
    free(e.sh);
  }
}
