// ctor.cpp — Constructors (NEW and one SETF per given or defaulted field),
// field defaults from their raw tokens, and union variant constructors.
#include <algorithm>

#include "emit/emit_impl.h"

namespace Emit::detail {

using Lexer::TokenKind;

// Whether a field's value runs code that may trap or return (anything but
// a literal or a local's name): the instance being built is then owned by
// the frame in the masks, so a trap releases it with the fields stored.
static bool computes(const Expr* e) {
  switch (e->kind) {
    case ExprKind::IntLit: case ExprKind::FloatLit: case ExprKind::StrLit:
    case ExprKind::BoolLit: case ExprKind::Nil: case ExprKind::Ident:
      return false;
    default:
      return true;
  }
}

// `building` holds the classes whose `Rec {}` defaults are being lowered
// around this one: a default that builds one of them again would never end.
static void emit_default_in(Ctx& c, int r, const FieldTy* ty, Pos pos, const Ast::FieldDefault& d,
                            std::vector<std::string_view>& building) {
  if (d.kind == Ast::FieldDefaultKind::Now) {
    builtin(c, r, r, BI_NOW);
    return;
  }
  const auto& t = d.tokens;
  auto bad = [&] {
    cannot_lower(c, pos, r,
                 "cannot lower this field default — only Int/Text/Bool literals, `nil`, `now()`, "
                 "`[]`, `{}` and `Rec {}` are supported");
  };
  auto is = [&](size_t i, TokenKind k) { return i < t.size() && t[i].kind == k; };
  const FieldTy* u = unwrap(ty);
  if (t.size() == 1 && is(0, TokenKind::KW_TRUE)) return load_int(c, r, 1, pos);
  if (t.size() == 1 && is(0, TokenKind::KW_FALSE)) return load_int(c, r, 0, pos);
  if (t.size() == 1 && is(0, TokenKind::KW_NIL)) return loadk(c, r, nil_const_for(c.st, ty), pos);
  if (t.size() == 2 && ((is(0, TokenKind::LBRACE) && is(1, TokenKind::RBRACE)) ||
                        (is(0, TokenKind::LBRACKET) && is(1, TokenKind::RBRACKET)))) {
    bool map = u && u->kind == FieldTyKind::Map;
    auto kinds = container_imm(c.st, ty, map);
    if (!kinds) return bad();
    builtin(c, r, static_cast<int>(*kinds), map ? BI_MAP_NEW : BI_MULTI_NEW);
    return;
  }
  // A Float field holds a Float constant, also when its literal is written
  // without a point; a Float literal fits no other field.
  bool float_field = u && u->kind == FieldTyKind::Named && u->name == "Float";
  size_t lit = t.size() == 2 && is(0, TokenKind::DASH) ? 1 : 0;
  if (t.size() == lit + 1 && is(lit, TokenKind::FLOAT)) {
    if (!float_field) return bad();
    double v = t[lit].float_val;
    return loadk(c, r, const_float(c.st.pool, lit ? -v : v), pos);
  }
  if (float_field && t.size() == lit + 1 && is(lit, TokenKind::INT)) {
    double v = static_cast<double>(t[lit].int_val);
    return loadk(c, r, const_float(c.st.pool, lit ? -v : v), pos);
  }
  if (t.size() == 2 && is(0, TokenKind::DASH) && is(1, TokenKind::INT))
    return loadk(c, r, const_int(c.st.pool, static_cast<int64_t>(0 - static_cast<uint64_t>(t[1].int_val))), pos);
  if (t.size() == 1 && is(0, TokenKind::INT)) return loadk(c, r, const_int(c.st.pool, t[0].int_val), pos);
  if (t.size() == 1 && is(0, TokenKind::STR)) return loadk(c, r, const_text(c.st.pool, t[0].text()), pos);
  if (t.size() == 3 && is(0, TokenKind::IDENT) && is(1, TokenKind::LBRACE) && is(2, TokenKind::RBRACE)) {
    auto cls = class_of_name(c.st, t[0].text());
    if (!cls || std::find(building.begin(), building.end(), t[0].text()) != building.end())
      return bad();
    building.push_back(t[0].text());
    op_abx(c, OP_NEW, r, check_bx(c, pos, "class", *cls));
    int entry = c.next_temp;
    raise_temp(c, r + 1);
    auto ci = c.st.syms.classes.find(t[0].text());
    if (ci != c.st.syms.classes.end()) {
      for (const auto& f : ci->second.fields) {
        if (!f.default_value) continue;
        auto fr = field_of(c.st, *cls, f.name);
        if (!fr) continue;
        int s = c.next_temp;
        int v = alloc_temp(c, pos);
        emit_default_in(c, v, f.ty, pos, *f.default_value, building);
        op_abc(c, OP_SETF, r, static_cast<int>(check_field_idx(c, pos, fr->num)), v);
        if (is_heap_kind(c.st, f.ty)) drop(c, v);
        c.next_temp = s;
      }
    }
    building.pop_back();
    c.next_temp = entry;
    return;
  }
  bad();
}

void emit_default_value(Ctx& c, int r, const FieldTy* ty, Pos pos, const Ast::FieldDefault& d) {
  std::vector<std::string_view> building;
  emit_default_in(c, r, ty, pos, d, building);
}

void emit_ctor(Ctx& c, int dst, const Expr& e, std::string_view cls_name,
               Ast::Span<Ast::FieldInit> fields) {
  std::string cn(cls_name);
  auto cls = class_of_name(c.st, cn);
  if (!cls)
    return cannot_lower(c, e.pos, dst, fmt("constructor of `%s`, which is not a declared class", cn.c_str()));
  op_abx(c, OP_NEW, dst, check_bx(c, e.pos, "class", *cls));
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  // The new object is this frame's while its fields' calls run: a trap
  // there releases it.
  size_t pend_mark = c.pending_owned.size();
  if (!c.st.classes[*cls].gc) {
    bool runs = false;
    for (const auto& init : fields) runs = runs || computes(init.value);
    if (runs) pend(c, dst);
  }
  std::set<std::string, std::less<>> given;
  for (const auto& init : fields) {
    auto fr = field_of(c.st, *cls, init.name);
    if (!fr) {
      err(c, cannot_lower_code, e.pos,
          fmt("`%s` has no field `%s`", cn.c_str(), init.name.str().c_str()));
      continue;
    }
    given.insert(init.name.str());
    int s = c.next_temp;
    int t = alloc_temp(c, init.value->pos);
    Val v = lower_kept_into(c, t, fr->ty, *init.value);
    c.cur_line = e.pos.line;
    op_abc(c, OP_SETF, dst, static_cast<int>(check_field_idx(c, e.pos, fr->num)), t);
    // The store keeps its own copy of a Text or Bytes value.
    release_text(c, -1, v);
    clear_moved_local(c, *init.value);
    c.next_temp = s;
  }
  auto ci = c.st.syms.classes.find(cn);
  if (ci != c.st.syms.classes.end()) {
    for (const auto& f : ci->second.fields) {
      if (!f.default_value || given.count(f.name)) continue;
      auto fr = field_of(c.st, *cls, f.name);
      if (!fr) continue;
      int s = c.next_temp;
      int t = alloc_temp(c, e.pos);
      emit_default_value(c, t, f.ty, e.pos, *f.default_value);
      op_abc(c, OP_SETF, dst, static_cast<int>(check_field_idx(c, e.pos, fr->num)), t);
      // A default's own Text (a constant) is copied by the store; nothing to drop.
      c.next_temp = s;
    }
  }
  unpend(c, pend_mark);
  c.next_temp = entry;
}

void emit_variant_ctor(Ctx& c, int dst, const Expr& e, const Types::UnionInfo& u,
                       const Types::VariantInfo& v, Ast::Span<const Expr*> args) {
  if (!check_arity(c, e, fmt("variant `%s` of `%s`", v.name.c_str(), u.name.c_str()),
                   v.payload.size(), args.size())) {
    load_int(c, dst, 0, e.pos);
    return;
  }
  if (!u.has_payload) {
    loadk(c, dst, const_int(c.st.pool, v.index), e.pos);
    return;
  }
  auto cls = class_of_name(c.st, variant_class_key(u.name, v.name));
  if (!cls)
    return cannot_lower(c, e.pos, dst, fmt("variant `%s` has no class", v.name.c_str()));
  op_abx(c, OP_NEW, dst, check_bx(c, e.pos, "class", *cls));
  int entry = c.next_temp;
  raise_temp(c, dst + 1);
  size_t pend_mark = c.pending_owned.size();
  bool runs = false;
  for (const Expr* a : args) runs = runs || computes(a);
  if (runs) pend(c, dst);
  for (size_t j = 0; j < args.size() && j < v.payload.size(); ++j) {
    int s = c.next_temp;
    int t = alloc_temp(c, args[j]->pos);
    Val a = lower_kept_into(c, t, v.payload[j].second, *args[j]);
    c.cur_line = e.pos.line;
    op_abc(c, OP_SETF, dst, static_cast<int>(check_field_idx(c, e.pos, static_cast<uint32_t>(j))), t);
    // Text and Bytes payloads are stored by copy: a fresh one dies here, and
    // a moved local's value is released (the ownership pass moved it).
    int k = kind_of(c, *args[j]);
    if (k == TEXT || k == BYTES) {
      if (a.own != Own::None)
        drop(c, t);
      else if (c.v.moves_by_site.count(args[j]->id) && args[j]->kind == ExprKind::Ident)
        drop(c, t);
    }
    clear_moved_local(c, *args[j]);
    c.next_temp = s;
  }
  unpend(c, pend_mark);
  c.next_temp = entry;
}

}  // namespace Emit::detail
