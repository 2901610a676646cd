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
//   actor_call main() calls one actor 10 times with Msg{v = i}; receive returns
//              v * 2; prints the sum (90) and returns 0
//   actor_order main() sends Msg{0..99} to an actor that prints each v, then
//              calls it once more (so all were handled) and returns 0
//   actor_die  main() calls an actor whose receive divides by zero
//   actor_full main() sends 4 messages to one idle actor (KS_MAILBOX=2 traps)
//   actor_spin main() spawns two actors, sends the second one a message whose
//              receive never parks, and returns 3 at once
//   actor_many main() spawns 8 actors and calls each 1,000 times (sum printed)
//   stop_wait  main() arms env.stopping, prints "ready", then calls an actor
//              whose receive never ends: only a stop request ends the wait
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
  // Each new instance owns the previous one (field a, of its own class 0),
  // so all stay live until the one DROP of the newest at the end.
  uint32_t cls = b.add_class(Class{"Big", 0, {Field{"a", OWNED, 0}, Field{"b"}, Field{"c"}}, {}});
  Method& m = b.method("main", 0, 5);
  Label top = m.label(), done = m.label();
  m.load_int(3, 60000);
  m.load_int(4, 1);
  m.bind(top);
  m.jz(3, done);
  m.new_(2, cls);
  m.setf(2, 0, 1);
  m.move(1, 2);
  m.op3(OP_SUB, 3, 3, 4);
  m.jmp(top);
  m.bind(done);
  m.drop(1);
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

// class Msg {v}; returns its index.
static uint32_t msg_class(Builder& b) { return b.add_class(Class{"Msg", 0, {Field{"v"}}, {}}); }

// receive(self, msg): kind 0 returns msg.v * 2; 1 prints msg.v and returns
// 0; 2 divides by zero; 3 loops forever.
static uint32_t receive(Builder& b, int kind) {
  Method& r = b.method("receive", 2, 5);
  r.line(20);
  if (kind == 0) {
    r.getf(2, 1, 0);
    r.load_int(3, 2);
    r.op3(OP_MUL, 2, 2, 3);
    r.ret(2);
  } else if (kind == 1) {
    r.getf(2, 1, 0);
    r.builtin(3, 2, BI_PRINT_INT);
    r.ret0();
  } else if (kind == 2) {
    r.load_int(2, 1);
    r.load_int(3, 0);
    r.line(21);
    r.op3(OP_DIV, 2, 2, 3);
    r.ret(2);
  } else {
    Label top = r.label();
    r.bind(top);
    r.op3(OP_ADD, 2, 2, 2);
    r.jmp(top);
  }
  return r.index;
}

// Registers of main in the actor images: r0 the actor, r1 the receive
// method, r2 a message, r3 the counter, r4 one, r5 the sum, r6 a test,
// r7-r8 the spawn window {instance, method}, r9-r10 the call window.
static void spawn_into(Method& m, uint32_t cls, uint32_t recv, uint32_t dst) {
  m.new_(7, cls);
  m.load_int(8, recv);
  m.builtin(dst, 7, BI_SPAWN);
}

// r2 := new Msg{v = R[src]}
static void new_msg(Method& m, uint32_t msg, uint32_t src) {
  m.new_(2, msg);
  m.setf(2, 0, src);
}

