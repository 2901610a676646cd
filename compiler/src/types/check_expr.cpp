// check_expr.cpp — Expression typing: the confident type (best effort, never
// reports) and the checked type (walks the expression, reports), the nil
// diagnostics, operators, constructors, inserts, deletes, lists, `as`, `try`
// and queries. Calls and spawns are in check_call.cpp, switches in
// check_switch.cpp.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <unordered_set>

#include "types/check.h"
#include "ks_image.h"

namespace Types {

// Marks the helpers that keep the frames of deep recursions small: operator
// chains and nested expressions recurse through the thin dispatcher only.
#define KS_NOINLINE __attribute__((noinline))

using Ast::BinOp;
using Ast::Expr;
using Ast::ExprKind;

// ---------------------------------------------------------------- helpers

Typ Locals::bound_typ(const Entry& e) {
  Typ t = e.ty;
  for (uint32_t i = 0; i < e.narrowed; ++i) t = Typ::nullable(std::move(t));
  return t;
}

Locals::Slot& Locals::slot_for(std::string_view name) {
  auto it = map_.find(name);
  if (it == map_.end()) it = map_.emplace(std::string(name), Slot{}).first;
  return it->second;
}

void Locals::bind_slot(Slot& s, Entry e) {
  s.e = std::move(e);
  s.live = true;
  bound_.push_back(&s);
}

void Locals::unbind_slot(Slot& s) {
  s.e = Entry{};
  s.live = false;
}

void Locals::replace(Slot& s, Entry e) {
  narrowed_ += (e.narrowed > 0) - (s.e.narrowed > 0);
  journal_.push_back(Undo{&s, true, std::move(s.e)});
  s.e = std::move(e);
  ++*gen_;
}

void Locals::insert(Slot& s, Entry e) {
  narrowed_ += e.narrowed > 0;
  journal_.push_back(Undo{&s, false, Entry{}});
  bind_slot(s, std::move(e));
  ++*gen_;
}

void Locals::set(std::string_view name, const Typ& t) {
  uint64_t now = *gen_ + 1;
  Slot& s = slot_for(name);
  if (s.live) {
    replace(s, Entry{t, now, 0, 0});
    return;
  }
  // insert() without building the entry twice.
  journal_.push_back(Undo{&s, false, Entry{}});
  s.e.ty = t;
  s.e.bind = now;
  s.e.stamp = 0;
  s.e.narrowed = 0;
  s.live = true;
  bound_.push_back(&s);
  ++*gen_;
}

void Locals::put(std::string_view name, const Entry& e) {
  Slot& s = slot_for(name);
  if (!s.live)
    insert(s, e);
  else
    replace(s, e);
}

bool Locals::narrow(std::string_view name) {
  Slot* s = live_slot(name);
  if (!s || !s->e.ty.is_nullable()) return false;
  Entry e = s->e;
  Typ inner = e.ty.elem();
  e.ty = std::move(inner);
  e.stamp = *gen_ + 1;
  ++e.narrowed;
  replace(*s, std::move(e));
  return true;
}

bool Locals::widen(std::string_view name, uint64_t bind) {
  Slot* s = live_slot(name);
  if (!s || s->e.narrowed == 0 || s->e.bind != bind) return false;
  Entry e = s->e;
  e.ty = bound_typ(e);
  e.narrowed = 0;
  e.stamp = 0;
  replace(*s, std::move(e));
  return true;
}

void Locals::erase(std::string_view name) {
  Slot* s = live_slot(name);
  if (!s) return;
  narrowed_ -= s->e.narrowed > 0;
  journal_.push_back(Undo{s, true, std::move(s->e)});
  unbind_slot(*s);
  ++*gen_;
}

void Locals::undo(size_t mark) {
  if (journal_.size() <= mark) return;
  while (journal_.size() > mark) {
    Undo& u = journal_.back();
    Slot& s = *u.slot;
    if (s.live) {
      narrowed_ -= s.e.narrowed > 0;
      if (u.had)
        s.e = std::move(u.old);
      else
        unbind_slot(s);
    } else if (u.had) {
      bind_slot(s, std::move(u.old));
    }
    if (u.had) narrowed_ += s.e.narrowed > 0;
    journal_.pop_back();
  }
  ++*gen_;
}

void Locals::clear() {
  for (Slot* s : bound_) unbind_slot(*s);
  bound_.clear();
  journal_.clear();
  narrowed_ = 0;
  ++*gen_;
}

void Locals::load(const LocalMap& m) {
  clear();
  uint64_t now = *gen_;
  for (const auto& [k, v] : m) bind_slot(slot_for(k), Entry{v, now, 0, 0});
}

LocalMap Locals::snapshot() const {
  LocalMap m;
  for (const auto& [k, v] : map_)
    if (v.live) m.emplace(k, v.e.ty);
  return m;
}

const Typ& field_typ(CheckContext& cx, const Ast::FieldTy& ft) {
  auto it = cx.field_typs.find(&ft);
  if (it == cx.field_typs.end()) it = cx.field_typs.emplace(&ft, typ_of_field_ty(ft)).first;
  return it->second;
}

const ClassInfo* class_of(CheckContext& cx, std::string_view name) {
  auto it = cx.classes_by_name.find(name);
  if (it == cx.classes_by_name.end()) {
    auto c = cx.env->classes.find(name);
    it = cx.classes_by_name
             .emplace(std::string(name), c == cx.env->classes.end() ? nullptr : &c->second)
             .first;
  }
  return it->second;
}

const Typ& int_typ() {
  static const Typ t = Typ::named("Int");
  return t;
}
const Typ& bool_typ() {
  static const Typ t = Typ::named("Bool");
  return t;
}
const Typ& text_typ() {
  static const Typ t = Typ::named("Text");
  return t;
}
const Typ& float_typ() {
  static const Typ t = Typ::named("Float");
  return t;
}

static void subst(std::string& out, const char* f, std::initializer_list<std::string_view> args) {
  auto it = args.begin();
  for (const char* p = f; *p; ++p) {
    if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && it != args.end()) {
      out.append(it->data(), it->size());
      ++it;
      ++p;
    } else {
      out.push_back(*p);
    }
  }
}
std::string fmtv(const char* f, std::initializer_list<std::string_view> args) {
  std::string s;
  subst(s, f, args);
  return s;
}
std::string fmt(const char* f, std::string_view a) {
  std::string s;
  subst(s, f, {a});
  return s;
}
std::string fmt(const char* f, std::string_view a, std::string_view b) {
  std::string s;
  subst(s, f, {a, b});
  return s;
}
std::string fmt(const char* f, std::string_view a, std::string_view b, std::string_view c) {
  std::string s;
  subst(s, f, {a, b, c});
  return s;
}

void report(CheckContext& cx, const char* code, Ast::Pos pos, std::string message) {
  cx.diag->add(Diag::error(code, cx.file, pos.line, pos.col, std::move(message)));
}
void warn(CheckContext& cx, const char* code, Ast::Pos pos, std::string message) {
  cx.diag->add(Diag::warning(code, cx.file, pos.line, pos.col, std::move(message)));
}

void init_context(CheckContext& cx, const std::string& file, const SymbolEnv& global,
                  Diag::Collector& diag, FnScope scope, Ast::NodeId id_limit) {
  cx.file = file;
  cx.env = &global;
  cx.diag = &diag;
  cx.scope = std::move(scope);
  cx.usings.clear();
  cx.use_aliases.clear();
  for (const UsedModule& u : cx.scope.used)
    if (u.edge.is_using) cx.usings.push_back(&u);
  cx.cur_ret.reset();
  cx.has_class = false;
  cx.cur_class.clear();
  cx.decl.clear();
  cx.conf.clear();
  size_t ids = static_cast<size_t>(std::max<Ast::NodeId>(id_limit, 1));
  cx.memo.assign(std::bit_ceil(std::min(ids, CheckContext::memo_size)), ConfMemo{});
  cx.field_typs.clear();
  cx.classes_by_name.clear();
}

void narrow_names(CheckContext& cx, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    cx.decl.narrow(n);
    cx.conf.narrow(n);
  }
}

CheckedTyp check_silently(CheckContext& cx, const Expr& e) {
  Diag::Collector scratch;
  Diag::Collector* real = cx.diag;
  cx.diag = &scratch;
  CheckedTyp r = check_expr(cx, e);
  cx.diag = real;
  return r;
}

// ---------------------------------------------------------------- labels and nil

std::string expr_label(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Nil: return "`nil`";
    case ExprKind::Ident: return fmt("`%s`", e.ident.sv());
    case ExprKind::Field: return fmt("field `%s`", e.field.name.sv());
    case ExprKind::Call: return "this call's result";
    default: return "this value";
  }
}

void report_nullable(CheckContext& cx, const char* code, Ast::Pos pos, std::string message) {
  report(cx, code, pos, std::move(message));
}
void e211(CheckContext& cx, Ast::Pos pos, const std::string& label) {
  report_nullable(cx, code_nil_use, pos,
                  fmt("%s is possibly nil (`?T`) and is used where a plain value is required — "
                      "narrow it first (`if x != nil { ... }`)",
                      label));
}
void e212(CheckContext& cx, Ast::Pos pos, const std::string& label, const std::string& target) {
  report_nullable(cx, code_nil_store, pos,
                  fmt("%s cannot be stored in %s — the target is not nullable; declare it `?T` "
                      "or narrow the value first",
                      label, target));
}
void e213(CheckContext& cx, Ast::Pos pos, const std::string& label) {
  report_nullable(cx, code_nil_reach, pos,
                  fmt("%s is possibly nil (`?T`) — check it against `nil` before reaching "
                      "through it",
                      label));
}

