// builtin_sys.cpp — fs.*, time.*, env.*, net.* and proc.run, and the stop
// flag; sysio.h tells how.
#include "sysio.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "builtin_family.h"
#include "config.h"
#include "cont.h"
#include "fds.h"
#include "gc.h"
#include "ks_image.h"
#include "loader.h"
#include "obj.h"
#include "engine.h"
#include "io.h"
#include "stop.h"
#include "vm.h"

// The stop flag and its handler live in stop.h (the handler also wakes
// the shards' I/O planes and interrupts their blocked system calls).

// A system call interrupted by a signal ends the builtin when the program
// is stopping (a stop request, or the engine ending the workers); else it
// is retried.
static int stopping(void) { return ks_sys_stop_pending() || ks_engine_shutting_down(); }

// ---- working context and argument checks ----

enum { PATH_MAX_BYTES = 4096 };  // a path buffer: at most 4095 bytes and the terminating zero

// Returns the trap code of a failed check.
#define TRY(expr)          \
  do {                     \
    int rc_ = (expr);      \
    if (rc_) return rc_;   \
  } while (0)

// A failed system call: trap 9 with the system's text for errno.
static int io_fail(ks_bcall* c, int err) { return fail(c, TRAP_IO, strerror(err)); }

// A Text argument that names something, copied into buf with a terminating
// zero. nul_msg is the trap message for a text holding a NUL byte.
static int name_arg(ks_bcall* c, uint64_t v, char* buf, const char* nul_msg) {
  const text_obj* t = T(v);
  if (!t) return fail(c, TRAP_TYPE, "null text");
  if (t->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "not a text value");
  if (t->length >= PATH_MAX_BYTES) return fail(c, TRAP_TYPE, "text too long for a path");
  if (t->length && memchr(t->data, 0, t->length)) return fail(c, TRAP_TYPE, nul_msg);
  memcpy(buf, t->data, t->length);
  buf[t->length] = 0;
  return 0;
}
static int path_arg(ks_bcall* c, uint64_t v, char* buf) { return name_arg(c, v, buf, "path holds a NUL byte"); }

// The built-in record the compiler names by class index in the last
// argument register: it must exist, have the fields the builtin fills, and
// those fields must be of the kinds it writes (a program's own class of the
// record's name replaces the built-in one).
static int record_class(ks_bcall* c, uint64_t idx, const uint8_t* kinds, uint32_t n) {
  static const char shape[] = "stdlib result record has the wrong shape";
  if (idx >= c->rt->class_count) return fail(c, TRAP_TYPE, shape);
  const vm_class* cl = &c->rt->classes[idx];
  if (cl->field_count < n) return fail(c, TRAP_OOM, shape);
  for (uint32_t i = 0; i < n; i++)
    if (cl->kinds[i] != kinds[i]) return fail(c, TRAP_TYPE, shape);
  return 0;
}
static const uint8_t stat_kinds[4] = {SCALAR, SCALAR, SCALAR, SCALAR};
static const uint8_t time_kinds[7] = {SCALAR, SCALAR, SCALAR, SCALAR, SCALAR, SCALAR, SCALAR};
static const uint8_t proc_kinds[3] = {SCALAR, TEXT, TEXT};

// A new record of class idx (already checked) with its first n fields.
static int new_record(ks_bcall* c, uint64_t idx, const int64_t* vals, uint32_t n) {
  instance_obj* o = ks_obj_new(c->rt, (uint32_t)idx);
  if (!o) return oom(c);
  for (uint32_t i = 0; i < n; i++) o->fields[i] = (uint64_t)vals[i];
  SET(slot(o));
  return 0;
}

// ---- reading ----

// One read (offset < 0) or positioned read at offset + done, retried when
// a signal interrupts it unless the program is stopping (-1 with EINTR).
static ssize_t read_once(int fd, int64_t offset, uint64_t done, void* p, size_t n) {
  for (;;) {
    ssize_t r = ks_stop_block_begin() ? -1
                : offset < 0 ? read(fd, p, n)
                             : pread(fd, p, n, (off_t)(offset + (int64_t)done));
    ks_stop_block_end();
    if (r < 0 && errno == EINTR && !stopping()) continue;
    return r;
  }
}

// The result of a failed read or write: a stop when the program is stopping
// and a signal ended the call, else trap 9 with the system's text.
static int io_code(int err) { return err == EINTR ? (int)BUILTIN_STOP : (int)TRAP_IO; }

// Reads into p until n bytes or the end of the file: the count, or -1.
static int64_t read_full(int fd, int64_t offset, uint64_t done, uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t chunk = n - got < ((size_t)1 << 30) ? n - got : (size_t)1 << 30;
    ssize_t r = read_once(fd, offset, done + got, p + got, chunk);
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (int64_t)got;
}

