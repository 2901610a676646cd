// wal.cpp — The write-ahead log: framing, staging, commit, replay and open.
// The schema file and start-up are wal_start.cpp.
#include "wal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fds.h"
#include "loader.h"

ks_wal_faults ks_wal_test_faults = {0, 0, 0, 0};
uint64_t ks_wal_sync_count = 0;

// ---- CRC-32 ----

struct crc_tables {
  uint32_t t[8][256];
};

static constexpr crc_tables make_crc_tables() {
  crc_tables c{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t r = i;
    for (int k = 0; k < 8; k++) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
    c.t[0][i] = r;
  }
  for (uint32_t i = 0; i < 256; i++)
    for (int s = 1; s < 8; s++) c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xFF];
  return c;
}
static constexpr crc_tables CRC = make_crc_tables();

uint32_t ks_crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  while (n >= 8) {
    uint32_t lo = c ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    c = CRC.t[7][lo & 0xFF] ^ CRC.t[6][(lo >> 8) & 0xFF] ^ CRC.t[5][(lo >> 16) & 0xFF] ^ CRC.t[4][lo >> 24] ^
        CRC.t[3][p[4]] ^ CRC.t[2][p[5]] ^ CRC.t[1][p[6]] ^ CRC.t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ CRC.t[0][(c ^ *p++) & 0xFF];
  return c ^ 0xFFFFFFFFu;
}

// ---- little-endian bytes ----

static inline uint8_t* put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
  return p + 4;
}
static inline uint8_t* put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
  return p + 8;
}
static inline uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t get64(const uint8_t* p) { return (uint64_t)get32(p) | (uint64_t)get32(p + 4) << 32; }

// ---- field encoding of stored values ----

static inline int is_block_kind(uint32_t k) { return k == OWNED || k == MULTI || k == MAP; }

// Encoded size of a value without what follows the head of a block.
static uint64_t leaf_size(uint32_t k, db_val v) {
  if (k == TEXT || k == BYTES) return KS_WAL_LEN_SIZE + (v ? ((const dbv_text*)v)->length : 0);
  if (is_block_kind(k)) return v ? 0 : KS_WAL_TAG_SIZE;
  return KS_WAL_WORD_SIZE;
}

static uint64_t block_head_size(const dbv_block* b) {
  return b->kind == OWNED ? KS_WAL_OWNED_HEAD : b->kind == MULTI ? KS_WAL_MULTI_HEAD : KS_WAL_MAP_HEAD;
}

// Encoded size of a stored value; threads its blocks through their link
// words instead of recursing or allocating.
static uint64_t val_size(uint32_t kind, db_val v) {
  uint64_t n = leaf_size(kind, v);
  if (!is_block_kind(kind) || !v) return n;
  dbv_block* list = (dbv_block*)v;
  list->link = nullptr;
  while (list) {
    dbv_block* b = list;
    list = b->link;
    n += block_head_size(b);
    uint32_t nv = dbv_nvals(b);
    for (uint32_t i = 0; i < nv; i++) {
      uint32_t k = dbv_kind_at(b, i);
      n += leaf_size(k, b->vals[i]);
      if (is_block_kind(k) && b->vals[i]) {
        dbv_block* c = (dbv_block*)b->vals[i];
        c->link = list;
        list = c;
      }
    }
  }
  return n;
}

static uint8_t* put_node(uint8_t* p, uint32_t k, db_val v) {
  if (k == TEXT || k == BYTES) {
    if (!v) return put32(p, KS_WAL_NIL_LEN);
    const dbv_text* t = (const dbv_text*)v;
    p = put32(p, t->length);
    if (t->length) memcpy(p, t->data, t->length);
    return p + t->length;
  }
  if (!is_block_kind(k)) return put64(p, v);
  if (!v) {
    *p++ = 0;
    return p;
  }
  const dbv_block* b = (const dbv_block*)v;
  *p++ = 1;
  if (b->kind == OWNED) return put32(p, b->cls);
  *p++ = b->k1;
  if (b->kind == MAP) *p++ = b->k2;
  return put32(p, b->count);
}

// Writes a stored value in field order: a walk down and back up through
// link (the parent) and cursor (the next child) of each block.
static uint8_t* put_val(uint8_t* p, uint32_t kind, db_val v) {
  p = put_node(p, kind, v);
  if (!is_block_kind(kind) || !v) return p;
  dbv_block* cur = (dbv_block*)v;
  cur->link = nullptr;
  cur->cursor = 0;
  while (cur) {
    if (cur->cursor == dbv_nvals(cur)) {
      cur = cur->link;
      continue;
    }
    uint32_t i = cur->cursor++;
    uint32_t k = dbv_kind_at(cur, i);
    db_val c = cur->vals[i];
    p = put_node(p, k, c);
    if (is_block_kind(k) && c) {
      dbv_block* cb = (dbv_block*)c;
      cb->link = cur;
      cb->cursor = 0;
      cur = cb;
    }
  }
  return p;
}