void nil_boundary(CheckContext& cx, const Typ& target, const Expr& value, const std::string& place) {
  if (target.is_nullable()) return;
  OptTyp vt = conf_of(cx, value);
  if (value.kind == ExprKind::Nil)
    e212(cx, value.pos, expr_label(value), place);
  else if (vt && vt->is_nullable())
    e211(cx, value.pos, expr_label(value));
}

bool crosses_boundary(const Typ& target, const CheckedTyp& value) {
  return !target.is_nullable() && (value.is_nil || value.ty.is_nullable());
}

// The class and interface of a value of type `given` that would reach an
// interface place of `target` it does not satisfy, directly or as the items
// of a container (a `multi` of a class read as a `multi` of an interface
// calls methods the class lacks), with the missing method; none when the
// value meets every interface it reaches.
struct IfaceMiss {
  std::string cls, iface, method;
};
static std::optional<IfaceMiss> iface_miss(const SymbolEnv& env, const Typ& target_in,
                                           const Typ& given_in) {
  const Typ& target = unwrap_nullable(target_in);
  const Typ& given = unwrap_nullable(given_in);
  if (target.is_multi() && given.is_multi()) return iface_miss(env, target.elem(), given.elem());
  if (target.is_map() && given.is_map()) return iface_miss(env, target.val(), given.val());
  if (!target.is_named() || !given.is_named()) return std::nullopt;
  auto iface = env.interfaces.find(target.name);
  if (iface == env.interfaces.end()) return std::nullopt;
  auto cls = env.classes.find(given.name);
  if (cls == env.classes.end()) return std::nullopt;
  std::optional<std::string> missing = class_satisfies(cls->second, iface->second);
  if (!missing) return std::nullopt;
  return IfaceMiss{given.name, target.name, std::move(*missing)};
}

bool iface_misfit(const SymbolEnv& env, const Typ& target, const Typ& given) {
  return iface_miss(env, target, given).has_value();
}

// KS-E205 at pos when a value of type `given` misses an interface of
// `target`; true when it was reported.
static bool report_iface_miss(CheckContext& cx, const Typ& target, const Typ& given, Ast::Pos pos) {
  std::optional<IfaceMiss> m = iface_miss(*cx.env, target, given);
  if (!m) return false;
  report(cx, code_iface, pos,
         fmt("`%s` does not satisfy interface `%s`: no matching instance method `%s`", m->cls,
             m->iface, m->method));
  return true;
}

// Whether the items of a container of `given` would be read as the items of
// a container of `target` of another interface type (a class's objects as
// an interface's, one interface's as another's), at any depth of nested
// containers. Through such a view the program could store an object of any
// class that satisfies the interface into the container of one class, which
// every other holder of it then reads as that class.
static bool widens_items(const SymbolEnv& env, const Typ& target_in, const Typ& given_in) {
  const Typ& target = unwrap_nullable(target_in);
  const Typ& given = unwrap_nullable(given_in);
  auto item_widens = [&](const Typ& t_in, const Typ& g_in) {
    const Typ& t = unwrap_nullable(t_in);
    const Typ& g = unwrap_nullable(g_in);
    if (t.is_named() && g.is_named())
      return t.name != g.name && env.interfaces.count(t.name) && !typ_equal(env, t, g);
    return widens_items(env, t, g);
  };
  if (target.is_multi() && given.is_multi()) return item_widens(target.elem(), given.elem());
  if (target.is_map() && given.is_map()) return item_widens(target.val(), given.val());
  return false;
}

void iface_boundary(CheckContext& cx, const Typ& target, const Expr& value, const PlaceLabel& what) {
  const Typ& t = unwrap_nullable(target);
  // A list literal puts each item into the list's element type.
  if (t.is_multi() && value.kind == ExprKind::List) {
    for (const Expr* item : value.items)
      iface_boundary(cx, t.elem(), *item, [] { return std::string("an element of this list"); });
    const Typ& e = unwrap_nullable(t.elem());
    if (e.is_named() && cx.env->interfaces.count(e.name)) {
      auto& ml = cx.mixed_lists;
      ml.erase(std::remove_if(ml.begin(), ml.end(), [&](const auto& m) { return m.first == &value; }), ml.end());
    }
    return;
  }
  // The value has been checked: a form without a confident type (a
  // `switch`, an operator) has the type checking recorded for it.
  OptTyp vt = conf_of(cx, value);
  if (!vt && cx.types)
    if (const Typ* rec = cx.types->of(value.id)) vt = *rec;
  if (!vt || report_iface_miss(cx, target, *vt, value.pos)) return;
  // A container that exists elsewhere (anything but a literal made here)
  // cannot be taken as a container of a wider item type.
  if (value.kind != ExprKind::EmptyMap && widens_items(*cx.env, target, *vt) && !kinds_clash(*cx.env, target, *vt))
    report(cx, code_mismatch, value.pos,
           fmt("%s expects `%s`, got `%s`", what(), long_label(target), long_label(*vt)));
}

// ---------------------------------------------------------------- value kinds

static bool is_object_kind(int k) { return k != SCALAR && k != FLOAT; }
static bool is_heap_data_kind(int k) {
  return k == TEXT || k == MULTI || k == MAP || k == BYTES;
}

// Two equal types whose records the collector decided differently: an
// owned record's value in a collected record's place is neither tracked nor
// ever dropped; the items of a container keep the kind the container was
// made with, so there any difference shows when an item of the other kind
// is put in through the place. A collected value in an owned place is safe:
// a drop passes over a tracked instance, and marking reaches it there.
bool held_apart(const SymbolEnv& env, const Typ& target_in, const Typ& given_in, bool item) {
  const Typ& t = unwrap_nullable(target_in);
  const Typ& g = unwrap_nullable(given_in);
  if (t.is_multi() && g.is_multi()) return held_apart(env, t.elem(), g.elem(), true);
  if (t.is_map() && g.is_map())
    return held_apart(env, t.key(), g.key(), true) || held_apart(env, t.val(), g.val(), true);
  if (!t.is_named() || !g.is_named()) return false;
  int kt = ksb_kind_of_typ(env, t), kg = ksb_kind_of_typ(env, g);
  if (kt == kg) return false;
  return item || (kt == GCREF && kg == OWNED);
}

bool kinds_clash(const SymbolEnv& env, const Typ& target_in, const Typ& given_in) {
  const Typ& target = unwrap_nullable(target_in);
  const Typ& given = unwrap_nullable(given_in);
  if (target.is_void()) return false;
  // A call of a function without a result gives no value: a typed place
  // would hold whatever its register held.
  if (given.is_void()) return true;
  // Equal types never clash (the tests below all end so for them).
  if (target == given) return false;
  // Names the program does not declare are reported elsewhere (or left to
  // the emitter); comparing them would only add noise.
  if (target.is_named() && !is_known_type_name(env, target.name)) return false;
  if (given.is_named() && !is_known_type_name(env, given.name)) return false;
  // Equal types (same-shaped typedef records included) never clash, except
  // where the collector keeps the two apart.
  if (typ_equal(env, target, given)) return held_apart(env, target, given, false);
  int kt = ksb_kind_of_typ(env, target);
  int kg = ksb_kind_of_typ(env, given);
  // A `ref` holds a row id and reads through to its class's table: heap
  // data (texts, containers, bytes) on the other side is a different thing,
  // and so is an object that is no table row, which a plain number would
  // neither drop nor keep alive for the collector. A class without a table
  // has no rows, so a `ref` to it takes no number either.
  auto is_table = [&](const std::string& n) {
    auto ci = env.classes.find(n);
    return ci != env.classes.end() && ci->second.table;
  };
  auto not_row = [&](const Typ& t, int k) {
    if (is_heap_data_kind(k)) return true;
    if ((k != OWNED && k != GCREF) || !t.is_named()) return false;
    return !is_table(t.name) && (env.classes.count(t.name) || env.unions.count(t.name));
  };
  if (target.is_ref()) return !given.is_ref() && (!is_table(target.name) || not_row(given, kg));
  if (given.is_ref()) return not_row(target, kt);
  if (kt != kg) return is_object_kind(kt) || is_object_kind(kg);
  switch (kt) {
    case MULTI: return kinds_clash(env, target.elem(), given.elem());
    case MAP:
      return kinds_clash(env, target.key(), given.key()) ||
             kinds_clash(env, target.val(), given.val());
    case OWNED:
    case GCREF: {
      if (!target.is_named() || !given.is_named()) return false;
      if (target.name == given.name || typ_equal(env, target, given)) return false;
      // An interface place takes any class (conformance is KS-E205's business).
      bool t_obj = env.classes.count(target.name) || env.unions.count(target.name);
      bool g_obj = env.classes.count(given.name) || env.unions.count(given.name);
      if (t_obj && g_obj) return true;
      auto t_if = env.interfaces.find(target.name);
      auto g_if = env.interfaces.find(given.name);
      // A table's row is a row id, and a union's value a variant, neither
      // an object that an interface call could dispatch on.
      if (t_if != env.interfaces.end() && (is_table(given.name) || env.unions.count(given.name)))
        return true;
      if (g_if == env.interfaces.end()) return false;
      // An interface value may hold any class that satisfies it: a class
      // place cannot take it, and another interface only when every one of
      // its signatures is the given interface's too (each class behind the
      // value then satisfies it as well).
      if (t_obj) return true;
      return t_if != env.interfaces.end() && !iface_covers(g_if->second, t_if->second);
    }
    default: return false;
  }
}

