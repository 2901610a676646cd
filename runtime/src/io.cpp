// io.cpp — The I/O plane: parking, the epoll and io_uring back ends, waking.
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "stop.h"

// io_uring user data that is not a fiber.
enum { UD_IGNORE = 0, UD_WAKE = 1, UD_TIMER = 2, UD_REMOVE = 3 };
// The ring is asked for 64 submission slots. An epoll pass takes up to 16 events; further ready
// descriptors are reported by the next pass.
enum { URING_ENTRIES = 64, EPOLL_BATCH = 16 };

// Wall-clock milliseconds, cut down rather than rounded: 5 s and 250999999 ns give 5250. Deadlines
// are compared with this clock, so setting the system time moves them.
int64_t ks_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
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

// Leaves fb->state alone: the caller must set it, or the record would still count as parked while
// off the list. The back link makes removal possible without a search.
static void parked_unlink(shard_vm* sh, fiber* fb) {
  if (fb->parked_prev) fb->parked_prev->parked_next = fb->parked_next;
  else sh->parked_head = fb->parked_next;
  if (fb->parked_next) fb->parked_next->parked_prev = fb->parked_prev;
  fb->parked_next = fb->parked_prev = nullptr;
  sh->parked_count--;
}

// fb must be on the parked list and, with epoll, already off its descriptor's list, because that
// list is not touched here. Appending at the tail runs fibers in the order they were woken.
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

// The earliest deadline that bounds a wait: timer waits (any deadline) and,
// when with_fd_deadlines, descriptor waits with a deadline above 0.
// INT64_MAX when there is none.
static int64_t earliest_deadline(const shard_vm* sh, int timers, int fd_deadlines) {
  // A timer wait counts whatever its deadline, even one already past, while a descriptor wait with
  // deadline 0 waits without limit and is passed over.
  int64_t best = INT64_MAX;
  for (const fiber* f = sh->parked_head; f; f = f->parked_next) {
    if (f->wait_fd == WAIT_TIMER && timers) {
      if (f->deadline_ms < best) best = f->deadline_ms;
    } else if (f->wait_fd >= 0 && f->deadline_ms > 0 && fd_deadlines) {
      if (f->deadline_ms < best) best = f->deadline_ms;
    }
  }
  return best;
}

// ---- epoll ----

// The slot of descriptor fd, grown on demand; null when it cannot grow.
static io_fd_slot* fd_slot(io_plane* io, int fd) {
  if ((uint32_t)fd >= io->fd_cap) {
    // Doubles until fd fits: from 64, descriptor 200 gives 128, then 256. Growth may move the
    // table, so a slot pointer must not be kept across this call.
    uint32_t cap = io->fd_cap ? io->fd_cap : 64;
    while (cap <= (uint32_t)fd) cap *= 2;
    io_fd_slot* n = (io_fd_slot*)realloc(io->fds, (size_t)cap * sizeof *n);
    if (!n) return nullptr;
    // Zeroed slots mean an empty fiber list and no registration, which epoll_sync relies on.
    memset(n + io->fd_cap, 0, (size_t)(cap - io->fd_cap) * sizeof *n);
    io->fds = n;
    io->fd_cap = cap;
  }
  return &io->fds[fd];
}

// Registers the union of the interests of the fibers parked on fd (one-shot),
// or removes fd when none is left. 0, or -1.
static int epoll_sync(io_plane* io, int fd) {
  // fd must lie below fd_cap, since the table is indexed unchecked. An epoll set holds one entry
  // per descriptor, so a reader and a writer parked on the same fd have to share one mask.
  io_fd_slot* s = &io->fds[fd];
  uint32_t want = 0;
  for (fiber* f = s->head; f; f = f->fd_next) want |= f->wait_events;
  if (!want) {
    // The result is ignored: a closed descriptor may have left the set already, and either way the
    // slot ends up unregistered.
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
    // Makes the next attempt start with ADD; should an entry exist after all, the EEXIST branch
    // turns that into MOD.
    s->registered = 0;
    return -1;
  }
  s->registered = want;
  return 0;
}

