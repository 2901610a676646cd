// mkimage — writes the small .ksb images that the ksvm golden cases and the
// benchmarks run, and single executables made of a ksvm copy, an image and a
// trailer (valid or deliberately broken). Built with the test image builder,
// the one writer of test images.
//
// usage: mkimage IMAGE OUT [--app KSVM [--trailer good|bad-offset|bad-length|no-magic]]
//
// IMAGE is one of:
//   ret:N      main() returns N
//   args       main(argv) prints each argument and returns their count
//   noparams   main() returns 7 (takes no argument list)
//   trap       main() divides by zero on source line 5
//   gc         main() allocates 300 pairs of collected nodes in a cycle
//   gctrap     main() allocates 10 collected nodes, then traps with code 9
//   heap       main() allocates 60,000 owned 3-field instances and keeps them
//   noentry    a valid image without an entry method
//   badmagic   an image whose magic is wrong
//   fib        main() returns fib(32) & 255, recursively (benchmark)
//   loop       main() sums 0..10^8-1 in a while loop, returns it & 255 (benchmark)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "image_builder.h"

using namespace TestImage;

static void ret_n(Builder& b, int64_t n) {
  Method& m = b.method("main", 0, 1);
  m.load_int(0, n);
  m.ret(0);
  b.set_entry(m.index);
}

// r0 argv, r1 count, r3 one, r4 test, r5 item, r6 argv copy, r7 index.
static void args(Builder& b) {
  Method& m = b.method("main", 1, 9);
  Label top = m.label(), done = m.label();
  m.builtin(1, 0, BI_COUNT);
  m.load_int(3, 1);
  m.load_int(7, 0);
  m.move(6, 0);
  m.bind(top);
  m.op3(OP_LT, 4, 7, 1);
  m.jz(4, done);
  m.builtin(5, 6, BI_MULTI_GET);
  m.builtin(8, 5, BI_PRINT);
  m.op3(OP_ADD, 7, 7, 3);
  m.jmp(top);
  m.bind(done);
  m.ret(1);
  b.set_entry(m.index);
}

static void trap(Builder& b) {
  Method& m = b.method("main", 0, 2);
  m.line(3);
  m.load_int(0, 1);
  m.load_int(1, 0);
  m.line(5);
  m.op3(OP_DIV, 0, 0, 1);
  m.ret(0);
  b.set_entry(m.index);
}

// count collected Node instances in a loop; pairs links each pair into a cycle.
static void nodes(Builder& b, int64_t count, bool pairs, bool trap_at_end) {
  uint32_t node = b.add_class(Class{"Node", CLASS_GC, {Field{"next", GCREF}}, {}});
  Method& m = b.method("main", 0, 5);
  Label top = m.label(), done = m.label();
  m.load_int(3, count);
  m.load_int(4, 1);
  m.bind(top);
  m.jz(3, done);
  m.new_(1, node);
  if (pairs) {
    m.new_(2, node);
    m.setf(1, 0, 2);
    m.setf(2, 0, 1);
  }
  m.op3(OP_SUB, 3, 3, 4);
  m.jmp(top);
  m.bind(done);
  if (trap_at_end) {
    m.line(12);
    m.trap(9);
  } else {
    m.ret0();
  }
  b.set_entry(m.index);
}

static void heap(Builder& b) {
  uint32_t cls = b.add_class(Class{"Big", 0, {Field{"a"}, Field{"b"}, Field{"c"}}, {}});
  Method& m = b.method("main", 0, 5);
  Label top = m.label(), done = m.label();
  m.load_int(3, 60000);
  m.load_int(4, 1);
  m.bind(top);
  m.jz(3, done);
  m.new_(1, cls);
  m.op3(OP_SUB, 3, 3, 4);
  m.jmp(top);
  m.bind(done);
  m.ret0();
  b.set_entry(m.index);
}

// fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2); main returns fib(32) & 255.
static void fib(Builder& b) {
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
}

// i = 0; s = 0; while i < 100000000 { s = s + i; i = i + 1 }; main returns s & 255.
static void loop(Builder& b) {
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
}

// The image named `name` into *out; false when the name is unknown.
static bool build(const std::string& name, Bytes* out) {
  Builder b;
  if (name.rfind("ret:", 0) == 0) {
    ret_n(b, strtoll(name.c_str() + 4, nullptr, 10));
  } else if (name == "args") {
    args(b);
  } else if (name == "noparams") {
    ret_n(b, 7);
  } else if (name == "trap") {
    trap(b);
  } else if (name == "gc") {
    nodes(b, 300, true, false);
  } else if (name == "gctrap") {
    nodes(b, 10, false, true);
  } else if (name == "heap") {
    heap(b);
  } else if (name == "noentry") {
    b.method("helper", 0, 1).ret0();
  } else if (name == "badmagic") {
    Method& m = b.method("main", 0, 1);
    m.ret0();
    b.set_entry(m.index);
    b.header.magic = ks_rd_u32((const uint8_t*)"KSB2");
  } else if (name == "fib") {
    fib(b);
  } else if (name == "loop") {
    loop(b);
  } else {
    return false;
  }
  *out = b.bytes();
  return true;
}

static bool read_file(const std::string& path, Bytes* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

static int usage() {
  fputs("usage: mkimage IMAGE OUT [--app KSVM [--trailer good|bad-offset|bad-length|no-magic]]\n", stderr);
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) return usage();
  std::string app, kind = "good";
  for (int i = 3; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--app") == 0) app = argv[i + 1];
    else if (strcmp(argv[i], "--trailer") == 0) kind = argv[i + 1];
    else return usage();
  }
  Bytes image;
  if (!build(argv[1], &image)) {
    fprintf(stderr, "mkimage: unknown image %s\n", argv[1]);
    return 2;
  }
  Bytes data = image;
  if (!app.empty()) {
    Bytes runtime;
    if (!read_file(app, &runtime)) {
      fprintf(stderr, "mkimage: cannot read %s\n", app.c_str());
      return 1;
    }
    data = with_trailer(runtime, image);
    size_t t = data.size() - KS_TRAILER_SIZE;
    if (kind == "bad-offset") patch_u64(data, t, runtime.size() + image.size() + 1);
    else if (kind == "bad-length") patch_u64(data, t + 8, image.size() + 1);
    else if (kind == "no-magic") patch_u8(data, t + 19, '0');
    else if (kind != "good") return usage();
  }
  if (!write_file(argv[2], data)) {
    fprintf(stderr, "mkimage: cannot write %s\n", argv[2]);
    return 1;
  }
  if (!app.empty()) chmod(argv[2], 0755);
  return 0;
}
