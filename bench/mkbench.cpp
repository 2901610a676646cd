// mkbench — writes the benchmark images: fib.ksb (recursive fib(32)) and
// loop.ksb (a while loop of 10^8 iterations), built with the test image
// builder. usage: mkbench OUTDIR
#include <stdio.h>

#include <string>

#include "image_builder.h"

using namespace TestImage;

// fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2); main returns fib(32) & 255.
static Bytes fib_image() {
  Builder b;
  Method& f = b.method("fib", 1, 4);
  Label rec = f.label();
  f.load_int(1, 2);
  f.op3(OP_LT, 2, 0, 1);
  f.jz(2, rec);
  f.ret(0);
  f.bind(rec);
  f.load_int(1, 1);
  f.op3(OP_SUB, 2, 0, 1);
  f.call(2, f.index);
  f.load_int(1, 2);
  f.op3(OP_SUB, 3, 0, 1);
  f.call(3, f.index);
  f.op3(OP_ADD, 0, 2, 3);
  f.ret(0);
  Method& m = b.method("main", 0, 1);
  m.load_int(0, 32);
  m.call(0, f.index);
  m.ret(0);
  b.set_entry(m.index);
  return b.bytes();
}

// i = 0; s = 0; while i < 100000000 { s = s + i; i = i + 1 }; main returns s & 255.
static Bytes loop_image() {
  Builder b;
  Method& m = b.method("main", 0, 5);
  Label top = m.label(), done = m.label();
  m.load_int(0, 0);
  m.load_int(1, 0);
  m.load_int(2, 100000000);
  m.load_int(3, 1);
  m.bind(top);
  m.op3(OP_LT, 4, 0, 2);
  m.jz(4, done);
  m.op3(OP_ADD, 1, 1, 0);
  m.op3(OP_ADD, 0, 0, 3);
  m.jmp(top);
  m.bind(done);
  m.ret(1);
  b.set_entry(m.index);
  return b.bytes();
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: mkbench OUTDIR\n");
    return 2;
  }
  std::string dir = argv[1];
  if (!write_file(dir + "/fib.ksb", fib_image()) || !write_file(dir + "/loop.ksb", loop_image())) {
    fprintf(stderr, "mkbench: cannot write to %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
