// The engine: spawn places actors round-robin over the shards (0, 1, 2, 3,
// then 0 again), keeps them on the spawning shard when the image has a
// collected class, a start with one shard starts no thread and a worker's
// thread starts with its shard's first message, calls between shards wake
// their receivers however long these poll, shard 0's thread keeps off the
// processors of running workers, a stop that comes just before shard 0's
// blocking call still ends it, a reply left in an inbox at teardown is
// no lost value, calls between shards reuse their message blocks, and a
// call on the caller's shard runs receive in the caller's fiber, entered by
// the call word itself as the builtin would enter it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include "actor.h"
#include "config.h"
#include "cont.h"
#include "db.h"
#include "io.h"
#include "engine.h"
#include "fuse.h"
#include "gc.h"
#include "image_builder.h"
#include "loader.h"
#include "stop.h"
#include "vm.h"
#include "vm_hooks.h"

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
// on shard 0 before the engine stops. `adjust`, when given, changes the
// loaded module first.
template <class Look>
void run_on_shards(const Bytes& img, uint32_t n, Look look, void (*adjust)(vm_module*) = nullptr) {
  vm_module mod{};
  char err[256];
  EXPECT_EQ(ks_load_buf(&mod, img.data(), img.size(), err, sizeof err), 0) << err;
  if (adjust) adjust(&mod);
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

// Emits a loop of m that runs body `rounds` times, counting in register 6
// with registers 8 and 9 as scratch.
template <class Body>
void counted_loop(Method& m, int64_t rounds, Body body) {
  m.load_int(6, 0);
  Label loop = m.label(), done = m.label();
  m.bind(loop);
  m.load_int(8, rounds);
  m.op3(OP_LT, 9, 6, 8);
  m.jz(9, done);
  body();
  m.load_int(8, 1);
  m.op3(OP_ADD, 6, 6, 8);
  m.jmp(loop);
  m.bind(done);
}

// main() spawns two Echo actors (with two shards one of them lives on the
// other shard) and makes `rounds` calls to each with a new Job { n: 1 } and
// Job { n: 2 }; it returns the sum of the replies, 3 x rounds. With
// `through_method` receive passes n through a method call.
Bytes ping_pong(int64_t rounds, bool through_method = false) {
  Builder b;
  uint32_t echo = b.add_class(Class{"Echo", 0, {Field{"n"}}, {}});
  uint32_t job = b.add_class(Class{"Job", 0, {Field{"n"}}, {}});
  Method& same = b.method("same", 1, 1);
  same.ret(0);
  Method& r = b.method("receive", 2, 2);
  r.getf(0, 1, 0);
  if (through_method) r.call(0, same.index);
  r.ret(0);
  Method& m = b.method("main", 0, 12);
  for (uint32_t a : {4u, 5u}) {
    m.new_(2, echo);
    m.load_int(3, r.index);
    m.builtin(a, 2, BI_SPAWN);
  }
  m.load_int(7, 0);  // total
  counted_loop(m, rounds, [&] {
    for (uint32_t a : {4u, 5u}) {
      m.move(10, a);
      m.new_(11, job);
      m.load_int(1, a == 4 ? 1 : 2);
      m.setf(11, 0, 1);
      m.builtin(1, 10, BI_CALL);
      m.op3(OP_ADD, 7, 7, 1);
    }
  });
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

// A call to an actor of another shard costs two messages, the call and the
// reply (which brings the call's message home to be freed), and a steady
// exchange takes its message blocks from the ones the shards handled: only
// the first few come from the system allocator, however many calls follow.
TEST(Engine, CallsAcrossShardsReuseTheirMessages) {
  const int64_t rounds = 500;
  long taken0, fresh0, taken1, fresh1;
  ks_engine_msg_counts(&taken0, &fresh0);
  run_on_shards(ping_pong(rounds), 2, [&](shard_vm*, uint64_t result) { EXPECT_EQ(result, (uint64_t)(3 * rounds)); });
  ks_engine_msg_counts(&taken1, &fresh1);
  // Besides the calls: one of the two actors is placed on shard 1, and its
  // instance goes home to shard 0 at the stop.
  EXPECT_EQ(taken1 - taken0, 2 * rounds + 2);
  EXPECT_LE(fresh1 - fresh0, 4);
}

// A call to an idle actor of the caller's own shard runs its receive in the
// caller's fiber when receive calls no method, so the shard never makes a
// fiber for it; a receive that calls a method (it might need every frame of
// a fiber of its own) runs in its own fiber.
TEST(Engine, LocalCallsRunInTheCallersFiber) {
  struct Case {
    bool through_method, fibers;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    run_on_shards(ping_pong(300, c.through_method), 1, [&](shard_vm* sh, uint64_t result) {
      EXPECT_EQ(result, 900u);
      EXPECT_EQ(sh->free_fibers != nullptr, c.fibers) << c.through_method;
      EXPECT_EQ(sh->live_fibers, 0u);
    });
  }
}

// The call word's own entry runs a local call as the builtin does: with
// the call words left as plain BUILTINs, the builtin enters the same direct
// calls (no fiber is made) with the same sum; as the loader marks them, the
// word enters every call of the exchange itself and the builtin never runs
// for one, and never a call whose receive calls a method, which runs in a
// fiber of its own either way (the builtin runs twice for each such call:
// to queue it, and to take the reply).
int (*installed_builtin)(shard_vm*, uint64_t*, uint32_t, const char**);
int builtin_calls = 0;
int counted_builtin(shard_vm* sh, uint64_t* R, uint32_t ins, const char** msg) {
  if (KS_C(ins) == BI_CALL) builtin_calls++;
  return installed_builtin(sh, R, ins, msg);
}
void plain_call_words(vm_module* m) {
  for (uint32_t i = 0; i < m->method_count; i++)
    for (uint32_t k = 0; k < m->methods[i].code_len; k++) {
      uint32_t* w = &m->methods[i].code[k];
      if (KS_OP(*w) == OP_F_ACTOR_CALL) *w = (*w & ~(uint32_t)0xFF) | OP_BUILTIN;
    }
}

TEST(Engine, TheCallWordsEntryActsAsTheBuiltin) {
  installed_builtin = ks_vm_hooks.builtin;
  struct Case {
    bool through_method;
    void (*adjust)(vm_module*);
    int builtin_calls;
  } cases[] = {{false, nullptr, 0}, {false, plain_call_words, 600}, {true, nullptr, 1200}, {true, plain_call_words, 1200}};
  ks_vm_hooks.builtin = counted_builtin;
  for (const Case& c : cases) {
    builtin_calls = 0;
    run_on_shards(
        ping_pong(300, c.through_method), 1,
        [&](shard_vm* sh, uint64_t result) {
          EXPECT_EQ(result, 900u);
          EXPECT_EQ(sh->free_fibers != nullptr, c.through_method);
          EXPECT_EQ(sh->live_fibers, 0u);
        },
        c.adjust);
    EXPECT_EQ(builtin_calls, c.builtin_calls) << c.through_method;
  }
  ks_vm_hooks.builtin = installed_builtin;
}

// main() spawns one Echo (on shard 0) and, `rounds` times, sends it a Job
// when `send` is set, then calls it twice with a new Job { n: 1 }; it
// returns the sum of the replies, 2 x rounds.
Bytes send_then_calls(int64_t rounds, bool send) {
  Builder b;
  uint32_t echo = b.add_class(Class{"Echo", 0, {Field{"n"}}, {}});
  uint32_t job = b.add_class(Class{"Job", 0, {Field{"n"}}, {}});
  Method& r = b.method("receive", 2, 2);
  r.getf(0, 1, 0);
  r.ret(0);
  Method& m = b.method("main", 0, 12);
  m.new_(2, echo);
  m.load_int(3, r.index);
  m.builtin(4, 2, BI_SPAWN);
  m.load_int(7, 0);  // total
  counted_loop(m, rounds, [&] {
    for (uint32_t id : {BI_SEND, BI_CALL, BI_CALL}) {
      if (id == BI_SEND && !send) continue;
      m.move(10, 4);
      m.new_(11, job);
      m.load_int(1, 1);
      m.setf(11, 0, 1);
      m.builtin(1, 10, id);
      if (id == BI_CALL) m.op3(OP_ADD, 7, 7, 1);
    }
  });
  m.ret(7);
  b.set_entry(m.index);
  return b.bytes();
}

// An actor that a message took out of the direct state comes back to it:
// after a send, the first call queues behind the message (the builtin runs
// to queue it and to take the reply), and once the actor's fiber has
// handled both, the second call of the round is entered directly again.
TEST(Engine, ActorsBecomeDirectlyCallableAgain) {
  installed_builtin = ks_vm_hooks.builtin;
  const int64_t rounds = 50;
  struct Case {
    bool send;
    int builtin_calls;
  } cases[] = {{false, 0}, {true, 2 * rounds}};
  ks_vm_hooks.builtin = counted_builtin;
  for (const Case& c : cases) {
    builtin_calls = 0;
    run_on_shards(send_then_calls(rounds, c.send), 1, [&](shard_vm* sh, uint64_t result) {
      EXPECT_EQ(result, (uint64_t)(2 * rounds));
      EXPECT_EQ(sh->live_fibers, 0u);
    });
    EXPECT_EQ(builtin_calls, c.builtin_calls) << c.send;
  }
  ks_vm_hooks.builtin = installed_builtin;
}

// The processors the calling thread may use.
cpu_set_t thread_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  return set;
}

// While worker 1 runs (pinned to processor 1), shard 0's thread keeps off
// processor 1 when it has another one; after the stop it has its set back,
// and what a child of proc.run gets (ks_engine_child_cpus, tried on a new
// thread, which starts with shard 0's set) is the whole set. Whatever the
// machine: the expected sets are worked out from the set the test started
// with.
TEST(Engine, ShardZeroKeepsOffRunningWorkers) {
  cpu_set_t start = thread_cpus();
  cpu_set_t off = start;
  CPU_CLR(1, &off);
  cpu_set_t want = CPU_ISSET(1, &start) && CPU_COUNT(&off) > 0 ? off : start;
  run_on_shards(ping_pong(4), 2, [&](shard_vm*, uint64_t result) {
    EXPECT_EQ(result, 12u);
    cpu_set_t now = thread_cpus();
    EXPECT_TRUE(CPU_EQUAL(&now, &want)) << CPU_COUNT(&now) << " processors of " << CPU_COUNT(&start);
    std::thread([&] {
      cpu_set_t inherited = thread_cpus();
      EXPECT_TRUE(CPU_EQUAL(&inherited, &want));
      ks_engine_child_cpus();
      cpu_set_t child = thread_cpus();
      EXPECT_TRUE(CPU_EQUAL(&child, &start));
    }).join();
  });
  cpu_set_t after = thread_cpus();
  EXPECT_TRUE(CPU_EQUAL(&after, &start));
}

#ifdef KS_DEBUG
// A reply still in shard 0's inbox when the engine stops has no caller left
// and is a scalar: it is dropped, and not counted as a lost value (which
// would turn the arena check of the run off).
TEST(Engine, ReplyLeftInAnInboxIsNotLost) {
  long before = ks_engine_debug_lost();
  run_on_shards(ping_pong(2), 2, [&](shard_vm*, uint64_t result) {
    EXPECT_EQ(result, 6u);
    inbox_msg* m = ks_inbox_msg_new(MSG_CALL_REPLY);
    ASSERT_NE(m, nullptr);
    m->payload = 7;
    ks_inbox_push(0, m);
  });
  EXPECT_EQ(ks_engine_debug_lost(), before);
}
#endif

// The body of StopJustBeforeABlockingCall, in a child process: shard 0's
// thread has looked at the stop flag (ks_stop_block_begin found none) when
// the stop comes, from a signal on this thread or a request from another
// one, and then opens a FIFO that nobody opens from the other end: its
// kick timer interrupts the open. 0, or the number of the case that failed.
int stop_before_open_child(const std::string& fifo) {
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0 || ks_engine_primary_inbox(wake) != 0) return 10;
  ks_stop_install();
  for (int how = 1; how <= 2; how++) {
    if (ks_stop_block_begin() != 0) return 20 + how;
    if (how == 1) raise(SIGTERM);
    else std::thread([] { ks_stop_request(); }).join();
    int fd = open(fifo.c_str(), O_RDONLY);
    int e = errno;
    ks_stop_block_end();
    if (fd >= 0 || e != EINTR) return how;
    ks_stop_reset();
  }
  return 0;
}

// A stop that comes after shard 0 looked at the flag and before its
// blocking call still ends the call. The child is waited for with a
// generous bound: without the kicks its open never ends.
TEST(Engine, StopJustBeforeABlockingCall) {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ks_engine_stop_XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  std::string fifo = std::string(buf.data()) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(stop_before_open_child(fifo));
  int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
  ASSERT_GE(pfd, 0);
  struct pollfd p = {pfd, POLLIN, 0};
  int ready = poll(&p, 1, 60000);
  if (ready <= 0) kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(pfd);
  EXPECT_EQ(ready, 1) << "the open was never interrupted";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  unlink(fifo.c_str());
  rmdir(buf.data());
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
