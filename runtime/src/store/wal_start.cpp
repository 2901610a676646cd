// wal_start.cpp — Start-up of the log in a data directory, and the schema
// file that ties a log to the classes its records name by index.
//
// shard-0.schema is text: a first line "ksvm schema 1", then per class of
// the image, in image order, "class LEN:NAME FIELDS" and per field "field
// KIND LEN:NAME" (names with their byte length, so any bytes read back
// unambiguously; an unnamed field has length 0). It is written (through a
// temporary file, renamed, directory synced) when the log is created.
//
// At a later start it says what each class index meant when the records
// were written, and only that is checked: replay asks about every class a
// record names (its own, and the classes of nested values) before applying
// it, and the class at that index in the image must have the same lines
// (name, and field kinds and names in order). Classes no record names may
// change freely. Once the log has replayed, the file is rewritten for the
// image when it differs, so it describes every class a record may name
// from then on. A log without the file (from before it existed) replays
// unchecked, and the file is written.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fds.h"
#include "loader.h"
#include "wal.h"

static const char SCHEMA_HEAD[] = "ksvm schema 1\n";

struct sbuf {
  char* p;
  size_t len, cap;
  int failed;
};

static void sb_put(sbuf* b, const void* s, size_t n) {
  if (b->failed) return;
  if (b->len + n > b->cap) {
    size_t cap = b->cap ? b->cap : 256;
    while (cap < b->len + n) cap *= 2;
    char* p = (char*)realloc(b->p, cap);
    if (!p) {
      b->failed = 1;
      return;
    }
    b->p = p;
    b->cap = cap;
  }
  memcpy(b->p + b->len, s, n);
  b->len += n;
}

static void sb_num(sbuf* b, uint64_t v) {
  char t[24];
  int n = snprintf(t, sizeof t, "%llu", (unsigned long long)v);
  sb_put(b, t, (size_t)n);
}

// A constant's text, or empty.
static void const_text(const vm_module* m, uint32_t k, const uint8_t** p, uint32_t* n) {
  *p = nullptr;
  *n = 0;
  if (k < m->const_count && m->consts[k].text) {
    *p = m->consts[k].text->data;
    *n = m->consts[k].text->length;
  }
}

static void sb_name(sbuf* b, const vm_module* m, uint32_t k) {
  const uint8_t* p;
  uint32_t n;
  const_text(m, k, &p, &n);
  sb_num(b, n);
  sb_put(b, ":", 1);
  if (n) sb_put(b, p, n);
}

// The lines of class c.
static void schema_class(sbuf* b, const vm_module* m, uint32_t c) {
  const vm_class* cl = &m->classes[c];
  sb_put(b, "class ", 6);
  sb_name(b, m, cl->name);
  sb_put(b, " ", 1);
  sb_num(b, cl->field_count);
  sb_put(b, "\n", 1);
  for (uint32_t f = 0; f < cl->field_count; f++) {
    sb_put(b, "field ", 6);
    sb_num(b, cl->kinds[f]);
    sb_put(b, " ", 1);
    sb_name(b, m, cl->field_names[f]);
    sb_put(b, "\n", 1);
  }
}

// The schema file of the image at path: 0, or -1 with errno.
static int write_schema(const char* path, const vm_module* m) {
  sbuf b = {nullptr, 0, 0, 0};
  sb_put(&b, SCHEMA_HEAD, sizeof SCHEMA_HEAD - 1);
  for (uint32_t c = 0; c < m->class_count; c++) schema_class(&b, m, c);
  char tmp[600];
  int err = ENOMEM;
  if (!b.failed && snprintf(tmp, sizeof tmp, "%s.tmp", path) >= (int)sizeof tmp) err = ENAMETOOLONG;
  else if (!b.failed) {
    // A new file of our own: whatever was left at the temporary name (a
    // link included) is removed rather than written through.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = fd < 0 ? errno : 0;
    if (fd >= 0) {
      size_t done = 0;
      while (done < b.len) {
        ssize_t k = write(fd, b.p + done, b.len - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          err = k < 0 ? errno : EIO;
          break;
        }
        done += (size_t)k;
      }
      if (!err && fsync(fd) != 0) err = errno;
      if (close(fd) != 0 && !err) err = errno;
      if (!err && rename(tmp, path) != 0) err = errno;
      if (!err && ks_wal_sync_parent(path) != 0) err = errno;
      if (err) unlink(tmp);
    }
  }
  free(b.p);
  errno = err;
  return err ? -1 : 0;
}

// The longest schema file read. An image's own is a few lines per class;
// a longer file (a sparse one of gigabytes, say) would be read whole into
// memory, and is refused instead.
static const size_t SCHEMA_MAX_BYTES = (size_t)64 << 20;

