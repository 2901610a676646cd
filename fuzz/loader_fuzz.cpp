// loader_fuzz.cpp — libFuzzer target over ks_load_buf: any input must load or
// be rejected with one non-empty message, without crashing, hanging, leaking
// or reading outside the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy of exactly `size` bytes, so a read past the end is caught.
  uint8_t* buf = (uint8_t*)malloc(size ? size : 1);
  if (!buf) return 0;
  if (size) memcpy(buf, data, size);
  vm_module m;
  char err[256];
  err[0] = 0;
  int rc = ks_load_buf(&m, buf, size, err, sizeof err);
  if (rc == 0) {
    ks_module_free(&m);
  } else if (rc != -1 || err[0] == 0 || m.methods || m.consts || m.classes || m.vtable) {
    abort();  // a rejection is exactly one message and an empty module
  }
  free(buf);
  return 0;
}
