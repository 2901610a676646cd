// The engine: spawn places actors round-robin over the shards (0, 1, 2, 3,
// then 0 again), keeps them on the spawning shard when the image has a
// collected class, and a start with one shard starts no thread.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

// Runs the image on shard 0 with n shards; the homes of the spawned actors.
std::vector<uint32_t> homes(const Bytes& img, uint32_t n) {
  std::vector<uint32_t> out;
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
  multi_obj* list = (multi_obj*)(uintptr_t)result;
  for (uint32_t i = 0; list && i < list->count; i++) out.push_back(((vm_actor*)(uintptr_t)list->items[i])->home);
  if (list) ks_drop_obj(&sh->rt, &list->h);
  ks_engine_stop();
  EXPECT_EQ(ks_engine_count(), 1u);
  ks_actors_release(sh);
  ks_gc_drain(&sh->rt);
  close(sh->wake_fd);
  sh->wake_fd = -1;
  ks_vm_destroy(sh);
  ks_module_free(&mod);
  return out;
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
