// io.cpp — The I/O plane: parking, the epoll and io_uring back ends, waking.
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <linux/io_uring.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "fds.h"
#include "stop.h"

// io_uring user data: the low three bits say what completed (0 a fiber's
// poll: a fiber record is 8-aligned; 0 alone and 3 are ignored). The shard
// timer carries its generation above them.
enum { UD_IGNORE = 0, UD_WAKE = 1, UD_TIMER = 2, UD_REMOVE = 3, UD_KIND = 7 };
enum { URING_ENTRIES = 64, URING_CQ_ENTRIES = 4096, EPOLL_BATCH = 16 };

// A fiber's poll is tagged with the low 16 bits of its wait generation in
// the top 16 bits of the user data (user-space addresses fit in 48 bits on
// x86-64 and arm64), so a completion left from an earlier wait of the record
// is recognised and ignored.
static const uint64_t UD_PTR_MASK = ((uint64_t)1 << 48) - 1;

static uint64_t fiber_ud(const fiber* fb) {
  return (uint64_t)(uintptr_t)fb | ((uint64_t)(fb->wait_gen & 0xffff) << 48);
}

// Nanoseconds of the real-time clock.
static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t ks_now_ms(void) { return now_ns() / 1000000; }

int64_t ks_deadline_after(int64_t ms) {
  int64_t now = ks_now_ms();
  return ms > INT64_MAX - now ? INT64_MAX : now + ms;
}

// Nanoseconds from now_ns until the start of the millisecond after dl_ms,
// at most as long as the epoll back end waits at once (INT32_MAX ms): a
// timeout that ends before a far deadline only makes the wait look again.
static int64_t ns_until_after(int64_t dl_ms, int64_t now_ns) {
  const int64_t most = (int64_t)INT32_MAX * 1000000;
  int64_t now_ms = now_ns / 1000000;
  if (dl_ms - now_ms >= INT32_MAX) return most;
  return (dl_ms + 1) * 1000000 - now_ns;
}

// ---- the parked list ----

static void parked_link(shard_vm* sh, fiber* fb) {
  fb->state = FIBER_PARKED;
  fb->parked_prev = nullptr;
  fb->parked_next = sh->parked_head;
  if (sh->parked_head) sh->parked_head->parked_prev = fb;
  sh->parked_head = fb;
  sh->parked_count++;
}

// Leaves the parked list and, when armed, the deadline heap.
static void parked_unlink(shard_vm* sh, fiber* fb) {
  ks_timer_cancel(&sh->io.timers, &fb->timer);
  if (fb->parked_prev) fb->parked_prev->parked_next = fb->parked_next;
  else sh->parked_head = fb->parked_next;
  if (fb->parked_next) fb->parked_next->parked_prev = fb->parked_prev;
  fb->parked_next = fb->parked_prev = nullptr;
  sh->parked_count--;
}

static void make_runnable(shard_vm* sh, fiber* fb) {
  parked_unlink(sh, fb);
  fb->state = FIBER_RUNNABLE;
  fb->next = nullptr;
  if (sh->run_tail) sh->run_tail->next = fb;
  else sh->run_head = fb;
  sh->run_tail = fb;
}

// Reads (and so resets) the wake descriptor's counter.
static void drain_wake(int fd) {
  uint64_t v;
  if (fd >= 0) {
    ssize_t r = read(fd, &v, sizeof v);
    (void)r;
  }
}

static fiber* timer_fiber(ks_timer* t) { return (fiber*)((char*)t - offsetof(fiber, timer)); }

// The earliest deadline of a parked fiber, or INT64_MAX when none.
static int64_t earliest_deadline(const shard_vm* sh) {
  const ks_timer* t = ks_timer_first(&sh->io.timers);
  return t ? t->deadline_ms : INT64_MAX;
}

// A wait has a deadline: a timer wait, or a descriptor wait with one.
static int has_deadline(const fiber* fb) {
  return fb->wait_fd == WAIT_TIMER || (fb->wait_fd >= 0 && fb->deadline_ms > 0);
}