// Changes the slot's list but not the kernel's registration, so epoll_sync has to follow where the
// interest should shrink. A fiber that is not on the list is left with a null fd_next and nothing
// else happens.
static void fd_unlink(io_plane* io, fiber* fb) {
  if (fb->wait_fd < 0 || (uint32_t)fb->wait_fd >= io->fd_cap) return;
  fiber** link = &io->fds[fb->wait_fd].head;
  while (*link && *link != fb) link = &(*link)->fd_next;
  if (*link) *link = fb->fd_next;
  fb->fd_next = nullptr;
}

static int epoll_arm(shard_vm* sh, fiber* fb) {
  io_plane* io = &sh->io;
  // A timer needs no kernel object here: epoll_wait_pass bounds its wait by the earliest deadline.
  if (fb->wait_fd == WAIT_TIMER) return 0;
  io_fd_slot* s = fd_slot(io, fb->wait_fd);
  if (!s) return -1;
  // Linked before the sync, which builds the mask from this list and would otherwise miss fb's
  // events.
  fb->fd_next = s->head;
  s->head = fb;
  if (epoll_sync(io, fb->wait_fd) != 0) {
    fd_unlink(io, fb);
    return -1;
  }
  return 0;
}

static int epoll_wait_pass(shard_vm* sh, int* signalled, int* woke) {
  io_plane* io = &sh->io;
  // The wake descriptor is registered without EPOLLONESHOT, so one successful registration lasts
  // and wake_armed stays set.
  if (!io->wake_armed && sh->wake_fd >= 0) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_ctl(io->fd, EPOLL_CTL_ADD, sh->wake_fd, &ev) == 0 || errno == EEXIST) io->wake_armed = 1;
  }
  int64_t dl = earliest_deadline(sh, 1, 1);
  int timeout = -1;
  if (dl != INT64_MAX) {
    int64_t left = dl - ks_now_ms();
    // A deadline of 10500 at time 10200 waits 300 ms; one already past polls without blocking. A
    // wait cut to INT32_MAX ends with nothing due, and ks_io_wait starts another pass.
    timeout = left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : (int)left;
  }
  struct epoll_event evs[EPOLL_BATCH];
  int n = epoll_wait(io->fd, evs, EPOLL_BATCH, timeout);
  if (n < 0) {
    // Reports no wake-up, so ks_io_wait loops and looks at the stop request before it blocks
    // again.
    if (errno == EINTR) return 0;
    fprintf(stderr, "DBG epoll_wait shard=%u errno=%d\n", sh->index, errno);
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
    // The kernel reports errors and hang-ups even when nobody asked for them. Every waiter is
    // woken, since matching against wait_events could leave them parked for good.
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
    // A fired one-shot entry stays in the set, disabled. The non-zero registered mark makes the
    // sync use MOD to enable it for remaining fibers, or DEL when none are left.
    if (epoll_sync(io, fd) != 0) {
      // Cannot re-arm: wake the rest; their builtins try again.
      while (fiber* f = s->head) {
        s->head = f->fd_next;
        f->fd_next = nullptr;
        if (f->state == FIBER_PARKED) make_runnable(sh, f);
        *woke = 1;
      }
    }
  }
  // Deadlines are swept after the events: a fiber woken above has left the parked list and cannot
  // be queued twice.
  int64_t now = ks_now_ms();
  for (fiber* f = sh->parked_head; f;) {
    // Saved first, because make_runnable clears parked_next.
    fiber* nx = f->parked_next;
    int due = (f->wait_fd == WAIT_TIMER && f->deadline_ms <= now) ||
              (f->wait_fd >= 0 && f->deadline_ms > 0 && f->deadline_ms <= now);
    if (due) {
      if (f->wait_fd >= 0) {
        // Taken off the slot first, so that the sync computes the mask without this fiber's
        // events.
        fd_unlink(io, f);
        epoll_sync(io, f->wait_fd);
      }
      make_runnable(sh, f);
      *woke = 1;
    }
    f = nx;
  }
  return 0;
}

// ---- io_uring ----

