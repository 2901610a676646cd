// engine.cpp — Inboxes, worker threads, engine start and stop, routing frees.
#include "engine.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "actor.h"
#include "config.h"
#include "fds.h"
#include "gc.h"
#include "io.h"
#include "stop.h"
#include "vm_int.h"

shard_vm ks_shards[KS_MAX_SHARDS];
ks_db_exec_fn ks_engine_db_exec = nullptr;
ks_db_flush_fn ks_engine_db_flush = nullptr;

inbox ks_inboxes[KS_MAX_SHARDS];
// Set once when inbox i exists; never cleared.
static std::atomic<int> inbox_ready[KS_MAX_SHARDS];

// The engine. count and the worker configuration are written by the main
// thread before workers start and after they are joined.
static uint32_t eng_count = 1;
// A worker's thread starts with the first message sent to its shard, so a
// program that never leaves shard 0 starts none. eng_threads[i] is written
// by whichever thread starts worker i (state STARTING) and read once the
// state is RUNNING.
enum { WORKER_NONE = 0, WORKER_IDLE, WORKER_STARTING, WORKER_RUNNING };
static pthread_t eng_threads[KS_MAX_SHARDS];
static std::atomic<int> eng_state[KS_MAX_SHARDS];  // WORKER_*
static std::atomic<int> eng_shutdown{0};  // workers end; read at every quantum expiry
static std::atomic<int> eng_teardown{0};  // ks_route_free sends nothing
// What a worker sets its runtime up from on its first message: written by
// the main thread before the workers start, read-only while they run.
static const vm_module* eng_module = nullptr;
static ks_config eng_cfg;
// How long an idle shard polls its inbox before it sleeps (any thread may
// set it; read at every idle wait), and how many wake writes senders made.
static std::atomic<int64_t> eng_spin_ns{KS_ENGINE_SPIN_NS};
static std::atomic<long> eng_wakes{0};
// Processors. eng_start_cpus is the set the main thread could use at engine
// start (written before the workers start; eng_have_cpus 0: unknown).
// eng_pinned has bit p set once a worker that set its runtime up is pinned
// to processor p (workers set bits, shard 0 reads them); shard0_avoided is
// the mask shard 0's thread last kept off (touched by that thread only).
static cpu_set_t eng_start_cpus;
static int eng_have_cpus = 0;
static std::atomic<uint64_t> eng_pinned{0};
static_assert(KS_MAX_SHARDS <= 64, "eng_pinned keeps one bit per shard's processor");
static uint64_t shard0_avoided = 0;

#ifdef KS_DEBUG
static std::atomic<long> eng_lost{0};
long ks_engine_debug_lost(void) { return eng_lost.load(std::memory_order_acquire); }
#define KS_COUNT_LOST() eng_lost.fetch_add(1, std::memory_order_acq_rel)
#else
#define KS_COUNT_LOST() ((void)0)
#endif

uint32_t ks_engine_count(void) { return eng_count; }
int ks_engine_shutting_down(void) { return eng_shutdown.load(std::memory_order_acquire); }

// ---- inboxes ----

static void inbox_setup(uint32_t i, int fd) {
  inbox* ib = &ks_inboxes[i];
  ib->head.store(nullptr, std::memory_order_relaxed);
  ib->fd.store(fd, std::memory_order_relaxed);
  ib->sleeping.store(0, std::memory_order_relaxed);
  ib->woken_ns.store(0, std::memory_order_relaxed);
  inbox_ready[i].store(1, std::memory_order_release);
}

// The whole list of ib, oldest message first; ib is left empty.
static inbox_msg* inbox_take(inbox* ib) {
  inbox_msg* m = ib->head.exchange(nullptr, std::memory_order_acquire);
  inbox_msg* oldest = nullptr;
  while (m) {
    inbox_msg* nx = m->next;
    m->next = oldest;
    oldest = m;
    m = nx;
  }
  return oldest;
}

int ks_engine_primary_inbox(int fd) {
  inbox_setup(0, fd);
  ks_shards[0].inbox_head = &ks_inboxes[0].head;
  // Shard 0's thread: a stop that lands just before a blocking call of its
  // builtins is followed by kicks until the call ends (a failure leaves the
  // rare stop that comes just then to the next signal).
  ks_stop_main_init();
  return 0;
}

