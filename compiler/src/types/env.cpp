// env.cpp — The checker type, conversions between written types and Typ,
// fixed name lists, environment lookups, value kinds and merging.
#include <algorithm>
#include <cstring>

#include "ks_image.h"
#include "types/types.h"

namespace Types {

// Text, Float and Bytes are listed here although ksb_kind_of_typ gives each its own kind, so
// membership alone does not mean a value of kind SCALAR.
const char* const builtin_scalar_names[7] = {"Int", "Bool", "Text", "Timestamp",
                                             "Id",  "Float", "Bytes"};
// `json.Value` is in this list but not among the built-in scalars, so is_builtin_scalar answers
// false for it and ksb_kind_of_typ has to test that name itself.
const char* const heap_scalar_names[3] = {"Text", "Bytes", "json.Value"};
const char* const stdlib_namespaces[6] = {"fs", "proc", "net", "time", "json", "env"};
const char* const stdlib_scalar_types[1] = {"net.Conn"};

Typ Typ::void_() { return Typ{}; }

Typ Typ::named(std::string n) {
  Typ t;
  t.kind = TypKind::TNamed;
  t.name = std::move(n);
  return t;
}

Typ Typ::nullable(Typ inner) {
  Typ t;
  t.kind = TypKind::TNullable;
  t.inner = std::make_shared<const Typ>(std::move(inner));
  return t;
}

Typ Typ::multi(Typ elem) {
  Typ t;
  t.kind = TypKind::TMulti;
  t.inner = std::make_shared<const Typ>(std::move(elem));
  return t;
}

// The key goes into `inner` and the value type into `value`; operator==, has_field_ty and
// field_ty_of_typ all rely on that assignment.
Typ Typ::map(Typ key, Typ val) {
  Typ t;
  t.kind = TypKind::TMap;
  t.inner = std::make_shared<const Typ>(std::move(key));
  t.value = std::make_shared<const Typ>(std::move(val));
  return t;
}

Typ Typ::ref(std::string cls) {
  Typ t;
  t.kind = TypKind::TRef;
  t.name = std::move(cls);
  return t;
}

Typ Typ::actor(std::string msg) {
  Typ t;
  t.kind = TypKind::TActor;
  t.name = std::move(msg);
  return t;
}

bool operator==(const Typ& a, const Typ& b) {
  const Typ* x = &a;
  const Typ* y = &b;
  // Nullable and multi chains are walked iteratively; only maps recurse.
  for (;;) {
    if (x->kind != y->kind) return false;
    switch (x->kind) {
      case TypKind::TVoid: return true;
      case TypKind::TNamed:
      case TypKind::TRef:
      case TypKind::TActor: return x->name == y->name;
      case TypKind::TNullable:
      case TypKind::TMulti:
        // Copies of one Typ share their inner node, so equal pointers settle the answer without
        // walking the rest of the chain.
        if (x->inner == y->inner) return true;
        x = x->inner.get();
        y = y->inner.get();
        continue;
      case TypKind::TMap:
        // The key side is compared by a nested call, then the loop goes on with the value side, so
        // only nesting in keys uses stack.
        if (!(*x->inner == *y->inner)) return false;
        if (x->value == y->value) return true;
        x = x->value.get();
        y = y->value.get();
        continue;
    }
    return false;
  }
}

Typ typ_of_field_ty(const Ast::FieldTy& ft) {
  switch (ft.kind) {
    case Ast::FieldTyKind::Named: return Typ::named(ft.name.str());
    case Ast::FieldTyKind::Ref: return Typ::ref(ft.name.str());
    case Ast::FieldTyKind::Multi: return Typ::multi(Typ::named(ft.name.str()));
    case Ast::FieldTyKind::Map:
      return Typ::map(Typ::named(ft.name.str()), Typ::named(ft.name2.str()));
    // A backlink becomes the same Typ as a `multi` of that class. The difference is lost here:
    // field_ty_of_typ turns the result back into a Multi, never a Backlink.
    case Ast::FieldTyKind::Backlink: return Typ::multi(Typ::named(ft.name.str()));
    case Ast::FieldTyKind::Nullable:
      // A nullable with no inner type is read as `?Int`.
      if (!ft.inner) return Typ::nullable(Typ::named("Int"));
      return Typ::nullable(typ_of_field_ty(*ft.inner));
    case Ast::FieldTyKind::Actor: return Typ::actor(ft.name.str());
  }
  return Typ::named(ft.name.str());
}

static const Ast::FieldTy* make_fty(Ast::Arena& arena, Ast::FieldTyKind k, std::string_view a,
                                    std::string_view b = {}) {
  Ast::FieldTy* f = arena.make<Ast::FieldTy>();
  f->kind = k;
  f->name = arena.intern(a);
  f->name2 = arena.intern(b);
  f->inner = nullptr;
  return f;
}

// Returns null when the type cannot be written: void, a multi whose element is not a plain name,
// or a map with a side that is not one. has_field_ty must accept exactly the types that get a node
// here, so change the two together.
const Ast::FieldTy* field_ty_of_typ(const Typ& t, Ast::Arena& arena) {
  switch (t.kind) {
    case TypKind::TVoid: return nullptr;
    case TypKind::TNamed: return make_fty(arena, Ast::FieldTyKind::Named, t.name);
    case TypKind::TRef: return make_fty(arena, Ast::FieldTyKind::Ref, t.name);
    case TypKind::TActor: return make_fty(arena, Ast::FieldTyKind::Actor, t.name);
    case TypKind::TNullable: {
      const Ast::FieldTy* in = field_ty_of_typ(*t.inner, arena);
      // Null is passed up through each nullable layer. Wrapping it instead would build a Nullable
      // without an inner type, which typ_of_field_ty reads as `?Int`.
      if (!in) return nullptr;
      Ast::FieldTy* f = arena.make<Ast::FieldTy>();
      f->kind = Ast::FieldTyKind::Nullable;
      f->name = Ast::Str{nullptr, 0};
      f->name2 = Ast::Str{nullptr, 0};
      f->inner = in;
      return f;
    }
    case TypKind::TMulti:
      if (!t.inner->is_named()) return nullptr;
      return make_fty(arena, Ast::FieldTyKind::Multi, t.inner->name);
    case TypKind::TMap:
      if (!t.inner->is_named() || !t.value->is_named()) return nullptr;
      return make_fty(arena, Ast::FieldTyKind::Map, t.inner->name, t.value->name);
  }
  return nullptr;
}

// Answers whether field_ty_of_typ would return a node, without allocating one in an arena.
// Nullable layers do not matter, so `?void` is refused just as void is.
bool has_field_ty(const Typ& t) {
  const Typ* x = &t;
  while (x->kind == TypKind::TNullable) x = x->inner.get();
  switch (x->kind) {
    case TypKind::TVoid: return false;
    case TypKind::TMulti: return x->inner->is_named();
    case TypKind::TMap: return x->inner->is_named() && x->value->is_named();
    default: return true;
  }
}

bool field_ty_equal(const Ast::FieldTy& a, const Ast::FieldTy& b) {
  const Ast::FieldTy* x = &a;
  const Ast::FieldTy* y = &b;
  while (x->kind == Ast::FieldTyKind::Nullable && y->kind == Ast::FieldTyKind::Nullable) {
    if (!x->inner || !y->inner) return x->inner == y->inner;
    x = x->inner;
    y = y->inner;
  }
  // This compares the written forms and is stricter than comparing Typs: a Multi and a Backlink of
  // one class differ here, though typ_of_field_ty gives both the same Typ.
  if (x->kind != y->kind) return false;
  switch (x->kind) {
    case Ast::FieldTyKind::Map:
    case Ast::FieldTyKind::Backlink: return x->name == y->name && x->name2 == y->name2;
    default: return x->name == y->name;
  }
}

// The node keeps the pointer it is given instead of interning the text in an arena, so the
// characters must outlive each use of the node, as a string literal does.
Ast::FieldTy named_field_ty(const char* static_name) {
  Ast::FieldTy f;
  f.kind = Ast::FieldTyKind::Named;
  f.name = Ast::Str{static_name, (uint32_t)strlen(static_name)};
  f.name2 = Ast::Str{nullptr, 0};
  f.inner = nullptr;
  return f;
}

// A label is for messages, not for comparing types: element, key and value types are left out, so
// a multi of Int and a multi of Text both print `multi`.
std::string typ_label(const Typ& t) {
  std::string out;
  const Typ* p = &t;
  while (p->kind == TypKind::TNullable) {
    out += '?';
    p = p->inner.get();
  }
  switch (p->kind) {
    case TypKind::TVoid: out += "void"; break;
    case TypKind::TNamed: out += p->name; break;
    // The loop above has already peeled off the nullable layers; this case only keeps the switch
    // complete.
    case TypKind::TNullable: break;
    case TypKind::TMulti: out += "multi"; break;
    case TypKind::TMap: out += "map"; break;
    case TypKind::TRef: out += "ref "; out += p->name; break;
    case TypKind::TActor: out += "actor "; out += p->name; break;
  }
  return out;
}

std::string path_str(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '/';
    out += path[i];
  }
  return out;
}