static void actor_image(Builder& b, const std::string& name) {
  uint32_t msg = msg_class(b);
  uint32_t cls = b.add_class(Class{"Worker", 0, {Field{"n"}}, {}});
  int kind = name == "actor_call" || name == "actor_many" ? 0
             : name == "actor_order"                     ? 1
             : name == "actor_die"                       ? 2
             : name == "actor_spin" || name == "stop_wait" ? 3
                                                         : 1;
  uint32_t recv = receive(b, kind);
  Method& m = b.method("main", 0, 16);
  m.line(2);
  spawn_into(m, cls, recv, 0);
  m.load_int(4, 1);
  m.load_int(5, 0);
  m.load_int(3, 0);
  if (name == "actor_call" || name == "actor_order") {
    int64_t n = name == "actor_call" ? 10 : 100;
    Label top = m.label(), done = m.label();
    m.load_int(11, n);
    m.bind(top);
    m.op3(OP_LT, 6, 3, 11);
    m.jz(6, done);
    new_msg(m, msg, 3);
    m.move(9, 0);
    m.move(10, 2);
    m.builtin(12, 9, name == "actor_call" ? BI_CALL : BI_SEND);
    m.op3(OP_ADD, 5, 5, 12);
    m.op3(OP_ADD, 3, 3, 4);
    m.jmp(top);
    m.bind(done);
    if (name == "actor_order") {
      new_msg(m, msg, 11);
      m.move(9, 0);
      m.move(10, 2);
      m.builtin(12, 9, BI_CALL);
    } else {
      m.builtin(12, 5, BI_PRINT_INT);
    }
    m.load_int(0, 0);
    m.ret(0);
  } else if (name == "actor_die") {
    new_msg(m, msg, 3);
    m.move(9, 0);
    m.move(10, 2);
    m.line(5);
    m.builtin(12, 9, BI_CALL);
    m.ret0();
  } else if (name == "actor_full") {
    for (int i = 0; i < 4; i++) {
      new_msg(m, msg, 3);
      m.move(9, 0);
      m.move(10, 2);
      m.line(10 + i);
      m.builtin(12, 9, BI_SEND);
    }
    m.ret0();
  } else if (name == "stop_wait") {
    m.builtin(12, 0, BI_ENV_STOPPING);
    m.load_text(12, "ready");
    m.builtin(13, 12, BI_PRINT);
    spawn_into(m, cls, recv, 0);
    new_msg(m, msg, 3);
    m.move(9, 0);
    m.move(10, 2);
    m.builtin(12, 9, BI_CALL);
    m.ret(12);
  } else if (name == "actor_spin") {
    spawn_into(m, cls, recv, 0);
    new_msg(m, msg, 3);
    m.move(9, 0);
    m.move(10, 2);
    m.builtin(12, 9, BI_SEND);
    m.load_int(0, 3);
    m.ret(0);
  } else {  // actor_many: spawn 8 actors into the multi r13, then call each 1,000 times
    Label top = m.label(), done = m.label(), inner = m.label(), inner_done = m.label();
    m.builtin(13, SCALAR, BI_MULTI_NEW);
    m.load_int(11, 8);
    m.bind(top);
    m.op3(OP_LT, 6, 3, 11);
    m.jz(6, done);
    spawn_into(m, cls, recv, 0);
    m.move(9, 13);
    m.move(10, 0);
    m.builtin(12, 9, BI_MULTI_PUSH);
    m.op3(OP_ADD, 3, 3, 4);
    m.jmp(top);
    m.bind(done);
    // r3 = call counter up to 8000; actor = items[r3 % 8]
    m.load_int(3, 0);
    m.load_int(11, 8000);
    m.load_int(15, 8);
    m.bind(inner);
    m.op3(OP_LT, 6, 3, 11);
    m.jz(6, inner_done);
    // r14 = r3 - (r3 / 8) * 8
    m.op3(OP_DIV, 14, 3, 15);
    m.op3(OP_MUL, 14, 14, 15);
    m.op3(OP_SUB, 14, 3, 14);
    m.move(9, 13);
    m.move(10, 14);
    m.builtin(0, 9, BI_MULTI_GET);
    m.load_int(14, 1);
    new_msg(m, msg, 14);
    m.move(9, 0);
    m.move(10, 2);
    m.builtin(12, 9, BI_CALL);
    m.op3(OP_ADD, 5, 5, 12);
    m.op3(OP_ADD, 3, 3, 4);
    m.jmp(inner);
    m.bind(inner_done);
    m.builtin(12, 5, BI_PRINT_INT);
    m.drop(13);
    m.load_int(0, 0);
    m.ret(0);
  }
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
  } else if ((name.rfind("actor_", 0) == 0 || name == "stop_wait") &&
             (name == "actor_call" || name == "actor_order" || name == "actor_die" || name == "actor_full" ||
              name == "actor_spin" || name == "actor_many" || name == "stop_wait")) {
    actor_image(b, name);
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
