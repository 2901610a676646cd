// wal.h — Write-ahead log of table changes: one append-only file,
// shard-0.wal in the data directory, of framed records; staged records, one
// durable commit (positioned write, then fdatasync) per change, and replay
// into the table store at start. Touched only by shard 0's thread; replay
// and open run on the main thread before the worker shards start.
//
// The file format, written here once (every size and offset below is a
// constant of this header; all integers little-endian):
//
//   The file: records from offset 0, each directly after the previous one,
//   then whatever follows the last valid record (zeros of preallocation, or
//   a torn record). The next record starts at offset + 12 + L.
//
//   Record (frame):
//     0      u32  L, the payload length, 1 .. KS_WAL_MAX_PAYLOAD
//     4      u32  CRC-32 of the payload (ks_crc32)
//     8      L    payload
//     8 + L  u32  KS_WAL_MAGIC (the bytes "1LSK" on disk)
//
//   Payload:
//     0      u8   op: WAL_INSERT 1, WAL_REMOVE 2, WAL_UPDATE 3
//     1      u32  class index in the image
//     5      u64  row id
//     13     ...  insert and update: every field of the row as it is after
//                 the change, in field order, by its kind; remove: nothing
//
//   Field value by kind (nested values by the kinds their class or
//   container records):
//     SCALAR, FLOAT  u64, the word
//     TEXT, BYTES    u32 length, then the bytes; nil is the length
//                    0xFFFFFFFF and no bytes
//     OWNED          u8 0 for nil; else u8 1, u32 class index, then every
//                    field of that class in field order
//     MULTI          u8 0 for nil; else u8 1, u8 item kind, u32 count, then
//                    the items
//     MAP            u8 0 for nil; else u8 1, u8 key kind, u8 value kind,
//                    u32 count, then count key and value pairs
//     GCREF          never stored
//
// Records name classes only by their index in the image; the schema file
// beside the log (shard-0.schema, wal_start.cpp) says which classes those
// indexes meant when they were written.
//
// Design choices:
// - A record is framed straight into the pending bytes, sized first, so
//   staging allocates nothing but the pending buffer and a caller can
//   reserve room before it changes memory (ks_wal_reserve_update).
// - A failed commit keeps its records pending; a caller that undoes its
//   change cuts its own record back off (ks_wal_rollback, ks_wal_cut), and
//   any bytes of it that reached the file are overwritten with zeros, so
//   nothing that was reported as failed comes back at the next start.
// - Only damage with nothing valid after it is a torn tail: replay that
//   finds a valid frame beyond an invalid one refuses to start, so committed
//   records are never overwritten. The search starts after the damaged
//   record's declared extent when its bytes are those of a torn write (so
//   a row whose Text holds a whole record does not count), and right after
//   its first byte otherwise. At open, a torn tail is zeroed before the
//   first append.
// - The file is read through a mapping of its bytes up to its last data:
//   the holes of a sparse file read as zeros and are skipped, never read
//   or written, so a log of a terabyte's length costs what it holds.
// - The file is created with mode 0600 and held under an exclusive flock
//   while open.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "table.h"

struct vm_module;

struct ks_wal {
  int fd;                  // -1 when closed
  uint64_t append_off;     // where the next record goes
  uint8_t* pending;        // owned: framed records not yet durable
  size_t pending_len, pending_cap;
  size_t dirty;            // bytes after append_off that a failed commit may have written
  int failed;              // 1: disk and memory could not be kept in step; every append fails
};

enum {
  WAL_INSERT = 1,
  WAL_REMOVE = 2,
  WAL_UPDATE = 3,
};

#define KS_WAL_MAGIC 0x4B534C31u
#define KS_WAL_MAX_PAYLOAD 0x4000000u
#define KS_WAL_PREALLOC 0x100000u

// Offsets and sizes of the format above.
static const uint32_t KS_WAL_OFF_LEN = 0;        // record: payload length
static const uint32_t KS_WAL_OFF_CRC = 4;        // record: CRC-32 of the payload
static const uint32_t KS_WAL_OFF_PAYLOAD = 8;    // record: the payload; also the bytes before it
static const uint32_t KS_WAL_MAGIC_SIZE = 4;     // record: the magic after the payload
static const uint32_t KS_WAL_FRAME_EXTRA = 12;   // record: every byte but the payload's
static const uint32_t KS_WAL_PAY_OP = 0;         // payload: op
static const uint32_t KS_WAL_PAY_CLASS = 1;      // payload: class index
static const uint32_t KS_WAL_PAY_ID = 5;         // payload: row id
static const uint32_t KS_WAL_PAY_FIELDS = 13;    // payload: the first field; also the shortest payload
static const uint32_t KS_WAL_WORD_SIZE = 8;      // value: SCALAR and FLOAT
static const uint32_t KS_WAL_LEN_SIZE = 4;       // value: the length before Text and Bytes bytes
static const uint32_t KS_WAL_OWNED_HEAD = 5;     // value: tag 1, class index
static const uint32_t KS_WAL_MULTI_HEAD = 6;     // value: tag 1, item kind, count
static const uint32_t KS_WAL_MAP_HEAD = 7;       // value: tag 1, key kind, value kind, count
static const uint32_t KS_WAL_TAG_SIZE = 1;       // value: the nil (0) or present (1) tag of OWNED, MULTI, MAP
static const uint32_t KS_WAL_COUNT_SIZE = 4;     // value: the count of a MULTI or MAP, last in its head
#define KS_WAL_NIL_LEN 0xFFFFFFFFu  // the length of a nil Text or Bytes
static_assert(KS_WAL_OFF_PAYLOAD == KS_WAL_OFF_CRC + 4 && KS_WAL_FRAME_EXTRA == KS_WAL_OFF_PAYLOAD + KS_WAL_MAGIC_SIZE,
              "the frame is length, CRC, payload, magic");