template <size_t N>
static bool in_list(const char* const (&list)[N], std::string_view name) {
  for (const char* s : list)
    if (name == s) return true;
  return false;
}

bool is_builtin_scalar(std::string_view name) { return in_list(builtin_scalar_names, name); }
bool is_heap_scalar(std::string_view name) { return in_list(heap_scalar_names, name); }
bool is_stdlib_module(std::string_view name) { return in_list(stdlib_namespaces, name); }
bool is_stdlib_scalar_type(std::string_view name) { return in_list(stdlib_scalar_types, name); }

// Id and Timestamp count as Int here. Other names, including Bool and Text, have no numeric world.
NumWorld numeric_world(std::string_view name) {
  if (name == "Float") return NumWorld::Float;
  if (name == "Int" || name == "Id" || name == "Timestamp") return NumWorld::Int;
  return NumWorld::None;
}

VariantRef UnionMap::find_variant(std::string_view variant) const {
  // The index is built on the first lookup and reused while built_ stays true, so a change to map_
  // must also clear built_. The stored refs point into the map's own entries.
  if (!built_) {
    index_.clear();
    // emplace keeps the first entry of a name, so a variant held by two unions resolves to the
    // union that comes first in the map's order.
    for (const auto& [uname, u] : map_)
      for (const auto& v : u.variants) index_.emplace(v.name, VariantRef{&u, &v});
    built_ = true;
  }
  auto it = index_.find(variant);
  return it == index_.end() ? VariantRef{} : it->second;
}