// ---- staging ----

static int pending_reserve(ks_wal* w, uint64_t more) {
  uint64_t need = (uint64_t)w->pending_len + more;
  if (need <= w->pending_cap) return 0;
  size_t cap = w->pending_cap ? w->pending_cap : 4096;
  while (cap < need) cap *= 2;
  uint8_t* p = (uint8_t*)ks_sys_realloc(w->pending, cap);
  if (!p) return -1;
  w->pending = p;
  w->pending_cap = cap;
  return 0;
}

// Payload length of a row record; `field` (when below the field count) is
// counted with value v instead of the stored one.
static uint64_t row_payload_len(const vm_class* c, const row_slot* r, uint32_t field, db_val v) {
  uint64_t n = KS_WAL_PAY_FIELDS;
  for (uint32_t f = 0; f < c->field_count; f++) n += val_size(c->kinds[f], f == field ? v : r->vals[f]);
  return n;
}

static int stage(ks_wal* w, uint8_t op, uint32_t cls, uint64_t id, const vm_class* c, const row_slot* r) {
  if (w->failed) return -1;
  uint64_t len = r ? row_payload_len(c, r, UINT32_MAX, 0) : KS_WAL_PAY_FIELDS;
  if (len > KS_WAL_MAX_PAYLOAD || pending_reserve(w, KS_WAL_FRAME_EXTRA + len) != 0) return -1;
  uint8_t* frame = w->pending + w->pending_len;
  uint8_t* pay = frame + KS_WAL_OFF_PAYLOAD;
  pay[KS_WAL_PAY_OP] = op;
  put32(pay + KS_WAL_PAY_CLASS, cls);
  put64(pay + KS_WAL_PAY_ID, id);
  uint8_t* p = pay + KS_WAL_PAY_FIELDS;
  if (r)
    for (uint32_t f = 0; f < c->field_count; f++) p = put_val(p, c->kinds[f], r->vals[f]);
  put32(frame + KS_WAL_OFF_LEN, (uint32_t)len);
  put32(frame + KS_WAL_OFF_CRC, ks_crc32(pay, (size_t)len));
  put32(p, KS_WAL_MAGIC);
  w->pending_len += KS_WAL_FRAME_EXTRA + (size_t)len;
  return 0;
}

int ks_wal_append_insert(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id) {
  const row_slot* r = ks_row_ptr(db, cls, id);
  if (!r) return -1;
  return stage(w, WAL_INSERT, cls, id, &db->classes[cls], r);
}

int ks_wal_append_update(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id) {
  const row_slot* r = ks_row_ptr(db, cls, id);
  if (!r) return -1;
  return stage(w, WAL_UPDATE, cls, id, &db->classes[cls], r);
}

int ks_wal_append_remove(ks_wal* w, uint32_t cls, uint64_t id) { return stage(w, WAL_REMOVE, cls, id, nullptr, nullptr); }

int ks_wal_reserve_update(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id, uint32_t field, db_val v) {
  if (w->failed) return -1;
  const row_slot* r = ks_row_ptr(db, cls, id);
  if (!r) return 0;  // the update itself reports the missing row
  const vm_class* c = &db->classes[cls];
  if (field >= c->field_count) return 0;
  uint64_t len = row_payload_len(c, r, field, v);
  if (len > KS_WAL_MAX_PAYLOAD) return -1;
  return pending_reserve(w, KS_WAL_FRAME_EXTRA + len);
}

// ---- commit ----

static ssize_t wal_pwrite(int fd, const uint8_t* p, size_t n, uint64_t off) {
  ks_wal_faults* f = &ks_wal_test_faults;
  if (f->fail_write > 0 && --f->fail_write == 0) {
    errno = f->err ? f->err : EIO;
    return -1;
  }
  if (f->write_limit && n > f->write_limit) n = f->write_limit;
  return pwrite(fd, p, n, (off_t)off);
}

static int wal_sync(int fd) {
  ks_wal_sync_count++;
  ks_wal_faults* f = &ks_wal_test_faults;
  if (f->fail_sync > 0 && --f->fail_sync == 0) {
    errno = f->err ? f->err : EIO;
    return -1;
  }
  return fdatasync(fd);
}

// Writes n bytes at off, after short writes and interrupted writes: the
// bytes written, which is n only on success.
static size_t write_all(int fd, const uint8_t* p, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = wal_pwrite(fd, p + done, n - done, off + done);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = EIO;
      break;
    }
    done += (size_t)k;
  }
  return done;
}

