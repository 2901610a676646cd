// builtin_db.cpp — The table family: the table built-ins on shard 0 and the
// execution of forwarded table requests. Both paths share the mutations with their log protocol
// and the two id listings, so the same operation never answers differently
// by shard.
#include "db.h"

#include <stdlib.h>
#include <string.h>

#include "builtin_family.h"
#include "cont.h"
#include "engine.h"
#include "gc.h"
#include "vm.h"
#include "wal.h"

static const char* const MSG_NO_STORE = "database engine not initialized";
static const char* const MSG_UNKNOWN = "unknown db builtin";
static const char* const MSG_NO_CLASS = "no such class";
static const char* const MSG_NO_ROW = "no such row";
static const char* const MSG_NO_FIELD = "no such field";
static const char* const MSG_WAL = "wal commit failed";
static const char* const MSG_RESTRICT = "row is still referenced (restrict)";
static const char* const MSG_OOM = "out of memory";
static const char* const MSG_DEC_OOM = "out of memory decoding a row";

int ks_db_kind_trap(int kind) { return kind == DB_UNIQUE ? TRAP_UNIQUE : kind == DB_OOM ? TRAP_OOM : TRAP_DB; }

static inline int wal_on(const ks_wal* w) { return w && w->fd >= 0; }

// ---- mutations with their log protocol ----

// Each mutation stages its record and, when `commit` is set, commits it;
// without it the record waits for the commit of its group (below).

// After a successful insert: log it, or take the row out again (and its
// record out of the pending bytes). 0 or TRAP_IO.
static int log_insert(ks_db* db, ks_wal* w, uint32_t cls, uint64_t id, int commit, const char** msg) {
  if (!wal_on(w)) return 0;
  size_t mark = ks_wal_mark(w);
  if (ks_wal_append_insert(w, db, cls, id) == 0 && (!commit || ks_wal_commit(w) == 0)) return 0;
  ks_wal_rollback(w, mark);
  ks_row_remove(db, cls, id);
  *msg = MSG_WAL;
  return TRAP_IO;
}

// Update with an encoded value (taken): 0 or a trap code with *msg.
static int do_update(ks_db* db, ks_wal* w, uint32_t cls, uint64_t id, uint32_t field, db_val v, int commit,
                     const char** msg) {
  const vm_class* c = &db->classes[cls];
  if (wal_on(w) && ks_wal_reserve_update(w, db, cls, id, field, v) != 0) {
    ks_db_val_free(c->kinds[field], v);
    *msg = MSG_WAL;
    return TRAP_IO;
  }
  int kind;
  if (ks_row_update_field_slot(db, cls, id, field, v, msg, &kind) != 0) return ks_db_kind_trap(kind);
  if (!wal_on(w)) return 0;
  if (ks_wal_append_update(w, db, cls, id) != 0) {
    // Room was reserved, so this cannot happen; if it did, memory would run
    // ahead of the log, and no later change may be logged on top of that.
    w->failed = 1;
    *msg = MSG_WAL;
    return TRAP_IO;
  }
  if (commit && ks_wal_commit(w) != 0) {
    *msg = MSG_WAL;
    return TRAP_IO;
  }
  return 0;
}

static int do_delete(ks_db* db, ks_wal* w, uint32_t cls, uint64_t id, int commit, const char** msg) {
  if (ks_row_has_referrers(db, cls, id)) {
    *msg = MSG_RESTRICT;
    return TRAP_RESTRICT;
  }
  if (!ks_row_ptr(db, cls, id)) {
    *msg = MSG_NO_ROW;
    return TRAP_DB;
  }
  if (wal_on(w) && ks_wal_append_remove(w, cls, id) != 0) {
    *msg = MSG_WAL;
    return TRAP_IO;
  }
  ks_row_remove(db, cls, id);
  if (commit && wal_on(w) && ks_wal_commit(w) != 0) {
    *msg = MSG_WAL;
    return TRAP_IO;
  }
  return 0;
}

// A mutation is refused outright once the log is beyond repair.
static int wal_broken(const ks_wal* w, const char** msg) {
  if (!w || !w->failed) return 0;
  *msg = MSG_WAL;
  return 1;
}