static inline int64_t mono_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

// The message blocks each shard keeps for reuse (engine.h): touched only by
// the thread acting for the shard (its own, or the stopping thread once the
// workers are joined), so they need no synchronisation. At most
// MSG_POOL_MAX blocks wait in a list; the rest go back to the system. The
// sanitizer build poisons a waiting block, so a use after it was given back
// is still reported.
enum { MSG_POOL_MAX = 256 };
struct alignas(64) msg_pool {
  inbox_msg* free;   // owned: blocks linked by next
  uint32_t count;
  long taken, fresh; // see ks_engine_msg_counts
};
static msg_pool msg_pools[KS_MAX_SHARDS];

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define MSG_POISON(m) ASAN_POISON_MEMORY_REGION((m), sizeof(inbox_msg))
#define MSG_UNPOISON(m) ASAN_UNPOISON_MEMORY_REGION((m), sizeof(inbox_msg))
#else
#define MSG_POISON(m) ((void)(m))
#define MSG_UNPOISON(m) ((void)(m))
#endif

inbox_msg* ks_inbox_msg_new(uint32_t type) {
  shard_vm* sh = ks_tls_vm();
  msg_pool* p = sh ? &msg_pools[sh->index % KS_MAX_SHARDS] : nullptr;
  inbox_msg* m = p ? p->free : nullptr;
  if (m) {
    MSG_UNPOISON(m);
    p->free = m->next;
    p->count--;
    memset(m, 0, sizeof *m);
  } else {
    m = (inbox_msg*)ks_sys_calloc(1, sizeof *m);
    if (!m) return nullptr;
    if (p) p->fresh++;
  }
  if (p) p->taken++;
  m->type = type;
  return m;
}

// Gives m back on behalf of shard sh (null: straight to the system).
static void msg_give(shard_vm* sh, inbox_msg* m) {
  msg_pool* p = sh ? &msg_pools[sh->index % KS_MAX_SHARDS] : nullptr;
  if (!p || p->count >= MSG_POOL_MAX) {
    free(m);
    return;
  }
  m->next = p->free;
  MSG_POISON(m);
  p->free = m;
  p->count++;
}

// Frees every kept block (engine stop, every thread but the caller's ended).
static void msg_pools_free(void) {
  for (msg_pool& p : msg_pools) {
    while (inbox_msg* m = p.free) {
      MSG_UNPOISON(m);
      p.free = m->next;
      free(m);
    }
    p.count = 0;
  }
}

void ks_engine_msg_counts(long* taken, long* fresh) {
  long t = 0, f = 0;
  for (const msg_pool& p : msg_pools) {
    t += p.taken;
    f += p.fresh;
  }
  *taken = t;
  *fresh = f;
}

static void worker_start(uint32_t i);

void ks_inbox_push(uint32_t shard, inbox_msg* m) {
  uint32_t i = shard % KS_MAX_SHARDS;
  inbox* ib = &ks_inboxes[i];
  if (!inbox_ready[i].load(std::memory_order_acquire)) {
    free(m);  // no such shard: nobody could handle it
    return;
  }
  inbox_msg* old = ib->head.load(std::memory_order_relaxed);
  do m->next = old;
  while (!ib->head.compare_exchange_weak(old, m, std::memory_order_seq_cst, std::memory_order_relaxed));
  int was_empty = old == nullptr;
  int fd = ib->fd.load(std::memory_order_acquire);
  // The receiver drains the whole list at once, so only the first message
  // of a batch can find it asleep (a later one found the list non-empty:
  // the first one's sender saw the owner's flag, or the owner saw the list).
  if (was_empty && fd >= 0 && ib->sleeping.load(std::memory_order_seq_cst) &&
      ib->sleeping.exchange(0, std::memory_order_acq_rel)) {
    eng_wakes.fetch_add(1, std::memory_order_relaxed);
    ib->woken_ns.store(mono_ns(), std::memory_order_relaxed);
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
  }
  if (eng_state[i].load(std::memory_order_acquire) == WORKER_IDLE) worker_start(i);
}