// Whether the open file is still the log the next start replays: it still
// has a name (neither removed nor replaced by a file renamed over it) and
// holds every committed byte (not cut short). A commit into any other file
// would report rows as durable that no start brings back.
static int still_the_log(const ks_wal* w) {
  struct stat st;
  if (fstat(w->fd, &st) != 0) return 0;
  if (st.st_nlink == 0 || (uint64_t)st.st_size < w->append_off) {
    errno = ESTALE;
    return 0;
  }
  return 1;
}

int ks_wal_commit(ks_wal* w) {
  if (w->failed || w->fd < 0) return -1;
  if (w->pending_len == 0) return 0;
  if (!still_the_log(w)) {
    // No later commit can be made durable either: every append fails.
    w->failed = 1;
    return -1;
  }
  size_t n = write_all(w->fd, w->pending, w->pending_len, w->append_off);
  if (n > w->dirty) w->dirty = n;
  if (n != w->pending_len || wal_sync(w->fd) != 0) return -1;
  w->append_off += w->pending_len;
  w->pending_len = 0;
  w->dirty = 0;
  return 0;
}

// The pending bytes from `from` on changed: whatever a failed commit wrote
// of them may hold withdrawn records, so it is zeroed (and synced), so that
// a start before the next commit does not replay them. The records still
// pending there are written again by the next commit.
static void unwrite_from(ks_wal* w, size_t mark) {
  if (w->dirty <= mark) return;
  static const uint8_t ZEROS[4096] = {0};
  uint64_t off = w->append_off + mark, end = w->append_off + w->dirty;
  int ok = 1;
  while (ok && off < end) {
    size_t n = end - off < sizeof ZEROS ? (size_t)(end - off) : sizeof ZEROS;
    ok = write_all(w->fd, ZEROS, n, off) == n;
    off += n;
  }
  if (ok) ok = wal_sync(w->fd) == 0;
  if (!ok && ftruncate(w->fd, (off_t)(w->append_off + mark)) == 0 && wal_sync(w->fd) == 0) ok = 1;
  if (ok) w->dirty = mark;
  else w->failed = 1;
}

void ks_wal_rollback(ks_wal* w, size_t mark) {
  if (mark >= w->pending_len) return;
  w->pending_len = mark;
  unwrite_from(w, mark);
}

void ks_wal_cut(ks_wal* w, size_t from, size_t to) {
  if (from >= to || to > w->pending_len) return;
  memmove(w->pending + from, w->pending + to, w->pending_len - to);
  w->pending_len -= to - from;
  unwrite_from(w, from);
}

void ks_wal_close(ks_wal* w) {
  if (w->fd >= 0) {
    ks_fd_release(w->fd);
    close(w->fd);
  }
  free(w->pending);
  memset(w, 0, sizeof *w);
  w->fd = -1;
}

// ---- reading frames ----

enum {
  PAGE_BYTES = 4096,            // the step at which a sparse view asks where data lies
  KS_WAL_LEN_BEFORE_DATA = 3,   // bytes of a frame's length word that may lie in a hole before data
};

// A read-only view of a file up to the end of its last data. A hole reads
// as zeros and holds no record, so the holes of a sparse file (one made
// with truncate, or copied sparse) are never read: a trailing one is left
// out of the view, and the scans below skip the others (data_from). Work
// and memory follow the bytes the file really holds, not its length.
struct file_view {
  const uint8_t* p;
  uint64_t size;   // bytes viewed
  uint64_t held;   // bytes the file has on disk, at most size
  int fd;          // borrowed: asked where data lies when sparse
  int sparse;      // 1: the view holds holes
};

// The end of the file's last data, or st_size when the file system cannot
// tell holes from data. Each step passes one data extent, so the walk is
// as long as the file's real bytes allow.
static uint64_t last_data_end(int fd, uint64_t size, int* sparse) {
  uint64_t end = 0;
  for (uint64_t off = 0; off < size;) {
    off_t d = lseek(fd, (off_t)off, SEEK_DATA);
    if (d < 0 && errno == ENXIO) break;
    off_t h = d < 0 ? -1 : lseek(fd, d, SEEK_HOLE);
    if (h < 0 || (uint64_t)h <= off) {
      *sparse = 0;
      return size;
    }
    end = (uint64_t)h < size ? (uint64_t)h : size;
    off = (uint64_t)h;
  }
  return end;
}

static int view_open(int fd, file_view* v) {
  struct stat st;
  memset(v, 0, sizeof *v);
  v->fd = fd;
  if (fstat(fd, &st) != 0) return -1;
  if (st.st_size <= 0) return 0;
  uint64_t size = (uint64_t)st.st_size, held = (uint64_t)st.st_blocks * 512;
  v->sparse = held < size;
  if (v->sparse) size = last_data_end(fd, size, &v->sparse);
  if (size == 0) return 0;
  // A file without holes is populated at once: every page is read, and one
  // call maps them all. A sparse one is read where it holds data.
  void* m = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE | (v->sparse ? 0 : MAP_POPULATE), fd, 0);
  if (m == MAP_FAILED) return -1;
  madvise(m, (size_t)size, MADV_SEQUENTIAL);
  v->p = (const uint8_t*)m;
  v->size = size;
  v->held = held < size ? held : size;
  return 0;
}