// A type's label with its element types, for the value-kind message.
static void long_label_to(std::string& out, const Typ& t) {
  switch (t.kind) {
    case TypKind::TNullable:
      out += '?';
      long_label_to(out, t.elem());
      return;
    case TypKind::TMulti:
      out += "multi ";
      long_label_to(out, t.elem());
      return;
    case TypKind::TMap:
      out += "map<";
      long_label_to(out, t.key());
      out += ", ";
      long_label_to(out, t.val());
      out += '>';
      return;
    default: out += typ_label(t); return;
  }
}
std::string long_label(const Typ& t) {
  std::string s;
  long_label_to(s, t);
  return s;
}

// Two scalar types of one representation that still are different values:
// Int against Float (no implicit conversion either way), Bool against a
// number, a payload-free union against another union or a built-in scalar,
// an actor address against anything else. Gives how to fix it, or null when
// the value fits. Int, Id and Timestamp are one integer world.
const char* scalar_clash(const SymbolEnv& env, const Typ& target_in, const Typ& given_in) {
  const Typ& target = unwrap_nullable(target_in);
  const Typ& given = unwrap_nullable(given_in);
  if (target.is_void() || given.is_void() || target == given) return nullptr;
  if (target.is_multi() && given.is_multi()) return scalar_clash(env, target.elem(), given.elem());
  if (target.is_map() && given.is_map()) {
    if (const char* k = scalar_clash(env, target.key(), given.key())) return k;
    return scalar_clash(env, target.val(), given.val());
  }
  if (target.is_actor() || given.is_actor()) {
    if (target.is_actor() && given.is_actor()) return nullptr;  // the message type is `send`'s
    bool other_scalar = (target.is_actor() ? given : target).is_named() &&
                        is_builtin_scalar((target.is_actor() ? given : target).name);
    return other_scalar ? "an actor address is no number; keep the address from `spawn`" : nullptr;
  }
  if (!target.is_named() || !given.is_named()) return nullptr;
  NumWorld wt = numeric_world(target.name), wg = numeric_world(given.name);
  if (wt == NumWorld::Int && wg == NumWorld::Float)
    return "there is no implicit conversion; `trunc(...)` the Float to store it as an Int";
  if (wt == NumWorld::Float && wg == NumWorld::Int)
    return "there is no implicit conversion; wrap the value in `float(...)`";
  bool tb = target.name == "Bool", gb = given.name == "Bool";
  if ((tb && wg != NumWorld::None) || (gb && wt != NumWorld::None))
    return "a Bool is no number; compare (`n != 0`) or choose (`if b { 1 } else { 0 }`) instead";
  auto plain_union = [&](const std::string& n) {
    auto u = env.unions.find(n);
    return u != env.unions.end() && !u->second.has_payload;
  };
  bool tu = plain_union(target.name), gu = plain_union(given.name);
  if ((tu && (gu || is_builtin_scalar(given.name))) || (gu && is_builtin_scalar(target.name)))
    return "a union's variants are values of that union only; name a variant of the place's type";
  return nullptr;
}

void check_value_kind(CheckContext& cx, const Typ& target, const OptTyp& given, Ast::Pos pos,
                      const std::string& what) {
  if (!given) return;
  if (report_iface_miss(cx, target, *given, pos)) return;
  if (kinds_clash(*cx.env, target, *given)) {
    report(cx, code_mismatch, pos,
           fmt("%s expects `%s`, got `%s`", what, long_label(target), long_label(*given)));
    return;
  }
  if (const char* fix = scalar_clash(*cx.env, target, *given))
    report(cx, code_mismatch, pos,
           fmtv("%s expects `%s`, got `%s` — %s",
                {what, long_label(target), long_label(*given), fix}));
}

// ---------------------------------------------------------------- confident types

static OptTyp conf_compute(CheckContext& cx, const Expr& e) {
  const SymbolEnv& env = *cx.env;
  switch (e.kind) {
    case ExprKind::IntLit: return int_typ();
    case ExprKind::FloatLit: return float_typ();
    case ExprKind::StrLit: return text_typ();
    case ExprKind::BoolLit: return bool_typ();
    case ExprKind::Interp: return text_typ();
    case ExprKind::Ident: {
      if (const Typ* t = cx.conf.find(e.ident.sv())) return *t;
      // A bare variant name (no local of that name) is a value of its union.
      if (!cx.decl.find(e.ident.sv()))
        if (VariantRef v = find_variant(env, e.ident.sv())) return Typ::named(v.un->name);
      return std::nullopt;
    }
    case ExprKind::Field: {
      OptTyp r = conf_of(cx, *e.field.obj);
      if (!r || !r->is_named()) return std::nullopt;
      const ClassInfo* c = class_of(cx, r->name);
      if (!c) return std::nullopt;
      const FieldInfo* f = field_of(*c, e.field.name.sv());
      if (!f) return std::nullopt;
      return field_typ(cx, *f->ty);
    }
    case ExprKind::Index: {
      OptTyp r = conf_of(cx, *e.index.obj);
      if (!r) return std::nullopt;
      const Typ& t = unwrap_nullable(*r);
      if (t.is_multi()) return t.elem();
      if (t.is_map()) return t.val();
      return std::nullopt;
    }
    case ExprKind::Unary:
      if (e.unary.op == Ast::UnOp::Not) return bool_typ();
      return std::nullopt;
    case ExprKind::Binary:
      switch (e.binary.op) {
        case BinOp::Concat: return text_typ();
        case BinOp::Eq: case BinOp::Neq: case BinOp::Lt: case BinOp::Le: case BinOp::Gt:
        case BinOp::Ge: case BinOp::And: case BinOp::Or:
          return bool_typ();
        case BinOp::BitAnd: case BinOp::BitOr: case BinOp::BitXor: case BinOp::Shl:
        case BinOp::Shr:
          return int_typ();
        case BinOp::Add: case BinOp::Sub: case BinOp::Mul: case BinOp::Div: case BinOp::Mod:
          return std::nullopt;
      }
      return std::nullopt;
    case ExprKind::Ctor:
      if (class_of(cx, e.ctor->cls.sv())) return Typ::named(e.ctor->cls.str());
      return std::nullopt;
    case ExprKind::Spawn: {
      auto c = env.classes.find(e.ctor->cls.sv());
      if (c == env.classes.end()) return std::nullopt;
      const MethodInfo* rcv = method_of(c->second, "receive");
      if (!rcv || rcv->params.size() != 1) return std::nullopt;
      const Typ& m = field_typ(cx, *rcv->params[0].ty);
      if (!m.is_named()) return std::nullopt;
      return Typ::actor(m.name);
    }
    case ExprKind::List: {
      if (e.items.empty()) return std::nullopt;
      OptTyp first = conf_of(cx, *e.items[0]);
      if (!first) return std::nullopt;
      return Typ::multi(*first);
    }
    case ExprKind::As: return Typ::nullable(field_typ(cx, *e.as.ty));
    case ExprKind::Try: {
      // A handler that ends in `nil` makes the value possibly nil.
      OptTyp t = conf_of(cx, *e.try_->expr);
      const Expr* hv = Ast::block_value(e.try_->handler);
      bool nil_arm = hv && hv->kind == ExprKind::Nil;
      if (t && nil_arm && !t->is_void() && !t->is_nullable()) return Typ::nullable(*t);
      return t;
    }
    case ExprKind::Insert:
    case ExprKind::Delete: return int_typ();
    case ExprKind::Call: return call_confident(cx, e);
    case ExprKind::Nil:
    case ExprKind::EmptyMap:
    case ExprKind::Switch:
    case ExprKind::Query:
    case ExprKind::DbStub: return std::nullopt;
  }
  return std::nullopt;
}

OptTyp conf_of(CheckContext& cx, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Call: case ExprKind::Field: case ExprKind::Index: case ExprKind::List: break;
    default: return conf_compute(cx, e);
  }
  size_t slot = static_cast<size_t>(static_cast<uint32_t>(e.id)) & (cx.memo.size() - 1);
  {
    const ConfMemo& m = cx.memo[slot];
    if (m.node == &e && m.gen == cx.generation) return m.ty;
  }
  uint64_t gen = cx.generation;
  OptTyp t = conf_compute(cx, e);
  ConfMemo& m = cx.memo[slot];
  m.node = &e;
  m.gen = gen;
  m.ty = t;
  return t;
}

OptTyp known_typ(CheckContext& cx, const Expr& e, const CheckedTyp& r) {
  if (OptTyp c = conf_of(cx, e)) return c;
  if (r.known && !r.is_nil) return r.ty;
  return std::nullopt;
}

OptTyp confident_typ(CheckContext& cx, const LocalMap& confident, const Expr& e) {
  LocalMap saved = cx.conf.snapshot();
  cx.conf.load(confident);
  OptTyp t = conf_of(cx, e);
  cx.conf.load(saved);
  return t;
}

// ---------------------------------------------------------------- operators

