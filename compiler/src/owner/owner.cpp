// owner.cpp — The ownership pass's model and expressions: ownership classes,
// static types as far as the pass needs them, places and their relations,
// scopes and snapshots, table rows, and the reading of expressions: uses after
// moves, moves, escapes, borrow checks and calls.
#include <algorithm>
#include <cassert>
#include <cstdio>

#include "owner/owner_ctx.h"
#include "types/builtins.h"

namespace Owner::detail {

using Ast::ExprKind;

// ---------------------------------------------------------------- type pool

Ast::Str TyPool::keep(std::string_view s) {
  texts_.emplace_back(s);
  const std::string& t = texts_.back();
  return Ast::Str{t.data(), (uint32_t)t.size()};
}

const FieldTy* TyPool::named(std::string_view n) {
  auto it = named_.find(n);
  if (it != named_.end()) return it->second;
  FieldTy ft{};
  ft.kind = FieldTyKind::Named;
  ft.name = keep(n);
  nodes_.push_back(ft);
  named_.emplace(std::string(n), &nodes_.back());
  return &nodes_.back();
}

const FieldTy* TyPool::make(FieldTyKind k, std::string_view a, std::string_view b,
                            const FieldTy* inner) {
  if (k == FieldTyKind::Named) return named(a);
  FieldTy ft{};
  ft.kind = k;
  ft.name = keep(a);
  ft.name2 = keep(b);
  ft.inner = inner;
  nodes_.push_back(ft);
  return &nodes_.back();
}

const FieldTy* TyPool::of_typ(const Types::Typ& t) {
  if (t.kind == Types::TypKind::TNamed) return named(t.name);
  // Containers of containers have no field type: answered before the key is
  // spelled, so a list nested N deep does not spell N long labels.
  if (!Types::has_field_ty(t)) return nullptr;
  std::string key = Types::long_label(t);
  auto it = of_typ_.find(key);
  if (it != of_typ_.end()) return it->second;
  const FieldTy* ft = make_of_typ(t);
  of_typ_.emplace(std::move(key), ft);
  return ft;
}

const FieldTy* TyPool::make_of_typ(const Types::Typ& t) {
  using Types::TypKind;
  switch (t.kind) {
    case TypKind::TVoid: return nullptr;
    case TypKind::TNamed: return named(t.name);
    case TypKind::TRef: return make(FieldTyKind::Ref, t.name, "", nullptr);
    case TypKind::TActor: return make(FieldTyKind::Actor, t.name, "", nullptr);
    case TypKind::TNullable: {
      const FieldTy* in = of_typ(t.elem());
      return in ? make(FieldTyKind::Nullable, "", "", in) : nullptr;
    }
    case TypKind::TMulti:
      if (t.elem().kind != TypKind::TNamed) return nullptr;
      return make(FieldTyKind::Multi, t.elem().name, "", nullptr);
    case TypKind::TMap:
      if (t.key().kind != TypKind::TNamed || t.val().kind != TypKind::TNamed) return nullptr;
      return make(FieldTyKind::Map, t.key().name, t.val().name, nullptr);
  }
  return nullptr;
}

// ---------------------------------------------------------------- classes and types

const FieldTy* strip(const FieldTy* t) {
  while (t && t->kind == FieldTyKind::Nullable) t = t->inner;
  return t;
}

static OClass named_class(const FileAcc& a, std::string_view n) {
  if (Types::is_heap_scalar(n)) return OClass::Owned;
  if (Types::is_builtin_scalar(n)) return OClass::Copy;
  // A value of a table class is a row id: never moved, dropped or guarded.
  if (auto ci = a.env.classes.find(n); ci != a.env.classes.end() && ci->second.table)
    return OClass::Copy;
  if (Types::is_gc_class(a.env, n)) return OClass::Gc;
  if (a.env.classes.find(n) != a.env.classes.end()) return OClass::Owned;
  auto u = a.env.unions.find(n);
  if (u != a.env.unions.end()) return u->second.has_payload ? OClass::Owned : OClass::Copy;
  // Interface values own the object behind them at run time.
  if (a.env.interfaces.find(n) != a.env.interfaces.end()) return OClass::Owned;
  return OClass::Copy;
}

// The facts of a type name whose storage outlives the pass (the tree's, the
// environment's or the pool's).
static const FileAcc::NameFacts& facts_of(FileAcc& a, std::string_view n) {
  uint32_t id = a.names.id(n);
  if (id >= a.facts.size()) a.facts.resize(id + 1 + a.facts.size() / 2);
  FileAcc::NameFacts& f = a.facts[id];
  if (!f.known) {
    f.known = true;
    f.cls = named_class(a, n);
    auto ci = a.env.classes.find(n);
    f.info = ci == a.env.classes.end() ? nullptr : &ci->second;
  }
  return f;
}

OClass oclass_of(FileAcc& a, const FieldTy* t) {
  t = strip(t);
  if (!t) return OClass::Copy;
  switch (t->kind) {
    case FieldTyKind::Named: return facts_of(a, t->name.sv()).cls;
    case FieldTyKind::Multi:
    case FieldTyKind::Map: return OClass::Owned;
    case FieldTyKind::Ref:
    case FieldTyKind::Backlink:
    case FieldTyKind::Actor:
    case FieldTyKind::Nullable: return OClass::Copy;
  }
  return OClass::Copy;
}

const FieldTy* field_ty_of(FileAcc& a, std::string_view cls, std::string_view f) {
  const Types::ClassInfo* ci = facts_of(a, cls).info;
  if (!ci) return nullptr;
  const Types::FieldInfo* fi = Types::field_of(*ci, f);
  return fi ? fi->ty : nullptr;
}

// Element type of a container type (already stripped): multi n -> n, map -> value.
const FieldTy* elem_ty(FileAcc& a, const FieldTy* t) {
  if (!t) return nullptr;
  if (t->kind == FieldTyKind::Multi) return a.pool.named(t->name.sv());
  if (t->kind == FieldTyKind::Map) return a.pool.named(t->name2.sv());
  return nullptr;
}

// The class named by a type (through `?`), or "".
static std::string class_of_ty(const FileAcc& a, const FieldTy* t) {
  t = strip(t);
  if (!t || t->kind != FieldTyKind::Named) return "";
  if (a.env.classes.find(t->name.sv()) == a.env.classes.end()) return "";
  return t->name.str();
}

static bool is_plain_name(const Expr& e) { return e.kind == ExprKind::Ident; }

// ---------------------------------------------------------------- names

uint32_t Names::id_of_new_storage(std::string_view s) {
  uint32_t id = ids.try_emplace(s, (uint32_t)ids.size() + 1).first->second;
  if (!s.data()) return id;
  if ((by_ptr_count + 1) * 2 > by_ptr.size()) {
    std::vector<Slot> fresh(by_ptr.empty() ? 256 : by_ptr.size() * 2);
    size_t mask = fresh.size() - 1;
    for (const Slot& sl : by_ptr) {
      if (!sl.ptr) continue;
      size_t i = slot_of(sl.ptr, mask);
      while (fresh[i].ptr) i = (i + 1) & mask;
      fresh[i] = sl;
    }
    by_ptr.swap(fresh);
  }
  size_t mask = by_ptr.size() - 1;
  size_t i = slot_of(s.data(), mask);
  while (by_ptr[i].ptr) i = (i + 1) & mask;
  by_ptr[i] = Slot{s.data(), (uint32_t)s.size(), id};
  ++by_ptr_count;
  return id;
}

uint32_t Names::find(std::string_view s) const {
  if (uint32_t known = by_storage(s)) return known;
  auto it = ids.find(s);
  return it == ids.end() ? 0 : it->second;
}

std::pair<std::string_view, uint32_t> Names::keep(std::string s) {
  if (auto it = ids.find(s); it != ids.end()) return {it->first, it->second};
  kept.push_back(std::move(s));
  std::string_view v = kept.back();
  return {v, id(v)};
}

std::string Context::str() const {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// ---------------------------------------------------------------- locals and places

Local* find_local(Ctx& c, std::string_view name) { return find_local(c, c.acc.names.find(name)); }

static std::string idx_text(const Expr& e) {
  switch (e.kind) {
    case ExprKind::IntLit: return std::to_string(e.int_val);
    case ExprKind::Ident: return e.ident.str();
    case ExprKind::Field: return idx_text(*e.field.obj) + "." + e.field.name.str();
    default: return "#" + std::to_string(e.id);
  }
}

static const char* binop_text(Ast::BinOp op) {
  static const char* const texts[] = {"+",  "-",  "*", "/", "%", "..",  "==", "!=", "<", "<=",
                                      ">",  ">=", "and", "or", "&", "|", "^",  "<<", ">>"};
  static_assert(sizeof texts / sizeof texts[0] == Ast::binop_count);
  return texts[static_cast<size_t>(op)];
}

// An index expression as the user wrote it (near enough: operators spaced,
// every operand of an operator in parentheses when it is one itself); "…"
// for the forms a key is rarely written as. The text only names the key in
// messages, so it stops with "…" past written_max bytes: an index nested in
// an index n deep then costs O(written_max) a level, not O(n).
static constexpr size_t written_max = 160;

static void put_written(std::string& out, const Expr& e) {
  if (out.size() >= written_max) {
    static constexpr std::string_view more = "…";
    if (out.size() < more.size() || std::string_view(out).substr(out.size() - more.size()) != more) out += more;
    return;
  }
  switch (e.kind) {
    case ExprKind::IntLit: out += std::to_string(e.int_val); return;
    case ExprKind::BoolLit: out += e.bool_val ? "true" : "false"; return;
    case ExprKind::StrLit: out += '"'; out += e.str_val.sv(); out += '"'; return;
    case ExprKind::Ident: out += e.ident.sv(); return;
    case ExprKind::Nil: out += "nil"; return;
    case ExprKind::Field: put_written(out, *e.field.obj); out += '.'; out += e.field.name.sv(); return;
    case ExprKind::Index:
      put_written(out, *e.index.obj);
      out += '[';
      put_written(out, *e.index.index);
      out += ']';
      return;
    case ExprKind::Call:
      put_written(out, *e.call.callee);
      out += '(';
      for (size_t i = 0; i < e.call.args.size(); ++i) {
        if (i) out += ", ";
        put_written(out, *e.call.args[i]);
      }
      out += ')';
      return;
    case ExprKind::Unary:
      out += e.unary.op == Ast::UnOp::Neg ? "-" : "not ";
      put_written(out, *e.unary.operand);
      return;
    case ExprKind::Binary: {
      auto operand = [&](const Expr& x) {
        bool nest = x.kind == ExprKind::Binary;
        if (nest) out += '(';
        put_written(out, x);
        if (nest) out += ')';
      };
      operand(*e.binary.lhs);
      out += ' ';
      out += binop_text(e.binary.op);
      out += ' ';
      operand(*e.binary.rhs);
      return;
    }
    default: out += "…"; return;
  }
}

static Proj key_proj(FileAcc& a, std::string text, std::string_view shown = {}) {
  auto [t, id] = a.names.keep(std::move(text));
  return Proj{ProjKind::Key, 0, t, id, shown};
}

static Proj proj_of_index(FileAcc& a, const Expr& i) {
  if (i.kind == ExprKind::IntLit) return Proj{ProjKind::Index, i.int_val, {}, 0};
  std::string t = idx_text(i);
  if (t[0] != '#') return key_proj(a, std::move(t));
  std::string w;
  put_written(w, i);
  return key_proj(a, std::move(t), a.names.keep(std::move(w)).first);
}

static size_t id_slot(NodeId id, size_t mask) {
  return (size_t)(((uint64_t)(uint32_t)id * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

uint32_t& IdMemo::at(NodeId id) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  size_t mask = slots_.size() - 1;
  for (size_t i = id_slot(id, mask);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.gen != gen_) {
      s = Slot{id, 0, gen_};
      ++count_;
      return s.val;
    }
    if (s.key == id) return s.val;
  }
}

void IdMemo::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 256 : old.size() * 2, Slot{});
  size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.gen != gen_) continue;
    size_t i = id_slot(s.key, mask);
    while (slots_[i].gen == gen_) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Fills p's root and appends e's projections to out, innermost first; false
// when e is no place.
static bool gather_place(FileAcc& a, const Expr& e, Place& p, std::vector<Proj>& out) {
  switch (e.kind) {
    case ExprKind::Ident:
      p.root = e.ident.sv();
      p.rid = a.names.id(p.root);
      p.pos = e.pos;
      p.id = e.id;
      return true;
    case ExprKind::Field: {
      if (!gather_place(a, *e.field.obj, p, out)) return false;
      std::string_view f = e.field.name.sv();
      out.push_back(Proj{ProjKind::Field, 0, f, a.names.id(f)});
      p.id = e.id;
      return true;
    }
    case ExprKind::Index:
      if (!gather_place(a, *e.index.obj, p, out)) return false;
      out.push_back(proj_of_index(a, *e.index.index));
      p.id = e.id;
      return true;
    case ExprKind::Call: {
      const Expr& f = *e.call.callee;
      if (!is_plain_name(f) || !Types::builtin_gives_item(f.ident.sv()) || e.call.args.empty())
        return false;
      if (!gather_place(a, *e.call.args[0], p, out)) return false;
      if (e.call.args.size() > 1)
        out.push_back(proj_of_index(a, *e.call.args[1]));
      else {
        out.push_back(key_proj(a, "#" + std::to_string(e.id), f.ident.sv()));
        out.back().wraps = true;
      }
      p.id = e.id;
      return true;
    }
    default: return false;
  }
}

const Place* place_of(Ctx& c, const Expr& e) {
  FileAcc& a = c.acc;
  switch (e.kind) {
    case ExprKind::Ident:
    case ExprKind::Field:
    case ExprKind::Index:
    case ExprKind::Call: break;
    default: return nullptr;
  }
  uint32_t* memo = e.id > 0 ? &a.place_at.at(e.id) : nullptr;
  if (memo && *memo != 0) return *memo == 1 ? nullptr : a.place_list[*memo - 2];
  Place p;
  a.proj_scratch.clear();
  const Place* out = nullptr;
  if (gather_place(a, e, p, a.proj_scratch)) {
    p.projs = a.proj_store.copy(a.proj_scratch.data(), a.proj_scratch.size());
    out = a.place_store.push(p);
    a.place_list.push_back(out);
  }
  if (memo) *memo = out ? (uint32_t)a.place_list.size() + 1 : 1;
  return out;
}

static void append_proj(std::string& s, const Proj& j) {
  switch (j.kind) {
    case ProjKind::Field: s += "."; s += j.text; break;
    case ProjKind::Index: s += "["; s += std::to_string(j.n); s += "]"; break;
    case ProjKind::Key: s += "["; s += j.text; s += "]"; break;
  }
}

std::string place_text(const Place& p) {
  std::string s(p.root);
  for (const Proj& j : p.projs) append_proj(s, j);
  return s;
}

std::string shown_text(const Place& p) {
  std::string s(p.root);
  for (const Proj& j : p.projs) {
    if (j.kind != ProjKind::Key || j.shown.empty()) {
      append_proj(s, j);
    } else if (j.wraps) {
      s = std::string(j.shown) + "(" + s + ")";
    } else {
      s += "[";
      s += j.shown;
      s += "]";
    }
  }
  return s;
}

// The text of a resolved place.
static std::string view_text(const CanonView& v) {
  std::string s(v.root_text);
  for (const Proj* j : v.projs) append_proj(s, *j);
  return s;
}

// The type of the place; *row (when given) tells whether some projection
// reads a field of a table row (a stored field or a backlink), which decodes
// a new value, the reader's own.
static const FieldTy* place_ty_row(Ctx& c, const Place& p, bool* row) {
  Local* l = find_local(c, p.rid);
  if (!l) return nullptr;
  const FieldTy* t = l->ty;
  for (const Proj& j : p.projs) {
    t = strip(t);
    if (!t) return nullptr;
    if (j.kind == ProjKind::Field) {
      if (row && t->kind == FieldTyKind::Named) {
        auto ci = c.acc.env.classes.find(t->name.sv());
        if (ci != c.acc.env.classes.end() && ci->second.table) *row = true;
      }
      t = t->kind == FieldTyKind::Named ? field_ty_of(c.acc, t->name.sv(), j.text) : nullptr;
    } else {
      t = elem_ty(c.acc, t);
    }
  }
  return t;
}

const FieldTy* place_ty(Ctx& c, const Place& p) { return place_ty_row(c, p, nullptr); }

OClass place_class(Ctx& c, const Place& p) {
  const FieldTy* t = place_ty(c, p);
  return t ? oclass_of(c.acc, t) : OClass::Copy;
}

bool stores_by_copy(Ctx& c, const Place& p) {
  bool row = false;
  const FieldTy* t = strip(place_ty_row(c, p, &row));
  return row || (t && t->kind == FieldTyKind::Named && Types::is_heap_scalar(t->name.sv()));
}

bool is_real_transfer(Ctx& c, const Place& p) {
  if (!p.projs.empty()) return false;
  Local* l = find_local(c, p.rid);
  return l && l->owns && l->state.kind == St::Live;
}

static Rel relate_proj(const Proj& x, const Proj& y) {
  if (x.kind != y.kind) return Rel::Unknown;
  switch (x.kind) {
    case ProjKind::Field: return x.tid != y.tid ? Rel::Disjoint : Rel::Overlap;
    case ProjKind::Index: return x.n != y.n ? Rel::Disjoint : Rel::Overlap;
    case ProjKind::Key: return x.tid != y.tid ? Rel::Unknown : Rel::Overlap;
  }
  return Rel::Overlap;
}

// The local that l's target root names (null: none).
static const Local* target_local(const Local* l) {
  return l->target_root && l->target_root->serial == l->target_serial ? l->target_root : nullptr;
}

void bind_target(Ctx& c, Local& l) {
  if (l.target_bound || !l.has_target || !l.target) return;
  l.target_bound = true;
  l.target_root = find_local(c, l.target->rid);
  l.target_serial = l.target_root ? l.target_root->serial : 0;
}

// p resolved through borrowing bindings, its root being the local `root`
// (null: none), as views into the places of the chain (which outlive the
// view: locals never change their targets).
static void canon_from(const Place& p, const Local* root, CanonView& v) {
  v.visited.clear();
  v.segs.clear();
  v.root = p.rid;
  v.root_text = p.root;
  v.root_serial = 0;
  v.segs.push_back(p.projs);
  for (const Local* l = root; l; l = target_local(l)) {
    v.root_serial = l->serial;
    if (std::find(v.visited.begin(), v.visited.end(), l->serial) != v.visited.end()) break;
    v.visited.push_back(l->serial);
    if (!l->has_target) break;
    v.root = l->target->rid;
    v.root_text = l->target->root;
    v.root_serial = 0;
    v.segs.push_back(l->target->projs);
  }
  v.projs.clear();
  for (size_t i = v.segs.size(); i > 0; --i)
    for (const Proj& j : v.segs[i - 1]) v.projs.push_back(&j);
}

void canon_view(Ctx& c, const Place& p, CanonView& v) { canon_from(p, find_local(c, p.rid), v); }

static Rel relate_views(const CanonView& a, const CanonView& b) {
  if (a.root != b.root || a.root_serial != b.root_serial) return Rel::Disjoint;
  size_t n = std::min(a.projs.size(), b.projs.size());
  for (size_t i = 0; i < n; ++i)
    if (Rel r = relate_proj(*a.projs[i], *b.projs[i]); r != Rel::Overlap) return r;
  return Rel::Overlap;
}

// Whether an instance of the owned class n may sit inside a collected
// instance (through owned fields and containers), so that a borrowed
// parameter or `self` of that class may be reached through a collected
// reference too. Computed once per program cache.
static bool may_sit_in_gc(FileAcc& a, std::string_view n) {
  ProgramCache& pc = *a.prog;
  if (!pc.in_gc_known) {
    pc.in_gc_known = true;
    std::vector<std::string_view> work;
    auto add = [&](std::string_view cls) {
      const FileAcc::NameFacts& f = facts_of(a, cls);
      if (!f.info || f.cls != OClass::Owned) return;
      if (pc.in_gc.insert(f.info->name).second) work.push_back(f.info->name);
    };
    auto scan = [&](const Types::ClassInfo& ci) {
      for (const Types::FieldInfo& fi : ci.fields) {
        const FieldTy* t = strip(fi.ty);
        if (!t) continue;
        if (t->kind == FieldTyKind::Named) add(t->name.sv());
        else if (t->kind == FieldTyKind::Multi) add(t->name.sv());
        else if (t->kind == FieldTyKind::Map) add(t->name2.sv());
      }
    };
    for (const auto& [name, ci] : a.env.classes)
      if (facts_of(a, name).cls == OClass::Gc) scan(ci);
    while (!work.empty()) {
      std::string_view cls = work.back();
      work.pop_back();
      if (const Types::ClassInfo* ci = facts_of(a, cls).info) scan(*ci);
    }
  }
  return pc.in_gc.count(n) != 0;
}

// Whether any class the file sees is collected: without one no place is
// reached through a collected reference.
static bool file_has_gc(FileAcc& a) {
  ProgramCache& pc = *a.prog;
  if (pc.has_gc < 0) {
    pc.has_gc = 0;
    for (const auto& [name, ci] : a.env.classes)
      if (facts_of(a, name).cls == OClass::Gc) {
        pc.has_gc = 1;
        break;
      }
  }
  return pc.has_gc == 1;
}

// A local that borrows its value from an unknown owner (a plain or `mut`
// parameter, `self`) of a type whose values may sit inside a collected
// instance: a class that may (may_sit_in_gc), or any container.
static bool borrowed_root(Ctx& c, const Local& l) {
  if (l.owns || l.has_target || l.cls != OClass::Owned || !file_has_gc(c.acc)) return false;
  const FieldTy* t = strip(l.ty);
  if (!t) return false;
  if (t->kind == FieldTyKind::Named) return may_sit_in_gc(c.acc, t->name.sv());
  return t->kind == FieldTyKind::Multi || t->kind == FieldTyKind::Map;
}

bool held_root(Ctx& c, const Local& l) { return l.writable && borrowed_root(c, l); }

// The written types of a resolved place's prefixes (prefix i: the root
// and the first i projections; the place itself last) and the first prefix
// whose storage a collected reference may reach: a collected instance, or a
// borrowed root (above). A whole local is reached so only when it is a
// held root. Zero-length result: no local.
struct GcPath {
  SmallVec<const FieldTy*, 8> tys;
  size_t shared = SIZE_MAX;  // SIZE_MAX: nothing collected on the way
};

static void gc_path(Ctx& c, const CanonView& v, GcPath& out) {
  if (!file_has_gc(c.acc)) return;
  const Local* l = find_local(c, v.root);
  if (!l || (v.root_serial != 0 && l->serial != v.root_serial)) return;
  if (v.projs.empty()) {
    if (held_root(c, *l)) {
      out.tys.push_back(strip(l->ty));
      out.shared = 0;
    }
    return;
  }
  const FieldTy* t = l->ty;
  for (size_t i = 0;; ++i) {
    const FieldTy* st = strip(t);
    out.tys.push_back(st);
    if (st && out.shared == SIZE_MAX && i < v.projs.size()) {
      if (st->kind == FieldTyKind::Named && oclass_of(c.acc, st) == OClass::Gc) out.shared = i;
      else if (i == 0 && borrowed_root(c, *l)) out.shared = 0;
    }
    if (i == v.projs.size() || !st) return;
    const Proj& j = *v.projs[i];
    if (j.kind == ProjKind::Field)
      t = st->kind == FieldTyKind::Named ? field_ty_of(c.acc, st->name.sv(), j.text) : nullptr;
    else
      t = elem_ty(c.acc, st);
  }
}

bool gc_reached(Ctx& c, const CanonView& v) {
  GcPath g;
  gc_path(c, v, g);
  return g.shared != SIZE_MAX;
}

static bool is_container(const FieldTy* t) {
  return t && (t->kind == FieldTyKind::Multi || t->kind == FieldTyKind::Map);
}

static bool same_ty(const FieldTy* a, const FieldTy* b) {
  if (!a || !b || a->kind != b->kind) return false;
  switch (a->kind) {
    case FieldTyKind::Named:
    case FieldTyKind::Multi: return a->name.sv() == b->name.sv();
    case FieldTyKind::Map: return a->name.sv() == b->name.sv() && a->name2.sv() == b->name2.sv();
    default: return false;
  }
}

// Whether prefix i of a place may hold a value whose owner the path does
// not tell: an instance of a class (collected, or reached from one), or the
// container a borrowed root names itself.
static bool anchor_at(const GcPath& g, size_t i) {
  const FieldTy* t = g.tys[i];
  return t && (t->kind == FieldTyKind::Named || (i == 0 && is_container(t)));
}

// A held root (a whole local, no projections) may be the value at any
// prefix of the other place, from where a collected reference may reach it.
static Rel held_alias(const GcPath& root, const GcPath& other) {
  for (size_t j = other.shared; j < other.tys.size(); ++j)
    if (same_ty(root.tys[0], other.tys[j])) return Rel::Unknown;
  return Rel::Disjoint;
}

// Two places that the paths from their locals tell apart may still meet
// when a collected reference may reach both: one value at a prefix of each
// (an owned value has one owner, so the paths below it are then the same).
// Unknown when that may be, else Disjoint; one place containing the other
// counts as Unknown too. Two held roots never meet: a caller passes them
// apart (its guards of two exclusive borrows of one value trap).
static Rel gc_alias(Ctx& c, const CanonView& a, const CanonView& b) {
  GcPath x, y;
  gc_path(c, a, x);
  if (x.shared == SIZE_MAX) return Rel::Disjoint;
  gc_path(c, b, y);
  if (y.shared == SIZE_MAX) return Rel::Disjoint;
  if (a.projs.empty() || b.projs.empty()) {
    if (a.projs.empty() && b.projs.empty()) return Rel::Disjoint;
    return a.projs.empty() ? held_alias(x, y) : held_alias(y, x);
  }
  for (size_t i = x.shared; i < a.projs.size() && i < x.tys.size(); ++i) {
    if (!anchor_at(x, i)) continue;
    for (size_t j = y.shared; j < b.projs.size() && j < y.tys.size(); ++j) {
      if (!anchor_at(y, j) || !same_ty(x.tys[i], y.tys[j])) continue;
      bool apart = false;
      for (size_t p = i, q = j; p < a.projs.size() && q < b.projs.size() && !apart; ++p, ++q)
        apart = relate_proj(*a.projs[p], *b.projs[q]) == Rel::Disjoint;
      if (!apart) return Rel::Unknown;
    }
  }
  return Rel::Disjoint;
}

Rel relate_places(Ctx& c, const Place& a, const Place& b) {
  canon_view(c, a, c.canon_a);
  canon_view(c, b, c.canon_b);
  return relate_views(c.canon_a, c.canon_b);
}

// relate_places, with collected references that may alias the same object.
static Rel relate_aliased(Ctx& c, const Place& a, const Place& b) {
  Rel r = relate_places(c, a, b);
  return r == Rel::Disjoint ? gc_alias(c, c.canon_a, c.canon_b) : r;
}

// ---------------------------------------------------------------- scopes and snapshots

void SlotSet::insert(size_t i) {
  if (has(i)) return;
  ++n_;
  if (levels_.empty() || (i >> 6) >= levels_[0].size()) {
    // Room for i at the bottom, then a level above each until one word.
    size_t words = std::max((i >> 6) + 1, levels_.empty() ? 0 : levels_[0].size() * 2);
    for (size_t lv = 0;; ++lv) {
      if (lv == levels_.size()) levels_.emplace_back();
      if (levels_[lv].size() < words) levels_[lv].resize(words, 0);
      if (words == 1) break;
      words = (words + 63) >> 6;
    }
    // A level that was the top may now have words above it that say nothing.
    for (size_t lv = 0; lv + 1 < levels_.size(); ++lv)
      for (size_t w = 0; w < levels_[lv].size(); ++w)
        if (levels_[lv][w]) levels_[lv + 1][w >> 6] |= uint64_t(1) << (w & 63);
  }
  for (size_t lv = 0; lv < levels_.size(); ++lv, i >>= 6) {
    uint64_t& w = levels_[lv][i >> 6];
    bool was = w != 0;
    w |= uint64_t(1) << (i & 63);
    if (was) return;
  }
}

void SlotSet::erase(size_t i) {
  if (!has(i)) return;
  --n_;
  for (size_t lv = 0; lv < levels_.size(); ++lv, i >>= 6) {
    uint64_t& w = levels_[lv][i >> 6];
    w &= ~(uint64_t(1) << (i & 63));
    if (w) return;
  }
}

size_t SlotSet::prev(size_t below) const {
  if (levels_.empty()) return none;
  size_t pos = std::min(below, levels_[0].size() << 6);
  size_t lv = 0;
  // Up until a word holds a member below pos (in that word's own range).
  for (;; ++lv) {
    if (lv == levels_.size() || pos == 0) return none;
    size_t last = pos - 1;
    uint64_t m = levels_[lv][last >> 6] & (~uint64_t(0) >> (63 - (last & 63)));
    if (m) {
      pos = (last & ~size_t(63)) + 63 - (size_t)__builtin_clzll(m);
      break;
    }
    pos = last >> 6;
  }
  // Down through the largest member of each word.
  for (; lv > 0; --lv) pos = (pos << 6) + 63 - (size_t)__builtin_clzll(levels_[lv - 1][pos]);
  return pos;
}

void push_scope(Ctx& c, NodeId id, Pos pos, Region region) {
  c.scopes.push_back(Scope{id, pos, region, c.open.size(), c.borrowers.size()});
}

Local* declare(Ctx& c, Local l) {
  bind_target(c, l);
  Local* p;
  if (!c.free_locals.empty()) {
    p = c.free_locals.back();
    c.free_locals.pop_back();
    // The resolution scratch keeps its capacity for the new local.
    CanonView keep = std::move(p->canon);
    *p = std::move(l);
    p->canon = std::move(keep);
  } else {
    c.store.push_back(std::move(l));
    p = &c.store.back();
  }
  p->serial = ++c.serials;
  p->mask_item.name.assign(p->name.data(), p->name.size());
  p->mask_item.gc = p->cls == OClass::Gc;
  p->mask_item.decl = p->decl;
  if (!c.scopes.empty()) {
    p->open = true;
    p->slot = c.open.size();
    c.open.push_back(p);
    p->nid = c.acc.names.id(p->name);
    std::vector<Local*>& top = c.acc.top;
    if (p->nid >= top.size()) top.resize(p->nid + 1 + top.size() / 2, nullptr);
    p->shadowed = top[p->nid];
    top[p->nid] = p;
    if (p->has_target && p->cls == OClass::Owned) c.borrowers.push_back(p);
    if (p->owns && p->state.kind == St::Live) c.live.insert(p->slot);
  }
  return p;
}

Local borrowing_local(std::string_view name, const FieldTy* ty, NodeId decl, Pos pos,
                      const Place* target) {
  Local l;
  l.name = name;
  l.ty = ty;
  l.cls = OClass::Owned;
  l.decl = decl;
  l.pos = pos;
  l.has_target = true;
  l.target = target;
  l.state = MoveState{St::Borrowed, pos};
  return l;
}

static bool live_holder(const Local* l) { return l->owns && l->state.kind == St::Live; }

void pop_scope(Ctx& c) {
  assert(!c.scopes.empty());
  Scope& s = c.scopes.back();
  if (!c.diverged) {
    std::vector<DropItem> items;
    for (size_t i = c.open.size(); i > s.start; --i) {
      Local* l = c.open[i - 1];
      if (live_holder(l) && l->cls == OClass::Owned)
        items.push_back(DropItem{std::string(l->name), false, l->decl});
    }
    record_drop(c, s.id, s.pos, DropKind{DropTag::SCOPE, s.region}, std::move(items));
  }
  drop_scope(c);
}

void drop_scope(Ctx& c) {
  assert(!c.scopes.empty());
  const Scope& s = c.scopes.back();
  for (size_t i = c.open.size(); i > s.start; --i) {
    Local* l = c.open[i - 1];
    c.live.erase(l->slot);
    l->open = false;
    assert(c.acc.top[l->nid] == l);
    c.acc.top[l->nid] = l->shadowed;
    l->shadowed = nullptr;
    c.free_locals.push_back(l);
  }
  c.open.resize(s.start);
  c.borrowers.resize(s.borrow_start);
  c.scopes.pop_back();
}

std::optional<std::vector<Local*>> live_holders(Ctx& c, const NodeId* upto_loop) {
  std::vector<Local*> out;
  size_t stop = 0;
  if (upto_loop) {
    for (auto s = c.scopes.rbegin(); s != c.scopes.rend(); ++s)
      if (s->id == *upto_loop) {
        stop = s->start;
        break;
      }
  }
  for (size_t i = c.live.prev(SlotSet::none); i != SlotSet::none && i >= stop; i = c.live.prev(i)) {
    if (out.size() == register_window && !c.acc.res.whole_rows) return std::nullopt;
    out.push_back(c.open[i]);
  }
  return out;
}

std::vector<DropItem> owned_items(const std::vector<Local*>& hs) {
  std::vector<DropItem> out;
  for (Local* l : hs)
    if (l->cls == OClass::Owned) out.push_back(DropItem{std::string(l->name), false, l->decl});
  return out;
}

// Every write of a state goes through here, so that Ctx::live holds the
// slots of exactly the open locals that own a live value.
static void put_state(Ctx& c, Local* l, MoveState st) {
  bool was = live_holder(l);
  l->state = st;
  if (!l->open || was == live_holder(l)) return;
  if (was) c.live.erase(l->slot);
  else c.live.insert(l->slot);
}

void set_state(Ctx& c, Local* l, MoveState st) {
  c.journal.emplace_back(l, l->state);
  put_state(c, l, st);
}

Snapshot snapshot(Ctx& c, size_t m) {
  Snapshot s;
  uint32_t g = ++c.gen;
  // The first journal entry of a local after the mark holds its state then.
  for (size_t i = m; i < c.journal.size(); ++i) {
    Local* l = c.journal[i].first;
    if (l->seen_gen == g || !l->open) continue;
    l->seen_gen = g;
    if (!(l->state == c.journal[i].second))
      s.changed.push_back(SnapEntry{l, l->state, c.journal[i].second});
  }
  return s;
}

void restore(Ctx& c, size_t m, const Snapshot& s) {
  for (size_t i = c.journal.size(); i > m; --i) put_state(c, c.journal[i - 1].first, c.journal[i - 1].second);
  c.journal.resize(m);
  for (const SnapEntry& e : s.changed)
    if (!(e.now == e.base)) set_state(c, e.l, e.now);
}

static bool pos_before(Pos a, Pos b) {
  return a.line < b.line || (a.line == b.line && a.col < b.col);
}

static MoveState join_state(MoveState s, MoveState t) {
  if (s.kind == St::Moved && t.kind == St::Moved) return pos_before(t.pos, s.pos) ? t : s;
  if (s.kind == St::Moved) return s;
  if (t.kind == St::Moved) return t;
  if (s.kind == St::Borrowed) return s;
  if (t.kind == St::Borrowed) return t;
  return s;
}

Snapshot join(Ctx& c, const Snapshot& a, const Snapshot& b) {
  uint32_t g = ++c.gen;
  for (const SnapEntry& e : b.changed) {
    e.l->join_gen = g;
    e.l->join_state = e.now;
  }
  Snapshot out;
  out.changed.reserve(a.changed.size() + b.changed.size());
  for (const SnapEntry& e : a.changed) {
    MoveState other = e.l->join_gen == g ? e.l->join_state : e.base;
    e.l->seen_gen = g;
    out.changed.push_back(SnapEntry{e.l, join_state(e.now, other), e.base});
  }
  for (const SnapEntry& e : b.changed)
    if (e.l->seen_gen != g) out.changed.push_back(SnapEntry{e.l, join_state(e.base, e.now), e.base});
  return out;
}

// ---------------------------------------------------------------- rows and reports

void record_move(Ctx& c, const Place& p, MoveKind k) {
  if (!c.report) return;
  c.acc.tables.moves.push_back(MoveEntry{p.id, p.pos, place_text(p), std::move(k)});
}

void record_drop(Ctx& c, NodeId site, Pos pos, DropKind k, std::vector<DropItem> items) {
  if (!c.report || items.empty()) return;
  c.acc.tables.drops.push_back(DropEntry{site, pos, std::move(k), std::move(items)});
}

void record_cut(Ctx& c, NodeId site, Pos pos, DropTag tag) {
  if (!c.report) return;
  DropEntry d{site, pos, DropKind{tag, RegionKind::None}, {}};
  d.cut = true;
  c.acc.tables.drops.push_back(std::move(d));
}

void record_holders(Ctx& c, NodeId site, Pos pos, DropTag tag,
                    const std::optional<std::vector<Local*>>& holders) {
  if (!holders) record_cut(c, site, pos, tag);
  else record_drop(c, site, pos, DropKind{tag, RegionKind::None}, owned_items(*holders));
}

void record_live_mask(Ctx& c, const Expr& e) {
  size_t n = c.live.size();
  if (!c.report || n == 0) return;
  if (n > register_window && !c.acc.res.whole_rows) {
    record_cut(c, e.id, e.pos, DropTag::LIVE_MASK);
    return;
  }
  std::vector<DropItem> items;
  items.reserve(n);
  for (size_t i = c.live.prev(SlotSet::none); i != SlotSet::none; i = c.live.prev(i))
    items.push_back(c.open[i]->mask_item);
  record_drop(c, e.id, e.pos, DropKind{DropTag::LIVE_MASK, RegionKind::None}, std::move(items));
}

// A resolved place that is a held root itself.
static bool is_held_view(Ctx& c, const CanonView& v) {
  if (!v.projs.empty()) return false;
  const Local* l = find_local(c, v.root);
  return l && (v.root_serial == 0 || l->serial == v.root_serial) && held_root(c, *l);
}

// accessed and borrowed as resolved (av, bv).
static void record_residual(Ctx& c, NodeId site, Pos pos, const Place& accessed,
                            const CanonView& av, AccessKind access, const Place& borrowed,
                            const CanonView& bv, AccessKind holder) {
  if (!c.report) return;
  ResidualEntry r;
  r.site = site;
  r.pos = pos;
  r.accessed = view_text(av);
  r.access = access;
  r.accessed_id = accessed.id;
  r.borrowed = view_text(bv);
  r.holder = holder;
  r.borrowed_id = borrowed.id;
  r.accessed_held = is_held_view(c, av);
  r.borrowed_held = is_held_view(c, bv);
  c.acc.tables.residual.push_back(std::move(r));
}

void guard_gc_place(Ctx& c, NodeId site, Pos pos, const Place& p, AccessKind access) {
  if (!c.report || !file_has_gc(c.acc)) return;
  CanonView& v = c.canon_a;
  canon_view(c, p, v);
  if (gc_reached(c, v)) record_residual(c, site, pos, p, v, access, p, v, access);
}

// Every open borrow of a value that a collected reference may reach is held
// while the call runs: the callee may replace it through another reference.
static void hold_gc_borrows(Ctx& c, const Expr& call) {
  if (!c.report || !file_has_gc(c.acc)) return;
  for (Local* l : c.borrowers) {
    if (l->state.kind != St::Borrowed) continue;
    if (!l->canon_known) {
      canon_from(*l->target, target_local(l), l->canon);
      l->canon_known = true;
    }
    if (gc_reached(c, l->canon))
      record_residual(c, call.id, call.pos, *l->target, l->canon, AccessKind::BORROW_S,
                      *l->target, l->canon, AccessKind::BORROW_S);
  }
}

static std::string bq(const std::string& s) { return "`" + s + "`"; }

static void report(Ctx& c, const char* code, Pos pos, std::string msg, Pos note_pos,
                   std::string note) {
  if (!c.report) return;
  std::vector<Diag::Related> rel;
  rel.push_back(Diag::related_site(c.acc.file, note_pos.line, note_pos.col, std::move(note)));
  c.acc.diag.add(Diag::error(code, c.acc.file, pos.line, pos.col, std::move(msg), std::move(rel)));
}

static std::string borrow_label(const Local& l) {
  std::string n(l.name);
  if (!l.has_target)
    return bq(n) + " is borrowed here — declare it `take " + n + ": T` to pass ownership in";
  return bq(n) + " borrows " + bq(shown_text(*l.target)) + " here";
}

static std::string escape_msg(const Place& p, const std::string& context) {
  return "borrow of " + bq(shown_text(p)) + " " + context +
         " — borrows cannot outlive their scope";
}

// A borrowed value would leave its scope: a demand for its class during
// inference, else KS-E304 with the note at the local (owner_note: the
// local owns the value, else it borrows it).
static void escape(Ctx& c, const Local& l, const Place& p, const Context& context,
                   bool owner_note) {
  std::string cls = class_of_ty(c.acc, place_ty(c, p));
  if (c.acc.demand && !cls.empty()) {
    (*c.acc.demand)(cls);
    return;
  }
  if (!c.report) return;
  report(c, borrow_escape_code, p.pos, escape_msg(p, context.str()), l.pos,
         owner_note ? bq(std::string(l.name)) + " owns the value here" : borrow_label(l));
}

// The object e reads its value out of: a field's object, an index's
// container, the container of get/latest/key_at/val_at; null otherwise.
static const Expr* read_from(const Expr& e) {
  if (e.kind == ExprKind::Field) return e.field.obj;
  if (e.kind == ExprKind::Index) return e.index.obj;
  if (e.kind == ExprKind::Call && e.call.callee->kind == ExprKind::Ident && !e.call.args.empty() &&
      Types::builtin_gives_item(e.call.callee->ident.sv()))
    return e.call.args[0];
  return nullptr;
}

// How diagnostics show a read chain that starts at no local: mk().items[0].
static std::string unplaced_text(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Field: return unplaced_text(*e.field.obj) + "." + e.field.name.str();
    case ExprKind::Index: {
      const Expr& i = *e.index.index;
      std::string k = i.kind == ExprKind::IntLit ? std::to_string(i.int_val)
                      : i.kind == ExprKind::Ident ? i.ident.str() : "...";
      return unplaced_text(*e.index.obj) + "[" + k + "]";
    }
    case ExprKind::Call: {
      const Expr& f = *e.call.callee;
      if (f.kind == ExprKind::Ident) return f.ident.str() + "()";
      if (f.kind == ExprKind::Field) return unplaced_text(*f.field.obj) + "." + f.field.name.str() + "()";
      return "(...)()";
    }
    case ExprKind::Ident: return e.ident.str();
    default: return "(...)";
  }
}

