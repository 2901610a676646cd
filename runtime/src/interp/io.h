// io.h — The I/O plane of one shard: the one place a shard blocks when it has
// nothing to run. It parks fibers on descriptors, deadlines and messages and
// wakes them when the descriptor is ready, the deadline passes, or another
// shard (or a signal) writes the shard's wake descriptor.
//
// Two back ends behind one interface: io_uring through raw system calls
// (one POLL_ADD per waiting fiber, so two fibers on one descriptor are both
// woken, and a TIMEOUT for deadlines) and epoll (the union of the interests
// per descriptor, one-shot, re-armed for the fibers still waiting). KS_IO
// picks: "epoll", "uring" (no fallback), anything else io_uring falling back
// to epoll. Touched only by the shard's own thread.
//
// Parking protocol for a builtin: set fb->wait_fd (a descriptor, WAIT_TIMER
// or WAIT_MESSAGE), wait_events (KS_IO_READABLE / KS_IO_WRITABLE),
// deadline_ms (ks_deadline_after(ms), or 0) and resume_next (1: continue after
// the BUILTIN; 0: run it again when woken), then return BUILTIN_PARK. The
// interpreter arms the wait and switches to the next fiber.
#pragma once
#include <stdint.h>

#include "config.h"
#include "vm.h"

enum { KS_IO_URING = 0, KS_IO_EPOLL = 1 };

// Milliseconds of the real-time clock (seconds * 1000 + ns / 10^6).
int64_t ks_now_ms(void);
// The deadline ms milliseconds from now (ms >= 0), saturated at INT64_MAX:
// a wait too long for the clock's range lasts until something else ends it.
int64_t ks_deadline_after(int64_t ms);

// Sets up the back end the mode asks for: 0, or -1.
int ks_io_init(shard_vm* sh, int mode);
void ks_io_destroy(shard_vm* sh);
// Parks fb (it becomes FIBER_PARKED on the parked list) and registers its
// wait: 0, or -1 with fb off the parked list again.
int ks_io_arm(shard_vm* sh, fiber* fb);
// Blocks until something happens: 1 the wake descriptor was written (the
// inbox may hold messages; fibers may have been woken too), 0 fibers were
// woken, -2 a stop was requested, -1 the back end failed.
int ks_io_wait(shard_vm* sh);
// One pass over the plane that does not block: the fibers whose descriptors
// are ready or whose deadlines have passed join the run queue (and the wake
// descriptor is read: the caller then drains the inbox).
void ks_io_poll(shard_vm* sh);
// Called at every fiber switch (weight 1) and quantum expiry (weight
// KS_IO_POLL_QUANTUM): a shard whose run queue never empties would otherwise
// never look at its plane, and its sleepers and sockets would wait for as
// long as the busy fibers run. Polls once the weights since the last look
// reach KS_IO_POLL_SWITCHES while fibers are parked; a wait also counts as
// a look.
enum { KS_IO_POLL_SWITCHES = 256, KS_IO_POLL_QUANTUM = 32 };
static inline void ks_io_tick(shard_vm* sh, uint32_t weight) {
  if (sh->parked_count && (sh->io.poll_tick += weight) >= KS_IO_POLL_SWITCHES) ks_io_poll(sh);
}
// A parked fiber leaves the parked list for the run queue's tail; anything
// else: nothing. Cancels nothing in the kernel (a stale completion for a
// fiber that is not parked is ignored).
void ks_io_unpark(shard_vm* sh, fiber* fb);
// Descriptor fd was closed by the program at close generation gen (fds.h;
// 0: an untracked number): every fiber of sh parked on it under an older
// generation (every one, for gen 0) gives up its registration and becomes
// runnable with fd_closed set, so its builtin fails instead of waiting on
// whatever later takes the number. A fiber that parked on the number since
// (on the next connection) waits on.
void ks_io_fd_closing(shard_vm* sh, int fd, uint32_t gen);
// Forgets fb's registrations and takes it off the parked list without making
// it runnable (a fiber reaped while parked).
void ks_io_forget(shard_vm* sh, fiber* fb);