// ---- listings ----

// Receives row ids one at a time: 0, or -1 when it cannot take more.
struct id_sink {
  int (*put)(id_sink* s, uint64_t id);
};

static void scan_ids(const ks_db* db, uint32_t cls, id_sink* s, int* oom) {
  const db_table* t = ks_db_table_of(db, cls);
  if (!t) return;
  for (uint64_t i = 0; i < t->fresh && !*oom; i++) {
    const row_slot* r = ks_slot_row(t, i);
    if (r && s->put(s, r->id) != 0) *oom = 1;
  }
}

// Rows whose first column of index `index` equals the key: the probe when
// it answers, else a scan of the first column. TEXT and BYTES keys compare
// by content (key null for nil); other kinds by word.
static void find_ids(const ks_db* db, uint32_t cls, uint32_t index, uint64_t key_word, const uint8_t* key_bytes,
                     uint32_t key_len, id_sink* s, int* oom) {
  const db_table* t = ks_db_table_of(db, cls);
  if (!t || index >= t->index_count) return;
  uint64_t* ids;
  uint32_t n;
  int rc = ks_idx_probe(db, cls, index, key_word, key_bytes, key_len, &ids, &n);
  if (rc < 0) {
    *oom = 1;
    return;
  }
  if (rc == 1) {
    for (uint32_t i = 0; i < n && !*oom; i++)
      if (s->put(s, ids[i]) != 0) *oom = 1;
    free(ids);
    return;
  }
  uint32_t f = t->indexes[index].cols[0];
  uint32_t kind = db->classes[cls].kinds[f];
  int by_content = kind == TEXT || kind == BYTES;
  for (uint64_t i = 0; i < t->fresh && !*oom; i++) {
    const row_slot* r = ks_slot_row(t, i);
    if (!r) continue;
    db_val v = r->vals[f];
    int match = ks_db_key_match(v, by_content, key_word, key_bytes, key_len);
    if (match && s->put(s, r->id) != 0) *oom = 1;
  }
}

struct multi_sink {
  id_sink s;
  multi_obj* m;
};
static int multi_put(id_sink* s, uint64_t id) { return ks_multi_push(((multi_sink*)s)->m, id); }

struct array_sink {
  id_sink s;
  uint64_t* ids;
  uint32_t n, cap;
};
static int array_put(id_sink* s, uint64_t id) {
  array_sink* a = (array_sink*)s;
  if (a->n == a->cap) {
    if (a->cap > UINT32_MAX / 2) return -1;
    uint32_t cap = a->cap ? a->cap * 2 : 16;
    uint64_t* p = (uint64_t*)ks_sys_realloc(a->ids, (size_t)cap * sizeof(uint64_t));
    if (!p) return -1;
    a->ids = p;
    a->cap = cap;
  }
  a->ids[a->n++] = id;
  return 0;
}

// ---- direct execution ----

// Register count of the frame the BUILTIN runs in.
static uint32_t frame_regs(const shard_vm* sh) {
  const fiber* fb = sh->current;
  return sh->module->methods[fb->frames[fb->frame_count - 1].method].reg_count;
}

// The key register of db_find as the probe wants it: 0, or a trap code.
static int key_of(uint32_t kind, uint64_t reg, const uint8_t** bytes, uint32_t* len, const char** msg) {
  *bytes = nullptr;
  *len = 0;
  if (kind != TEXT && kind != BYTES) return 0;
  if (!reg) return 0;
  const text_obj* t = (const text_obj*)reg;
  if (t->h.kind != OBJ_TEXT && t->h.kind != OBJ_BYTES) {
    *msg = "not a text value";
    return TRAP_TYPE;
  }
  *bytes = t->data;
  *len = t->length;
  return 0;
}

// Kind of the first column of index `index` of class c (from the image's
// index words, so it can be told without the store), or SCALAR.
static uint32_t index_first_kind(const vm_class* c, uint32_t index) {
  if (index >= c->index_count) return SCALAR;
  const uint32_t* w = c->index_words;
  for (uint32_t i = 0; i < index; i++) w += 2 + w[1];
  return c->kinds[w[2]];
}

