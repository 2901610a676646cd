// builtin_harness.h — Runs one BUILTIN word through the dispatcher on a
// shard set up over a test image, with a register window the test fills by
// hand: the way to test a family's results, traps and objects without
// writing a method for every case. Header-only; the test links ks_runtime.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "builtin.h"
#include "gc.h"
#include "image_builder.h"
#include "ks_image.h"
#include "loader.h"
#include "obj.h"
#include "vm.h"

namespace TestImage {

struct Harness {
  vm_module m{};
  shard_vm* sh = nullptr;
  uint64_t R[64] = {};
  const char* msg = nullptr;
  bool ok = false;

  // Loads b's image (a main is added when it has no method) and sets up
  // one shard over it.
  explicit Harness(Builder& b, size_t heap = 16u << 20) {
    if (b.method_count() == 0) {
      Method& mm = b.method("main", 0, 1);
      mm.ret0();
      b.set_entry(mm.index);
    }
    Bytes img = b.bytes();
    char err[256];
    if (ks_load_buf(&m, img.data(), img.size(), err, sizeof err) != 0) {
      ADD_FAILURE() << "image does not load: " << err;
      return;
    }
    sh = (shard_vm*)calloc(1, sizeof(shard_vm));
    if (ks_vm_init(sh, &m, heap) != 0) {
      ADD_FAILURE() << "ks_vm_init failed";
      return;
    }
    ks_tls_set(sh);
    ok = true;
  }
  ~Harness() {
    if (sh) {
      ks_gc_drain(&sh->rt);
      ks_vm_destroy(sh);
      free(sh);
      ks_tls_set(nullptr);
    }
    ks_module_free(&m);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  shard_runtime* rt() { return &sh->rt; }

  // Runs builtin `id` with result register a and arguments from register b.
  int call(uint32_t id, uint32_t a = 0, uint32_t b = 1) {
    msg = "builtin failed";
    return ks_builtin(sh, R, ks_ins_abc(OP_BUILTIN, a, b, id), &msg);
  }

  uint64_t text(std::string_view s) { return (uint64_t)(uintptr_t)ks_str_new(rt(), s.data(), s.size()); }
  uint64_t bytes(std::string_view s) { return (uint64_t)(uintptr_t)ks_bytes_new(rt(), s.data(), s.size()); }
  void drop(uint64_t v) {
    if (v) ks_drop_obj(rt(), (obj_header*)(uintptr_t)v);
  }
  // The bytes of a Text or Bytes value.
  static std::string str(uint64_t v) {
    const text_obj* t = (const text_obj*)(uintptr_t)v;
    return t ? std::string((const char*)t->data, t->length) : std::string();
  }
  static int32_t kind(uint64_t v) { return ((const obj_header*)(uintptr_t)v)->kind; }
  static uint64_t field(uint64_t inst, uint32_t i) { return ((const instance_obj*)(uintptr_t)inst)->fields[i]; }
};

// Lower-case hexadecimal of bytes.
inline std::string hex(std::string_view s) {
  static const char d[] = "0123456789abcdef";
  std::string r;
  for (unsigned char ch : s) {
    r += d[ch >> 4];
    r += d[ch & 15];
  }
  return r;
}
inline std::string unhex(std::string_view h) {
  std::string r;
  for (size_t i = 0; i + 1 < h.size(); i += 2) r += (char)std::stoi(std::string(h.substr(i, 2)), nullptr, 16);
  return r;
}

}  // namespace TestImage
