// meta.cpp — Type metadata for the image: value kinds, field class codes,
// element kinds and nil constants of written types, and the lookups of
// classes, fields, methods, interfaces, variants and `use` edges.
#include "emit/emit_impl.h"
#include "types/builtins.h"

namespace Emit::detail {

// Strips every Nullable layer, not only the outermost. The result is null when t is null or when a
// Nullable has no inner type, so callers test it before use.
const FieldTy* unwrap(const FieldTy* t) {
  while (t && t->kind == FieldTyKind::Nullable) t = t->inner;
  return t;
}

// Each call makes a new arena node, so equal arguments still give different pointers; sharing a
// node is left to the callers that keep a cache.
static const FieldTy* make_ty(State& st, FieldTyKind k, std::string_view a, std::string_view b,
                              const FieldTy* inner) {
  FieldTy* t = st.arena.make<FieldTy>();
  t->kind = k;
  t->name = st.arena.intern(a);
  t->name2 = st.arena.intern(b);
  t->inner = inner;
  return t;
}

// Repeated calls for one name return the same pointer, so the address-keyed memo in field_kind is
// hit instead of growing with each use.
const FieldTy* named_ty(State& st, std::string_view name) {
  std::string key(name);
  auto it = st.named_cache.find(key);
  if (it != st.named_cache.end()) return it->second;
  const FieldTy* t = make_ty(st, FieldTyKind::Named, name, "", nullptr);
  st.named_cache.emplace(std::move(key), t);
  return t;
}

const FieldTy* multi_ty(State& st, std::string_view elem) {
  // Multis share named_cache with plain names. The '[' prefix keeps them apart: a multi of Text is
  // stored under "[Text", the type itself under "Text".
  std::string key(1, '[');
  key.append(elem.data(), elem.size());
  auto it = st.named_cache.find(key);
  if (it != st.named_cache.end()) return it->second;
  const FieldTy* t = make_ty(st, FieldTyKind::Multi, elem, "", nullptr);
  st.named_cache.emplace(std::move(key), t);
  return t;
}

// Not cached, so two calls for the same key and value types give two nodes, each with its own
// entry in kind_memo once asked for.
const FieldTy* map_ty(State& st, std::string_view k, std::string_view v) {
  return make_ty(st, FieldTyKind::Map, k, v, nullptr);
}

const FieldTy* nullable_ty(State& st, const FieldTy* inner) {
  return make_ty(st, FieldTyKind::Nullable, "", "", inner);
}

const FieldTy* actor_ty(State& st, std::string_view msg) {
  return make_ty(st, FieldTyKind::Actor, msg, "", nullptr);
}

// An absent type becomes null, which field_kind answers with -1 and field_class_meta with
// FIELD_NO_CLASS.
const FieldTy* ty_of_typ(State& st, const Types::OptTyp& t) {
  if (!t) return nullptr;
  return Types::field_ty_of_typ(*t, st.arena);
}

// t is not null and not nullable.
static int field_kind_of(const State& st, const FieldTy* t) {
  // A value of a table class is its row id.
  if (t->kind == FieldTyKind::Named)
    if (auto ci = st.syms.classes.find(t->name.sv()); ci != st.syms.classes.end() && ci->second.table)
      return SCALAR;
  int k = Types::ksb_kind_of_typ(st.syms, Types::typ_of_field_ty(*t));
  return k == Types::NULLABLE ? SCALAR : k;
}

// The memo is keyed by address, so a type passed here must outlive the memo and keep its contents.
// Unwrapping comes first, so T? and the T inside it share one entry. No type at all gives -1.
int field_kind(const State& st, const FieldTy* t) {
  t = unwrap(t);
  if (!t) return -1;
  auto it = st.kind_memo.find(t);
  if (it != st.kind_memo.end()) return it->second;
  int k = field_kind_of(st, t);
  st.kind_memo.emplace(t, k);
  return k;
}

bool is_heap_kind(const State& st, const FieldTy* t) {
  int k = field_kind(st, t);
  return k == TEXT || k == BYTES;
}

// The result is either a class index or one of the FIELD_ codes. The order of the tests matters,
// because the special codes must be chosen before the general lookup by class name.
uint32_t field_class_meta(const State& st, const FieldTy* t) {
  if (!t) return FIELD_NO_CLASS;
  if (t->kind == FieldTyKind::Nullable) {
    const FieldTy* in = unwrap(t);
    int k = field_kind(st, in);
    if (k == FLOAT) return FIELD_NULLABLE_FLOAT;
    // Tested ahead of the SCALAR case, so Bool? gets its own code rather than the general one for
    // optional scalars.
    if (in && in->kind == FieldTyKind::Named && in->name == "Bool") return FIELD_NULLABLE_BOOL;
    // A nullable row reference keeps its class: the table store and the JSON
    // codec read nil_int_value there as nil.
    if (in && in->kind == FieldTyKind::Ref) {
      auto c = class_of_name(st, in->name);
      return c ? *c : FIELD_NO_CLASS;
    }
    // An optional table class written by name also ends here, since field_kind reports SCALAR for
    // a row id.
    if (k == SCALAR) return FIELD_NULLABLE_SCALAR;
    // The remaining optional types get the same code as without `?`; that they are optional is
    // recorded by field_elem_meta.
    t = in;
  }
  if (!t) return FIELD_NO_CLASS;
  switch (t->kind) {
    case FieldTyKind::Named: {
      if (t->name == Types::json_value_name) return FIELD_JSON_VALUE;
      if (t->name == "Bool") return FIELD_BOOL;
      auto c = class_of_name(st, t->name);
      return c ? *c : FIELD_NO_CLASS;
    }
    case FieldTyKind::Ref:
    case FieldTyKind::Multi: {
      // For a Multi, name is the element type, so the class recorded is that of its items.
      auto c = class_of_name(st, t->name);
      return c ? *c : FIELD_NO_CLASS;
    }
    case FieldTyKind::Map: {
      // name2 is the value type; the key type has no part in the class code.
      auto c = class_of_name(st, t->name2);
      return c ? *c : FIELD_NO_CLASS;
    }
    default:
      return FIELD_NO_CLASS;
  }
}

// Containers hold their item types as names, not as type nodes, so a Named type is built for the
// query. A table class as item gives SCALAR.
static int name_kind(const State& st, std::string_view n) {
  // A type on the stack: its address must not reach the memo.
  Ast::FieldTy t{};
  t.kind = FieldTyKind::Named;
  t.name = Ast::Str{n.data(), static_cast<uint32_t>(n.size())};
  return field_kind_of(st, &t);
}

// elem_kinds of t with `?` removed: the kinds of a container's items (keys
// and values), 0 for any other type.
static uint32_t elem_kinds_meta(const State& st, const FieldTy* t) {
  t = unwrap(t);
  if (!t) return 0;
  if (t->kind == FieldTyKind::Multi) return static_cast<uint32_t>(name_kind(st, t->name));
  if (t->kind == FieldTyKind::Map)
    return ks_elem_kinds_map(static_cast<uint32_t>(name_kind(st, t->name)),
                             static_cast<uint32_t>(name_kind(st, t->name2)));
  return 0;
}

// The Bool flags of a container type (`?` removed): KS_ELEM_BOOL_ITEMS when
// its items or values are Bool, KS_ELEM_BOOL_KEYS when its keys are.
static uint32_t container_bool_flags(const FieldTy* t) {
  t = unwrap(t);
  if (!t) return 0;
  if (t->kind == FieldTyKind::Multi) return t->name == "Bool" ? KS_ELEM_BOOL_ITEMS : 0;
  if (t->kind != FieldTyKind::Map) return 0;
  // A map from Text to Bool sets only KS_ELEM_BOOL_ITEMS, one from Bool to Text only
  // KS_ELEM_BOOL_KEYS, and Bool to Bool sets both.
  return (t->name == "Bool" ? KS_ELEM_BOOL_KEYS : 0) | (t->name2 == "Bool" ? KS_ELEM_BOOL_ITEMS : 0);
}

uint32_t field_elem_meta(const State& st, const FieldTy* t) {
  // Every optional field carries the flag (json.decode leaves only those nil).
  uint32_t opt = t && t->kind == FieldTyKind::Nullable ? KS_ELEM_NULLABLE : 0;
  return elem_kinds_meta(st, t) | container_bool_flags(t) | opt;
}

uint32_t json_bool_flags(const FieldTy* t) {
  const FieldTy* u = unwrap(t);
  // A plain Bool or Bool? reuses the items flag, as if the value were the single item of a
  // container.
  if (u && u->kind == FieldTyKind::Named && u->name == "Bool") return KS_ELEM_BOOL_ITEMS;
  return container_bool_flags(u);
}

// An empty result means t is not the wanted container, a Map if want_map is set and a Multi
// otherwise. The Bool and optional flags are not part of the value.
std::optional<uint32_t> container_imm(const State& st, const FieldTy* t, bool want_map) {
  t = unwrap(t);
  if (!t) return std::nullopt;
  if (want_map ? t->kind != FieldTyKind::Map : t->kind != FieldTyKind::Multi) return std::nullopt;
  return elem_kinds_meta(st, t);
}

// Zero is an ordinary value of an optional number, so FLOAT and SCALAR need reserved nil values.
// Other kinds, and types that are not optional, use integer 0.
uint32_t nil_const_for(State& st, const FieldTy* t) {
  if (t && t->kind == FieldTyKind::Nullable) {
    int k = field_kind(st, t->inner);
    if (k == FLOAT) return const_float(st.pool, ks_nil_float_value());
    if (k == SCALAR) return const_int(st.pool, nil_int_value);
  }
  return const_int(st.pool, 0);
}

uint32_t nil_const_of_value(State& st, const FieldTy* t) {
  // This wrapper may live on the stack: nil_const_for hands only its inner type to field_kind, so
  // the wrapper's address never enters the memo.
  FieldTy nullable{FieldTyKind::Nullable, {}, {}, t};
  return nil_const_for(st, &nullable);
}

std::optional<uint32_t> class_of_name(const State& st, std::string_view name) {
  auto it = st.class_index.find(name);
  if (it == st.class_index.end()) return std::nullopt;
  return it->second;
}

bool is_table_class(const State& st, uint32_t cls) {
  return cls < st.classes.size() && st.classes[cls].table;
}

// Must run again whenever ce.fields changes, since field_of trusts these positions without
// checking the names.
void index_fields(ClassEntry& ce) {
  ce.field_at.clear();
  for (size_t i = 0; i < ce.fields.size(); ++i) ce.field_at.emplace(ce.fields[i].first, static_cast<uint32_t>(i));
}

std::optional<FieldRef> field_of(const State& st, uint32_t cls, std::string_view name) {
  if (cls >= st.classes.size()) return std::nullopt;
  const ClassEntry& ce = st.classes[cls];
  auto it = ce.field_at.find(name);
  if (it == ce.field_at.end()) return std::nullopt;
  return FieldRef{it->second, ce.fields[it->second].second};
}

// Resolves a backlink to the target class and the position of the index used to search it. The
// result is empty if the class, the field or a fitting index is not found.
std::optional<std::pair<uint32_t, uint32_t>> backlink_target(const State& st, uint32_t cls,
                                                             std::string_view field) {
  if (cls >= st.classes.size()) return std::nullopt;
  for (const auto& b : st.classes[cls].backlinks) {
    if (b.field != field) continue;
    auto tc = class_of_name(st, b.target_class);
    if (!tc) return std::nullopt;
    const ClassEntry& t = st.classes[*tc];
    std::optional<uint32_t> num;
    for (size_t i = 0; i < t.fields.size(); ++i)
      if (t.fields[i].first == b.target_field) num = static_cast<uint32_t>(i);
    if (!num) return std::nullopt;
    // Only an index on exactly this one field counts. With indexes over fields (0, 2) and (2),
    // field 2 gives position 1, although the first index contains it too.
    for (size_t i = 0; i < t.indexes.size(); ++i)
      if (t.indexes[i].second.size() == 1 && t.indexes[i].second[0] == *num)
        return std::make_pair(*tc, static_cast<uint32_t>(i));
    return std::nullopt;
  }
  return std::nullopt;
}

// Looks in the checker's symbols, not in st.classes; null stands for an unknown class as well as
// an unknown method.
const Types::MethodInfo* class_method(const State& st, std::string_view cls, std::string_view m) {
  auto it = st.syms.classes.find(cls);
  if (it == st.syms.classes.end()) return nullptr;
  return Types::method_of(it->second, m);
}

const Types::MethodInfo* static_method(const State& st, std::string_view cls, std::string_view m) {
  const Types::MethodInfo* mi = class_method(st, cls, m);
  return mi && mi->is_static ? mi : nullptr;
}

std::optional<IfaceSlot> iface_method(const State& st, std::string_view iface, std::string_view m) {
  auto ii = st.iface_index.find(iface);
  if (ii == st.iface_index.end()) return std::nullopt;
  auto ie = st.syms.interfaces.find(iface);
  if (ie == st.syms.interfaces.end()) return std::nullopt;
  const IfaceEntry& e = st.ifaces[ii->second];
  auto j = e.sig_at.find(m);
  if (j == e.sig_at.end()) return std::nullopt;
  const Types::SigInfo* sig = Types::sig_of(ie->second, m);
  if (!sig) return std::nullopt;
  // Slots of an interface are consecutive: with slot_base 4, the signature at position 2 gets slot
  // 6.
  return IfaceSlot{e.slot_base + j->second, sig};
}

// The first edge with the alias wins. The pointer refers into st.uses, so it must not be kept
// across changes to that file's edges.
const Types::UseEdge* use_edge_for(const State& st, const std::string& file,
                                   std::string_view alias) {
  auto it = st.uses.find(file);
  if (it == st.uses.end()) return nullptr;
  for (const auto& e : it->second)
    if (e.alias == alias) return &e;
  return nullptr;
}

bool is_builtin_name(std::string_view name) { return Types::builtin_named(name) != nullptr; }

// Variants are looked up as classes under this key, so variant Circle of union Shape is
// "Shape.Circle".
std::string variant_class_key(std::string_view u, std::string_view v) {
  return std::string(u) + "." + std::string(v);
}

uint32_t variant_tag_value(const State& st, const Types::UnionInfo& u,
                           const Types::VariantInfo& v) {
  // Without payloads the tag is the variant's own index; with them it is the class index of the
  // variant's record.
  if (!u.has_payload) return static_cast<uint32_t>(v.index);
  auto c = class_of_name(st, variant_class_key(u.name, v.name));
  return c ? *c : 0;
}

// Only colliding names are qualified: run in module a becomes "a#run" if it collides and stays
// "run" otherwise. The colliding set must be complete before keys are made, or one function could
// get two keys.
std::string free_fn_key(const State& st, std::string_view module, std::string_view name) {
  if (st.colliding.count(name)) return std::string(module) + "#" + std::string(name);
  return std::string(name);
}

// Holds for a table class by name or by Ref, optional or not, but not for a container of rows.
bool is_table_ty(const State& st, const FieldTy* t) {
  t = unwrap(t);
  if (!t || (t->kind != FieldTyKind::Named && t->kind != FieldTyKind::Ref)) return false;
  auto ci = st.syms.classes.find(t->name.sv());
  return ci != st.syms.classes.end() && ci->second.table;
}

}  // namespace Emit::detail