// Frees the values a request still carries (valid classes and fields only:
// the requesting shard encodes nothing else).
static void req_free_values(const vm_class* classes, uint32_t class_count, ks_db_request* rq) {
  if (!rq->values) return;
  if (rq->cls < class_count) {
    const vm_class* c = &classes[rq->cls];
    for (uint32_t i = 0; i < rq->value_count; i++) {
      uint32_t kind = SCALAR;
      if (rq->op == BI_DB_INSERT && i < c->field_count) kind = c->kinds[i];
      else if (rq->op == BI_DB_UPDATE && rq->field < c->field_count) kind = c->kinds[rq->field];
      else if (rq->op == BI_DB_FIND) kind = index_first_kind(c, rq->index);
      ks_db_val_free(kind, rq->values[i]);
    }
  }
  free(rq->values);
  rq->values = nullptr;
  rq->value_count = 0;
}

// ---- requests from other shards ----

// Builds the request of a table built-in on a shard without the store: 0
// with *out set, or a trap code (nothing is sent, nothing is kept).
static int rpc_build(shard_vm* sh, const uint64_t* regs, uint32_t b, uint32_t id, ks_db_request** out,
                     const char** msg) {
  const vm_module* m = sh->module;
  ks_db_request* rq = (ks_db_request*)ks_sys_calloc(1, sizeof(ks_db_request));
  if (!rq) {
    *msg = MSG_OOM;
    return TRAP_OOM;
  }
  rq->op = id;
  rq->from_shard = sh->index;
  rq->from_fiber = sh->current;
  uint64_t cls = regs[b];
  rq->cls = cls < m->class_count ? (uint32_t)cls : UINT32_MAX;
  const vm_class* c = rq->cls != UINT32_MAX ? &m->classes[rq->cls] : nullptr;
  int rc = 0;
  int ok = 1;
  switch (id) {
  case BI_DB_INSERT:
    if (!c) {
      *msg = MSG_NO_CLASS;
      rc = TRAP_DB;
      break;
    }
    if ((uint64_t)b + 1 + c->field_count > frame_regs(sh)) {
      *msg = "call window exceeds frame";
      rc = TRAP_LIMIT;
      break;
    }
    rq->values = (db_val*)ks_sys_calloc(c->field_count ? c->field_count : 1, sizeof(db_val));
    if (!rq->values) {
      *msg = MSG_OOM;
      rc = TRAP_OOM;
      break;
    }
    rq->value_count = c->field_count;
    for (uint32_t f = 0; f < c->field_count && ok; f++) rq->values[f] = ks_db_val_encode(m->classes, c->kinds[f], regs[b + 1 + f], &ok, msg);
    if (!ok) rc = TRAP_DB;
    break;
  case BI_DB_UPDATE:
  case BI_DB_GET:
    rq->row_id = regs[b + 1];
    if (!c || regs[b + 2] >= c->field_count) {
      *msg = MSG_NO_FIELD;
      rc = TRAP_DB;
      break;
    }
    rq->field = (uint32_t)regs[b + 2];
    if (id == BI_DB_GET) break;
    rq->values = (db_val*)ks_sys_calloc(1, sizeof(db_val));
    if (!rq->values) {
      *msg = MSG_OOM;
      rc = TRAP_OOM;
      break;
    }
    rq->value_count = 1;
    rq->values[0] = ks_db_val_encode(m->classes, c->kinds[rq->field], regs[b + 3], &ok, msg);
    if (!ok) rc = TRAP_DB;
    break;
  case BI_DB_DELETE:
    rq->row_id = regs[b + 1];
    break;
  case BI_DB_SCAN:
    break;
  case BI_DB_FIND:
    rq->index = regs[b + 1] < UINT32_MAX ? (uint32_t)regs[b + 1] : UINT32_MAX;
    if (c && rq->index < c->index_count) {
      uint32_t kind = index_first_kind(c, rq->index);
      rq->values = (db_val*)ks_sys_calloc(1, sizeof(db_val));
      if (!rq->values) {
        *msg = MSG_OOM;
        rc = TRAP_OOM;
        break;
      }
      rq->value_count = 1;
      rq->values[0] = ks_db_val_encode(m->classes, kind, regs[b + 2], &ok, msg);
      if (!ok) rc = TRAP_DB;
    }
    break;
  default:
    *msg = MSG_UNKNOWN;
    rc = TRAP_DB;
  }
  if (rc) {
    req_free_values(m->classes, m->class_count, rq);
    ks_db_request_free(rq);
    return rc;
  }
  *out = rq;
  return 0;
}

