/* Load for the echo benchmarks: CONNS connections to 127.0.0.1:PORT, each
 * sending MSGS messages of SIZE bytes one at a time (the next once the
 * previous has come back whole), all connections at once, from one thread.
 * Stops after LIMIT seconds whatever is left. Prints one line:
 *   "echo: M messages in S s: R msg/s, latency us p50 A p99 B max C, E failed"
 * usage: echo_client PORT CONNS MSGS SIZE LIMIT */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { MAX_SIZE = 65536 };

struct conn {
  int fd;
  int connected;
  long left;       /* messages still to send */
  size_t sent;     /* bytes of the current message written */
  size_t got;      /* bytes of the current message read back */
  int64_t start;   /* ns: when the current message was first written */
};

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int cmp_u32(const void* a, const void* b) {
  uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
  return x < y ? -1 : x > y;
}

static char msg[MAX_SIZE], back[MAX_SIZE];

/* Writes the rest of the current message; -1 on failure. */
static int push(struct conn* c, size_t size) {
  while (c->sent < size) {
    ssize_t n = send(c->fd, msg + c->sent, size - c->sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n < 0) return -1;
    c->sent += (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: echo_client PORT CONNS MSGS SIZE LIMIT\n");
    return 2;
  }
  int port = atoi(argv[1]);
  long nconn = atol(argv[2]), msgs = atol(argv[3]);
  size_t size = (size_t)atol(argv[4]);
  double limit = atof(argv[5]);
  if (nconn < 1 || msgs < 1 || size < 1 || size > MAX_SIZE) return 2;
  for (size_t i = 0; i < size; i++) msg[i] = (char)('a' + i % 26);
  struct conn* cs = calloc((size_t)nconn, sizeof *cs);
  uint32_t* lat = malloc((size_t)(nconn * msgs) * sizeof *lat);
  if (!cs || !lat) return 1;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  long failed = 0, active = 0, done = 0;
  int64_t t0 = now_ns(), deadline = t0 + (int64_t)(limit * 1e9);
  for (long i = 0; i < nconn; i++) {
    struct conn* c = &cs[i];
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (c->fd < 0 || (connect(c->fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS)) {
      if (c->fd >= 0) close(c->fd);
      c->fd = -1;
      failed++;
      continue;
    }
    c->left = msgs;
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.ptr = c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    active++;
  }
  struct epoll_event evs[256];
  while (active > 0 && now_ns() < deadline) {
    int n = epoll_wait(ep, evs, 256, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < n; i++) {
      struct conn* c = evs[i].data.ptr;
      if (c->fd < 0) continue;
      int bad = (evs[i].events & (EPOLLERR | EPOLLHUP)) != 0;
      if (!bad && !c->connected && (evs[i].events & EPOLLOUT)) {
        /* Connected: start the first message, then wait for reads only. */
        c->connected = 1;
        c->start = now_ns();
        bad = push(c, size) != 0;
        struct epoll_event ev;
        memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN | (c->sent < size ? EPOLLOUT : 0);
        ev.data.ptr = c;
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
      } else if (!bad && (evs[i].events & EPOLLOUT)) {
        bad = push(c, size) != 0;
      }
      while (!bad && (evs[i].events & EPOLLIN) && c->got < size) {
        ssize_t r = recv(c->fd, back, size - c->got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) {
          bad = 1;
          break;
        }
        c->got += (size_t)r;
        if (c->got < size) continue;
        int64_t t = now_ns();
        lat[done++] = (uint32_t)((t - c->start) / 1000);
        c->got = c->sent = 0;
        if (--c->left == 0) {
          epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
          close(c->fd);
          c->fd = -1;
          active--;
          break;
        }
        c->start = t;
        bad = push(c, size) != 0;
      }
      if (bad && c->fd >= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
        close(c->fd);
        c->fd = -1;
        active--;
        failed++;
      }
    }
  }
  double secs = (double)(now_ns() - t0) / 1e9;
  for (long i = 0; i < nconn; i++)
    if (cs[i].fd >= 0) {
      close(cs[i].fd);
      failed++;
    }
  qsort(lat, (size_t)done, sizeof *lat, cmp_u32);
  uint32_t p50 = done ? lat[done / 2] : 0, p99 = done ? lat[done * 99 / 100] : 0, mx = done ? lat[done - 1] : 0;
  printf("echo: %ld messages in %.3f s: %.0f msg/s, latency us p50 %u p99 %u max %u, %ld failed\n", done, secs,
         secs > 0 ? (double)done / secs : 0.0, p50, p99, mx, failed);
  return failed ? 1 : 0;
}
