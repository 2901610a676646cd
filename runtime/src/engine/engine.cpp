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
#include <unistd.h>

#include <atomic>

#include "actor.h"
#include "config.h"
#include "gc.h"
#include "io.h"
#include "stop.h"
#include "vm_int.h"

shard_vm ks_shards[KS_MAX_SHARDS];
ks_db_exec_fn ks_engine_db_exec = nullptr;
ks_db_flush_fn ks_engine_db_flush = nullptr;

// One inbox per shard index. The mutex guards head and tail; head is also
// stored and loaded atomically, so the owner can see an empty list without
// taking the lock (every fiber switch looks). fd is the shard's wake
// descriptor, -1 before it exists and after teardown.
struct inbox {
  pthread_mutex_t mu;
  inbox_msg* head;
  inbox_msg* tail;
  std::atomic<int> fd;
};
static inbox inboxes[KS_MAX_SHARDS];
// Set once when inbox i's mutex exists; never cleared.
static std::atomic<int> inbox_ready[KS_MAX_SHARDS];

// The engine. count, threads and the worker configuration are written by
// the main thread before workers start and after they are joined.
static uint32_t eng_count = 1;
static pthread_t eng_threads[KS_MAX_SHARDS];
static uint8_t eng_started[KS_MAX_SHARDS];
static std::atomic<int> eng_shutdown{0};  // workers end; read at every quantum expiry
static std::atomic<int> eng_teardown{0};  // ks_route_free sends nothing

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
  inbox* ib = &inboxes[i];
  if (!inbox_ready[i].load(std::memory_order_acquire)) {
    pthread_mutex_init(&ib->mu, nullptr);
    inbox_ready[i].store(1, std::memory_order_release);
  }
  pthread_mutex_lock(&ib->mu);
  __atomic_store_n(&ib->head, nullptr, __ATOMIC_RELEASE);
  ib->tail = nullptr;
  ib->fd.store(fd, std::memory_order_release);
  pthread_mutex_unlock(&ib->mu);
}

int ks_engine_primary_inbox(int fd) {
  inbox_setup(0, fd);
  return 0;
}

inbox_msg* ks_inbox_msg_new(uint32_t type) {
  inbox_msg* m = (inbox_msg*)ks_sys_calloc(1, sizeof *m);
  if (m) m->type = type;
  return m;
}

void ks_inbox_push(uint32_t shard, inbox_msg* m) {
  uint32_t i = shard % KS_MAX_SHARDS;
  inbox* ib = &inboxes[i];
  if (!inbox_ready[i].load(std::memory_order_acquire)) {
    free(m);  // no such shard: nobody could handle it
    return;
  }
  m->next = nullptr;
  pthread_mutex_lock(&ib->mu);
  int was_empty = ib->head == nullptr;
  if (ib->tail) ib->tail->next = m;
  else __atomic_store_n(&ib->head, m, __ATOMIC_RELEASE);
  ib->tail = m;
  int fd = ib->fd.load(std::memory_order_acquire);
  pthread_mutex_unlock(&ib->mu);
  // The receiver drains the whole list at once, so only the first message
  // of a batch needs to wake it.
  if (was_empty && fd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;
  }
}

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
  default:
    break;
  }
  return 0;
}