const Expr* unnamed_gc_holder(Ctx& c, const Expr& e) {
  const FieldTy* t = strip(expr_ty(c, e));
  if (!t || oclass_of(c.acc, t) != OClass::Owned) return nullptr;
  if (t->kind == FieldTyKind::Named && Types::is_heap_scalar(t->name.sv())) return nullptr;
  for (const Expr* x = &e;;) {
    const Expr* o = read_from(*x);
    if (!o || o->kind == ExprKind::Ident) return nullptr;
    if (oclass_of(c.acc, expr_ty(c, *o)) == OClass::Gc) return o;
    x = o;
  }
}

bool escape_unnamed_gc(Ctx& c, const Expr& e, const Context& context) {
  const Expr* holder = unnamed_gc_holder(c, e);
  if (!holder) return false;
  std::string cls = class_of_ty(c.acc, expr_ty(c, e));
  if (c.acc.demand && !cls.empty()) {
    (*c.acc.demand)(cls);
    return true;
  }
  if (!c.report) return true;
  // Both sites are where the holder's text starts (mk, not its parenthesis).
  auto start = [](const Expr* x) {
    for (;;) {
      if (const Expr* o = read_from(*x)) x = o;
      else if (x->kind == ExprKind::Call) x = x->call.callee;
      else if (x->kind == ExprKind::Field) x = x->field.obj;
      else return x->pos;
    }
  };
  Pos at = start(holder);
  report(c, borrow_escape_code, at,
         "borrow of " + bq(unplaced_text(e)) + " " + context.str() + " — borrows cannot outlive their scope",
         at, bq(unplaced_text(*holder)) + " owns the value here");
  return true;
}