// The second run of the BUILTIN, once shard 0 has answered: the registers
// from the reply, then the request is freed.
static int rpc_finish(shard_vm* sh, fiber* fb, uint64_t* regs, uint32_t a, const char** msg) {
  ks_db_request* rq = fb->db_request;
  fb->db_request = nullptr;
  int rc = 0;
  if (!rq->done) {
    // Woken with no answer: shard 0 had no table store to run it.
    *msg = MSG_NO_STORE;
    rc = TRAP_DB;
  } else if (rq->status) {
    *msg = rq->message ? rq->message : "db failed";
    rc = rq->status;
  } else {
    switch (rq->op) {
    case BI_DB_INSERT: regs[a] = rq->result_id; break;
    case BI_DB_GET: {
      int ok;
      uint64_t v = ks_val_decode_vm(nullptr, &sh->rt, rq->result_kind, rq->result_value, &ok, msg);
      if (!ok) {
        *msg = MSG_DEC_OOM;
        rc = TRAP_OOM;
      } else {
        regs[a] = v;
      }
      break;
    }
    case BI_DB_SCAN:
    case BI_DB_FIND: {
      multi_obj* m = ks_multi_new(&sh->rt, SCALAR);
      for (uint32_t i = 0; m && i < rq->result_count; i++)
        if (ks_multi_push(m, rq->result_ids[i]) != 0) {
          ks_drop_obj(&sh->rt, &m->h);
          m = nullptr;
        }
      if (!m) {
        *msg = MSG_OOM;
        rc = TRAP_OOM;
      } else {
        regs[a] = (uint64_t)m;
      }
      break;
    }
    default: regs[a] = 0;
    }
  }
  ks_db_request_free(rq);
  return rc;
}

// A table built-in on a shard without the store: the first run sends the
// request to shard 0 and parks the fiber to run the same BUILTIN again.
static int db_rpc(ks_bcall* c, uint32_t id) {
  shard_vm* sh = c->sh;
  fiber* fb = sh->current;
  if (fb->db_request) return rpc_finish(sh, fb, c->R, c->a, c->msg);
  ks_db_request* rq;
  int rc = rpc_build(sh, c->R, c->b, id, &rq, c->msg);
  if (rc) return rc;
  inbox_msg* m = ks_inbox_msg_new(MSG_DB_REQUEST);
  if (!m) {
    req_free_values(sh->module->classes, sh->module->class_count, rq);
    ks_db_request_free(rq);
    *c->msg = MSG_OOM;
    return TRAP_OOM;
  }
  m->db = rq;
  m->reply_shard = sh->index;
  m->reply_fiber = fb;
  fb->db_request = rq;
  fb->wait_fd = WAIT_MESSAGE;
  fb->resume_next = 0;
  ks_inbox_push(0, m);
  return BUILTIN_PARK;
}