static const char* op_text(BinOp op) {
  switch (op) {
    case BinOp::Add: return "+";
    case BinOp::Sub: return "-";
    case BinOp::Mul: return "*";
    case BinOp::Div: return "/";
    case BinOp::Mod: return "%";
    case BinOp::Concat: return "..";
    case BinOp::Eq: return "==";
    case BinOp::Neq: return "!=";
    case BinOp::Lt: return "<";
    case BinOp::Le: return "<=";
    case BinOp::Gt: return ">";
    case BinOp::Ge: return ">=";
    case BinOp::And: return "and";
    case BinOp::Or: return "or";
    case BinOp::BitAnd: return "&";
    case BinOp::BitOr: return "|";
    case BinOp::BitXor: return "^";
    case BinOp::Shl: return "<<";
    case BinOp::Shr: return ">>";
  }
  return "?";
}

static NumWorld world_of(const OptTyp& t) {
  if (!t) return NumWorld::None;
  const Typ& u = unwrap_nullable(*t);
  if (!u.is_named()) return NumWorld::None;
  return numeric_world(u.name);
}

// KS-E201 for an operator whose operands' confident types are cl and cr.
static bool numeric_mix_of(CheckContext& cx, Ast::Pos pos, std::string_view op, const OptTyp& cl,
                           const OptTyp& cr) {
  NumWorld wl = world_of(cl), wr = world_of(cr);
  bool mix = (wl == NumWorld::Int && wr == NumWorld::Float) ||
             (wl == NumWorld::Float && wr == NumWorld::Int);
  if (!mix) return false;
  report(cx, code_mismatch, pos,
         fmt("`%s` mixes Int and Float — there is no implicit conversion; wrap the %s side in "
             "`float(...)`, or `trunc(...)` the Float side to stay in Int",
             op, wl == NumWorld::Int ? "left" : "right"));
  return true;
}

static void numeric_mix(CheckContext& cx, Ast::Pos pos, std::string_view op, const Expr& l,
                        const Expr& r) {
  numeric_mix_of(cx, pos, op, conf_of(cx, l), conf_of(cx, r));
}

void check_numeric_mix(CheckContext& cx, const LocalMap& confident, Ast::Pos pos,
                       std::string_view op, const Expr& left, const Expr& right) {
  LocalMap saved = cx.conf.snapshot();
  cx.conf.load(confident);
  numeric_mix(cx, pos, op, left, right);
  cx.conf.load(saved);
}

static void nil_operand(CheckContext& cx, const Expr& e, const CheckedTyp& r) {
  if (r.is_nil || r.ty.is_nullable()) e211(cx, e.pos, expr_label(e));
}

static bool unwrapped_is(const OptTyp& t, std::string_view name) {
  return t && unwrap_nullable(*t).is_named(name);
}

// The union an equality operand belongs to, or null.
static const UnionInfo* union_of_operand(CheckContext& cx, const Expr& e) {
  OptTyp t = conf_of(cx, e);
  if (t) {
    const Typ& u = unwrap_nullable(*t);
    if (!u.is_named()) return nullptr;
    auto it = cx.env->unions.find(u.name);
    return it == cx.env->unions.end() ? nullptr : &it->second;
  }
  std::string_view n;
  if (e.kind == ExprKind::Ident)
    n = e.ident.sv();
  else
    n = bare_callee(e);
  if (n.empty() || cx.decl.find(n)) return nullptr;
  return find_variant(*cx.env, n).un;
}

// and/or operand test (KS-E211, KS-E201).
static void bool_operand(CheckContext& cx, const char* op, const Expr& e, const OptTyp& t) {
  if (!t) return;
  // A nullable operand of another type gets both reports, as for `not`.
  if (t->is_nullable()) e211(cx, e.pos, expr_label(e));
  if (!unwrap_nullable(*t).is_named("Bool")) {
    report(cx, code_mismatch, e.pos,
           fmt("`%s` operand must be `Bool`, got `%s` -- no truthiness in this language", op,
               typ_label(*t)));
  }
}

static void int_operand(CheckContext& cx, const char* op, const Expr& e) {
  OptTyp t = conf_of(cx, e);
  if (!t) return;
  if (!unwrap_nullable(*t).is_named("Int"))
    report(cx, code_mismatch, e.pos,
           fmt("`%s` operand must be `Int`, got `%s` -- bitwise is Int-only", op, typ_label(*t)));
}


static bool nilish(const CheckedTyp& r) { return r.is_nil || r.ty.is_nullable(); }

// `..` joins texts only: any other known operand is refused.
static void text_operand(CheckContext& cx, const Expr& x, const OptTyp& t) {
  if (!t || unwrap_nullable(*t).is_named("Text")) return;
  report(cx, code_mismatch, x.pos,
         fmt("`..` joins texts, got `%s` -- convert it first (`int_to_text(...)`, "
             "`float_to_text(...)`) or write it inside `${...}`",
             typ_label(*t)));
}

void report_bytes_compare(CheckContext& cx, const char* op, Ast::Pos pos) {
  report(cx, code_mismatch, pos,
         fmt("`%s` does not compare the contents of Bytes — use `bytes_eq(a, b)`", op));
}

// kinds: what the ordering accepts, as the message names it.
static void report_unorderable(CheckContext& cx, const char* op, const char* kinds, Ast::Pos pos,
                               const Typ& t) {
  report(cx, code_mismatch, pos,
         fmt("`%s` orders %s, got `%s` -- compare a field or a key of it instead", op, kinds,
             typ_label(t)));
}

// Orderings compare two numbers of one world or two texts.
static void order_operands(CheckContext& cx, const char* op, const Expr& l, const Expr& r,
                           const OptTyp& tl, const OptTyp& tr) {
  auto orderable = [](const OptTyp& t) {
    if (!t) return true;
    const Typ& u = unwrap_nullable(*t);
    return u.is_named("Text") || (u.is_named() && numeric_world(u.name) != NumWorld::None);
  };
  for (auto [x, t] : {std::pair<const Expr*, const OptTyp*>{&l, &tl}, {&r, &tr}})
    if (!orderable(*t)) {
      report_unorderable(cx, op, "numbers or texts", x->pos, **t);
      return;
    }
  if (!tl || !tr) return;
  bool lt = unwrap_nullable(*tl).is_named("Text"), rt = unwrap_nullable(*tr).is_named("Text");
  if (lt != rt)
    report(cx, code_mismatch, r.pos,
           fmtv("`%s` cannot order `%s` against `%s` -- both sides must be texts or both numbers; "
                "convert one side first",
                {op, typ_label(*tl), typ_label(*tr)}));
}

// Equality compares values of one representation: a text against a number
// (or a number against an object) never compares as the program means.
static void equal_operands(CheckContext& cx, const char* op, const Expr& r, const OptTyp& tl,
                           const OptTyp& tr) {
  if (!tl || !tr) return;
  const Typ& ul = unwrap_nullable(*tl);
  const Typ& ur = unwrap_nullable(*tr);
  // A call without a result gives no value to compare.
  if (!ul.is_void() && !ur.is_void() && repr_kind(*cx.env, ul) == repr_kind(*cx.env, ur)) return;
  report(cx, code_mismatch, r.pos,
         fmtv("`%s` compares values of one type, got `%s` and `%s` -- convert one side first",
              {op, typ_label(*tl), typ_label(*tr)}));
}

// KS-E201 for an arithmetic or negation operand of a known type that is no
// number (a binary operator's Text operand has its own message).
static void number_operand(CheckContext& cx, const char* op, const Expr& x, const OptTyp& t,
                           bool text_told = true) {
  if (!t) return;
  const Typ& u = unwrap_nullable(*t);
  if (text_told && u.is_named("Text")) return;
  if (u.is_named() && numeric_world(u.name) != NumWorld::None) return;
  report(cx, code_mismatch, x.pos,
         fmt("`%s` operand must be a number, got `%s` -- arithmetic takes Int or Float; convert "
             "the value first",
             op, typ_label(*t)));
}

// Everything an arithmetic operator reports once its operands are checked.
// The operands' types are the ones the checker determined (a nested
// operator's included), so `(f * 2.0) + 1.0` is a Float.
KS_NOINLINE static CheckedTyp arith_tail(CheckContext& cx, const Expr& e, const CheckedTyp& lr,
                                         const CheckedTyp& rr) {
  const Expr& l = *e.binary.lhs;
  const Expr& r = *e.binary.rhs;
  BinOp op = e.binary.op;
  const char* ot = op_text(op);
  bool lnil = nilish(lr), rnil = nilish(rr);
  if (lnil) e211(cx, l.pos, expr_label(l));
  if (rnil) e211(cx, r.pos, expr_label(r));
  OptTyp cl = known_typ(cx, l, lr), cr = known_typ(cx, r, rr);
  auto text_like = [](const Expr& x, const OptTyp& c) {
    if (c) return unwrap_nullable(*c).is_named("Text");
    return x.kind == ExprKind::StrLit || x.kind == ExprKind::Interp;
  };
  if (text_like(l, cl) || text_like(r, cr))
    report(cx, code_mismatch, e.pos,
           fmt("`%s` is arithmetic and never joins text — use `..` to concatenate", ot));
  numeric_mix_of(cx, e.pos, ot, cl, cr);
  if (op == BinOp::Mod && (unwrapped_is(cl, "Float") || unwrapped_is(cr, "Float")))
    report(cx, code_mismatch, e.pos,
           "`%` has no Float meaning — integer remainder is not IEEE remainder, and this "
           "language has no `fmod`; `trunc(...)` first if integer remainder is what you want");
  number_operand(cx, ot, l, cl);
  number_operand(cx, ot, r, cr);
  if (cl) return CheckedTyp{*cl, false};
  if (cr) return CheckedTyp{unwrap_nullable(*cr), false};
  return CheckedTyp{int_typ(), false, false};
}