// ---------------------------------------------------------------- uses, moves, borrows

void check_assign_to_borrow(Ctx& c, const Local& l, const Place& target) {
  if (l.owns || l.cls != OClass::Owned || l.state.kind != St::Borrowed) return;
  report(c, conflicting_borrow_code, target.pos,
         "cannot assign to " + bq(shown_text(target)) + ", which borrows its value", l.pos,
         borrow_label(l));
}

void use_place(Ctx& c, const Place& p) {
  Local* l = find_local(c, p.rid);
  if (!l || l->state.kind != St::Moved || !c.report) return;
  Pos m = l->state.pos;
  std::string n(l->name);
  if (m == p.pos && !c.repeats.empty() && c.repeats.back())
    report(c, use_after_move_code, p.pos,
           "use of " + bq(n) + " after it was moved for an earlier row of the query", m,
           bq(n) + " is moved here, once per row");
  else if (m == p.pos)
    report(c, use_after_move_code, p.pos,
           "use of " + bq(n) + " after it was moved on the previous loop iteration", m,
           bq(n) + " is moved here, once per iteration");
  else
    report(c, use_after_move_code, p.pos, "use of " + bq(n) + " after it was moved", m,
           bq(n) + " moved here");
}

bool transfer(Ctx& c, const Place& p, const Context& context) {
  if (place_class(c, p) != OClass::Owned) return false;
  // A Text or Bytes that its local does not own outright (a borrowed
  // parameter, a payload binding, a field) is copied where it goes.
  if (stores_by_copy(c, p) && !is_real_transfer(c, p)) return false;
  Local* l = find_local(c, p.rid);
  if (l && l->state.kind == St::Borrowed) {
    escape(c, *l, p, context, false);
    return false;
  }
  if (!l || l->state.kind != St::Live) return false;
  if (!p.projs.empty()) {
    // Every consumer takes the value over; taking it out of a field or element
    // of a live owner would leave the owner to drop it a second time.
    escape(c, *l, p, Context{{"cannot be moved out"}}, true);
    return false;
  }
  check_against_borrows(c, p.id, p.pos, Ast::Span<uint64_t>{nullptr, 0}, p, AccessKind::MOVE);
  set_state(c, l, MoveState{St::Moved, p.pos});
  return true;
}

