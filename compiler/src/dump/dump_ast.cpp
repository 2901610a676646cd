// dump_ast.cpp — The syntax-tree dump (--dump-ast) and the printers of
// written types, signatures and expressions that diagnostics and later
// phases share. Everything appends into one output buffer; the public
// functions wrap that.
#include <cstdio>

#include "dump/dump.h"
#include "fmt/fmt.h"

namespace Dump {

using Ast::Expr;
using Ast::ExprKind;
using Ast::Stmt;
using Ast::StmtKind;

namespace {

// The decimal digits of v, ending just before `end`; returns the start.
char* int_before(char* end, int32_t v) {
  // Negating in unsigned arithmetic keeps the smallest int32_t well defined: -2147483648 becomes
  // 2147483648, a magnitude that int32_t itself cannot hold.
  uint32_t u = v < 0 ? uint32_t(0) - uint32_t(v) : uint32_t(v);
  // The body runs before the test so that 0 still yields the digit "0".
  do {
    *--end = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) *--end = '-';
  return end;
}

// "LINE:COL": positions are on nearly every dump line, so no snprintf.
void put_pos(std::string& out, Ast::Pos p) {
  // Two signed 32-bit numbers take at most 11 bytes apiece and the colon one more, 23 in total, so
  // the backward writes stay inside the buffer.
  char buf[32];
  char* e = buf + sizeof buf;
  char* b = int_before(e, p.col);
  *--b = ':';
  b = int_before(b, p.line);
  out.append(b, size_t(e - b));
}

void put_int(std::string& out, long long v) {
  char buf[32];
  // A 64-bit value needs at most 20 characters, sign included, so nothing is cut and n is the
  // exact length to append.
  int n = snprintf(buf, sizeof buf, "%lld", v);
  out.append(buf, size_t(n));
}

// Map and Backlink read name2 as well as name. Nullable reads neither and recurses into inner, so
// a nullable map comes out as ?map<K, V>.
void put_ty(std::string& out, const Ast::FieldTy& t) {
  using K = Ast::FieldTyKind;
  switch (t.kind) {
    case K::Named: out += t.name.sv(); return;
    case K::Ref: out += "ref "; out += t.name.sv(); return;
    case K::Multi: out += "multi "; out += t.name.sv(); return;
    case K::Map:
      out += "map<";
      out += t.name.sv();
      out += ", ";
      out += t.name2.sv();
      out += '>';
      return;
    case K::Backlink:
      out += "backlink ";
      out += t.name.sv();
      out += '.';
      out += t.name2.sv();
      return;
    case K::Nullable:
      out += '?';
      // A nullable type without an inner type prints as the question mark alone.
      if (t.inner) put_ty(out, *t.inner);
      return;
    case K::Actor: out += "actor "; out += t.name.sv(); return;
  }
}

void put_params(std::string& out, Ast::Span<Ast::Param> ps) {
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ", ";
    // conv_str brings its own trailing space, or an empty string for Borrow, so no separator is
    // added here: "mut x: T" against "x: T".
    out += conv_str(ps[i].conv);
    out += ps[i].name.sv();
    out += ": ";
    put_ty(out, *ps[i].ty);
  }
}

// A null ret means no result type was given, and the arrow is then left out too. The text has no
// position, indentation or newline, so it serves both sig_str and the METHOD lines of the dump.
void put_sig(std::string& out, Ast::Str name, Ast::Span<Ast::Param> ps, const Ast::FieldTy* ret) {
  out += name.sv();
  out += '(';
  put_params(out, ps);
  out += ')';
  if (ret) {
    out += " -> ";
    put_ty(out, *ret);
  }
}

void put_token_labels(std::string& out, Ast::Span<Lexer::Token> toks) {
  for (size_t i = 0; i < toks.size(); ++i) {
    if (i) out += ' ';
    out += Lexer::kind_label(toks[i]);
  }
}

// Declared ahead because put_exprs and put_inits call it, and it calls them in turn for arguments,
// list items and field values.
void put_expr(std::string& out, const Expr& e);

void put_exprs(std::string& out, Ast::Span<const Expr*> xs) {
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    put_expr(out, *xs[i]);
  }
}