// A new Text of at most `limit` bytes read from fd: sequentially when
// offset < 0, else at offset + the bytes read so far; null with *code 9
// (the system's text) or 4 in *msg on failure. Text lengths are 32 bits,
// so a larger limit reads at most 2^32 - 1 bytes.
//
// The buffer is sized by what the file can give (a regular file's remaining
// bytes; 64 KiB first for anything else), not by the limit, so a generous
// limit costs nothing: a regular file is read straight into its Text.
static text_obj* read_range(shard_runtime* rt, int fd, int64_t offset, uint64_t limit, const char** msg, int* code) {
  uint64_t cap = limit > UINT32_MAX ? UINT32_MAX : limit;
  // No file holds a byte at or past offset 2^63 - 1, and the kernel refuses
  // a positioned read whose range would reach it: such a read is cut short
  // there, so past the end of the file it gives what any read there gives.
  if (offset >= 0 && cap > (uint64_t)(INT64_MAX - offset)) cap = (uint64_t)(INT64_MAX - offset);
  uint64_t first = cap < 65536 ? cap : 65536;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    int64_t pos = offset >= 0 ? offset : (int64_t)lseek(fd, 0, SEEK_CUR);
    uint64_t remain = pos >= 0 && st.st_size > pos ? (uint64_t)(st.st_size - pos) : 0;
    first = remain < cap ? remain : cap;
  }
  text_obj* t = ks_str_alloc(rt, (size_t)first);
  if (!t) {
    *code = TRAP_OOM;
    *msg = "out of memory";
    return nullptr;
  }
  if (first >= ((uint64_t)4 << 20)) ks_advise_huge(t->data, (size_t)first);
  int64_t got = read_full(fd, offset, 0, t->data, (size_t)first);
  if (got < 0) {
    *code = io_code(errno);
    *msg = strerror(errno);
    ks_str_free(rt, t);
    return nullptr;
  }
  uint8_t probe[4096];
  int64_t more = 0;
  if ((uint64_t)got == first && first < cap) {
    // The file may hold more than its size said (it grew, or it is a stream).
    size_t want = cap - first < sizeof probe ? (size_t)(cap - first) : sizeof probe;
    more = read_full(fd, offset, first, probe, want);
    if (more < 0) {
      *code = io_code(errno);
      *msg = strerror(errno);
      ks_str_free(rt, t);
      return nullptr;
    }
  }
  if ((uint64_t)got == first && more == 0) return t;
  if (more == 0) {  // the end came before the size said: a Text of what was read
    text_obj* s = ks_str_new(rt, t->data, (size_t)got);
    ks_str_free(rt, t);
    if (!s) {
      *code = TRAP_OOM;
      *msg = "out of memory";
    }
    return s;
  }
  // Go on in a growing system buffer, then make the Text once.
  uint64_t len = (uint64_t)got + (uint64_t)more;
  size_t bcap = (size_t)(len * 2 < cap ? len * 2 : cap);
  uint8_t* buf = (uint8_t*)ks_sys_malloc(bcap ? bcap : 1);
  if (!buf) {
    ks_str_free(rt, t);
    *code = TRAP_OOM;
    *msg = "out of memory";
    return nullptr;
  }
  memcpy(buf, t->data, (size_t)got);
  memcpy(buf + got, probe, (size_t)more);
  ks_str_free(rt, t);
  while (len < cap) {
    if (len == bcap) {
      size_t ncap = (size_t)(bcap * 2 < cap ? bcap * 2 : cap);
      uint8_t* nb = (uint8_t*)ks_sys_realloc(buf, ncap);
      if (!nb) {
        free(buf);
        *code = TRAP_OOM;
        *msg = "out of memory";
        return nullptr;
      }
      buf = nb;
      bcap = ncap;
    }
    int64_t r = read_full(fd, offset, len, buf + len, bcap - (size_t)len);
    if (r < 0) {
      free(buf);
      *code = io_code(errno);
      *msg = strerror(errno);
      return nullptr;
    }
    len += (uint64_t)r;
    if (len < bcap) break;  // the end of the file
  }
  text_obj* s = ks_str_new(rt, buf, (size_t)len);
  free(buf);
  if (!s) {
    *code = TRAP_OOM;
    *msg = "out of memory";
  }
  return s;
}

// open, retried when a signal interrupts it (a FIFO waiting for its other
// end) unless the program is stopping (-1 with EINTR); files it creates get
// mode 0644.
static int open_retry(const char* path, int flags) {
  for (;;) {
    // A stop that came before the call could not interrupt it; one that
    // comes after this look kicks the thread until the call ends.
    int fd = -1;
    errno = EINTR;  // what a stop that came first gives
    if (!ks_stop_block_begin() && !stopping()) fd = open(path, flags, 0644);
    ks_stop_block_end();
    if (fd >= 0 || errno != EINTR) return fd;
    if (stopping()) return -1;
  }
}

