// library.cpp — The fixed library the VM implements, as the checker, the
// ownership pass and the emitter see it: built-in records, the lookups of the
// builtin table (builtins.h) and the member and signature tables derived from
// it, builtin result types and the reply type of an actor `call`.
#include "ks_image.h"
#include "types/builtins.h"
#include "types/types.h"

namespace Types {

// Answers questions about the built-in library from two fixed sources: the record list here and
// the rows of `builtin_rows`. Each lookup picks rows by their `use`: Plain and Actor rows are
// found by bare name, Member rows by module and name together. The derived tables and name indexes
// are function-local statics, built on first use and then left unchanged, so the pointers handed
// out stay valid for the run. The functions at the end work on the program's own class table
// instead and settle which type an actor `call` replies with.
const std::vector<BuiltinRecord>& builtin_records() {
  static const std::vector<BuiltinRecord> records = {
      {"Error", {{"code", "Int"}, {"line", "Int"}, {"method", "Text"}, {"msg", "Text"}}},
      {"Stat", {{"size", "Int"}, {"mtime", "Int"}, {"inode", "Int"}, {"dir", "Bool"}}},
      {"TimeParts",
       {{"year", "Int"},
        {"month", "Int"},
        {"day", "Int"},
        {"hour", "Int"},
        {"minute", "Int"},
        {"second", "Int"},
        {"dow", "Int"}}},
      {"Proc", {{"code", "Int"}, {"out", "Text"}, {"err", "Text"}}},
  };
  return records;
}

const BuiltinRecord* builtin_record(std::string_view name) {
  for (const auto& r : builtin_records())
    if (name == r.name) return &r;
  return nullptr;
}

// "?T" is a nullable T, "multi T" a multi of the named T.
Typ typ_of_builtin_ty(std::string_view t) {
  // The `?` is peeled off first and the rest parsed again, so "?multi Text" becomes a nullable
  // multi of Text.
  if (!t.empty() && t[0] == '?') return Typ::nullable(typ_of_builtin_ty(t.substr(1)));
  constexpr std::string_view multi = "multi ";
  if (t.substr(0, multi.size()) == multi)
    return Typ::multi(Typ::named(std::string(t.substr(multi.size()))));
  // What follows "multi " is taken as a name without further parsing, so a `?` or a second "multi
  // " there would become part of that name.
  return Typ::named(std::string(t));
}

// Empty for a row without a result type and also for one whose type depends on the first argument;
// builtin_confident_ret works out the latter.
static OptTyp fixed_ret(const BuiltinRow& r) {
  if (r.ret.rule != RetRule::Fixed) return std::nullopt;
  return typ_of_builtin_ty(r.ret.ty);
}

const BuiltinRow* builtin_named(std::string_view name) {
  // By name, built once.
  static const std::unordered_map<std::string_view, const BuiltinRow*, NameHash> index = [] {
    std::unordered_map<std::string_view, const BuiltinRow*, NameHash> m;
    // Member rows are left out, so a stdlib member is never found by its bare name. If two rows
    // share a name, emplace keeps the first.
    for (const BuiltinRow& r : builtin_rows)
      if (r.use == BuiltinUse::Plain || r.use == BuiltinUse::Actor) m.emplace(r.name, &r);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

const BuiltinRow* builtin_member(std::string_view module, std::string_view member) {
  for (const BuiltinRow& r : builtin_rows)
    if (r.use == BuiltinUse::Member && module == r.module && member == r.name) return &r;
  return nullptr;
}

ArgFx builtin_arg_fx(std::string_view name, size_t i) {
  const BuiltinRow* r = builtin_named(name);
  // An unknown name or an index past the declared arguments counts as a plain read.
  if (!r || i >= static_cast<size_t>(r->arity)) return ArgFx::Read;
  return r->args[i].fx;
}

bool builtin_gives_item(std::string_view name) {
  const BuiltinRow* r = builtin_named(name);
  return r && r->result == ResFx::Item;
}

const std::vector<StdlibMember>& stdlib_members() {
  static const std::vector<StdlibMember> rows = [] {
    std::vector<StdlibMember> v;
    // Rows keep their table order, and a member whose result type is not fixed gets an empty type.
    for (const BuiltinRow& r : builtin_rows)
      if (r.use == BuiltinUse::Member)
        v.push_back({r.module, r.name, r.arity, r.id, fixed_ret(r), r.record});
    return v;
  }();
  return rows;
}

const StdlibMember* stdlib_member(std::string_view module, std::string_view member) {
  for (const auto& r : stdlib_members())
    if (module == r.module && member == r.member) return &r;
  return nullptr;
}

const char* req_label(int req) {
  switch (req) {
    case REQ_TEXT: return "Text";
    case REQ_INTLIKE: return "Int";
    case REQ_FLOAT: return "Float";
    case REQ_BYTES: return "Bytes";
    case REQ_MULTI: return "a `multi`";
    case REQ_MAP: return "a `map`";
    case REQ_CONTAINER: return "a `multi` or `map`";
    // A new REQ_ code without a case here would be labelled "any".
    default: return "any";
  }
}

const std::vector<BuiltinSig>& builtin_sigs() {
  static const std::vector<BuiltinSig> sigs = [] {
    std::vector<BuiltinSig> v;
    for (const BuiltinRow& r : builtin_rows) {
      // Actor rows get no signature, so builtin_sig returns null for them although builtin_named
      // finds them.
      if (r.use != BuiltinUse::Plain) continue;
      BuiltinSig s{r.name, r.arity, {}};
      for (int i = 0; i < r.arity; ++i) s.reqs.push_back(r.args[i].req);
      v.push_back(std::move(s));
    }
    return v;
  }();
  return sigs;
}

const BuiltinSig* builtin_sig(std::string_view name) {
  // By name, built once.
  static const std::unordered_map<std::string_view, const BuiltinSig*, NameHash> index = [] {
    std::unordered_map<std::string_view, const BuiltinSig*, NameHash> m;
    // The index points into the static vector of builtin_sigs, which must not grow afterwards or
    // these pointers would dangle.
    for (const auto& s : builtin_sigs()) m.emplace(s.name, &s);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// The written types of built-in record fields: one static node per name.
static const Ast::FieldTy* builtin_field_ty(const char* name) {
  // The nodes are static because FieldInfo keeps only a pointer to its type.
  static const Ast::FieldTy int_ty = named_field_ty("Int");
  static const Ast::FieldTy bool_ty = named_field_ty("Bool");
  static const Ast::FieldTy text_ty = named_field_ty("Text");
  std::string_view n(name);
  if (n == "Bool") return &bool_ty;
  if (n == "Text") return &text_ty;
  // Every other name falls back to Int, so a record field of a new type needs its own node and
  // test here.
  return &int_ty;
}

SymbolEnv with_builtin_records(SymbolEnv env) {
  for (const auto& r : builtin_records()) {
    // A class the program declares under the same name wins, and the built-in record is not added.
    if (env.classes.count(std::string_view(r.name))) continue;
    ClassInfo c;
    c.name = r.name;
    c.is_class = false;
    c.is_typedef = true;
    c.gc = false;
    for (const auto& [fname, fty] : r.fields) {
      FieldInfo f;
      f.name = fname;
      f.ty = builtin_field_ty(fty);
      c.fields.push_back(std::move(f));
    }
    c.id = -1;
    c.pos = Ast::Pos{0, 0};
    c.pub = true;
    // Runs after the fields are filled in and before `c` is moved into the map.
    index_members(c);
    env.classes.emplace(c.name, std::move(c));
  }
  return env;
}

OptTyp builtin_confident_ret(std::string_view name, const OptTyp& first_arg) {
  const BuiltinRow* r = builtin_named(name);
  if (!r) return std::nullopt;
  if (r->ret.rule == RetRule::None) return std::nullopt;
  if (r->ret.rule == RetRule::Fixed) return fixed_ret(*r);
  // The remaining rules derive the result from the first argument, so without its type there is no
  // answer.
  if (!first_arg) return std::nullopt;
  // A nullable argument is treated as its inner type, and the result is not made nullable again:
  // Elem on a nullable multi of Int gives Int.
  const Typ& a = unwrap_nullable(*first_arg);
  switch (r->ret.rule) {
    case RetRule::Elem:
      if (a.is_multi()) return a.elem();
      if (a.is_map()) return a.val();
      return std::nullopt;
    // Unlike Elem, this gives no type for a map.
    case RetRule::MultiElem:
      if (a.is_multi()) return a.elem();
      return std::nullopt;
    case RetRule::Same:
      if (a.is_multi()) return a;
      return std::nullopt;
    case RetRule::Key:
      if (a.is_map()) return a.key();
      return std::nullopt;
    case RetRule::Val:
      if (a.is_map()) return a.val();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::vector<CallReceiver> call_receivers(const StringMap<ClassInfo>& classes,
                                         std::string_view msg) {
  std::vector<CallReceiver> out;
  for (const auto& [name, c] : classes) {
    const MethodInfo* m = method_of(c, "receive");
    // Only a `receive` with exactly one parameter can match a message.
    if (!m || m->params.size() != 1) continue;
    Typ p = typ_of_field_ty(*m->params[0].ty);
    if (!p.is_named(msg)) continue;
    CallReceiver r;
    r.cls = name;
    // A `receive` without a return type is still listed, with an empty reply.
    if (m->ret) r.reply = typ_of_field_ty(*m->ret);
    // Inserting at the front reverses the map's order: classes visited as A, B, C come out as C,
    // B, A.
    out.insert(out.begin(), std::move(r));
  }
  return out;
}

bool call_reply_scalar(const Typ& t) {
  if (t.is_ref() || t.is_actor()) return true;
  // Types that are neither references, actors nor plain names are refused, as are names outside
  // the list below, such as Text.
  if (!t.is_named()) return false;
  const std::string& n = t.name;
  return n == "Int" || n == "Bool" || n == "Timestamp" || n == "Id" || n == "Float" ||
         n == "net.Conn";
}

OptTyp call_reply_typ(const StringMap<ClassInfo>& classes, std::string_view msg) {
  std::vector<CallReceiver> rs = call_receivers(classes, msg);
  if (rs.empty()) return std::nullopt;
  // Every receiver must agree with the first, and an empty reply counts as a difference: Int and
  // Int pass, while Int and Bool, or Int and no reply, give no type.
  for (size_t i = 1; i < rs.size(); ++i)
    if (rs[i].reply != rs[0].reply) return std::nullopt;
  // Agreement is not enough: if all receivers reply Text, the result is still empty because Text
  // is not in the scalar list.
  if (rs[0].reply && call_reply_scalar(*rs[0].reply)) return rs[0].reply;
  return std::nullopt;
}

}  // namespace Types