// Reads a whole regular file of at most SCHEMA_MAX_BYTES into *out (owned):
// 0, 1 when it does not exist, -1 with errno (EINVAL for a FIFO, a device
// or anything else that is no regular file: /dev/zero would never end, a
// FIFO never open; EFBIG for a longer file).
static int read_file(const char* path, sbuf* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 1 : -1;
  if (ks_wal_keep_regular(fd) != 0) return -1;
  char buf[4096];
  int err = 0;
  while (!out->failed) {
    if (out->len > SCHEMA_MAX_BYTES) {
      err = EFBIG;
      break;
    }
    ssize_t k = read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      err = errno;
      break;
    }
    if (k == 0) break;
    sb_put(out, buf, (size_t)k);
  }
  close(fd);
  if (!err && out->failed) err = ENOMEM;
  errno = err;
  return err ? -1 : 0;
}

static void print_name(const void* p, size_t n) { fwrite(p, 1, n, stderr); }

// A decimal number at *p (at most 10 digits) before end: 0 with *v, or -1.
static int read_num(const char** p, const char* end, uint64_t* v) {
  const char* q = *p;
  uint64_t n = 0;
  int digits = 0;
  while (q < end && *q >= '0' && *q <= '9' && digits < 10) n = n * 10 + (uint64_t)(*q++ - '0'), digits++;
  if (!digits) return -1;
  *p = q;
  *v = n;
  return 0;
}

// The literal bytes w at *p: 0 and past them, or -1.
static int read_lit(const char** p, const char* end, const char* w, size_t n) {
  if ((size_t)(end - *p) < n || memcmp(*p, w, n) != 0) return -1;
  *p += n;
  return 0;
}

// "LEN:NAME" at *p: 0 with the name's bytes, or -1.
static int read_name(const char** p, const char* end, const char** name, size_t* n) {
  uint64_t len;
  if (read_num(p, end, &len) != 0 || read_lit(p, end, ":", 1) != 0 || (uint64_t)(end - *p) < len) return -1;
  *name = *p;
  *n = (size_t)len;
  *p += len;
  return 0;
}

// The lines of one class at p: their end, or null when they do not parse.
static const char* class_lines_end(const char* p, const char* end, const char** name, size_t* n) {
  uint64_t fields, kind;
  if (read_lit(&p, end, "class ", 6) != 0 || read_name(&p, end, name, n) != 0 || read_lit(&p, end, " ", 1) != 0 ||
      read_num(&p, end, &fields) != 0 || read_lit(&p, end, "\n", 1) != 0)
    return nullptr;
  for (uint64_t f = 0; f < fields; f++) {
    const char* fname;
    size_t fn;
    if (read_lit(&p, end, "field ", 6) != 0 || read_num(&p, end, &kind) != 0 || read_lit(&p, end, " ", 1) != 0 ||
        read_name(&p, end, &fname, &fn) != 0 || read_lit(&p, end, "\n", 1) != 0)
      return nullptr;
  }
  return p;
}

// The schema file split into the lines of each class, in file order; the
// classes from the first lines that do not parse on (all of them, after a
// wrong first line) are unknown.
struct schema_index {
  const char* base;  // borrowed: the file's bytes
  size_t* starts;    // owned: count + 1 offsets, class k from starts[k] to starts[k + 1]
  uint32_t count;
};

// 0, or -1 when memory runs out.
static int schema_index_build(schema_index* x, const sbuf* file) {
  x->base = file->p;
  x->starts = nullptr;
  x->count = 0;
  size_t head = sizeof SCHEMA_HEAD - 1;
  if (file->len < head || memcmp(file->p, SCHEMA_HEAD, head) != 0) return 0;
  const char* end = file->p + file->len;
  size_t cap = 0;
  for (const char* p = file->p + head;;) {
    if (x->count + 2 > cap) {
      cap = cap ? cap * 2 : 64;
      size_t* st = (size_t*)realloc(x->starts, cap * sizeof(size_t));
      if (!st) return -1;
      x->starts = st;
    }
    x->starts[x->count] = (size_t)(p - file->p);
    const char* name;
    size_t n;
    const char* q = p < end && x->count < UINT32_MAX - 1 ? class_lines_end(p, end, &name, &n) : nullptr;
    if (!q) return 0;
    x->count++;
    x->starts[x->count] = (size_t)(q - file->p);
    p = q;
  }
}

// What replay asks about: the image and the schema file.
struct schema_gate {
  const vm_module* m;
  schema_index file;
};