// A move of what an operand reaches, or a mutation of a place that contains
// the operand's (which may free the operand's value), while an enclosing
// call still holds that operand: the call would get a freed value. An
// operand read from a field is read after the later arguments' calls (or,
// for a Text, copied before them), so it sees what a mutation left.
static void check_against_inflight(Ctx& c, Pos pos, const Place& p, const CanonView& pv,
                                   AccessKind access) {
  for (const InFlight& f : c.inflight) {
    if (access != AccessKind::MOVE && !f.place->projs.empty() &&
        f.place->projs.back().kind == ProjKind::Field)
      continue;
    canon_view(c, *f.place, c.canon_b);
    if (relate_views(pv, c.canon_b) != Rel::Overlap) continue;
    if (access != AccessKind::MOVE && pv.projs.size() >= c.canon_b.projs.size()) continue;
    std::string tp = shown_text(p), tf = shown_text(*f.place);
    if (access == AccessKind::MOVE && f.kind == AccessKind::MOVE)
      report(c, use_after_move_code, f.place->pos, "use of " + bq(tf) + " after it was moved",
             pos, bq(tp) + " moved here");
    else if (access == AccessKind::MOVE)
      report(c, move_while_borrowed_code, pos,
             "cannot move " + bq(tp) + " while " + bq(tf) + " is borrowed in the same call",
             f.place->pos, bq(tf) + " borrowed here");
    else
      report(c, conflicting_borrow_code, pos,
             "cannot mutate " + bq(tp) + " while " + bq(tf) + " is borrowed in the same call",
             f.place->pos, bq(tf) + " borrowed here");
    return;
  }
}