// A failed open or write: a stop, or trap 9 with the system's text.
static int sys_fail(ks_bcall* c, int err) { return err == EINTR ? BUILTIN_STOP : io_fail(c, err); }

// fs.read_all and fs.read_at: open, read_range, close.
static int read_file(ks_bcall* c, const char* path, int64_t offset, int64_t limit) {
  int fd = open_retry(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys_fail(c, errno);
  int code = 0;
  text_obj* t = read_range(c->rt, fd, offset, limit < 0 ? 0 : (uint64_t)limit, c->msg, &code);
  close(fd);
  if (!t) return code;
  SET(slot(t));
  return 0;
}

// Writes all n bytes, continuing short writes and retrying interruptions
// unless the program is stopping: 0 or errno (EINTR: stopping).
static int write_all(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ks_stop_block_begin() ? -1 : write(fd, p, n);
    ks_stop_block_end();
    if (w < 0) {
      if (errno == EINTR && !stopping()) continue;
      return errno;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

// ---- files ----

static int fs_list(ks_bcall* c) {
  char path[PATH_MAX_BYTES];
  TRY(path_arg(c, ARG(0), path));
  DIR* d = opendir(path);
  if (!d) return io_fail(c, errno);
  multi_obj* m = ks_multi_new(c->rt, TEXT);
  if (!m) {
    closedir(d);
    return oom(c);
  }
  struct dirent* e;
  while ((e = readdir(d)) != nullptr) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    text_obj* t = ks_str_new(c->rt, n, strlen(n));
    if (!t || ks_multi_push(m, slot(t))) {
      ks_str_free(c->rt, t);
      ks_drop_obj(c->rt, &m->h);
      closedir(d);
      return oom(c);
    }
  }
  closedir(d);
  SET(slot(m));
  return 0;
}

static int fs_stat(ks_bcall* c) {
  char path[PATH_MAX_BYTES];
  TRY(path_arg(c, ARG(0), path));
  TRY(record_class(c, ARG(1), stat_kinds, 4));
  struct stat st;
  if (stat(path, &st) != 0) {
    SET(0);
    return 0;
  }
  int64_t v[4] = {(int64_t)st.st_size, (int64_t)((uint64_t)st.st_mtime * 1000), (int64_t)st.st_ino,
                  S_ISDIR(st.st_mode) ? 1 : 0};
  return new_record(c, ARG(1), v, 4);
}

static int fs_append(ks_bcall* c) {
  char path[PATH_MAX_BYTES];
  TRY(path_arg(c, ARG(0), path));
  const text_obj* t = T(ARG(1));
  if (!t || t->h.kind != OBJ_TEXT) return fail(c, TRAP_TYPE, "not a text value");
  int fd = open_retry(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC);
  if (fd < 0) return sys_fail(c, errno);
  int err = write_all(fd, t->data, t->length);
  close(fd);
  if (err) return sys_fail(c, err);
  SET(0);
  return 0;
}

// ---- time and environment ----

static int time_local(ks_bcall* c) {
  TRY(record_class(c, ARG(1), time_kinds, 7));
  time_t s = (time_t)((int64_t)ARG(0) / 1000);
  struct tm tm;
  if (!localtime_r(&s, &tm)) return fail(c, TRAP_TYPE, "cannot convert that instant to local time");
  int64_t v[7] = {(int64_t)tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
  return new_record(c, ARG(1), v, 7);
}

static int time_iso(ks_bcall* c) {
  time_t s = (time_t)((int64_t)ARG(0) / 1000);
  struct tm tm;
  if (!gmtime_r(&s, &tm)) return fail(c, TRAP_TYPE, "cannot convert that instant to UTC");
  char buf[64];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
  text_obj* t = ks_str_new(c->rt, buf, (size_t)n);
  if (!t) return oom(c);
  SET(slot(t));
  return 0;
}

static int env_get(ks_bcall* c) {
  const text_obj* n = T(ARG(0));
  // A name holding '=' or a NUL byte names no variable (getenv would find
  // the part before it).
  if (n && n->h.kind == OBJ_TEXT && n->length < PATH_MAX_BYTES && n->length &&
      (memchr(n->data, '=', n->length) || memchr(n->data, 0, n->length))) {
    SET(0);
    return 0;
  }
  char name[PATH_MAX_BYTES];
  TRY(name_arg(c, ARG(0), name, "environment name holds a NUL byte"));
  const char* v = getenv(name);
  if (!v) {
    SET(0);
    return 0;
  }
  text_obj* t = ks_str_new(c->rt, v, strlen(v));
  if (!t) return oom(c);
  SET(slot(t));
  return 0;
}

static int env_stopping(ks_bcall* c) {
  ks_stop_install();
  SET(ks_sys_stop_pending());
  return 0;
}

// ---- processes ----

enum {
  PROC_MAX_ARGS = 62,     // items of the argument multi
  PROC_ARG_MAX = 512,     // bytes of one argument, terminator included
  PROC_OUT_KEEP = 8192,   // bytes of standard output returned
  PROC_ERR_KEEP = 4096,   // bytes of standard error returned
};

// A pipe whose two ends are close-on-exec and above descriptor 2, so the
// child's dup2 onto 1 and 2 never lands on one of them: 0 or errno.
static int pipe_high(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int i = 0; i < 2; i++) {
    if (fds[i] > 2) continue;
    int hi = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    if (hi < 0) {
      int err = errno;
      close(fds[0]);
      close(fds[1]);
      return err;
    }
    close(fds[i]);
    fds[i] = hi;
  }
  return 0;
}

// The child between fork and exec: only async-signal-safe calls. It comes
// out of fork with every signal blocked, sets the signals this process
// handles or ignores back to their default action and only then unblocks
// them, so a SIGTERM sent to it at once ends it instead of running the
// parent's handler.
[[noreturn]] static void child_exec(int out_w, int err_w, char* const* argv) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  static const int reset[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGURG};
  for (int sig : reset) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ks_engine_child_cpus();  // not the forking shard's pinning
  if (ks_caller_stack.set) {  // the stack limit the caller gave this process
    struct rlimit rl = {(rlim_t)ks_caller_stack.cur, (rlim_t)ks_caller_stack.max};
    setrlimit(RLIMIT_STACK, &rl);
  }
  if (dup2(out_w, 1) < 0 || dup2(err_w, 2) < 0) _exit(127);
  execvp(argv[0], argv);
  _exit(127);
}

// The child's pid as a descriptor that becomes readable when it exits, or
// -1 where the system has none (the wait then blocks in waitpid, which a
// signal interrupts).
static int child_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Microseconds of the monotonic clock.
static int64_t mono_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Waits until the child has ended or `ms` have passed: 1 when it has ended
// (reaped, status in *status). The time is the monotonic clock's, so a step
// of the system clock neither stretches nor skips the wait.
static int reap_within(pid_t pid, int pidfd, int64_t ms, int* status) {
  int64_t until = mono_us() / 1000 + ms;
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return 1;
    int64_t left = until - mono_us() / 1000;
    if (left <= 0) return 0;
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      poll(&p, 1, (int)left);
    } else {
      struct timespec ts = {0, 10 * 1000000L};  // no descriptor to wait on: look again shortly
      nanosleep(&ts, nullptr);
    }
  }
}

