// wal_fuzz.cpp — libFuzzer target over log replay: bytes -> a log file ->
// ks_wal_replay into a table store of three fixed classes (nested
// instances, optional lists, maps, a ref, unique and plain indexes), then
// the open that finds the append offset and zeroes a torn tail. Every input
// must end in a count or a refusal, with nothing leaked or read out of
// bounds; AddressSanitizer and UBSan catch the rest.
//
// Input: the first byte picks the form of the file.
//   - even: the rest of the input is the file, byte for byte (framing,
//     torn tails, damage behind records);
//   - odd: the rest is a list of payloads, each a u16 length and its bytes,
//     framed with the right length, CRC and magic, so the records reach the
//     field decoder; what is left over (a cut length or payload) follows as
//     a torn tail.
//
// The round trip: when replay accepts the log, every row it rebuilt is
// staged again and that log replayed into a fresh store; it must accept
// it and rebuild as many rows of each class. A row the store holds but can
// neither find nor write back, or a value that decodes but does not encode
// the same, ends the run with abort().
//
// The file is a memfd reached through /proc/self/fd, so no run touches a
// shared path.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "ks_image.h"
#include "loader.h"
#include "table.h"
#include "wal.h"

namespace {

// Row {id: Int @unique, name: Text (indexed), inner: ?Inner, tags: ?multi Text,
//      by: map<Int, Inner>, f: Float, raw: Bytes}
// Inner {n: Int, next: ?Inner, ns: multi Int}
// Link {row: ref Row, label: Text @unique}
const uint8_t row_kinds[] = {SCALAR, TEXT, OWNED, MULTI, MAP, FLOAT, BYTES};
const uint32_t row_class[] = {FIELD_NO_CLASS, FIELD_NO_CLASS, 1, FIELD_NO_CLASS, 1, FIELD_NO_CLASS, FIELD_NO_CLASS};
const uint32_t row_elem[] = {0, 0, 0, TEXT | KS_ELEM_NULLABLE, SCALAR | OWNED << 4, 0, 0};
const uint32_t row_index[] = {INDEX_UNIQUE, 1, 0, 0, 1, 1};
const uint8_t inner_kinds[] = {SCALAR, OWNED, MULTI};
const uint32_t inner_class[] = {FIELD_NO_CLASS, 1, FIELD_NO_CLASS};
const uint32_t inner_elem[] = {0, 0, SCALAR};
const uint8_t link_kinds[] = {SCALAR, TEXT};
const uint32_t link_class[] = {0, FIELD_NO_CLASS};
const uint32_t link_elem[] = {0, 0};
const uint32_t link_index[] = {INDEX_UNIQUE, 1, 1};
const uint32_t no_names[8] = {NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX, NO_INDEX};

vm_class classes[3];

void make_classes() {
  memset(classes, 0, sizeof classes);
  classes[0] = {NO_INDEX, 0, 7, row_kinds, no_names, row_class, row_elem, 2, row_index};
  classes[1] = {NO_INDEX, 0, 3, inner_kinds, no_names, inner_class, inner_elem, 0, nullptr};
  classes[2] = {NO_INDEX, 0, 2, link_kinds, no_names, link_class, link_elem, 1, link_index};
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// The log file the input describes.
std::vector<uint8_t> log_bytes(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  if (size == 0) return out;
  if (!(data[0] & 1)) return std::vector<uint8_t>(data + 1, data + size);
  size_t i = 1;
  while (size - i >= 2) {
    size_t n = (size_t)data[i] | (size_t)data[i + 1] << 8;
    if (n == 0 || size - i - 2 < n) break;
    put32(out, (uint32_t)n);
    put32(out, ks_crc32(data + i + 2, n));
    out.insert(out.end(), data + i + 2, data + i + 2 + n);
    put32(out, KS_WAL_MAGIC);
    i += 2 + n;
  }
  out.insert(out.end(), data + i, data + size);
  return out;
}

// A memfd holding bytes, and the path that opens it.
struct mem_file {
  int fd;
  char path[64];
};

bool mem_file_make(mem_file* f, const std::vector<uint8_t>& bytes) {
  f->fd = memfd_create("wal", MFD_CLOEXEC);
  if (f->fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t k = write(f->fd, bytes.data() + done, bytes.size() - done);
    if (k <= 0) {
      close(f->fd);
      return false;
    }
    done += (size_t)k;
  }
  snprintf(f->path, sizeof f->path, "/proc/self/fd/%d", f->fd);
  return true;
}

bool db_make(ks_db* db) { return ks_db_init(db, classes, 3, 0, 1) == 0; }

// Stages every row of db again: the framed records, or false when a row
// cannot be written back.
bool stage_all(const ks_db* db, std::vector<uint8_t>* out, uint64_t counts[3]) {
  ks_wal w;
  memset(&w, 0, sizeof w);
  w.fd = -1;
  bool ok = true;
  for (uint32_t c = 0; c < 3 && ok; c++) {
    const db_table* t = ks_db_table_of(db, c);
    counts[c] = t ? t->row_count : 0;
    if (!t) continue;
    uint64_t found = 0;
    for (uint64_t e = 0; e < t->ids.cap && ok; e++) {
      uint64_t id = t->ids.e[e].key;
      if (id == 0 || id == ~(uint64_t)0) continue;
      found++;
      ok = ks_wal_append_insert(&w, db, c, id) == 0;
    }
    if (found != counts[c]) ok = false;
  }
  if (ok) out->assign(w.pending, w.pending + w.pending_len);
  ks_wal_close(&w);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_classes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mem_file f;
  if (!mem_file_make(&f, log_bytes(data, size))) return 0;
  ks_db db;
  if (!db_make(&db)) {
    close(f.fd);
    return 0;
  }
  int64_t n = ks_wal_replay(f.path, &db);
  if (n >= 0) {
    std::vector<uint8_t> again;
    uint64_t counts[3], counts2[3];
    if (!stage_all(&db, &again, counts)) abort();
    mem_file g;
    if (mem_file_make(&g, again)) {
      ks_db db2;
      if (db_make(&db2)) {
        if (ks_wal_replay(g.path, &db2) < 0) abort();
        for (uint32_t c = 0; c < 3; c++) {
          const db_table* t = ks_db_table_of(&db2, c);
          counts2[c] = t ? t->row_count : 0;
          if (counts2[c] != counts[c]) abort();
        }
        ks_db_destroy(&db2);
      }
      close(g.fd);
    }
    // The open after a replay: it finds the append offset and zeroes a torn
    // tail (the descriptor is the log's own, and closed with it).
    int fd = dup(f.fd);
    ks_wal w;
    if (fd >= 0 && ks_wal_open_fd(&w, fd, f.path, 0, 0, &db) == 0) ks_wal_close(&w);
  }
  ks_db_destroy(&db);
  close(f.fd);
  return 0;
}
