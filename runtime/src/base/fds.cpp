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
