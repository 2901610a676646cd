// builtins.h — The compiler's table of builtins: one row per builtin the VM
// implements, saying how a program reaches it (a free-function name, a
// standard-library member, or only the emitter's own lowering), its
// arguments with what the checker asks of each, what the ownership pass and
// the emitter do with each argument and with the result, and its result
// type. The checker's signature and member tables, the result types, the
// emitter's name-to-id map and argument counts and the ownership effects
// are all read from here.
//
// Design: the image header's KS_BUILTINS list is the VM's side of the same
// builtins (id, image name, register window, flags, family); a row names its
// builtin by that list's BI_ symbol and adds only what the compiler knows.
// The static_asserts at the end tie the two together: an id of the header
// without a row, a row whose id the header lacks, or a row whose argument
// count disagrees with the header's register window fails the build.
#pragma once

#include <cstdint>
#include <string_view>

#include "ks_image.h"
#include "types/types.h"

namespace Types {

// How a program reaches a builtin.
enum class BuiltinUse : uint8_t {
  Plain,     // a free-function name: len(t)
  Actor,     // send and call: typed by the actor rules, not by a signature
  Member,    // a standard-library member: fs.exists(p)
  Internal,  // no source form of its own: lowered from a construct (spawn,
             // catch, tables, index writes) or emitted as a helper (copies)
};

// What a builtin does with one argument.
enum class ArgFx : uint8_t {
  Read,   // borrowed for the call; a fresh value passed is dropped after it
  Mut,    // borrowed exclusively: the builtin frees an item of this container
  Store,  // moved into the container of argument 0 once stored
  Send,   // moved to the receiving actor
};

// What the result of a builtin is.
enum class ResFx : uint8_t {
  Value,         // a new value (owned when of an owned kind) or a scalar
  Item,          // the own item of the container in argument 0: a borrow of it
  NewContainer,  // a new empty container; its element kinds come from the destination
};

// The checker's result type of a call.
enum class RetRule : uint8_t {
  None,       // no value, or typed by other rules (call, json.decode)
  Fixed,      // the row's ret_ty
  Elem,       // a multi's element or a map's value (the first argument's)
  MultiElem,  // a multi's element
  Same,       // the multi itself
  Key,        // a map's key
  Val,        // a map's value
};

// Whose representation an argument must have, beyond its requirement: the
// builtin stores or compares it as an item of argument 0.
enum class ArgOf : uint8_t {
  Any,
  Elem,  // the element of a `multi` argument 0
  Key,   // the key of a `map` argument 0
  Val,   // the value of a `map` argument 0
};

inline constexpr int REQ_NO_ARG = -1;  // past the last argument of a row

struct BuiltinArg {
  int req = REQ_NO_ARG;         // BuiltinReq a plain builtin's argument must meet
  ArgFx fx = ArgFx::Read;
  ArgOf of = ArgOf::Any;
  const char* label = nullptr;  // a member's argument as its diagnostics name it
  const char* ty = nullptr;     // the type a member reads it as; null: any value
};

// A written type of the table: "Int", "?Stat", "multi Text".
struct BuiltinRet {
  RetRule rule = RetRule::None;
  const char* ty = nullptr;  // Fixed only
};

struct BuiltinRow {
  BuiltinUse use = BuiltinUse::Internal;
  const char* module = nullptr;  // Member: "fs"; otherwise null
  const char* name = nullptr;    // the source name; null for Internal
  int id = -1;                   // BI_*: the builtin in the image
  int map_id = -1;               // the builtin on a `map` first argument, or -1
  BuiltinArg args[3] = {};       // the first `arity` are arguments
  int arity = 0;
  BuiltinRet ret = {};
  ResFx result = ResFx::Value;
  const char* record = nullptr;  // the built-in record the call builds, or null
  // The emitter checks that argument 0 is a `multi` or a `map` before it
  // lowers the call (and picks map_id on a map).
  bool on_container = false;
};

namespace builtin_rows_detail {

enum : int {
  T = REQ_TEXT, I = REQ_INTLIKE, F = REQ_FLOAT, B = REQ_BYTES, M = REQ_MULTI, P = REQ_MAP,
  C = REQ_CONTAINER, A = REQ_ANY
};
inline constexpr ArgFx Read = ArgFx::Read, Mut = ArgFx::Mut, Store = ArgFx::Store,
                       Send = ArgFx::Send;
inline constexpr ArgOf ElemOf = ArgOf::Elem, KeyOf = ArgOf::Key, ValOf = ArgOf::Val;

struct Args {
  BuiltinArg a[3] = {};
};
// A member's argument: its name in diagnostics and the type it is read as.
struct Param {
  const char* label = nullptr;
  const char* ty = nullptr;
};
struct Params {
  Param p[3] = {};
};

constexpr BuiltinRet ty(const char* t) { return BuiltinRet{RetRule::Fixed, t}; }
constexpr BuiltinRet none() { return BuiltinRet{}; }
constexpr BuiltinRet rule(RetRule r) { return BuiltinRet{r, nullptr}; }

constexpr BuiltinRow with_args(BuiltinRow r, const BuiltinArg* a) {
  for (int i = 0; i < 3 && a[i].req != REQ_NO_ARG; ++i) {
    r.args[i] = a[i];
    r.arity = i + 1;
  }
  return r;
}
constexpr BuiltinRow fn(const char* name, int id, Args a, BuiltinRet ret,
                        ResFx res = ResFx::Value) {
  BuiltinRow r;
  r.use = BuiltinUse::Plain;
  r.name = name;
  r.id = id;
  r.ret = ret;
  r.result = res;
  return with_args(r, a.a);
}
// A plain builtin whose first argument's container the emitter checks.
constexpr BuiltinRow on_container(BuiltinRow r, int map_id = -1) {
  r.on_container = true;
  r.map_id = map_id;
  return r;
}
constexpr BuiltinRow actor(const char* name, int id, Args a) {
  BuiltinRow r = fn(name, id, a, none());
  r.use = BuiltinUse::Actor;
  return r;
}
constexpr BuiltinRow member(const char* module, const char* name, int id, Params ps,
                            BuiltinRet ret, const char* record = nullptr) {
  BuiltinRow r;
  r.use = BuiltinUse::Member;
  r.module = module;
  r.name = name;
  r.id = id;
  r.ret = ret;
  r.record = record;
  for (int i = 0; i < 3 && ps.p[i].label; ++i) {
    r.args[i] = BuiltinArg{REQ_ANY, ArgFx::Read, ArgOf::Any, ps.p[i].label, ps.p[i].ty};
    r.arity = i + 1;
  }
  return r;
}
constexpr BuiltinRow internal(int id) {
  BuiltinRow r;
  r.id = id;
  return r;
}

constexpr ResFx Item = ResFx::Item, NewContainer = ResFx::NewContainer;
constexpr RetRule Elem = RetRule::Elem, MultiElem = RetRule::MultiElem, Same = RetRule::Same,
                  Key = RetRule::Key, Val = RetRule::Val;

// clang-format off
// In id order. Plain: name, id, arguments (requirement, effect, whose item
// it is), result type, result. Member: module, name, id, arguments (name,
// type), result type, record. Internal: id, and what lowers to it.
inline constexpr BuiltinRow rows[] = {
  fn("now",             BI_NOW,            Args{},                        ty("Timestamp")),
  member("time", "now", BI_NOW,            {},                            ty("Int")),
  fn("print",           BI_PRINT,          {{{T}}},                       ty("Int")),
  fn("print_int",       BI_PRINT_INT,      {{{I}}},                       ty("Int")),
  fn("words",           BI_WORDS,          {{{T}}},                       ty("Int")),
  fn("multi_new",       BI_MULTI_NEW,      Args{},                        none(), NewContainer),
  on_container(
  fn("push",            BI_MULTI_PUSH,     {{{M}, {A, Store, ElemOf}}},   ty("Int"))),
  on_container(
  fn("get",             BI_MULTI_GET,      {{{C}, {A, Read, KeyOf}}},     rule(Elem), Item),
                        BI_MAP_GET),
  fn("count",           BI_COUNT,          {{{C}}},                       ty("Int")),
  fn("latest",          BI_LATEST,         {{{M}}},                       rule(MultiElem), Item),
  fn("map_new",         BI_MAP_NEW,        Args{},                        none(), NewContainer),
  on_container(
  fn("set",             BI_MAP_SET,
     {{{P, Mut}, {A, Store, KeyOf}, {A, Store, ValOf}}},                   ty("Int"))),
  on_container(
  fn("has",             BI_MAP_HAS,        {{{P}, {A, Read, KeyOf}}},     ty("Bool"))),
  fn("int_to_text",     BI_INT_TO_TEXT,    {{{I}}},                       ty("Text")),
  internal(BI_VARIANT_TAG),      // a switch on a union value
  internal(BI_ERROR_RECORD),     // the Error a catch receives
  fn("len",             BI_LEN,            {{{A}}},                       ty("Int")),
  fn("byte_at",         BI_BYTE_AT,        {{{T}, {I}}},                  ty("Int")),
  fn("print_err",       BI_PRINT_ERR,      {{{T}}},                       ty("Int")),
  fn("starts_with",     BI_STARTS_WITH,    {{{T}, {T}}},                  ty("Bool")),
  fn("ends_with",       BI_ENDS_WITH,      {{{T}, {T}}},                  ty("Bool")),
  fn("index_of",        BI_INDEX_OF,       {{{T}, {T}}},                  ty("Int")),
  fn("last_index_of",   BI_LAST_INDEX_OF,  {{{T}, {T}}},                  ty("Int")),
  fn("substr",          BI_SUBSTR,         {{{T}, {I}, {I}}},             ty("Text")),
  fn("trim",            BI_TRIM,           {{{T}}},                       ty("Text")),
  fn("to_lower",        BI_TO_LOWER,       {{{T}}},                       ty("Text")),
  fn("char_of",         BI_CHAR_OF,        {{{I}}},                       ty("Text")),
  fn("parse_int",       BI_PARSE_INT,      {{{T}}},                       ty("?Int")),
  fn("split",           BI_SPLIT,          {{{T}, {T}}},                  ty("multi Text")),
  fn("split_ws",        BI_SPLIT_WS,       {{{T}}},                       ty("multi Text")),
  fn("join",            BI_JOIN,           {{{M}, {T}}},                  ty("Text")),
  fn("slice",           BI_SLICE,          {{{M}, {I}, {I}}},             rule(Same)),
  fn("pop",             BI_POP,            {{{M, Mut}}},                  rule(MultiElem)),
  fn("shift",           BI_SHIFT,          {{{M, Mut}}},                  rule(MultiElem)),
  fn("sort",            BI_SORT,           {{{M}}},                       ty("Int")),
  fn("reverse",         BI_REVERSE,        {{{M}}},                       ty("Int")),
  fn("remove",          BI_REMOVE,         {{{P, Mut}, {A, Read, KeyOf}}}, ty("Bool")),
  fn("key_at",          BI_KEY_AT,         {{{P}, {I}}},                  rule(Key), Item),
  fn("val_at",          BI_VAL_AT,         {{{P}, {I}}},                  rule(Val), Item),
  internal(BI_MULTI_SET),        // xs[i] = v (m[k] = v is map_set)
  member("fs", "exists",   BI_FS_EXISTS,   {{{"path", "Text"}}},          ty("Bool")),
  member("fs", "list",     BI_FS_LIST,     {{{"path", "Text"}}},          ty("multi Text")),
  member("fs", "stat",     BI_FS_STAT,     {{{"path", "Text"}}},          ty("?Stat"), "Stat"),
  member("fs", "read_all", BI_FS_READ_ALL, {{{"path", "Text"}, {"byte limit", "Int"}}}, ty("Text")),
  member("fs", "read_at",  BI_FS_READ_AT,
         {{{"path", "Text"}, {"offset", "Int"}, {"length", "Int"}}},      ty("Text")),
  member("fs", "append",   BI_FS_APPEND,   {{{"path", "Text"}, {"text", "Text"}}}, none()),
  member("time", "sleep",  BI_TIME_SLEEP,  {{{"milliseconds", "Int"}}},  none()),
  member("time", "local",  BI_TIME_LOCAL,  {{{"milliseconds", "Int"}}},  ty("TimeParts"),
         "TimeParts"),
  member("time", "iso",    BI_TIME_ISO,    {{{"milliseconds", "Int"}}},  ty("Text")),
  member("env", "get",     BI_ENV_GET,     {{{"name", "Text"}}},          ty("?Text")),
  member("env", "stopping", BI_ENV_STOPPING, {},                          ty("Bool")),
  member("net", "listen",  BI_NET_LISTEN,  {{{"host", "Text"}, {"port", "Int"}}}, ty("Int")),
  member("net", "accept",  BI_NET_ACCEPT,  {{{"listener", "Int"}}},      ty("Int")),
  member("net", "read",    BI_NET_READ,
         {{{"socket", "Int"}, {"byte limit", "Int"}}},                     ty("Text")),
  member("net", "write",   BI_NET_WRITE,   {{{"socket", "Int"}, {"text", "Text"}}}, none()),
  member("net", "close",   BI_NET_CLOSE,   {{{"descriptor", "Int"}}},    none()),
  member("proc", "run",    BI_PROC_RUN,
         {{{"program", "Text"}, {"argument list", "multi Text"}}},       ty("?Proc"), "Proc"),
  member("json", "encode", BI_JSON_ENCODE, {{{"value", nullptr}}},       ty("Text")),
  member("json", "decode", BI_JSON_DECODE, {{{"text", "Text"}}},         none()),
  internal(BI_MAP_GET_OR_ZERO), // m[k]
  internal(BI_CLONE_TEXT),       // a Text or Bytes copied out of a place
  internal(BI_DB_INSERT),        // the table statements and queries
  internal(BI_DB_UPDATE),
  internal(BI_DB_DELETE),
  internal(BI_DB_SCAN),
  internal(BI_DB_GET),
  internal(BI_DB_FIND),
  internal(BI_TEXT_LT),          // comparing Texts, ordering query rows
  internal(BI_SPAWN),            // spawn C { ... }
  actor("send",         BI_SEND,           {{{A}, {A, Send}}}),
  fn("float",           BI_FLOAT,          {{{I}}},                       ty("Float")),
  fn("trunc",           BI_TRUNC,          {{{F}}},                       ty("Int")),
  fn("parse_float",     BI_PARSE_FLOAT,    {{{T}}},                       ty("Float")),
  fn("float_to_text",   BI_FLOAT_TO_TEXT,  {{{F}}},                       ty("Text")),
  fn("float_cmp",       BI_FLOAT_CMP,      {{{F}, {F}}},                  ty("Int")),
  fn("bytes_len",       BI_BYTES_LEN,      {{{B}}},                       ty("Int")),
  fn("bytes_at",        BI_BYTES_AT,       {{{B}, {I}}},                  ty("Int")),
  fn("bytes_slice",     BI_BYTES_SLICE,    {{{B}, {I}, {I}}},             ty("Bytes")),
  fn("bytes_eq",        BI_BYTES_EQ,       {{{B}, {B}}},                  ty("Bool")),
  fn("bytes_concat",    BI_BYTES_CONCAT,   {{{B}, {B}}},                  ty("Bytes")),
  fn("base64_encode",   BI_BASE64_ENCODE,  {{{B}}},                       ty("Text")),
  fn("base64_decode",   BI_BASE64_DECODE,  {{{T}}},                       ty("?Bytes")),
  fn("bytes_of_text",   BI_BYTES_OF_TEXT,  {{{T}}},                       ty("Bytes")),
  fn("text_of_bytes",   BI_TEXT_OF_BYTES,  {{{B}}},                       ty("Text")),
  member("time", "ticks", BI_TIME_TICKS,   {},                            ty("Int")),
  fn("sha1",            BI_SHA1,           {{{B}}},                       ty("Bytes")),
  fn("sha256",          BI_SHA256,         {{{B}}},                       ty("Bytes")),
  fn("hmac_sha256",     BI_HMAC_SHA256,    {{{B}, {B}}},                  ty("Bytes")),
  actor("call",         BI_CALL,           {{{A}, {A, Send}}}),
  internal(BI_MAP_TAKE),         // an owned value kept out of a map made for the read
  member("net", "read_dl",   BI_NET_READ_DL,
         {{{"socket", "Int"}, {"byte limit", "Int"}, {"timeout", "Int"}}}, ty("?Text")),
  member("net", "accept_dl", BI_NET_ACCEPT_DL,
         {{{"listener", "Int"}, {"timeout", "Int"}}},                      ty("?Int")),
  member("net", "write_dl",  BI_NET_WRITE_DL,
         {{{"socket", "Int"}, {"text", "Text"}, {"timeout", "Int"}}},   ty("Bool")),
  member("net", "listen_unix", BI_NET_LISTEN_UNIX, {{{"path", "Text"}}}, ty("Int")),
  member("net", "peer",      BI_NET_PEER,  {{{"socket", "Int"}}},        ty("Text")),
};
// clang-format on

// ---- the checks against the image header ----

constexpr bool header_has(int id) {
  switch (id) {
#define KS_X_BI(sym, num, name, regs, flags, family) case num: return true;
    KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
  }
  return false;
}
constexpr int header_regs(int id) {
  switch (id) {
#define KS_X_BI(sym, num, name, regs, flags, family) case num: return regs;
    KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
  }
  return -1;
}
constexpr uint32_t header_flags(int id) {
  switch (id) {
#define KS_X_BI(sym, num, name, regs, flags, family) case num: return flags;
    KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
  }
  return 0;
}
constexpr bool has_row(int id) {
  for (const BuiltinRow& r : rows)
    if (r.id == id || r.map_id == id) return true;
  return false;
}
// Every id of a row is the header's, with its register window: a plain or
// actor builtin reads exactly its arguments (none for the _new ones, whose
// B is the element kinds); a member may read one more (a record's or the
// JSON target's class), and reads it exactly when it builds a record.
constexpr bool rows_match_header() {
  for (const BuiltinRow& r : rows) {
    if (!header_has(r.id) || (r.map_id >= 0 && !header_has(r.map_id))) return false;
    int regs = header_regs(r.id);
    bool record = (header_flags(r.id) & KS_BIF_RECORD) != 0;
    switch (r.use) {
      case BuiltinUse::Plain:
      case BuiltinUse::Actor:
        if (regs != r.arity || record) return false;
        if (r.map_id >= 0 && header_regs(r.map_id) != r.arity) return false;
        break;
      case BuiltinUse::Member:
        if (regs < r.arity || regs > r.arity + 1 || record != (r.record != nullptr)) return false;
        break;
      case BuiltinUse::Internal:
        if (r.name) return false;
        break;
    }
  }
  return true;
}
// No two rows of the same use share a source name.
constexpr bool names_unique() {
  constexpr size_t n = sizeof rows / sizeof rows[0];
  for (size_t i = 0; i < n; ++i) {
    if (!rows[i].name) continue;
    for (size_t j = i + 1; j < n; ++j) {
      if (!rows[j].name || std::string_view(rows[i].name) != rows[j].name) continue;
      bool mi = rows[i].use == BuiltinUse::Member, mj = rows[j].use == BuiltinUse::Member;
      if (mi != mj) continue;
      if (!mi || std::string_view(rows[i].module) == rows[j].module) return false;
    }
  }
  return true;
}

#define KS_X_BI(sym, num, name, regs, flags, family) \
  static_assert(has_row(num), "builtin " name " of ks_image.h has no row in Types::builtin_rows");
KS_BUILTINS(KS_X_BI)
#undef KS_X_BI
static_assert(rows_match_header(),
              "a row of Types::builtin_rows names an id ks_image.h lacks, or its argument "
              "count disagrees with the id's register window");
static_assert(names_unique(), "two rows of Types::builtin_rows share a source name");

}  // namespace builtin_rows_detail

// The table, in id order.
inline constexpr auto& builtin_rows = builtin_rows_detail::rows;

// The plain or actor builtin a free-function name calls, or null.
const BuiltinRow* builtin_named(std::string_view name);
// The standard-library member module.member, or null.
const BuiltinRow* builtin_member(std::string_view module, std::string_view member);
// What the builtin `name` does with argument i (Read for a name that is no
// builtin and past its arguments).
ArgFx builtin_arg_fx(std::string_view name, size_t i);
// Whether the builtin `name` gives the own item of its first argument's
// container (get, latest, key_at, val_at).
bool builtin_gives_item(std::string_view name);
// The type of a row's written type ("?Stat", "multi Text").
Typ typ_of_builtin_ty(std::string_view t);

}  // namespace Types