static void view_close(file_view* v) {
  if (v->p) munmap((void*)v->p, (size_t)v->size);
  v->p = nullptr;
}

// The first offset at or after off that may hold data: off itself unless
// the view is sparse and off is in a hole; v->size when no data follows.
static uint64_t data_from(const file_view* v, uint64_t off) {
  if (off >= v->size) return v->size;
  if (!v->sparse) return off;
  off_t d = lseek(v->fd, (off_t)off, SEEK_DATA);
  if (d < 0) return errno == ENXIO ? v->size : off;
  return (uint64_t)d < v->size ? (uint64_t)d : v->size;
}

// The end of the data that starts at off: the next hole, at most v->size.
static uint64_t data_to(const file_view* v, uint64_t off) {
  if (!v->sparse) return v->size;
  off_t h = lseek(v->fd, (off_t)off, SEEK_HOLE);
  return h < 0 || (uint64_t)h > v->size ? v->size : (uint64_t)h;
}

// Payload length of a valid record at off, or 0.
static uint32_t frame_at(const file_view* v, uint64_t off) {
  if (off > v->size || v->size - off < KS_WAL_FRAME_EXTRA) return 0;
  const uint8_t* f = v->p + off;
  uint32_t len = get32(f + KS_WAL_OFF_LEN);
  if (len < 1 || len > KS_WAL_MAX_PAYLOAD || v->size - off - KS_WAL_FRAME_EXTRA < len) return 0;
  if (get32(f + KS_WAL_OFF_PAYLOAD + len) != KS_WAL_MAGIC) return 0;
  if (ks_crc32(f + KS_WAL_OFF_PAYLOAD, len) != get32(f + KS_WAL_OFF_CRC)) return 0;
  return len;
}

// The end of the run of valid records from offset 0, and their count.
static uint64_t valid_prefix(const file_view* v, int64_t* count) {
  uint64_t off = 0;
  int64_t n = 0;
  for (uint32_t len; (len = frame_at(v, off)) != 0; off += KS_WAL_FRAME_EXTRA + (uint64_t)len) n++;
  if (count) *count = n;
  return off;
}

// Whether any valid frame starts at or after offset `from`: damage with
// records behind it is corruption, not a torn tail. Every start is tried;
// the length and magic checks reject almost every one before the CRC is
// computed. Bytes made to pass them at offset after offset (a stored Bytes
// value of such words) would cost a CRC over up to the largest payload at
// each: past a bound of CRC work the answer is 1, so such damage is refused
// (nothing zeroed, nothing replayed past it) rather than searched for hours.
static int valid_frame_from(const file_view* v, uint64_t from) {
  uint64_t budget = v->held * 8 + KS_WAL_MAX_PAYLOAD;
  for (uint64_t s = from; s + KS_WAL_FRAME_EXTRA + 1 <= v->size; s++) {
    // A hole's zeros start no frame; one may start in the last bytes of
    // its length word before data.
    if (v->sparse && (s == from || s % PAGE_BYTES == 0)) {
      uint64_t d = data_from(v, s);
      if (d > s + KS_WAL_LEN_BEFORE_DATA) s = d - KS_WAL_LEN_BEFORE_DATA;
      if (s + KS_WAL_FRAME_EXTRA + 1 > v->size) break;
    }
    uint32_t len = get32(v->p + s + KS_WAL_OFF_LEN);
    if (len == 0 || len > KS_WAL_MAX_PAYLOAD || v->size - s - KS_WAL_FRAME_EXTRA < len) continue;
    if (get32(v->p + s + KS_WAL_OFF_PAYLOAD + len) != KS_WAL_MAGIC) continue;
    if (len > budget) return 1;
    budget -= len;
    if (frame_at(v, s)) return 1;
  }
  return 0;
}

// ---- field decoding ----

// The classes a replay has let records name, and its gate.
struct replay_gate {
  const ks_wal_gate* g;  // borrowed; null admits every class
  uint8_t* seen;         // owned: 1 for each class admitted so far, count bytes (null: ask each time)
  uint32_t count;
  int refused;           // 1 once the gate refused a class
  uint32_t cls;          // that class
};

// 0 when records may name class cls, else -1 with the refusal noted.
static int gate_admit(replay_gate* rg, uint32_t cls) {
  if (!rg || !rg->g) return 0;
  if (cls < rg->count && rg->seen[cls]) return 0;
  if (rg->g->admit(rg->g->ctx, cls) != 0) {
    rg->refused = 1;
    rg->cls = cls;
    return -1;
  }
  if (cls < rg->count) rg->seen[cls] = 1;
  return 0;
}