void put_inits(std::string& out, Ast::Span<Ast::FieldInit> fs) {
  for (size_t i = 0; i < fs.size(); ++i) {
    if (i) out += ", ";
    out += fs[i].name.sv();
    out += ": ";
    put_expr(out, *fs[i].value);
  }
}

// Recurses through the tree and adds no line breaks of its own, so callers can place the result
// inside a line. Nested binary operands get no parentheses, so the text does not show grouping: a
// * (b + c) comes out as a * b + c.
void put_expr(std::string& out, const Expr& e) {
  switch (e.kind) {
    case ExprKind::IntLit: put_int(out, e.int_val); return;
    case ExprKind::FloatLit: out += Fmt::hex_float(e.float_val); return;
    case ExprKind::StrLit:
      out += '"';
      out += e.str_val.sv();
      out += '"';
      return;
    case ExprKind::BoolLit: out += e.bool_val ? "true" : "false"; return;
    case ExprKind::Ident: out += e.ident.sv(); return;
    case ExprKind::Nil: out += "nil"; return;
    case ExprKind::EmptyMap: out += "{}"; return;
    case ExprKind::Field:
      put_expr(out, *e.field.obj);
      out += '.';
      out += e.field.name.sv();
      return;
    case ExprKind::Index:
      put_expr(out, *e.index.obj);
      out += '[';
      put_expr(out, *e.index.index);
      out += ']';
      return;
    case ExprKind::Call:
      put_expr(out, *e.call.callee);
      out += '(';
      put_exprs(out, e.call.args);
      out += ')';
      return;
    case ExprKind::Unary:
      out += e.unary.op == Ast::UnOp::Neg ? "-" : "not ";
      put_expr(out, *e.unary.operand);
      return;
    case ExprKind::Binary: {
      // Left-nested chains are printed without recursing down the left side.
      std::vector<const Expr*> spine;
      // Collects the operators from the outermost inwards. For a + b - c the spine holds the "-"
      // node, then the "+" node, and x stops at a, the first operand that is not binary. Recursion
      // depth therefore does not grow with the length of such a chain.
      const Expr* x = &e;
      while (x->kind == ExprKind::Binary) {
        spine.push_back(x);
        x = x->binary.lhs;
      }
      put_expr(out, *x);
      // Going backwards restores reading order: after a come "+ b" and then "- c". The decrement
      // sits in the test so that the unsigned index can handle element 0 and still end the loop.
      for (size_t i = spine.size(); i-- > 0;) {
        out += ' ';
        out += binop_str(spine[i]->binary.op);
        out += ' ';
        put_expr(out, *spine[i]->binary.rhs);
      }
      return;
    }
    case ExprKind::Ctor:
      out += e.ctor->cls.sv();
      out += " { ";
      put_inits(out, e.ctor->fields);
      out += " }";
      return;
    case ExprKind::DbStub:
      out += "DB_STUB(";
      put_token_labels(out, e.tokens);
      out += ')';
      return;
    case ExprKind::Insert:
      out += "INSERT ";
      out += e.ctor->cls.sv();
      out += " { ";
      put_inits(out, e.ctor->fields);
      out += " }";
      return;
    case ExprKind::Delete:
      out += "DELETE ";
      put_expr(out, *e.inner);
      return;
    case ExprKind::Interp:
      out += "INTERP(";
      put_expr(out, *e.inner);
      out += ')';
      return;
    case ExprKind::Switch: {
      out += "SWITCH ";
      put_expr(out, *e.switch_.subject);
      out += " { ";
      for (size_t i = 0; i < e.switch_.arms.size(); ++i) {
        const Ast::Arm& a = e.switch_.arms[i];
        if (i) out += ' ';
        // Arm bodies are elided as "..." and just the case values are printed, which keeps the
        // switch within the line of its statement.
        if (a.is_default) {
          out += "default: ...";
        } else {
          out += "case ";
          put_exprs(out, a.values);
          out += ": ...";
        }
      }
      out += " }";
      return;
    }
    case ExprKind::Spawn:
      out += "spawn ";
      out += e.ctor->cls.sv();
      out += '{';
      put_inits(out, e.ctor->fields);
      out += '}';
      return;
    case ExprKind::List:
      out += '[';
      put_exprs(out, e.items);
      out += ']';
      return;
    case ExprKind::As:
      put_expr(out, *e.as.expr);
      out += " as ";
      put_ty(out, *e.as.ty);
      return;
    case ExprKind::Try:
      out += "TRY ";
      put_expr(out, *e.try_->expr);
      out += " CATCH (";
      out += e.try_->var.sv();
      out += ") { ";
      // The handler is summed up by its statement count, because this function appends to a plain
      // string and has no Lines to indent nested statements with.
      put_int(out, (long long)e.try_->handler.size());
      out += " stmt }";
      return;
    case ExprKind::Query: {
      const Ast::Query& q = *e.query;
      out += "QUERY from ";
      out += q.var.sv();
      out += " in ";
      // The source kind decides which member is read: a table gives its name, while any other kind
      // must have a non-null expr.
      if (q.source.kind == Ast::QuerySourceKind::Table)
        out += q.source.table.sv();
      else
        put_expr(out, *q.source.expr);
      for (const Expr* w : q.wheres) {
        out += " where ";
        put_expr(out, *w);
      }
      // A null group_key means there is no grouping clause, and group_name is then not read.
      if (q.group_key) {
        out += " group by ";
        put_expr(out, *q.group_key);
        out += " into ";
        out += q.group_name.sv();
      }
      out += " select ";
      put_expr(out, *q.select);
      return;
    }
  }
}

