// exec_fuzz.cpp — libFuzzer target over running what the loader accepts:
// bytes -> ks_load_buf -> when the image loads, its entry runs on a fresh
// shard (print output to /dev/null), then the collector drains and the shard
// and module are torn down. AddressSanitizer and UBSan catch memory faults;
// a trap is a normal end.
//
// What a run may touch: nothing outside the process. An image whose code
// calls a builtin of the system family (files, time, environment, network,
// processes), the table store or the actor family is refused before it runs.
// A run is bounded by ks_fuzz_budget (vm.cpp, compiled in only when
// KS_FUZZ_BUDGET is defined, as the fuzz build does): every backward jump,
// call and caught trap costs one unit, and a run that spends them all ends
// as a stop request does. The shard's heap bounds the small blocks a run
// allocates; large texts and container arrays come from the system
// allocator, so the sanitizer's allocator is told to return null for a
// single request above 256 MiB and for every request while the process is
// above 1.5 GiB: allocation failure is then one more path the fuzzer
// reaches (a trap 4), and a run stays below libFuzzer's -rss_limit_mb=2048.
// The budget also pays one unit per KiB asked of the system allocator
// (obj.cpp), so a loop over large values ends soon too. One input in four
// has one allocation of its run fail (ks_debug_fail_alloc), picked by the
// input's hash, so the paths that meet a full heap run as well.
//
// The mutator. The verifier checks operands against their tables; what a
// register holds (an Int, a Float, an object of some kind) and who owns an
// object are the compiler's guarantees, which the interpreter trusts. Bytes
// mutated at random break those guarantees at once (an Int used as an
// object), so the mutator changes only what a compiled program could meet
// at run time with other data, and keeps every value's kind and ownership:
//   - the value of an Int constant, except the small ones that may name a
//     class, a variant tag, a value kind or nil (below max(256, class
//     count));
//   - the bits of a Float constant;
//   - the bytes and length of a Text constant (later sections move);
//   - an Int or Float operation for another that reads two registers as
//     plain bits and writes a plain value (ADD <-> SHL <-> FDIV <-> LT ...),
//     in methods without borrow guards (see scan_code).
// Inputs that are no image (the loader's broken seeds) only reach the
// loader; the mutator leaves them as they are. With KS_EXEC_FUZZ_RAW=1 in
// the environment the mutator is libFuzzer's own over the whole input, for
// looking at what the verifier lets through (it finds kind confusions at
// once: the verifier does not track what registers hold).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "config.h"
#include "cont.h"
#include "gc.h"
#include "io.h"
#include "ks_image.h"
#include "loader.h"
#include "vm.h"

extern int64_t ks_fuzz_budget;
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

constexpr int64_t RUN_BUDGET = 50000;        // backward jumps, calls and catches per run
constexpr size_t HEAP_BYTES = (size_t)32 << 20;
constexpr size_t GC_GOAL = 64 << 10;         // small, so the collector runs often

FILE* sink = nullptr;
bool raw_mutation = false;

// Whether the module calls a builtin that reaches outside the process.
bool touches_outside(const vm_module* m) {
  for (uint32_t i = 0; i < m->method_count; i++) {
    const vm_method* mt = &m->methods[i];
    for (uint32_t p = 0; p < mt->code_len; p++) {
      uint32_t ins = mt->code[p];
      if (KS_OP(ins) != OP_BUILTIN) continue;
      uint32_t fam = ks_builtin_family(KS_C(ins));
      if (fam == KS_BF_SYS || fam == KS_BF_DB || fam == KS_BF_ACTOR) return true;
    }
  }
  return false;
}

void run(const vm_module* m, uint64_t hash) {
  ks_config cfg;
  ks_config_read(&cfg);
  cfg.io_mode = KS_IO_MODE_EPOLL;
  cfg.gc.goal = GC_GOAL;
  shard_vm* sh = (shard_vm*)calloc(1, sizeof(shard_vm));
  if (!sh) return;
  if (ks_vm_setup(sh, m, HEAP_BYTES, &cfg) != 0) {
    free(sh);
    return;
  }
  sh->is_primary = 1;
  ks_tls_set(sh);
  sh->rt.out = sink;
  uint64_t arg[1];
  uint32_t argc = 0;
  multi_obj* args = nullptr;
  if (m->methods[m->entry].arg_count == 1) {
    args = ks_multi_new(&sh->rt, TEXT);
    if (args) {
      arg[0] = (uint64_t)(uintptr_t)args;
      argc = 1;
    }
  }
  if (argc == m->methods[m->entry].arg_count) {
    ks_fuzz_budget = RUN_BUDGET;
    // One input in four fails one allocation of its run, chosen by its hash.
    if (hash % 4 == 0) ks_debug_fail_alloc = 1 + (long)((hash >> 2) % 4000);
    uint64_t result = 0;
    trap_record tr;
    ks_vm_call(sh, (uint32_t)m->entry, arg, argc, &result, &tr);
    ks_debug_fail_alloc = 0;
  }
  if (args) ks_drop_obj(&sh->rt, &args->h);
  ks_gc_drain(&sh->rt);
  ks_vm_destroy(sh);
  ks_tls_set(nullptr);
  free(sh);
}