struct cursor {
  const uint8_t* p;
  const uint8_t* end;
  int ran_out;        // set when a read wanted bytes beyond end
  replay_gate* gate;  // borrowed, or null: nested classes are not asked about
  int typed;          // 1: values must be of the types the image declares (slot_type)
  int mismatch;       // set when a value is not
  uint32_t owner;     // then the class declaring its place (UINT32_MAX: the record's own)
};

// What the image declares for one place a value is decoded into: a field's
// class code and element kinds, or for the items of a container the class
// code of the field that holds it (elem unknown: containers hold no
// containers). A record written for other declarations (another program,
// or a field whose type changed from `multi Int` to `multi Text`) would
// otherwise hand the program values of the wrong kind or class.
// A field typed by a union or an interface names no class but a set of
// them (ks_field_set), and so do the items of a container field so typed.
struct slot_type {
  uint32_t cls;   // a class index, or a field class code (no class to check)
  uint32_t elem;  // elem_kinds (MULTI: the item kind; MAP: key | value << 4), beside other bits
  int elem_known;
  const uint32_t* set;  // borrowed: the classes an instance may be of (set_n, ascending), or null
  uint32_t set_n;
};

static inline slot_type field_slot(const vm_class* c, uint32_t f) {
  slot_type s = {c->field_class[f], c->field_elem[f], 1, nullptr, 0};
  s.set = ks_field_set(c, f, &s.set_n);
  return s;
}

static int in_set(const uint32_t* set, uint32_t n, uint32_t cls) {
  for (uint32_t i = 0; i < n && set[i] <= cls; i++)
    if (set[i] == cls) return 1;
  return 0;
}

// Whether a block's head agrees with its slot.
static int head_fits(const ks_db* db, uint32_t kind, const dbv_block* b, slot_type want) {
  if (kind == OWNED && want.set) return in_set(want.set, want.set_n, b->cls);
  if (kind == OWNED) return want.cls >= db->class_count || b->cls == want.cls;
  if (!want.elem_known) return 1;
  if (kind == MULTI) return b->k1 == KS_ELEM_KEY(want.elem);
  return b->k1 == KS_ELEM_KEY(want.elem) && b->k2 == KS_ELEM_VAL(want.elem);
}

static inline int avail(cursor* c, uint64_t n) {
  if ((uint64_t)(c->end - c->p) >= n) return 1;
  c->ran_out = 1;
  return 0;
}

// One node: *out the value, *blk a block whose children follow. 0 or -1.
static int dec_node(const ks_db* db, cursor* c, uint32_t kind, slot_type want, db_val* out, dbv_block** blk) {
  *out = 0;
  *blk = nullptr;
  if (kind == SCALAR || kind == FLOAT) {
    if (!avail(c, KS_WAL_WORD_SIZE)) return -1;
    *out = get64(c->p);
    c->p += KS_WAL_WORD_SIZE;
    return 0;
  }
  if (kind == TEXT || kind == BYTES) {
    if (!avail(c, KS_WAL_LEN_SIZE)) return -1;
    uint32_t n = get32(c->p);
    c->p += KS_WAL_LEN_SIZE;
    if (n == KS_WAL_NIL_LEN) return 0;
    if (!avail(c, n)) return -1;
    dbv_text* t = ks_dbv_text_new(c->p, n);
    if (!t) return -1;
    c->p += n;
    *out = (db_val)t;
    return 0;
  }
  if (!is_block_kind(kind) || !avail(c, KS_WAL_TAG_SIZE)) return -1;
  uint8_t tag = *c->p;
  c->p += KS_WAL_TAG_SIZE;
  if (tag == 0) return 0;
  if (tag != 1) return -1;
  dbv_block* b;
  if (kind == OWNED) {
    const uint32_t head = KS_WAL_OWNED_HEAD - KS_WAL_TAG_SIZE;
    if (!avail(c, head)) return -1;
    uint32_t cls = get32(c->p);
    c->p += head;
    if (gate_admit(c->gate, cls) != 0 || cls >= db->class_count) return -1;
    b = ks_dbv_block_new(OWNED, db->classes[cls].field_count);
    if (!b) return -1;
    b->cls = cls;
    b->kinds = db->classes[cls].kinds;
  } else {
    const uint32_t head = (kind == MULTI ? KS_WAL_MULTI_HEAD : KS_WAL_MAP_HEAD) - KS_WAL_TAG_SIZE;
    if (!avail(c, head)) return -1;
    uint8_t k1 = c->p[0], k2 = kind == MAP ? c->p[1] : 0;
    uint32_t n = get32(c->p + head - KS_WAL_COUNT_SIZE);
    c->p += head;
    if (k1 >= KS_KIND_COUNT || k2 >= KS_KIND_COUNT || !avail(c, n)) return -1;
    b = ks_dbv_block_new(kind, n);
    if (!b) return -1;
    b->k1 = k1;
    b->k2 = k2;
    b->cls = want.cls;  // the items' class while they decode; 0 again once they have
  }
  *out = (db_val)b;
  *blk = b;
  if (c->typed && !head_fits(db, kind, b, want)) {
    c->mismatch = 1;
    return -1;
  }
  return 0;
}

