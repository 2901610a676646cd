// builtin.cpp — Builtin lowering: the source names and their ids, the fixed
// argument windows, the container dispatch of push/get/set/has, the element
// kinds of multi_new and map_new, and which arguments a builtin takes over,
// borrows, or leaves to be dropped after it.
#include "emit/emit_impl.h"

namespace Emit::detail {

namespace {

struct BuiltinName {
  const char* name;
  int id;
};
const BuiltinName builtin_ids[] = {
    {"now", 0}, {"print", 1}, {"print_int", 2}, {"words", 3}, {"multi_new", 4}, {"push", 5},
    {"count", 7}, {"latest", 8}, {"map_new", 9}, {"set", 10}, {"has", 12}, {"int_to_text", 13},
    {"len", 16}, {"byte_at", 17}, {"print_err", 18}, {"starts_with", 19}, {"ends_with", 20},
    {"index_of", 21}, {"last_index_of", 22}, {"substr", 23}, {"trim", 24}, {"to_lower", 25},
    {"char_of", 26}, {"parse_int", 27}, {"split", 28}, {"split_ws", 29}, {"join", 30},
    {"slice", 31}, {"pop", 32}, {"shift", 33}, {"sort", 34}, {"reverse", 35}, {"remove", 36},
    {"key_at", 37}, {"val_at", 38}, {"send", 69}, {"call", 88}, {"float", 70}, {"trunc", 71},
    {"parse_float", 72}, {"float_to_text", 73}, {"float_cmp", 74}, {"bytes_len", 75},
    {"bytes_at", 76}, {"bytes_slice", 77}, {"bytes_eq", 78}, {"bytes_concat", 79},
    {"base64_encode", 80}, {"base64_decode", 81}, {"bytes_of_text", 82}, {"text_of_bytes", 83},
    {"sha1", 85}, {"sha256", 86}, {"hmac_sha256", 87}};

int id_of(std::string_view name) {
  for (const auto& b : builtin_ids)
    if (name == b.name) return b.id;
  return -1;
}

// Arguments of each id as the fixed lowering requires them.
int arg_count(int id) {
  switch (id) {
    case 0: case 4: case 9: return 0;
    case 1: case 2: case 3: case 7: case 8: case 13: case 16: case 18: case 24: case 25:
    case 26: case 27: case 29: case 32: case 33: case 34: case 35: case 70: case 71: case 72:
    case 73: case 75: case 80: case 81: case 82: case 83: case 85: case 86:
      return 1;
    case 5: case 6: case 11: case 12: case 17: case 19: case 20: case 21: case 22: case 28:
    case 30: case 36: case 37: case 38: case 69: case 74: case 76: case 78: case 79: case 87:
    case 88:
      return 2;
    default:
      return 3;
  }
}

enum class ArgClass { Take, Borrow, Other };
ArgClass arg_class(std::string_view n) {
  if (n == "push" || n == "set" || n == "send" || n == "call") return ArgClass::Take;
  if (is_borrowing_builtin(n)) return ArgClass::Borrow;
  return ArgClass::Other;
}

const FieldTy* first_arg_ty(Ctx& c, const Expr& e) {
  return e.call.args.empty() ? nullptr : unwrap(ty_of_expr(c, *e.call.args[0]));
}

bool is_kind(const FieldTy* t, FieldTyKind k) { return t && t->kind == k; }

// Whether the builtin's result is an owned item that stays in its container
// (a Text or Bytes item is copied, a scalar or collected one is a value).
bool borrows_from_container(Ctx& c, const Expr& e) {
  int k = kind_of(c, e);
  return k == OWNED || k == MULTI || k == MAP || k < 0;
}

}  // namespace

void fixed_at(Ctx& c, int dst, const Expr& e, std::string_view name, int id) {
  int n = arg_count(id);
  Ast::Span<const Expr*> args = e.call.args;
  if (static_cast<int>(args.size()) != n)
    return cannot_lower(c, e.pos, dst,
                        fmt("builtin `%s` takes %d argument(s), given %zu",
                            std::string(name).c_str(), n, args.size()));
  ArgClass cls = arg_class(name);
  // get, latest, key_at and val_at give an item of their container: a fresh
  // container dies after the builtin unless the item is owned (it would be
  // read out of a freed container), which leaves it alive.
  bool keeps_container = cls == ArgClass::Borrow && borrows_from_container(c, e);
  // As a field read's object or a receiver, an owned item of a fresh
  // container is a borrow of the container, parked until the statement ends.
  bool park_container = keeps_container && reads_owned_item_of_fresh(c, e) && take_park_item(c);
  int entry = c.next_temp;
  // The window never starts at the destination: the result is written there
  // before the arguments are dropped.
  raise_temp(c, dst + 1);
  int w = alloc_temps(c, e.pos, n > 1 ? n : 1);
  // A Text read from a field that a later argument's call may replace is
  // passed as a copy, dropped after the builtin.
  std::vector<bool> copy = copies_before_calls(c, args);
  // What the code drops after the builtin, and an owned value that push or
  // set takes over only once it is stored, is owned by this frame until
  // then: in the masks while later arguments and the builtin run, so a trap
  // releases it (send and call release their message themselves). A local
  // moved in is listed by its own register until the builtin.
  enum Own : uint8_t { NONE, HELD, TAKEN_FRESH, TAKEN_LOCAL };
  std::vector<Own> own(static_cast<size_t>(n), NONE);
  for (int i = 0; i < n; ++i) {
    const Expr& a = *args[static_cast<size_t>(i)];
    Own& o = own[static_cast<size_t>(i)];
    if (copy[static_cast<size_t>(i)]) {
      o = HELD;
    } else if (cls == ArgClass::Take) {
      if (name != "push" && name != "set") continue;
      if (i == 0) {
        if (is_fresh_owned_temp(c, a)) o = HELD;
        continue;
      }
      int k = kind_of(c, a);
      if (k == OWNED || k == MULTI || k == MAP) {
        if (is_fresh_owned_temp(c, a)) o = TAKEN_FRESH;
        else if (c.v.moves_by_site.count(a.id)) o = TAKEN_LOCAL;
      } else if (holds_fresh(c, a)) {
        o = HELD;
      }
    } else if (!(cls == ArgClass::Borrow && i == 0 && keeps_container && !park_container) &&
               holds_fresh(c, a)) {
      o = HELD;
    }
  }
  // A container or instance read from a field that a later argument's
  // call may replace is read last.
  std::vector<bool> late = reads_after_calls(c, nullptr, args);
  size_t pend_mark = c.pending_owned.size();
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      if (late[static_cast<size_t>(i)] != (pass == 1)) continue;
      int s = c.next_temp;
      emit_expr(c, w + i, nullptr, *args[static_cast<size_t>(i)]);
      c.next_temp = s;
      if (cls == ArgClass::Take) clear_moved_local(c, *args[static_cast<size_t>(i)]);
      if (copy[static_cast<size_t>(i)]) builtin(c, w + i, w + i, BI_CLONE_TEXT);
      Own o = own[static_cast<size_t>(i)];
      if (i + 1 < n && (o == HELD || o == TAKEN_FRESH)) pend(c, w + i);
    }
  }
  unpend(c, pend_mark);
  if ((name == "send" || name == "call") && n == 2) {
    // The receiver takes ownership of its message: a Text or Bytes read
    // from a place is sent as a copy.
    const Expr& m = *args[1];
    int k = kind_of(c, m);
    if ((k == TEXT || k == BYTES) && is_borrowed_place(c, m) && !is_container_read(c, m))
      builtin(c, w + 1, w + 1, BI_CLONE_TEXT);
  }
  sync_mask(c, e.id);
  if (cls == ArgClass::Take) forget_moved_args(c, args);
  for (int i = 0; i < n; ++i)
    if (own[static_cast<size_t>(i)] != NONE) mask_set(c, w + i, false);
  c.cur_line = e.pos.line;
  builtin(c, dst, w, id);
  // get, latest, key_at, val_at give the container's own item: a Text or
  // Bytes result becomes an owned copy (before the container may go); any
  // other result stays borrowed.
  if (cls == ArgClass::Borrow) {
    int k = kind_of(c, e);
    if (k == TEXT || k == BYTES) builtin(c, dst, dst, BI_CLONE_TEXT);
  }
  for (int i = 0; i < n; ++i)
    if (own[static_cast<size_t>(i)] == TAKEN_FRESH || own[static_cast<size_t>(i)] == TAKEN_LOCAL)
      mask_clear(c, w + i);
  if (park_container) {
    int l = park(c, e.pos);
    move(c, l, w);
    mask_clear(c, w);
  }
  for (int i = 0; i < n; ++i) {
    const Expr& a = *args[static_cast<size_t>(i)];
    if (copy[static_cast<size_t>(i)]) {
      drop(c, w + i);
      continue;
    }
    switch (cls) {
      case ArgClass::Take:
        if (name != "push" && name != "set") break;
        // A container made for the call only (its items die with it).
        if (i == 0) drop_fresh_owned(c, -1, w, a);
        else drop_fresh_text(c, -1, w + i, a);
        break;
      case ArgClass::Borrow:
        if (i == 0 && keeps_container) break;
        drop_fresh_owned(c, -1, w + i, a);
        drop_fresh_text(c, -1, w + i, a);
        break;
      case ArgClass::Other:
        drop_fresh_owned(c, -1, w + i, a);
        drop_fresh_text(c, -1, w + i, a);
        break;
    }
  }
  c.next_temp = entry;
}

