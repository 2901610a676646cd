// main.cpp — ksvm: finds the image (behind a trailer on its own executable,
// or named on the command line), loads and verifies it, sets up shard 0,
// runs the entry method and shuts down in a fixed order. Every failure
// before the entry method runs is one "ksvm: " line on standard error and
// status 2; an uncaught trap of the entry fiber is one "trap" line and
// status 1; otherwise the status is the low byte of the entry's result. A
// standard output that could not be written makes the status 2 with one
// "ksvm: cannot write standard output" line.
//
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "actor.h"
#include "builtin.h"
#include "config.h"
#include "cont.h"
#include "db.h"
#include "engine.h"
#include "fds.h"
#include "gc.h"
#include "install.h"
#include "ks_image.h"
#include "loader.h"
#include "stop.h"
#include "table.h"
#include "vm.h"
#include "wal.h"

#define KS_VERSION "0.1.0"

static int fail2(const char* msg) {
  fprintf(stderr, "ksvm: %s\n", msg);
  return 2;
}

// Descriptors 0, 1 and 2 stay the standard streams whatever the caller left
// closed (ks_fd_stand_in), so that no descriptor this process opens later
// (the log, the image, an event or I/O descriptor) gets one of their numbers
// and with it the program's output. 0, or -1 when /dev/null cannot be opened.
static int hold_standard_fds(void) {
  for (int fd = 0; fd <= 2; fd++)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && ks_fd_stand_in(fd) != 0) return -1;
  return 0;
}

// Deep values (JSON up to its nesting limit) recurse on the C stack, which
// a small limit (ulimit -s) makes too short for them: the process would end
// with SIGSEGV. The main thread's soft limit is raised to STACK_BYTES where
// the hard limit allows (its stack grows on demand up to the soft limit;
// proc.run's children get the caller's limit back), and the threads made
// later get STACK_BYTES each.
static const rlim_t STACK_BYTES = (rlim_t)8 << 20;
static void ensure_stacks(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < STACK_BYTES) {
    ks_saved_limit was = {(uint64_t)rl.rlim_cur, (uint64_t)rl.rlim_max, 1};
    rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > STACK_BYTES ? STACK_BYTES : rl.rlim_max;
    if (setrlimit(RLIMIT_STACK, &rl) == 0) ks_caller_stack = was;
  }
  pthread_attr_t a;
  if (pthread_attr_init(&a) != 0) return;
  size_t have = 0;
  if (pthread_getattr_default_np(&a) == 0 && pthread_attr_getstacksize(&a, &have) == 0 && have < STACK_BYTES &&
      pthread_attr_setstacksize(&a, (size_t)STACK_BYTES) == 0)
    pthread_setattr_default_np(&a);
  pthread_attr_destroy(&a);
}

// Blocks over 1 KiB come from the C allocator. A Text built by appending
// (s = s .. t in a loop) frees a block and asks for a larger one each time,
// at the top of the heap; by default the allocator gives the freed top back
// to the kernel at once, so every append faulted fresh pages in again and
// 20,000 appends to a 200 KB text took seconds. A standing pad at the top
// keeps those pages for the next block. It bounds nothing the program sees:
// KS_HEAP_MB bounds the arenas, which are mapped on their own.
static const int TOP_PAD_BYTES = 16 << 20;
static void tune_allocator(void) { mallopt(M_TOP_PAD, TOP_PAD_BYTES); }

// Outcome of looking at our own executable.
enum { SELF_NONE = 0, SELF_LOADED = 1, SELF_FAILED = 2 };