KS_NOINLINE static CheckedTyp check_arith(CheckContext& cx, const Expr& e) {
  CheckedTyp lr = check_expr(cx, *e.binary.lhs);
  CheckedTyp rr = check_expr(cx, *e.binary.rhs);
  return arith_tail(cx, e, lr, rr);
}

KS_NOINLINE static CheckedTyp check_neg(CheckContext& cx, const Expr& e) {
  const Expr& x = *e.unary.operand;
  CheckedTyp r = check_expr(cx, x);
  if (nilish(r)) e211(cx, x.pos, expr_label(x));
  OptTyp t = known_typ(cx, x, r);
  number_operand(cx, "-", x, t, false);
  // The operand's type as far as it is known (a call's result included).
  if (t && !r.known) return CheckedTyp{*t, false, true};
  return r;
}

KS_NOINLINE static CheckedTyp check_compare(CheckContext& cx, const Expr& e) {
  const Expr& l = *e.binary.lhs;
  const Expr& r = *e.binary.rhs;
  BinOp op = e.binary.op;
  const char* ot = op_text(op);
  switch (op) {
    case BinOp::Concat: {
      CheckedTyp lr = check_expr(cx, l);
      CheckedTyp rr = check_expr(cx, r);
      nil_operand(cx, l, lr);
      nil_operand(cx, r, rr);
      text_operand(cx, l, known_typ(cx, l, lr));
      text_operand(cx, r, known_typ(cx, r, rr));
      return CheckedTyp{text_typ(), false};
    }
    case BinOp::Eq: case BinOp::Neq: {
      CheckedTyp lr = check_expr(cx, l);
      CheckedTyp rr = check_expr(cx, r);
      const UnionInfo* ul = union_of_operand(cx, l);
      const UnionInfo* ur = union_of_operand(cx, r);
      bool reported = ul && ur && ul->name != ur->name;
      if (reported)
        report(cx, code_mismatch, e.pos,
               fmt("cannot compare `%s` with `%s` — values of different unions never compare "
                   "equal (their tags merely share a representation)",
                   ul->name, ur->name));
      // A value of a union with payloads is an object of its own: `==`
      // would compare two objects' places, never their variants (a bare
      // variant is a new object each time it is written).
      const UnionInfo* boxed = ul && ul->has_payload ? ul : ur && ur->has_payload ? ur : nullptr;
      if (!reported && boxed && l.kind != ExprKind::Nil && r.kind != ExprKind::Nil) {
        report(cx, code_mismatch, e.pos,
               fmt("`%s` cannot compare values of union `%s`, whose variants carry payloads — "
                   "match the variant with `switch`",
                   ot, boxed->name));
        reported = true;
      }
      OptTyp kl = known_typ(cx, l, lr), kr = known_typ(cx, r, rr);
      // Bytes are copied wherever they go, so their places say nothing:
      // contents compare with bytes_eq.
      if (!reported && (unwrapped_is(kl, "Bytes") || unwrapped_is(kr, "Bytes")) &&
          l.kind != ExprKind::Nil && r.kind != ExprKind::Nil) {
        report_bytes_compare(cx, ot, e.pos);
        reported = true;
      }
      bool mixed = numeric_mix_of(cx, e.pos, ot, kl, kr);
      if (!reported && !mixed) equal_operands(cx, ot, r, kl, kr);
      return CheckedTyp{bool_typ(), false};
    }
    case BinOp::Lt: case BinOp::Le: case BinOp::Gt: case BinOp::Ge: {
      CheckedTyp lr = check_expr(cx, l);
      CheckedTyp rr = check_expr(cx, r);
      nil_operand(cx, l, lr);
      nil_operand(cx, r, rr);
      OptTyp kl = known_typ(cx, l, lr), kr = known_typ(cx, r, rr);
      if (!numeric_mix_of(cx, e.pos, ot, kl, kr)) order_operands(cx, ot, l, r, kl, kr);
      return CheckedTyp{bool_typ(), false};
    }
    default: break;
  }
  return CheckedTyp{bool_typ(), false};
}

// A chain a and b and c nests to the left: ((a and b) and c). Each level
// checks its left operand, narrows by the left operand's nil facts, checks
// its right operand and tests both. The facts of a left chain are the facts
// of its operands in order, and checking an operand leaves the maps as they
// were, so the chain is walked once from its leftmost operand, narrowing
// further by each operand's facts before checking the next: linear in the
// chain's length instead of re-deriving the facts of the whole left part at
// every level.
KS_NOINLINE static CheckedTyp check_logic(CheckContext& cx, const Expr& e) {
  BinOp op = e.binary.op;
  const char* ot = op_text(op);
  std::vector<const Expr*> rights;
  const Expr* first = &e;
  while (first->kind == ExprKind::Binary && first->binary.op == op) {
    rights.push_back(first->binary.rhs);
    // The levels below this one are walked here, not through check_expr.
    if (first != &e && cx.types && static_cast<size_t>(first->id) < cx.types->by_id.size())
      cx.types->by_id[first->id] = bool_typ();
    first = first->binary.lhs;
  }
  check_expr(cx, *first);
  OptTyp cl = conf_of(cx, *first);
  size_t md = cx.decl.mark(), mc = cx.conf.mark();
  size_t em = cx.ended.size();
  const Expr* left = first;
  for (size_t i = rights.size(); i-- > 0;) {
    const Expr& r = *rights[i];
    NilFacts facts = nil_facts(*left);
    narrow_names(cx, op == BinOp::And ? facts.then_names : facts.else_names);
    check_expr(cx, r);
    OptTyp cr = conf_of(cx, r);
    // Above the first level the left operand is itself an `and`/`or`: Bool.
    if (left == first) bool_operand(cx, ot, *left, cl);
    bool_operand(cx, ot, r, cr);
    left = &r;
  }
  cx.decl.undo(md);
  cx.conf.undo(mc);
  reapply_ends(cx, em);
  return CheckedTyp{bool_typ(), false};
}

KS_NOINLINE static CheckedTyp check_bits(CheckContext& cx, const Expr& e) {
  const Expr& l = *e.binary.lhs;
  const Expr& r = *e.binary.rhs;
  BinOp op = e.binary.op;
  const char* ot = op_text(op);
  CheckedTyp lr = check_expr(cx, l);
  CheckedTyp rr = check_expr(cx, r);
  nil_operand(cx, l, lr);
  nil_operand(cx, r, rr);
  int_operand(cx, ot, l);
  int_operand(cx, ot, r);
  if (op == BinOp::Shl || op == BinOp::Shr) {
    bool bad = false;
    if (r.kind == ExprKind::IntLit)
      bad = r.int_val < 0 || r.int_val > 63;
    else if (r.kind == ExprKind::Unary && r.unary.op == Ast::UnOp::Neg &&
             r.unary.operand->kind == ExprKind::IntLit)
      bad = r.unary.operand->int_val > 0;
    if (bad) report(cx, code_shift, r.pos, fmt("shift count is out of range 0..63 for `%s`", ot));
  }
  return CheckedTyp{int_typ(), false};
}

static CheckedTyp check_binary(CheckContext& cx, const Expr& e) {
  switch (e.binary.op) {
    case BinOp::Add: case BinOp::Sub: case BinOp::Mul: case BinOp::Div: case BinOp::Mod:
      return check_arith(cx, e);
    case BinOp::Concat: case BinOp::Eq: case BinOp::Neq: case BinOp::Lt: case BinOp::Le:
    case BinOp::Gt: case BinOp::Ge:
      return check_compare(cx, e);
    case BinOp::And: case BinOp::Or: return check_logic(cx, e);
    case BinOp::BitAnd: case BinOp::BitOr: case BinOp::BitXor: case BinOp::Shl: case BinOp::Shr:
      return check_bits(cx, e);
  }
  return CheckedTyp{int_typ(), false};
}

// ---------------------------------------------------------------- constructors

// KS-E206 for each field of `c` that an instance built with the fields
// `given` names would leave zeroed: no value, no default, and a type for
// which zero is no value (neither nullable nor a backlink).
template <class Given>
static void report_missing_fields(CheckContext& cx, const ClassInfo& c, Given&& given,
                                  Ast::Pos pos, const char* missing_fmt) {
  for (const FieldInfo& f : c.fields) {
    if (given(f.name) || f.default_value) continue;
    if (f.ty->kind == Ast::FieldTyKind::Nullable || f.ty->kind == Ast::FieldTyKind::Backlink)
      continue;
    report(cx, code_missing_field, pos, fmt(missing_fmt, f.name, c.name));
  }
}

// A value of a table class is a row id: an instance built in code would be
// read as one (and never dropped), so rows are made by `insert` only.
static void table_instance(CheckContext& cx, const ClassInfo& c, Ast::Pos pos) {
  if (c.table)
    report(cx, code_table, pos,
           fmt("`%s` is a table class: its values are rows, made by `insert %s { ... }`, not by "
               "a constructor",
               c.name, c.name));
}

