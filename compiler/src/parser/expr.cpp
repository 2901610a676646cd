// expr.cpp — Blocks and statements (with compound assignment), expressions
// by operator level, constructor, list, map, switch and try forms, queries,
// insert, delete, data-base stubs and text interpolation.
#include "parser/parser_impl.h"

namespace Parser {

using Ast::Expr;
using Ast::ExprKind;
using Ast::NodeId;
using Ast::Pos;
using Ast::Stmt;
using Ast::StmtKind;
using Ast::Str;

namespace {

// The expression grammar is mutually recursive: parse_primary goes back to parse_expr for
// parentheses, list items and switch parts, and parse_expr comes down again through parse_or, so
// these have to be declared ahead of their bodies.
const Expr* parse_or(State& st);
const Expr* parse_unary(State& st);
const Expr* parse_primary(State& st);

Expr* new_expr(State& st, ExprKind kind, NodeId id, Pos pos) { return st.arena->expr(kind, id, pos); }

Expr* new_binary(State& st, Ast::BinOp op, NodeId id, Pos pos, const Expr* l, const Expr* r) {
  Expr* e = new_expr(st, ExprKind::Binary, id, pos);
  e->binary.op = op;
  e->binary.lhs = l;
  e->binary.rhs = r;
  return e;
}

// Used where a block sits inside an expression. A `try` inside an `if` condition runs with
// no_brace set, but its handler block is already delimited by braces, so constructors and `{}` are
// allowed again for the statements in it.
Ast::Span<const Stmt*> parse_block_no_brace_off(State& st) {
  return with_no_brace(st, false, [&] { return parse_block(st); });
}

}  // namespace

// ---------------------------------------------------------------- statements

// block -> '{' { stmt } '}'
std::vector<const Stmt*> parse_block_vec(State& st) {
  expect(st, TokenKind::LBRACE, "'{' to open block");
  std::vector<const Stmt*> out;
  for (;;) {
    skip_newlines(st);
    if (peek(st) == TokenKind::RBRACE) {
      advance(st);
      break;
    }
    // Raised outside the `try` below, so running out of input leaves this block instead of being
    // taken for one bad statement and looped on.
    if (at_end(st)) fail(st, peek_pos(st), syntax_code, "unexpected end of input inside block");
    try {
      out.push_back(parse_stmt(st));
    } catch (const ParseError&) {
      // The failed statement is dropped and the block goes on from the point the sync finds, so
      // one syntax error doesn't hide the statements after it.
      sync_to_next_stmt(st);
    }
  }
  return out;
}

// The vector lives only as long as the call; the tree keeps the arena's copy.
Ast::Span<const Stmt*> parse_block(State& st) { return st.arena->copy(parse_block_vec(st)); }

namespace {

Stmt* new_stmt(State& st, StmtKind kind, NodeId id, Pos pos) { return st.arena->stmt(kind, id, pos); }

// let -> 'let' IDENT [':' field_ty] '=' expr end
const Stmt* parse_let_stmt(State& st) {
  Stmt* s = new_stmt(st, StmtKind::Let, fresh_id(st), peek_pos(st));
  advance(st);
  s->let.name = expect_ident(st, "let-binding name");
  // A null type records that the binding has no annotation.
  s->let.ty = accept(st, TokenKind::COLON) ? parse_field_ty(st) : nullptr;
  expect(st, TokenKind::EQ, "'=' in let binding");
  s->let.value = parse_expr(st);
  end_of_stmt(st);
  return s;
}

// if -> 'if' expr block [ 'else' ( if | block ) ]
const Stmt* parse_if_stmt(State& st) {
  Stmt* s = new_stmt(st, StmtKind::If, fresh_id(st), peek_pos(st));
  advance(st);
  // With no_brace set, the `{` after the condition is left for the body. In `if ready { ... }`
  // parse_primary sees an IDENT followed by LBRACE, which would otherwise start the constructor
  // `ready { ... }` and swallow the block.
  s->if_.cond = parse_expr_no_brace(st);
  s->if_.then_body = parse_block(st);
  // Lets `else` stand on a line after the closing brace. When no `else` follows, the newlines are
  // consumed all the same; the loops that collect statements skip them anyway.
  skip_newlines(st);
  if (peek(st) == TokenKind::KW_ELSE) {
    s->if_.has_else = true;
    s->if_.else_pos = peek_pos(st);
    advance(st);
    skip_newlines(st);
    if (peek(st) == TokenKind::KW_IF) {
      // `else if` has no form of its own: the second `if` becomes the single statement of the else
      // body, so a chain of them is a nest of If statements, each inside the else_body of the one
      // before.
      std::vector<const Stmt*> one{parse_if_stmt(st)};
      s->if_.else_body = st.arena->copy(one);
    } else {
      s->if_.else_body = parse_block(st);
    }
  }
  return s;
}

// while -> 'while' expr block
const Stmt* parse_while_stmt(State& st) {
  Stmt* s = new_stmt(st, StmtKind::While, fresh_id(st), peek_pos(st));
  advance(st);
  s->while_.cond = parse_expr_no_brace(st);
  s->while_.body = parse_block(st);
  return s;
}

// for -> 'for' IDENT [',' IDENT] 'in' expr block
const Stmt* parse_for_stmt(State& st) {
  Stmt* s = new_stmt(st, StmtKind::For, fresh_id(st), peek_pos(st));
  advance(st);
  s->for_.name = expect_ident(st, "loop variable name");
  // has_second tells the two-variable form `for k, v in m` from the one-variable form, so readers
  // of the tree needn't inspect the name.
  if (accept(st, TokenKind::COMMA)) {
    s->for_.has_second = true;
    s->for_.second = expect_ident(st, "second loop variable name");
  }
  expect(st, TokenKind::KW_IN, "`in`");
  s->for_.iterable = parse_expr_no_brace(st);
  s->for_.body = parse_block(st);
  return s;
}

// return -> 'return' [expr] end
const Stmt* parse_return_stmt(State& st) {
  Stmt* s = new_stmt(st, StmtKind::Return, fresh_id(st), peek_pos(st));
  advance(st);
  TokenKind k = peek(st);
  // A bare `return` is recognised by what follows it. The token is only peeked at, so `{ return }`
  // leaves the brace for the enclosing block. NEWLINE is in the list, so a returned value has to
  // start on the same line as the keyword.
  if (k != TokenKind::SEMICOLON && k != TokenKind::RBRACE && k != TokenKind::NEWLINE &&
      k != TokenKind::EOF_)
    s->ret = parse_expr(st);
  end_of_stmt(st);
  return s;
}

// break -> 'break' end ; continue -> 'continue' end
const Stmt* parse_break_stmt(State& st, StmtKind kind) {
  Stmt* s = new_stmt(st, kind, fresh_id(st), peek_pos(st));
  advance(st);
  end_of_stmt(st);
  return s;
}

// do -> 'do' block 'while' expr end
const Stmt* parse_do_while_stmt(State& st) {
  Stmt* s = new_stmt(st, StmtKind::DoWhile, fresh_id(st), peek_pos(st));
  advance(st);
  s->do_while.body = parse_block(st);
  skip_newlines(st);
  expect(st, TokenKind::KW_WHILE, "`while` after `do { ... }`");
  // No block follows this condition, so unlike those of `if` and `while` it needs no brace
  // restriction and may contain a constructor.
  s->do_while.cond = parse_expr(st);
  end_of_stmt(st);
  return s;
}

const Expr* parse_insert_expr(State& st);

// Maps a compound assignment token to the binary operator it applies. On false, *op is left
// unwritten, so callers may read it only after a true result.
bool compound_op(TokenKind k, Ast::BinOp* op) {
  switch (k) {
    case TokenKind::PLUSEQ: *op = Ast::BinOp::Add; return true;
    case TokenKind::MINUSEQ: *op = Ast::BinOp::Sub; return true;
    case TokenKind::STAREQ: *op = Ast::BinOp::Mul; return true;
    case TokenKind::SLASHEQ: *op = Ast::BinOp::Div; return true;
    case TokenKind::PERCENTEQ: *op = Ast::BinOp::Mod; return true;
    default: return false;
  }
}

// The word can arrive either as a keyword token or as a plain identifier, and both count. An
// identifier spelled `insert` is therefore never read as a variable where a statement or an
// operand starts.
bool is_insert_trigger(const State& st) {
  return peek(st) == TokenKind::KW_INSERT || is_ident(st, "insert");
}

}  // namespace

// stmt -> insert | let | return | if | while | for | break | continue | do
//       | expr ['=' expr | op= expr] end
const Stmt* parse_stmt(State& st) {
  NestGuard guard(st);
  // Tested before the switch because the identifier spelling has no token kind of its own to
  // switch on.
  if (is_insert_trigger(st)) {
    Stmt* s = new_stmt(st, StmtKind::ExprStmt, fresh_id(st), peek_pos(st));
    s->expr = parse_insert_expr(st);
    end_of_stmt(st);
    return s;
  }
  switch (peek(st)) {
    case TokenKind::KW_LET: return parse_let_stmt(st);
    case TokenKind::KW_RETURN: return parse_return_stmt(st);
    case TokenKind::KW_IF: return parse_if_stmt(st);
    case TokenKind::KW_WHILE: return parse_while_stmt(st);
    case TokenKind::KW_FOR: return parse_for_stmt(st);
    case TokenKind::KW_BREAK: return parse_break_stmt(st, StmtKind::Break);
    case TokenKind::KW_CONTINUE: return parse_break_stmt(st, StmtKind::Continue);
    case TokenKind::KW_DO: return parse_do_while_stmt(st);
    default: break;
  }
  // Position, id and cursor are taken before the expression is read, since only the token after it
  // shows whether this is an assignment or a plain expression. The statement node then carries the
  // id drawn here, whichever form it turns out to be.
  Pos pos = peek_pos(st);
  NodeId id = fresh_id(st);
  int start = st.cursor;
  const Expr* e = parse_expr(st);
  Ast::BinOp op;
  if (peek(st) == TokenKind::EQ) {
    advance(st);
    Stmt* s = new_stmt(st, StmtKind::Assign, id, pos);
    s->assign.target = e;
    s->assign.value = parse_expr(st);
    end_of_stmt(st);
    return s;
  }
  // `a += 1` is stored as an Assign of `a` to Binary(Add, a, 1). The target is parsed a second
  // time from its first token, so the left operand is a separate subtree with ids of its own and
  // no node is shared between two parents.
  if (compound_op(peek(st), &op)) {
    Pos op_pos = peek_pos(st);
    advance(st);
    int after = st.cursor;
    // Charges the tokens about to be read again, operator included: for `a[i] += 2` that is 5. A
    // target can hold a `switch` whose arms contain further compound assignments, and each such
    // level would double the work, so the total is kept in the shared nesting record and capped.
    st.nesting->reread += after - start;
    if (st.nesting->reread > st.nesting->reread_limit) too_deep(st);
    st.cursor = start;
    const Expr* again = parse_expr(st);
    // The second reading stops in front of the operator again; the saved cursor jumps over it to
    // the right-hand side.
    st.cursor = after;
    const Expr* value = parse_expr(st);
    end_of_stmt(st);
    Stmt* s = new_stmt(st, StmtKind::Assign, id, pos);
    s->assign.target = e;
    // The addition or other operation is placed at the operator token, while the Assign around it
    // keeps the position where the statement starts.
    s->assign.value = new_binary(st, op, fresh_id(st), op_pos, again, value);
    return s;
  }
  end_of_stmt(st);
  Stmt* s = new_stmt(st, StmtKind::ExprStmt, id, pos);
  s->expr = e;
  return s;
}

// ---------------------------------------------------------------- expressions

// expr -> try | or_expr
const Expr* parse_expr(State& st) {
  NestGuard guard(st);
  // `try` is recognised only at the start of a full expression and covers everything down to `or`:
  // in `try a or b catch (e) c` the guarded part is `a or b`. As an operand, as in `1 + (try
  // ...)`, it needs the parentheses, because parse_primary has no case for it.
  if (peek(st) != TokenKind::KW_TRY) return parse_or(st);
  // try -> 'try' or_expr 'catch' '(' IDENT ')' ( block | expr )
  Expr* e = new_expr(st, ExprKind::Try, fresh_id(st), peek_pos(st));
  Ast::ExprTry* t = st.arena->make<Ast::ExprTry>();
  e->try_ = t;
  advance(st);
  t->expr = parse_or(st);
  skip_newlines(st);
  expect(st, TokenKind::KW_CATCH, "`catch` after a `try` expression");
  expect(st, TokenKind::LPAREN, "'(' before the catch variable");
  t->var = expect_ident(st, "catch variable name");
  expect(st, TokenKind::RPAREN, "')' after the catch variable");
  // A brace here always opens a handler block, so `catch (e) {}` is an empty block and not an
  // empty map.
  if (peek(st) == TokenKind::LBRACE) {
    t->handler = parse_block_no_brace_off(st);
  } else {
    const Expr* h = parse_expr(st);
    // A handler given as an expression is wrapped in one expression statement, so handler is a
    // statement list in both forms and later code has one shape to deal with.
    Stmt* s = new_stmt(st, StmtKind::ExprStmt, fresh_id(st), h->pos);
    s->expr = h;
    std::vector<const Stmt*> one{s};
    t->handler = st.arena->copy(one);
  }
  return e;
}

// For expressions directly followed by a block. Parentheses, call arguments, index brackets and
// list items lift the restriction inside themselves, as a `{` there can't be the start of that
// block.
const Expr* parse_expr_no_brace(State& st) {
  return with_no_brace(st, true, [&] { return parse_expr(st); });
}

namespace {

using Ast::BinOp;

// The binding level of a binary operator, 0 for any other token:
//   or -> and { 'or' and }
//   and -> comparison { 'and' comparison }
//   comparison -> concat { ('==' | '!=' | '<' | '<=' | '>' | '>=') concat }
//   concat -> additive { '..' additive }
//   additive -> multiplicative { ('+' | '-' | '|' | '^') multiplicative }
//   multiplicative -> unary { ('*' | '/' | '%' | '&' | '<<' | '>>') unary }
int binary_level(TokenKind k, BinOp* op) {
  // The bit operators share levels with arithmetic: `|` and `^` bind like `+`, while `&` and the
  // shifts bind like `*`. So `1 + 2 << 3` is 1 + (2 << 3) = 17, not 24. *op is written only when
  // the result is not 0.
  switch (k) {
    case TokenKind::KW_OR: *op = BinOp::Or; return 1;
    case TokenKind::KW_AND: *op = BinOp::And; return 2;
    case TokenKind::EQEQ: *op = BinOp::Eq; return 3;
    case TokenKind::NOTEQ: *op = BinOp::Neq; return 3;
    case TokenKind::LT: *op = BinOp::Lt; return 3;
    case TokenKind::LTEQ: *op = BinOp::Le; return 3;
    case TokenKind::GT: *op = BinOp::Gt; return 3;
    case TokenKind::GTEQ: *op = BinOp::Ge; return 3;
    case TokenKind::DOTDOT: *op = BinOp::Concat; return 4;
    case TokenKind::PLUS: *op = BinOp::Add; return 5;
    case TokenKind::DASH: *op = BinOp::Sub; return 5;
    case TokenKind::PIPE: *op = BinOp::BitOr; return 5;
    case TokenKind::CARET: *op = BinOp::BitXor; return 5;
    case TokenKind::STAR: *op = BinOp::Mul; return 6;
    case TokenKind::SLASH: *op = BinOp::Div; return 6;
    case TokenKind::PERCENT: *op = BinOp::Mod; return 6;
    case TokenKind::AMP: *op = BinOp::BitAnd; return 6;
    case TokenKind::SHL: *op = BinOp::Shl; return 6;
    case TokenKind::SHR: *op = BinOp::Shr; return 6;
    default: return 0;
  }
}

// The levels above, every one left-associative, parsed by climbing: the
// operators of level `min` and above, over unary operands. A node's id is
// taken at its operator, after its left operand and before its right one.
const Expr* parse_binary(State& st, int min) {
  // Example, `1 + 2 * 3 - 4` with min 1: `+` is level 5, so its right side is parsed with min 6
  // and takes `2 * 3`, but stops at `-`. The loop then joins 1 + 6 and goes on with `- 4`, giving
  // (1 + 6) - 4 = 3.
  const Expr* left = parse_unary(st);
  BinOp op{};
  SpineDepth spine(st);
  // min is at least 1 in each call, so level 0 ends the loop. A NEWLINE token is level 0 as well,
  // which is why an operator at the start of the next line doesn't continue the expression.
  for (int level; (level = binary_level(peek(st), &op)) >= min;) {
    // Each turn puts the tree built so far under a new node. A long flat chain such as `a + b + c
    // + ...` thus gets deep without any recursion on its left side, and this counts that depth.
    spine.grow(st);
    Pos pos = peek_pos(st);
    NodeId id = fresh_id(st);
    advance(st);
    // Asking for one level higher keeps an operator of the same level out of the right operand,
    // which makes `a - b - c` group as (a - b) - c.
    const Expr* right = parse_binary(st, level + 1);
    left = new_binary(st, op, id, pos, left, right);
  }
  return left;
}

const Expr* parse_or(State& st) { return parse_binary(st, 1); }

// call_args -> '(' [expr {',' expr}] ')'
Ast::Span<const Expr*> parse_call_args(State& st) {
  expect(st, TokenKind::LPAREN, "'('");
  std::vector<const Expr*> args;
  // Within the parentheses a `{` can't be confused with the body of an enclosing `if` or `while`,
  // so brace forms are allowed again.
  with_no_brace(st, false, [&] {
    skip_newlines(st);
    if (peek(st) != TokenKind::RPAREN) {
      for (;;) {
        args.push_back(parse_expr(st));
        skip_newlines(st);
        // After a comma another argument is required: `f(a,)` fails at the `)`, unlike constructor
        // fields and list items, which accept a trailing comma.
        if (!accept(st, TokenKind::COMMA)) break;
        skip_newlines(st);
      }
    }
    expect(st, TokenKind::RPAREN, "')'");
    // with_no_brace passes on the result of its callback, so the lambda has to return something;
    // the value isn't used.
    return 0;
  });
  return st.arena->copy(args);
}

// postfix -> primary { call_args | '[' expr ']' | '.' name }
const Expr* parse_postfix(State& st) {
  // Suffixes wrap what was read so far, from left to right: `a.b(1)[2]` becomes
  // Index(Call(Field(a, b), 1), 2). A method call is thus a Call whose callee is a Field. Each of
  // these nodes is placed at its own `(`, `[` or `.`, not at the start of the expression.
  const Expr* e = parse_primary(st);
  SpineDepth spine(st);
  for (;;) {
    TokenKind k = peek(st);
    if (k == TokenKind::LPAREN || k == TokenKind::LBRACKET || k == TokenKind::DOT) spine.grow(st);
    if (k == TokenKind::LPAREN) {
      Pos pos = peek_pos(st);
      Ast::Span<const Expr*> args = parse_call_args(st);
      Expr* c = new_expr(st, ExprKind::Call, fresh_id(st), pos);
      c->call.callee = e;
      c->call.args = args;
      e = c;
    } else if (k == TokenKind::LBRACKET) {
      Pos pos = peek_pos(st);
      advance(st);
      const Expr* idx = with_no_brace(st, false, [&] { return parse_expr(st); });
      expect(st, TokenKind::RBRACKET, "']'");
      Expr* x = new_expr(st, ExprKind::Index, fresh_id(st), pos);
      x->index.obj = e;
      x->index.index = idx;
      e = x;
    } else if (k == TokenKind::DOT) {
      Pos pos = peek_pos(st);
      advance(st);
      Str name = expect_field_name(st, "field or method name");
      Expr* f = new_expr(st, ExprKind::Field, fresh_id(st), pos);
      f->field.obj = e;
      f->field.name = name;
      e = f;
    } else {
      return e;
    }
  }
}

// unary -> ('-' | 'not') unary | postfix { 'as' field_ty }
const Expr* parse_unary(State& st) {
  NestGuard guard(st);
  TokenKind k = peek(st);
  // The operand is another unary, which includes its suffixes and any `as`: `-x as T` negates the
  // result of `x as T`. Both operators bind tighter than the binary ones, so `not a == b` means
  // (not a) == b.
  if (k == TokenKind::DASH || k == TokenKind::KW_NOT) {
    Expr* e = new_expr(st, ExprKind::Unary, fresh_id(st), peek_pos(st));
    advance(st);
    e->unary.op = k == TokenKind::DASH ? Ast::UnOp::Neg : Ast::UnOp::Not;
    e->unary.operand = parse_unary(st);
    return e;
  }
  const Expr* e = parse_postfix(st);
  SpineDepth spine(st);
  // Casts chain to the left: `x as A as B` converts to A first and then to B. Each node takes the
  // position of its operand and keeps that of the type separately in ty_pos.
  while (accept(st, TokenKind::KW_AS)) {
    spine.grow(st);
    Ast::Pos ty_pos = peek_pos(st);
    const Ast::FieldTy* ty = parse_field_ty(st);
    Expr* a = new_expr(st, ExprKind::As, fresh_id(st), e->pos);
    a->as.expr = e;
    a->as.ty = ty;
    a->as.ty_pos = ty_pos;
    e = a;
  }
  return e;
}

// ctor -> IDENT '{' [name ':' expr {',' name ':' expr} [',']] '}'
const Expr* parse_ctor_literal(State& st) {
  // Reads the brace whatever no_brace says; deciding whether `IDENT {` is a constructor is up to
  // the caller. `insert` and `spawn` call this directly because only a constructor may follow
  // them.
  Expr* e = new_expr(st, ExprKind::Ctor, fresh_id(st), peek_pos(st));
  Ast::ExprCtor* c = st.arena->make<Ast::ExprCtor>();
  e->ctor = c;
  c->cls = expect_ident(st, "constructor class name");
  expect(st, TokenKind::LBRACE, "'{'");
  skip_newlines(st);
  std::vector<Ast::FieldInit> fields;
  if (peek(st) != TokenKind::RBRACE) {
    for (;;) {
      Ast::FieldInit fi{};
      fi.pos = peek_pos(st);
      fi.name = expect_field_name(st, "constructor field name");
      expect(st, TokenKind::COLON, "':'");
      fi.value = parse_expr(st);
      fields.push_back(fi);
      skip_newlines(st);
      if (!accept(st, TokenKind::COMMA)) break;
      skip_newlines(st);
      // Accepts a trailing comma: in `P { x: 1, }` the comma is consumed and the brace ends the
      // list.
      if (peek(st) == TokenKind::RBRACE) break;
    }
  }
  skip_newlines(st);
  expect(st, TokenKind::RBRACE, "'}'");
  c->fields = st.arena->copy(fields);
  return e;
}

// The statements of one switch arm, up to the next `case`, `default` or `}`.
Ast::Span<const Stmt*> parse_switch_arm_body(State& st) {
  std::vector<const Stmt*> out;
  for (;;) {
    skip_newlines(st);
    TokenKind k = peek(st);
    // The ending token is left in place, since parse_switch_expr needs it to choose between
    // another arm and the end of the body. The arms of a nested `switch` are consumed by their own
    // call and never seen here.
    if (k == TokenKind::KW_CASE || k == TokenKind::KW_DEFAULT || k == TokenKind::RBRACE) break;
    if (k == TokenKind::EOF_) fail(st, peek_pos(st), syntax_code, "unexpected end of input inside switch arm");
    try {
      out.push_back(parse_stmt(st));
    } catch (const ParseError&) {
      // Recovery stays within the arm, so a bad statement doesn't lose the arms already read.
      sync_to_next_stmt(st);
    }
  }
  return st.arena->copy(out);
}

// switch -> 'switch' expr '{' { 'case' expr {',' expr} ':' stmts | 'default' ':' stmts } '}'
const Expr* parse_switch_expr(State& st) {
  Expr* e = new_expr(st, ExprKind::Switch, fresh_id(st), peek_pos(st));
  advance(st);
  // Keeps the `{` of the switch body from being read as a constructor on the subject, as in
  // `switch x { ... }`.
  e->switch_.subject = parse_expr_no_brace(st);
  expect(st, TokenKind::LBRACE, "'{' to open switch body");
  std::vector<Ast::Arm> arms;
  for (;;) {
    skip_newlines(st);
    TokenKind k = peek(st);
    if (k == TokenKind::KW_CASE) {
      Ast::Arm a{};
      a.pos = peek_pos(st);
      advance(st);
      // Several values share one arm: `case 1, 2:` gives a single Arm with two values and one
      // body.
      std::vector<const Expr*> values{parse_expr(st)};
      while (accept(st, TokenKind::COMMA)) values.push_back(parse_expr(st));
      expect(st, TokenKind::COLON, "':' after switch case value(s)");
      a.values = st.arena->copy(values);
      a.body = parse_switch_arm_body(st);
      arms.push_back(a);
    } else if (k == TokenKind::KW_DEFAULT) {
      Ast::Arm a{};
      a.pos = peek_pos(st);
      advance(st);
      expect(st, TokenKind::COLON, "':' after `default`");
      // The values of this arm stay empty, so is_default is what marks it. Its place among the
      // arms is free and is kept as written.
      a.is_default = true;
      a.body = parse_switch_arm_body(st);
      arms.push_back(a);
    } else if (k == TokenKind::RBRACE) {
      advance(st);
      break;
    } else if (k == TokenKind::EOF_) {
      fail(st, peek_pos(st), syntax_code, "unexpected end of input inside switch body");
    } else {
      unexpected(st, "`case`, `default`, or '}' in switch body");
    }
  }
  e->switch_.arms = st.arena->copy(arms);
  return e;
}

// list -> '[' { expr [','] } ']'
const Expr* parse_list_literal(State& st) {
  Expr* e = new_expr(st, ExprKind::List, fresh_id(st), peek_pos(st));
  advance(st);
  std::vector<const Expr*> items;
  for (;;) {
    skip_newlines(st);
    // Stopping at the end of input leaves the report to the expect below, which names the missing
    // `]`.
    if (peek(st) == TokenKind::RBRACKET || at_end(st)) break;
    items.push_back(with_no_brace(st, false, [&] { return parse_expr(st); }));
    skip_newlines(st);
    // The comma is optional, so items may be separated by newlines or spaces alone. An item still
    // takes all it can: `[1 2]` has two items, but `[1 -2]` is one subtraction.
    accept(st, TokenKind::COMMA);
  }
  expect(st, TokenKind::RBRACKET, "']' to close the list literal");
  e->items = st.arena->copy(items);
  return e;
}

// ---- queries and table expressions

bool is_query_trigger(const State& st) {
  // `from` is not reserved. Only the three tokens `from x in` start a query; otherwise it stays an
  // ordinary name.
  return is_ident(st, "from") && tok_at(st, st.cursor + 1).kind == TokenKind::IDENT &&
         tok_at(st, st.cursor + 2).kind == TokenKind::KW_IN;
}

// Tests for the word without consuming it, so the caller has to advance on true. The newlines in
// front are consumed even on false, which lets each clause of a query stand on its own line.
bool clause(State& st, std::string_view word) {
  skip_newlines(st);
  return is_ident(st, word);
}

// query -> 'from' IDENT 'in' source {'where' expr} ['group' expr 'by' expr 'into' IDENT]
//          ['order' 'by' expr ['desc']] ['take' expr] 'select' expr
const Expr* parse_query_expr(State& st) {
  Pos pos = peek_pos(st);
  Expr* e = new_expr(st, ExprKind::Query, fresh_id(st), pos);
  Ast::Query* q = st.arena->make<Ast::Query>();
  q->pos = pos;
  advance(st);
  q->var = expect_ident(st, "query range variable");
  expect(st, TokenKind::KW_IN, "`in`");
  // Looks one token past the source. In `from o in Orders where ...` the name is followed by
  // another word, so it is a Table; `c.orders`, `f(x)` and `a[0]` are Navigation and parsed as
  // expressions. The choice rests on the tokens alone, with no lookup of the name.
  TokenKind next = tok_at(st, st.cursor + 1).kind;
  if (peek(st) == TokenKind::IDENT && next != TokenKind::LPAREN && next != TokenKind::LBRACKET &&
      next != TokenKind::DOT) {
    q->source.kind = Ast::QuerySourceKind::Table;
    q->source.table = st.arena->intern(advance(st).text());
  } else {
    q->source.kind = Ast::QuerySourceKind::Navigation;
    q->source.expr = parse_expr_no_brace(st);
  }
  std::vector<const Expr*> wheres;
  // Only `where` may be repeated, and the conditions are kept in source order. The clauses are
  // tried once each in a fixed order, so an `order` written after `take` ends in the error about
  // the missing `select`.
  while (clause(st, "where")) {
    advance(st);
    wheres.push_back(parse_expr_no_brace(st));
  }
  q->wheres = st.arena->copy(wheres);
  if (clause(st, "group")) {
    advance(st);
    parse_expr_no_brace(st);  // the grouped element: parsed, not kept
    if (!clause(st, "by")) fail(st, peek_pos(st), syntax_code, "expected `by` in a group clause");
    advance(st);
    q->group_key = parse_expr_no_brace(st);
    if (!clause(st, "into")) fail(st, peek_pos(st), syntax_code, "expected `into` in a group clause");
    advance(st);
    q->group_name = expect_ident(st, "group variable");
  }
  if (clause(st, "order")) {
    advance(st);
    if (!clause(st, "by")) fail(st, peek_pos(st), syntax_code, "expected `by` after `order`");
    advance(st);
    q->order_key = parse_expr_no_brace(st);
    // Ascending is the default and has no word of its own.
    if (clause(st, "desc")) {
      advance(st);
      q->order_desc = true;
    }
  }
  skip_newlines(st);
  // `take` is a keyword token, unlike the other clause words, so it can't go through clause() and
  // the newlines are skipped separately.
  if (accept(st, TokenKind::KW_TAKE)) q->take = parse_expr_no_brace(st);
  if (!clause(st, "select")) fail(st, peek_pos(st), syntax_code, "a query must end in `select`");
  advance(st);
  q->select = parse_expr(st);
  e->query = q;
  return e;
}

// insert -> ('insert' | 'INSERT') ctor
const Expr* parse_insert_expr(State& st) {
  Pos pos = peek_pos(st);
  advance(st);
  skip_newlines(st);
  const Expr* c = parse_ctor_literal(st);
  // The Insert node takes over the constructor's id and payload but uses the position of the
  // `insert` word. The Ctor node itself is not put into the tree, so the id appears there once.
  Expr* e = new_expr(st, ExprKind::Insert, c->id, pos);
  e->ctor = c->ctor;
  return e;
}

// dbstub -> ('select' | 'SELECT') raw tokens to the end of the line at depth 0
const Expr* parse_dbstub_expr(State& st) {
  Expr* e = new_expr(st, ExprKind::DbStub, fresh_id(st), peek_pos(st));
  std::vector<Lexer::Token> toks;
  // Only separators outside any brackets end the text: in `f(select g(a, b), 2)` the comma within
  // `g(...)` is passed over and the one after it stops the scan. The stopping token is left for
  // the surrounding parser.
  skip_balanced(
      st,
      [](TokenKind k) {
        switch (k) {
          case TokenKind::NEWLINE: case TokenKind::COMMA: case TokenKind::SEMICOLON:
          case TokenKind::RPAREN: case TokenKind::RBRACKET: return AtTop::stop_before;
          default: return AtTop::over;
        }
      },
      &toks);
  e->tokens = st.arena->tokens(toks);
  return e;
}

// ---- text interpolation

// Parses one `${...}` body at its true file position; any problem becomes
// the one malformed-interpolation diagnostic at the literal.
const Expr* parse_segment_expr(State& outer, const Lexer::InterpPart& part, Pos lit_pos) {
  // A nested body is part of the text of the body around it and is lexed again at each level: a
  // body of length 100 holding one of length 40 charges 140. The total is shared through nesting,
  // so it covers all the literals parsed under the same record.
  outer.nesting->relexed += int64_t(part.len);
  if (outer.nesting->relexed > outer.nesting->relex_limit) too_deep(outer);
  Diag::Collector scratch;
  // The body views the file's text, and so do the segments nested in it:
  // however deep they nest, no level copies its source.
  Lexer::TokenList toks = Lexer::tokenize_at(scratch, *outer.file, part.text(), part.line, part.col);
  // The lexer reserves by the body's length; a segment holds few tokens and
  // every enclosing level keeps its vector while this one is parsed.
  toks.toks.shrink_to_fit();
  // The inner parser reads its own tokens but builds into the same arena and shares the nesting
  // record, so limits keep counting across levels. Its ids go on from the outer ones.
  State inner;
  inner.tokens = toks.data();
  inner.count = int(toks.size());
  inner.file = outer.file;
  inner.collector = &scratch;
  inner.arena = outer.arena;
  inner.next_id = outer.next_id;
  inner.nesting = outer.nesting;
  const Expr* e = nullptr;
  bool ok = false;
  try {
    e = parse_expr(inner);
    // The whole body has to be one expression: `${a b}` leaves `b` over and is malformed. The
    // scratch collector is checked too, because errors that were recovered from, such as a bad
    // statement in a switch arm, don't reach the handler below.
    ok = at_end(inner) && !scratch.has_error();
  } catch (const ParseError&) {
    ok = false;
  }
  // Handed back on failure as well, so ids already given to nodes of the failed body are not
  // issued again.
  outer.next_id = inner.next_id;
  if (!ok) fail(outer, lit_pos, syntax_code, "malformed \"${...}\" interpolation expression");
  return e;
}

// interp -> the concatenation of the literal's pieces, left to right
const Expr* desugar_interp(State& st, Lexer::Parts parts, Pos pos) {
  // `"a${x}b"` becomes Concat(Concat("a", Interp(x)), "b"). The generated nodes all carry the
  // position of the literal, while nodes within `x` keep their true place in the file.
  std::vector<const Expr*> pieces;
  // The pieces become a left spine of concatenations.
  SpineDepth spine(st);
  for (const Lexer::InterpPart& p : parts) {
    spine.grow(st);
    switch (p.kind) {
      case Lexer::PartKind::TEXT: {
        // Empty text adds no operand to the concatenation.
        if (p.len == 0) break;
        Expr* s = new_expr(st, ExprKind::StrLit, fresh_id(st), pos);
        s->str_val = st.arena->text(p.text());
        pieces.push_back(s);
        break;
      }
      case Lexer::PartKind::EXPR: {
        const Expr* inner = parse_segment_expr(st, p, pos);
        Expr* i = new_expr(st, ExprKind::Interp, fresh_id(st), pos);
        i->inner = inner;
        pieces.push_back(i);
        break;
      }
      // An escaped piece becomes an ordinary call, `esc(...)`, around the Interp node, so it
      // depends on the name `esc` just as a call written in the source would.
      case Lexer::PartKind::ESC: {
        const Expr* inner = parse_segment_expr(st, p, pos);
        Expr* esc = new_expr(st, ExprKind::Ident, fresh_id(st), pos);
        esc->ident = st.arena->intern("esc");
        Expr* i = new_expr(st, ExprKind::Interp, fresh_id(st), pos);
        i->inner = inner;
        Expr* c = new_expr(st, ExprKind::Call, fresh_id(st), pos);
        c->call.callee = esc;
        std::vector<const Expr*> args{i};
        c->call.args = st.arena->copy(args);
        pieces.push_back(c);
        break;
      }
    }
  }
  // With no pieces left, the literal still has to yield a string, so it becomes one of length 0.
  if (pieces.empty()) {
    Expr* s = new_expr(st, ExprKind::StrLit, fresh_id(st), pos);
    s->str_val = Str{nullptr, 0};
    return s;
  }
  // A single piece is returned without any Concat: `"${x}"` is just Interp(x), and that node is
  // what tells it from a plain `x`.
  const Expr* acc = pieces[0];
  for (size_t i = 1; i < pieces.size(); ++i)
    acc = new_binary(st, BinOp::Concat, fresh_id(st), pos, acc, pieces[i]);
  return acc;
}

// primary -> rejected word | query | delete | dbstub | insert | literal | spawn ctor
//          | switch | 'nil' | '{' '}' | '(' expr ')' | list | ctor | IDENT | interp
const Expr* parse_primary(State& st) {
  const Lexer::Token& t = cur(st);
  Pos pos = tok_pos(t);
  if (t.kind == TokenKind::IDENT) {
    // Checked before anything else that starts with an identifier. The rejected word is reported,
    // consumed and turned into the literal 0, so the expression around it can still be parsed.
    if (const char* why = doctrine_reject_reason(t.text())) {
      reject_doctrine_word(st, pos, t.text(), why);
      Expr* e = new_expr(st, ExprKind::IntLit, fresh_id(st), pos);
      e->int_val = 0;
      advance(st);
      return e;
    }
    if (is_query_trigger(st)) return parse_query_expr(st);
    if (t.text() == "delete") {
      TokenKind n = tok_at(st, st.cursor + 1).kind;
      // `delete` at the end of a statement or line falls through and is read as a plain name.
      // Otherwise it takes a full expression, so `delete a or b` applies to `a or b`.
      if (n != TokenKind::SEMICOLON && n != TokenKind::NEWLINE && n != TokenKind::EOF_) {
        Expr* e = new_expr(st, ExprKind::Delete, fresh_id(st), pos);
        advance(st);
        e->inner = parse_expr(st);
        return e;
      }
    }
  }
  if (t.kind == TokenKind::KW_SELECT || (t.kind == TokenKind::IDENT && t.text() == "select"))
    return parse_dbstub_expr(st);
  if (is_insert_trigger(st)) return parse_insert_expr(st);
  switch (t.kind) {
    case TokenKind::KW_TRUE:
    case TokenKind::KW_FALSE: {
      Expr* e = new_expr(st, ExprKind::BoolLit, fresh_id(st), pos);
      e->bool_val = t.kind == TokenKind::KW_TRUE;
      advance(st);
      return e;
    }
    case TokenKind::KW_SPAWN: {
      // The constructor is parsed only for its payload; Spawn keeps an id of its own, where Insert
      // reuses the constructor's.
      Expr* e = new_expr(st, ExprKind::Spawn, fresh_id(st), pos);
      advance(st);
      const Expr* c = parse_ctor_literal(st);
      e->ctor = c->ctor;
      return e;
    }
    case TokenKind::KW_SWITCH: return parse_switch_expr(st);
    case TokenKind::KW_NIL: {
      Expr* e = new_expr(st, ExprKind::Nil, fresh_id(st), pos);
      advance(st);
      return e;
    }
    case TokenKind::LBRACE: {
      // Here the brace belongs to a block that follows, so an operand is missing and the error at
      // the end of the function is raised.
      if (st.no_brace) break;
      Expr* e = new_expr(st, ExprKind::EmptyMap, fresh_id(st), pos);
      advance(st);
      skip_newlines(st);
      if (peek(st) != TokenKind::RBRACE)
        fail(st, peek_pos(st), syntax_code,
             "only the empty map literal `{}` is an expression \xE2\x80\x94 build entries with "
             "`set(m, k, v)`");
      advance(st);
      return e;
    }
    // Parentheses leave no node behind; the grouping shows only in the shape of the tree.
    case TokenKind::LPAREN: {
      advance(st);
      const Expr* e = with_no_brace(st, false, [&] { return parse_expr(st); });
      expect(st, TokenKind::RPAREN, "')'");
      return e;
    }
    case TokenKind::LBRACKET: return parse_list_literal(st);
    case TokenKind::IDENT: {
      // One token of lookahead separates `Point { x: 1 }` from the name `Point`. Under no_brace
      // the name is always taken alone.
      if (!st.no_brace && tok_at(st, st.cursor + 1).kind == TokenKind::LBRACE)
        return parse_ctor_literal(st);
      Expr* e = new_expr(st, ExprKind::Ident, fresh_id(st), pos);
      e->ident = st.arena->intern(t.text());
      advance(st);
      return e;
    }
    case TokenKind::INT: {
      Expr* e = new_expr(st, ExprKind::IntLit, fresh_id(st), pos);
      e->int_val = t.int_val;
      advance(st);
      return e;
    }
    case TokenKind::FLOAT: {
      Expr* e = new_expr(st, ExprKind::FloatLit, fresh_id(st), pos);
      e->float_val = t.float_val;
      advance(st);
      return e;
    }
    case TokenKind::STR: {
      Expr* e = new_expr(st, ExprKind::StrLit, fresh_id(st), pos);
      e->str_val = st.arena->text(t.text());
      advance(st);
      return e;
    }
    case TokenKind::INTERP_STR: {
      // The literal is a single token and its bodies are parsed by separate inner states, so this
      // parser's cursor can move past it first; t still refers to the literal.
      advance(st);
      return desugar_interp(st, t.parts(), pos);
    }
    default: break;
  }
  unexpected(st, "an expression");
}

}  // namespace

}  // namespace Parser
