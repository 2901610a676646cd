// stop.cpp — The stop flag and its signal handler.
#include "stop.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "config.h"

// Written by the handler (any thread that takes the signal) and
// ks_stop_request; read by every shard at each wait pass.
static std::atomic<int> stop_flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free flag");
// Wake descriptors of the shards, -1 when none; read by the handler.
static std::atomic<int> wake_fds[KS_MAX_SHARDS] = {};
static std::atomic<int> wake_fds_ready{0};
static std::atomic<int> stop_installed{0};
static std::atomic<int> kick_installed{0};
// Worker threads: threads[i] is valid while thread_set[i] is 1. Written by
// the main thread only (engine start and stop), read by the handler (which
// runs on the main thread, so never beside a join). ks_stop_request may run
// on a worker: it holds threads_mu while it signals, and forgetting a thread
// takes it too, so no thread is signalled once its join may have begun.
static pthread_t threads[KS_MAX_SHARDS];
static std::atomic<int> thread_set[KS_MAX_SHARDS] = {};
static pthread_mutex_t threads_mu = PTHREAD_MUTEX_INITIALIZER;

static void init_fds() {
  if (wake_fds_ready.load(std::memory_order_acquire)) return;
  for (auto& f : wake_fds) f.store(-1, std::memory_order_relaxed);
  wake_fds_ready.store(1, std::memory_order_release);
}

int ks_sys_stop_pending(void) { return stop_flag.load(std::memory_order_acquire); }

static void wake_all() {
  if (!wake_fds_ready.load(std::memory_order_acquire)) return;
  uint64_t one = 1;
  for (auto& f : wake_fds) {
    int fd = f.load(std::memory_order_acquire);
    if (fd >= 0) {
      ssize_t r = write(fd, &one, sizeof one);
      (void)r;
    }
  }
}

static void kick_all() {
  for (uint32_t i = 0; i < KS_MAX_SHARDS; i++) ks_stop_kick(i);
}

static void on_stop(int sig) {
  (void)sig;
  int saved = errno;
  stop_flag.store(1, std::memory_order_release);
  wake_all();
  kick_all();
  errno = saved;
}

static void on_kick(int sig) { (void)sig; }

void ks_stop_install(void) {
  if (stop_installed.exchange(1)) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void ks_stop_request(void) {
  stop_flag.store(1, std::memory_order_release);
  wake_all();
  pthread_mutex_lock(&threads_mu);
  kick_all();
  pthread_mutex_unlock(&threads_mu);
}

void ks_stop_install_kick(void) {
  if (kick_installed.exchange(1)) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_kick;  // no SA_RESTART: the blocked call returns EINTR
  sigemptyset(&sa.sa_mask);
  sigaction(SIGURG, &sa, nullptr);
}

void ks_stop_set_thread(uint32_t shard, pthread_t t) {
  threads[shard % KS_MAX_SHARDS] = t;
  thread_set[shard % KS_MAX_SHARDS].store(1, std::memory_order_release);
}

void ks_stop_clear_thread(uint32_t shard) {
  pthread_mutex_lock(&threads_mu);
  thread_set[shard % KS_MAX_SHARDS].store(0, std::memory_order_release);
  pthread_mutex_unlock(&threads_mu);
}

void ks_stop_kick(uint32_t shard) {
  uint32_t i = shard % KS_MAX_SHARDS;
  if (kick_installed.load(std::memory_order_acquire) && thread_set[i].load(std::memory_order_acquire))
    pthread_kill(threads[i], SIGURG);
}

void ks_stop_set_wake_fd(uint32_t shard, int fd) {
  init_fds();
  wake_fds[shard % KS_MAX_SHARDS].store(fd, std::memory_order_release);
}

void ks_stop_block_signals(void) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void ks_stop_reset(void) { stop_flag.store(0, std::memory_order_release); }