void emit_builtin(Ctx& c, int dst, const FieldTy* hint, const Expr& e, std::string_view name) {
  size_t given = e.call.args.size();
  std::string n(name);
  if (name == "push" || name == "has" || name == "get" || name == "set") {
    int want = name == "set" ? 3 : 2;
    if (given == 0)
      return cannot_lower(c, e.pos, dst,
                          fmt("builtin `%s` takes %d arguments, given 0", n.c_str(), want));
    const FieldTy* t = first_arg_ty(c, e);
    bool multi = is_kind(t, FieldTyKind::Multi), map = is_kind(t, FieldTyKind::Map);
    if (name == "get") {
      if (!multi && !map)
        return cannot_lower(c, e.pos, dst,
                            "builtin `get` needs a `multi` or a `map` as its first argument");
      fixed_at(c, dst, e, name, multi ? BI_MULTI_GET : BI_MAP_GET);
    } else {
      if (!multi && !map) {
        const char* need = name == "push" ? "multi" : "map";
        return cannot_lower(c, e.pos, dst,
                            fmt("builtin `%s` needs a `%s` as its first argument", n.c_str(), need));
      }
      fixed_at(c, dst, e, name, name == "push" ? 5 : name == "has" ? 12 : 10);
      return;
    }
  } else if (name == "multi_new" || name == "map_new") {
    if (given != 0)
      return cannot_lower(c, e.pos, dst, fmt("builtin `%s` takes no arguments", n.c_str()));
    bool want_map = name == "map_new";
    auto kinds = container_imm(c.st, hint, want_map);
    if (!kinds)
      return cannot_lower(c, e.pos, dst,
                          fmt("`%s` needs a destination of declared type `%s` — its element kinds "
                              "are the               container's drop plan and cannot be guessed; "
                              "build it into a field of that type",
                              n.c_str(), want_map ? "map<K, V>" : "multi T"));
    sync_mask(c, e.id);
    c.cur_line = e.pos.line;
    builtin(c, dst, static_cast<int>(*kinds), want_map ? BI_MAP_NEW : BI_MULTI_NEW);
    return;
  } else {
    int id = id_of(name);
    if (id < 0) return cannot_lower(c, e.pos, dst, fmt("unknown builtin `%s`", n.c_str()));
    fixed_at(c, dst, e, name, id);
  }
}

}  // namespace Emit::detail