// ---- the mutator ----

struct cursor {
  const uint8_t* p;
  size_t len, pos;
  bool ok(size_t n) const { return len - pos >= n; }
};

struct const_at {
  size_t pos;   // offset of the tag byte
  uint8_t tag;
};

// The constants' offsets, or false when the bytes are no image.
bool scan_consts(const uint8_t* d, size_t n, image_header* h, std::vector<const_at>* out) {
  if (n < KS_HEADER_SIZE || memcmp(d, KS_IMAGE_MAGIC, 4) != 0) return false;
  ks_header_decode(d, h);
  if (h->const_offset > n) return false;
  cursor c = {d, n, h->const_offset};
  for (uint32_t i = 0; i < h->const_count; i++) {
    if (!c.ok(1)) return false;
    const_at k = {c.pos, d[c.pos]};
    c.pos++;
    if (k.tag == CONST_INT || k.tag == CONST_FLOAT) {
      if (!c.ok(8)) return false;
      c.pos += 8;
    } else if (k.tag == CONST_TEXT) {
      if (!c.ok(4)) return false;
      uint32_t len = ks_rd_u32(d + c.pos);
      c.pos += 4;
      if (!c.ok(len)) return false;
      c.pos += len;
    } else {
      return false;
    }
    out->push_back(k);
  }
  return true;
}

// Offsets of the instruction words of every method that takes no run-time
// borrow guard. A guard's target is computed with plain operations (the last
// item that `pop` frees is `count - 1`), so swapping one of them guards
// another item than the one freed: the compiler's guarantee, not data.
void scan_code(const uint8_t* d, size_t n, const image_header* h, std::vector<size_t>* out) {
  if (h->method_offset > n) return;
  cursor c = {d, n, h->method_offset};
  for (uint32_t i = 0; i < h->method_count; i++) {
    if (!c.ok(KS_METHOD_FIXED_SIZE)) return;
    uint32_t bytes = ks_rd_u32(d + c.pos + 12);
    c.pos += KS_METHOD_FIXED_SIZE;
    if (bytes % 4 || !c.ok(bytes)) return;
    bool guarded = false;
    for (uint32_t w = 0; w < bytes / 4; w++) {
      uint8_t op = d[c.pos + (size_t)w * 4];
      if (op == OP_BORROW_S || op == OP_BORROW_X) guarded = true;
    }
    if (!guarded)
      for (uint32_t w = 0; w < bytes / 4; w++) out->push_back(c.pos + (size_t)w * 4);
    c.pos += bytes;
    if (!c.ok(4)) return;
    uint32_t lines = ks_rd_u32(d + c.pos);
    c.pos += 4;
    if ((size_t)lines * KS_LINE_ENTRY_SIZE > c.len - c.pos) return;
    c.pos += (size_t)lines * KS_LINE_ENTRY_SIZE;
    if (!c.ok(4)) return;
    uint32_t drops = ks_rd_u32(d + c.pos);
    c.pos += 4;
    if ((size_t)drops * KS_DROP_ENTRY_SIZE > c.len - c.pos) return;
    c.pos += (size_t)drops * KS_DROP_ENTRY_SIZE;
  }
}

// Operations over two registers read as plain bits, writing a plain value.
constexpr uint8_t PLAIN_OPS[] = {OP_ADD, OP_SUB, OP_MUL, OP_DIV,  OP_EQ,  OP_LT,  OP_LE,
                                 OP_BAND, OP_BOR, OP_BXOR, OP_SHL, OP_SHR, OP_FADD, OP_FSUB,
                                 OP_FMUL, OP_FDIV, OP_FEQ, OP_FLT, OP_FLE, OP_NE, OP_FNE};
bool is_plain(uint32_t op) {
  for (uint8_t o : PLAIN_OPS)
    if (o == op) return true;
  return false;
}

uint64_t pick_int(uint64_t old, unsigned r) {
  static const uint64_t edge[] = {0, 1, 2, 7, 8, 15, 16, 31, 32, 63, 64, 65, 255, 256, 4096, 65535, 65536,
                                  0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, UINT64_C(0x100000000),
                                  UINT64_C(0x7FFFFFFFFFFFFFFF), UINT64_C(0x8000000000000000),
                                  (uint64_t)KS_NIL_INT_VALUE};
  switch (r % 5) {
    case 0: return edge[(r / 5) % (sizeof edge / sizeof edge[0])];
    case 1: return (uint64_t)0 - edge[(r / 5) % (sizeof edge / sizeof edge[0])];
    case 2: return old + (uint64_t)((int64_t)((r / 5) % 17) - 8);
    case 3: return old ^ ((uint64_t)1 << ((r / 5) % 64));
    default: return (uint64_t)r * UINT64_C(0x9E3779B97F4A7C15);
  }
}