int ks_builtin_db(ks_bcall* c, uint32_t id) {
  shard_vm* sh = c->sh;
  uint64_t* regs = c->R;
  const char** msg = c->msg;
  ks_db* db = sh->rt.db;
  ks_wal* w = sh->rt.wal;
  uint32_t a = c->a, b = c->b;
  if (!db && !sh->is_primary) return db_rpc(c, id);
  if (!db) {
    *msg = MSG_NO_STORE;
    return TRAP_DB;
  }
  uint64_t cls64 = regs[b];
  uint32_t cls = cls64 < db->class_count ? (uint32_t)cls64 : UINT32_MAX;
  switch (id) {
  case BI_DB_INSERT: {
    if (cls == UINT32_MAX) {
      *msg = MSG_NO_CLASS;
      return TRAP_DB;
    }
    if ((uint64_t)b + 1 + db->classes[cls].field_count > frame_regs(sh)) {
      *msg = "call window exceeds frame";
      return TRAP_LIMIT;
    }
    if (wal_broken(w, msg)) return TRAP_IO;
    int kind;
    uint64_t rid = ks_row_insert(db, cls, regs + b + 1, msg, &kind);
    if (!rid) return ks_db_kind_trap(kind);
    int rc = log_insert(db, w, cls, rid, 1, msg);
    if (rc) return rc;
    regs[a] = rid;
    return 0;
  }
  case BI_DB_UPDATE: {
    uint64_t rid = regs[b + 1], field = regs[b + 2];
    if (wal_broken(w, msg)) return TRAP_IO;
    if (cls == UINT32_MAX || !ks_row_ptr(db, cls, rid)) {
      *msg = MSG_NO_ROW;
      return TRAP_DB;
    }
    const vm_class* c = &db->classes[cls];
    if (field >= c->field_count) {
      *msg = MSG_NO_FIELD;
      return TRAP_DB;
    }
    int ok;
    db_val v = ks_db_val_encode(db->classes, c->kinds[field], regs[b + 3], &ok, msg);
    if (!ok) return ks_db_kind_trap(DB_ENCODE);
    int rc = do_update(db, w, cls, rid, (uint32_t)field, v, 1, msg);
    if (rc) return rc;
    regs[a] = 0;
    return 0;
  }
  case BI_DB_DELETE: {
    if (wal_broken(w, msg)) return TRAP_IO;
    int rc = do_delete(db, w, cls, regs[b + 1], 1, msg);
    if (rc) return rc;
    regs[a] = 0;
    return 0;
  }
  case BI_DB_SCAN:
  case BI_DB_FIND: {
    if (cls == UINT32_MAX) {
      *msg = MSG_NO_CLASS;
      return TRAP_DB;
    }
    const uint8_t* kb = nullptr;
    uint32_t kl = 0;
    uint64_t index = id == BI_DB_FIND ? regs[b + 1] : 0;
    const db_table* t = ks_db_table_of(db, cls);
    int findable = id == BI_DB_FIND && t && index < t->index_count;
    if (findable) {
      uint32_t kind = db->classes[cls].kinds[t->indexes[index].cols[0]];
      int rc = key_of(kind, regs[b + 2], &kb, &kl, msg);
      if (rc) return rc;
    }
    multi_sink s = {{multi_put}, ks_multi_new(&sh->rt, SCALAR)};
    if (!s.m) return TRAP_OOM;
    int oom = 0;
    if (id == BI_DB_SCAN) scan_ids(db, cls, &s.s, &oom);
    else if (findable) find_ids(db, cls, (uint32_t)index, regs[b + 2], kb, kl, &s.s, &oom);
    if (oom) {
      ks_drop_obj(&sh->rt, &s.m->h);
      return TRAP_OOM;
    }
    regs[a] = (uint64_t)s.m;
    return 0;
  }
  case BI_DB_GET: {
    uint64_t rid = regs[b + 1], field = regs[b + 2];
    if (cls == UINT32_MAX || field >= db->classes[cls].field_count) {
      *msg = MSG_NO_FIELD;
      return TRAP_DB;
    }
    const row_slot* r = ks_row_ptr(db, cls, rid);
    if (!r) {
      *msg = MSG_NO_ROW;
      return TRAP_DB;
    }
    int ok;
    uint64_t v = ks_val_decode_vm(db, &sh->rt, db->classes[cls].kinds[field], r->vals[field], &ok, msg);
    if (!ok) {
      *msg = MSG_DEC_OOM;
      return TRAP_OOM;
    }
    regs[a] = v;
    return 0;
  }
  default:
    *msg = MSG_UNKNOWN;
    return TRAP_DB;
  }
}

// ---- forwarded requests ----

static void req_fail(ks_db_request* rq, int code, const char* m) {
  rq->status = code;
  rq->message = m;
}

