// declare.cpp — Collects one file's declarations into its symbol_env with
// the duplicate rules (KS-E215), and tests the type names written in its
// declarations (KS-E225).
#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "types/types.h"

namespace Types {

// KS-E215: a name declared twice where one declaration must win.
//   class P { x: Int }
//   class P { y: Int }      -> class `P` already declared
static constexpr const char* duplicate_decl_code = "KS-E215";
// KS-E225: a written type names a type nothing declares.
//   class A { w: ?Widget }  -> unknown type `Widget`
static constexpr const char* unknown_type_code = "KS-E225";

// a, b, the name, then c, appended into one string (no temporaries joined
// by `+`, which GCC 12 misreads as overlapping copies).
static std::string fmt_ticks(std::string_view a, std::string_view b, std::string_view name,
                             std::string_view c) {
  std::string s;
  s.reserve(a.size() + b.size() + name.size() + c.size());
  s.append(a).append(b).append(name).append(c);
  return s;
}

void report_duplicate_decl(Diag::Collector& diag, const std::string& file, std::string_view kind,
                           std::string_view name, Ast::Pos dup, Ast::Pos first) {
  report_duplicate_decl(diag, file, kind, name, dup, file, first);
}

void report_duplicate_decl(Diag::Collector& diag, const std::string& file, std::string_view kind,
                           std::string_view name, Ast::Pos dup, const std::string& first_file,
                           Ast::Pos first) {
  std::string msg = fmt_ticks(kind, " `", name, "` already declared");
  std::string note = fmt_ticks("", "`", name, "` first declared here");
  diag.add(Diag::error(duplicate_decl_code, file, dup.line, dup.col, std::move(msg),
                       {Diag::related_site(first_file, first.line, first.col, std::move(note))}));
}

static std::vector<ParamInfo> params_of(Ast::Span<Ast::Param> ps) {
  std::vector<ParamInfo> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(ParamInfo{p.name.str(), p.ty, p.conv});
  return out;
}

static ClassInfo class_info_of(const Ast::ClassDecl& c) {
  ClassInfo ci;
  ci.name = c.name.str();
  ci.is_class = c.is_class;
  ci.is_typedef = c.is_typedef;
  ci.gc = c.gc;
  ci.table = c.table;
  for (const auto& f : c.fields) {
    FieldInfo fi;
    fi.name = f.name.str();
    fi.ty = f.ty;
    fi.default_value = f.default_;
    if (f.pub_read) fi.annotations.push_back("pub_read");
    for (const auto& a : f.annotations) fi.annotations.push_back(a.str());
    ci.fields.push_back(std::move(fi));
  }
  for (const auto& m : c.methods) {
    MethodInfo mi;
    mi.name = m.name.str();
    mi.params = params_of(m.params);
    mi.ret = m.ret;
    mi.body = m.body;
    mi.is_static = m.is_static;
    mi.id = m.id;
    mi.pos = m.pos;
    ci.methods.push_back(std::move(mi));
  }
  ci.id = c.id;
  ci.pos = c.pos;
  ci.pub = c.pub;
  index_members(ci);
  return ci;
}

// A program class that takes a built-in record's name must have exactly its
// fields: the VM fills built-in records by position.
static void check_builtin_shadow(const std::string& file, const ClassInfo& ci,
                                 Diag::Collector& diag) {
  const BuiltinRecord* r = builtin_record(ci.name);
  if (!r) return;
  bool same = ci.fields.size() == r->fields.size();
  for (size_t i = 0; same && i < ci.fields.size(); ++i) {
    const FieldInfo& f = ci.fields[i];
    same = f.name == r->fields[i].first && f.ty && f.ty->kind == Ast::FieldTyKind::Named &&
           f.ty->name == std::string_view(r->fields[i].second);
  }
  // The VM's records are instances, where a table class's values are row ids.
  if (same && !ci.table) return;
  std::string msg = "class `" + ci.name + "` shadows the built-in record `" + ci.name +
                    (same ? "` as a table — the VM builds its values as plain records; rename it"
                          : "` with different fields — rename it, or declare exactly the "
                            "built-in fields");
  diag.add(Diag::error(duplicate_decl_code, file, ci.pos.line, ci.pos.col, std::move(msg)));
}

// A member name declared twice in one class or interface: a field would
// give the instance two slots of that name, a method or signature two bodies
// or signatures of which every call, dispatch and check sees only the first.
// Each repeat is reported against the first of its name.
template <class Member>
static void check_duplicate_members(const std::string& file, std::string_view kind,
                                    Ast::Span<Member> members, Diag::Collector& diag) {
  // Name -> its first member, so a class of many members is checked in one pass.
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    auto [it, fresh] = first.emplace(members[i].name.sv(), i);
    if (!fresh)
      report_duplicate_decl(diag, file, kind, members[i].name.sv(), members[i].pos,
                            members[it->second].pos);
  }
}