// Loads the image behind a valid trailer of /proc/self/exe. SELF_NONE when
// there is no trailer (the command line decides), SELF_FAILED after printing
// the failure line.
static int load_embedded(vm_module* m) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SELF_NONE;
  struct stat st;
  uint8_t tail[KS_TRAILER_SIZE];
  trailer t;
  int status = KS_TRAILER_NONE;
  if (fstat(fd, &st) == 0 && st.st_size >= KS_TRAILER_SIZE &&
      pread(fd, tail, sizeof tail, st.st_size - KS_TRAILER_SIZE) == (ssize_t)sizeof tail)
    status = ks_trailer_decode(tail, (uint64_t)st.st_size, &t);
  if (status != KS_TRAILER_OK) {
    close(fd);
    if (status == KS_TRAILER_NONE) return SELF_NONE;
    fail2(status == KS_TRAILER_BAD_OFFSET ? "corrupt trailer (bad payload offset)"
                                          : "corrupt trailer (bad payload length)");
    return SELF_FAILED;
  }
  size_t size = (size_t)st.st_size;
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    fail2("cannot mmap self");
    return SELF_FAILED;
  }
  char err[256];
  int rc = ks_load_buf(m, (const uint8_t*)map + t.payload_offset, (size_t)t.payload_length, err, sizeof err);
  munmap(map, size);
  if (rc != 0) {
    fail2(err);
    return SELF_FAILED;
  }
  return SELF_LOADED;
}

// Builds the entry's argument: a multi of Text, one per program argument.
static multi_obj* arg_list(shard_runtime* rt, int n, char** args) {
  multi_obj* m = ks_multi_new(rt, TEXT);
  if (!m) return nullptr;
  for (int i = 0; i < n; i++) {
    text_obj* t = ks_str_new(rt, args[i], strlen(args[i]));
    if (!t || ks_multi_push(m, (uint64_t)(uintptr_t)t) != 0) {
      ks_str_free(rt, t);
      ks_drop_obj(rt, &m->h);
      return nullptr;
    }
  }
  return m;
}

// What the process has set up, in order; shutdown releases what exists.
struct process {
  vm_module mod;           // loaded when loaded = 1
  int loaded;
  shard_vm* sh;            // shard 0 (ks_shards[0]) once set up, else null
  int engine;              // 1 once ks_engine_start ran
  multi_obj* args;         // owned by shard 0: the entry's argument list, or null
  ks_db db;                // the table store, when db_ready = 1
  int db_ready;
  ks_wal wal;              // the log: open when wal.fd >= 0
};

// 0, or 2 after the "cannot write standard output" line.
static int stdout_status(void) {
  int e = ks_print_errno();
  if (fflush(stdout) != 0 || ferror(stdout)) {
    if (!e) e = errno ? errno : EIO;
    fprintf(stderr, "ksvm: cannot write standard output: %s\n", strerror(e));
    return 2;
  }
  return 0;
}

// The one shutdown path, for a finished run and for every start-up failure:
// releases the argument list, stops the engine, releases shard 0's actors,
// drains its collector and destroys the shard, then frees the module.
// Returns status, or 2 when standard output failed. With KS_DEBUG and
// `clean` (main returned), every arena block still live once the shard is
// released is a value the program failed to drop: they are reported on
// standard error and make the status 2. The check is skipped when the
// engine's teardown let objects go (they crossed shards), since some of
// them may be shard 0's.
static int shutdown(process* p, int status, int clean = 0) {
  if (p->sh && p->args) ks_drop_obj(&p->sh->rt, &p->args->h);
  p->args = nullptr;
  if (p->engine) ks_engine_stop();
  p->engine = 0;
  if (p->sh) {
    ks_wal_close(&p->wal);
    if (p->db_ready) ks_db_destroy(&p->db);
    p->db_ready = 0;
    p->sh->rt.db = nullptr;
    p->sh->rt.wal = nullptr;
    // Actor instances and queued messages first: the drain below collects
    // with no roots, and the destroy must not meet a collected instance.
    ks_actors_release(p->sh);
    ks_gc_drain(&p->sh->rt);
    ks_stop_set_wake_fd(0, -1);
    if (p->sh->wake_fd >= 0) {
      ks_fd_release(p->sh->wake_fd);
      close(p->sh->wake_fd);
    }
    p->sh->wake_fd = -1;
#ifdef KS_DEBUG
    ks_vm_release(p->sh);
    if (clean && !ks_engine_debug_lost() && ks_vm_debug_leaks(p->sh)) status = 2;
#else
    (void)clean;
#endif
    ks_vm_destroy(p->sh);
    p->sh = nullptr;
  }
  if (p->loaded) ks_module_free(&p->mod);
  p->loaded = 0;
  int out = stdout_status();
  return out ? out : status;
}

static int start_failed(process* p, const char* msg) {
  fail2(msg);
  return shutdown(p, 2);
}

