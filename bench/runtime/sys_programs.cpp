// sys_programs.cpp — Writes the images of the system benchmarks, each
// taking a file path as its first argument:
//   read_all.ksb  t = fs.read_all(path); print len(t)
//   sha256.ksb    d = sha256(bytes_of_text(fs.read_all(path))); print len(d)
//   json.ksb      d = json.decode(fs.read_all(path), Doc); e = json.encode(d)
//                 prints the microseconds of the decode, of the encode, then len(e)
// The classes of json.ksb are those of the document gen_json.py writes.
//   sys_programs OUT_DIR
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "image_builder.h"

using namespace TestImage;

static const int64_t kNoLimit = INT64_C(1) << 40;

// r1 = args[0] (the path), r4 = fs.read_all(r1, no limit).
static void read_arg_file(Method& m) {
  m.move(2, 0);
  m.load_int(3, 0);
  m.builtin(1, 2, BI_MULTI_GET);
  m.move(2, 1);
  m.load_int(3, kNoLimit);
  m.builtin(4, 2, BI_FS_READ_ALL);
}

static bool write(const std::string& dir, const char* name, Builder& b) {
  std::string path = dir + "/" + name;
  if (!write_file(path, b.bytes())) {
    fprintf(stderr, "sys_programs: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: sys_programs OUT_DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  {
    Builder b;
    Method& m = b.method("main", 1, 16);
    b.set_entry(m.index);
    read_arg_file(m);
    m.builtin(5, 4, BI_LEN);
    m.builtin(15, 5, BI_PRINT_INT);
    m.drop(4);
    m.ret0();
    if (!write(dir, "read_all.ksb", b)) return 1;
  }
  {
    Builder b;
    Method& m = b.method("main", 1, 16);
    b.set_entry(m.index);
    read_arg_file(m);
    m.builtin(5, 4, BI_BYTES_OF_TEXT);
    m.drop(4);
    m.builtin(6, 5, BI_SHA256);
    m.drop(5);
    m.builtin(7, 6, BI_BYTES_LEN);
    m.builtin(15, 7, BI_PRINT_INT);
    m.drop(6);
    m.ret0();
    if (!write(dir, "sha256.ksb", b)) return 1;
  }
  {
    Builder b;
    // Doc {items: multi Item}; Item {id, name, score, ok, tags, child, rank};
    // Sub {x, y, note}.
    uint32_t doc = b.add_class({"Doc", 0, {{"items", MULTI, 1, OWNED, false, 0}}, {}, 0, 0});
    b.add_class({"Item", 0,
                 {{"id", SCALAR, FIELD_NO_CLASS, 0, false, 0},
                  {"name", TEXT, FIELD_NO_CLASS, 0, false, 0},
                  {"score", FLOAT, FIELD_NO_CLASS, 0, false, 0},
                  {"ok", SCALAR, FIELD_BOOL, 0, false, 0},
                  {"tags", MULTI, FIELD_NO_CLASS, TEXT, false, 0},
                  {"child", OWNED, 2, 0, false, 0},
                  {"rank", SCALAR, FIELD_NULLABLE_SCALAR, 0, false, 0}},
                 {}, 0, 0});
    b.add_class({"Sub", 0,
                 {{"x", SCALAR, FIELD_NO_CLASS, 0, false, 0},
                  {"y", FLOAT, FIELD_NULLABLE_FLOAT, 0, false, 0},
                  {"note", TEXT, FIELD_NO_CLASS, 0, false, 0}},
                 {}, 0, 0});
    Method& m = b.method("main", 1, 16);
    b.set_entry(m.index);
    read_arg_file(m);
    m.builtin(5, 0, BI_TIME_TICKS);
    m.move(6, 4);
    m.load_int(7, doc);
    m.builtin(8, 6, BI_JSON_DECODE);
    m.builtin(9, 0, BI_TIME_TICKS);
    m.move(10, 8);
    m.load_int(11, OWNED);
    m.builtin(12, 10, BI_JSON_ENCODE);
    m.builtin(13, 0, BI_TIME_TICKS);
    m.op3(OP_SUB, 14, 9, 5);
    m.builtin(15, 14, BI_PRINT_INT);
    m.op3(OP_SUB, 14, 13, 9);
    m.builtin(15, 14, BI_PRINT_INT);
    m.builtin(14, 12, BI_LEN);
    m.builtin(15, 14, BI_PRINT_INT);
    m.drop(4);
    m.drop(8);
    m.drop(12);
    m.ret0();
    if (!write(dir, "json.ksb", b)) return 1;
  }
  return 0;
}