// Ends a child that the program no longer waits for (it is stopping):
// SIGTERM, then SIGKILL when it has not ended after a short grace; reaps it.
static void end_child(pid_t pid, int pidfd) {
  enum { GRACE_MS = 200 };
  int status;
  kill(pid, SIGTERM);
  if (reap_within(pid, pidfd, GRACE_MS, &status)) return;
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child: reads both of its streams at once until both end
// (the first PROC_OUT_KEEP / PROC_ERR_KEEP bytes are kept, the rest is read
// and dropped so the child never blocks on a full pipe) and until it has
// exited (*status). The shard's wake descriptor is watched too, and a
// signal interrupts the wait: once the program is stopping (also when the
// stop came before the child was started) the child is ended and the
// result is BUILTIN_STOP. Else 0, or an errno of waitpid.
static int await_child(shard_vm* sh, pid_t pid, int fds[2], uint8_t* keep[2], size_t cap[2], size_t got[2],
                       int* status) {
  int pidfd = child_fd(pid);
  int live[2] = {1, 1};
  int reaped = 0, err = 0;
  uint8_t sink[16384];
  while (live[0] || live[1] || !reaped) {
    if (stopping()) {
      // Once reaped, the pid is no longer this process's to signal: the
      // system may have given it to another process already (the child
      // ended but something it started still holds a stream open).
      if (!reaped) end_child(pid, pidfd);
      if (pidfd >= 0) close(pidfd);
      return BUILTIN_STOP;
    }
    if (!live[0] && !live[1] && pidfd < 0) {
      // Only the exit is left, and no descriptor tells it: a signal ends this wait.
      if (waitpid(pid, status, 0) == pid) reaped = 1;
      else if (errno != EINTR) err = errno, reaped = 1;
      continue;
    }
    struct pollfd p[4];
    int np = 0, which[4];
    for (int i = 0; i < 2; i++)
      if (live[i]) {
        p[np] = {fds[i], POLLIN, 0};
        which[np++] = i;
      }
    if (sh->wake_fd >= 0) {
      p[np] = {sh->wake_fd, POLLIN, 0};
      which[np++] = 2;
    }
    if (pidfd >= 0 && !reaped) {
      p[np] = {pidfd, POLLIN, 0};
      which[np++] = 3;
    }
    int r = poll(p, (nfds_t)np, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      live[0] = live[1] = 0;  // keep what was read; the exit is still waited for
      if (pidfd >= 0) {
        close(pidfd);
        pidfd = -1;
      }
      continue;
    }
    for (int j = 0; j < np; j++) {
      if (!p[j].revents) continue;
      int i = which[j];
      if (i == 2) {
        // A message or a stop: the inbox is looked at when the fiber
        // switches, the stop at the top of the loop.
        uint64_t v;
        ssize_t n = read(sh->wake_fd, &v, sizeof v);
        (void)n;
        continue;
      }
      if (i == 3) {
        pid_t w = waitpid(pid, status, WNOHANG);
        if (w == pid) reaped = 1;
        else if (w < 0 && errno != EINTR) err = errno, reaped = 1;
        continue;
      }
      uint8_t* dst = got[i] < cap[i] ? keep[i] + got[i] : sink;
      size_t room = got[i] < cap[i] ? cap[i] - got[i] : sizeof sink;
      ssize_t n = read(fds[i], dst, room);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {  // end of file, or an error: this stream is done
        live[i] = 0;
        continue;
      }
      if (got[i] < cap[i]) got[i] += (size_t)n;
    }
  }
  if (pidfd >= 0) close(pidfd);
  return err;
}

static int proc_run(ks_bcall* c) {
  char prog[PATH_MAX_BYTES];
  TRY(path_arg(c, ARG(0), prog));
  const multi_obj* args = (const multi_obj*)(uintptr_t)ARG(1);
  if (!args || args->h.kind != OBJ_MULTI || args->elem_kind != TEXT)
    return fail(c, TRAP_TYPE, "`proc.run` needs a `multi Text` of arguments");
  if (args->count > PROC_MAX_ARGS) return fail(c, TRAP_TYPE, "too many process arguments");
  char argbuf[PROC_MAX_ARGS][PROC_ARG_MAX];
  char* argv[PROC_MAX_ARGS + 2];
  argv[0] = prog;
  for (uint32_t i = 0; i < args->count; i++) {
    const text_obj* t = T(args->items[i]);
    if (!t || t->h.kind != OBJ_TEXT || t->length >= PROC_ARG_MAX)
      return fail(c, TRAP_TYPE, "process argument is not a short text");
    if (t->length && memchr(t->data, 0, t->length)) return fail(c, TRAP_TYPE, "process argument holds a NUL byte");
    memcpy(argbuf[i], t->data, t->length);
    argbuf[i][t->length] = 0;
    argv[i + 1] = argbuf[i];
  }
  argv[args->count + 1] = nullptr;
  TRY(record_class(c, ARG(2), proc_kinds, 3));

  int out[2], err[2];
  int e = pipe_high(out);
  if (e) return io_fail(c, e);
  e = pipe_high(err);
  if (e) {
    close(out[0]);
    close(out[1]);
    return io_fail(c, e);
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    e = errno;
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    return io_fail(c, e);
  }
  if (pid == 0) child_exec(out[1], err[1], argv);
  close(out[1]);
  close(err[1]);

  uint8_t obuf[PROC_OUT_KEEP], ebuf[PROC_ERR_KEEP];
  uint8_t* keep[2] = {obuf, ebuf};
  size_t cap[2] = {sizeof obuf, sizeof ebuf}, got[2] = {0, 0};
  int fds[2] = {out[0], err[0]};
  int status = 0;
  int rc = await_child(c->sh, pid, fds, keep, cap, got, &status);
  close(out[0]);
  close(err[0]);
  if (rc == BUILTIN_STOP) return rc;
  if (rc) return io_fail(c, rc);
  int64_t code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  text_obj* o = ks_str_new(c->rt, obuf, got[0]);
  text_obj* er = o ? ks_str_new(c->rt, ebuf, got[1]) : nullptr;
  if (!er) {
    ks_str_free(c->rt, o);
    return oom(c);
  }
  int64_t v[3] = {code, (int64_t)slot(o), (int64_t)slot(er)};
  rc = new_record(c, ARG(2), v, 3);
  if (rc) {
    ks_str_free(c->rt, o);
    ks_str_free(c->rt, er);
  }
  return rc;
}

// ---- sockets that never wait ----

// A descriptor argument, or -1 for a value no descriptor of the program can
// have (the system call then fails with EBADF): out of range, or one the VM
// holds for itself (its log, a shard's wake-up or I/O plane), which the
// program did not open and must not read, write or close.
static int fd_arg(uint64_t v) {
  int64_t fd = (int64_t)v;
  return fd >= 0 && fd <= INT32_MAX && !ks_fd_is_held((int)fd) ? (int)fd : -1;
}

// A new stream socket of the family bound to the address (IPv4 with
// SO_REUSEADDR), listening with backlog 1024, non-blocking: its descriptor
// in register A. A failing step closes it and traps 9. Close-on-exec, so a
// child of proc.run never keeps a server's port.
static int listen_on(ks_bcall* c, int family, const struct sockaddr* sa, socklen_t len) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return io_fail(c, errno);
  int one = 1;
  if ((family == AF_INET && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) ||
      bind(fd, sa, len) != 0 || listen(fd, 1024) != 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    return io_fail(c, e);
  }
  SET(fd);
  return 0;
}

