// wal.h — Write-ahead log of table changes: one append-only file,
// shard-0.wal in the data directory, of framed records (u32 length, u32
// CRC-32 of the payload, the payload, the magic KSL1); staged records, one
// durable commit (positioned write, then fdatasync) per change, and replay
// into the table store at start. Touched only by shard 0's thread; replay
// and open run on the main thread before the worker shards start.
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
//   records are never overwritten. At open, a torn tail is zeroed before the
//   first append.
// - The file is created with mode 0600 and held under an exclusive flock
//   while open; a schema file beside it (shard-0.schema: every class with
//   its field names and kinds, in image order) ties the log to the classes
//   its records name by index.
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
// Opens (creating with mode 0600) and locks the log, preallocates, finds the
// append offset after the last valid record and zeroes the torn tail: 0 or -1.
int ks_wal_open(ks_wal* w, const char* path, uint64_t prealloc);
// The two halves of open, for start-up: create or open and lock (the
// descriptor, or -1; *created says whether the file is new), then
// preallocate, scan and zero the tail (0, or -1 with fd closed).
int ks_wal_lock_open(const char* path, int* created);
int ks_wal_open_fd(ks_wal* w, int fd, const char* path, uint64_t prealloc, int created);
// fsync of the directory holding path: 0 or -1.
int ks_wal_sync_parent(const char* path);
// Stage one record with the row as the store holds it now: 0 or -1.
int ks_wal_append_insert(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id);
int ks_wal_append_update(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id);
int ks_wal_append_remove(ks_wal* w, uint32_t cls, uint64_t id);
// Room for the update record of the row with field `field` set to v, so the
// append after the change cannot fail: 0, or -1 (no memory, or too long).
int ks_wal_reserve_update(ks_wal* w, const ks_db* db, uint32_t cls, uint64_t id, uint32_t field, db_val v);
// Writes every pending record and makes it durable: 0 or -1.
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
