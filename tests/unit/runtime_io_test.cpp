// The I/O plane under both back ends: timers wake on time and in order, two
// fibers parked on one descriptor both wake, a descriptor deadline wakes a
// waiting reader, the wake descriptor ends a wait, a stop request too; many
// deadlines run out in deadline order, a wait woken early gives up its
// deadline, a completion left from an earlier wait wakes nothing, and a
// shard that never waits still looks at its plane every so many switches.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "image_builder.h"
#include "io.h"
#include "loader.h"
#include "stop.h"
#include "vm.h"

using namespace TestImage;

namespace {

class IoPlane : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    Builder b;
    Method& m = b.method("main", 0, 1);
    m.ret0();
    b.set_entry(m.index);
    Bytes img = b.bytes();
    char err[256];
    ASSERT_EQ(ks_load_buf(&mod, img.data(), img.size(), err, sizeof err), 0) << err;
    sh = (shard_vm*)calloc(1, sizeof(shard_vm));
    ASSERT_EQ(ks_vm_init(sh, &mod, 1u << 20), 0);
    ks_io_destroy(sh);
    if (ks_io_init(sh, GetParam()) != 0) {
      ASSERT_EQ(ks_io_init(sh, KS_IO_MODE_EPOLL), 0);
      GTEST_SKIP() << "io_uring cannot be set up here";
    }
    sh->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ks_tls_set(sh);
  }
  void TearDown() override {
    // The fibers a test took off the run queue go back, so the shard's
    // destroy reaps them.
    for (fiber* f : popped) {
      f->next = sh->run_head;
      sh->run_head = f;
      if (!sh->run_tail) sh->run_tail = f;
    }
    close(sh->wake_fd);
    sh->wake_fd = -1;
    ks_vm_destroy(sh);
    free(sh);
    ks_module_free(&mod);
  }
  // A fiber taken off the run queue and parked on what the fields say.
  fiber* park(int fd, uint16_t events, int64_t deadline) {
    fiber* fb = ks_vm_spawn_fiber(sh, 0, nullptr, 0);
    EXPECT_NE(fb, nullptr);
    EXPECT_EQ(sh->run_head, fb);
    sh->run_head = sh->run_tail = nullptr;
    return rearm(fb, fd, events, deadline);
  }
  // Parks fb again (a fiber a test had woken and popped).
  fiber* rearm(fiber* fb, int fd, uint16_t events, int64_t deadline) {
    popped.erase(std::remove(popped.begin(), popped.end(), fb), popped.end());
    fb->wait_fd = fd;
    fb->wait_events = events;
    fb->deadline_ms = deadline;
    EXPECT_EQ(ks_io_arm(sh, fb), 0);
    EXPECT_EQ(fb->state, FIBER_PARKED);
    return fb;
  }
  fiber* pop() {
    fiber* fb = sh->run_head;
    if (fb) {
      sh->run_head = fb->next;
      if (!sh->run_head) sh->run_tail = nullptr;
      fb->next = nullptr;
      popped.push_back(fb);
    }
    return fb;
  }
  std::vector<fiber*> popped;
  vm_module mod{};
  shard_vm* sh = nullptr;
};

TEST_P(IoPlane, TimersWakeOnTimeInOrder) {
  int64_t t0 = ks_now_ms();
  fiber* late = park(WAIT_TIMER, 0, t0 + 300);
  fiber* early = park(WAIT_TIMER, 0, t0 + 25);
  EXPECT_EQ(sh->parked_count, 2u);
  EXPECT_EQ(ks_io_wait(sh), 0);
  EXPECT_GE(ks_now_ms(), t0 + 25);
  EXPECT_EQ(pop(), early);
  // On a machine slow enough that both ran out in the first wait, a second
  // wait would have nothing left to end it: wait only while late is parked.
  if (late->state == FIBER_PARKED) {
    EXPECT_EQ(ks_io_wait(sh), 0);
  }
  EXPECT_GE(ks_now_ms(), t0 + 300);
  EXPECT_EQ(pop(), late);
  EXPECT_EQ(sh->parked_count, 0u);
}