static int net_listen(ks_bcall* c) {
  char host[PATH_MAX_BYTES];
  TRY(name_arg(c, ARG(0), host, "host holds a NUL byte"));
  int64_t port = (int64_t)ARG(1);
  if (port < 0 || port > 65535) return fail(c, TRAP_TYPE, "port out of range");
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  // inet_aton reads what inet_addr reads, but tells a bad address from
  // 255.255.255.255 (inet_addr's error value, which bind would accept).
  if (strcmp(host, "0.0.0.0") == 0) sa.sin_addr.s_addr = htonl(INADDR_ANY);
  else if (!inet_aton(host, &sa.sin_addr)) return io_fail(c, EINVAL);
  return listen_on(c, AF_INET, (const struct sockaddr*)&sa, sizeof sa);
}

static int net_listen_unix(ks_bcall* c) {
  char path[PATH_MAX_BYTES];
  TRY(path_arg(c, ARG(0), path));
  struct sockaddr_un sa;
  if (strlen(path) >= sizeof sa.sun_path) return fail(c, TRAP_TYPE, "unix socket path too long");
  // Only a socket left at the path (by an earlier listener) is removed;
  // anything else there is the program's data and stays.
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return io_fail(c, EEXIST);
    if (unlink(path) != 0 && errno != ENOENT) return io_fail(c, errno);
  }
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  memcpy(sa.sun_path, path, strlen(path) + 1);
  return listen_on(c, AF_UNIX, (const struct sockaddr*)&sa, sizeof sa);
}

