#define _GNU_SOURCE
/* The yardstick of echo.ks: a minimal single-threaded epoll echo server on
 * 127.0.0.1. Each connection's bytes are written back as they arrive; what
 * the socket does not take at once waits in the connection's buffer, with
 * reading paused until it has gone. usage: echo_server PORT (runs until
 * killed). */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BUF = 4096, MAX_FD = 65536 };

struct conn {
  char buf[BUF];
  size_t len, off; /* bytes waiting to be written back: buf[off..len) */
};

static struct conn* conns[MAX_FD];

static void drop(int ep, int fd) {
  epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
  close(fd);
  free(conns[fd]);
  conns[fd] = NULL;
}

static void watch(int ep, int op, int fd, unsigned events) {
  struct epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(ep, op, fd, &ev);
}

/* Writes what is pending; 0 when all of it went, 1 when the socket is full,
 * -1 when the connection failed. */
static int flush(struct conn* c, int fd) {
  while (c->off < c->len) {
    ssize_t n = send(fd, c->buf + c->off, c->len - c->off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    if (n < 0) return -1;
    c->off += (size_t)n;
  }
  c->off = c->len = 0;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: echo_server PORT\n");
    return 2;
  }
  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[1]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1024) != 0) {
    perror("echo_server");
    return 1;
  }
  int ep = epoll_create1(EPOLL_CLOEXEC);
  watch(ep, EPOLL_CTL_ADD, l, EPOLLIN);
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == l) {
        int c;
        while ((c = accept4(l, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (c >= MAX_FD || !(conns[c] = calloc(1, sizeof(struct conn)))) {
            close(c);
            continue;
          }
          watch(ep, EPOLL_CTL_ADD, c, EPOLLIN);
        }
        continue;
      }
      struct conn* c = conns[fd];
      if (!c) continue;
      if (c->len) {
        /* Writable again: finish the pending bytes, then read again. */
        int r = flush(c, fd);
        if (r < 0) drop(ep, fd);
        else if (r == 0) watch(ep, EPOLL_CTL_MOD, fd, EPOLLIN);
        continue;
      }
      ssize_t got = recv(fd, c->buf, BUF, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (got <= 0) {
        drop(ep, fd);
        continue;
      }
      c->len = (size_t)got;
      int r = flush(c, fd);
      if (r < 0) drop(ep, fd);
      else if (r == 1) watch(ep, EPOLL_CTL_MOD, fd, EPOLLOUT);
    }
  }
}