static int sys_uring_setup(unsigned entries, struct io_uring_params* p) {
  return (int)syscall(__NR_io_uring_setup, entries, p);
}
static int sys_uring_enter(int fd, unsigned submit, unsigned min_complete, unsigned flags) {
  return (int)syscall(__NR_io_uring_enter, fd, submit, min_complete, flags, nullptr, 0);
}

// Copes with a half-built ring, where failed mappings are null, and clears the pointers so that a
// second call does nothing.
static void uring_unmap(io_plane* io) {
  if (io->sqes) munmap(io->sqes, io->sqes_len);
  if (io->cq_map) munmap(io->cq_map, io->cq_len);
  if (io->sq_map) munmap(io->sq_map, io->sq_len);
  io->sqes = io->cq_map = io->sq_map = nullptr;
}

static int uring_init(io_plane* io) {
  struct io_uring_params p;
  memset(&p, 0, sizeof p);
  int fd = sys_uring_setup(URING_ENTRIES, &p);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The index array ends the submission ring and the cqes end the completion ring, so offset plus
  // size of each gives the length to map.
  io->sq_len = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
  io->cq_len = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  io->sqes_len = p.sq_entries * sizeof(struct io_uring_sqe);
  void* sq = mmap(nullptr, io->sq_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
  // A failed mapping makes the later ones fail without being tried, so the single test of io->sqes
  // below covers all three.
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
  // Set only once everything is mapped: after a failure fd is still -1 and ks_io_init can go on to
  // epoll.
  io->fd = fd;
  io->kind = KS_IO_URING;
  return 0;
}

// Submits one entry; 0 when the kernel took it.
static int uring_submit(io_plane* io, const struct io_uring_sqe* e) {
  // Only this side advances the tail, so a plain read will do. The counter runs freely and is
  // masked: with 64 entries, tail 70 uses slot 6.
  uint32_t tail = *io->sq_tail;
  uint32_t idx = tail & *io->sq_mask;
  memcpy((struct io_uring_sqe*)io->sqes + idx, e, sizeof *e);
  io->sq_array[idx] = idx;
  // The release store publishes the entry after its contents and index are written; the kernel
  // must not see the new tail earlier.
  __atomic_store_n(io->sq_tail, tail + 1, __ATOMIC_RELEASE);
  int r;
  do {
    // A retry after EINTR repeats only the system call. The entry is already in the ring and is
    // not added again.
    r = sys_uring_enter(io->fd, 1, 0, 0);
  } while (r < 0 && errno == EINTR);
  return r == 1 ? 0 : -1;
}

// The poll is one-shot: one completion, after which a descriptor that is still of interest must be
// submitted again.
static int uring_poll(io_plane* io, int fd, uint32_t events, uint64_t ud) {
  struct io_uring_sqe e;
  memset(&e, 0, sizeof e);
  e.opcode = IORING_OP_POLL_ADD;
  e.fd = fd;
  e.poll32_events = events;
  e.user_data = ud;
  return uring_submit(io, &e);
}

// A pure timeout (count 0: other completions do not end it) of ms from now.
static int uring_timeout(io_plane* io, ks_timespec* ts, int64_t ms, uint64_t ud) {
  // The kernel rejects negative times, so a past deadline becomes an immediate timeout. 2500 ms
  // becomes 2 s and 500000000 ns.
  if (ms < 0) ms = 0;
  ts->tv_sec = ms / 1000;
  ts->tv_nsec = (ms % 1000) * 1000000;
  struct io_uring_sqe e;
  memset(&e, 0, sizeof e);
  e.opcode = IORING_OP_TIMEOUT;
  e.fd = -1;
  // The kernel reads the time through this pointer, so callers pass storage inside the fiber or
  // the plane instead of a local.
  e.addr = (uint64_t)(uintptr_t)ts;
  e.len = 1;
  e.off = 0;
  e.user_data = ud;
  return uring_submit(io, &e);
}

static int uring_arm(shard_vm* sh, fiber* fb) {
  io_plane* io = &sh->io;
  // The fiber's address identifies the completion and cannot equal the small UD_ values. The
  // record must stay readable for as long as a completion can still name it.
  uint64_t ud = (uint64_t)(uintptr_t)fb;
  if (fb->wait_fd == WAIT_TIMER) return uring_timeout(io, &fb->timer_spec, fb->deadline_ms - ks_now_ms(), ud);
  return uring_poll(io, fb->wait_fd, fb->wait_events, ud);
}

static int uring_wait_pass(shard_vm* sh, int* signalled, int* woke) {
  io_plane* io = &sh->io;
  if (!io->wake_armed && sh->wake_fd >= 0 && uring_poll(io, sh->wake_fd, KS_IO_READABLE, UD_WAKE) == 0)
    io->wake_armed = 1;
  // Timer waits are left out because uring_arm gave each its own timeout; descriptor deadlines
  // share the plane's single timer.
  int64_t dl = earliest_deadline(sh, 0, 1);
  // With 5000 armed, a deadline of 7000 submits nothing and 3000 submits a second timeout.
  // Whichever fires clears timer_armed, and the next pass arms for what is still waiting.
  if (dl != INT64_MAX && (!io->timer_armed || dl < io->armed_deadline)) {
    if (uring_timeout(io, &io->timer_ts, dl - ks_now_ms(), UD_TIMER) == 0) {
      io->timer_armed = 1;
      io->armed_deadline = dl;
    }
  }
  uint32_t head = *io->cq_head;
  // Blocks only when the completion ring is empty; otherwise the entries already there are handled
  // without a system call.
  if (head == __atomic_load_n(io->cq_tail, __ATOMIC_ACQUIRE)) {
    int r = sys_uring_enter(io->fd, 0, 1, IORING_ENTER_GETEVENTS);
    if (r < 0) {
      if (errno == EINTR) return 0;
      fprintf(stderr, "DBG uring_enter shard=%u errno=%d\n", sh->index, errno);
      return -1;
    }
  }
  // The acquire load makes the entries before tail readable. Completions that arrive later stay in
  // the ring for the next pass.
  uint32_t tail = __atomic_load_n(io->cq_tail, __ATOMIC_ACQUIRE);
  int64_t now = ks_now_ms();
  for (; head != tail; head++) {
    const struct io_uring_cqe* c = (const struct io_uring_cqe*)io->cqes + (head & *io->cq_mask);
    uint64_t ud = c->user_data;
    if (ud == UD_WAKE) {
      // The wake poll was one-shot, so clearing the flag makes the next pass submit it again.
      io->wake_armed = 0;
      drain_wake(sh->wake_fd);
      *signalled = 1;
    } else if (ud == UD_TIMER) {
      io->timer_armed = 0;
    } else if (ud != UD_IGNORE && ud != UD_REMOVE) {
      fiber* f = (fiber*)(uintptr_t)ud;
      // The fiber was already woken another way, such as by its deadline or ks_io_unpark, and
      // queuing it again would corrupt the run queue.
      if (f->state != FIBER_PARKED) continue;
      // If the new timeout cannot be submitted, the fiber is woken early rather than left with
      // nothing to wake it.
      if (f->wait_fd == WAIT_TIMER && f->deadline_ms > now) {
        // A stale completion (an earlier wait of this record): the timer
        // has not run out, so wait on.
        if (uring_timeout(io, &f->timer_spec, f->deadline_ms - now, ud) == 0) continue;
      }
      make_runnable(sh, f);
      *woke = 1;
    }
  }
  // Hands the slots back to the kernel, which may overwrite them, so it comes after the last entry
  // has been read.
  __atomic_store_n(io->cq_head, head, __ATOMIC_RELEASE);
  now = ks_now_ms();
  for (fiber* f = sh->parked_head; f;) {
    fiber* nx = f->parked_next;
    if (f->wait_fd >= 0 && f->deadline_ms > 0 && f->deadline_ms <= now) {
      struct io_uring_sqe e;
      memset(&e, 0, sizeof e);
      e.opcode = IORING_OP_POLL_REMOVE;
      e.fd = -1;
      // The poll to cancel is found by its user data, the fiber's address. The removal's own
      // completion carries UD_REMOVE, which the loop above skips.
      e.addr = (uint64_t)(uintptr_t)f;
      e.user_data = UD_REMOVE;
      uring_submit(io, &e);
      make_runnable(sh, f);
      *woke = 1;
    }
    f = nx;
  }
  return 0;
}

// ---- the interface ----

int ks_io_init(shard_vm* sh, int mode) {
  io_plane* io = &sh->io;
  memset(io, 0, sizeof *io);
  // Zero would be a valid descriptor; -1 makes ks_io_wait and descriptor or timer waits in
  // ks_io_arm fail until a back end is up.
  io->fd = -1;
  // Epoll mode skips io_uring, io_uring mode fails without it, and any other mode falls back to
  // epoll.
  if (mode != KS_IO_MODE_EPOLL) {
    if (uring_init(io) == 0) return 0;
    if (mode == KS_IO_MODE_URING) return -1;
  }
  io->fd = epoll_create1(EPOLL_CLOEXEC);
  if (io->fd < 0) return -1;
  io->kind = KS_IO_EPOLL;
  return 0;
}

// Leaves the plane empty with fd -1, so a second call has nothing to release. The shard's wake
// descriptor is not closed here.
void ks_io_destroy(shard_vm* sh) {
  io_plane* io = &sh->io;
  if (io->kind == KS_IO_URING) uring_unmap(io);
  if (io->fd >= 0) close(io->fd);
  free(io->fds);
  memset(io, 0, sizeof *io);
  io->fd = -1;
}

// wait_fd, wait_events and deadline_ms must be set beforehand. On -1 the fiber is off the parked
// list and marked runnable but not queued, so the caller still has it in hand.
int ks_io_arm(shard_vm* sh, fiber* fb) {
  parked_link(sh, fb);
  // No back end watches a message wait; it ends through ks_io_unpark or ks_io_forget, and parking
  // works even without a back end.
  if (fb->wait_fd == WAIT_MESSAGE) return 0;
  int rc = sh->io.fd < 0 ? -1 : sh->io.kind == KS_IO_URING ? uring_arm(sh, fb) : epoll_arm(sh, fb);
  if (rc != 0) {
    parked_unlink(sh, fb);
    fb->state = FIBER_RUNNABLE;
    return -1;
  }
  return 0;
}

// Returns 0 when fibers became runnable, 1 when the wake descriptor fired, -2 on a stop request
// and -1 on failure.
int ks_io_wait(shard_vm* sh) {
  if (sh->io.fd < 0) return -1;
  for (;;) {
    if (ks_sys_stop_pending()) return -2;
    int signalled = 0, woke = 0;
    int rc = sh->io.kind == KS_IO_URING ? uring_wait_pass(sh, &signalled, &woke)
                                        : epoll_wait_pass(sh, &signalled, &woke);
    if (rc < 0) return -1;
    // Tested before woke: fibers woken in the same pass are on the run queue already, so reporting
    // the signal loses nothing.
    if (signalled) return 1;
    if (woke) return 0;
  }
}

void ks_io_unpark(shard_vm* sh, fiber* fb) {
  if (fb->state != FIBER_PARKED) return;
  // Only epoll keeps a per-descriptor list to repair. With io_uring the poll stays pending, and
  // its completion is skipped if the fiber is not parked by then.
  if (sh->io.kind == KS_IO_EPOLL && fb->wait_fd >= 0) {
    fd_unlink(&sh->io, fb);
    if ((uint32_t)fb->wait_fd < sh->io.fd_cap) epoll_sync(&sh->io, fb->wait_fd);
  }
  make_runnable(sh, fb);
}

// Ends the wait as ks_io_unpark does, but leaves fb off the run queue.
void ks_io_forget(shard_vm* sh, fiber* fb) {
  if (fb->state != FIBER_PARKED) return;
  if (sh->io.kind == KS_IO_EPOLL && fb->wait_fd >= 0) {
    fd_unlink(&sh->io, fb);
    if ((uint32_t)fb->wait_fd < sh->io.fd_cap) epoll_sync(&sh->io, fb->wait_fd);
  }
  parked_unlink(sh, fb);
  fb->state = FIBER_RUNNABLE;
}