void check_against_borrows(Ctx& c, NodeId site, Pos pos, Ast::Span<uint64_t> skip,
                           const Place& p, AccessKind access) {
  // The accessed place resolves once; each borrower's target per borrower.
  CanonView& pv = c.canon_a;
  canon_view(c, p, pv);
  if (!c.inflight.empty() && access != AccessKind::BORROW_S)
    check_against_inflight(c, pos, p, pv, access);
  {
    for (auto it = c.borrowers.rbegin(); it != c.borrowers.rend(); ++it) {
      Local* l = *it;
      if (l->state.kind != St::Borrowed) continue;
      if (!l->canon_known) {
        canon_from(*l->target, target_local(l), l->canon);
        l->canon_known = true;
      }
      // Different locals name different storage, unless collected
      // references may meet.
      if ((l->canon.root != pv.root || l->canon.root_serial != pv.root_serial) &&
          !file_has_gc(c.acc))
        continue;
      if (std::find(pv.visited.begin(), pv.visited.end(), l->serial) != pv.visited.end()) continue;
      if (std::find(skip.begin(), skip.end(), l->serial) != skip.end()) continue;
      Rel rel = relate_views(pv, l->canon);
      if (rel == Rel::Disjoint) rel = gc_alias(c, pv, l->canon);
      switch (rel) {
        case Rel::Overlap:
          if (access == AccessKind::MOVE)
            report(c, move_while_borrowed_code, pos,
                   "cannot move " + bq(shown_text(p)) + " while " + bq(shown_text(*l->target)) +
                       " is borrowed",
                   l->pos, borrow_label(*l));
          else
            report(c, conflicting_borrow_code, pos,
                   "cannot mutate " + bq(shown_text(p)) + " while " + bq(shown_text(*l->target)) +
                       " is borrowed",
                   l->pos, borrow_label(*l));
          break;
        case Rel::Unknown:
          // A scalar or a collected reference that is replaced frees nothing
          // (and has no borrow counter to guard).
          if (access != AccessKind::MOVE && place_class(c, p) != OClass::Owned) break;
          record_residual(c, site, pos, p, pv, access, *l->target, l->canon,
                          l->writable ? AccessKind::BORROW_X : AccessKind::BORROW_S);
          break;
        case Rel::Disjoint: break;
      }
    }
  }
}

// ---------------------------------------------------------------- callees and types

static const Types::FnInfo* global_fn(const FileAcc& a, std::string_view name) {
  auto it = a.env.fns.find(name);
  return it == a.env.fns.end() ? nullptr : &it->second;
}

