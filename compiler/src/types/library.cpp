// library.cpp — The fixed library the VM implements, as the checker, the
// ownership pass and the emitter see it: built-in records, the stdlib member
// table, the builtin signature table, builtin result types and the reply
// type of an actor `call`.
#include "ks_image.h"
#include "types/types.h"

namespace Types {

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

static OptTyp none() { return std::nullopt; }
static OptTyp named(const char* n) { return Typ::named(n); }
static OptTyp opt(const char* n) { return Typ::nullable(Typ::named(n)); }
static OptTyp multi_of(const char* n) { return Typ::multi(Typ::named(n)); }

const std::vector<StdlibMember>& stdlib_members() {
  static const std::vector<StdlibMember> rows = {
      {"fs", "exists", 1, BI_FS_EXISTS, named("Bool"), nullptr},
      {"fs", "list", 1, BI_FS_LIST, multi_of("Text"), nullptr},
      {"fs", "stat", 1, BI_FS_STAT, opt("Stat"), "Stat"},
      {"fs", "read_all", 2, BI_FS_READ_ALL, named("Text"), nullptr},
      {"fs", "read_at", 3, BI_FS_READ_AT, named("Text"), nullptr},
      {"fs", "append", 2, BI_FS_APPEND, none(), nullptr},
      {"time", "now", 0, BI_NOW, named("Int"), nullptr},
      {"time", "sleep", 1, BI_TIME_SLEEP, none(), nullptr},
      {"time", "ticks", 0, BI_TIME_TICKS, named("Int"), nullptr},
      {"time", "local", 1, BI_TIME_LOCAL, named("TimeParts"), "TimeParts"},
      {"time", "iso", 1, BI_TIME_ISO, named("Text"), nullptr},
      {"env", "get", 1, BI_ENV_GET, opt("Text"), nullptr},
      {"env", "stopping", 0, BI_ENV_STOPPING, named("Bool"), nullptr},
      {"net", "listen", 2, BI_NET_LISTEN, named("Int"), nullptr},
      {"net", "accept", 1, BI_NET_ACCEPT, named("Int"), nullptr},
      {"net", "read", 2, BI_NET_READ, named("Text"), nullptr},
      {"net", "write", 2, BI_NET_WRITE, none(), nullptr},
      {"net", "close", 1, BI_NET_CLOSE, none(), nullptr},
      {"net", "read_dl", 3, BI_NET_READ_DL, opt("Text"), nullptr},
      {"net", "accept_dl", 2, BI_NET_ACCEPT_DL, opt("Int"), nullptr},
      {"net", "write_dl", 3, BI_NET_WRITE_DL, named("Bool"), nullptr},
      {"net", "listen_unix", 1, BI_NET_LISTEN_UNIX, named("Int"), nullptr},
      {"net", "peer", 1, BI_NET_PEER, named("Text"), nullptr},
      {"proc", "run", 2, BI_PROC_RUN, opt("Proc"), "Proc"},
      {"json", "encode", 1, BI_JSON_ENCODE, named("Text"), nullptr},
      {"json", "decode", 1, BI_JSON_DECODE, none(), nullptr},
  };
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
    default: return "any";
  }
}

const std::vector<BuiltinSig>& builtin_sigs() {
  enum { T = REQ_TEXT, I = REQ_INTLIKE, F = REQ_FLOAT, B = REQ_BYTES, M = REQ_MULTI,
         P = REQ_MAP, C = REQ_CONTAINER, A = REQ_ANY };
  static const std::vector<BuiltinSig> sigs = {
      {"now", 0, {}},
      {"print", 1, {T}},
      {"print_int", 1, {I}},
      {"words", 1, {T}},
      {"multi_new", 0, {}},
      {"map_new", 0, {}},
      {"push", 2, {M, A}},
      {"get", 2, {C, A}},
      {"count", 1, {C}},
      {"latest", 1, {M}},
      {"set", 3, {P, A, A}},
      {"has", 2, {P, A}},
      {"int_to_text", 1, {I}},
      {"len", 1, {A}},
      {"byte_at", 2, {T, I}},
      {"print_err", 1, {T}},
      {"starts_with", 2, {T, T}},
      {"ends_with", 2, {T, T}},
      {"index_of", 2, {T, T}},
      {"last_index_of", 2, {T, T}},
      {"substr", 3, {T, I, I}},
      {"trim", 1, {T}},
      {"to_lower", 1, {T}},
      {"char_of", 1, {I}},
      {"parse_int", 1, {T}},
      {"split", 2, {T, T}},
      {"split_ws", 1, {T}},
      {"join", 2, {M, T}},
      {"slice", 3, {M, I, I}},
      {"pop", 1, {M}},
      {"shift", 1, {M}},
      {"sort", 1, {M}},
      {"reverse", 1, {M}},
      {"remove", 2, {P, A}},
      {"key_at", 2, {P, I}},
      {"val_at", 2, {P, I}},
      {"float", 1, {I}},
      {"trunc", 1, {F}},
      {"parse_float", 1, {T}},
      {"float_to_text", 1, {F}},
      {"float_cmp", 2, {F, F}},
      {"bytes_len", 1, {B}},
      {"bytes_at", 2, {B, I}},
      {"bytes_slice", 3, {B, I, I}},
      {"bytes_eq", 2, {B, B}},
      {"bytes_concat", 2, {B, B}},
      {"base64_encode", 1, {B}},
      {"base64_decode", 1, {T}},
      {"bytes_of_text", 1, {T}},
      {"text_of_bytes", 1, {B}},
      {"sha1", 1, {B}},
      {"sha256", 1, {B}},
      {"hmac_sha256", 2, {B, B}},
  };
  return sigs;
}

