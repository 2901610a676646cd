// dump_owner.cpp — Text form of one file's ownership tables (--dump-owner).
// Reads the plain table records only; node ids are not printed.
#include <string>
#include <vector>

#include "dump/dump.h"
#include "owner/owner.h"

namespace Dump {

namespace {

std::string owner_pos_str(Ast::Pos p) {
  return std::to_string(p.line) + ":" + std::to_string(p.col);
}

// ARG and CTOR carry the entry's text in parentheses, as in ARG(f); the other kinds print as a
// bare word.
std::string move_kind_str(const Owner::MoveKind& k) {
  switch (k.tag) {
    case Owner::MoveTag::LET: return "LET";
    case Owner::MoveTag::ASSIGN: return "ASSIGN";
    case Owner::MoveTag::RETURN: return "RETURN";
    case Owner::MoveTag::ARG: return "ARG(" + k.text + ")";
    case Owner::MoveTag::CTOR: return "CTOR(" + k.text + ")";
  }
  return "?";
}

// A cut row (never in ksc's dump, which asks for whole rows) says so.
std::string drop_items_str(const Owner::DropEntry& d) {
  // A cut row returns here without listing its items, so an incomplete list is not mistaken for a
  // full one. The limit shown comes from register_window.
  if (d.cut) return "[cut: more than " + std::to_string(Owner::register_window) + " live]";
  const std::vector<Owner::DropItem>& items = d.items;
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += items[i].name;
    // Marks a gc item by a suffix on its name: a plain a and a gc b give [a, b:gc].
    if (items[i].gc) s += ":gc";
  }
  return s + "]";
}

const char* access_str(Owner::AccessKind k) {
  switch (k) {
    case Owner::AccessKind::BORROW_S: return "BORROW_S";
    case Owner::AccessKind::BORROW_X: return "BORROW_X";
    case Owner::AccessKind::MOVE: return "MOVE";
  }
  return "?";
}

std::string move_line(const Owner::MoveEntry& m) {
  return owner_pos_str(m.pos) + " MOVE " + m.text + " " + move_kind_str(m.kind);
}

std::string drop_line(const Owner::DropEntry& d) {
  std::string p = owner_pos_str(d.pos);
  switch (d.kind.tag) {
    case Owner::DropTag::RETURN: return p + " RETURN " + drop_items_str(d);
    case Owner::DropTag::OVERWRITE: {
      // The overwritten names are listed bare, without the brackets and :gc marks of
      // drop_items_str, and without its check for a cut row.
      std::string names;
      for (size_t i = 0; i < d.items.size(); ++i) {
        if (i) names += ", ";
        names += d.items[i].name;
      }
      return p + " OVERWRITE " + names;
    }
    case Owner::DropTag::LIVE_MASK: return p + " LIVE-MASK " + drop_items_str(d);
    case Owner::DropTag::BREAK: return p + " BREAK " + drop_items_str(d);
    case Owner::DropTag::CONTINUE: return p + " CONTINUE " + drop_items_str(d);
    // SCOPE and JOIN-DROP also name their region, between the tag and the items.
    case Owner::DropTag::SCOPE: return p + " SCOPE " + Owner::region_label(d.kind.region) + " " + drop_items_str(d);
    case Owner::DropTag::JOIN_DROP:
      return p + " JOIN-DROP " + Owner::region_label(d.kind.region) + " " + drop_items_str(d);
  }
  return p + " ?";
}

// Puts the access being made before the one already held, so a line reads "3:5 RESIDUAL MOVE x vs
// BORROW_S y".
std::string res_line(const Owner::ResidualEntry& r) {
  return owner_pos_str(r.pos) + " RESIDUAL " + access_str(r.access) + " " + r.accessed + " vs " +
         access_str(r.holder) + " " + r.borrowed;
}

}  // namespace

std::string dump_owner(const Owner::Tables& t) {
  // The three headings are written even when their tables are empty, so the sections stay
  // recognisable. Rows keep the order of the tables; nothing is sorted here.
  std::string out = "== MOVES ==\n";
  for (const auto& m : t.moves) out += move_line(m) + "\n";
  out += "== DROPS ==\n";
  for (const auto& d : t.drops) out += drop_line(d) + "\n";
  out += "== RESIDUAL ==\n";
  for (const auto& r : t.residual) out += res_line(r) + "\n";
  return out;
}

}  // namespace Dump