static_assert(KS_WAL_PAY_CLASS == KS_WAL_PAY_OP + 1 && KS_WAL_PAY_ID == KS_WAL_PAY_CLASS + 4 &&
                  KS_WAL_PAY_FIELDS == KS_WAL_PAY_ID + 8,
              "the payload head is op, class, row id");
static_assert(KS_WAL_OWNED_HEAD == KS_WAL_TAG_SIZE + 4 && KS_WAL_MULTI_HEAD == KS_WAL_TAG_SIZE + 1 + KS_WAL_COUNT_SIZE &&
                  KS_WAL_MAP_HEAD == KS_WAL_MULTI_HEAD + 1,
              "block heads are the tag, their kinds or class, and the count");

// Test switch: the n-th following write (fail_write) or sync (fail_sync)
// fails with errno err (EIO when 0), and with write_limit > 0 every write
// writes at most that many bytes. Counters reset to 0 when they fire.
struct ks_wal_faults {
  long fail_write;
  long fail_sync;
  int err;
  size_t write_limit;
};
extern ks_wal_faults ks_wal_test_faults;
// Every fdatasync of the log so far (for tests and benchmarks; shard 0's
// thread only).
extern uint64_t ks_wal_sync_count;

// CRC-32 (IEEE 802.3, reflected 0xEDB88320, init and final xor all ones).
uint32_t ks_crc32(const uint8_t* p, size_t n);

// Records applied, 0 when the file does not exist, or -1 (a record that
// cannot be applied, or a valid frame beyond an invalid one).
int64_t ks_wal_replay(const char* path, ks_db* db);
// Asked once per class, before the first record that names it (as the
// record's class or inside a nested value) is applied: 0 lets the replay go
// on, -1 stops it. A class the image lacks is asked too.
struct ks_wal_gate {
  int (*admit)(void* ctx, uint32_t cls);
  void* ctx;  // borrowed
};
enum { KS_WAL_REFUSED = -2 };
// ks_wal_replay with a gate: also KS_WAL_REFUSED with *refused the class the
// gate refused.
int64_t ks_wal_replay_gated(const char* path, ks_db* db, const ks_wal_gate* gate, uint32_t* refused);
// Opens (creating with mode 0600) and locks the log, preallocates, finds the
// append offset after the last valid record and zeroes the torn tail: 0 or -1.
int ks_wal_open(ks_wal* w, const char* path, uint64_t prealloc);
// The two halves of open, for start-up: create or open and lock (the
// descriptor, or -1 with errno, EWOULDBLOCK when another process holds the
// lock, EINVAL when the path is not a regular file, a symbolic link
// included, EMLINK when the file has another name, a hard link; *created
// says whether the file is new), then preallocate, scan
// and zero the tail (0, or -1 with fd closed). With the store's classes (db not
// null) a torn record is told from damage by its fields, as replay does;
// without them any valid frame after damage refuses.
int ks_wal_lock_open(const char* path, int* created);
// 0 when fd is a regular file; otherwise closes it and gives -1 with errno
// (EINVAL for a FIFO, a device or anything else that keeps no bytes).
int ks_wal_keep_regular(int fd);
int ks_wal_open_fd(ks_wal* w, int fd, const char* path, uint64_t prealloc, int created, const ks_db* db);
// fsync of the directory holding path: 0 or -1.
int ks_wal_sync_parent(const char* path);
// Stage one record with the row as the store holds it now: 0 or -1.
int ks_wal_append_insert(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id);
int ks_wal_append_update(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id);
int ks_wal_append_remove(ks_wal* w, uint32_t cls, uint64_t id);
// Room for the update record of the row with field `field` set to v, so the
// append after the change cannot fail: 0, or -1 (no memory, or too long).
int ks_wal_reserve_update(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id, uint32_t field, db_val v);
// Writes every pending record and makes it durable: 0 or -1. Once the file
// has lost its name (removed, or another file renamed over it) or is shorter
// than the committed records, the commit fails and the log is failed.
int ks_wal_commit(ks_wal* w);
// The pending length, and cutting the pending records back to it.
static inline size_t ks_wal_mark(const ks_wal* w) { return w->pending_len; }
void ks_wal_rollback(ks_wal* w, size_t mark);
// Withdraws the pending bytes [from, to) (one staged record, between two
// marks), keeping the records after it.
void ks_wal_cut(ks_wal* w, size_t from, size_t to);
void ks_wal_close(ks_wal* w);
// Valid records from offset 0, and the offset after the last; -1 when the
// file cannot be opened.
int64_t ks_wal_check(const char* path, uint64_t* end);

// Start-up with a data directory: the schema check (or its creation for a
// new log), replay, open. 0, or -1 after printing the one "ksvm: " line.
int ks_wal_start(ks_wal* w, ks_db* db, const vm_module* m, const char* dir);