const ClassInfo* check_ctor_fields(CheckContext& cx, const Expr& e, const char* unknown_fmt,
                                   const char* missing_fmt) {
  std::string_view cname = e.ctor->cls.sv();
  const ClassInfo* found = class_of(cx, cname);
  if (!found) {
    report(cx, code_unknown_ctor, e.pos, fmt(unknown_fmt, cname));
    for (const Ast::FieldInit& fi : e.ctor->fields) check_silently(cx, *fi.value);
    return nullptr;
  }
  if (e.kind != ExprKind::Insert) table_instance(cx, *found, e.pos);
  const ClassInfo& c = *found;
  // The names the literal gives, as a set once there are more than a few:
  // a literal of many fields is checked in linear time.
  const Ast::Span<Ast::FieldInit>& inits = e.ctor->fields;
  std::unordered_set<std::string_view> given_set;
  if (inits.size() > 8)
    for (const Ast::FieldInit& fi : inits) given_set.insert(fi.name.sv());
  auto given = [&](std::string_view name) {
    if (inits.size() > 8) return given_set.count(name) != 0;
    for (const Ast::FieldInit& fi : inits)
      if (fi.name.sv() == name) return true;
    return false;
  };
  report_missing_fields(cx, c, given, e.pos, missing_fmt);
  // Each value is checked as any operand is, then against the field's type.
  for (const Ast::FieldInit& fi : e.ctor->fields) {
    CheckedTyp r = check_expr(cx, *fi.value);
    const FieldInfo* f = field_of(c, fi.name.sv());
    if (!f) unknown_ctor_field(cx, e, fi);
    if (!f || f->ty->kind == Ast::FieldTyKind::Backlink) continue;
    nil_boundary(cx, field_typ(cx, *f->ty), *fi.value, fmt("field `%s` of `%s`", f->name, cname));
    iface_boundary(cx, field_typ(cx, *f->ty), *fi.value,
                   [&] { return fmt("field `%s` of `%s`", f->name, cname); });
    check_value_kind_by(cx, field_typ(cx, *f->ty), known_typ(cx, *fi.value, r), fi.value->pos,
                        [&] { return fmt("field `%s` of `%s`", f->name, cname); });
  }
  return &c;
}

// ---------------------------------------------------------------- try and queries

BodyValue check_body_value(CheckContext& cx, Ast::Span<const Ast::Stmt*> body, bool as_value) {
  BodyValue v;
  v.checked = CheckedTyp{Typ::void_(), false};
  if (body.empty()) return v;
  v.empty = false;
  for (size_t i = 0; i + 1 < body.size(); ++i) check_stmt(cx, *body[i]);
  const Ast::Stmt& last = *body.back();
  if (last.kind == Ast::StmtKind::ExprStmt && as_value) {
    v.has_value = true;
    v.checked = check_expr(cx, *last.expr);
    v.confident = known_typ(cx, *last.expr, v.checked);
    v.pos = last.expr->pos;
  } else {
    check_stmt(cx, last);
    v.pos = last.pos;
  }
  return v;
}

static CheckedTyp check_try(CheckContext& cx, const Expr& e) {
  bool discarded = cx.discarded_try == &e;
  cx.discarded_try = nullptr;
  CheckedTyp r = check_expr(cx, *e.try_->expr);
  // The operand's determined type: a switch or a query has one although
  // its confident type is unknown.
  OptTyp tried = known_typ(cx, *e.try_->expr, r);
  size_t md = cx.decl.mark(), mc = cx.conf.mark();
  size_t em = cx.ended.size();
  Typ err = Typ::named(error_record_name);
  cx.decl.set(e.try_->var.sv(), err);
  cx.conf.set(e.try_->var.sv(), err);
  BodyValue v = check_body_value(cx, e.try_->handler);
  // A handler that can end without a value gives the `try` no value of the
  // tried type where one is used.
  bool no_value = !v.has_value || v.checked.ty.is_void();
  bool handler_ends = block_ends(cx, e.try_->handler);
  leave_block(cx, e.try_->handler, em);
  cx.decl.undo(md);
  cx.conf.undo(mc);
  reapply_ends(cx, em);
  // A `nil` handler makes the value possibly nil.
  if (tried && !tried->is_void() && v.has_value && v.checked.is_nil) {
    if (tried->is_nullable()) return CheckedTyp{*tried, false};
    return CheckedTyp{Typ::nullable(*tried), false};
  }
  if (tried && !tried->is_void() && !r.ty.is_void() && v.has_value && v.confident &&
      !one_type(*cx.env, *tried, *v.confident))
    report(cx, code_mismatch, v.pos,
           fmt("the `catch` arm yields `%s`, but the `try` arm yields `%s` — both arms of a "
               "`try` expression must have one type",
               typ_label(*v.confident), typ_label(*tried)));
  if (!discarded && no_value && !handler_ends && tried && !tried->is_void() && !r.ty.is_void())
    report(cx, code_mismatch, v.empty ? e.pos : v.pos,
           fmt("the `catch` arm yields `void`, but the `try` arm yields `%s` — both arms of a "
               "`try` expression must have one type",
               typ_label(*tried)));
  // A tried `nil` is the value whenever nothing traps: the `try` is possibly
  // nil, of the handler's type, or a bare nil when the handler gives none.
  if (r.is_nil) {
    if (v.has_value && v.confident && !v.confident->is_void() && !v.checked.is_nil)
      return CheckedTyp{v.confident->is_nullable() ? *v.confident : Typ::nullable(*v.confident), false};
    return r;
  }
  // A tried expression that gives nothing (a `send`) leaves the handler's value.
  if ((!tried || tried->is_void()) && v.has_value && v.confident)
    return CheckedTyp{*v.confident, false};
  return CheckedTyp{r.ty, false, r.known};
}

static CheckedTyp check_query(CheckContext& cx, const Expr& e) {
  const Ast::Query& q = *e.query;
  CheckedTyp fallback{Typ::multi(int_typ()), false, false};
  std::string row;
  bool table = q.source.kind == Ast::QuerySourceKind::Table;
  if (table) {
    std::string_view c = q.source.table.sv();
    if (!cx.env->classes.count(c)) {
      report(cx, code_table, e.pos,
             fmt("`from %s in %s`: `%s` is not a declared table class", q.var.sv(), c, c));
      return fallback;
    }
    row = std::string(c);
  } else {
    CheckedTyp s = check_expr(cx, *q.source.expr);
    // A call's checked type says nothing; its confident type is the row source.
    OptTyp st = conf_of(cx, *q.source.expr);
    const Typ& t = st ? *st : s.ty;
    if (t.is_multi() && t.elem().is_named() && cx.env->classes.count(t.elem().name)) {
      row = t.elem().name;
    } else {
      report(cx, code_table, e.pos,
             "query navigation source must be a `backlink`/`multi` of a table class");
      return fallback;
    }
  }
  if (q.group_key)
    report(cx, code_table, e.pos,
           table ? "group-by aggregation is not supported yet"
                 : "group-by on a navigation query is not supported yet");
  // The rows are cut to the count and kept by the conditions as the VM
  // reads them: an Int and Bools, never another value's bits.
  if (q.take) {
    CheckedTyp tr = check_expr(cx, *q.take);
    if (nilish(tr)) e211(cx, q.take->pos, expr_label(*q.take));
    check_value_kind_by(cx, int_typ(), known_typ(cx, *q.take, tr), q.take->pos,
                        [] { return std::string("the `take` count"); });
  }
  size_t md = cx.decl.mark(), mc = cx.conf.mark();
  size_t em = cx.ended.size();
  Typ rt = Typ::named(row);
  cx.decl.set(q.var.sv(), rt);
  cx.conf.set(q.var.sv(), rt);
  // The group's name is bound for the clauses after it, untyped: grouping
  // is refused above.
  if (q.group_key) cx.decl.set(q.group_name.sv(), int_typ());
  for (const Expr* w : q.wheres) check_condition(cx, "where", *w);
  if (q.order_key) {
    // The VM orders keys as numbers or texts; a key of another kind would
    // be ordered by where its value happens to live.
    const Expr& k = *q.order_key;
    OptTyp kt = known_typ(cx, k, check_expr(cx, k));
    ReprKind rk = kt ? repr_kind(*cx.env, unwrap_nullable(*kt)) : ReprKind::Scalar;
    if (kt && (kt->is_void() || rk == ReprKind::Bytes || rk == ReprKind::Other))
      report_unorderable(cx, "order by", "numbers, texts, Bools or variants without payloads", k.pos,
                         *kt);
  }
  CheckedTyp sel = check_expr(cx, *q.select);
  OptTyp elem = known_typ(cx, *q.select, sel);
  cx.decl.undo(md);
  cx.conf.undo(mc);
  reapply_ends(cx, em);
  return CheckedTyp{Typ::multi(elem ? *elem : sel.ty), false, elem.has_value()};
}

// ---------------------------------------------------------------- checked types

