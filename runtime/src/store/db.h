// db.h — The table family (builtin_db.cpp): the built-ins 61-66 (db_insert, db_update, db_delete,
// db_scan, db_get, db_find) and the execution of table requests forwarded
// from other shards. The store (table.h) lives on shard 0; with an open log
// (wal.h) every successful insert, update and delete is committed to disk
// before the built-in completes.
//
// Forwarded inserts, updates and deletes drained in one pass of shard 0's
// inbox share one commit, and are answered after it.
//
// Memory and log never diverge: a delete stages its record before the row
// goes, an update reserves room for its record before it changes the row,
// and an insert whose record cannot be committed is taken out of memory and
// out of the pending records. Once the log has failed in a way it cannot
// repair, every later mutation traps 9 without touching memory.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "table.h"

struct shard_vm;
struct ks_wal;
struct fiber;
struct vm_module;

// A table request of a fiber on another shard: everything in it lives
// outside the shard heaps (system allocator).
struct ks_db_request {
  uint32_t op;             // builtin id 61-66
  uint32_t cls;
  uint32_t field;          // 62, 65
  uint32_t index;          // 66
  uint64_t row_id;         // 62, 63, 65
  db_val* values;          // owned: 61 one per field, 62 the new value, 66 the key (or null)
  uint32_t value_count;
  uint32_t from_shard;
  fiber* from_fiber;       // the parked fiber
  uint32_t done;           // 1 once shard 0 has executed it
  int32_t status;          // 0, or the trap code
  const char* message;     // static trap message when status != 0
  uint64_t result_id;      // 61
  uint64_t* result_ids;    // owned: 64, 66
  uint32_t result_count;
  uint8_t result_kind;     // 65
  db_val result_value;     // 65: owned clone of the field value
  ks_db_request* next_abandoned;  // link in the requesting shard's abandoned list
};

// The built-ins on the shard whose runtime holds the store are the family
// function ks_builtin_db (builtin_family.h) of builtin_db.cpp.
// Executes a forwarded request on shard 0: fills status, message and
// results; the store takes the values it keeps, the rest are freed.
void ks_db_exec_req(shard_vm* sh, ks_db_request* rq);
// The executor the engine runs for each request on shard 0 (ks_engine_db_exec)
// and its flush (ks_engine_db_flush): with an open log, an insert, update or
// delete is applied and staged but held (1) until the flush at the end of
// the inbox pass commits every held record at once and answers them; any
// other request first flushes what is held, then is executed and marked
// done (0).
int ks_db_engine_exec(shard_vm* sh, ks_db_request* rq);
void ks_db_engine_flush(shard_vm* sh);
// Frees a request and everything it still holds.
void ks_db_request_free(ks_db_request* rq);
// Frees a request whose fiber ended before the answer came, with the encoded
// values it still carries when shard 0 never ran it.
void ks_db_request_discard(const vm_module* m, ks_db_request* rq);

// The trap of a store failure kind: 3 -> 10, 1 -> 4, anything else -> 5.
int ks_db_kind_trap(int kind);
