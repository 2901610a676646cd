// run_image.h — Loads a test image, runs its entry on a fresh shard whose
// print output goes to a temporary file, and tears everything down: the one
// place the interpreter, built-in and table tests set up a shard to run a
// whole program. Header-only, as builtin_harness.h. Hooks let a test spawn
// fibers or attach a table store before the entry runs and look at the shard
// after it returns.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "gc.h"
#include "image_builder.h"
#include "loader.h"
#include "vm.h"

namespace TestImage {

struct RunOutcome {
  int rc = 0;  // ks_vm_call's result; 99 when the image does not load
  uint64_t result = 0;
  trap_record tr{};
  std::string out;  // what print and print_int wrote
};

struct RunHooks {
  size_t heap = 4u << 20;
  // After the shard is set up, before the entry runs.
  std::function<void(shard_vm*, vm_module*)> before;
  // After the entry returns, before its output is read.
  std::function<void(shard_vm*)> after;
  // Last, before the collector drains and the shard is destroyed.
  std::function<void(shard_vm*)> teardown;
};

inline RunOutcome run_image(Builder& b, const RunHooks& hooks = {}) {
  RunOutcome o;
  Bytes img = b.bytes();
  vm_module m{};
  char err[256];
  if (ks_load_buf(&m, img.data(), img.size(), err, sizeof err) != 0) {
    ADD_FAILURE() << "image does not load: " << err;
    o.rc = 99;
    return o;
  }
  shard_vm* sh = (shard_vm*)calloc(1, sizeof(shard_vm));
  EXPECT_EQ(ks_vm_init(sh, &m, hooks.heap), 0);
  ks_tls_set(sh);
  FILE* f = tmpfile();
  sh->rt.out = f;
  if (hooks.before) hooks.before(sh, &m);
  o.rc = ks_vm_call(sh, (uint32_t)m.entry, nullptr, 0, &o.result, &o.tr);
  if (hooks.after) hooks.after(sh);
  fflush(f);
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) o.out.append(buf, n);
  fclose(f);
  if (hooks.teardown) hooks.teardown(sh);
  ks_gc_drain(&sh->rt);
  ks_vm_destroy(sh);
  free(sh);
  ks_module_free(&m);
  return o;
}

// Expects the outcome of a table case: its output, and the trap it ends in
// (trap_code 0: none).
inline void expect_outcome(const RunOutcome& o, const char* name, const std::string& want_out, int trap_code,
                    const char* trap_msg) {
  EXPECT_EQ(o.out, want_out) << name;
  if (trap_code) {
    EXPECT_EQ(o.rc, -1) << name;
    EXPECT_EQ(o.tr.code, trap_code) << name;
    EXPECT_STREQ(o.tr.message, trap_msg) << name;
  } else {
    EXPECT_EQ(o.rc, 0) << name << ": " << o.tr.message;
  }
}

}  // namespace TestImage
