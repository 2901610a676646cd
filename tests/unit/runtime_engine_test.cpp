// The engine: spawn places actors round-robin over the shards (0, 1, 2, 3,
// then 0 again), keeps them on the spawning shard when the image has a
// collected class, a start with one shard starts no thread and a worker's
// thread starts with its shard's first message, and calls
// between shards wake their receivers however long these poll.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <set>

#include "actor.h"
#include "config.h"
#include "cont.h"
#include "db.h"
#include "io.h"
#include "engine.h"
#include "gc.h"
#include "image_builder.h"
#include "loader.h"
#include "vm.h"

using namespace TestImage;

namespace {

// main() spawns five actors of Worker into a multi and returns the multi.
Bytes spawn_five(uint32_t worker_flags) {
  Builder b;
  uint32_t cls = b.add_class(Class{"Worker", worker_flags, {Field{"n"}}, {}});
  Method& r = b.method("receive", 2, 2);
  r.ret0();
  Method& m = b.method("main", 0, 8);
  m.builtin(0, SCALAR, BI_MULTI_NEW);
  for (int i = 0; i < 5; i++) {
    m.new_(2, cls);
    m.load_int(3, r.index);
    m.builtin(4, 2, BI_SPAWN);
    m.move(5, 0);
    m.move(6, 4);
    m.builtin(7, 5, BI_MULTI_PUSH);
  }
  m.ret(0);
  b.set_entry(m.index);
  return b.bytes();
}

// Runs the image's main on shard 0 with n shards; `look` sees main's result
// on shard 0 before the engine stops.
template <class Look>
void run_on_shards(const Bytes& img, uint32_t n, Look look) {
  vm_module mod{};
  char err[256];
  EXPECT_EQ(ks_load_buf(&mod, img.data(), img.size(), err, sizeof err), 0) << err;
  ks_config cfg;
  ks_config_read(&cfg);
  cfg.heap_mb = 4;
  shard_vm* sh = &ks_shards[0];
  EXPECT_EQ(ks_vm_setup(sh, &mod, 4u << 20, &cfg), 0);
  sh->rt.free_hook = ks_route_free;
  sh->is_primary = 1;
  sh->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  EXPECT_EQ(ks_engine_primary_inbox(sh->wake_fd), 0);
  ks_tls_set(sh);
  EXPECT_EQ(ks_engine_start(&mod, &cfg, n), 0);
  EXPECT_EQ(ks_engine_count(), n);
  uint64_t result = 0;
  trap_record tr;
  EXPECT_EQ(ks_vm_call(sh, (uint32_t)mod.entry, nullptr, 0, &result, &tr), 0) << tr.message;
  look(sh, result);
  ks_engine_stop();
  EXPECT_EQ(ks_engine_count(), 1u);
  ks_actors_release(sh);
  ks_gc_drain(&sh->rt);
  close(sh->wake_fd);
  sh->wake_fd = -1;
  ks_vm_destroy(sh);
  ks_module_free(&mod);
}

// The homes of the actors that the image's main spawned (a multi).
std::vector<uint32_t> homes(const Bytes& img, uint32_t n) {
  std::vector<uint32_t> out;
  run_on_shards(img, n, [&](shard_vm* sh, uint64_t result) {
    multi_obj* list = (multi_obj*)(uintptr_t)result;
    for (uint32_t i = 0; list && i < list->count; i++) out.push_back(((vm_actor*)(uintptr_t)list->items[i])->home);
    if (list) ks_drop_obj(&sh->rt, &list->h);
  });
  return out;
}

// main() spawns two Echo actors (with two shards one of them lives on the
// other shard) and makes `rounds` calls to each with a new Job { n: 1 } and
// Job { n: 2 }; it returns the sum of the replies, 3 x rounds.
Bytes ping_pong(int64_t rounds) {
  Builder b;
  uint32_t echo = b.add_class(Class{"Echo", 0, {Field{"n"}}, {}});
  uint32_t job = b.add_class(Class{"Job", 0, {Field{"n"}}, {}});
  Method& r = b.method("receive", 2, 2);
  r.getf(0, 1, 0);
  r.ret(0);
  Method& m = b.method("main", 0, 12);
  for (uint32_t a : {4u, 5u}) {
    m.new_(2, echo);
    m.load_int(3, r.index);
    m.builtin(a, 2, BI_SPAWN);
  }
  m.load_int(6, 0);  // i
  m.load_int(7, 0);  // total
  Label loop = m.label(), done = m.label();
  m.bind(loop);
  m.load_int(8, rounds);
  m.op3(OP_LT, 9, 6, 8);
  m.jz(9, done);
  for (uint32_t a : {4u, 5u}) {
    m.move(10, a);
    m.new_(11, job);
    m.load_int(1, a == 4 ? 1 : 2);
    m.setf(11, 0, 1);
    m.builtin(1, 10, BI_CALL);
    m.op3(OP_ADD, 7, 7, 1);
  }
  m.load_int(8, 1);
  m.op3(OP_ADD, 6, 6, 8);
  m.jmp(loop);
  m.bind(done);
  m.ret(7);
  b.set_entry(m.index);
  return b.bytes();
}

TEST(Engine, SpawnPlacement) {
  // The placement counter is process-wide: each case reads where it starts.
  EXPECT_EQ(homes(spawn_five(0), 4), (std::vector<uint32_t>{0, 1, 2, 3, 0}));
  EXPECT_EQ(homes(spawn_five(0), 1), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  // Collected instances never cross a thread: every actor stays on shard 0.
  EXPECT_EQ(homes(spawn_five(CLASS_GC), 4), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
  // Placement goes on where the counter stands: 5 spawns so far over 4 shards.
  EXPECT_EQ(homes(spawn_five(0), 2), (std::vector<uint32_t>{1, 0, 1, 0, 1}));
}

// The threads of this process.
size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// A worker's thread starts with its shard's first message and sets the
// runtime up then: with no actor spawned, no worker has a thread or a heap
// while main runs, and stopping still ends cleanly. Spawning starts the
// threads of the shards the actors are placed on.
TEST(Engine, IdleWorkersHaveNoThreadNorHeap) {
  Builder b;
  Method& m = b.method("main", 0, 1);
  m.load_int(0, 7);
  m.ret(0);
  b.set_entry(m.index);
  size_t before = thread_count();
  run_on_shards(b.bytes(), 4, [&](shard_vm*, uint64_t result) {
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(thread_count(), before);
    for (uint32_t i = 1; i < 4; i++) EXPECT_EQ(ks_shards[i].module, nullptr) << i;
  });
  run_on_shards(spawn_five(0), 4, [&](shard_vm* sh, uint64_t result) {
    multi_obj* list = (multi_obj*)(uintptr_t)result;
    std::set<uint32_t> used;
    for (uint32_t i = 0; list && i < list->count; i++) used.insert(((vm_actor*)(uintptr_t)list->items[i])->home);
    used.erase(0);
    EXPECT_EQ(thread_count(), before + used.size());
    if (list) ks_drop_obj(&sh->rt, &list->h);
  });
  EXPECT_EQ(thread_count(), before);
}

// Calls between shards never lose a wake-up: with no poll every hop puts
// the receiving shard to sleep and depends on the sleeping flag; with the
// poll most hops find the receiver polling. Either way every call returns
// (a lost wake-up would hang here) and the sum is right.
TEST(Engine, CallsAcrossShardsAreNeverLost) {
  struct Case {
    int64_t spin_ns;
    int64_t rounds;
  } cases[] = {{0, 3000}, {KS_ENGINE_SPIN_NS, 3000}, {1000, 3000}};
  for (const Case& c : cases) {
    ks_engine_set_spin(c.spin_ns);
    run_on_shards(ping_pong(c.rounds), 2, [&](shard_vm*, uint64_t result) {
      EXPECT_EQ(result, (uint64_t)(3 * c.rounds)) << c.spin_ns;
    });
  }
  ks_engine_set_spin(KS_ENGINE_SPIN_NS);
}

// A fiber reaped while its table request is out (shard 0 may still hold
// it) leaves the request on its shard's abandoned list; the shard's release
// frees it, with the values it still carries (the leak check of the
// sanitizer tree).
TEST(Engine, ReapedFiberAbandonsItsTableRequest) {
  Builder b;
  Method& m = b.method("main", 0, 1);
  m.ret0();
  b.set_entry(m.index);
  Bytes img = b.bytes();
  vm_module mod{};
  char err[256];
  ASSERT_EQ(ks_load_buf(&mod, img.data(), img.size(), err, sizeof err), 0) << err;
  shard_vm* sh = (shard_vm*)calloc(1, sizeof(shard_vm));
  ASSERT_EQ(ks_vm_init(sh, &mod, 1u << 20), 0);
  ks_tls_set(sh);
  fiber* fb = ks_vm_spawn_fiber(sh, (uint32_t)mod.entry, nullptr, 0);
  ASSERT_NE(fb, nullptr);
  ASSERT_EQ(sh->run_head, fb);
  sh->run_head = sh->run_tail = nullptr;
  ks_db_request* rq = (ks_db_request*)calloc(1, sizeof(ks_db_request));
  rq->cls = UINT32_MAX;
  rq->values = (db_val*)calloc(1, sizeof(db_val));
  rq->value_count = 1;
  fb->db_request = rq;
  fb->wait_fd = WAIT_MESSAGE;
  ASSERT_EQ(ks_io_arm(sh, fb), 0);
  fib_reap_all(sh);
  EXPECT_EQ(fb->db_request, nullptr);
  EXPECT_EQ(sh->abandoned, rq);
  ks_vm_release(sh);
  EXPECT_EQ(sh->abandoned, nullptr);
  ks_vm_destroy(sh);
  free(sh);
  ks_tls_set(nullptr);
  ks_module_free(&mod);
}

}  // namespace