// A class, interface or union named like a built-in scalar (Int, Text, ...):
// the name always means the built-in type wherever a type is written, so
// the declaration's values would be taken as scalars or texts. Reported and
// dropped, like a duplicate.
static bool shadows_scalar(const std::string& file, const char* kind, std::string_view name,
                           Ast::Pos pos, Diag::Collector& diag) {
  if (!is_builtin_scalar(name)) return false;
  std::string msg = std::string(kind) + " `" + std::string(name) + "` shadows the built-in type `" +
                    std::string(name) + "` — rename it; that name always means the built-in type";
  diag.add(Diag::error(duplicate_decl_code, file, pos.line, pos.col, std::move(msg)));
  return true;
}

SymbolEnv collect_declarations(const std::string& file, const Ast::Program& prog,
                               Diag::Collector& diag) {
  SymbolEnv env;
  // Variant name -> the union of this file, smallest by name, that holds it:
  // what find_variant_in over env.unions gives, without walking every union
  // for every variant (map nodes are stable, so the pointers stay valid).
  StringMap<const UnionInfo*> variant_owner;
  for (const auto& d : prog.decls) {
    switch (d.kind) {
      case Ast::DeclKind::Class: {
        const Ast::ClassDecl& c = *d.class_;
        if (shadows_scalar(file, "class", c.name.sv(), c.pos, diag)) break;
        auto it = env.classes.find(c.name.sv());
        if (it != env.classes.end()) {
          report_duplicate_decl(diag, file, "class", c.name.sv(), c.pos, it->second.pos);
          break;
        }
        ClassInfo ci = class_info_of(c);
        check_builtin_shadow(file, ci, diag);
        check_duplicate_members(file, "field", c.fields, diag);
        check_duplicate_members(file, "fn", c.methods, diag);
        env.classes.emplace(ci.name, std::move(ci));
        break;
      }
      case Ast::DeclKind::Interface: {
        const Ast::InterfaceDecl& i = *d.interface;
        if (shadows_scalar(file, "interface", i.name.sv(), i.pos, diag)) break;
        auto it = env.interfaces.find(i.name.sv());
        if (it != env.interfaces.end()) {
          report_duplicate_decl(diag, file, "interface", i.name.sv(), i.pos, it->second.pos);
          break;
        }
        check_duplicate_members(file, "fn", i.sigs, diag);
        InterfaceInfo ii;
        ii.name = i.name.str();
        for (const auto& s : i.sigs) {
          SigInfo si;
          si.name = s.name.str();
          si.params = params_of(s.params);
          si.ret = s.ret;
          si.pos = s.pos;
          si.id = s.id;
          ii.sigs.push_back(std::move(si));
        }
        ii.id = i.id;
        ii.pos = i.pos;
        ii.pub = i.pub;
        index_members(ii);
        env.interfaces.emplace(ii.name, std::move(ii));
        break;
      }
      case Ast::DeclKind::Fn: {
        const Ast::Method& m = *d.fn;
        auto it = env.fns.find(m.name.sv());
        if (it != env.fns.end()) {
          report_duplicate_decl(diag, file, "fn", m.name.sv(), m.pos, it->second.pos);
          break;
        }
        FnInfo fi;
        fi.name = m.name.str();
        fi.params = params_of(m.params);
        fi.ret = m.ret;
        fi.body = m.body;
        fi.id = m.id;
        fi.pos = m.pos;
        fi.pub = m.pub;
        env.fns.emplace(fi.name, std::move(fi));
        break;
      }
      case Ast::DeclKind::Union: {
        const Ast::UnionDecl& u = *d.union_;
        if (shadows_scalar(file, "union", u.name.sv(), u.pos, diag)) break;
        auto it = env.unions.find(u.name.sv());
        if (it != env.unions.end()) {
          report_duplicate_decl(diag, file, "union", u.name.sv(), u.pos, it->second.pos);
          break;
        }
        UnionInfo ui;
        ui.name = u.name.str();
        ui.id = u.id;
        ui.pos = u.pos;
        ui.pub = u.pub;
        StringMap<Ast::Pos> seen;  // this union's variant names, first position kept
        int index = 0;
        for (const auto& v : u.variants) {
          VariantInfo vi;
          vi.name = v.name.str();
          vi.index = index++;
          vi.pos = v.pos;
          for (const auto& p : v.payload) vi.payload.emplace_back(p.name.str(), p.ty);
          if (!vi.payload.empty()) ui.has_payload = true;
          auto earlier = seen.find(v.name.sv());
          if (earlier != seen.end()) {
            report_duplicate_decl(diag, file, "variant", v.name.sv(), v.pos, earlier->second);
          } else {
            auto other = variant_owner.find(v.name.sv());
            if (other != variant_owner.end())
              report_duplicate_decl(diag, file, "variant", v.name.sv(), v.pos,
                                    other->second->pos);
          }
          seen.emplace(v.name.str(), v.pos);
          ui.variants.push_back(std::move(vi));
        }
        index_members(ui);
        const UnionInfo& added = env.unions.emplace(ui.name, std::move(ui)).first->second;
        for (const auto& v : added.variants) {
          auto [it, fresh] = variant_owner.emplace(v.name, &added);
          if (!fresh && added.name < it->second->name) it->second = &added;
        }
        break;
      }
      case Ast::DeclKind::Use:
      case Ast::DeclKind::Const: break;
    }
  }
  return env;
}