VariantRef find_variant_in(const UnionMap& unions, std::string_view variant) {
  return unions.find_variant(variant);
}

VariantRef find_variant(const SymbolEnv& env, std::string_view variant) {
  return find_variant_in(env.unions, variant);
}

template <class T>
static void build_index(NameIndex& ix, const std::vector<T>& v) {
  ix.first.clear();
  ix.first.reserve(v.size());
  // A repeated name keeps its first position: members a, b, a are indexed as a at 0 and b at 1,
  // while built_for becomes 3.
  for (size_t i = 0; i < v.size(); ++i) ix.first.emplace(v[i].name, static_cast<uint32_t>(i));
  ix.built_for = v.size();
}

// Call this once the member lists are filled. After a later change, the index must be rebuilt to
// be used again.
void index_members(ClassInfo& cls) {
  build_index(cls.field_index, cls.fields);
  build_index(cls.method_index, cls.methods);
}

void index_members(InterfaceInfo& iface) { build_index(iface.sig_index, iface.sigs); }

void index_members(UnionInfo& un) { build_index(un.variant_index, un.variants); }

// The first entry named `name`: by the index while it is current, else by a walk.
template <class T>
static const T* first_named(const std::vector<T>& v, const NameIndex& ix, std::string_view name) {
  // Only the count is compared. Adding or removing an entry falls back to the walk, but renaming
  // or reordering entries in place goes unnoticed, so index_members must be run again after that.
  if (ix.built_for == v.size()) {
    auto it = ix.first.find(name);
    return it == ix.first.end() ? nullptr : &v[it->second];
  }
  for (const auto& x : v)
    if (x.name == name) return &x;
  return nullptr;
}

const MethodInfo* static_method_of(const SymbolEnv& env, std::string_view cls,
                                   std::string_view method) {
  auto it = env.classes.find(cls);
  if (it == env.classes.end()) return nullptr;
  const MethodInfo* m = first_named(it->second.methods, it->second.method_index, method);
  // A null result means that no method has this name, static or not, so the walk below is not
  // needed.
  if (!m || m->is_static) return m;
  // An instance method of that name comes first: a static one may follow.
  for (const auto& x : it->second.methods)
    if (x.is_static && x.name == method) return &x;
  return nullptr;
}

// Static and instance methods are not told apart: the first declared one of that name is returned.
// static_method_of is the lookup that skips instance methods.
const MethodInfo* method_of(const ClassInfo& cls, std::string_view method) {
  return first_named(cls.methods, cls.method_index, method);
}