static int net_peer(ks_bcall* c) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  char buf[64];
  int n = 0;
  memset(&ss, 0, sizeof ss);
  int fd = fd_arg(ARG(0));
  if (fd >= 0 && getpeername(fd, (struct sockaddr*)&ss, &len) == 0) {
    if (ss.ss_family == AF_INET) {
      const struct sockaddr_in* in = (const struct sockaddr_in*)&ss;
      const uint8_t* a = (const uint8_t*)&in->sin_addr.s_addr;
      n = snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], (unsigned)ntohs(in->sin_port));
    } else if (ss.ss_family == AF_UNIX) {
      n = snprintf(buf, sizeof buf, "unix");
    }
  }
  text_obj* t = ks_str_new(c->rt, buf, (size_t)n);
  if (!t) return oom(c);
  SET(slot(t));
  return 0;
}

// ---- sockets that wait, and the timer ----


// Parks the current fiber until fd is ready for `events` or the deadline
// (<= 0: none) passes; the builtin runs again when it wakes.
static int park_fd(ks_bcall* c, int fd, int events, int64_t deadline) {
  fiber* fb = c->sh->current;
  fb->close_gen = ks_fd_note_waiter(fd, c->sh->index);
  fb->fd_parked = 1;
  fb->wait_fd = fd;
  fb->wait_events = (uint16_t)events;
  fb->resume_next = 0;
  fb->deadline_ms = deadline;
  return BUILTIN_PARK;
}

enum { OP_BLOCKED = -100 };  // an operation that would block

// One try of a network operation on fd: 0 with the result set, OP_BLOCKED,
// BUILTIN_STOP or a trap code. dl: the _dl variant is running.
typedef int (*net_op)(ks_bcall* c, int fd, int dl);

// Runs op as the plain variant (dl 0) or as the _dl variant with `timeout`:
// the deadline is set on the first execution and kept across parks; once
// it has passed, a blocked operation gives timeout_result. Every other end
// clears the deadline.
static int net_wait(ks_bcall* c, net_op op, int events, int dl, uint64_t timeout, uint64_t timeout_result) {
  fiber* fb = c->sh->current;
  int fd = fd_arg(ARG(0));
  int parked = fb->fd_parked;
  fb->fd_parked = 0;
  if (fb->fd_closed || (parked && ks_fd_close_gen(fd) != fb->close_gen)) {
    // Woken because the program closed the descriptor it waited on (here
    // or on another shard): the number may already name another
    // connection, which is not touched.
    fb->fd_closed = 0;
    fb->dl_waiting = 0;
    fb->write_progress = 0;
    return io_fail(c, EBADF);
  }
  if (dl && !fb->dl_waiting) {
    fb->dl_waiting = 1;
    fb->dl_deadline_ms = (int64_t)timeout < 1 ? 0 : ks_deadline_after((int64_t)timeout);
  }
  int rc = op(c, fd, dl);
  if (rc != OP_BLOCKED) {
    if (dl) fb->dl_waiting = 0;
    return rc;
  }
  if (!dl) return park_fd(c, fd, events, 0);
  if (fb->dl_deadline_ms > 0 && ks_now_ms() >= fb->dl_deadline_ms) {
    fb->dl_waiting = 0;
    fb->write_progress = 0;
    SET(timeout_result);
    return 0;
  }
  return park_fd(c, fd, events, fb->dl_deadline_ms);
}