static void drop_fd_wait(shard_vm* sh, fiber* fb);

// A deadline has passed once the clock shows a later millisecond: a
// deadline is a truncated now plus the wait, so a fiber then has waited at
// least as long as it asked. The milliseconds to wait from now until dl
// has passed (0: it has).
static int64_t until_passed(int64_t dl, int64_t now) {
  if (dl < now) return 0;
  return dl - now < INT64_MAX ? dl - now + 1 : INT64_MAX;
}

// Makes every parked fiber whose deadline has passed runnable (a descriptor
// wait gives up its descriptor first), in deadline order.
static void expire_due(shard_vm* sh, int64_t now, int* woke) {
  while (ks_timer* t = ks_timer_expire(&sh->io.timers, now - 1)) {
    fiber* f = timer_fiber(t);
    if (f->wait_fd >= 0) drop_fd_wait(sh, f);
    make_runnable(sh, f);
    *woke = 1;
  }
}

// ---- epoll ----

// The slot of descriptor fd, grown on demand; null when it cannot grow.
static io_fd_slot* fd_slot(io_plane* io, int fd) {
  if ((uint32_t)fd >= io->fd_cap) {
    uint32_t cap = io->fd_cap ? io->fd_cap : 64;
    while (cap <= (uint32_t)fd) cap *= 2;
    io_fd_slot* n = (io_fd_slot*)realloc(io->fds, (size_t)cap * sizeof *n);
    if (!n) return nullptr;
    memset(n + io->fd_cap, 0, (size_t)(cap - io->fd_cap) * sizeof *n);
    io->fds = n;
    io->fd_cap = cap;
  }
  return &io->fds[fd];
}

