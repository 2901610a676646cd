// map_program.cpp — Writes the image of the VM map benchmark: the program
//   m = map<Text, Int>; for i in 0..n-1: m["k" .. i] = i
//   then for i in 0..n-1: sum = sum + m["k" .. i]; return sum == n(n-1)/2 ? 0 : 1
// built instruction by instruction (as ksc would lower it: int_to_text,
// CONCAT, map_set/map_get, drops of the temporaries).
//   map_program OUT.ksb [N]      default N = 1000000
#include <stdio.h>
#include <stdlib.h>

#include "image_builder.h"

using namespace TestImage;

// Emits one loop over i in [0, n) whose body builds key "k" .. i into r6 and
// then runs `use` (which must leave r6 to be dropped).
template <class F>
static void key_loop(Method& m, F use) {
  auto top = m.label(), done = m.label();
  m.load_int(1, 0);                      // i
  m.bind(top);
  m.op3(OP_LT, 4, 1, 2);                 // i < n
  m.jz(4, done);
  m.builtin(5, 1, BI_INT_TO_TEXT);       // r5 = text of i
  m.op3(OP_CONCAT, 6, 3, 5);             // r6 = "k" .. r5
  m.drop(5);
  use();
  m.drop(6);
  m.op3(OP_ADD, 1, 1, 9);                // i = i + 1
  m.jmp(top);
  m.bind(done);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: map_program OUT.ksb [N]\n");
    return 2;
  }
  long long n = argc > 2 ? atoll(argv[2]) : 1000000;
  Builder b;
  Method& m = b.method("main", 0, 16);
  b.set_entry(m.index);
  m.builtin(0, ks_elem_kinds_map(TEXT, SCALAR), BI_MAP_NEW);  // r0 = the map
  m.load_int(2, n);
  m.load_text(3, "k");
  m.load_int(9, 1);
  m.load_int(13, 0);                     // sum
  key_loop(m, [&] {                      // map_set(r10 = m, r11 = key, r12 = i)
    m.move(10, 0);
    m.move(11, 6);
    m.move(12, 1);
    m.builtin(7, 10, BI_MAP_SET);
  });
  key_loop(m, [&] {                      // sum = sum + map_get(r10 = m, r11 = key)
    m.move(10, 0);
    m.move(11, 6);
    m.builtin(7, 10, BI_MAP_GET);
    m.op3(OP_ADD, 13, 13, 7);
  });
  m.drop(0);
  m.load_int(14, n * (n - 1) / 2);
  m.op3(OP_EQ, 15, 13, 14);              // 1 when the sum is right
  m.op3(OP_SUB, 15, 9, 15);              // exit status 0 when right
  m.ret(15);
  if (!write_file(argv[1], b.bytes())) {
    fprintf(stderr, "map_program: cannot write %s\n", argv[1]);
    return 2;
  }
  return 0;
}