int ks_vm_adopt(shard_vm* sh) {
  uint32_t i = sh->index % KS_MAX_SHARDS;
  if (!inbox_ready[i].load(std::memory_order_acquire)) return 0;
  inbox* ib = &inboxes[i];
  if (!__atomic_load_n(&ib->head, __ATOMIC_ACQUIRE)) return 0;
  pthread_mutex_lock(&ib->mu);
  inbox_msg* m = ib->head;
  __atomic_store_n(&ib->head, nullptr, __ATOMIC_RELEASE);
  ib->tail = nullptr;
  pthread_mutex_unlock(&ib->mu);
  int n = 0, held = 0;
  while (m) {
    inbox_msg* nx = m->next;
    held |= handle(sh, m);
    free(m);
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
  if (!fb) return 2;
  sh->current = fb;
  sh->remaining = sh->quantum;
  trap_record tr;
  return vm_run(sh, nullptr, &tr);
}

static void* shard_main(void* arg) {
  shard_vm* sh = (shard_vm*)arg;
  ks_stop_block_signals();
  ks_tls_set(sh);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sh->index % KS_MAX_SHARDS, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // a failure is ignored
  while (!eng_shutdown.load(std::memory_order_acquire)) {
    ks_vm_adopt(sh);
    if (sh->run_head) {
      if (ks_vm_serve(sh) == 1) break;
      continue;
    }
    if (eng_shutdown.load(std::memory_order_acquire)) break;
    if (ks_io_wait(sh) == -2) {
      fib_reap_all(sh);
      break;
    }
  }
  fib_reap_all(sh);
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
    eng_started[i] = 0;
  }
  size_t heap = cfg->heap_mb << 20;
  for (uint32_t i = 1; i < n; i++) {
    shard_vm* sh = &ks_shards[i];
    // The runtime is set up here, not on the first message, so a shard that
    // cannot have one is a start-up failure instead of actors that never run.
    if (ks_vm_setup(sh, m, heap, cfg) != 0) {
      memset(sh, 0, sizeof *sh);
      sh->wake_fd = -1;
      ks_engine_stop();
      return -1;
    }
    sh->rt.shard = (uint16_t)i;
    sh->rt.free_hook = ks_route_free;
    sh->index = i;
    sh->is_primary = 0;
    sh->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (sh->wake_fd < 0) {
      ks_engine_stop();
      return -1;
    }
    inbox_setup(i, sh->wake_fd);
    if (pthread_create(&eng_threads[i], nullptr, shard_main, sh) != 0) {
      ks_engine_stop();
      return -1;
    }
    eng_started[i] = 1;
  }
  return 0;
}

void ks_engine_stop(void) {
  if (eng_count < 2) return;
  eng_shutdown.store(1, std::memory_order_release);
  for (uint32_t i = 1; i < eng_count; i++) {
    int fd = ks_shards[i].wake_fd;
    if (fd >= 0) {
      uint64_t one = 1;
      ssize_t r = write(fd, &one, sizeof one);
      (void)r;
    }
  }
  for (uint32_t i = 1; i < eng_count; i++) {
    if (eng_started[i]) pthread_join(eng_threads[i], nullptr);
    eng_started[i] = 0;
  }
  eng_teardown.store(1, std::memory_order_release);
  for (uint32_t i = 0; i < eng_count; i++) {
    if (!inbox_ready[i].load(std::memory_order_acquire)) continue;
    inbox* ib = &inboxes[i];
    pthread_mutex_lock(&ib->mu);
    inbox_msg* m = ib->head;
    __atomic_store_n(&ib->head, nullptr, __ATOMIC_RELEASE);
    ib->tail = nullptr;
    ib->fd.store(-1, std::memory_order_release);
    pthread_mutex_unlock(&ib->mu);
    while (m) {
      inbox_msg* nx = m->next;
      if (m->type == MSG_PLACE && m->actor) ks_actor_free_unplaced(m->actor);
      else if (m->payload) KS_COUNT_LOST();
      free(m);
      m = nx;
    }
  }
  for (uint32_t i = 1; i < eng_count; i++) {
    shard_vm* sh = &ks_shards[i];
    if (sh->wake_fd >= 0) close(sh->wake_fd);
    sh->wake_fd = -1;
    if (sh->module) {
      ks_tls_set(sh);
      ks_actors_release(sh);
      ks_gc_drain(&sh->rt);
      ks_vm_destroy(sh);
      sh->module = nullptr;
    }
  }
  ks_tls_set(&ks_shards[0]);
  eng_count = 1;
}