// The free function a plain call f(...) reaches, module-aware when the
// resolver has the file's scope.
static const Types::FnInfo* find_free_fn_uncached(const FileAcc& a, std::string_view name,
                                                  NodeId call_id) {
  if (a.res.scope && a.res.modules)
    return Types::resolve_call_fn(*a.res.scope, *a.res.modules, call_id, name).fn;
  return global_fn(a, name);
}

// Memoized by the call (whose callee name never changes).
static const Types::FnInfo* find_free_fn(FileAcc& a, std::string_view name, NodeId call_id) {
  if (call_id <= 0) return find_free_fn_uncached(a, name, call_id);
  uint32_t& at = a.fn_at.at(call_id);
  if (at == 0) {
    a.fn_list.push_back(find_free_fn_uncached(a, name, call_id));
    at = (uint32_t)a.fn_list.size();
  }
  return a.fn_list[at - 1];
}

static const Types::FnInfo* fn_in_module(const FileAcc& a, const std::string& module,
                                         std::string_view name) {
  if (!a.res.modules) return global_fn(a, name);
  auto m = a.res.modules->find(module);
  if (m == a.res.modules->end()) return global_fn(a, name);
  auto it = m->second.fns.find(name);
  return it == m->second.fns.end() ? nullptr : &it->second;
}

static Callee callee_of_fn(const Types::FnInfo& fn, bool extension) {
  Callee k;
  k.params = &fn.params;
  k.ret = fn.ret;
  k.extension = extension;
  k.body = fn.body;
  return k;
}

// Parameter i of the callee is changed by it although not written `mut`.
static bool callee_writes(FileAcc& a, const Callee& k, size_t i) {
  if (!k.sig_method.empty()) return sig_writes(a, k.sig_method, i + 1);
  return k.body.ptr && body_writes(a, k.body, i + 1);
}

// The extension function that r.m(...) calls, when it is one: the checker's
// record, or during inference the checker's rule applied here.
static const Types::FnInfo* extension_of(Ctx& c, const Expr& call, const FieldTy* recv_ty) {
  FileAcc& a = c.acc;
  if (const Types::UsingRewrite* rw = Types::using_rewrite_of(a.file, call.id))
    return fn_in_module(a, rw->module, rw->fn);
  if (!a.res.choose_extensions || !a.res.scope) return nullptr;
  const FieldTy* t = strip(recv_ty);
  if (!t || t->kind != FieldTyKind::Named) return nullptr;
  std::string_view cls = t->name.sv();
  std::string_view m = call.call.callee->field.name.sv();
  auto ci = a.env.classes.find(cls);
  if (ci != a.env.classes.end() && Types::method_of(ci->second, m)) return nullptr;
  auto ii = a.env.interfaces.find(cls);
  if (ii != a.env.interfaces.end() && Types::sig_of(ii->second, m)) return nullptr;
  const Types::FnInfo* found = nullptr;
  int n = 0;
  for (const Types::UsedModule& u : a.res.scope->used) {
    if (!u.edge.is_using || !u.env) continue;
    auto f = u.env->fns.find(m);
    if (f == u.env->fns.end() || !f->second.pub || f->second.params.empty()) continue;
    const Ast::FieldTy* p0 = f->second.params[0].ty;
    if (!p0 || p0->kind != FieldTyKind::Named || p0->name.sv() != cls) continue;
    found = &f->second;
    ++n;
  }
  return n == 1 ? found : nullptr;
}

static std::optional<Types::Typ> typ_of(const FieldTy* t) {
  if (!t) return std::nullopt;
  return Types::typ_of_field_ty(*t);
}