const SigInfo* sig_of(const InterfaceInfo& iface, std::string_view sig) {
  return first_named(iface.sigs, iface.sig_index, sig);
}

const FieldInfo* field_of(const ClassInfo& cls, std::string_view field) {
  return first_named(cls.fields, cls.field_index, field);
}

const VariantInfo* variant_of(const UnionInfo& un, std::string_view name) {
  return first_named(un.variants, un.variant_index, name);
}

// A name in `traced` counts even if the class's own gc flag is off or the class is not in this
// environment. An unknown name gives false.
bool is_gc_class(const SymbolEnv& env, std::string_view cls) {
  if (env.traced.count(cls)) return true;
  auto it = env.classes.find(cls);
  return it != env.classes.end() && it->second.gc;
}

std::vector<UseEdge> uses_of_program(const Ast::Program& prog) {
  std::vector<UseEdge> out;
  for (const auto& d : prog.decls) {
    if (d.kind != Ast::DeclKind::Use) continue;
    const Ast::UseDecl* u = d.use;
    UseEdge e;
    e.pos = u->pos;
    for (const auto& seg : u->path) e.path.push_back(seg.str());
    e.alias = e.path.empty() ? std::string() : e.path.back();
    // Only a path of one segment can name a stdlib module: `fs` does, while a path of `fs` and `x`
    // does not, and its alias is `x`.
    e.is_stdlib = e.path.size() == 1 && is_stdlib_module(e.path[0]);
    e.is_using = u->using_;
    out.push_back(std::move(e));
  }
  return out;
}

// Adding an image kind without moving NULLABLE stops the build here, instead of letting two kinds
// share one number.
static_assert(NULLABLE == KS_KIND_COUNT, "NULLABLE is the first kind no image holds");

int ksb_kind_of_typ(const SymbolEnv& env, const Typ& t) {
  switch (t.kind) {
    case TypKind::TVoid: return SCALAR;
    case TypKind::TNullable: return NULLABLE;
    case TypKind::TMulti: return MULTI;
    case TypKind::TMap: return MAP;
    case TypKind::TRef:
    case TypKind::TActor: return SCALAR;
    case TypKind::TNamed: break;
  }
  const std::string& n = t.name;
  // These three tests must come before the is_builtin_scalar test, whose list also holds Text,
  // Float and Bytes and would make them SCALAR.
  if (n == "Text" || n == json_value_name) return TEXT;
  if (n == "Float") return FLOAT;
  if (n == "Bytes") return BYTES;
  if (is_stdlib_scalar_type(n) || is_builtin_scalar(n)) return SCALAR;
  auto u = env.unions.find(n);
  // One variant with a payload makes the whole union OWNED; a union whose variants all lack one is
  // a SCALAR.
  if (u != env.unions.end()) return u->second.has_payload ? OWNED : SCALAR;
  // Whatever is left ends here, including interfaces and names the environment does not hold, and
  // is OWNED unless is_gc_class accepts it.
  return is_gc_class(env, n) ? GCREF : OWNED;
}

template <class M>
static void merge_into(M& acc, const M& next) {
  // std::map::insert keeps the existing entry of an equal key.
  for (const auto& kv : next) acc.insert(kv);
}

// The order of `envs` is the precedence: for a name declared in several, the earliest declaration
// stays and later ones are dropped without a report.
SymbolEnv merge_syms_for_module(const std::vector<const SymbolEnv*>& envs) {
  SymbolEnv acc;
  for (const SymbolEnv* e : envs) {
    merge_into(acc.classes, e->classes);
    merge_into(acc.interfaces, e->interfaces);
    merge_into(acc.fns, e->fns);
    merge_into(acc.unions, e->unions);
    // Traced names are united rather than chosen by precedence, so a name traced in a later
    // environment also applies to the class entry kept from an earlier one.
    acc.traced.insert(e->traced.begin(), e->traced.end());
  }
  return acc;
}

SymbolEnv merge_syms_for_module(const std::vector<SymbolEnv>& envs) {
  // The pointers refer to the caller's elements and are used only during this call; the merged
  // result holds its own copies.
  std::vector<const SymbolEnv*> ptrs;
  ptrs.reserve(envs.size());
  for (const auto& e : envs) ptrs.push_back(&e);
  return merge_syms_for_module(ptrs);
}

}  // namespace Types