static void exec_req(shard_vm* sh, ks_db_request* rq, int commit) {
  ks_db* db = sh->rt.db;
  ks_wal* w = sh->rt.wal;
  const char* msg = "db failed";
  if (!db) return req_fail(rq, TRAP_DB, MSG_NO_STORE);
  uint32_t cls = rq->cls;
  switch (rq->op) {
  case BI_DB_INSERT: {
    if (cls >= db->class_count || rq->value_count != db->classes[cls].field_count)
      return req_fail(rq, TRAP_DB, MSG_NO_CLASS);
    if (wal_broken(w, &msg)) return req_fail(rq, TRAP_IO, msg);
    int kind;
    db_val* vals = rq->values;
    rq->values = nullptr;
    rq->value_count = 0;
    uint64_t rid = ks_row_insert_slots(db, cls, vals, &msg, &kind);
    free(vals);
    if (!rid) return req_fail(rq, ks_db_kind_trap(kind), msg);
    int rc = log_insert(db, w, cls, rid, commit, &msg);
    if (rc) return req_fail(rq, rc, msg);
    rq->result_id = rid;
    return;
  }
  case BI_DB_UPDATE: {
    if (cls >= db->class_count || rq->field >= db->classes[cls].field_count || rq->value_count != 1)
      return req_fail(rq, TRAP_DB, MSG_NO_FIELD);
    if (wal_broken(w, &msg)) return req_fail(rq, TRAP_IO, msg);
    if (!ks_row_ptr(db, cls, rq->row_id)) return req_fail(rq, TRAP_DB, MSG_NO_ROW);
    db_val v = rq->values[0];
    rq->values[0] = 0;
    int rc = do_update(db, w, cls, rq->row_id, rq->field, v, commit, &msg);
    if (rc) return req_fail(rq, rc, msg);
    return;
  }
  case BI_DB_DELETE: {
    if (wal_broken(w, &msg)) return req_fail(rq, TRAP_IO, msg);
    int rc = do_delete(db, w, cls < db->class_count ? cls : UINT32_MAX, rq->row_id, commit, &msg);
    if (rc) return req_fail(rq, rc, msg);
    return;
  }
  case BI_DB_SCAN:
  case BI_DB_FIND: {
    if (cls >= db->class_count) return req_fail(rq, TRAP_DB, MSG_NO_CLASS);
    array_sink s = {{array_put}, nullptr, 0, 0};
    int oom = 0;
    if (rq->op == BI_DB_SCAN) {
      scan_ids(db, cls, &s.s, &oom);
    } else if (rq->value_count == 1) {
      const db_table* t = ks_db_table_of(db, cls);
      if (t && rq->index < t->index_count) {
        uint32_t kind = db->classes[cls].kinds[t->indexes[rq->index].cols[0]];
        db_val k = rq->values[0];
        const uint8_t* kb = nullptr;
        uint32_t kl = 0;
        if ((kind == TEXT || kind == BYTES) && k) {
          kb = ((const dbv_text*)k)->data;
          kl = ((const dbv_text*)k)->length;
        }
        find_ids(db, cls, rq->index, k, kb, kl, &s.s, &oom);
      }
    }
    if (oom) {
      free(s.ids);
      return req_fail(rq, TRAP_OOM, MSG_OOM);
    }
    rq->result_ids = s.ids;
    rq->result_count = s.n;
    return;
  }
  case BI_DB_GET: {
    if (cls >= db->class_count || rq->field >= db->classes[cls].field_count)
      return req_fail(rq, TRAP_DB, MSG_NO_FIELD);
    const row_slot* r = ks_row_ptr(db, cls, rq->row_id);
    if (!r) return req_fail(rq, TRAP_DB, MSG_NO_ROW);
    int ok;
    uint32_t kind = db->classes[cls].kinds[rq->field];
    rq->result_value = ks_db_val_clone(db->classes, kind, r->vals[rq->field], &ok);
    if (!ok) return req_fail(rq, TRAP_OOM, MSG_OOM);
    rq->result_kind = (uint8_t)kind;
    return;
  }
  default:
    return req_fail(rq, TRAP_DB, MSG_UNKNOWN);
  }
}