// Polls sh's inbox from `start` for up to ns nanoseconds: when a message
// came or the I/O plane (looked at every few microseconds without blocking)
// made a fiber runnable, the time it was seen (after start); 0 when the
// time ran out, a stop is pending or the engine stops.
static int64_t inbox_poll(shard_vm* sh, const inbox* ib, int64_t start, int64_t ns) {
  if (ns <= 0) return 0;
  int64_t end = start + ns;
  for (uint32_t round = 1;; round++) {
    for (int k = 0; k < 64; k++) {
      if (ib->head.load(std::memory_order_acquire)) return mono_ns();
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (ks_sys_stop_pending() || eng_shutdown.load(std::memory_order_acquire)) return 0;
    if (round % 8 == 0) {
      ks_io_poll(sh);
      if (sh->run_head) return mono_ns();
      sched_yield();  // lets a peer that shares this processor answer
    }
    int64_t now = mono_ns();
    if (now >= end) return 0;
  }
}

// Each shard's own poll length, between 0 and the engine's spin time,
// learnt from how long each idle wait lasted until its message came: the
// time a poll caught it at, or the time the sender that ended the sleep
// pushed it (not when the sleeper woke: a wake-up's own latency, tens of
// microseconds on a busy or virtual machine, says nothing about the peer).
// A wait within the spin time makes the poll at least twice that long (a
// poll of that length would have caught it); a longer one halves it, down
// to 0 below a microsecond, so a shard whose peers answer late, or an idle
// program, soon sleeps at once. Touched only by the shard's thread.
static const int64_t KS_POLL_MIN_NS = 1000;
struct alignas(64) idle_poll {
  int64_t ns;
  int set;  // ns has been initialised from the engine's spin time
};
static idle_poll idle_polls[KS_MAX_SHARDS];

static void poll_learn(idle_poll* ip, int64_t waited, int64_t max) {
  if (waited < 0) waited = 0;
  if (waited <= max) {
    int64_t want = waited * 2 < KS_POLL_MIN_NS ? KS_POLL_MIN_NS : waited * 2;
    if (want > max) want = max;
    if (want > ip->ns) ip->ns = want;
    return;
  }
  ip->ns /= 2;
  if (ip->ns < KS_POLL_MIN_NS) ip->ns = 0;
}

// Shard 0's thread keeps off the processors of the workers that run (when
// others remain in the set it started with): woken by a worker, the system
// would otherwise often put it on that worker's processor, where each of
// the two can only run while the other sleeps, and every message costs a
// sleep and a wake-up. Workers that never set up leave it alone, so a
// program of one shard keeps every processor. Runs on shard 0's thread.
static void shard0_keep_off_workers(void) {
  uint64_t pinned = eng_pinned.load(std::memory_order_relaxed);
  if (pinned == shard0_avoided || !eng_have_cpus) return;
  shard0_avoided = pinned;
  cpu_set_t set = eng_start_cpus;
  for (uint32_t p = 0; p < 64; p++)
    if (pinned >> p & 1) CPU_CLR(p, &set);
  if (CPU_COUNT(&set) > 0) pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // a failure is ignored
}

void ks_engine_child_cpus(void) {
  if (eng_have_cpus) sched_setaffinity(0, sizeof eng_start_cpus, &eng_start_cpus);
}

int ks_engine_wait(shard_vm* sh) {
  uint32_t i = sh->index % KS_MAX_SHARDS;
  if (!inbox_ready[i].load(std::memory_order_acquire)) return ks_io_wait(sh);
  inbox* ib = &ks_inboxes[i];
  idle_poll* ip = &idle_polls[i];
  const int64_t max = eng_spin_ns.load(std::memory_order_relaxed);
  if (!ip->set || ip->ns > max) {
    ip->ns = max;
    ip->set = 1;
  }
  if (i == 0) shard0_keep_off_workers();
  int64_t start = mono_ns();
  int64_t seen = inbox_poll(sh, ib, start, ip->ns);
  if (seen) {
    poll_learn(ip, seen - start, max);
    return 0;
  }
  ib->woken_ns.store(0, std::memory_order_relaxed);
  ib->sleeping.store(1, std::memory_order_seq_cst);
  // The poll above may have drained the wake descriptor that the engine's
  // stop wrote to: the flag is set before that write, so seen clear here,
  // the write is still to come and ends the sleep.
  if (ib->head.load(std::memory_order_seq_cst) || eng_shutdown.load(std::memory_order_seq_cst)) {
    ib->sleeping.store(0, std::memory_order_relaxed);
    poll_learn(ip, mono_ns() - start, max);
    return 0;
  }
  int rc = ks_io_wait(sh);
  ib->sleeping.store(0, std::memory_order_release);
  // Woken by a sender: when it pushed; by anything else (a timer, a socket,
  // a stop): now.
  int64_t woken = ib->woken_ns.load(std::memory_order_relaxed);
  poll_learn(ip, (woken ? woken : mono_ns()) - start, max);
  return rc;
}

void ks_engine_set_spin(int64_t ns) {
  eng_spin_ns.store(ns < 0 ? 0 : ns, std::memory_order_relaxed);
  for (idle_poll& p : idle_polls) p.set = 0;  // each shard starts over at the new time
}
long ks_engine_wakes(void) { return eng_wakes.load(std::memory_order_relaxed); }

void ks_engine_db_reply(uint32_t shard, fiber* fb, ks_db_request* req) {
  inbox_msg* r = ks_inbox_msg_new(MSG_DB_REPLY);
  if (!r) return;  // the fiber stays parked: nothing can tell it
  r->db = req;
  r->reply_fiber = fb;
  r->reply_shard = shard;
  ks_inbox_push(shard, r);
}

// Handles one message: 1 when it was a table request held for the flush.
static int handle(shard_vm* sh, inbox_msg* m) {
  switch (m->type) {
  case MSG_SEND:
  case MSG_PLACE:
  case MSG_CALL:
  case MSG_CALL_REPLY:
    ks_actor_adopt(sh, m);
    break;
  case MSG_FREE:
    ks_drop_obj(&sh->rt, (obj_header*)(uintptr_t)m->payload);
    break;
  case MSG_DB_REQUEST: {
    if (sh->index != 0) {
      fputs("DB requests route to shard 0 only\n", stderr);
      abort();
    }
    if (ks_engine_db_exec && ks_engine_db_exec(sh, m->db)) return 1;
    ks_engine_db_reply(m->reply_shard, m->reply_fiber, m->db);
    break;
  }
  case MSG_DB_REPLY:
    if (m->reply_fiber) ks_io_unpark(sh, m->reply_fiber);
    break;
  case MSG_FD_CLOSED:
    ks_io_fd_closing(sh, m->fd, m->fd_gen);
    break;
  default:
    break;
  }
  return 0;
}

int ks_vm_adopt(shard_vm* sh) {
  uint32_t i = sh->index % KS_MAX_SHARDS;
  if (!inbox_ready[i].load(std::memory_order_acquire)) return 0;
  inbox* ib = &ks_inboxes[i];
  if (!ib->head.load(std::memory_order_acquire)) return 0;
  inbox_msg* m = inbox_take(ib);
  int n = 0, held = 0;
  while (m) {
    inbox_msg* nx = m->next;
    held |= handle(sh, m);
    msg_give(sh, m);
    m = nx;
    n++;
  }
  // The table requests of this pass that wait for one commit together.
  if (held && ks_engine_db_flush) ks_engine_db_flush(sh);
  return n;
}

void ks_route_free(shard_runtime* rt, obj_header* o) {
  (void)rt;
  if (eng_teardown.load(std::memory_order_acquire)) {
    KS_COUNT_LOST();
    return;
  }
  inbox_msg* m = ks_inbox_msg_new(MSG_FREE);
  if (!m) {
    KS_COUNT_LOST();
    return;  // the object is lost, never freed on the wrong shard
  }
  m->payload = (uint64_t)(uintptr_t)o;
  ks_inbox_push(o->owner_shard, m);
}

// ---- workers ----

int ks_vm_serve(shard_vm* sh) {
  ks_tls_set(sh);
  if (sh->rt.db || sh->rt.wal) {
    fputs("ksvm: a worker shard holds the table store\n", stderr);
    abort();
  }
  fiber* fb = ks_runq_pop(sh);
  if (!fb) return VM_RUN_IDLE;
  sh->current = fb;
  sh->remaining = sh->quantum;
  trap_record tr;
  return vm_run(sh, nullptr, &tr);
}

// Blocks a worker that has no runtime yet until its inbox holds a message
// (1) or the engine stops (0). The same sleeping-flag protocol as
// ks_engine_wait, on the bare wake descriptor.
static int first_message(shard_vm* sh) {
  inbox* ib = &ks_inboxes[sh->index % KS_MAX_SHARDS];
  for (;;) {
    if (eng_shutdown.load(std::memory_order_acquire)) return 0;
    ib->sleeping.store(1, std::memory_order_seq_cst);
    if (ib->head.load(std::memory_order_seq_cst)) {
      ib->sleeping.store(0, std::memory_order_relaxed);
      return 1;
    }
    struct pollfd p = {sh->wake_fd, POLLIN, 0};
    int r = poll(&p, 1, -1);
    ib->sleeping.store(0, std::memory_order_release);
    if (r > 0) {
      uint64_t v;
      ssize_t n = read(sh->wake_fd, &v, sizeof v);  // the counter is only a signal
      (void)n;
    } else if (r < 0 && errno != EINTR) {
      return !eng_shutdown.load(std::memory_order_acquire);
    }
    if (ks_sys_stop_pending()) return 0;
  }
}

// A worker's runtime, set up on its first message so that shards the
// program never uses cost no heap. A failure ends the process as a start-up
// failure would: actors placed here could never run.
static void worker_setup(shard_vm* sh) {
  uint32_t i = sh->index;
  int fd = sh->wake_fd;
  if (ks_vm_setup(sh, eng_module, eng_cfg.heap_mb << 20, &eng_cfg) != 0) {
    fprintf(stderr, "ksvm: cannot allocate %zu MiB heap for shard %u\n", eng_cfg.heap_mb, (unsigned)i);
    fflush(stdout);
    _exit(2);
  }
  sh->rt.shard = (uint16_t)i;
  sh->rt.free_hook = ks_route_free;
  sh->index = i;
  sh->is_primary = 0;
  sh->wake_fd = fd;
  sh->inbox_head = &ks_inboxes[i % KS_MAX_SHARDS].head;
  ks_tls_set(sh);
}

static void* shard_main(void* arg);

// Starts worker i's thread unless another sender or the engine's stop got
// there first. The message that called for it is in the inbox already. A
// thread that cannot be created ends the process as a start-up failure
// would: the actors placed on the shard could never run.
static void worker_start(uint32_t i) {
  int idle = WORKER_IDLE;
  if (!eng_state[i].compare_exchange_strong(idle, WORKER_STARTING, std::memory_order_acq_rel)) return;
  if (pthread_create(&eng_threads[i], nullptr, shard_main, &ks_shards[i]) != 0) {
    fprintf(stderr, "ksvm: cannot start the thread of shard %u\n", (unsigned)i);
    fflush(stdout);
    _exit(2);
  }
  ks_stop_set_thread(i, eng_threads[i]);
  eng_state[i].store(WORKER_RUNNING, std::memory_order_release);
}

static void* shard_main(void* arg) {
  shard_vm* sh = (shard_vm*)arg;
  ks_stop_block_signals();
  ks_tls_set(sh);
  // A worker that never gets a message stays unpinned, so that ending it
  // does not wait for its processor to be free.
  if (!first_message(sh)) {
    ks_stop_clear_thread(sh->index);  // as at the end below
    return nullptr;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  uint32_t cpu = sh->index % KS_MAX_SHARDS;
  CPU_SET(cpu, &set);
  // A failure is ignored (the processor may be outside the process's set).
  int pinned = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
  worker_setup(sh);
  if (pinned) eng_pinned.fetch_or(uint64_t{1} << cpu, std::memory_order_relaxed);
  while (!eng_shutdown.load(std::memory_order_acquire)) {
    ks_vm_adopt(sh);
    if (sh->run_head) {
      if (ks_vm_serve(sh) == VM_RUN_STOP) break;
      continue;
    }
    if (eng_shutdown.load(std::memory_order_acquire)) break;
    if (ks_engine_wait(sh) == -2) {
      fib_reap_all(sh);
      break;
    }
  }
  fib_reap_all(sh);
  ks_stop_clear_thread(sh->index);  // from here on nobody signals this thread
  return nullptr;
}

// ---- start and stop ----

int ks_engine_start(const vm_module* m, const ks_config* cfg, uint32_t n) {
  if (n > KS_MAX_SHARDS) n = KS_MAX_SHARDS;
  eng_count = n < 1 ? 1 : n;
  eng_shutdown.store(0, std::memory_order_release);
  eng_teardown.store(0, std::memory_order_release);
  if (n < 2) return 0;
  for (uint32_t i = 1; i < n; i++) {
    ks_shards[i].module = nullptr;
    ks_shards[i].wake_fd = -1;
  }
  eng_module = m;
  eng_cfg = *cfg;
  eng_pinned.store(0, std::memory_order_relaxed);
  shard0_avoided = 0;
  CPU_ZERO(&eng_start_cpus);
  eng_have_cpus = pthread_getaffinity_np(pthread_self(), sizeof eng_start_cpus, &eng_start_cpus) == 0;
  ks_stop_install_kick();
  for (uint32_t i = 1; i < n; i++) {
    shard_vm* sh = &ks_shards[i];
    // The runtime comes with the shard's first message (worker_setup).
    sh->index = i;
    sh->is_primary = 0;
    sh->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (sh->wake_fd >= 0 && ks_fd_hold(sh->wake_fd) != 0) {
      close(sh->wake_fd);
      sh->wake_fd = -1;
    }
    if (sh->wake_fd < 0) {
      ks_engine_stop();
      return -1;
    }
    inbox_setup(i, sh->wake_fd);
    ks_stop_set_wake_fd(i, sh->wake_fd);
    eng_state[i].store(WORKER_IDLE, std::memory_order_release);
  }
  return 0;
}

// After the workers have ended, this thread acts for every shard in turn.
// A message still in an inbox is settled as if its actor were gone: an
// actor message's object is released (sent home when it is foreign; a plain
// message holds nothing), an unplaced actor is freed, a table request or its
// answer is left to the requesting shard's abandoned list. A reply's caller has been reaped, and
// a reply is a scalar (a number, a row reference, an actor address: the
// checker admits no other reply type), so it holds nothing to release but
// the call's message that came home with it.
static void settle(shard_vm* sh, inbox_msg* m) {
  switch (m->type) {
  case MSG_SEND:
  case MSG_CALL:
    if (m->payload && !m->plain) ks_drop_obj(&sh->rt, (obj_header*)(uintptr_t)m->payload);
    break;
  case MSG_PLACE:
    if (m->actor) ks_actor_free_unplaced(m->actor);
    break;
  case MSG_FREE:
    ks_drop_obj(&sh->rt, (obj_header*)(uintptr_t)m->payload);
    break;
  case MSG_CALL_REPLY:
    if (m->home_obj) ks_drop_obj(&sh->rt, (obj_header*)(uintptr_t)m->home_obj);
    break;
  default:
    break;
  }
}

// Settles every message of inbox i on shard sh: the number settled.
static int settle_inbox(uint32_t i, shard_vm* sh) {
  if (!inbox_ready[i].load(std::memory_order_acquire)) return 0;
  inbox_msg* m = inbox_take(&ks_inboxes[i]);
  int n = 0;
  while (m) {
    inbox_msg* nx = m->next;
    if (sh) settle(sh, m);
    else if ((m->payload && m->type != MSG_CALL_REPLY && !m->plain) || m->home_obj) KS_COUNT_LOST();
    msg_give(sh, m);
    m = nx;
    n++;
  }
  return n;
}

// Joins worker i. A worker blocked in a system call that its wake
// descriptor cannot end (the open of a FIFO) is interrupted, and again as
// long as it has not ended, since the first signal may come just before
// the call.
static void join_worker(uint32_t i) {
  enum { KICK_EVERY_MS = 100 };
  ks_stop_kick(i);
  for (;;) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_nsec += KICK_EVERY_MS * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000L;
    }
    int rc = pthread_timedjoin_np(eng_threads[i], nullptr, &ts);
    if (rc != ETIMEDOUT) return;
    ks_stop_kick(i);
  }
}