// Registers the union of the interests of the fibers parked on fd (one-shot).
// When none is left: with fired (the one-shot registration has just
// reported, so the kernel keeps it disarmed) it stays, and the next arm
// modifies it instead of adding it again (one system call instead of two);
// otherwise fd is removed. 0, or -1.
static int epoll_sync(io_plane* io, int fd, int fired) {
  io_fd_slot* s = &io->fds[fd];
  uint32_t want = 0;
  for (fiber* f = s->head; f; f = f->fd_next) want |= f->wait_events;
  if (!want && fired) return 0;
  if (!want) {
    if (s->registered) epoll_ctl(io->fd, EPOLL_CTL_DEL, fd, nullptr);
    s->registered = 0;
    return 0;
  }
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = want | EPOLLONESHOT;
  ev.data.u64 = (uint64_t)fd + 1;  // 0 is the wake descriptor
  int rc = epoll_ctl(io->fd, s->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  // The registration may be stale (the descriptor was closed and its number
  // reused) or present while we thought it gone: try the other operation.
  if (rc != 0 && errno == ENOENT) rc = epoll_ctl(io->fd, EPOLL_CTL_ADD, fd, &ev);
  else if (rc != 0 && errno == EEXIST) rc = epoll_ctl(io->fd, EPOLL_CTL_MOD, fd, &ev);
  if (rc != 0) {
    s->registered = 0;
    return -1;
  }
  s->registered = want;
  return 0;
}

static void fd_unlink(io_plane* io, fiber* fb) {
  if (fb->wait_fd < 0 || (uint32_t)fb->wait_fd >= io->fd_cap) return;
  fiber** link = &io->fds[fb->wait_fd].head;
  while (*link && *link != fb) link = &(*link)->fd_next;
  if (*link) *link = fb->fd_next;
  fb->fd_next = nullptr;
}

static int epoll_arm(shard_vm* sh, fiber* fb) {
  io_plane* io = &sh->io;
  io_fd_slot* s = fd_slot(io, fb->wait_fd);
  if (!s) return -1;
  fb->fd_next = s->head;
  s->head = fb;
  if (epoll_sync(io, fb->wait_fd, 0) != 0) {
    fd_unlink(io, fb);
    return -1;
  }
  return 0;
}

// One pass; block 0: only what is ready now.
static int epoll_wait_pass(shard_vm* sh, int block, int* signalled, int* woke) {
  io_plane* io = &sh->io;
  if (!io->wake_armed && sh->wake_fd >= 0) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(io->fd, EPOLL_CTL_ADD, sh->wake_fd, &ev) == 0 || errno == EEXIST) io->wake_armed = 1;
  }
  int64_t dl = earliest_deadline(sh);
  int timeout = block ? -1 : 0;
  if (block && dl != INT64_MAX) {
    int64_t left = until_passed(dl, ks_now_ms());
    timeout = left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : (int)left;
  }
  struct epoll_event evs[EPOLL_BATCH];
  int n = epoll_wait(io->fd, evs, EPOLL_BATCH, timeout);
  if (n < 0) {
    if (errno == EINTR) return 0;
    return -1;
  }
  for (int i = 0; i < n; i++) {
    if (evs[i].data.u64 == 0) {
      drain_wake(sh->wake_fd);
      *signalled = 1;
      continue;
    }
    int fd = (int)(evs[i].data.u64 - 1);
    if ((uint32_t)fd >= io->fd_cap) continue;
    io_fd_slot* s = &io->fds[fd];
    uint32_t got = evs[i].events;
    int all = (got & (EPOLLERR | EPOLLHUP)) != 0;
    fiber** link = &s->head;
    while (*link) {
      fiber* f = *link;
      if (all || (f->wait_events & got)) {
        *link = f->fd_next;
        f->fd_next = nullptr;
        if (f->state == FIBER_PARKED) {
          make_runnable(sh, f);
          *woke = 1;
        }
      } else {
        link = &f->fd_next;
      }
    }
    // The one-shot registration fired: re-arm for the fibers still waiting.
    s->registered = s->registered ? s->registered : 1;
    if (epoll_sync(io, fd, 1) != 0) {
      // Cannot re-arm: wake the rest; their builtins try again.
      while (fiber* f = s->head) {
        s->head = f->fd_next;
        f->fd_next = nullptr;
        if (f->state == FIBER_PARKED) make_runnable(sh, f);
        *woke = 1;
      }
    }
  }
  expire_due(sh, ks_now_ms(), woke);
  return 0;
}

// ---- io_uring ----

static int sys_uring_setup(unsigned entries, struct io_uring_params* p) {
  return (int)syscall(__NR_io_uring_setup, entries, p);
}
static int sys_uring_enter(int fd, unsigned submit, unsigned min_complete, unsigned flags) {
  return (int)syscall(__NR_io_uring_enter, fd, submit, min_complete, flags, nullptr, 0);
}

static void uring_unmap(io_plane* io) {
  if (io->sqes) munmap(io->sqes, io->sqes_len);
  if (io->cq_map) munmap(io->cq_map, io->cq_len);
  if (io->sq_map) munmap(io->sq_map, io->sq_len);
  io->sqes = io->cq_map = io->sq_map = nullptr;
}