// A backlink is read through the store: the rows of its target class whose
// target field holds this row, found by an index on that field alone. Without
// such an index (or on a class that is no table) nothing can answer the read,
// so KS-E250 at the read says what to declare.
static void check_backlink_read(CheckContext& cx, const Expr& e, const ClassInfo& c,
                                const Ast::FieldTy& bl) {
  std::string_view name = e.field.name.sv();
  if (!c.table) {
    report(cx, code_table, e.pos,
           fmtv("backlink `%s` is read from `%s`, which is no table class — declare `%s` with "
                "`@table`",
                {name, c.name, c.name}));
    return;
  }
  const ClassInfo* t = class_of(cx, bl.name.sv());
  if (!t) return;  // the unknown type is reported at the declaration
  std::string_view tf = bl.name2.sv();
  auto stored = [&](std::string_view n) {
    const FieldInfo* f = field_of(*t, n);
    return f && f->ty->kind != Ast::FieldTyKind::Backlink;
  };
  if (!stored(tf)) {
    report(cx, code_table, e.pos,
           fmtv("backlink `%s` of `%s` follows `%s.%s`, which is no stored field of `%s`",
                {name, c.name, t->name, tf, t->name}));
    return;
  }
  if (field_of(*t, tf)->has_annotation("unique")) return;
  if (t->table)
    for (const auto& idx : t->table->indexes) {
      // Names that are no stored field take no column of the index.
      size_t cols = 0;
      bool on_tf = false;
      for (const Ast::Str& col : idx)
        if (stored(col.sv())) {
          ++cols;
          on_tf = on_tf || col.sv() == tf;
        }
      if (cols == 1 && on_tf) return;
    }
  report(cx, code_table, e.pos,
         fmtv("backlink `%s` of `%s` needs an index on `%s.%s` alone — declare `%s` with "
              "`@table(index: [%s])` or mark `%s` `@unique`",
              {name, c.name, t->name, tf, t->name, tf, tf}));
}

KS_NOINLINE static CheckedTyp check_field(CheckContext& cx, const Expr& e) {
  const Expr& obj = *e.field.obj;
  CheckedTyp r = check_expr(cx, obj);
  if (r.ty.is_nullable()) e213(cx, obj.pos, expr_label(obj));
  const Typ& u = unwrap_nullable(r.ty);
  if (u.is_named() || u.is_ref()) {
    if (const ClassInfo* c = class_of(cx, u.name)) {
      if (const FieldInfo* f = field_of(*c, e.field.name.sv())) {
        if (f->ty->kind == Ast::FieldTyKind::Backlink) check_backlink_read(cx, e, *c, *f->ty);
        return CheckedTyp{field_typ(cx, *f->ty), false};
      }
      report(cx, code_unknown_field, e.pos,
             fmt("unknown field `%s` on `%s`", e.field.name.sv(), u.name));
    }
  }
  return CheckedTyp{int_typ(), false, false};
}

// The index of a `multi` is an Int and the key of a map is of the map's key
// type, a plain value either way: another kind would be read as the one the
// container looks up by.
static void check_index_kind(CheckContext& cx, const Expr& e, const Typ& container,
                             const CheckedTyp& ir) {
  if (!container.is_multi() && !container.is_map()) return;
  const Expr& x = *e.index.index;
  const Typ& want = container.is_multi() ? int_typ() : container.key();
  if (!want.is_nullable() && nilish(ir)) e211(cx, x.pos, expr_label(x));
  check_value_kind_by(cx, want, known_typ(cx, x, ir), x.pos, [&] {
    return fmt(container.is_multi() ? "the index of %s" : "the key of %s",
               expr_label(*e.index.obj));
  });
}

KS_NOINLINE static CheckedTyp check_index(CheckContext& cx, const Expr& e) {
  const Expr& obj = *e.index.obj;
  CheckedTyp r = check_expr(cx, obj);
  CheckedTyp ir = check_expr(cx, *e.index.index);
  if (r.ty.is_nullable()) e213(cx, obj.pos, expr_label(obj));
  const Typ& u = unwrap_nullable(r.ty);
  if (r.known) check_index_kind(cx, e, u, ir);
  if (u.is_multi()) return CheckedTyp{u.elem(), false};
  if (u.is_map()) return CheckedTyp{u.val(), false};
  return CheckedTyp{int_typ(), false, false};
}

KS_NOINLINE static CheckedTyp check_not(CheckContext& cx, const Expr& e) {
  const Expr& x = *e.unary.operand;
  check_expr(cx, x);
  OptTyp t = conf_of(cx, x);
  if (t) {
    if (t->is_nullable()) e211(cx, x.pos, expr_label(x));
    if (!unwrap_nullable(*t).is_named("Bool"))
      report(cx, code_mismatch, x.pos,
             fmt("`not` operand must be `Bool`, got `%s` -- no truthiness in this language",
                 typ_label(*t)));
  }
  return CheckedTyp{bool_typ(), false};
}

KS_NOINLINE static CheckedTyp check_ctor(CheckContext& cx, const Expr& e) {
  const ClassInfo* c = check_ctor_fields(cx, e, "unknown type `%s` in constructor",
                                         "missing field `%s` in constructor of `%s`");
  if (!c) return CheckedTyp{int_typ(), false, false};
  return CheckedTyp{Typ::named(c->name), false};
}

// The type of a field default's literal, read from its tokens as the
// emitter lowers them; none for the shapes whose type is the field's own
// (`[]`, `{}`, an Int literal in a Float field) and for the shapes the
// emitter refuses. `is_nil` is set for `nil`.
static OptTyp default_typ(CheckContext& cx, const FieldInfo& f, bool* is_nil) {
  using Lexer::TokenKind;
  const Ast::FieldDefault& d = *f.default_value;
  *is_nil = false;
  if (d.kind == Ast::FieldDefaultKind::Now) return int_typ();
  const auto& t = d.tokens;
  auto is = [&](size_t i, TokenKind k) { return i < t.size() && t[i].kind == k; };
  size_t lit = t.size() == 2 && is(0, TokenKind::DASH) ? 1 : 0;
  if (t.size() == lit + 1) {
    if (is(lit, TokenKind::FLOAT)) return float_typ();
    if (is(lit, TokenKind::INT)) {
      if (unwrap_nullable(field_typ(cx, *f.ty)).is_named("Float")) return std::nullopt;
      return int_typ();
    }
  }
  if (t.size() != 1 && t.size() != 3) return std::nullopt;
  if (is(0, TokenKind::KW_TRUE) || is(0, TokenKind::KW_FALSE)) return bool_typ();
  if (is(0, TokenKind::STR)) return text_typ();
  if (is(0, TokenKind::KW_NIL)) {
    *is_nil = true;
    return std::nullopt;
  }
  if (t.size() == 3 && is(0, TokenKind::IDENT) && is(1, TokenKind::LBRACE) &&
      is(2, TokenKind::RBRACE) && class_of(cx, t[0].text()))
    return Typ::named(std::string(t[0].text()));
  return std::nullopt;
}

void check_field_defaults(CheckContext& cx, const Ast::Program& prog) {
  for (const auto& d : prog.decls) {
    if (d.kind != Ast::DeclKind::Class) continue;
    const ClassInfo* c = class_of(cx, d.class_->name.sv());
    if (!c) continue;
    for (const Ast::Field& af : d.class_->fields) {
      const FieldInfo* f = field_of(*c, af.name.sv());
      if (!f || !f->default_value || f->ty != af.ty) continue;
      const Typ& target = field_typ(cx, *f->ty);
      auto place = [&] { return fmt("field `%s` of `%s`", f->name, c->name); };
      bool is_nil = false;
      OptTyp given = default_typ(cx, *f, &is_nil);
      if (is_nil) {
        if (!target.is_nullable()) e212(cx, af.pos, "`nil`", place());
        continue;
      }
      check_value_kind_by(cx, target, given, af.pos, place);
      // `Rec {}` builds a Rec from its own defaults alone.
      if (given && given->is_named())
        if (const ClassInfo* rec = class_of(cx, given->name)) {
          table_instance(cx, *rec, af.pos);
          report_missing_fields(cx, *rec, [](std::string_view) { return false; }, af.pos,
                                "missing field `%s` in constructor of `%s`");
        }
    }
  }
}

KS_NOINLINE static CheckedTyp check_delete(CheckContext& cx, const Expr& e) {
  const Expr& x = *e.inner;
  CheckedTyp r = check_expr(cx, x);
  // A call's checked type says nothing; its confident type is the row.
  OptTyp ct = conf_of(cx, x);
  const Typ& t = ct ? *ct : r.ty;
  bool row = (t.is_named() || t.is_ref()) && cx.env->classes.count(t.name);
  if (!row) report(cx, code_table, e.pos, "`delete` takes a table-row value");
  return CheckedTyp{int_typ(), false};
}

// Two class (or interface) values: one representation, whatever the classes
// (a list of them may be meant for an interface's `multi`).
static bool both_objects(const SymbolEnv& env, const Typ& a, const Typ& b) {
  const Typ& x = unwrap_nullable(a);
  const Typ& y = unwrap_nullable(b);
  if (!x.is_named() || !y.is_named()) return false;
  auto object = [&](const std::string& n) {
    return env.classes.count(n) > 0 || env.interfaces.count(n) > 0;
  };
  return object(x.name) && object(y.name);
}