static void exec_one(shard_vm* sh, ks_db_request* rq, int commit) {
  rq->status = 0;
  rq->message = nullptr;
  exec_req(sh, rq, commit);
  if (sh->rt.db) req_free_values(sh->rt.db->classes, sh->rt.db->class_count, rq);
}

void ks_db_exec_req(shard_vm* sh, ks_db_request* rq) { exec_one(sh, rq, 1); }

// ---- group commit of forwarded mutations ----
//
// The inserts, updates and deletes that shard 0 takes from one pass over
// its inbox are applied and staged one after another and made durable by
// one commit (one fdatasync) when the pass ends; their answers go out only
// after it, so no fiber hears that its change is done before the sync that
// covers its record. A request that would see or build on a held change
// ends the group first: a read (so its answer shows only durable rows), and
// an update or delete of a row that a held insert created (an undone
// insert must leave no record about its row behind). When the group's
// commit fails, each held insert is undone and its record withdrawn, held
// updates and deletes stay applied with their records pending, as a single
// failed one does, and every change of the group answers 9.
//
// The held requests are touched only by shard 0's thread (the one that
// holds the store); between passes there are none.

struct held_req {
  ks_db_request* rq;
  size_t from, to;  // its record in the pending bytes (from == to: none)
};
static held_req* held;
static uint32_t held_n, held_cap;

static int is_mutation(uint32_t op) { return op == BI_DB_INSERT || op == BI_DB_UPDATE || op == BI_DB_DELETE; }

// Whether the request changes a row that a held insert created.
static int hits_held_insert(const ks_db_request* rq) {
  if (rq->op == BI_DB_INSERT) return 0;
  for (uint32_t i = 0; i < held_n; i++) {
    const ks_db_request* h = held[i].rq;
    if (h->op == BI_DB_INSERT && h->status == 0 && h->cls == rq->cls && h->result_id == rq->row_id) return 1;
  }
  return 0;
}

static int held_room(void) {
  if (held_n < held_cap) return 0;
  uint32_t cap = held_cap ? held_cap * 2 : 16;
  held_req* p = (held_req*)ks_sys_realloc(held, (size_t)cap * sizeof(held_req));
  if (!p) return -1;
  held = p;
  held_cap = cap;
  return 0;
}

void ks_db_engine_flush(shard_vm* sh) {
  if (held_n == 0) return;
  ks_db* db = sh->rt.db;
  ks_wal* w = sh->rt.wal;
  if (ks_wal_commit(w) != 0) {
    for (uint32_t i = held_n; i-- > 0;) {
      held_req* h = &held[i];
      if (h->rq->status != 0) continue;
      if (h->rq->op == BI_DB_INSERT) {
        ks_wal_cut(w, h->from, h->to);
        ks_row_remove(db, h->rq->cls, h->rq->result_id);
      }
      req_fail(h->rq, TRAP_IO, MSG_WAL);
    }
  }
  uint32_t n = held_n;
  held_n = 0;
  for (uint32_t i = 0; i < n; i++) {
    ks_db_request* rq = held[i].rq;
    rq->done = 1;
    ks_engine_db_reply(rq->from_shard, rq->from_fiber, rq);
  }
}

int ks_db_engine_exec(shard_vm* sh, ks_db_request* rq) {
  ks_wal* w = sh->rt.wal;
  if (!sh->rt.db || !wal_on(w) || w->failed || !is_mutation(rq->op) || hits_held_insert(rq) || held_room() != 0) {
    ks_db_engine_flush(sh);
    ks_db_exec_req(sh, rq);
    rq->done = 1;
    return 0;
  }
  size_t from = ks_wal_mark(w);
  exec_one(sh, rq, 0);
  held[held_n++] = held_req{rq, from, rq->status == 0 ? ks_wal_mark(w) : from};
  return 1;
}

void ks_db_request_discard(const vm_module* m, ks_db_request* rq) {
  if (!rq) return;
  req_free_values(m->classes, m->class_count, rq);
  ks_db_request_free(rq);
}

void ks_db_request_free(ks_db_request* rq) {
  if (!rq) return;
  ks_db_val_free(rq->result_kind, rq->result_value);
  free(rq->result_ids);
  free(rq->values);
  free(rq);
}