bool is_known_type_name(const SymbolEnv& env, std::string_view name) {
  if (is_builtin_scalar(name)) return true;
  if (env.classes.count(name) || env.interfaces.count(name) || env.unions.count(name)) return true;
  size_t dot = name.rfind('.');
  return dot != std::string_view::npos && is_stdlib_module(name.substr(0, dot));
}

std::optional<std::string_view> scalar_name_of(const Ast::FieldTy& ft) {
  const Ast::FieldTy* p = &ft;
  while (p && p->kind == Ast::FieldTyKind::Nullable) p = p->inner;
  if (p && p->kind == Ast::FieldTyKind::Named) return p->name.sv();
  return std::nullopt;
}

std::string unknown_type_msg(std::string_view name) {
  if (name == "Dynamic" || name == "untyped")
    return fmt_ticks("", "`", name,
                     "` is rejected: static typing all the way to the register — typed "
                     "`json.decode … as T -> ?T` covers the real use (principle 13)");
  return fmt_ticks("", "unknown type `", name, "`");
}

// Every name a written type holds: the Named name under any Nullable layers,
// the class of a `ref` or `backlink`, a `multi`'s element, both sides of a
// `map`, an actor's message type.
template <class F>
static void for_each_type_name(const Ast::FieldTy& ft, F&& f) {
  const Ast::FieldTy* p = &ft;
  while (p && p->kind == Ast::FieldTyKind::Nullable) p = p->inner;
  if (!p) return;
  f(p->name.sv());
  if (p->kind == Ast::FieldTyKind::Map) f(p->name2.sv());
}

void test_type_names(const std::string& file, const SymbolEnv& env, Diag::Collector& diag,
                     const Ast::FieldTy* ty, Ast::Pos at) {
  if (!ty) return;
  for_each_type_name(*ty, [&](std::string_view n) {
    if (!is_known_type_name(env, n))
      diag.add(Diag::error(unknown_type_code, file, at.line, at.col, unknown_type_msg(n)));
  });
}

// A name nothing declares would be checked as "unknown, passes" and lowered
// as a plain copy of what is really an owned value (two owners of one
// object), so it is refused wherever a type is written: fields, payloads,
// parameters and results (the parameter's position; a result at the
// signature's), interface members. `let` annotations are tested where the
// statement is checked.
static void test_signature(const std::string& file, const SymbolEnv& env, Diag::Collector& diag,
                           Ast::Span<Ast::Param> params, const Ast::FieldTy* ret, Ast::Pos at) {
  for (const auto& p : params) test_type_names(file, env, diag, p.ty, p.pos);
  test_type_names(file, env, diag, ret, at);
}

void check_field_types(const std::string& file, const SymbolEnv& env, Diag::Collector& diag,
                       const Ast::Program& prog) {
  for (const auto& d : prog.decls) {
    if (d.kind == Ast::DeclKind::Class) {
      for (const auto& f : d.class_->fields) test_type_names(file, env, diag, f.ty, f.pos);
      for (const auto& m : d.class_->methods) test_signature(file, env, diag, m.params, m.ret, m.pos);
    } else if (d.kind == Ast::DeclKind::Union) {
      for (const auto& v : d.union_->variants)
        for (const auto& p : v.payload) test_type_names(file, env, diag, p.ty, v.pos);
    } else if (d.kind == Ast::DeclKind::Fn) {
      test_signature(file, env, diag, d.fn->params, d.fn->ret, d.fn->pos);
    } else if (d.kind == Ast::DeclKind::Interface) {
      for (const auto& sg : d.interface->sigs) test_signature(file, env, diag, sg.params, sg.ret, sg.pos);
    }
  }
}

}  // namespace Types