// The slot of value i of block b; top is the slot of the value being
// decoded. A container's items take the set of the field holding it: a
// field of its parent instance, or top when it is that value. A container
// in a container (only read untyped, when a damaged record is looked at)
// has no field to take one from: its items get none.
static slot_type child_slot(const ks_db* db, const dbv_block* b, uint32_t i, slot_type top) {
  if (b->kind == OWNED) return field_slot(&db->classes[b->cls], i);
  slot_type s = {FIELD_NO_CLASS, 0, 0, nullptr, 0};
  if (b->kind == MAP && !(i & 1)) return s;
  s.cls = b->cls;
  if (!b->link) {
    s.set = top.set;
    s.set_n = top.set_n;
  } else if (b->link->kind == OWNED) {
    s.set = ks_field_set(&db->classes[b->link->cls], b->link->cursor - 1, &s.set_n);
  }
  return s;
}

// Decodes one field into *out: 0, or -1 with nothing left allocated. The
// blocks being filled are linked to their parents through link.
static int dec_val(const ks_db* db, cursor* c, uint32_t kind, slot_type want, db_val* out) {
  dbv_block* cur;
  if (dec_node(db, c, kind, want, out, &cur) != 0) {
    ks_db_val_free(kind, *out);
    *out = 0;
    return -1;
  }
  if (cur) {
    cur->link = nullptr;
    cur->cursor = 0;
  }
  while (cur) {
    if (cur->cursor == dbv_nvals(cur)) {
      if (cur->kind != OWNED) cur->cls = 0;
      cur = cur->link;
      continue;
    }
    uint32_t i = cur->cursor++;
    dbv_block* cb;
    if (dec_node(db, c, dbv_kind_at(cur, i), child_slot(db, cur, i, want), &cur->vals[i], &cb) != 0) {
      if (c->mismatch) {
        const dbv_block* o = cur;
        while (o && o->kind != OWNED) o = o->link;
        if (o) c->owner = o->cls;
      }
      ks_db_val_free(kind, *out);
      *out = 0;
      return -1;
    }
    if (cb) {
      cb->link = cur;
      cb->cursor = 0;
      cur = cb;
    }
  }
  return 0;
}

// ---- replay ----

static int apply_record(ks_db* db, const uint8_t* pay, uint32_t len, replay_gate* rg) {
  if (len < KS_WAL_PAY_FIELDS) return -1;
  uint8_t op = pay[KS_WAL_PAY_OP];
  uint32_t cls = get32(pay + KS_WAL_PAY_CLASS);
  uint64_t id = get64(pay + KS_WAL_PAY_ID);
  if (gate_admit(rg, cls) != 0) return -1;
  if (cls >= db->class_count || op < WAL_INSERT || op > WAL_UPDATE) return -1;
  if (op == WAL_REMOVE) return ks_row_remove(db, cls, id);
  if (op == WAL_UPDATE && ks_row_remove(db, cls, id) != 0) return -1;
  row_slot* r = ks_row_create_raw(db, cls, id);
  if (!r) return -1;
  const vm_class* c = &db->classes[cls];
  cursor cur = {pay + KS_WAL_PAY_FIELDS, pay + len, 0, rg, 1, 0, UINT32_MAX};
  for (uint32_t f = 0; f < c->field_count; f++) {
    if (dec_val(db, &cur, c->kinds[f], field_slot(c, f), &r->vals[f]) != 0) {
      ks_row_remove(db, cls, id);
      // Values of other types: the class declaring them means something
      // else now, as the schema gate says of a changed class.
      if (cur.mismatch && rg && rg->g) {
        rg->refused = 1;
        rg->cls = cur.owner == UINT32_MAX ? cls : cur.owner;
      }
      return -1;
    }
  }
  if (cur.p != cur.end || ks_row_raw_commit(db, cls, r) != 0) {
    ks_row_remove(db, cls, id);
    return -1;
  }
  return 0;
}