static int uring_init(io_plane* io) {
  struct io_uring_params p;
  // A completion ring larger than the default, so that a thousand polls
  // completing at once do not overflow it; kernels that refuse the size get
  // the default.
  memset(&p, 0, sizeof p);
  p.flags = IORING_SETUP_CQSIZE;
  p.cq_entries = URING_CQ_ENTRIES;
  int fd = sys_uring_setup(URING_ENTRIES, &p);
  if (fd < 0) {
    memset(&p, 0, sizeof p);
    fd = sys_uring_setup(URING_ENTRIES, &p);
  }
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  io->sq_len = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
  io->cq_len = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  io->sqes_len = p.sq_entries * sizeof(struct io_uring_sqe);
  void* sq = mmap(nullptr, io->sq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  void* cq = sq == MAP_FAILED ? MAP_FAILED
                              : mmap(nullptr, io->cq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                                     IORING_OFF_CQ_RING);
  void* sqes = cq == MAP_FAILED ? MAP_FAILED
                                : mmap(nullptr, io->sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                                       fd, IORING_OFF_SQES);
  io->sq_map = sq == MAP_FAILED ? nullptr : sq;
  io->cq_map = cq == MAP_FAILED ? nullptr : cq;
  io->sqes = sqes == MAP_FAILED ? nullptr : sqes;
  if (!io->sqes) {
    uring_unmap(io);
    close(fd);
    return -1;
  }
  uint8_t* s8 = (uint8_t*)sq;
  uint8_t* c8 = (uint8_t*)cq;
  io->sq_head = (uint32_t*)(s8 + p.sq_off.head);
  io->sq_tail = (uint32_t*)(s8 + p.sq_off.tail);
  io->sq_mask = (uint32_t*)(s8 + p.sq_off.ring_mask);
  io->sq_array = (uint32_t*)(s8 + p.sq_off.array);
  io->cq_head = (uint32_t*)(c8 + p.cq_off.head);
  io->cq_tail = (uint32_t*)(c8 + p.cq_off.tail);
  io->cq_mask = (uint32_t*)(c8 + p.cq_off.ring_mask);
  io->cqes = c8 + p.cq_off.cqes;
  io->sq_entries = p.sq_entries;
  io->fd = fd;
  io->kind = KS_IO_URING;
  return 0;
}

// Entries written to the submission ring that the kernel has not taken yet.
static uint32_t uring_queued(const io_plane* io) {
  return *io->sq_tail - __atomic_load_n(io->sq_head, __ATOMIC_ACQUIRE);
}

// Hands the queued entries to the kernel and, with wait, waits for at least
// one completion: io_uring_enter's result (-1 with errno).
static int uring_enter(io_plane* io, int wait) {
  return sys_uring_enter(io->fd, uring_queued(io), wait ? 1 : 0, wait ? IORING_ENTER_GETEVENTS : 0);
}

// Queues one entry: the next wait pass submits it together with its wait
// for completions (one system call for every entry of the pass), or at once
// when the ring is full. 0, or -1 when the ring is full and the kernel
// takes nothing.
static int uring_submit(io_plane* io, const struct io_uring_sqe* e) {
  if (uring_queued(io) >= io->sq_entries) {
    int r;
    do {
      r = uring_enter(io, 0);
    } while (r < 0 && errno == EINTR);
    if (uring_queued(io) >= io->sq_entries) return -1;
  }
  uint32_t tail = *io->sq_tail;
  uint32_t idx = tail & *io->sq_mask;
  memcpy((struct io_uring_sqe*)io->sqes + idx, e, sizeof *e);
  io->sq_array[idx] = idx;
  __atomic_store_n(io->sq_tail, tail + 1, __ATOMIC_RELEASE);
  return 0;
}

static int uring_poll(io_plane* io, int fd, uint32_t events, uint64_t ud) {
  struct io_uring_sqe e;
  memset(&e, 0, sizeof e);
  e.opcode = IORING_OP_POLL_ADD;
  e.fd = fd;
  e.poll32_events = events;
  e.user_data = ud;
  return uring_submit(io, &e);
}

// A pure timeout (count 0: other completions do not end it) of ns from now.
static int uring_timeout(io_plane* io, ks_timespec* ts, int64_t ns, uint64_t ud) {
  if (ns < 0) ns = 0;
  ts->tv_sec = ns / 1000000000;
  ts->tv_nsec = ns % 1000000000;
  struct io_uring_sqe e;
  memset(&e, 0, sizeof e);
  e.opcode = IORING_OP_TIMEOUT;
  e.fd = -1;
  e.addr = (uint64_t)(uintptr_t)ts;
  e.len = 1;
  e.off = 0;
  e.user_data = ud;
  return uring_submit(io, &e);
}

// Cancels the poll of fb's current wait (its completion, and the removal's,
// are then ignored).
static void uring_poll_remove(io_plane* io, const fiber* fb) {
  struct io_uring_sqe e;
  memset(&e, 0, sizeof e);
  e.opcode = IORING_OP_POLL_REMOVE;
  e.fd = -1;
  e.addr = fiber_ud(fb);
  e.user_data = UD_REMOVE;
  uring_submit(io, &e);
}

static int uring_wait_pass(shard_vm* sh, int may_block, int* signalled, int* woke) {
  io_plane* io = &sh->io;
  if (!io->wake_armed && sh->wake_fd >= 0 && uring_poll(io, sh->wake_fd, KS_IO_READABLE, UD_WAKE) == 0)
    io->wake_armed = 1;
  // One shard TIMEOUT for the earliest deadline of every kind of wait; a
  // deadline that has already passed is not waited for at all.
  int64_t dl = earliest_deadline(sh);
  int64_t ns = now_ns();
  int64_t now = ns / 1000000;
  int block = may_block && until_passed(dl, now) > 0;
  if (dl != INT64_MAX && block && (!io->timer_armed || dl < io->armed_deadline)) {
    uint32_t gen = io->timer_gen + 1;
    // To the start of the millisecond after dl, not a whole number of
    // milliseconds from now.
    if (uring_timeout(io, &io->timer_ts, ns_until_after(dl, ns), UD_TIMER | ((uint64_t)gen << 3)) == 0) {
      io->timer_gen = gen;
      io->timer_armed = 1;
      io->armed_deadline = dl;
    }
  }
  uint32_t head = *io->cq_head;
  int wait = block && head == __atomic_load_n(io->cq_tail, __ATOMIC_ACQUIRE);
  if (wait || uring_queued(io)) {
    int r = uring_enter(io, wait);
    // EBUSY / EAGAIN: the kernel holds completions the ring had no room
    // for; taking the ring's completions below makes room.
    if (r < 0 && errno != EBUSY && errno != EAGAIN) {
      if (errno == EINTR) return 0;
      return -1;
    }
  }
  uint32_t tail = __atomic_load_n(io->cq_tail, __ATOMIC_ACQUIRE);
  for (; head != tail; head++) {
    const struct io_uring_cqe* c = (const struct io_uring_cqe*)io->cqes + (head & *io->cq_mask);
    uint64_t ud = c->user_data;
    switch (ud & UD_KIND) {
    case UD_WAKE:
      io->wake_armed = 0;
      drain_wake(sh->wake_fd);
      *signalled = 1;
      break;
    case UD_TIMER:
      // An older TIMEOUT (superseded by an earlier deadline) is ignored.
      if ((uint32_t)(ud >> 3) == io->timer_gen) io->timer_armed = 0;
      break;
    case UD_IGNORE: {
      fiber* f = (fiber*)(uintptr_t)(ud & UD_PTR_MASK);
      if (!f || f->state != FIBER_PARKED || f->wait_fd < 0 || ud != fiber_ud(f)) break;
      make_runnable(sh, f);
      *woke = 1;
      break;
    }
    default:
      break;
    }
  }
  __atomic_store_n(io->cq_head, head, __ATOMIC_RELEASE);
  expire_due(sh, ks_now_ms(), woke);
  return 0;
}

// ---- the interface ----

// The plane's descriptor is the VM's own, out of the net built-ins' reach;
// a full table undoes the set-up.
static int hold_plane(shard_vm* sh) {
  if (ks_fd_hold(sh->io.fd) == 0) return 0;
  ks_io_destroy(sh);
  return -1;
}

int ks_io_init(shard_vm* sh, int mode) {
  io_plane* io = &sh->io;
  memset(io, 0, sizeof *io);
  io->fd = -1;
  ks_timer_heap_init(&io->timers);
  if (mode != KS_IO_MODE_EPOLL) {
    if (uring_init(io) == 0) return hold_plane(sh);
    if (mode == KS_IO_MODE_URING) return -1;
  }
  io->fd = epoll_create1(EPOLL_CLOEXEC);
  if (io->fd < 0) return -1;
  io->kind = KS_IO_EPOLL;
  return hold_plane(sh);
}

void ks_io_destroy(shard_vm* sh) {
  io_plane* io = &sh->io;
  if (io->kind == KS_IO_URING) uring_unmap(io);
  if (io->fd >= 0) {
    ks_fd_release(io->fd);
    close(io->fd);
  }
  free(io->fds);
  ks_timer_heap_destroy(&io->timers);
  memset(io, 0, sizeof *io);
  io->fd = -1;
}

// Gives up the descriptor registration of fb's wait (fb still parked).
static void drop_fd_wait(shard_vm* sh, fiber* fb) {
  io_plane* io = &sh->io;
  if (io->kind == KS_IO_URING) {
    uring_poll_remove(io, fb);
    return;
  }
  fd_unlink(io, fb);
  if ((uint32_t)fb->wait_fd < io->fd_cap) epoll_sync(io, fb->wait_fd, 0);
}

int ks_io_arm(shard_vm* sh, fiber* fb) {
  parked_link(sh, fb);
  fb->wait_gen++;
  if (fb->wait_fd == WAIT_MESSAGE) return 0;
  io_plane* io = &sh->io;
  int rc = io->fd < 0 ? -1 : 0;
  if (rc == 0 && has_deadline(fb)) rc = ks_timer_add(&io->timers, &fb->timer, fb->deadline_ms);
  if (rc == 0 && fb->wait_fd >= 0)
    rc = io->kind == KS_IO_URING ? uring_poll(io, fb->wait_fd, fb->wait_events, fiber_ud(fb)) : epoll_arm(sh, fb);
  if (rc != 0) {
    parked_unlink(sh, fb);
    fb->state = FIBER_RUNNABLE;
    fb->fd_parked = 0;  // the builtin traps here and is not run again
    return -1;
  }
  return 0;
}

static int wait_pass(shard_vm* sh, int block, int* signalled, int* woke) {
  sh->io.poll_tick = 0;
  return sh->io.kind == KS_IO_URING ? uring_wait_pass(sh, block, signalled, woke)
                                    : epoll_wait_pass(sh, block, signalled, woke);
}

void ks_io_poll(shard_vm* sh) {
  int signalled = 0, woke = 0;
  if (sh->io.fd >= 0) wait_pass(sh, 0, &signalled, &woke);
}

int ks_io_wait(shard_vm* sh) {
  if (sh->io.fd < 0) return -1;
  for (;;) {
    if (ks_sys_stop_pending()) return -2;
    int signalled = 0, woke = 0;
    int rc = wait_pass(sh, 1, &signalled, &woke);
    if (rc < 0) return -1;
    if (signalled) return 1;
    if (woke) return 0;
  }
}

void ks_io_unpark(shard_vm* sh, fiber* fb) {
  if (fb->state != FIBER_PARKED) return;
  if (fb->wait_fd >= 0) drop_fd_wait(sh, fb);
  make_runnable(sh, fb);
}

void ks_io_fd_closing(shard_vm* sh, int fd, uint32_t gen) {
  fiber* f = sh->parked_head;
  while (f) {
    fiber* next = f->parked_next;
    if (f->wait_fd == fd && (gen == 0 || (int32_t)(f->close_gen - gen) < 0)) {
      f->fd_closed = 1;
      ks_io_unpark(sh, f);
    }
    f = next;
  }
}

void ks_io_forget(shard_vm* sh, fiber* fb) {
  if (fb->state != FIBER_PARKED) return;
  if (fb->wait_fd >= 0) drop_fd_wait(sh, fb);
  parked_unlink(sh, fb);
  fb->state = FIBER_RUNNABLE;
}