TEST_P(IoPlane, ReaderAndWriterOnOneSocketBothWake) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  fiber* reader = park(sv[0], KS_IO_READABLE, 0);
  fiber* writer = park(sv[0], KS_IO_WRITABLE, 0);
  EXPECT_EQ(ks_io_wait(sh), 0);  // the socket is writable at once
  EXPECT_EQ(pop(), writer);
  EXPECT_EQ(reader->state, FIBER_PARKED);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(ks_io_wait(sh), 0);
  EXPECT_EQ(pop(), reader);
  close(sv[0]);
  close(sv[1]);
}

TEST_P(IoPlane, DescriptorDeadlineWakesTheReader) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  int64_t t0 = ks_now_ms();
  fiber* reader = park(sv[0], KS_IO_READABLE, t0 + 20);
  EXPECT_EQ(ks_io_wait(sh), 0);
  EXPECT_GE(ks_now_ms(), t0 + 20);
  EXPECT_EQ(pop(), reader);
  close(sv[0]);
  close(sv[1]);
}

TEST_P(IoPlane, WakeDescriptorAndStopEndTheWait) {
  fiber* msg = park(WAIT_MESSAGE, 0, 0);
  std::thread t([&] {
    usleep(20000);
    uint64_t one = 1;
    ASSERT_EQ(write(sh->wake_fd, &one, sizeof one), 8);
  });
  EXPECT_EQ(ks_io_wait(sh), 1);
  t.join();
  EXPECT_EQ(msg->state, FIBER_PARKED);
  ks_io_unpark(sh, msg);
  EXPECT_EQ(pop(), msg);
  ks_stop_request();
  EXPECT_EQ(ks_io_wait(sh), -2);
  ks_stop_reset();
}

TEST_P(IoPlane, ReapingAParkedFiberForgetsIt) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  park(sv[0], KS_IO_READABLE, 0);
  park(WAIT_TIMER, 0, ks_now_ms() + 100000);
  park(sv[1], KS_IO_READABLE, ks_now_ms() + 100000);
  fib_reap_all(sh);
  EXPECT_EQ(sh->io.timers.count, 0u);
  EXPECT_EQ(sh->parked_count, 0u);
  EXPECT_EQ(sh->parked_head, nullptr);
  EXPECT_EQ(sh->live_fibers, 0u);
  close(sv[0]);
  close(sv[1]);
}

TEST_P(IoPlane, ManyDeadlinesRunOutInDeadlineOrder) {
  // Deadlines already passed, parked out of order with ties: one wait wakes
  // them all, earliest first, ties in parking order.
  const int n = 64;
  int64_t base = ks_now_ms() - 1000;
  std::vector<std::pair<int64_t, fiber*>> want;
  for (int i = 0; i < n; i++) {
    int64_t dl = base + (i * 37) % 16;
    want.push_back({dl, park(WAIT_TIMER, 0, dl)});
  }
  std::stable_sort(want.begin(), want.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(sh->io.timers.count, (uint32_t)n);
  EXPECT_EQ(ks_io_wait(sh), 0);
  for (int i = 0; i < n; i++) EXPECT_EQ(pop(), want[i].second) << i;
  EXPECT_EQ(pop(), nullptr);
  EXPECT_EQ(sh->io.timers.count, 0u);
}

TEST_P(IoPlane, ReadinessBeforeTheDeadlineGivesUpTheDeadline) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  fiber* reader = park(sv[0], KS_IO_READABLE, ks_now_ms() + 600000);
  fiber* sleeper = park(WAIT_TIMER, 0, ks_now_ms() + 600000);
  EXPECT_EQ(sh->io.timers.count, 2u);
  ASSERT_EQ(write(sv[1], "x", 1), 1);
  EXPECT_EQ(ks_io_wait(sh), 0);
  EXPECT_EQ(pop(), reader);
  EXPECT_EQ(sh->io.timers.count, 1u);
  EXPECT_EQ(ks_timer_first(&sh->io.timers), &sleeper->timer);
  // A message wakes a sleeper early: its deadline goes too.
  ks_io_unpark(sh, sleeper);
  EXPECT_EQ(pop(), sleeper);
  EXPECT_EQ(sh->io.timers.count, 0u);
  close(sv[0]);
  close(sv[1]);
}