const BuiltinSig* builtin_sig(std::string_view name) {
  // By name, built once; the first row of a name wins, as in a scan.
  static const std::unordered_map<std::string_view, const BuiltinSig*, NameHash> index = [] {
    std::unordered_map<std::string_view, const BuiltinSig*, NameHash> m;
    for (const auto& s : builtin_sigs()) m.emplace(s.name, &s);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// The written types of built-in record fields: one static node per name.
static const Ast::FieldTy* builtin_field_ty(const char* name) {
  static const Ast::FieldTy int_ty = named_field_ty("Int");
  static const Ast::FieldTy bool_ty = named_field_ty("Bool");
  static const Ast::FieldTy text_ty = named_field_ty("Text");
  std::string_view n(name);
  if (n == "Bool") return &bool_ty;
  if (n == "Text") return &text_ty;
  return &int_ty;
}

SymbolEnv with_builtin_records(SymbolEnv env) {
  for (const auto& r : builtin_records()) {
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
    env.classes.emplace(c.name, std::move(c));
  }
  return env;
}

OptTyp builtin_confident_ret(std::string_view name, const OptTyp& first_arg) {
  static const char* const int_names[] = {
      "print", "print_int", "print_err", "words", "count", "push", "set", "len", "sort",
      "reverse", "byte_at", "index_of", "last_index_of", "trunc", "float_cmp", "bytes_len",
      "bytes_at"};
  static const char* const bool_names[] = {"has", "remove", "starts_with", "ends_with",
                                           "bytes_eq"};
  static const char* const text_names[] = {"substr",        "trim",          "to_lower",
                                           "char_of",       "join",          "int_to_text",
                                           "float_to_text", "text_of_bytes", "base64_encode"};
  static const char* const float_names[] = {"float", "parse_float"};
  static const char* const bytes_names[] = {"bytes_slice",   "bytes_concat", "bytes_of_text",
                                            "sha1",          "sha256",       "hmac_sha256"};
  for (const char* n : int_names)
    if (name == n) return Typ::named("Int");
  for (const char* n : bool_names)
    if (name == n) return Typ::named("Bool");
  for (const char* n : text_names)
    if (name == n) return Typ::named("Text");
  for (const char* n : float_names)
    if (name == n) return Typ::named("Float");
  for (const char* n : bytes_names)
    if (name == n) return Typ::named("Bytes");
  if (name == "parse_int") return Typ::nullable(Typ::named("Int"));
  if (name == "base64_decode") return Typ::nullable(Typ::named("Bytes"));
  if (name == "split" || name == "split_ws") return Typ::multi(Typ::named("Text"));
  if (name == "now") return Typ::named("Timestamp");

  if (!first_arg) return std::nullopt;
  const Typ& a = unwrap_nullable(*first_arg);
  if (name == "get") {
    if (a.is_multi()) return a.elem();
    if (a.is_map()) return a.val();
    return std::nullopt;
  }
  if (name == "pop" || name == "shift" || name == "latest") {
    if (a.is_multi()) return a.elem();
    return std::nullopt;
  }
  if (name == "slice") {
    if (a.is_multi()) return a;
    return std::nullopt;
  }
  if (name == "key_at") {
    if (a.is_map()) return a.key();
    return std::nullopt;
  }
  if (name == "val_at") {
    if (a.is_map()) return a.val();
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<CallReceiver> call_receivers(const StringMap<ClassInfo>& classes,
                                         std::string_view msg) {
  std::vector<CallReceiver> out;
  for (const auto& [name, c] : classes) {
    const MethodInfo* m = method_of(c, "receive");
    if (!m || m->params.size() != 1) continue;
    Typ p = typ_of_field_ty(*m->params[0].ty);
    if (!p.is_named(msg)) continue;
    CallReceiver r;
    r.cls = name;
    if (m->ret) r.reply = typ_of_field_ty(*m->ret);
    out.insert(out.begin(), std::move(r));
  }
  return out;
}

bool call_reply_scalar(const Typ& t) {
  if (t.is_ref() || t.is_actor()) return true;
  if (!t.is_named()) return false;
  const std::string& n = t.name;
  return n == "Int" || n == "Bool" || n == "Timestamp" || n == "Id" || n == "Float" ||
         n == "net.Conn";
}

OptTyp call_reply_typ(const StringMap<ClassInfo>& classes, std::string_view msg) {
  std::vector<CallReceiver> rs = call_receivers(classes, msg);
  if (rs.empty()) return std::nullopt;
  for (size_t i = 1; i < rs.size(); ++i)
    if (rs[i].reply != rs[0].reply) return std::nullopt;
  if (rs[0].reply && call_reply_scalar(*rs[0].reply)) return rs[0].reply;
  return std::nullopt;
}

}  // namespace Types
