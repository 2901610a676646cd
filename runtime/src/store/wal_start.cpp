// wal_start.cpp — Start-up of the log in a data directory, and the schema
// file that ties a log to the classes its records name by index.
//
// shard-0.schema is text: a first line "ksvm schema 1", then per class of
// the image, in image order, "class LEN:NAME FIELDS" and per field "field
// KIND LEN:NAME" (names with their byte length, so any bytes read back
// unambiguously; an unnamed field has length 0). It is written (through a
// temporary file, renamed, directory synced) when the log is created, and
// compared with the image at every later start before anything is replayed.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

static int write_schema(const char* path, const vm_module* m) {
  sbuf b = {nullptr, 0, 0, 0};
  sb_put(&b, SCHEMA_HEAD, sizeof SCHEMA_HEAD - 1);
  for (uint32_t c = 0; c < m->class_count; c++) schema_class(&b, m, c);
  char tmp[600];
  int rc = -1;
  if (!b.failed && snprintf(tmp, sizeof tmp, "%s.tmp", path) < (int)sizeof tmp) {
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      size_t done = 0;
      while (done < b.len) {
        ssize_t k = write(fd, b.p + done, b.len - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        done += (size_t)k;
      }
      int ok = done == b.len && fsync(fd) == 0;
      ok = close(fd) == 0 && ok;
      if (ok && rename(tmp, path) == 0 && ks_wal_sync_parent(path) == 0) rc = 0;
      else unlink(tmp);
    }
  }
  free(b.p);
  return rc;
}

// Reads a whole file into *out (owned): 0, 1 when it does not exist, -1.
static int read_file(const char* path, sbuf* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 1 : -1;
  char buf[4096];
  for (;;) {
    ssize_t k = read(fd, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      close(fd);
      return -1;
    }
    if (k == 0) break;
    sb_put(out, buf, (size_t)k);
  }
  close(fd);
  return out->failed ? -1 : 0;
}

static void print_name(const uint8_t* p, size_t n) { fwrite(p, 1, n, stderr); }

// The name in a "class LEN:NAME" line at p, when it parses.
static int file_class_name(const char* p, const char* end, const char** name, size_t* n) {
  if ((size_t)(end - p) < 6 || memcmp(p, "class ", 6) != 0) return 0;
  p += 6;
  size_t len = 0;
  while (p < end && *p >= '0' && *p <= '9' && len < ((size_t)1 << 32)) len = len * 10 + (size_t)(*p++ - '0');
  if (p >= end || *p != ':' || (size_t)(end - p - 1) < len) return 0;
  *name = p + 1;
  *n = len;
  return 1;
}

// Compares the schema file with the image: 0 the same, -1 after printing
// the line that names the first differing class.
static int check_schema(const char* path, const vm_module* m, const sbuf* file) {
  const char* p = file->p;
  const char* end = file->p + file->len;
  size_t head = sizeof SCHEMA_HEAD - 1;
  int same_head = file->len >= head && memcmp(p, SCHEMA_HEAD, head) == 0;
  if (same_head) p += head;
  for (uint32_t c = 0; c < m->class_count; c++) {
    sbuf b = {nullptr, 0, 0, 0};
    schema_class(&b, m, c);
    int same = same_head && !b.failed && (size_t)(end - p) >= b.len && memcmp(p, b.p, b.len) == 0 &&
               (p + b.len == end || ((size_t)(end - p - b.len) >= 6 && memcmp(p + b.len, "class ", 6) == 0));
    if (same) p += b.len;
    free(b.p);
    if (!same) {
      const uint8_t* name;
      uint32_t n;
      const_text(m, m->classes[c].name, &name, &n);
      fprintf(stderr, "ksvm: %s: schema mismatch at class ", path);
      print_name(name, n);
      fputc('\n', stderr);
      return -1;
    }
  }
  if (p == end) return 0;
  const char* name = "";
  size_t n = 0;
  file_class_name(p, end, &name, &n);
  fprintf(stderr, "ksvm: %s: schema mismatch at class ", path);
  print_name((const uint8_t*)name, n);
  fputc('\n', stderr);
  return -1;
}

int ks_wal_start(ks_wal* w, ks_db* db, const vm_module* m, const char* dir) {
  memset(w, 0, sizeof *w);
  w->fd = -1;
  char path[512], schema[512];
  int n = snprintf(path, sizeof path, "%s/shard-0.wal", dir);
  int k = snprintf(schema, sizeof schema, "%s/shard-0.schema", dir);
  if (n < 0 || k < 0 || (size_t)n >= sizeof path || (size_t)k >= sizeof schema) {
    // A path that does not fit is refused whole rather than cut.
    fprintf(stderr, "ksvm: cannot open %s/shard-0.wal\n", dir);
    return -1;
  }
  int created;
  int fd = ks_wal_lock_open(path, &created);
  if (fd < 0) {
    fprintf(stderr, "ksvm: cannot open %s\n", path);
    return -1;
  }
  sbuf file = {nullptr, 0, 0, 0};
  int rs = created ? 1 : read_file(schema, &file);
  int rc = 0;
  if (rs == 1) {
    if (write_schema(schema, m) != 0) {
      fprintf(stderr, "ksvm: cannot open %s\n", schema);
      rc = -1;
    }
  } else if (rs < 0) {
    fprintf(stderr, "ksvm: cannot open %s\n", schema);
    rc = -1;
  } else {
    rc = check_schema(schema, m, &file);
  }
  free(file.p);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  if (ks_wal_replay(path, db) < 0) {
    close(fd);
    fprintf(stderr, "ksvm: %s: replay found corruption beyond a torn tail\n", path);
    return -1;
  }
  if (ks_wal_open_fd(w, fd, path, KS_WAL_PREALLOC, created) != 0) {
    fprintf(stderr, "ksvm: cannot open %s\n", path);
    return -1;
  }
  return 0;
}