TEST_P(IoPlane, ACompletionOfAnEarlierWaitWakesNothing) {
  // The reader's deadline passes (its poll is cancelled); the same record
  // then waits on the same descriptor, which never becomes readable.
  // Whatever the kernel still reports for the cancelled poll must not end
  // that wait.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  fiber* f = park(sv[0], KS_IO_READABLE, ks_now_ms() - 1);
  EXPECT_EQ(ks_io_wait(sh), 0);
  EXPECT_EQ(pop(), f);
  rearm(f, sv[0], KS_IO_READABLE, 0);
  for (int i = 0; i < 3; i++) {
    fiber* g = park(WAIT_TIMER, 0, ks_now_ms() - 1);
    EXPECT_EQ(ks_io_wait(sh), 0);
    EXPECT_EQ(pop(), g);
    EXPECT_EQ(pop(), nullptr);
    EXPECT_EQ(f->state, FIBER_PARKED);
  }
  close(sv[0]);
  close(sv[1]);
}

TEST_P(IoPlane, ADescriptorWaitedOnAgainWakesAgain) {
  // Twice on one socket, then on a new socket that took the closed one's
  // number (a registration left from the first may be stale).
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  fiber* f = park(sv[0], KS_IO_READABLE, 0);
  char c[4];
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_EQ(ks_io_wait(sh), 0);
    EXPECT_EQ(pop(), f);
    ASSERT_EQ(read(sv[0], c, sizeof c), 1);
    if (round == 0) rearm(f, sv[0], KS_IO_READABLE, 0);
  }
  close(sv[0]);
  close(sv[1]);
  int nv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, nv), 0);
  rearm(f, nv[0], KS_IO_READABLE, 0);
  ASSERT_EQ(write(nv[1], "y", 1), 1);
  EXPECT_EQ(ks_io_wait(sh), 0);
  EXPECT_EQ(pop(), f);
  close(nv[0]);
  close(nv[1]);
}

TEST_P(IoPlane, BusyShardPollsThePlaneEverySoManySwitches) {
  fiber* f = park(WAIT_TIMER, 0, ks_now_ms() - 1);
  for (int i = 1; i < KS_IO_POLL_SWITCHES; i++) ks_io_tick(sh, 1);
  EXPECT_EQ(f->state, FIBER_PARKED);
  ks_io_tick(sh, 1);
  EXPECT_EQ(pop(), f);
  // Quantum expiries weigh more; nothing parked: no poll and no count.
  fiber* g = park(WAIT_TIMER, 0, ks_now_ms() - 1);
  for (uint32_t w = 0; w + KS_IO_POLL_QUANTUM < KS_IO_POLL_SWITCHES; w += KS_IO_POLL_QUANTUM)
    ks_io_tick(sh, KS_IO_POLL_QUANTUM);
  EXPECT_EQ(g->state, FIBER_PARKED);
  ks_io_tick(sh, KS_IO_POLL_QUANTUM);
  EXPECT_EQ(pop(), g);
  EXPECT_EQ(sh->parked_count, 0u);
  ks_io_tick(sh, KS_IO_POLL_SWITCHES);
  EXPECT_EQ(sh->io.poll_tick, 0u);
}

// Deadlines at the far end of the clock's range wait (here until the wake
// descriptor ends the wait); none wraps into the past.
TEST_P(IoPlane, FarDeadlinesWait) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  fiber* fibers[] = {park(WAIT_TIMER, 0, INT64_MAX), park(WAIT_TIMER, 0, (int64_t)1 << 62),
                     park(sv[0], KS_IO_READABLE, INT64_MAX - 1), park(sv[0], KS_IO_READABLE, (int64_t)1 << 50)};
  EXPECT_EQ(ks_deadline_after(INT64_MAX), INT64_MAX);
  EXPECT_EQ(ks_deadline_after(INT64_MAX - 1), INT64_MAX);
  uint64_t one = 1;
  ASSERT_EQ(write(sh->wake_fd, &one, sizeof one), 8);
  EXPECT_EQ(ks_io_wait(sh), 1);
  ks_io_poll(sh);
  for (fiber* f : fibers) EXPECT_EQ(f->state, FIBER_PARKED);
  for (fiber* f : fibers) {
    ks_io_unpark(sh, f);
    EXPECT_EQ(pop(), f);
  }
  close(sv[0]);
  close(sv[1]);
}

INSTANTIATE_TEST_SUITE_P(Backends, IoPlane, ::testing::Values(KS_IO_MODE_EPOLL, KS_IO_MODE_URING),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == KS_IO_MODE_EPOLL ? "epoll" : "uring");
                         });

}  // namespace
