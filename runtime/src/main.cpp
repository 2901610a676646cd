// main.cpp — ksvm: finds the image (behind a trailer on its own executable,
// or named on the command line), loads and verifies it, sets up shard 0,
// runs the entry method and shuts down in a fixed order. Every failure
// before the entry method runs is one "ksvm: " line on standard error and
// status 2; an uncaught trap of the entry fiber is one "trap" line and
// status 1; otherwise the status is the low byte of the entry's result.
//
// Not set up yet: worker shards and their engine, inboxes, the table store
// and its log, actor mailboxes (KS_DATA, KS_SHARDS and KS_MAILBOX are not read).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cont.h"
#include "gc.h"
#include "ks_image.h"
#include "loader.h"
#include "table.h"
#include "vm.h"
#include "wal.h"

#define KS_VERSION "0.1.0"

enum { KS_HEAP_MB_DEFAULT = 64, KS_HEAP_MB_MAX = 1048576 };

// The whole value is decimal digits; long digit strings saturate (and so
// count as out of range). 1 when the value qualifies.
static int env_whole(const char* name, uint64_t* out) {
  const char* s = getenv(name);
  if (!s || !*s) return 0;
  uint64_t v = 0;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return 0;
    unsigned d = (unsigned)(*s - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  *out = v;
  return 1;
}

static int fail2(const char* msg) {
  fprintf(stderr, "ksvm: %s\n", msg);
  return 2;
}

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
  if (fstat(fd, &st) != 0 || st.st_size < KS_TRAILER_SIZE ||
      pread(fd, tail, sizeof tail, st.st_size - KS_TRAILER_SIZE) != (ssize_t)sizeof tail ||
      memcmp(tail + 16, KS_TRAILER_MAGIC, 4) != 0) {
    close(fd);
    return SELF_NONE;
  }
  uint64_t size = (uint64_t)st.st_size;
  uint64_t off = ks_rd_u64(tail), len = ks_rd_u64(tail + 8);
  if (off > size - KS_TRAILER_SIZE) {
    close(fd);
    fail2("corrupt trailer (bad payload offset)");
    return SELF_FAILED;
  }
  if (size - off - KS_TRAILER_SIZE != len) {
    close(fd);
    fail2("corrupt trailer (bad payload length)");
    return SELF_FAILED;
  }
  void* map = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    fail2("cannot mmap self");
    return SELF_FAILED;
  }
  char err[256];
  int rc = ks_load_buf(m, (const uint8_t*)map + off, (size_t)len, err, sizeof err);
  munmap(map, (size_t)size);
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

int main(int argc, char** argv) {
  // Once for the process: print writes whole lines to a line-buffered stdout.
  setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  static vm_module mod;
  int first_arg;
  int self = load_embedded(&mod);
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
      return 0;
    }
    char err[256];
    if (ks_load_file(&mod, argv[1], err, sizeof err) != 0) return fail2(err);
    first_arg = 2;
  }

  if (mod.entry < 0) {
    ks_module_free(&mod);
    return fail2("module has no entry method");
  }

  uint64_t mb = KS_HEAP_MB_DEFAULT;
  if (env_whole("KS_HEAP_MB", &mb) && mb >= 1 && mb <= KS_HEAP_MB_MAX) {
  } else {
    mb = KS_HEAP_MB_DEFAULT;
  }
  shard_vm* sh = (shard_vm*)calloc(1, sizeof(shard_vm));
  if (!sh || ks_vm_init(sh, &mod, (size_t)mb << 20) != 0) {
    fprintf(stderr, "ksvm: cannot allocate %zu MiB heap\n", (size_t)mb);
    free(sh);
    ks_module_free(&mod);
    return 2;
  }

  sh->rt.shard = 0;
  sh->index = 0;
  sh->is_primary = 1;
  sh->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (sh->wake_fd < 0) {
    ks_vm_destroy(sh);
    free(sh);
    ks_module_free(&mod);
    return fail2("cannot set up the primary shard");
  }
  ks_tls_set(sh);

  // The table store and, with a data directory, its log (replayed first).
  static ks_db db;
  static ks_wal wal = {-1, 0, nullptr, 0, 0, 0, 0};
  if (ks_db_init(&db, mod.classes, mod.class_count, 0, 1) != 0) {
    close(sh->wake_fd);
    ks_vm_destroy(sh);
    free(sh);
    ks_module_free(&mod);
    return fail2("cannot initialize the database engine");
  }
  sh->rt.db = &db;
  const char* data = getenv("KS_DATA");
  if (data && *data) {
    if (ks_wal_start(&wal, &db, &mod, data) != 0) {
      ks_db_destroy(&db);
      close(sh->wake_fd);
      ks_vm_destroy(sh);
      free(sh);
      ks_module_free(&mod);
      return 2;
    }
    sh->rt.wal = &wal;
  }

  uint32_t entry = (uint32_t)mod.entry;
  multi_obj* args = nullptr;
  uint64_t argslot[1];
  uint32_t nargs = 0;
  if (mod.methods[entry].arg_count == 1) {
    args = arg_list(&sh->rt, argc - first_arg, argv + first_arg);
    if (!args) {
      ks_wal_close(&wal);
      ks_db_destroy(&db);
      close(sh->wake_fd);
      ks_vm_destroy(sh);
      free(sh);
      ks_module_free(&mod);
      return fail2("cannot allocate the argument list");
    }
    argslot[0] = (uint64_t)(uintptr_t)args;
    nargs = 1;
  }

  uint64_t result = 0;
  trap_record tr;
  int rc = ks_vm_call(sh, entry, argslot, nargs, &result, &tr);
  int status;
  if (rc < 0) {
    fprintf(stderr, "trap %u in %s at line %u: %s\n", (unsigned)tr.code, tr.method_name, (unsigned)tr.line,
            tr.message);
    status = 1;
  } else if (rc == 1) {
    status = 0;
  } else {
    status = (int)(result & 0xFF);
  }

  // Shutdown, whatever the result.
  if (args) ks_drop_obj(&sh->rt, &args->h);
  ks_wal_close(&wal);
  ks_db_destroy(&db);
  ks_gc_drain(&sh->rt);
  close(sh->wake_fd);
  sh->wake_fd = -1;
  ks_vm_destroy(sh);
  free(sh);
  ks_module_free(&mod);
  fflush(stdout);
  return status;
}