// Appends one line: `depth` levels of two-space indentation, then `text`.
// With a sink, the text so far goes to it whenever a line starts past the
// flush size, so a dump far larger than memory is never held at once.
struct Lines {
  std::string out;
  // Borrowed, not owned: the function it points to must outlive this object. Null means that the
  // whole text stays in out.
  const std::function<void(std::string_view)>* sink = nullptr;
  static constexpr size_t flush_size = size_t(1) << 20;
  void indent(int depth) {
    // The check comes before the new line's indentation. Callers have ended the previous line by
    // then, so a piece handed to the sink stops at a line end. It may exceed the flush size, since
    // text added between two calls is not measured.
    if (sink && out.size() >= flush_size) {
      (*sink)(out);
      out.clear();
    }
    out.append(size_t(depth) * 2, ' ');
  }
};

void put_stmts(Lines& L, Ast::Span<const Stmt*> ss, int depth);

void put_stmt(Lines& L, const Stmt& s, int depth) {
  // This reference stays valid while nested statements flush, because indent clears the string in
  // place and does not replace it.
  std::string& out = L.out;
  L.indent(depth);
  put_pos(out, s.pos);
  switch (s.kind) {
    case StmtKind::Let:
      out += " LET ";
      out += s.let.name.sv();
      // The type is optional; without one the line reads "LET x = value".
      if (s.let.ty) {
        out += ": ";
        put_ty(out, *s.let.ty);
      }
      out += " = ";
      put_expr(out, *s.let.value);
      out += '\n';
      return;
    case StmtKind::Assign:
      out += " ASSIGN ";
      put_expr(out, *s.assign.target);
      out += " = ";
      put_expr(out, *s.assign.value);
      out += '\n';
      return;
    case StmtKind::If:
      out += " IF ";
      put_expr(out, *s.if_.cond);
      out += '\n';
      put_stmts(L, s.if_.then_body, depth + 1);
      // The flag is tested instead of the body's size, so an else with an empty body still gets
      // its ELSE line. That line has its own position and the depth of the IF.
      if (s.if_.has_else) {
        L.indent(depth);
        put_pos(out, s.if_.else_pos);
        out += " ELSE\n";
        put_stmts(L, s.if_.else_body, depth + 1);
      }
      return;
    case StmtKind::While:
      out += " WHILE ";
      put_expr(out, *s.while_.cond);
      out += '\n';
      put_stmts(L, s.while_.body, depth + 1);
      return;
    case StmtKind::For:
      out += " FOR ";
      out += s.for_.name.sv();
      if (s.for_.has_second) {
        out += ", ";
        out += s.for_.second.sv();
      }
      out += " IN ";
      put_expr(out, *s.for_.iterable);
      out += '\n';
      put_stmts(L, s.for_.body, depth + 1);
      return;
    case StmtKind::Return:
      out += " RETURN";
      if (s.ret) {
        out += ' ';
        put_expr(out, *s.ret);
      }
      out += '\n';
      return;
    case StmtKind::ExprStmt:
      // A stub that forms the whole statement gets its own line form, "DB_STUB a b". Inside a
      // larger expression put_expr writes it as "DB_STUB(a b)".
      if (s.expr->kind == ExprKind::DbStub) {
        out += " DB_STUB ";
        put_token_labels(out, s.expr->tokens);
      } else {
        out += " EXPR ";
        put_expr(out, *s.expr);
      }
      out += '\n';
      return;
    case StmtKind::DoWhile:
      out += " DO\n";
      put_stmts(L, s.do_while.body, depth + 1);
      // The condition closes the loop on a second line at the depth of DO. It repeats the
      // statement's position, so both lines of one loop start with the same LINE:COL.
      L.indent(depth);
      put_pos(out, s.pos);
      out += " WHILE ";
      put_expr(out, *s.do_while.cond);
      out += '\n';
      return;
    case StmtKind::Break: out += " BREAK\n"; return;
    case StmtKind::Continue: out += " CONTINUE\n"; return;
  }
}