// Whether class index cls means in the image what it meant when the
// records were written: 0 (also for an index neither knows, which replay
// refuses as damage), or -1.
static int schema_admit(void* ctx, uint32_t cls) {
  const schema_gate* g = (const schema_gate*)ctx;
  int in_file = cls < g->file.count, in_image = cls < g->m->class_count;
  if (!in_file || !in_image) return in_file || in_image ? -1 : 0;
  sbuf b = {nullptr, 0, 0, 0};
  schema_class(&b, g->m, cls);
  size_t at = g->file.starts[cls], n = g->file.starts[cls + 1] - at;
  int same = !b.failed && b.len == n && memcmp(b.p, g->file.base + at, n) == 0;
  free(b.p);
  return same ? 0 : -1;
}

// The one line for a class whose meaning changed, named as the schema file
// has it, else as the image does.
static void print_mismatch(const char* path, const schema_gate* g, uint32_t cls) {
  fprintf(stderr, "ksvm: %s: schema mismatch at class ", path);
  if (cls < g->file.count) {
    const char* name = "";
    size_t n = 0;
    class_lines_end(g->file.base + g->file.starts[cls], g->file.base + g->file.starts[cls + 1], &name, &n);
    print_name(name, n);
  } else if (cls < g->m->class_count) {
    const uint8_t* name;
    uint32_t n;
    const_text(g->m, g->m->classes[cls].name, &name, &n);
    print_name(name, n);
  }
  fputc('\n', stderr);
}

// Whether `file` holds the schema file of the image, byte for byte.
static int schema_current(const vm_module* m, const sbuf* file) {
  sbuf b = {nullptr, 0, 0, 0};
  sb_put(&b, SCHEMA_HEAD, sizeof SCHEMA_HEAD - 1);
  for (uint32_t c = 0; c < m->class_count; c++) schema_class(&b, m, c);
  int same = !b.failed && b.len == file->len && memcmp(b.p, file->p, b.len) == 0;
  free(b.p);
  return same;
}

// "ksvm: cannot open PATH: REASON", the reason from the error number
// (EINVAL: the log or schema file is not a regular file; EMLINK: the log
// has another name).
static void cannot_open(const char* path, int err) {
  fprintf(stderr, "ksvm: cannot open %s: %s\n", path,
          err == EWOULDBLOCK ? "locked by another ksvm"
          : err == EINVAL    ? "not a regular file"
          : err == EMLINK    ? "the file has another name (a hard link)"
                             : strerror(err ? err : EIO));
}

int ks_wal_start(ks_wal* w, ks_db* db, const vm_module* m, const char* dir) {
  memset(w, 0, sizeof *w);
  w->fd = -1;
  char path[512], schema[512];
  int n = snprintf(path, sizeof path, "%s/shard-0.wal", dir);
  int k = snprintf(schema, sizeof schema, "%s/shard-0.schema", dir);
  if (n < 0 || k < 0 || (size_t)n >= sizeof path || (size_t)k >= sizeof schema) {
    // A path that does not fit is refused whole rather than cut.
    fprintf(stderr, "ksvm: cannot open %s/shard-0.wal: %s\n", dir, strerror(ENAMETOOLONG));
    return -1;
  }
  int created;
  int fd = ks_wal_lock_open(path, &created);
  if (fd < 0) {
    cannot_open(path, errno);
    return -1;
  }
  sbuf file = {nullptr, 0, 0, 0};
  schema_gate g = {m, {nullptr, nullptr, 0}};
  int rs = created ? 1 : read_file(schema, &file);
  int rc = 0;
  if (rs < 0 || (rs == 1 && write_schema(schema, m) != 0) || (rs == 0 && schema_index_build(&g.file, &file) != 0)) {
    cannot_open(schema, rs == 0 ? ENOMEM : errno);
    rc = -1;
  }
  if (rc == 0) {
    // Without a schema file every record replays unchecked.
    ks_wal_gate gate = {schema_admit, &g};
    uint32_t refused = 0;
    int64_t got = ks_wal_replay_gated(path, db, rs == 0 ? &gate : nullptr, &refused);
    if (got == KS_WAL_REFUSED) {
      print_mismatch(schema, &g, refused);
      rc = -1;
    } else if (got < 0) {
      fprintf(stderr, "ksvm: %s: replay found corruption beyond a torn tail\n", path);
      rc = -1;
    } else if (rs == 0 && !schema_current(m, &file) && write_schema(schema, m) != 0) {
      cannot_open(schema, errno);
      rc = -1;
    }
  }
  free(g.file.starts);
  free(file.p);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  if (ks_wal_open_fd(w, fd, path, KS_WAL_PREALLOC, created, db) != 0) {
    cannot_open(path, errno);
    return -1;
  }
  if (ks_fd_hold(w->fd) != 0) {
    cannot_open(path, EMFILE);
    ks_wal_close(w);
    return -1;
  }
  return 0;
}
