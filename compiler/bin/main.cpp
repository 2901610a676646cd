// main.cpp — ksc's process: standard streams, SIGPIPE, SIGXFSZ and the big-stack
// thread, then the driver (driver/modes.h) runs the arguments.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "driver/discover.h"
#include "driver/modes.h"
#include "parser/parser.h"

namespace {

struct Run {
  std::vector<std::string> args;
  int status = 2;
};

void* run_entry(void* p) {
  Run* r = static_cast<Run*>(p);
  r->status = Main::entry(r->args);
  return nullptr;
}

// An allocation that fails anywhere ends the run with one line and status 2
// (what was written so far is flushed first); nothing unwinds, so
// nothing on the way can allocate again or call std::terminate.
[[noreturn]] void out_of_memory() {
  fflush(stdout);
  fflush(stderr);
  static const char msg[] = "ksc: out of memory\n";
  ssize_t r = write(2, msg, sizeof msg - 1);
  (void)r;
  _exit(2);
}

// A run whose every source is this small stays on the main thread: such a
// file nests at most this many levels, the phases take at most about a
// kilobyte of stack a level, and the main thread has main_stack_min. The
// big-stack thread costs more than such a compile (a new stack's pages, a
// thread to schedule and join).
constexpr off_t small_input = 1024;
constexpr rlim_t main_stack_min = rlim_t(8) << 20;

// True when the main thread's stack may grow to main_stack_min and every
// argument that names anything names a regular file of at most small_input
// bytes: the sources are among them, and a directory (a tree to discover, a
// project) counts as large.
bool small_run(const std::vector<std::string>& args) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) != 0 || (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < main_stack_min))
    return false;
  for (const std::string& a : args) {
    struct stat st;
    if (stat(a.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_size > small_input) return false;
  }
  return true;
}

}  // namespace

// The phases recurse over the input (nested expressions, blocks), so they run
// on a thread with a large stack: deep input cannot overflow it before the
// parser's own depth limits apply. Small inputs cannot nest deep enough to
// need it (small_run).
int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) fails with EFBIG and is
  // reported, its temporary file removed, instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  std::set_new_handler(out_of_memory);
  // One short-lived process builds its structures and exits: let every
  // thread allocate from the one heap that grows in large steps, and keep
  // freed memory for reuse instead of returning it to the system between
  // phases (each return is a system call, and each later touch of the same
  // memory a fresh page fault). Large blocks stay in the heap too.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // A closed standard descriptor would be reused by the next file we open.
  // Park a read-only /dev/null there instead: reads see nothing, and writes
  // still fail (EBADF), so a closed standard output is still reported.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int nfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (nfd >= 0 && nfd != fd) {
        dup2(nfd, fd);
        close(nfd);
      }
    }
  // Diagnostics go out in large pieces; every path that ends the process
  // flushes standard error first.
  static char errbuf[1 << 16];
  setvbuf(stderr, errbuf, _IOFBF, sizeof errbuf);
  Run r;
  for (int i = 1; i < argc; ++i) r.args.emplace_back(argv[i]);
  if (small_run(r.args)) {
    Main::set_source_limit(size_t(small_input));
    // The stack may grow main_stack_min below its top; the arguments and
    // the environment above this frame take at most a quarter of the limit.
    Parser::assume_stack(size_t(main_stack_min / 2));
    run_entry(&r);
    return r.status;
  }
  pthread_attr_t attr;
  pthread_t th;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, size_t(1) << 30) == 0 &&
        pthread_create(&th, &attr, run_entry, &r) == 0)
      started = true;
    pthread_attr_destroy(&attr);
  }
  if (started)
    pthread_join(th, nullptr);
  else
    run_entry(&r);
  return r.status;
}
