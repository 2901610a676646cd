// fds.cpp — The table of the VM's own descriptors (see fds.h).
#include "fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace {
// Room for every shard's wake-up and I/O plane and the log's descriptors.
constexpr int SLOTS = 256;
std::atomic<int> slots[SLOTS];
std::atomic<int> used{0};

// Indexed by descriptor number; zero until first used, so the pages of the
// numbers a program never reaches are never touched.
struct fd_track {
  std::atomic<uint64_t> waiters;  // bit s: shard s parked a fiber here since the last close
  std::atomic<uint32_t> gen;      // closes so far
};
fd_track tracked[KS_FD_TRACKED];
}  // namespace

int ks_fd_hold(int fd) {
  if (fd < 0) return 0;
  for (int i = 0; i < SLOTS; i++) {
    int free_slot = 0;
    if (slots[i].compare_exchange_strong(free_slot, fd + 1, std::memory_order_acq_rel)) {
      int u = used.load(std::memory_order_relaxed);
      while (u < i + 1 && !used.compare_exchange_weak(u, i + 1, std::memory_order_acq_rel)) {
      }
      return 0;
    }
  }
  return -1;
}

void ks_fd_release(int fd) {
  if (fd < 0) return;
  int n = used.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) {
    int want = fd + 1;
    if (slots[i].compare_exchange_strong(want, 0, std::memory_order_acq_rel)) return;
  }
}

int ks_fd_is_held(int fd) {
  if (fd < 0) return 0;
  int n = used.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++)
    if (slots[i].load(std::memory_order_acquire) == fd + 1) return 1;
  return 0;
}

int ks_fd_stand_in(int fd) {
  int got = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY);
  if (got < 0 || got == fd) return got < 0 ? -1 : 0;
  // dup2 closes fd and takes its number in one step, so no other thread's
  // open can get it in between.
  int rc = dup2(got, fd);
  close(got);
  return rc < 0 ? -1 : 0;
}

uint32_t ks_fd_close_gen(int fd) {
  if (fd < 0 || fd >= KS_FD_TRACKED) return 0;
  return tracked[fd].gen.load();
}

uint32_t ks_fd_note_waiter(int fd, uint32_t shard) {
  if (fd < 0 || fd >= KS_FD_TRACKED) return 0;
  uint64_t bit = (uint64_t)1 << (shard % 64);
  if (!(tracked[fd].waiters.load() & bit)) tracked[fd].waiters.fetch_or(bit);
  return tracked[fd].gen.load();
}

uint64_t ks_fd_closing(int fd, uint32_t* gen) {
  if (fd < 0 || fd >= KS_FD_TRACKED) {
    *gen = 0;
    return 0;
  }
  // 0 stands for an untracked number (ks_io_fd_closing): a wrap skips it.
  uint32_t g = tracked[fd].gen.fetch_add(1) + 1;
  if (g == 0) g = tracked[fd].gen.fetch_add(1) + 1;
  *gen = g;
  return tracked[fd].waiters.exchange(0);
}