uint64_t pick_float(uint64_t old, unsigned r) {
  static const uint64_t edge[] = {0, UINT64_C(0x8000000000000000), UINT64_C(0x3FF0000000000000),
                                  UINT64_C(0x7FF0000000000000), UINT64_C(0xFFF0000000000000),
                                  UINT64_C(0x7FF8000000000000), KS_NIL_FLOAT_BITS,
                                  UINT64_C(0x0000000000000001), UINT64_C(0x7FEFFFFFFFFFFFFF),
                                  UINT64_C(0x43E0000000000000), UINT64_C(0xC3E0000000000000)};
  switch (r % 3) {
    case 0: return edge[(r / 3) % (sizeof edge / sizeof edge[0])];
    case 1: return old ^ ((uint64_t)1 << ((r / 3) % 64));
    default: return (uint64_t)r * UINT64_C(0xD6E8FEB86659FD93);
  }
}

// Rewrites the Text constant at k with new contents of up to max_size bytes
// in all; the sections after it move by the change in length.
size_t mutate_text(uint8_t* d, size_t n, size_t max_size, image_header* h, size_t k) {
  uint32_t old_len = ks_rd_u32(d + k + 1);
  size_t body = k + 5;
  size_t room = max_size > n ? max_size - n : 0;
  size_t cap = old_len + (room < 64 ? room : 64);
  std::vector<uint8_t> t(cap ? cap : 1);
  if (old_len) memcpy(t.data(), d + body, old_len);
  size_t new_len = LLVMFuzzerMutate(t.data(), old_len, cap);
  if (new_len > cap) return n;
  size_t tail = n - (body + old_len);
  size_t total = body + new_len + tail;
  if (total > max_size) return n;
  memmove(d + body + new_len, d + body + old_len, tail);
  memcpy(d + body, t.data(), new_len);
  ks_wr_u32(d + k + 1, (uint32_t)new_len);
  int64_t delta = (int64_t)new_len - (int64_t)old_len;
  uint32_t* offs[] = {&h->class_offset, &h->iface_offset, &h->method_offset};
  for (uint32_t* o : offs)
    if (*o > k) *o = (uint32_t)((int64_t)*o + delta);
  ks_header_encode(d, h);
  return total;
}

}  // namespace

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256:soft_rss_limit_mb=1536:quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sink = fopen("/dev/null", "w");
  const char* raw = getenv("KS_EXEC_FUZZ_RAW");
  raw_mutation = raw && strcmp(raw, "1") == 0;
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* d, size_t n, size_t max_size, unsigned seed) {
  if (raw_mutation) return LLVMFuzzerMutate(d, n, max_size);
  image_header h;
  std::vector<const_at> ks;
  if (!scan_consts(d, n, &h, &ks)) return n;
  std::vector<size_t> plain;
  {
    std::vector<size_t> words;
    scan_code(d, n, &h, &words);
    for (size_t w : words)
      if (is_plain(d[w])) plain.push_back(w);
  }
  // Variant tags are small Ints too (a union's variants count from 0), and a
  // wrong tag sends a payload of one kind where another is read.
  const uint64_t keep_below = h.class_count > 256 ? h.class_count : 256;
  std::vector<size_t> ints, floats, texts;
  for (const const_at& k : ks) {
    if (k.tag == CONST_INT) {
      uint64_t v = ks_rd_u64(d + k.pos + 1);
      if (v >= keep_below) ints.push_back(k.pos);
    } else if (k.tag == CONST_FLOAT) {
      floats.push_back(k.pos);
    } else {
      texts.push_back(k.pos);
    }
  }
  srand(seed);
  for (int tries = 0; tries < 8; tries++) {
    unsigned r = (unsigned)rand();
    switch (r % 4) {
      case 0:
        if (ints.empty()) break;
        {
          size_t k = ints[(r / 4) % ints.size()];
          uint64_t v = pick_int(ks_rd_u64(d + k + 1), (unsigned)rand());
          // A value may become small; a small one stays out of reach.
          ks_wr_u64(d + k + 1, v);
          return n;
        }
      case 1:
        if (floats.empty()) break;
        {
          size_t k = floats[(r / 4) % floats.size()];
          ks_wr_u64(d + k + 1, pick_float(ks_rd_u64(d + k + 1), (unsigned)rand()));
          return n;
        }
      case 2:
        if (texts.empty()) break;
        return mutate_text(d, n, max_size, &h, texts[(r / 4) % texts.size()]);
      default:
        if (plain.empty()) break;
        d[plain[(r / 4) % plain.size()]] = PLAIN_OPS[(unsigned)rand() % sizeof PLAIN_OPS];
        return n;
    }
  }
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy of exactly `size` bytes, so a read past the end is caught.
  uint8_t* buf = (uint8_t*)malloc(size ? size : 1);
  if (!buf) return 0;
  if (size) memcpy(buf, data, size);
  vm_module m;
  char err[256];
  int rc = ks_load_buf(&m, buf, size, err, sizeof err);
  free(buf);
  if (rc != 0) return 0;
  if (m.entry >= 0 && !touches_outside(&m)) {
    uint64_t hash = UINT64_C(14695981039346656037);  // FNV-1a
    for (size_t i = 0; i < size; i++) hash = (hash ^ data[i]) * UINT64_C(1099511628211);
    run(&m, hash);
  }
  ks_module_free(&m);
  return 0;
}