void put_stmts(Lines& L, Ast::Span<const Stmt*> ss, int depth) {
  for (const Stmt* s : ss) put_stmt(L, *s, depth);
}

// Starts with a space so that it can follow a type directly, and appends nothing for a null
// default. A default that is not now() is shown as its token labels, not as an expression tree.
void put_default(std::string& out, const Ast::FieldDefault* d) {
  if (!d) return;
  if (d->kind == Ast::FieldDefaultKind::Now) {
    out += " = now()";
    return;
  }
  out += " = ";
  put_token_labels(out, d->tokens);
}

void put_annotations(std::string& out, Ast::Span<Ast::Str> anns) {
  // Each annotation carries its own leading space, so an empty list leaves no trailing blank on
  // the field's line.
  for (Ast::Str a : anns) {
    out += " @";
    out += a.sv();
  }
}

void put_quoted(std::string& out, std::string_view s) {
  out += '"';
  // The unsigned type matters: with a signed char, bytes from 128 up would be negative and would
  // print as large unsigned numbers.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        // Other control bytes and those above 126 become a backslash and three decimal digits, not
        // octal: byte 7 gives \007 and byte 200 gives \200. With the terminator that is 5 bytes,
        // which fits buf.
        if (c < 32 || c > 126) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\%03u", unsigned(c));
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void put_class_annotations(std::string& out, const Ast::ClassDecl& c) {
  if (c.gc) out += " @gc";
  if (!c.table) return;
  const Ast::TableCfg& t = *c.table;
  // A table with neither a name nor indexes prints without parentheses.
  if (!t.has_name && t.indexes.empty()) {
    out += " @table";
    return;
  }
  out += " @table(";
  // Tracks whether a comma is due, since the name may be absent and the indexes may repeat. A name
  // t with indexes (a, b) and (c) gives @table(name="t", index=[a, b], index=[c]).
  bool first = true;
  if (t.has_name) {
    out += "name=";
    put_quoted(out, t.name.sv());
    first = false;
  }
  for (const Ast::Span<Ast::Str>& idx : t.indexes) {
    if (!first) out += ", ";
    first = false;
    out += "index=[";
    for (size_t i = 0; i < idx.size(); ++i) {
      if (i) out += ", ";
      out += idx[i].sv();
    }
    out += ']';
  }
  out += ')';
}

void put_field(Lines& L, const Ast::Field& f, int depth) {
  std::string& out = L.out;
  L.indent(depth);
  put_pos(out, f.pos);
  out += " FIELD ";
  out += f.name.sv();
  out += ": ";
  put_ty(out, *f.ty);
  put_default(out, f.default_);
  put_annotations(out, f.annotations);
  out += '\n';
}

void put_const(Lines& L, const Ast::ConstDecl& c, int depth) {
  L.indent(depth);
  put_pos(L.out, c.pos);
  L.out += " CONST ";
  L.out += c.name.sv();
  L.out += " = ";
  put_expr(L.out, *c.value);
  L.out += '\n';
}

// Serves class methods at depth 1 and free functions at depth 0, so a top-level function is also
// labelled METHOD. The body goes one level below its header.
void put_method(Lines& L, const Ast::Method& m, int depth) {
  L.indent(depth);
  put_pos(L.out, m.pos);
  L.out += m.pub ? " PUB METHOD " : " METHOD ";
  put_sig(L.out, m.name, m.params, m.ret);
  L.out += '\n';
  put_stmts(L, m.body, depth + 1);
}

// Class, interface, use and union headers start at column 0 and do not call indent, so a sink gets
// its chance to flush at the next line that does.
void put_decl(Lines& L, const Ast::Decl& d) {
  std::string& out = L.out;
  switch (d.kind) {
    case Ast::DeclKind::Class: {
      const Ast::ClassDecl& c = *d.class_;
      put_pos(out, c.pos);
      out += ' ';
      if (c.pub) out += "PUB ";
      // is_typedef is tested first and wins over is_class; TYPE is what remains when neither is
      // set.
      out += c.is_typedef ? "TYPEDEF" : c.is_class ? "CLASS" : "TYPE";
      out += ' ';
      out += c.name.sv();
      put_class_annotations(out, c);
      out += '\n';
      // Members are grouped by kind, so the dump does not keep the source order between a field
      // and a method. The printed positions still tell it.
      for (const Ast::Field& f : c.fields) put_field(L, f, 1);
      for (const Ast::ConstDecl& k : c.consts) put_const(L, k, 1);
      for (const Ast::Method& m : c.methods) put_method(L, m, 1);
      return;
    }
    case Ast::DeclKind::Interface: {
      const Ast::InterfaceDecl& i = *d.interface;
      put_pos(out, i.pos);
      out += i.pub ? " PUB INTERFACE " : " INTERFACE ";
      out += i.name.sv();
      out += '\n';
      for (const Ast::Sig& s : i.sigs) {
        L.indent(1);
        put_pos(out, s.pos);
        out += " METHOD ";
        put_sig(out, s.name, s.params, s.ret);
        out += '\n';
      }
      return;
    }
    case Ast::DeclKind::Fn: put_method(L, *d.fn, 0); return;
    case Ast::DeclKind::Use: {
      const Ast::UseDecl& u = *d.use;
      put_pos(out, u.pos);
      out += " USE ";
      for (size_t i = 0; i < u.path.size(); ++i) {
        if (i) out += '/';
        out += u.path[i].sv();
      }
      out += '\n';
      return;
    }
    case Ast::DeclKind::Const: put_const(L, *d.const_, 0); return;
    case Ast::DeclKind::Union: {
      const Ast::UnionDecl& u = *d.union_;
      put_pos(out, u.pos);
      out += u.pub ? " PUB UNION " : " UNION ";
      out += u.name.sv();
      out += " = ";
      for (size_t i = 0; i < u.variants.size(); ++i) {
        const Ast::Variant& v = u.variants[i];
        if (i) out += " | ";
        out += v.name.sv();
        // A variant without payload prints as its bare name, with no empty parentheses: A | B(x:
        // T).
        if (!v.payload.empty()) {
          out += '(';
          for (size_t j = 0; j < v.payload.size(); ++j) {
            if (j) out += ", ";
            out += v.payload[j].name.sv();
            out += ": ";
            put_ty(out, *v.payload[j].ty);
          }
          out += ')';
        }
      }
      out += '\n';
      return;
    }
  }
}

// The lines of a buffer without their final newlines.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    // A last line without a newline is taken up to the end of the text. The start then moves past
    // the size and ends the loop. Empty text gives no lines, while a blank line in the middle
    // gives an empty string.
    if (nl == std::string::npos) nl = s.size();
    lines.emplace_back(s, start, nl - start);
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::string pos_str(Ast::Pos p) {
  std::string out;
  put_pos(out, p);
  return out;
}

std::string field_ty_str(const Ast::FieldTy& t) {
  std::string out;
  put_ty(out, t);
  return out;
}

// The non-empty results end in a space because callers append the parameter name right after them.
// The return below the switch covers a value outside the enumerators.
const char* conv_str(Ast::Conv c) {
  switch (c) {
    case Ast::Conv::Borrow: return "";
    case Ast::Conv::Mut: return "mut ";
    case Ast::Conv::Take: return "take ";
  }
  return "";
}

// Must give the same text as one entry of put_params, which builds its entries separately; a
// change to the format belongs in both.
std::string param_str(const Ast::Param& p) {
  std::string out = conv_str(p.conv);
  out += p.name.sv();
  out += ": ";
  put_ty(out, *p.ty);
  return out;
}

std::string params_str(Ast::Span<Ast::Param> ps) {
  std::string out;
  put_params(out, ps);
  return out;
}

std::string sig_str(Ast::Str name, Ast::Span<Ast::Param> ps, const Ast::FieldTy* ret) {
  std::string out;
  put_sig(out, name, ps, ret);
  return out;
}

std::string default_str(const Ast::FieldDefault* d) {
  std::string out;
  put_default(out, d);
  return out;
}

std::string annotations_str(Ast::Span<Ast::Str> anns) {
  std::string out;
  put_annotations(out, anns);
  return out;
}

std::string dump_field(const Ast::Field& f) {
  Lines L;
  put_field(L, f, 0);
  // put_field ends its line with a newline, so the string is not empty here and the removed
  // character is that newline.
  L.out.pop_back();
  return L.out;
}

const char* binop_str(Ast::BinOp op) {
  // Indexed by the numeric value of the operator, so the order must match the enumerators of
  // Ast::BinOp. A new operator needs its text at the same place.
  static const char* const names[Ast::binop_count] = {
      "+", "-", "*", "/", "%", "..", "==", "!=", "<", "<=", ">", ">=", "and", "or",
      "&", "|", "^", "<<", ">>",
  };
  int i = int(op);
  return i >= 0 && i < Ast::binop_count ? names[i] : "?";
}

std::string dbstub_tokens_str(Ast::Span<Lexer::Token> toks) {
  std::string out;
  put_token_labels(out, toks);
  return out;
}

std::string expr_str(const Ast::Expr& e) {
  std::string out;
  put_expr(out, e);
  return out;
}

std::vector<std::string> dump_stmt(const Ast::Stmt& s) {
  Lines L;
  put_stmt(L, s, 0);
  return split_lines(L.out);
}

std::vector<std::string> dump_decl(const Ast::Decl& d) {
  Lines L;
  put_decl(L, d);
  return split_lines(L.out);
}

std::string dump_ast(const Ast::Program& prog) {
  Lines L;
  for (const Ast::Decl& d : prog.decls) put_decl(L, d);
  // The move is explicit because out is a member of a local object, and returning it plainly would
  // copy the whole dump.
  return std::move(L.out);
}

void dump_ast_to(const Ast::Program& prog, const std::function<void(std::string_view)>& sink) {
  Lines L;
  // Pointing at the caller's function is enough, as L does not outlive this call.
  L.sink = &sink;
  for (const Ast::Decl& d : prog.decls) put_decl(L, d);
  // Sends what is left below the flush size. The pieces joined in order equal the result of
  // dump_ast, and a program without declarations does not reach the sink at all.
  if (!L.out.empty()) sink(L.out);
}

}  // namespace Dump