// Before the program closes fd: its close generation steps, the fibers of
// this shard parked on it fail at once, and every other shard that parked a
// fiber on it since its last close is told to fail its own. A shard that
// cannot be told (no message block) has its fibers fail when they next
// wake, by the generation.
static void net_closing(shard_vm* sh, int fd) {
  uint32_t gen;
  uint64_t shards = ks_fd_closing(fd, &gen);
  ks_io_fd_closing(sh, fd, gen);
  shards &= ~((uint64_t)1 << (sh->index % 64));
  for (uint32_t s = 0; shards; s++, shards >>= 1) {
    if (!(shards & 1)) continue;
    inbox_msg* m = ks_inbox_msg_new(MSG_FD_CLOSED);
    if (!m) continue;
    m->fd = fd;
    m->fd_gen = gen;
    ks_inbox_push(s, m);
  }
}

// A failed call of a waiting builtin: interrupted (retry, or a stop),
// would block, or a trap 9. 1 means retry.
static int net_errno(ks_bcall* c, int e, int* rc) {
  if (e == EINTR && !ks_sys_stop_pending()) return 1;
  if (e == EINTR) *rc = BUILTIN_STOP;
  else if (e == EAGAIN || e == EWOULDBLOCK) *rc = OP_BLOCKED;
  else *rc = io_fail(c, e);
  return 0;
}

// A descriptor that is no socket (a pipe or terminal the program inherited
// as 0, 1 or 2) may be blocking, and its read or write would then hold the
// shard's thread past every deadline. It is used only once poll says it is
// ready: 1 ready, 0 would block, -1 with errno.
static int ready_now(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  int r = poll(&p, 1, 0);
  if (r < 0) return -1;
  if (r == 1 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return r;
}

// A listener the program inherited may be blocking, and accept on it would
// hold the shard's thread past every deadline: such a listener is accepted
// from only once poll says a connection waits. Its mode is read, not set,
// since the descriptor may be shared with other processes.
static int accept_op(ks_bcall* c, int fd, int dl) {
  (void)dl;
  int fl = fcntl(fd, F_GETFL);
  for (;;) {
    if (fl >= 0 && !(fl & O_NONBLOCK)) {
      int ready = ready_now(fd, POLLIN);
      if (ready == 0) return OP_BLOCKED;
      if (ready < 0) {
        int rc;
        if (!net_errno(c, errno, &rc)) return rc;
        continue;
      }
    }
    int s = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      SET(s);
      return 0;
    }
    int rc;
    if (!net_errno(c, errno, &rc)) return rc;
  }
}

enum { NET_READ_STACK = 65536 };  // reads up to this limit use a stack buffer

// At most this much is written to a non-socket that poll called ready: a
// pipe takes a write of PIPE_BUF bytes whole as soon as it has room.
enum { NET_PLAIN_WRITE = 4096 };

static int read_op(ks_bcall* c, int fd, int dl) {
  (void)dl;
  int64_t want = (int64_t)ARG(1);
  size_t lim = want < 0 ? 0 : (uint64_t)want > UINT32_MAX ? UINT32_MAX : (size_t)want;
  uint8_t small[NET_READ_STACK];
  uint8_t* buf = lim <= sizeof small ? small : (uint8_t*)ks_sys_malloc(lim);
  if (!buf) return oom(c);
  for (;;) {
    // A socket is read without waiting whatever its own mode; anything else
    // only once it is readable.
    ssize_t r = recv(fd, buf, lim, MSG_DONTWAIT);
    if (r < 0 && errno == ENOTSOCK) {
      int ready = ready_now(fd, POLLIN);
      if (ready == 0) errno = EAGAIN;
      r = ready == 1 ? read(fd, buf, lim) : -1;
    }
    if (r >= 0) {
      text_obj* t = ks_str_new(c->rt, buf, (size_t)r);
      if (buf != small) free(buf);
      if (!t) return oom(c);
      SET(slot(t));
      return 0;
    }
    int rc;
    if (!net_errno(c, errno, &rc)) {
      if (buf != small) free(buf);
      return rc;
    }
  }
}

