// ctx.cpp — The method context: register allocation in the 64-slot window,
// the one instruction-append operation that keeps the line and drop-mask
// tables in step with the code, jump patching, operand limits and the error
// convention.
#include <cstdarg>
#include <cstdio>

#include "emit/emit_impl.h"

namespace Emit::detail {

std::string fmt(const char* f, ...) {
  char small[512];
  va_list ap;
  va_start(ap, f);
  int n = vsnprintf(small, sizeof small, f, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, f);
  vsnprintf(out.data(), out.size(), f, ap);
  va_end(ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void err(State& st, const char* code, const std::string& file, Pos pos, const std::string& msg) {
  st.diag.add(Diag::error(code, file, pos.line, pos.col, msg));
}

void err(Ctx& c, const char* code, Pos pos, const std::string& msg) {
  err(c.st, code, c.file, pos, msg);
}

void cannot_lower(Ctx& c, Pos pos, int dst, const std::string& msg) {
  err(c, cannot_lower_code, pos, msg);
  if (dst >= 0) load_int(c, dst, 0, pos);
}

void over_budget(Ctx& c, Pos pos) {
  if (c.over_budget) return;
  c.over_budget = true;
  err(c, over_budget_code, pos,
      fmt("`%s` needs more than %d registers — the VM's register window is %d slots; split the "
          "method or reduce the number of live locals",
          c.method_name.c_str(), KS_MAX_REGS, KS_MAX_REGS));
}

int alloc_local(Ctx& c, Pos pos) {
  int r = c.next_local;
  if (r >= KS_MAX_REGS) {
    over_budget(c, pos);
    return KS_MAX_REGS - 1;
  }
  c.next_local = r + 1;
  if (c.next_temp < c.next_local) c.next_temp = c.next_local;
  if (r > c.max_reg) c.max_reg = r;
  return r;
}

int alloc_temp(Ctx& c, Pos pos) {
  int r = c.next_temp;
  if (r >= KS_MAX_REGS) {
    over_budget(c, pos);
    return KS_MAX_REGS - 1;
  }
  c.next_temp = r + 1;
  if (r > c.max_reg) c.max_reg = r;
  return r;
}

int alloc_temps(Ctx& c, Pos pos, int n) {
  int first = c.next_temp;
  for (int i = 0; i < n; ++i) alloc_temp(c, pos);
  return first >= KS_MAX_REGS ? KS_MAX_REGS - 1 : first;
}

void stmt_reset(Ctx& c) { c.next_temp = c.next_local; }

void raise_temp(Ctx& c, int r) {
  if (c.next_temp < r) c.next_temp = r;
}

// Which opcodes write their A register (an instruction that overwrites a
// register ends whatever collected reference the gc mask recorded there).
static bool writes_a(uint32_t op) {
  switch (op) {
    case OP_JMP: case OP_JZ: case OP_RET: case OP_RET0: case OP_SETF: case OP_DROP:
    case OP_BORROW_S: case OP_BORROW_X: case OP_RELEASE_S: case OP_RELEASE_X:
    case OP_DB_STUB: case OP_TRAP: case OP_TRY: case OP_ENDTRY: case OP_NOP:
      return false;
    default:
      return true;
  }
}

void put(Ctx& c, uint32_t word) {
  uint32_t pc = static_cast<uint32_t>(c.code.size());
  uint32_t op = KS_OP(word);
  // A register past the window is written only by a method over its
  // register budget, whose code is never kept; it has no mask bit.
  if (writes_a(op) && KS_A(word) < KS_MAX_REGS) {
    uint64_t bit = uint64_t(1) << KS_A(word);
    // A collected reference in A dies here; an owned bit is the lowering's
    // business (it drops or moves the value first).
    c.gc_mask &= ~bit;
  }
  if (c.cur_line != c.last_line) {
    c.lines.emplace_back(pc, static_cast<uint32_t>(c.cur_line));
    c.last_line = c.cur_line;
  }
  if (c.owned_mask != c.last_owned || c.gc_mask != c.last_gc) {
    c.drops.push_back(MethodEntry::DropRow{pc, c.owned_mask, c.gc_mask});
    c.last_owned = c.owned_mask;
    c.last_gc = c.gc_mask;
  }
  c.code.push_back(word);
}

void patch_jump(Ctx& c, Pos pos, int at, int target) {
  int d = target - (at + 1);
  if (d < -32768 || d > 32767) {
    err(c, limit_code, pos, fmt("jump displacement %d does not fit the 16-bit signed field", d));
    return;
  }
  if (target > c.max_jump_target) c.max_jump_target = target;
  uint32_t& w = c.code[static_cast<size_t>(at)];
  w = (w & 0xFFFFu) | static_cast<uint32_t>(d + KS_SBX_BIAS) << 16;
}

void mask_set(Ctx& c, int reg, bool gc) {
  c.reg_gc[reg] = gc;
  uint64_t bit = uint64_t(1) << reg;
  if (gc)
    c.gc_mask |= bit;
  else
    c.owned_mask |= bit;
}

void mask_clear(Ctx& c, int reg) {
  uint64_t bit = uint64_t(1) << reg;
  c.owned_mask &= ~bit;
  c.gc_mask &= ~bit;
}

void mask_meet(Ctx& c, uint64_t owned, uint64_t gc) {
  c.owned_mask &= owned;
  c.gc_mask &= gc;
}

// A gc bit lasts until its register is next written in code order, which
// is execution order only on straight-line code. A free register can still
// carry the bit of a collected reference some expression left there; code
// after a loop head or inside a `try` body may reuse that register for an
// Int or a Text, and the backward jump (or the trap) then brings that value
// back under the bit, where the collector would read it as an object.
// Nothing live sits in a free register, so its bit ends here.
void forget_free_gc(Ctx& c) {
  if (c.next_temp < KS_MAX_REGS) c.gc_mask &= (uint64_t(1) << c.next_temp) - 1;
}

uint32_t check_bx(Ctx& c, Pos pos, const char* what, uint32_t n) {
  if (n > 65535) {
    err(c, limit_code, pos, fmt("%s index %u exceeds the 16-bit instruction field", what, n));
    return 0;
  }
  return n;
}

uint32_t check_field_idx(Ctx& c, Pos pos, uint32_t idx) {
  if (idx > 255) {
    err(c, limit_code, pos, fmt("field index %u exceeds the 8-bit GETF/SETF field", idx));
    return 0;
  }
  return idx;
}

void op_abc(Ctx& c, int op, int a, int b, int cc) {
  put(c, ks_ins_abc(static_cast<uint32_t>(op), static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                    static_cast<uint32_t>(cc)));
}

void op_abx(Ctx& c, int op, int a, uint32_t bx) {
  put(c, ks_ins_abx(static_cast<uint32_t>(op), static_cast<uint32_t>(a), bx));
}

int op_jump(Ctx& c, int op, int a) {
  int pc = here(c);
  put(c, ks_ins_asbx(static_cast<uint32_t>(op), static_cast<uint32_t>(a), 0));
  return pc;
}

void loadk(Ctx& c, int dst, uint32_t k, Pos pos) {
  op_abx(c, OP_LOADK, dst, check_bx(c, pos, "constant", k));
}

void load_int(Ctx& c, int dst, int64_t v, Pos pos) { loadk(c, dst, const_int(c.st.pool, v), pos); }

void builtin(Ctx& c, int dst, int b, int id) { op_abc(c, OP_BUILTIN, dst, b, id); }

void move(Ctx& c, int dst, int src) {
  if (dst != src) op_abc(c, OP_MOVE, dst, src, 0);
}

void drop(Ctx& c, int reg) {
  op_abc(c, OP_DROP, reg, 0, 0);
  mask_clear(c, reg);
}

void LocalStack::push_back(Local l) {
  auto it = at_.find(std::string_view(l.name));
  if (it == at_.end()) it = at_.emplace(l.name, std::vector<uint32_t>{}).first;
  it->second.push_back(static_cast<uint32_t>(items_.size()));
  items_.push_back(std::move(l));
}

void LocalStack::pop_back() {
  at_.find(std::string_view(items_.back().name))->second.pop_back();
  items_.pop_back();
}

void LocalStack::resize(size_t n) {
  while (items_.size() > n) pop_back();
}

const Local* LocalStack::newest(std::string_view name) const {
  auto it = at_.find(name);
  return it == at_.end() || it->second.empty() ? nullptr : &items_[it->second.back()];
}

const Local* LocalStack::newest_of(NodeId decl, std::string_view name) const {
  auto it = at_.find(name);
  if (it == at_.end()) return nullptr;
  for (auto i = it->second.rbegin(); i != it->second.rend(); ++i) {
    const Local& l = items_[*i];
    if (l.decl == decl && l.reg >= 0) return &l;
  }
  return nullptr;
}

const Local* find_local(const Ctx& c, std::string_view name) { return c.locals.newest(name); }

void bind_local(Ctx& c, std::string name, int reg, const FieldTy* ty, NodeId decl) {
  c.locals.push_back(Local{std::move(name), reg, ty, decl});
  if (decl) c.decl_regs[decl] = reg;
}

}  // namespace Emit::detail