// The shard of index i when it has a runtime, else null.
static shard_vm* live_shard(uint32_t i) { return ks_shards[i].module ? &ks_shards[i] : nullptr; }

void ks_engine_stop(void) {
  if (eng_count < 2) return;
  eng_shutdown.store(1, std::memory_order_release);
  for (uint32_t i = 1; i < eng_count; i++) {
    // The inbox's copy: a worker rewrites its own record while it sets up.
    int fd = inbox_ready[i].load(std::memory_order_acquire) ? ks_inboxes[i].fd.load(std::memory_order_acquire) : -1;
    if (fd >= 0) {
      uint64_t one = 1;
      ssize_t r = write(fd, &one, sizeof one);
      (void)r;
    }
  }
  // A worker not started yet never starts now (its messages are settled
  // below); one being started is joined once it runs.
  for (uint32_t i = 1; i < eng_count; i++) {
    int st = WORKER_IDLE;
    if (eng_state[i].compare_exchange_strong(st, WORKER_NONE, std::memory_order_acq_rel)) continue;
    while (st == WORKER_STARTING) {
      sched_yield();
      st = eng_state[i].load(std::memory_order_acquire);
    }
    if (st == WORKER_RUNNING) join_worker(i);
    eng_state[i].store(WORKER_NONE, std::memory_order_release);
  }
  // Every shard lets go of its actors while every arena still exists: an
  // actor's instance and messages may live in another shard's arena (an
  // actor spawned by an actor), and go home through the inboxes, which are
  // settled until none has anything left. Only then is any arena freed.
  for (uint32_t i = 0; i < eng_count; i++) {
    shard_vm* sh = live_shard(i);
    if (!sh) continue;
    ks_tls_set(sh);
    fib_reap_all(sh);
    ks_actors_release(sh);
  }
  for (int moved = 1; moved;) {
    moved = 0;
    for (uint32_t i = 0; i < eng_count; i++) {
      // A worker that never set up (it stopped before its first message
      // was read) still has messages: shard 0 settles them, and what they
      // hold of another shard's arena goes home through the free hook.
      shard_vm* sh = live_shard(i);
      shard_vm* act = sh ? sh : &ks_shards[0];
      ks_tls_set(act);
      moved |= settle_inbox(i, act) != 0;
      ks_gc_drain(&act->rt);
    }
  }
  eng_teardown.store(1, std::memory_order_release);
  for (uint32_t i = 0; i < eng_count; i++) {
    settle_inbox(i, nullptr);
    if (inbox_ready[i].load(std::memory_order_acquire)) ks_inboxes[i].fd.store(-1, std::memory_order_release);
  }
  for (uint32_t i = 1; i < eng_count; i++) {
    shard_vm* sh = &ks_shards[i];
    ks_stop_set_wake_fd(i, -1);
    if (sh->wake_fd >= 0) {
      ks_fd_release(sh->wake_fd);
      close(sh->wake_fd);
    }
    sh->wake_fd = -1;
    if (sh->module) {
      ks_tls_set(sh);
      ks_vm_destroy(sh);
      sh->module = nullptr;
    }
  }
  ks_tls_set(&ks_shards[0]);
  msg_pools_free();
  // Shard 0's thread may use every processor it started with again.
  if (shard0_avoided && eng_have_cpus) pthread_setaffinity_np(pthread_self(), sizeof eng_start_cpus, &eng_start_cpus);
  shard0_avoided = 0;
  eng_pinned.store(0, std::memory_order_relaxed);
  eng_count = 1;
}
