// method.cpp — Method emission (receiver and parameters, body, scope drops,
// the implicit return, register count) and the two whole-program queries of
// image assembly: the built-in records a program needs and which classes
// implement which interfaces.
#include "emit/emit_impl.h"

namespace Emit::detail {

void emit_method(State& st, Views& v, const QueueEntry& q, MethodEntry& out) {
  const Ast::Method& m = *q.method;
  Ctx c(st, v);
  c.file = v.file;
  c.method_name = m.name.str();
  c.return_ty = m.ret;
  c.pos = m.pos;
  c.cur_line = m.pos.line;
  if (q.receiver) {
    int r = alloc_local(c, m.pos);
    bind_local(c, "self", r, named_ty(st, q.receiver->second), m.id);
  }
  for (const Ast::Param& p : m.params) {
    int r = alloc_local(c, p.pos);
    bind_local(c, p.name.str(), r, p.ty, p.id);
    auto g = v.item_gc.find(p.id);
    if (g != v.item_gc.end()) {
      mask_set(c, r, g->second);
    } else if (p.conv == Ast::Conv::Take && !is_table_ty(st, p.ty)) {
      int k = field_kind(st, p.ty);
      if (k == OWNED || k == MULTI || k == MAP) mask_set(c, r, false);
      if (k == GCREF) mask_set(c, r, true);
    }
  }
  for (const Stmt* s : m.body) emit_stmt(c, *s);
  stmt_reset(c);
  c.cur_line = m.pos.line;
  emit_scope_drops(c, m.id, RegionKind::Body);
  bool ends_in_return = false;
  if (!c.code.empty()) {
    uint32_t op = KS_OP(c.code.back());
    ends_in_return = op == OP_RET || op == OP_RET0;
  }
  if (c.code.empty() || c.max_jump_target >= here(c) || !ends_in_return)
    op_abc(c, OP_RET0, 0, 0, 0);
  int regs = c.max_reg + 1;
  if (regs > KS_MAX_REGS) {
    over_budget(c, m.pos);
    regs = KS_MAX_REGS;
  }
  out.reg_count = static_cast<uint32_t>(regs < 1 ? 1 : regs);
  out.code = std::move(c.code);
  out.lines = std::move(c.lines);
  out.drops = std::move(c.drops);
}

std::vector<std::string> needed_records(const Ast::Program& prog) {
  std::vector<std::string> out;
  auto add = [&](const std::string& n) {
    for (const auto& x : out)
      if (x == n) return;
    out.push_back(n);
  };
  auto visit = [&](const Types::StringSet&, const Expr& e) {
    if (e.kind == ExprKind::Try) add(Types::error_record_name);
    if (e.kind == ExprKind::Call && e.call.callee->kind == ExprKind::Field &&
        e.call.callee->field.obj->kind == ExprKind::Ident) {
      const Types::StdlibMember* m =
          Types::stdlib_member(e.call.callee->field.obj->ident, e.call.callee->field.name);
      if (m && m->record) add(m->record);
    }
  };
  Types::walk_program_exprs(visit, prog);
  // Field defaults are raw tokens: a `try` or a record-returning library
  // call written there needs its record as well.
  for (const Ast::Decl& d : prog.decls) {
    if (d.kind != Ast::DeclKind::Class) continue;
    for (const Ast::Field& f : d.class_->fields) {
      if (!f.default_ || f.default_->kind != Ast::FieldDefaultKind::Tokens) continue;
      const auto& t = f.default_->tokens;
      for (size_t i = 0; i < t.size(); ++i) {
        if (t[i].kind == Lexer::TokenKind::KW_TRY) add(Types::error_record_name);
        if (i + 2 < t.size() && t[i].kind == Lexer::TokenKind::IDENT &&
            t[i + 1].kind == Lexer::TokenKind::DOT && t[i + 2].kind == Lexer::TokenKind::IDENT) {
          const Types::StdlibMember* m = Types::stdlib_member(t[i].text(), t[i + 2].text());
          if (m && m->record) add(m->record);
        }
      }
    }
  }
  return out;
}

std::optional<std::vector<uint32_t>> satisfies(const State& st, uint32_t cls, const IfaceEntry& i) {
  const ClassEntry& ce = st.classes[cls];
  auto info = st.syms.interfaces.find(i.name);
  // The checker's signatures of the interface, in the order of i.sigs.
  const std::vector<Types::SigInfo>* sigs = nullptr;
  if (info != st.syms.interfaces.end() && info->second.sigs.size() == i.sigs.size()) sigs = &info->second.sigs;
  std::vector<uint32_t> out;
  for (size_t j = 0; j < i.sigs.size(); ++j) {
    const auto& [name, nparams] = i.sigs[j];
    if (!ce.method_names.count(name)) return std::nullopt;
    const Types::MethodInfo* mi = class_method(st, ce.name, name);
    if (!mi || mi->is_static || mi->params.size() != nparams) return std::nullopt;
    // A method whose parameters or result differ from the signature gets no
    // row: a call through the interface then traps instead of handing it
    // values of another kind.
    if (!sigs || (*sigs)[j].name != name || !Types::method_meets_sig(*mi, (*sigs)[j])) return std::nullopt;
    auto idx = st.method_index.find(ce.name + "." + name);
    if (idx == st.method_index.end()) return std::nullopt;
    out.push_back(idx->second);
  }
  return out;
}

}  // namespace Emit::detail
