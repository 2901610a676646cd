// image.cpp — Image assembly: numbers the classes (typedefs of one shape and
// collected flag share one), interfaces and methods of the whole program,
// picks the entry, emits every method, reports unguarded residual sites and
// image limits, builds the vtable rows and writes the sections behind the
// header.
#include <algorithm>

#include "dump/dump.h"
#include "emit/emit_impl.h"

namespace Emit {

using namespace detail;

namespace {

// The rule for every index column: only a type whose field_kind is SCALAR, TEXT or FLOAT passes.
// add_class applies it both to `@unique` fields and to the columns of `@table(index: ...)`.
bool indexable(const State& st, const FieldTy* t) {
  int k = field_kind(st, t);
  return k == SCALAR || k == TEXT || k == FLOAT;
}

// Builds the text by which emit recognises typedefs of one shape: each field as name:type in
// declaration order, joined by ";", then a suffix for the collected flag. Two fields x and y whose
// type prints as Int give "x:Int;y:Int|gc" for a collected typedef. Order counts, so y before x is
// another shape. The typedef's own name is not in the key; two names can share a class only
// because of that.
std::string shape_key(const State& st, const Ast::ClassDecl& d) {
  std::string key;
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const Ast::Field& f = d.fields[i];
    if (i) key += ";";
    key += f.name.str() + ":" + Dump::field_ty_str(*f.ty);
    if (f.default_) {
      if (f.default_->kind == Ast::FieldDefaultKind::Now) {
        key += "=now()";
      } else {
        key += "=";
        // Other defaults are compared by the labels of their tokens and never evaluated, so two
        // expressions of equal value but different tokens make different shapes.
        for (size_t j = 0; j < f.default_->tokens.size(); ++j) {
          if (j) key += " ";
          key += Lexer::kind_label(f.default_->tokens[j]);
        }
      }
    }
  }
  // Two typedefs of one shape share class flags only when both are (or are
  // not) collected.
  key += Types::is_gc_class(st.syms, d.name.sv()) ? "|gc" : "|owned";
  return key;
}

// Carries an index complaint from add_class to emit, which reports it only once the classes are
// numbered. One is kept for the whole program.
struct IndexProblem {
  std::string file, msg;
  Pos pos;
};

// Appends one class, whose number is the size of st.classes before the push. The caller must first
// check that the name is not in class_index: the emplace at the end would keep the old number
// while the push still added an entry.
void add_class(State& st, const std::string& file, const Ast::ClassDecl& d,
               std::optional<IndexProblem>& problem) {
  ClassEntry ce;
  ce.name = d.name.str();
  ce.gc = Types::is_gc_class(st.syms, d.name.sv());
  ce.file = file;
  ce.pos = d.pos;
  for (const Ast::Field& f : d.fields) {
    // Backlinks are kept apart and take no field number. With fields a, backlink b and c, a is 0
    // and c is 1, and these numbers are the ones index columns and the image use.
    if (f.ty->kind == FieldTyKind::Backlink) {
      ce.backlinks.push_back(ClassEntry::Backlink{f.name.str(), f.ty->name.str(), f.ty->name2.str()});
      continue;
    }
    ce.fields.emplace_back(f.name.str(), f.ty);
  }
  // Must run after the field list is complete and before field_num below, which looks names up in
  // field_at.
  index_fields(ce);
  for (const Ast::Method& m : d.methods) {
    ce.methods.push_back(m.name.str());
    ce.method_names.insert(ce.methods.back());
  }
  ce.table = d.table != nullptr;
  auto field_num = [&](std::string_view n) -> std::optional<uint32_t> {
    auto it = ce.field_at.find(n);
    if (it == ce.field_at.end()) return std::nullopt;
    return it->second;
  };
  // Holds the first complaint about this class. The `@unique` check runs before the table check,
  // so it wins when both fail.
  std::optional<std::string> msg;
  for (const Ast::Field& f : d.fields) {
    bool unique = false;
    for (const auto& a : f.annotations)
      if (a == "unique") unique = true;
    if (unique && !msg && !indexable(st, f.ty))
      msg = fmt("`@unique` on `%s.%s`: only scalar, Text, and Float fields can be indexed",
                ce.name.c_str(), f.name.str().c_str());
  }
  if (d.table) {
    for (const auto& idx : d.table->indexes) {
      std::vector<uint32_t> cols;
      for (const Ast::Str& n : idx) {
        auto num = field_num(n);
        if (!num) {
          if (!msg)
            msg = fmt("`@table(index: ...)` on `%s` names `%s`, which is not a field",
                      ce.name.c_str(), n.str().c_str());
          // An unknown name adds no column, so no invalid field number gets into the entry; the
          // loop goes on with the remaining names.
          continue;
        }
        if (!msg && !indexable(st, ce.fields[*num].second))
          msg = fmt("`@table(index: ...)` on `%s`: `%s` is not a scalar, Text, or Float field",
                    ce.name.c_str(), n.str().c_str());
        cols.push_back(*num);
      }
      // The first half of an index entry is its flags word: 0 here, INDEX_UNIQUE for the entries
      // made from `@unique` below. Table indexes therefore come before the unique ones, and
      // write_image keeps that order.
      ce.indexes.emplace_back(0, std::move(cols));
    }
  }
  for (const Ast::Field& f : d.fields) {
    bool unique = false;
    for (const auto& a : f.annotations)
      if (a == "unique") unique = true;
    if (!unique) continue;
    // A unique index has exactly one column. A name without a field number, such as a backlink,
    // gets no index.
    if (auto num = field_num(f.name)) ce.indexes.emplace_back(INDEX_UNIQUE, std::vector<uint32_t>{*num});
  }
  // The first class with a complaint wins, and the position reported is that of the class, not of
  // the field.
  if (msg && !problem) problem = IndexProblem{file, *msg, d.pos};
  // The number and the name are read before the push, because the push grows the list and moves
  // the entry away.
  st.class_index.emplace(ce.name, static_cast<uint32_t>(st.classes.size()));
  st.classes.push_back(std::move(ce));
}

// Limits the loader enforces are refused here rather than in ksvm.
void check_limits(State& st) {
  // The limits are inclusive: a class with exactly KS_MAX_FIELDS fields passes. Checking goes on
  // after a report, so one run can name several classes and interfaces.
  for (const ClassEntry& ce : st.classes) {
    if (ce.fields.size() > KS_MAX_FIELDS)
      err(st, limit_code, ce.file, ce.pos,
          fmt("class `%s` stores %zu fields — an image class holds at most %d", ce.name.c_str(),
              ce.fields.size(), KS_MAX_FIELDS));
    if (ce.indexes.size() > KS_MAX_INDEXES)
      err(st, limit_code, ce.file, ce.pos,
          fmt("class `%s` declares %zu indexes — an image class holds at most %d", ce.name.c_str(),
              ce.indexes.size(), KS_MAX_INDEXES));
    for (const auto& idx : ce.indexes)
      if (idx.second.size() > KS_MAX_INDEX_COLUMNS) {
        err(st, limit_code, ce.file, ce.pos,
            fmt("an index of `%s` has %zu columns — an image index holds at most %d",
                ce.name.c_str(), idx.second.size(), KS_MAX_INDEX_COLUMNS));
        // Leaves only the loop over this class's indexes, so a class gets at most one report about
        // columns; the next class is still checked.
        break;
      }
  }
  for (const IfaceEntry& ie : st.ifaces)
    if (ie.sigs.size() > KS_MAX_IFACE_METHODS)
      err(st, limit_code, ie.file, ie.pos,
          fmt("interface `%s` declares %zu methods — an image interface holds at most %d",
              ie.name.c_str(), ie.sigs.size(), KS_MAX_IFACE_METHODS));
}

using VtableRows = std::vector<std::pair<uint32_t, uint32_t>>;

// The classes a value of a field of type t may be of when t (the items of a
// `multi`, the values of a `map`) is a union with payloads or an interface:
// the union's variant classes, or the classes of the interface's vtable
// rows, ascending. None when the field names one class, or holds no
// instances whose class a reader could check.
std::optional<std::vector<uint32_t>> field_class_set(State& st, const FieldTy* t, const VtableRows& rows) {
  // A field whose class field_class_meta can already name needs no set; only FIELD_NO_CLASS on an
  // owned, `multi` or `map` field goes further.
  int k = field_kind(st, t);
  if ((k != OWNED && k != MULTI && k != MAP) || field_class_meta(st, t) != FIELD_NO_CLASS)
    return std::nullopt;
  t = unwrap(t);
  if (t->kind != FieldTyKind::Named && t->kind != FieldTyKind::Multi && t->kind != FieldTyKind::Map)
    return std::nullopt;
  // For a map the value type, name2, is what counts; the key type plays no part.
  std::string_view name = t->kind == FieldTyKind::Map ? t->name2.sv() : t->name.sv();
  // The elements of a `multi` or `map` must themselves be of kind OWNED. A `multi` of Text stops
  // here, since its elements are not.
  if (k != OWNED && field_kind(st, named_ty(st, name)) != OWNED)
    return std::nullopt;
  std::vector<uint32_t> set;
  // An interface that no class satisfies gives an empty set, which differs from no set:
  // write_image still writes the field with zero members.
  if (auto i = st.iface_index.find(name); i != st.iface_index.end()) {
    for (const auto& [cls, iface] : rows)
      if (iface == i->second) set.push_back(cls);
  } else if (auto u = st.syms.unions.find(name); u != st.syms.unions.end() && u->second.has_payload) {
    for (const auto& v : u->second.variants)
      if (auto c = class_of_name(st, variant_class_key(u->second.name, v.name))) set.push_back(*c);
  } else {
    return std::nullopt;
  }
  // Variants are gathered in declaration order, which need not be number order, so sorting is what
  // makes the result ascending; unique drops repeats only once equal numbers are adjacent. For
  // example 7, 3, 7 becomes 3, 7.
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

// Fills one buffer per section and joins them behind the header. The constants are serialized
// first, so each const_text call further down must find its text already in the pool; step 8 of
// emit sees to that. A text first added here would be counted in the header but missing from the
// constants section.
std::string write_image(State& st, uint32_t entry,
                        const std::vector<std::vector<uint32_t>>& rows_methods,
                        const VtableRows& rows) {
  Buf consts, classes, ifaces, methods;
  for (const Const& k : st.pool.list) {
    consts.u8(k.tag);
    // Constant records differ in size: a text is its tag, a byte length and the bytes, anything
    // else its tag and 64 bits. A reader has to walk them in order.
    if (k.tag == CONST_TEXT) {
      consts.u32(static_cast<uint32_t>(k.text.size()));
      consts.str(k.text);
    } else {
      consts.i64(k.bits);
    }
  }
  for (const ClassEntry& ce : st.classes) {
    // Collected before the flags are written, because CLASS_FIELD_SETS tells the reader whether a
    // list of sets follows the indexes.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> sets;
    for (uint32_t f = 0; f < ce.fields.size(); ++f)
      if (auto set = field_class_set(st, ce.fields[f].second, rows)) sets.emplace_back(f, std::move(*set));
    classes.u32(const_text(st.pool, ce.name));
    classes.u32((ce.gc ? CLASS_GC : 0) | (sets.empty() ? 0 : CLASS_FIELD_SETS));
    uint32_t n = static_cast<uint32_t>(ce.fields.size());
    classes.u32(n);
    // A negative field_kind is written as 0, since the kind takes one unsigned byte.
    for (const auto& f : ce.fields) classes.u8(static_cast<uint32_t>(std::max(0, field_kind(st, f.second))));
    // The padding depends only on the field count, so a reader must skip the same KS_CLASS_PAD(n)
    // bytes after the n kinds.
    for (uint32_t i = 0; i < KS_CLASS_PAD(n); ++i) classes.u8(0);
    // Names, class data and element data are three separate runs of n words, not one record per
    // field.
    for (const auto& f : ce.fields) classes.u32(const_text(st.pool, f.first));
    for (const auto& f : ce.fields) classes.u32(field_class_meta(st, f.second));
    for (const auto& f : ce.fields) classes.u32(field_elem_meta(st, f.second));
    classes.u32(static_cast<uint32_t>(ce.indexes.size()));
    for (const auto& idx : ce.indexes) {
      classes.u32(idx.first);
      classes.u32(static_cast<uint32_t>(idx.second.size()));
      for (uint32_t col : idx.second) classes.u32(col);
    }
    // Without sets not even a zero count is written; the flag bit alone says so.
    if (sets.empty()) continue;
    classes.u32(static_cast<uint32_t>(sets.size()));
    for (const auto& [f, members] : sets) {
      classes.u32(f);
      classes.u32(static_cast<uint32_t>(members.size()));
      for (uint32_t m : members) classes.u32(m);
    }
  }
  for (const IfaceEntry& ie : st.ifaces) {
    ifaces.u32(const_text(st.pool, ie.name));
    ifaces.u32(static_cast<uint32_t>(ie.sigs.size()));
  }
  ifaces.u32(static_cast<uint32_t>(rows.size()));
  for (size_t r = 0; r < rows.size(); ++r) {
    ifaces.u32(rows[r].first);
    ifaces.u32(rows[r].second);
    // No method count precedes these numbers. The reader takes it from the signature count of the
    // row's interface, so each row must hold one method per signature.
    for (uint32_t m : rows_methods[r]) ifaces.u32(m);
  }
  for (const MethodEntry& me : st.methods) {
    methods.u32(const_text(st.pool, me.name));
    methods.u32(me.cls);
    methods.u8(me.arg_count);
    methods.u8(me.reg_count);
    methods.u16(0);
    // The code length is given in bytes, not words: 3 instructions are written as 12. The line and
    // drop tables below are given as entry counts instead.
    methods.u32(static_cast<uint32_t>(me.code.size() * 4));
    for (uint32_t w : me.code) methods.u32(w);
    methods.u32(static_cast<uint32_t>(me.lines.size()));
    for (const auto& [pc, line] : me.lines) {
      methods.u32(pc);
      methods.u32(line);
    }
    methods.u32(static_cast<uint32_t>(me.drops.size()));
    for (const auto& d : me.drops) {
      methods.u32(d.pc);
      methods.i64(static_cast<int64_t>(d.owned));
      methods.i64(static_cast<int64_t>(d.gc));
    }
  }
  Buf out;
  // Offsets count from the start of the image, each section beginning where the one before it
  // ends. With 20 bytes of constants and 40 of classes, the classes start at KS_HEADER_SIZE + 20
  // and the interfaces at KS_HEADER_SIZE + 60. The appends below must keep this order, and the
  // header fields must fill exactly KS_HEADER_SIZE bytes.
  uint32_t co = KS_HEADER_SIZE;
  uint32_t cl = co + static_cast<uint32_t>(consts.bytes.size());
  uint32_t io = cl + static_cast<uint32_t>(classes.bytes.size());
  uint32_t mo = io + static_cast<uint32_t>(ifaces.bytes.size());
  out.str(KS_IMAGE_MAGIC);
  out.u32(KS_IMAGE_VERSION);
  out.u32(co);
  out.u32(static_cast<uint32_t>(st.pool.list.size()));
  out.u32(cl);
  out.u32(static_cast<uint32_t>(st.classes.size()));
  out.u32(io);
  out.u32(static_cast<uint32_t>(st.ifaces.size()));
  out.u32(mo);
  out.u32(static_cast<uint32_t>(st.methods.size()));
  out.u32(entry);
  out.str(consts.bytes);
  out.str(classes.bytes);
  out.str(ifaces.bytes);
  out.str(methods.bytes);
  return std::move(out.bytes);
}

}  // namespace

// Works in passes over all files: classes and interfaces are numbered first, then methods, and
// only then are bodies emitted, so a body can refer to something declared later or in another
// file. Errors do not stop the passes and an image string is returned even then, so the caller has
// to consult the diagnostics. A null entry_ok lets a `main` in any file be the entry.
std::string emit(const EntryTest* entry_ok, const Types::SymbolEnv& syms,
                 const Types::ModuleOf& module_of, const Types::ModuleTable& modules,
                 Diag::Collector& diag, const std::vector<FileInput>& files) {
  State st(syms, diag, modules, module_of);
  // 1. Free-function names defined in more than one module.
  {
    // A set per name, so a function name found in two files of one module counts once and does not
    // collide.
    std::map<std::string, std::set<std::string>> mods;
    for (const FileInput& f : files)
      for (const Ast::Decl& d : f.prog->decls)
        if (d.kind == Ast::DeclKind::Fn) mods[d.fn->name.str()].insert(module_of(f.path));
    for (const auto& [name, ms] : mods)
      if (ms.size() > 1) st.colliding.insert(name);
  }
  // 2-3. Classes, variant classes and interfaces.
  std::optional<IndexProblem> problem;
  std::map<std::string, uint32_t> shapes;
  uint32_t slots = 0;
  for (const FileInput& f : files) {
    for (const Ast::Decl& d : f.prog->decls) {
      if (d.kind == Ast::DeclKind::Class) {
        const Ast::ClassDecl& cd = *d.class_;
        // The first declaration of a name keeps its number; later ones add no class.
        if (st.class_index.count(cd.name.sv())) continue;
        if (cd.is_typedef) {
          std::string key = shape_key(st, cd);
          auto it = shapes.find(key);
          if (it != shapes.end()) {
            // A second typedef of a known shape becomes another name for the same number. If the
            // first is class 4, both names map to 4, and the image carries only the first one's
            // name.
            st.class_index.emplace(cd.name.str(), it->second);
            continue;
          }
          // Records the number add_class is about to hand out, so no class may be added between
          // this line and that call.
          shapes.emplace(std::move(key), static_cast<uint32_t>(st.classes.size()));
        }
        add_class(st, f.path, cd, problem);
      } else if (d.kind == Ast::DeclKind::Union) {
        const Ast::UnionDecl& ud = *d.union_;
        bool payload = false;
        for (const auto& v : ud.variants)
          if (!v.payload.empty()) payload = true;
        // A union without any payload gets no classes. Once one variant has a payload, each
        // variant gets a class, even those that carry nothing.
        if (!payload) continue;
        for (const auto& v : ud.variants) {
          std::string key = variant_class_key(ud.name, v.name);
          if (st.class_index.count(key)) continue;
          ClassEntry ce;
          ce.name = key;
          ce.file = f.path;
          ce.pos = v.pos;
          for (const auto& p : v.payload) ce.fields.emplace_back(p.name.str(), p.ty);
          index_fields(ce);
          st.class_index.emplace(key, static_cast<uint32_t>(st.classes.size()));
          st.classes.push_back(std::move(ce));
        }
      } else if (d.kind == Ast::DeclKind::Interface) {
        const Ast::InterfaceDecl& id = *d.interface;
        // An interface without signatures gets no number, so it has no vtable rows, and
        // field_class_set finds no interface under its name.
        if (id.sigs.empty() || st.iface_index.count(id.name.sv())) continue;
        IfaceEntry ie;
        ie.name = id.name.str();
        // Slot bases are a running sum of signature counts: interfaces with 2, 3 and 1 signatures
        // start at 0, 2 and 5.
        ie.slot_base = slots;
        ie.file = f.path;
        ie.pos = id.pos;
        for (const auto& s : id.sigs) {
          ie.sig_at.emplace(s.name.str(), static_cast<uint32_t>(ie.sigs.size()));
          ie.sigs.emplace_back(s.name.str(), s.params.size());
        }
        slots += static_cast<uint32_t>(id.sigs.size());
        st.iface_index.emplace(ie.name, static_cast<uint32_t>(st.ifaces.size()));
        st.ifaces.push_back(std::move(ie));
      }
    }
  }
  // 4. Built-in records some file needs.
  {
    // Gathered over all files first, so a record used by several of them is added once. The
    // records then follow the order of builtin_records, after the program's own classes, and a
    // program class of the same name takes the record's place.
    std::set<std::string> needed;
    for (const FileInput& f : files)
      for (const auto& n : needed_records(*f.prog)) needed.insert(n);
    for (const auto& rec : Types::builtin_records()) {
      if (st.class_index.count(rec.name) || !needed.count(rec.name)) continue;
      ClassEntry ce;
      ce.name = rec.name;
      // The fields as the environment knows the record (a program's own
      // class of that name was already refused unless it has these fields).
      auto ci = syms.classes.find(rec.name);
      if (ci != syms.classes.end())
        for (const auto& fi : ci->second.fields) ce.fields.emplace_back(fi.name, fi.ty);
      index_fields(ce);
      st.class_index.emplace(ce.name, static_cast<uint32_t>(st.classes.size()));
      st.classes.push_back(std::move(ce));
    }
  }
  // 5. The first index problem.
  if (problem) err(st, cannot_lower_code, problem->file, problem->pos, problem->msg);
  check_limits(st);
  // 6-7. Method indexes and the entry.
  std::vector<QueueEntry> queue;
  // Sized once for all files because the queue entries keep pointers into it; growing it later
  // would leave them dangling. The elements are still empty here and are filled in step 9, before
  // any body is emitted.
  std::vector<Views> views(files.size());
  uint32_t entry = NO_INDEX;
  for (size_t fi = 0; fi < files.size(); ++fi) {
    const FileInput& f = files[fi];
    for (const Ast::Decl& d : f.prog->decls) {
      if (d.kind == Ast::DeclKind::Class) {
        const Ast::ClassDecl& cd = *d.class_;
        auto ci = st.class_index.find(cd.name.sv());
        if (ci == st.class_index.end()) continue;
        for (const Ast::Method& m : cd.methods) {
          std::string key = cd.name.str() + "." + m.name.str();
          if (st.method_index.count(key)) continue;
          uint32_t idx = static_cast<uint32_t>(st.methods.size());
          st.method_index.emplace(key, idx);
          MethodEntry me;
          me.name = m.name.str();
          me.cls = ci->second;
          // The receiver counts as an argument: two declared parameters make 3 for an instance
          // method and 2 for a static one.
          me.arg_count = static_cast<uint32_t>(m.params.size() + (m.is_static ? 0 : 1));
          st.methods.push_back(std::move(me));
          QueueEntry q{&views[fi], std::nullopt, &m, idx};
          // A static method keeps an empty receiver, matching the argument count above.
          if (!m.is_static) q.receiver = std::make_pair(ci->second, cd.name.str());
          queue.push_back(q);
        }
      } else if (d.kind == Ast::DeclKind::Fn) {
        const Ast::Method& m = *d.fn;
        std::string key = free_fn_key(st, module_of(f.path), m.name.sv());
        if (st.method_index.count(key)) continue;
        uint32_t idx = static_cast<uint32_t>(st.methods.size());
        st.method_index.emplace(key, idx);
        MethodEntry me;
        me.name = m.name.str();
        me.arg_count = static_cast<uint32_t>(m.params.size());
        st.methods.push_back(std::move(me));
        queue.push_back(QueueEntry{&views[fi], std::nullopt, &m, idx});
        // The entry takes either no parameters or a single `multi` of Text. A `main` with other
        // parameters is still emitted as an ordinary function, and entry stays NO_INDEX unless
        // another one qualifies.
        bool params_ok =
            m.params.empty() ||
            (m.params.size() == 1 && m.params[0].ty->kind == FieldTyKind::Multi &&
             m.params[0].ty->name == "Text");
        if (m.name == "main" && (!entry_ok || (*entry_ok)(f.path)) && params_ok) {
          entry = idx;
          // Leaving out the return type is accepted; only a declared type other than `Int` is
          // reported.
          if (m.ret && !(m.ret->kind == FieldTyKind::Named && m.ret->name == "Int"))
            err(st, entry_return_code, f.path, m.pos,
                fmt("entry `main` declares return type `%s` — the entry's return value is the "
                    "process exit code, so it must return `Int`",
                    Dump::field_ty_str(*m.ret).c_str()));
        }
      }
    }
  }
  // 8. Names take the lowest constant indexes.
  for (const ClassEntry& ce : st.classes) const_text(st.pool, ce.name);
  // This pass and the ones around it must come before step 10, where method bodies may add
  // constants of their own.
  for (const ClassEntry& ce : st.classes)
    for (const auto& fl : ce.fields) const_text(st.pool, fl.first);
  for (const IfaceEntry& ie : st.ifaces) const_text(st.pool, ie.name);
  for (const MethodEntry& me : st.methods) const_text(st.pool, me.name);
  // 9. Uses and views per file.
  for (size_t fi = 0; fi < files.size(); ++fi) {
    const FileInput& f = files[fi];
    st.uses[f.path] = Types::uses_of_program(*f.prog);
    Views& v = views[fi];
    // Replaces the whole element, so the members set below have to be assigned after it. The
    // address stays the same, which keeps the queue's pointers good.
    v = build_views(*f.tables);
    v.file = f.path;
    v.prog = f.prog;
    v.scope = Types::fn_scope_of(f.path, module_of, modules, *f.prog);
    v.checked = f.types;
    // This and the three tables below are indexed by node id, so id_limit entries give each id
    // under the limit a place.
    v.ty_memo.assign(static_cast<size_t>(f.prog->id_limit), nullptr);
    v.ty_known.assign(static_cast<size_t>(f.prog->id_limit), 0);
    v.decl_slots.assign(static_cast<size_t>(f.prog->id_limit), {0, 0});
    v.expr_slots.assign(static_cast<size_t>(f.prog->id_limit), {0, 0});
  }
  // 10. Every method.
  for (const QueueEntry& q : queue) emit_method(st, *q.views, q, st.methods[q.index]);
  // 11. Residual sites no lowering guarded.
  for (size_t fi = 0; fi < files.size(); ++fi) {
    // Only meaningful after step 10: before the bodies are emitted, guarded_sites cannot yet show
    // what the lowerings covered.
    std::vector<std::pair<Pos, NodeId>> open;
    for (const auto& [site, r] : views[fi].residual_sites)
      if (!views[fi].guarded_sites.count(site)) open.emplace_back(r.pos, site);
    // Orders the reports by line, then column, so 3:9 comes before 4:1. Sites at one position keep
    // the order in which they were collected.
    std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
      return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.col < b.first.col;
    });
    for (const auto& o : open)
      err(st, unguardable_code, files[fi].path, o.first,
          "residual borrow site was never wrapped in runtime guards — the emitter has no lowering "
          "for this region, and leaving it unguarded would disable the aliasing check it exists for");
  }
  // 12. Vtable rows.
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  // Runs parallel to rows: entry r holds the methods of row r, so both must be pushed together.
  std::vector<std::vector<uint32_t>> rows_methods;
  for (uint32_t c = 0; c < st.classes.size(); ++c)
    for (uint32_t i = 0; i < st.ifaces.size(); ++i)
      if (auto ms = satisfies(st, c, st.ifaces[i])) {
        // With classes in the outer loop the rows come out by class, then by interface, for
        // example (0,1), (1,0), (1,1). Pairs that do not satisfy the interface leave no row.
        rows.emplace_back(c, i);
        rows_methods.push_back(std::move(*ms));
      }
  // 13-14. Sections and header.
  return write_image(st, entry, rows_methods, rows);
}

}  // namespace Emit
