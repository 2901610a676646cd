// runtime_bench.cpp — Micro-benchmarks of the VM's memory primitives: arena
// allocate/free, text concatenation, multi push/get, and map set/get with
// 10^6 Int and Text keys (the shape of `m["k" .. i] = i` then the same reads).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "cont.h"
#include "ks_image.h"
#include "obj.h"

namespace {

// Owns one runtime for the length of a benchmark function. It is declared first there, so it is
// destroyed last, and each benchmark frees its own objects before that. A failed init aborts, so
// no benchmark runs on a half-built runtime.
struct Rt {
  shard_runtime rt;
  Rt() {
    if (ks_rt_init(&rt, (size_t)1 << 30, nullptr, 0) != 0) abort();
  }
  ~Rt() { ks_rt_destroy(&rt); }
};

void BM_ArenaAllocFree(benchmark::State& st) {
  Rt r;
  size_t n = (size_t)st.range(0);
  std::vector<void*> blocks(1024);
  for (auto _ : st) {
    // All 1024 blocks are live before the first free, so no allocation in this pass can reuse a
    // block released in the same pass. The free takes the size again, which must be the n used
    // here.
    for (void*& b : blocks) b = ks_arena_alloc(&r.rt.arena, n);
    for (void* b : blocks) ks_arena_free(&r.rt.arena, b, n);
  }
  st.SetItemsProcessed(st.iterations() * (int64_t)blocks.size());
}
BENCHMARK(BM_ArenaAllocFree)->Arg(16)->Arg(40)->Arg(1024)->Arg(4096);

void BM_TextConcat(benchmark::State& st) {
  Rt r;
  std::vector<char> raw((size_t)st.range(0), 'x');
  text_obj* a = ks_str_new(&r.rt, raw.data(), raw.size());
  for (auto _ : st) {
    text_obj* t = ks_str_concat(&r.rt, a, a);
    benchmark::DoNotOptimize(t);
    ks_str_free(&r.rt, t);
  }
  // The text is joined to itself, so each iteration produces twice the raw size: Arg(400) counts
  // 800 bytes.
  st.SetBytesProcessed(st.iterations() * 2 * (int64_t)raw.size());
  ks_str_free(&r.rt, a);
}
BENCHMARK(BM_TextConcat)->Arg(8)->Arg(400)->Arg(4000);

void BM_MultiPushGet(benchmark::State& st) {
  Rt r;
  uint64_t n = (uint64_t)st.range(0);
  for (auto _ : st) {
    multi_obj* m = ks_multi_new(&r.rt, SCALAR);
    for (uint64_t i = 0; i < n; i++) ks_multi_push(m, i);
    uint64_t sum = 0, v;
    // v is read only when the get returns 0, since it starts uninitialised. The sum gives the
    // reads a used result.
    for (uint64_t i = 0; i < n; i++) sum += ks_multi_get(m, i, &v) == 0 ? v : 0;
    benchmark::DoNotOptimize(sum);
    ks_multi_free(&r.rt, m);
  }
  st.SetItemsProcessed(st.iterations() * (int64_t)n);
}
BENCHMARK(BM_MultiPushGet)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_MapIntSetGet(benchmark::State& st) {
  Rt r;
  uint64_t n = (uint64_t)st.range(0);
  for (auto _ : st) {
    map_obj* m = ks_map_new(&r.rt, SCALAR, SCALAR);
    uint64_t old, v, sum = 0;
    // The odd multiplier keeps keys distinct in 64-bit arithmetic while spacing them out: i = 1
    // gives 2654435761, i = 2 gives 5308871522. The read loop must use the same formula to find
    // them.
    for (uint64_t i = 0; i < n; i++) ks_map_set(m, i * 2654435761u, i, &old);
    for (uint64_t i = 0; i < n; i++) sum += ks_map_get(m, i * 2654435761u, &v) == 0 ? v : 0;
    benchmark::DoNotOptimize(sum);
    ks_map_free(&r.rt, m);
  }
  st.SetItemsProcessed(st.iterations() * (int64_t)n);
}
BENCHMARK(BM_MapIntSetGet)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Keys "k0" .. "k999999" made as the program would (a new Text per key, also
// for the reads), kept by the map; the lookup keys are freed after each get.
void BM_MapTextSetGet(benchmark::State& st) {
  Rt r;
  uint64_t n = (uint64_t)st.range(0);
  char buf[32];
  for (auto _ : st) {
    map_obj* m = ks_map_new(&r.rt, TEXT, SCALAR);
    uint64_t old, v, sum = 0;
    for (uint64_t i = 0; i < n; i++) {
      int len = snprintf(buf, sizeof buf, "k%llu", (unsigned long long)i);
      text_obj* k = ks_str_new(&r.rt, buf, (size_t)len);
      // On a return of 1 the new key is still the caller's to free; otherwise the map keeps this
      // pointer until the cleanup below.
      if (ks_map_set(m, (uint64_t)(uintptr_t)k, i, &old) == 1) ks_str_free(&r.rt, k);
    }
    for (uint64_t i = 0; i < n; i++) {
      int len = snprintf(buf, sizeof buf, "k%llu", (unsigned long long)i);
      text_obj* k = ks_str_new(&r.rt, buf, (size_t)len);
      sum += ks_map_get(m, (uint64_t)(uintptr_t)k, &v) == 0 ? v : 0;
      ks_str_free(&r.rt, k);
    }
    benchmark::DoNotOptimize(sum);
    // The stored keys are freed one by one before the map, because the loop reads m->count and
    // m->keys.
    for (uint32_t i = 0; i < m->count; i++) ks_str_free(&r.rt, (text_obj*)(uintptr_t)m->keys[i]);
    ks_map_free(&r.rt, m);
  }
  // One item is a set plus a get, including building both key texts and the cleanup, all of which
  // is timed.
  st.SetItemsProcessed(st.iterations() * (int64_t)n);
}
BENCHMARK(BM_MapTextSetGet)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