int main(int argc, char** argv) {
  if (hold_standard_fds() != 0) return fail2("cannot open /dev/null");
  ensure_stacks();
  tune_allocator();
  ks_runtime_install();
  // Once for the process: print writes whole lines to a line-buffered
  // stdout; a closed pipe is a write error, not the end of the process.
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f) fails with EFBIG, as any
  // failed write does (a trap 9, a failed log commit, status 2 for the
  // standard output), instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);

  static process p;
  p.wal.fd = -1;
  int first_arg;
  int self = load_embedded(&p.mod);
  if (self == SELF_FAILED) return 2;
  if (self == SELF_LOADED) {
    first_arg = 1;
  } else {
    if (argc < 2) {
      fputs("usage: ksvm <file.ksb> [args...]\n", stderr);
      return 2;
    }
    if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "version") == 0) {
      printf("ksvm %s\n", KS_VERSION);
      return stdout_status();
    }
    char err[256];
    if (ks_load_file(&p.mod, argv[1], err, sizeof err) != 0) return fail2(err);
    first_arg = 2;
  }
  p.loaded = 1;
  if (p.mod.entry < 0) return start_failed(&p, "module has no entry method");

  // The configuration, read once for every shard.
  ks_config cfg;
  ks_config_read(&cfg);
  ks_mailbox_cap = cfg.mailbox;
  shard_vm* sh = &ks_shards[0];
  if (ks_vm_setup(sh, &p.mod, cfg.heap_mb << 20, &cfg) != 0) {
    // A shard that failed half-way owns nothing the shutdown could release.
    fprintf(stderr, "ksvm: cannot allocate %zu MiB heap\n", cfg.heap_mb);
    return shutdown(&p, 2);
  }
  p.sh = sh;
  sh->rt.shard = 0;
  sh->rt.free_hook = ks_route_free;
  sh->index = 0;
  sh->is_primary = 1;
  sh->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sh->wake_fd < 0 || ks_fd_hold(sh->wake_fd) != 0 || ks_engine_primary_inbox(sh->wake_fd) != 0)
    return start_failed(&p, "cannot set up the primary shard");
  ks_stop_set_wake_fd(0, sh->wake_fd);
  ks_tls_set(sh);

  // The table store, and with a data directory its log: replayed before
  // main runs, open for appending until shutdown.
  if (ks_db_init(&p.db, p.mod.classes, p.mod.class_count, 0, 1) != 0)
    return start_failed(&p, "cannot initialize the database engine");
  p.db_ready = 1;
  sh->rt.db = &p.db;
  ks_engine_db_exec = ks_db_engine_exec;
  ks_engine_db_flush = ks_db_engine_flush;
  if (cfg.data_dir) {
    if (ks_wal_start(&p.wal, &p.db, &p.mod, cfg.data_dir) != 0) return shutdown(&p, 2);
    sh->rt.wal = &p.wal;
  }

  p.engine = 1;
  if (ks_engine_start(&p.mod, &cfg, cfg.shards) != 0) {
    fprintf(stderr, "ksvm: cannot start %u shards\n", (unsigned)cfg.shards);
    return shutdown(&p, 2);
  }

  uint32_t entry = (uint32_t)p.mod.entry;
  uint64_t argslot[1];
  uint32_t nargs = 0;
  if (p.mod.methods[entry].arg_count == 1) {
    p.args = arg_list(&sh->rt, argc - first_arg, argv + first_arg);
    if (!p.args) return start_failed(&p, "cannot allocate the argument list");
    argslot[0] = (uint64_t)(uintptr_t)p.args;
    nargs = 1;
  }

  uint64_t result = 0;
  trap_record tr;
  int rc = ks_vm_call(sh, entry, argslot, nargs, &result, &tr);
  int status;
  if (rc == VM_RUN_TRAP) {
    fprintf(stderr, "trap %u in %s at line %u: %s\n", (unsigned)tr.code, tr.method_name, (unsigned)tr.line,
            tr.message);
    status = 1;
  } else if (rc == VM_RUN_STOP) {
    status = 0;
  } else {
    status = (int)(result & 0xFF);
  }
  return shutdown(&p, status, rc == VM_RUN_DONE);
}