// The elements of a list literal are stored as the first one's kind: each
// later element must fit it.
KS_NOINLINE static CheckedTyp check_list(CheckContext& cx, const Expr& e) {
  OptTyp first;
  bool known = false;
  for (const Expr* x : e.items) {
    CheckedTyp r = check_expr(cx, *x);
    if (!first) {
      // An element is a plain value, the first one too.
      if (nilish(r)) e211(cx, x->pos, expr_label(*x));
      first = r.ty;
      OptTyp k = known_typ(cx, *x, r);
      known = k.has_value();
      if (k) first = *k;
      continue;
    }
    if (nilish(r)) e211(cx, x->pos, expr_label(*x));
    if (!known) continue;
    OptTyp t = known_typ(cx, *x, r);
    if (!t) continue;
    if (!both_objects(*cx.env, *first, *t)) {
      check_value_kind(cx, *first, t, x->pos, "an element of this list");
      continue;
    }
    // Objects of different types share a list only as values of an interface.
    const Typ& a = unwrap_nullable(*first);
    const Typ& b = unwrap_nullable(*t);
    if (one_type(*cx.env, a, b)) continue;
    // A list typed by an interface item takes the classes that satisfy it.
    auto iface = cx.env->interfaces.find(a.name);
    auto cls = cx.env->classes.find(b.name);
    if (iface != cx.env->interfaces.end() && cls != cx.env->classes.end() &&
        !class_satisfies(cls->second, iface->second))
      continue;
    bool seen = false;
    for (const auto& m : cx.mixed_lists) seen = seen || m.first == &e;
    if (!seen) cx.mixed_lists.push_back({&e, {a, b}});
  }
  if (!first) return CheckedTyp{int_typ(), false, false};
  return CheckedTyp{Typ::multi(*first), false, known};
}

void report_mixed_lists(CheckContext& cx) {
  for (const auto& [e, types] : cx.mixed_lists)
    report(cx, code_mismatch, e->pos,
           fmt("this list holds `%s` and `%s` items — a list holds one type; give it an interface "
               "element type (`let xs: multi I = [...]`) when its classes share one",
               typ_label(types.first), typ_label(types.second)));
  cx.mixed_lists.clear();
}

KS_NOINLINE static CheckedTyp check_interp(CheckContext& cx, const Expr& e) {
  const Expr& x = *e.inner;
  CheckedTyp r = check_expr(cx, x);
  nil_operand(cx, x, r);
  interp_kind(cx, e, r);
  return CheckedTyp{text_typ(), false};
}

// `json.decode(text) as T`: an `actor` address in T would be read from the
// text as a plain number, and the VM takes an address for its actor, so a
// decoded one could name any memory; an address is only made by `spawn`.
// A value of a table class is a row id, which an instance the decoder
// builds is not.
// A union has no JSON form the decoder knows: a payload-free one would be
// any number read as its tag, one with payloads an empty place where a
// variant is required.
static void decode_target(CheckContext& cx, const Expr& e) {
  const Expr& x = *e.as.expr;
  if (x.kind != ExprKind::Call || x.call.callee->kind != ExprKind::Field) return;
  const Expr& callee = *x.call.callee;
  if (callee.field.name.sv() != "decode" || !is_ident(*callee.field.obj) ||
      callee.field.obj->ident.sv() != "json" || cx.decl.find("json") ||
      static_method_of(*cx.env, "json", "decode"))
    return;
  const Typ& t = unwrap_nullable(field_typ(cx, *e.as.ty));
  if (t.is_named() && contains_actor(*cx.env, t.name))
    report(cx, code_builtin_form, e.as.ty_pos,
           fmt("`json.decode(text) as %s`: `%s` holds an `actor` address — an address comes from "
               "`spawn` only and is never read from text; decode into a type without `actor` "
               "fields",
               t.name, t.name));
  else if (t.is_named() && contains_union(*cx.env, t.name))
    report(cx, code_builtin_form, e.as.ty_pos,
           fmt("`json.decode(text) as %s`: `%s` holds a union value — a union's variant is "
               "never read from text; decode into a type without union fields",
               t.name, t.name));
  else if (t.is_named() && contains_table_row(*cx.env, t.name))
    report(cx, code_builtin_form, e.as.ty_pos,
           fmt("`json.decode(text) as %s`: `%s` holds a table row — a row is made by `insert` "
               "and never read from text; decode into a type without table-class fields",
               t.name, t.name));
}

KS_NOINLINE static CheckedTyp check_as(CheckContext& cx, const Expr& e) {
  const Expr* outer = cx.as_operand;
  cx.as_operand = e.as.expr;
  check_expr(cx, *e.as.expr);
  cx.as_operand = outer;
  decode_target(cx, e);
  return CheckedTyp{Typ::nullable(field_typ(cx, *e.as.ty)), false};
}

KS_NOINLINE static CheckedTyp check_name(CheckContext& cx, const Expr& e) {
  const Typ* t = cx.decl.find(e.ident.sv());
  if (!t) unknown_local(cx, e);
  return CheckedTyp{t ? *t : int_typ(), false, t && cx.conf.find(e.ident.sv())};
}

KS_NOINLINE static CheckedTyp check_call_expr(CheckContext& cx, const Expr& e) {
  OptTyp via = check_call(cx, e);
  if (OptTyp t = conf_of(cx, e)) return CheckedTyp{std::move(*t), false};
  if (via) return CheckedTyp{std::move(*via), false};
  return CheckedTyp{int_typ(), false, false};
}

KS_NOINLINE static CheckedTyp check_insert(CheckContext& cx, const Expr& e) {
  const ClassInfo* c =
      check_ctor_fields(cx, e, "unknown type `%s` in insert", "missing field `%s` in insert of `%s`");
  // A row lives in the table store, outside every heap, so nothing in it
  // may be collected: the store would refuse every insert.
  if (c && contains_traced(*cx.env, c->name))
    report(cx, code_table, e.pos,
           fmt("`insert %s { ... }`: a row of `%s` reaches a garbage-collected class — a table row "
               "is stored outside the heap; hold plain values, or a `ref` to a row of a table",
               c->name, c->name));
  return CheckedTyp{int_typ(), false};
}

KS_NOINLINE static CheckedTyp check_literal(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Nil: return CheckedTyp{int_typ(), true, false};
    case ExprKind::FloatLit: return CheckedTyp{float_typ(), false};
    case ExprKind::StrLit: return CheckedTyp{text_typ(), false};
    case ExprKind::BoolLit: return CheckedTyp{bool_typ(), false};
    case ExprKind::DbStub: return CheckedTyp{Typ::void_(), false, false};
    case ExprKind::EmptyMap: return CheckedTyp{int_typ(), false, false};
    default: return CheckedTyp{int_typ(), false};  // IntLit
  }
}

// The checked type of every form but calls (check_call.cpp) and switches
// (check_switch.cpp). A thin dispatcher: deep trees recurse through it.
static CheckedTyp check_form(CheckContext& cx, const Expr& e) {
  switch (e.kind) {
    case ExprKind::Nil: case ExprKind::EmptyMap: case ExprKind::IntLit: case ExprKind::FloatLit:
    case ExprKind::StrLit: case ExprKind::BoolLit: case ExprKind::DbStub:
      return check_literal(e);
    case ExprKind::Ident: return check_name(cx, e);
    case ExprKind::Field: return check_field(cx, e);
    case ExprKind::Index: return check_index(cx, e);
    case ExprKind::Call: return check_call_expr(cx, e);
    case ExprKind::Unary:
      // `-e` is exactly the checked result of e.
      if (e.unary.op == Ast::UnOp::Neg) return check_neg(cx, e);
      return check_not(cx, e);
    case ExprKind::Binary: return check_binary(cx, e);
    case ExprKind::Ctor: return check_ctor(cx, e);
    case ExprKind::Insert: return check_insert(cx, e);
    case ExprKind::Delete: return check_delete(cx, e);
    case ExprKind::Interp: return check_interp(cx, e);
    case ExprKind::Switch: return check_switch(cx, true, *e.switch_.subject, e.switch_.arms);
    case ExprKind::Spawn: return check_spawn(cx, e);
    case ExprKind::List: return check_list(cx, e);
    case ExprKind::As: return check_as(cx, e);
    case ExprKind::Try: return check_try(cx, e);
    case ExprKind::Query: return check_query(cx, e);
  }
  return CheckedTyp{int_typ(), false};
}

// The type recorded for a node whose checked result tells none: a `send`
// gives nothing, and so does a `try` of one whose handler gives no value.
static OptTyp recorded_fallback(CheckContext& cx, const Expr& e) {
  if (e.kind == ExprKind::Try) return recorded_fallback(cx, *e.try_->expr);
  if (bare_callee(e) == "send" && !free_fn_of(cx.scope, "send")) return Typ::void_();
  return std::nullopt;
}

void record_typ(CheckContext& cx, const Expr& e, OptTyp t) {
  if (cx.types && e.id > 0 && static_cast<size_t>(e.id) < cx.types->by_id.size())
    cx.types->by_id[e.id] = std::move(t);
}

CheckedTyp check_expr(CheckContext& cx, const Expr& e) {
  CheckedTyp r = check_form(cx, e);
  if (cx.types) {
    OptTyp t = known_typ(cx, e, r);
    record_typ(cx, e, t ? std::move(t) : recorded_fallback(cx, e));
  }
  return r;
}

CheckedTyp typecheck_expr(CheckContext& cx, const LocalMap& declared, const LocalMap& confident,
                          const Expr& e) {
  LocalMap sd = cx.decl.snapshot(), sc = cx.conf.snapshot();
  cx.decl.load(declared);
  cx.conf.load(confident);
  CheckedTyp r = check_expr(cx, e);
  cx.decl.load(sd);
  cx.conf.load(sc);
  return r;
}

}  // namespace Types