static int write_op(ks_bcall* c, int fd, int dl) {
  fiber* fb = c->sh->current;
  const text_obj* t = T(ARG(1));
  if (!t || t->h.kind != OBJ_TEXT) {
    fb->write_progress = 0;
    return fail(c, TRAP_TYPE, "not a text value");
  }
  uint64_t done = fb->write_progress <= t->length ? fb->write_progress : 0;
  while (done < t->length) {
    // MSG_NOSIGNAL: a peer that closed gives EPIPE, not a SIGPIPE.
    ssize_t w = send(fd, t->data + done, t->length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == ENOTSOCK) {
      int ready = ready_now(fd, POLLOUT);
      if (ready == 0) errno = EAGAIN;
      size_t n = t->length - done < (size_t)NET_PLAIN_WRITE ? t->length - done : (size_t)NET_PLAIN_WRITE;
      w = ready == 1 ? write(fd, t->data + done, n) : -1;
    }
    if (w >= 0) {
      done += (uint64_t)w;
      continue;
    }
    int rc;
    if (net_errno(c, errno, &rc)) continue;
    fb->write_progress = rc == OP_BLOCKED ? done : 0;
    return rc;
  }
  fb->write_progress = 0;
  SET(dl ? 1 : 0);
  return 0;
}

static int time_sleep(ks_bcall* c) {
  int64_t ms = (int64_t)ARG(0);
  SET(0);
  if (ms < 1) return 0;
  fiber* fb = c->sh->current;
  fb->wait_fd = WAIT_TIMER;
  fb->deadline_ms = ks_deadline_after(ms);
  fb->resume_next = 1;
  return BUILTIN_PARK;
}

// ---- dispatch ----

int ks_builtin_sys(ks_bcall* c, uint32_t id) {
  switch (id) {
  case BI_FS_EXISTS: {
    char path[PATH_MAX_BYTES];
    TRY(path_arg(c, ARG(0), path));
    struct stat st;
    SET(stat(path, &st) == 0);
    return 0;
  }
  case BI_FS_LIST:
    return fs_list(c);
  case BI_FS_STAT:
    return fs_stat(c);
  case BI_FS_READ_ALL: {
    char path[PATH_MAX_BYTES];
    TRY(path_arg(c, ARG(0), path));
    return read_file(c, path, -1, (int64_t)ARG(1));
  }
  case BI_FS_READ_AT: {
    char path[PATH_MAX_BYTES];
    TRY(path_arg(c, ARG(0), path));
    if ((int64_t)ARG(1) < 0 || (int64_t)ARG(2) < 0) return fail(c, TRAP_TYPE, "negative offset or length");
    return read_file(c, path, (int64_t)ARG(1), (int64_t)ARG(2));
  }
  case BI_FS_APPEND:
    return fs_append(c);
  case BI_TIME_LOCAL:
    return time_local(c);
  case BI_TIME_ISO:
    return time_iso(c);
  case BI_TIME_TICKS:
    SET((uint64_t)mono_us());
    return 0;
  case BI_ENV_GET:
    return env_get(c);
  case BI_ENV_STOPPING:
    return env_stopping(c);
  case BI_NET_LISTEN:
    return net_listen(c);
  case BI_NET_CLOSE: {
    // A standard descriptor is not freed but stood in for by /dev/null: a
    // later socket or log that took its number would get what the program
    // prints, or be read as its input.
    int fd = fd_arg(ARG(0));
    if (fd >= 0) net_closing(c->sh, fd);
    if (fd > 2) close(fd);
    else if (fd >= 0 && ks_fd_stand_in(fd) != 0) close(fd);
    SET(0);
    return 0;
  }
  case BI_NET_LISTEN_UNIX:
    return net_listen_unix(c);
  case BI_NET_PEER:
    return net_peer(c);
  case BI_PROC_RUN:
    return proc_run(c);
  case BI_TIME_SLEEP:
    return time_sleep(c);
  case BI_NET_ACCEPT:
    return net_wait(c, accept_op, KS_IO_READABLE, 0, 0, 0);
  case BI_NET_ACCEPT_DL:
    return net_wait(c, accept_op, KS_IO_READABLE, 1, ARG(1), (uint64_t)nil_int_value);
  case BI_NET_READ:
    return net_wait(c, read_op, KS_IO_READABLE, 0, 0, 0);
  case BI_NET_READ_DL:
    return net_wait(c, read_op, KS_IO_READABLE, 1, ARG(2), 0);
  case BI_NET_WRITE:
    return net_wait(c, write_op, KS_IO_WRITABLE, 0, 0, 0);
  case BI_NET_WRITE_DL:
    return net_wait(c, write_op, KS_IO_WRITABLE, 1, ARG(2), 0);
  }
  return fail(c, TRAP_BAD_CALL, "unknown stdlib builtin");
}