// Whether payload bytes p[0, have) can be those of a record of declared
// length len: a record written whole (the magic where len puts it) whose
// fields, read by the store's classes, end exactly at len; or a torn write,
// whose fields do not end before its bytes do. A record whose fields end
// early, or do not parse, has a damaged length or head.
static int fields_fit(const ks_db* db, const uint8_t* p, uint64_t have, uint32_t len, int whole) {
  if (len < KS_WAL_PAY_FIELDS) return 0;
  uint8_t op = have > KS_WAL_PAY_OP ? p[KS_WAL_PAY_OP] : (uint8_t)WAL_INSERT;
  if (op < WAL_INSERT || op > WAL_UPDATE || (op == WAL_REMOVE && len != KS_WAL_PAY_FIELDS)) return 0;
  if (have < KS_WAL_PAY_FIELDS) return !whole;
  uint32_t cls = get32(p + KS_WAL_PAY_CLASS);
  if (cls >= db->class_count) return 0;
  const vm_class* c = &db->classes[cls];
  cursor cur = {p + KS_WAL_PAY_FIELDS, p + have, 0, nullptr, 0, 0, UINT32_MAX};
  for (uint32_t f = 0; op != WAL_REMOVE && f < c->field_count; f++) {
    db_val v;
    if (dec_val(db, &cur, c->kinds[f], field_slot(c, f), &v) != 0) return !whole && cur.ran_out;
    ks_db_val_free(c->kinds[f], v);
  }
  return (uint64_t)(cur.p - p) == len;
}

// Where the search for a valid frame behind the damaged record at `off`
// starts. A Text or Bytes value may hold the bytes of a whole record, which
// are no record of the log: so when the damaged record's bytes agree with
// its declared length (fields_fit; a torn write is a prefix of the record,
// then zeros or the end of the file), the search starts after its declared
// extent. Otherwise, and without the classes to tell, it starts right
// after `off`.
static uint64_t search_start(const file_view* v, uint64_t off, const ks_db* db) {
  if (!db || v->size - off < KS_WAL_OFF_PAYLOAD) return off + 1;
  uint32_t len = get32(v->p + off + KS_WAL_OFF_LEN);
  if (len < 1 || len > KS_WAL_MAX_PAYLOAD) return off + 1;
  uint64_t pay = off + KS_WAL_OFF_PAYLOAD, end = pay + len;
  int whole = end + KS_WAL_MAGIC_SIZE <= v->size && get32(v->p + end) == KS_WAL_MAGIC;
  uint64_t have = end < v->size ? end : v->size;
  if (!whole)
    while (have > pay && v->p[have - 1] == 0) have--;
  return fields_fit(db, v->p + pay, have - pay, len, whole) ? end + KS_WAL_MAGIC_SIZE : off + 1;
}

int64_t ks_wal_replay(const char* path, ks_db* db) { return ks_wal_replay_gated(path, db, nullptr, nullptr); }

int64_t ks_wal_replay_gated(const char* path, ks_db* db, const ks_wal_gate* gate, uint32_t* refused) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  file_view v;
  if (view_open(fd, &v) != 0) {
    close(fd);
    return -1;
  }
  // A first pass checks the frames and counts the inserts of each class, so
  // the tables are sized once; the second applies the records.
  uint64_t* per_class = (uint64_t*)calloc(db->class_count ? db->class_count : 1, sizeof(uint64_t));
  uint64_t end = 0;
  for (uint32_t len; (len = frame_at(&v, end)) != 0; end += KS_WAL_FRAME_EXTRA + (uint64_t)len) {
    const uint8_t* pay = v.p + end + KS_WAL_OFF_PAYLOAD;
    uint32_t cls = len >= KS_WAL_PAY_FIELDS ? get32(pay + KS_WAL_PAY_CLASS) : UINT32_MAX;
    if (per_class && pay[KS_WAL_PAY_OP] == WAL_INSERT && cls < db->class_count) per_class[cls]++;
  }
  // The indexes are built once after the last record rather than kept up to
  // date record by record: a unique violation among the rows replayed still
  // fails the replay.
  int deferred = ks_db_defer_indexes(db);
  for (uint32_t c = 0; per_class && c < db->class_count; c++)
    if (per_class[c]) (void)ks_db_reserve(db, c, per_class[c]);
  free(per_class);
  replay_gate rg = {gate, nullptr, 0, 0, 0};
  if (gate && db->class_count) {
    rg.seen = (uint8_t*)calloc(db->class_count, 1);
    if (rg.seen) rg.count = db->class_count;
  }
  uint64_t off = 0;
  int64_t n = 0;
  for (uint32_t len; off < end; off += KS_WAL_FRAME_EXTRA + (uint64_t)len, n++) {
    len = get32(v.p + off + KS_WAL_OFF_LEN);
    if (apply_record(db, v.p + off + KS_WAL_OFF_PAYLOAD, len, &rg) != 0) {
      n = -1;
      break;
    }
  }
  free(rg.seen);
  if (deferred && ks_db_build_indexes(db) != 0) n = -1;
  if (n >= 0 && off < v.size && valid_frame_from(&v, search_start(&v, off, db))) n = -1;
  view_close(&v);
  close(fd);
  if (rg.refused) {
    if (refused) *refused = rg.cls;
    return KS_WAL_REFUSED;
  }
  return n;
}

