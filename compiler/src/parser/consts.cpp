// consts.cpp — The parse entry and constant substitution: every use of a
// constant's name in a body becomes a copy of its literal (keeping the
// name's node id and position), except where the name is locally bound.
#include <string_view>
#include <unordered_map>

#include "ast/rewrite.h"
#include "parser/parser_impl.h"

namespace Parser {

using Ast::Expr;
using Ast::ExprKind;
using Ast::Span;

namespace {

// The parse of one file over the tokens `st` reads (a whole list or a
// stream), with its limits set in `nesting`.
Ast::Program parse_file(Diag::Collector& diag, const std::string& file, State& st,
                        Nesting& nesting) {
  auto arena = std::make_shared<Ast::Arena>();
  nesting.collector = &diag;
  st.file = &file;
  st.collector = &diag;
  st.arena = arena.get();
  st.nesting = &nesting;
  Ast::Program prog = parse_program(st);
  // A parse stopped early still reports the lexer's diagnostics of the rest.
  if (st.stream) st.stream->skip_rest();
  prog.arena = std::move(arena);
  return subst_consts(ConstMap{}, prog);
}

}  // namespace

Ast::Program parse(Diag::Collector& diag, const std::string& file, Lexer::TokenList&& tokens) {
  // The lexer always ends the list with EOF_, and every loop of the parser
  // relies on it; a list without one (built by hand) gets one added.
  if (tokens.empty() || tokens.back().kind != Lexer::TokenKind::EOF_) {
    Lexer::Token eof;
    eof.kind = Lexer::TokenKind::EOF_;
    if (!tokens.empty()) {
      eof.line = tokens.back().line;
      eof.col = tokens.back().col;
    }
    tokens.toks.push_back(eof);
  }
  Nesting nesting;
  init_nesting(nesting, tokens.data(), int(tokens.size()));
  State st;
  st.tokens = tokens.data();
  st.count = int(tokens.size());
  st.list = &tokens;
  return parse_file(diag, file, st, nesting);
}

Ast::Program parse_source(Diag::Collector& diag, const std::string& file, std::string_view src) {
  Lexer::Stream stream(diag, file, src);
  stream.fill(0);
  Nesting nesting;
  init_nesting(nesting, nullptr, 0);
  set_nesting_limits(nesting, int64_t(stream.kept()), stream.body_bytes());
  State st;
  st.stream = &stream;
  st.tokens = stream.data();
  st.count = int(stream.size());
  return parse_file(diag, file, st, nesting);
}

ConstMap const_map(const std::vector<const Ast::ConstDecl*>& consts) {
  ConstMap m;
  for (const Ast::ConstDecl* c : consts) m[c->name.str()] = c->value;
  return m;
}

ConstMap const_map(Span<Ast::ConstDecl> consts) {
  ConstMap m;
  for (const Ast::ConstDecl& c : consts) m[c.name.str()] = c.value;
  return m;
}

ConstMap top_level_consts(const Ast::Program& prog) {
  ConstMap m;
  for (const Ast::Decl& d : prog.decls)
    if (d.kind == Ast::DeclKind::Const) m[d.const_->name.str()] = d.const_->value;
  return m;
}

namespace {

// The names bound at the current point of a body, as counts so that
// shadowing binds nest; `mark`/`restore` scope the names a block adds.
class Bound {
 public:
  bool has(std::string_view n) const {
    auto it = counts_.find(n);
    return it != counts_.end() && it->second > 0;
  }
  void add(std::string_view n) {
    ++counts_[n];
    added_.push_back(n);
  }
  size_t mark() const { return added_.size(); }
  void restore(size_t m) {
    while (added_.size() > m) {
      --counts_[added_.back()];
      added_.pop_back();
    }
  }

 private:
  std::unordered_map<std::string_view, int> counts_;
  std::vector<std::string_view> added_;
};

// Replaces each unbound name of a constant by a copy of its literal.
class Subst : public Ast::Rewriter {
 public:
  // Searched in order: a class's own constants (or null), the file's own
  // top-level constants, the constants given by the driver. Layering them
  // avoids copying the maps per file and per class.
  const ConstMap* own = nullptr;
  const ConstMap* given = nullptr;

 protected:
  const Expr* replace(const Expr* e) override {
    if (e->kind != ExprKind::Ident) return nullptr;
    const Expr* lit = lookup(e->ident.sv());
    if (lit == nullptr || bound_.has(e->ident.sv())) return nullptr;
    return literal_for(e, lit);
  }
  void enter_class(const Ast::ClassDecl* c) override {
    local_map_ = c != nullptr ? const_map(c->consts) : ConstMap{};
    local_ = c != nullptr ? &local_map_ : nullptr;
  }
  void bind(std::string_view name) override { bound_.add(name); }
  size_t mark() override { return bound_.mark(); }
  void restore(size_t m) override { bound_.restore(m); }

 private:
  const ConstMap* local_ = nullptr;
  ConstMap local_map_;
  Bound bound_;

  const Expr* lookup(std::string_view name) const {
    for (const ConstMap* m : {local_, own, given}) {
      if (m == nullptr) continue;
      auto it = m->find(name);
      if (it != m->end()) return it->second;
    }
    return nullptr;
  }

  const Expr* literal_for(const Expr* id_node, const Expr* lit) {
    Expr* e = arena().expr(lit->kind, id_node->id, id_node->pos);
    switch (lit->kind) {
      case ExprKind::IntLit: e->int_val = lit->int_val; break;
      case ExprKind::FloatLit: e->float_val = lit->float_val; break;
      case ExprKind::BoolLit: e->bool_val = lit->bool_val; break;
      case ExprKind::StrLit: e->str_val = arena().text(lit->str_val); break;
      default: break;
    }
    return e;
  }
};

}  // namespace

Ast::Program subst_consts(const ConstMap& consts, const Ast::Program& prog) {
  ConstMap own = top_level_consts(prog);
  bool any_class_consts = false;
  for (const Ast::Decl& d : prog.decls)
    if (d.kind == Ast::DeclKind::Class && !d.class_->consts.empty()) any_class_consts = true;
  if (consts.empty() && own.empty() && !any_class_consts) return prog;
  Subst sub;
  sub.own = &own;
  sub.given = &consts;
  return sub.program(prog);
}

}  // namespace Parser