static std::optional<Callee> resolve_callee(Ctx& c, const Expr& call) {
  FileAcc& a = c.acc;
  const Expr& f = *call.call.callee;
  if (f.kind == ExprKind::Ident) {
    std::string_view name = f.ident.sv();
    if (const Types::FnInfo* fn = find_free_fn(a, name, call.id)) return callee_of_fn(*fn, false);
    // Container reads are typed by their first argument, as the emitter types them.
    Types::OptTyp first;
    if (!call.call.args.empty()) first = typ_of(expr_ty(c, *call.call.args[0]));
    Types::OptTyp r = Types::builtin_confident_ret(name, first);
    if (r) {
      if (const FieldTy* ft = a.pool.of_typ(*r)) {
        Callee k;
        k.ret = ft;
        return k;
      }
    }
    return std::nullopt;
  }
  if (f.kind == ExprKind::Field) {
    const Expr& r = *f.field.obj;
    std::string_view m = f.field.name.sv();
    const FieldTy* rt = expr_ty(c, r);
    if (const Types::FnInfo* ext = extension_of(c, call, rt)) return callee_of_fn(*ext, true);
    const FieldTy* st = strip(rt);
    if (st && st->kind == FieldTyKind::Named) {
      auto ci = a.env.classes.find(st->name.sv());
      if (ci != a.env.classes.end()) {
        if (const Types::MethodInfo* mi = Types::method_of(ci->second, m)) {
          Callee k;
          k.params = &mi->params;
          k.ret = mi->ret;
          k.writes_self = method_writes_self(a, *mi) || body_writes(a, mi->body, 0);
          k.body = mi->body;
          return k;
        }
      }
      // Through an interface the signature gives the conventions: every
      // class the call may reach has them (a class satisfies the interface
      // only then), so a `mut` argument is held as for a direct call.
      auto ii = a.env.interfaces.find(st->name.sv());
      if (ii != a.env.interfaces.end()) {
        if (const Types::SigInfo* sig = Types::sig_of(ii->second, m)) {
          Callee k;
          k.params = &sig->params;
          k.ret = sig->ret;
          k.writes_self = sig_writes(a, m, 0);
          k.sig_method = m;
          return k;
        }
      }
      return std::nullopt;
    }
    if (!rt && r.kind == ExprKind::Ident && !find_local(c, r.ident.sv())) {
      std::string_view rn = r.ident.sv();
      if (const Types::StdlibMember* sm = Types::stdlib_member(rn, m)) {
        Callee k;
        k.ret = sm->result ? a.pool.of_typ(*sm->result) : nullptr;
        return k;
      }
      // alias.f(...): a free function of a used module.
      if (a.res.scope) {
        for (const Types::UsedModule& u : a.res.scope->used) {
          if (u.edge.alias != rn || !u.env) continue;
          auto fi = u.env->fns.find(m);
          if (fi != u.env->fns.end()) return callee_of_fn(fi->second, false);
        }
      }
      if (const Types::MethodInfo* mi = Types::static_method_of(a.env, rn, m)) {
        Callee k;
        k.params = &mi->params;
        k.ret = mi->ret;
        k.body = mi->body;
        return k;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The type a payload-binding pattern gives `name` in an arm, or null.
static const FieldTy* binding_ty_of_arm(Ctx& c, const Expr& subject, const Ast::Arm& arm,
                                        std::string_view name) {
  const FieldTy* st = expr_ty(c, subject);
  if (!st || st->kind != FieldTyKind::Named) return nullptr;
  auto u = c.acc.env.unions.find(st->name.sv());
  if (u == c.acc.env.unions.end() || !u->second.has_payload) return nullptr;
  if (arm.values.size() != 1) return nullptr;
  const Expr& v = *arm.values[0];
  if (v.kind != ExprKind::Call || v.call.callee->kind != ExprKind::Ident) return nullptr;
  const Types::VariantInfo* var = Types::variant_of(u->second, v.call.callee->ident.sv());
  if (!var || var->payload.size() != v.call.args.size()) return nullptr;
  for (size_t i = 0; i < v.call.args.size(); ++i) {
    const Expr& ai = *v.call.args[i];
    if (ai.kind == ExprKind::Ident && ai.ident.sv() == name) return var->payload[i].second;
  }
  return nullptr;
}

// The type of a query's select expression with the variable `var` bound to
// the row type: the row, a field path of it, a text, or what the expression
// has without the variable.
static const FieldTy* select_ty(Ctx& c, std::string_view var, const FieldTy* row, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Ident:
      if (e.ident.sv() == var) return row;
      break;
    case ExprKind::Field: {
      const FieldTy* o = strip(select_ty(c, var, row, *e.field.obj));
      if (!o || o->kind != FieldTyKind::Named) return nullptr;
      return field_ty_of(c.acc, o->name.sv(), e.field.name.sv());
    }
    case ExprKind::Binary:
      if (e.binary.op == Ast::BinOp::Concat) return c.acc.pool.named("Text");
      break;
    default: break;
  }
  return expr_ty(c, e);
}

// A query's type without the checker's: the list of what the select gives
// with the query variable bound to the source's row (a field of the row, the
// row itself), and a list of Int for anything else.
static const FieldTy* query_ty(Ctx& c, const Expr& e) {
  FileAcc& a = c.acc;
  const Ast::Query& q = *e.query;
  const FieldTy* row = nullptr;
  if (q.source.kind == Ast::QuerySourceKind::Table) {
    row = a.pool.named(q.source.table.sv());
  } else if (q.source.expr) {
    const FieldTy* s = strip(expr_ty(c, *q.source.expr));
    if (s && s->kind == FieldTyKind::Multi) row = a.pool.named(s->name.sv());
  }
  const FieldTy* elem = row ? strip(select_ty(c, q.var.sv(), row, *q.select)) : nullptr;
  if (elem && elem->kind == FieldTyKind::Named)
    return a.pool.make(FieldTyKind::Multi, elem->name.sv(), "", nullptr);
  return a.pool.make(FieldTyKind::Multi, "Int", "", nullptr);
}

// The checker's type of e, when it ran and recorded one the pass can write.
static const FieldTy* checked_ty(FileAcc& a, const Expr& e) {
  if (!a.res.types) return nullptr;
  const Types::Typ* t = a.res.types->of(e.id);
  return t ? a.pool.of_typ(*t) : nullptr;
}

static const FieldTy* expr_ty_uncached(Ctx& c, const Expr& e) {
  FileAcc& a = c.acc;
  if (const FieldTy* t = checked_ty(a, e)) return t;
  switch (e.kind) {
    case ExprKind::IntLit: return a.pool.named("Int");
    case ExprKind::FloatLit: return a.pool.named("Float");
    case ExprKind::StrLit: return a.pool.named("Text");
    case ExprKind::BoolLit: return a.pool.named("Bool");
    case ExprKind::Nil:
    case ExprKind::EmptyMap:
    case ExprKind::DbStub: return nullptr;
    case ExprKind::Ident: {
      if (Local* l = find_local(c, e.ident.sv())) return l->ty;
      Types::VariantRef v = Types::find_variant(a.env, e.ident.sv());
      return v ? a.pool.named(v.un->name) : nullptr;
    }
    case ExprKind::Field: {
      const FieldTy* t = strip(expr_ty(c, *e.field.obj));
      if (!t || t->kind != FieldTyKind::Named) return nullptr;
      const FieldTy* f = field_ty_of(a, t->name.sv(), e.field.name.sv());
      // A backlink reads as a new list of the rows that point here.
      if (f && f->kind == FieldTyKind::Backlink)
        return a.pool.make(FieldTyKind::Multi, f->name.sv(), "", nullptr);
      return f;
    }
    case ExprKind::Index: return elem_ty(a, strip(expr_ty(c, *e.index.obj)));
    case ExprKind::Call: {
      if (auto k = resolve_callee(c, e)) return k->ret;
      const Expr& f = *e.call.callee;
      if (f.kind == ExprKind::Ident) {
        Types::VariantRef v = Types::find_variant(a.env, f.ident.sv());
        if (v) return a.pool.named(v.un->name);
      }
      return nullptr;
    }
    case ExprKind::Unary: return expr_ty(c, *e.unary.operand);
    case ExprKind::Binary: {
      // Only the ownership class matters here, and every binary result but
      // `..` is a scalar: comparisons and logic give Bool, arithmetic its
      // numeric operand's type. A list literal of computed items is then
      // still known to be a list (and dropped).
      using Ast::BinOp;
      switch (e.binary.op) {
        case BinOp::Concat: return a.pool.named("Text");
        case BinOp::Eq: case BinOp::Neq: case BinOp::Lt: case BinOp::Le: case BinOp::Gt:
        case BinOp::Ge: case BinOp::And: case BinOp::Or: return a.pool.named("Bool");
        default: break;
      }
      for (const Expr* x : {e.binary.lhs, e.binary.rhs}) {
        const FieldTy* t = x ? expr_ty(c, *x) : nullptr;
        if (t && t->kind == FieldTyKind::Named && (t->name.sv() == "Int" || t->name.sv() == "Float"))
          return t;
      }
      return nullptr;
    }
    case ExprKind::Ctor: return a.pool.named(e.ctor->cls.sv());
    case ExprKind::Insert:
    case ExprKind::Delete: return a.pool.named("Int");
    case ExprKind::Interp: return a.pool.named("Text");
    case ExprKind::Switch: {
      // The first arm value with a known type: an arm's value may be a name
      // bound by an enclosing switch's pattern, unknown out here.
      for (const Ast::Arm& arm : e.switch_.arms) {
        const Expr* v = Ast::block_value(arm.body);
        if (!v) continue;
        const Expr& last = *v;
        if (last.kind == ExprKind::Ident)
          if (const FieldTy* bt = binding_ty_of_arm(c, *e.switch_.subject, arm, last.ident.sv()))
            return bt;
        if (const FieldTy* t = expr_ty(c, last)) return t;
      }
      return nullptr;
    }
    case ExprKind::Spawn: {
      auto ci = a.env.classes.find(e.ctor->cls.sv());
      if (ci == a.env.classes.end()) return nullptr;
      const Types::MethodInfo* rm = Types::method_of(ci->second, "receive");
      if (!rm || rm->params.size() != 1 || !rm->params[0].ty ||
          rm->params[0].ty->kind != FieldTyKind::Named)
        return nullptr;
      return a.pool.make(FieldTyKind::Actor, rm->params[0].ty->name.sv(), "", nullptr);
    }
    case ExprKind::List: {
      if (e.items.empty()) return nullptr;
      const FieldTy* t = expr_ty(c, *e.items[0]);
      if (!t || t->kind != FieldTyKind::Named) return nullptr;
      return a.pool.make(FieldTyKind::Multi, t->name.sv(), "", nullptr);
    }
    case ExprKind::As: return a.pool.make(FieldTyKind::Nullable, "", "", e.as.ty);
    case ExprKind::Try: return expr_ty(c, *e.try_->expr);
    case ExprKind::Query: return query_ty(c, e);
  }
  return nullptr;
}

const FieldTy* expr_ty(Ctx& c, const Expr& e) {
  FileAcc& a = c.acc;
  if (e.id > 0 && (size_t)e.id < a.ty_known.size()) {
    if (a.ty_known[e.id]) return a.ty_memo[e.id];
    const FieldTy* t = expr_ty_uncached(c, e);
    a.ty_known[e.id] = 1;
    a.ty_memo[e.id] = t;
    return t;
  }
  return expr_ty_uncached(c, e);
}

// ---------------------------------------------------------------- expressions

// For a place expression, the sub-expressions that are not part of the
// place: index expressions and a root that is not a name.
static void read_place_parts(Ctx& c, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Field: read_place_parts(c, *e.field.obj); break;
    case ExprKind::Index:
      read_place_parts(c, *e.index.obj);
      read_expr(c, *e.index.index);
      break;
    case ExprKind::Ident: break;
    default: read_expr(c, e); break;
  }
}

static void analyze_ctor(Ctx& c, std::string_view cls, Ast::Span<Ast::FieldInit> fields) {
  for (const Ast::FieldInit& fi : fields) {
    read_expr(c, *fi.value);
    const Place* p = place_of(c, *fi.value);
    Context where{{"cannot be stored in `", cls, ".", fi.name.sv(), "`"}};
    if (!p) escape_unnamed_gc(c, *fi.value, where);
    if (!p || stores_by_copy(c, *p)) continue;
    if (transfer(c, *p, where)) record_move(c, *p, MoveKind{MoveTag::CTOR, fi.name.str()});
  }
}

struct Operand {
  const Place* place;
  AccessKind kind;
};

// One place reaches into the other only through a borrowing binding.
static bool reuses_binding(Ctx& c, const Place& a, const Place& b) {
  auto through = [&](const Place& x, const Place& y) {
    Local* l = find_local(c, x.rid);
    if (!l || !l->has_target) return false;
    // y, resolved, is a strict prefix of x, resolved.
    canon_view(c, y, c.canon_a);
    canon_view(c, x, c.canon_b);
    return c.canon_a.projs.size() < c.canon_b.projs.size() &&
           relate_views(c.canon_a, c.canon_b) == Rel::Overlap;
  };
  return through(a, b) || through(b, a);
}

static void check_pair(Ctx& c, const Expr& call, const Operand& a, const Operand& b) {
  if (a.kind == AccessKind::BORROW_S && b.kind == AccessKind::BORROW_S) return;
  // A binding passed beside its owner is fine only when nothing mutates: an
  // exclusive borrow of the owner aliases the binding.
  bool exclusive = a.kind == AccessKind::BORROW_X || b.kind == AccessKind::BORROW_X;
  if (!exclusive && reuses_binding(c, *a.place, *b.place)) return;
  switch (relate_aliased(c, *a.place, *b.place)) {
    case Rel::Disjoint: return;
    case Rel::Unknown:
      record_residual(c, call.id, call.pos, *a.place, c.canon_a, a.kind, *b.place, c.canon_b,
                      b.kind);
      return;
    case Rel::Overlap: break;
  }
  std::string ta = shown_text(*a.place), tb = shown_text(*b.place);
  if (a.kind == AccessKind::MOVE && b.kind == AccessKind::MOVE) {
    report(c, use_after_move_code, b.place->pos, "use of " + bq(tb) + " after it was moved",
           a.place->pos, bq(ta) + " moved here");
  } else if (a.kind == AccessKind::MOVE) {
    report(c, move_while_borrowed_code, a.place->pos,
           "cannot move " + bq(ta) + " while " + bq(tb) + " is borrowed in the same call",
           b.place->pos, bq(tb) + " borrowed here");
  } else if (b.kind == AccessKind::MOVE) {
    report(c, move_while_borrowed_code, b.place->pos,
           "cannot move " + bq(tb) + " while " + bq(ta) + " is borrowed in the same call",
           a.place->pos, bq(ta) + " borrowed here");
  } else {
    report(c, conflicting_borrow_code, b.place->pos,
           "cannot borrow " + bq(tb) + " as `mut` twice in the same call", a.place->pos,
           bq(ta) + " first borrowed here");
  }
}

static void analyze_call(Ctx& c, const Expr& call) {
  FileAcc& a = c.acc;
  const Expr& f = *call.call.callee;
  // 1. A union-variant constructor moves its arguments into the payload.
  if (f.kind == ExprKind::Ident && !find_free_fn(a, f.ident.sv(), call.id)) {
    Types::VariantRef v = Types::find_variant(a.env, f.ident.sv());
    if (v) {
      for (size_t i = 0; i < call.call.args.size(); ++i) {
        const Expr& arg = *call.call.args[i];
        read_expr(c, arg);
        const Place* p = place_of(c, arg);
        std::string field = i < v.variant->payload.size() ? v.variant->payload[i].first
                                                          : "arg" + std::to_string(i + 1);
        Context where{{"cannot be stored in `", v.variant->name, ".", field, "`"}};
        if (!p) {
          escape_unnamed_gc(c, arg, where);
          continue;
        }
        if (transfer(c, *p, where)) record_move(c, *p, MoveKind{MoveTag::CTOR, field});
      }
      return;
    }
  }
  // 2. The callee; an extension call reads as the plain call m(r, ...).
  std::optional<Callee> callee = resolve_callee(c, call);
  SmallVec<const Expr*, 8> args;
  SmallVec<Operand, 8> ops;
  if (f.kind == ExprKind::Field && callee && callee->extension) {
    args.push_back(f.field.obj);
  }
  // Held while the later arguments run (see check_against_inflight).
  size_t inflight_mark = c.inflight.size();
  if (f.kind == ExprKind::Field && !(callee && callee->extension)) {
    // 3. The receiver.
    const Expr& r = *f.field.obj;
    read_expr(c, r);
    const Place* rp = place_of(c, r);
    if (rp && place_class(c, *rp) == OClass::Owned) {
      ops.push_back(Operand{rp, callee && callee->writes_self ? AccessKind::BORROW_X
                                                               : AccessKind::BORROW_S});
      c.inflight.push_back(InFlight{rp, ops[0].kind});
    }
  } else if (f.kind != ExprKind::Ident && f.kind != ExprKind::Field) {
    read_expr(c, f);
  }
  for (const Expr* x : call.call.args) args.push_back(x);
  std::string_view bname = f.kind == ExprKind::Ident ? f.ident.sv() : std::string_view();
  bool builtin = f.kind == ExprKind::Ident && !find_free_fn(a, bname, call.id);
  // 5. Conventions. Without a callee every argument is borrowed ("argN");
  // past the parameters, borrowed ("_"). The builtins that take an item out
  // of their container or replace one free it: they borrow the container
  // exclusively, as a callee does what it changes through a plain parameter.
  auto conv_of = [&](size_t i) {
    if (builtin && Types::builtin_arg_fx(bname, i) == Types::ArgFx::Mut) return Ast::Conv::Mut;
    if (!callee || i >= callee->nparams()) return Ast::Conv::Borrow;
    Ast::Conv cv = (*callee->params)[i].conv;
    if (cv == Ast::Conv::Borrow && callee_writes(a, *callee, i)) return Ast::Conv::Mut;
    return cv;
  };
  // 4, 6. Every argument is read before anything of this call moves; each
  // operand is held while the later ones are read.
  SmallVec<const Place*, 8> places;
  for (size_t i = 0; i < args.size(); ++i) {
    read_expr(c, *args[i]);
    places.push_back(place_of(c, *args[i]));
    if (!places[i] || place_class(c, *places[i]) != OClass::Owned) continue;
    AccessKind k = AccessKind::BORROW_S;
    if (conv_of(i) == Ast::Conv::Mut) k = AccessKind::BORROW_X;
    if (conv_of(i) == Ast::Conv::Take && is_real_transfer(c, *places[i]))
      k = AccessKind::MOVE;
    ops.push_back(Operand{places[i], k});
    c.inflight.push_back(InFlight{places[i], k});
  }
  c.inflight.resize(inflight_mark);
  // 7. Pairs of operands.
  for (size_t i = 0; i < ops.size(); ++i)
    for (size_t j = i + 1; j < ops.size(); ++j) check_pair(c, call, ops[i], ops[j]);
  // An item that push stores leaves its local for the container, so it
  // must not be that container or own it (push(a.items, a) would make the
  // object own itself, and no drop would ever free it). A container held
  // exclusively (set) already conflicts with the item above.
  if (builtin && places.size() > 0 && places[0] && place_class(c, *places[0]) == OClass::Owned &&
      conv_of(0) != Ast::Conv::Mut) {
    for (size_t i = 1; i < args.size(); ++i)
      if (places[i] && Types::builtin_arg_fx(bname, i) == Types::ArgFx::Store &&
          place_class(c, *places[i]) == OClass::Owned && !stores_by_copy(c, *places[i]) &&
          is_real_transfer(c, *places[i]))
        check_pair(c, call, Operand{places[0], AccessKind::BORROW_S}, Operand{places[i], AccessKind::MOVE});
  }
  // 8. Exclusive operands against outstanding borrows.
  SmallVec<uint64_t, 8> skip;
  for (const Operand& o : ops) {
    const Local* root = find_local(c, o.place->rid);
    skip.push_back(root ? root->serial : 0);
  }
  for (const Operand& o : ops)
    if (o.kind == AccessKind::BORROW_X)
      check_against_borrows(c, call.id, o.place->pos, Ast::Span<uint64_t>{skip.data(), (uint32_t)skip.size()},
                            *o.place, AccessKind::BORROW_X);
  // 9. Ownership transfers.
  for (size_t i = 0; i < args.size(); ++i) {
    const Place* p = places[i];
    if (callee && i < callee->nparams() && conv_of(i) == Ast::Conv::Take) {
      const std::string& pn = (*callee->params)[i].name;
      Context where{{"cannot be passed to `take ", pn, "`"}};
      if (!p) escape_unnamed_gc(c, *args[i], where);
      else if (transfer(c, *p, where)) record_move(c, *p, MoveKind{MoveTag::ARG, pn});
      continue;
    }
    if (!builtin) continue;
    Types::ArgFx fx = Types::builtin_arg_fx(bname, i);
    bool stores = fx == Types::ArgFx::Store;
    bool sends = fx == Types::ArgFx::Send;
    if (!stores && !sends) continue;
    Context where{{sends ? "cannot be sent — a message moves to the receiver"
                         : "cannot be stored in a container"}};
    if (!p) {
      escape_unnamed_gc(c, *args[i], where);
      continue;
    }
    if (place_class(c, *p) != OClass::Owned || stores_by_copy(c, *p)) continue;
    if (transfer(c, *p, where)) record_move(c, *p, MoveKind{MoveTag::ARG, "element"});
  }
  // A call of a program function or method may replace, through any
  // collected reference it reaches, a value that an operand or an open
  // borrow of this frame reaches through another one: those are held (a
  // run-time borrow) while it runs, and its stores check them.
  if (callee && callee->params) {
    for (const Operand& o : ops)
      guard_gc_place(c, call.id, call.pos, *o.place,
                     o.kind == AccessKind::MOVE ? AccessKind::BORROW_S : o.kind);
    hold_gc_borrows(c, call);
  }
  // A builtin that frees an item of its container (pop, shift, remove, set)
  // holds it exclusively: another collected reference, or a caller, may
  // have lent the container or what the item owns.
  if (builtin)
    for (const Operand& o : ops)
      if (o.kind == AccessKind::BORROW_X)
        guard_gc_place(c, call.id, call.pos, *o.place, AccessKind::BORROW_X);
  // 10. The live values at the call.
  record_live_mask(c, call);
}

static void analyze_query(Ctx& c, const Expr& e) {
  const Ast::Query& q = *e.query;
  if (q.source.kind == Ast::QuerySourceKind::Navigation && q.source.expr)
    read_expr(c, *q.source.expr);
  // The range variable and the group name are plain copies of a scope around
  // the query, so they hide outer locals of the same name.
  push_scope(c, e.id, e.pos, RegionKind::Query);
  const FieldTy* vty = c.acc.pool.named("Int");
  if (q.source.kind == Ast::QuerySourceKind::Table) {
    vty = c.acc.pool.named(q.source.table.sv());
  } else if (q.source.expr) {
    const FieldTy* st = strip(expr_ty(c, *q.source.expr));
    if (const FieldTy* el = elem_ty(c.acc, st)) vty = el;
  }
  auto copy_local = [&](Ast::Str name, const FieldTy* ty) {
    Local l;
    l.name = name.sv();
    l.ty = ty;
    l.cls = OClass::Copy;
    l.decl = e.id;
    l.pos = e.pos;
    declare(c, std::move(l));
  };
  const Place* sp = q.source.kind == Ast::QuerySourceKind::Navigation && q.source.expr
                       ? place_of(c, *q.source.expr)
                       : nullptr;
  if (sp && oclass_of(c.acc, vty) == OClass::Owned && !Types::is_heap_scalar(strip(vty)->name.sv())) {
    // A row of a list of objects is the list's own item: the range variable
    // borrows the list, as a `for` variable does.
    declare(c, borrowing_local(q.var.sv(), vty, e.id, e.pos, sp));
  } else {
    copy_local(q.var, vty);
  }
  if (q.group_key && !q.group_name.empty()) copy_local(q.group_name, c.acc.pool.named("Int"));
  // The conditions, the keys and the selected value run once per row;
  // the `take` count once, after the rows.
  repeat_rows(c, [&] {
    for (const Expr* w : q.wheres) read_expr(c, *w);
    if (q.group_key) read_expr(c, *q.group_key);
    if (q.order_key) read_expr(c, *q.order_key);
    if (q.select) read_expr(c, *q.select);
  });
  if (q.take) read_expr(c, *q.take);
  drop_scope(c);  // copies only: nothing to drop
  record_live_mask(c, e);
}

void read_expr(Ctx& c, const Expr& e) {
  switch (e.kind) {
    case ExprKind::IntLit:
    case ExprKind::FloatLit:
    case ExprKind::StrLit:
    case ExprKind::BoolLit:
    case ExprKind::Nil:
    case ExprKind::EmptyMap: return;
    case ExprKind::Ident:
    case ExprKind::Field:
    case ExprKind::Index: {
      if (const Place* p = place_of(c, e)) use_place(c, *p);
      read_place_parts(c, e);
      return;
    }
    case ExprKind::Call: analyze_call(c, e); return;
    case ExprKind::Unary: read_expr(c, *e.unary.operand); return;
    case ExprKind::Binary:
      if (e.binary.op == Ast::BinOp::And || e.binary.op == Ast::BinOp::Or) {
        analyze_short_circuit(c, e);
        return;
      }
      read_expr(c, *e.binary.lhs);
      read_expr(c, *e.binary.rhs);
      return;
    case ExprKind::As: read_expr(c, *e.as.expr); return;
    case ExprKind::Interp: read_expr(c, *e.inner); return;
    case ExprKind::Ctor:
    case ExprKind::Spawn: analyze_ctor(c, e.ctor->cls.sv(), e.ctor->fields); return;
    case ExprKind::List:
      // Each item is pushed into the new container, which takes it over.
      for (const Expr* it : e.items) {
        read_expr(c, *it);
        const Place* p = place_of(c, *it);
        Context where{{"cannot be stored in a container"}};
        if (!p) escape_unnamed_gc(c, *it, where);
        if (!p || place_class(c, *p) != OClass::Owned || stores_by_copy(c, *p)) continue;
        if (transfer(c, *p, where)) record_move(c, *p, MoveKind{MoveTag::ARG, "element"});
      }
      return;
    case ExprKind::Switch: analyze_switch(c, e, true); return;
    case ExprKind::Try: analyze_try(c, e); return;
    case ExprKind::Insert:
      for (const Ast::FieldInit& fi : e.ctor->fields) read_expr(c, *fi.value);
      record_live_mask(c, e);
      return;
    case ExprKind::Delete:
      read_expr(c, *e.inner);
      record_live_mask(c, e);
      return;
    case ExprKind::DbStub: record_live_mask(c, e); return;
    case ExprKind::Query: analyze_query(c, e); return;
  }
}

}  // namespace Owner::detail