int64_t ks_wal_check(const char* path, uint64_t* end) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  file_view v;
  int rc = view_open(fd, &v);
  int64_t n = -1;
  if (rc == 0) {
    uint64_t off = valid_prefix(&v, &n);
    if (end) *end = off;
    view_close(&v);
  }
  close(fd);
  return n;
}

// ---- open ----

// Zeroes [from, the last non-zero byte], so no remnant of a torn record can
// ever look like a record behind the ones appended later. Holes read as
// zeros already and are neither read nor written.
static int zero_tail(int fd, const file_view* v, uint64_t from) {
  uint64_t last = from;
  for (uint64_t at = data_from(v, from), to; at < v->size; at = data_from(v, to)) {
    to = data_to(v, at);
    for (uint64_t x = to; x > at && x > last; x--)
      if (v->p[x - 1] != 0) {
        last = x;
        break;
      }
  }
  if (last == from) return 0;
  static const uint8_t ZEROS[4096] = {0};
  for (uint64_t at = data_from(v, from), to; at < last; at = data_from(v, to)) {
    to = data_to(v, at) < last ? data_to(v, at) : last;
    for (uint64_t off = at; off < to;) {
      size_t n = to - off < sizeof ZEROS ? (size_t)(to - off) : sizeof ZEROS;
      if (write_all(fd, ZEROS, n, off) != n) return -1;
      off += n;
    }
  }
  return wal_sync(fd);
}

// Makes a new directory entry durable.
int ks_wal_sync_parent(const char* path) {
  const char* slash = strrchr(path, '/');
  char dir[512];
  size_t n = slash ? (size_t)(slash - path) : 1;
  if (n == 0) n = 1;
  if (n >= sizeof dir) return -1;
  memcpy(dir, slash ? path : ".", n);
  dir[n] = 0;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  close(fd);
  return rc;
}

int ks_wal_keep_regular(int fd) {
  struct stat st;
  int got = fstat(fd, &st);
  if (got != 0 || !S_ISREG(st.st_mode)) {
    int err = got != 0 ? errno : EINVAL;
    close(fd);
    errno = err;
    return -1;
  }
  return 0;
}

// 0 when the file at fd has no other name; otherwise closes fd and gives
// -1 with errno EMLINK.
static int keep_single_name(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_nlink <= 1) return 0;
  close(fd);
  errno = EMLINK;
  return -1;
}

int ks_wal_lock_open(const char* path, int* created) {
  *created = 1;
  int fd = open(path, O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    *created = 0;
    // A symbolic link at the log's name is not followed: open zeroes what
    // is no record, so a link would let whoever can write the directory
    // have any file the process may write wiped and grown to the
    // preallocation. It is refused like any other file that is no log.
    fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) errno = EINVAL;
  }
  if (fd < 0) return -1;
  // Only a regular file keeps what is written: a device would swallow
  // every commit, a FIFO would block the writes. A file with another name
  // too is refused for the reason a link is: a hard link planted at the
  // log's name would have that other file zeroed and grown.
  if (ks_wal_keep_regular(fd) != 0 || keep_single_name(fd) != 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int ks_wal_open_fd(ks_wal* w, int fd, const char* path, uint64_t prealloc, int created, const ks_db* db) {
  memset(w, 0, sizeof *w);
  w->fd = -1;
  file_view v;
  int rc = view_open(fd, &v);
  uint64_t end = 0;
  if (rc == 0) {
    end = valid_prefix(&v, nullptr);
    if (end < v.size && valid_frame_from(&v, search_start(&v, end, db))) {
      errno = EIO;  // records behind damage: nothing may be written over them
      rc = -1;
    } else {
      rc = zero_tail(fd, &v, end);
    }
    view_close(&v);
  }
  // Preallocation only once the file is known to hold no records beyond the
  // append offset; its result is only a hint.
  if (rc == 0 && prealloc) (void)posix_fallocate(fd, 0, (off_t)prealloc);
  if (rc == 0 && created) rc = ks_wal_sync_parent(path);
  if (rc != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  w->fd = fd;
  w->append_off = end;
  return 0;
}

int ks_wal_open(ks_wal* w, const char* path, uint64_t prealloc) {
  int created;
  int fd = ks_wal_lock_open(path, &created);
  if (fd < 0) {
    memset(w, 0, sizeof *w);
    w->fd = -1;
    return -1;
  }
  return ks_wal_open_fd(w, fd, path, prealloc, created, nullptr);
}
