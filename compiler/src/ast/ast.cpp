// ast.cpp — The arena behind syntax trees and the one tree function,
// switch_lowering_order.
#include "ast/ast.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace Ast {

namespace {
// Blocks grow from small (most files are small) up to this size; large
// blocks are mapped directly and can be backed by huge pages.
constexpr size_t max_block = 4 * 1024 * 1024;
}

Arena::~Arena() {
  for (char* b : blocks_) ::operator delete(b);
  for (auto [p, n] : mapped_) munmap(p, n);
}

void* Arena::alloc(size_t size, size_t align) {
  size_t pad = (align - (reinterpret_cast<uintptr_t>(cur_) & (align - 1))) & (align - 1);
  if (cur_ == nullptr || pad + size > left_) {
    size_t want = size + align > next_block_ ? size + align : next_block_;
    next_block_ = next_block_ * 2 > max_block ? max_block : next_block_ * 2;
    char* b = nullptr;
    if (want >= max_block) {
      // Pre-faulted in one call: touching fresh pages one by one costs more
      // than building the nodes.
      void* m = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      if (m != MAP_FAILED) {
        b = static_cast<char*>(m);
        mapped_.push_back({b, want});
      }
    }
    if (b == nullptr) {
      // Through operator new, so a failure reaches the process's new handler
      // as every other allocation's does.
      b = static_cast<char*>(::operator new(want));
      blocks_.push_back(b);
    }
    cur_ = b;
    left_ = want;
    pad = (align - (reinterpret_cast<uintptr_t>(cur_) & (align - 1))) & (align - 1);
  }
  char* p = cur_ + pad;
  cur_ = p + size;
  left_ -= pad + size;
  used_ += size;
  return p;
}

Span<Lexer::Token> Arena::tokens(const std::vector<Lexer::Token>& toks) {
  using Lexer::TokenKind;
  Span<Lexer::Token> out = copy(toks);
  for (uint32_t i = 0; i < out.len; ++i) {
    Lexer::Token& t = const_cast<Lexer::Token&>(out.ptr[i]);
    if (t.kind == TokenKind::IDENT || t.kind == TokenKind::STR) {
      t.str = text(t.text()).data();
    } else if (t.kind == TokenKind::INTERP_STR) {
      auto* parts = static_cast<Lexer::InterpPart*>(
          alloc(sizeof(Lexer::InterpPart) * t.len, alignof(Lexer::InterpPart)));
      for (uint32_t j = 0; j < t.len; ++j) {
        parts[j] = t.part[j];
        parts[j].ptr = text(t.part[j].text()).data();
      }
      t.part = parts;
    }
  }
  return out;
}

Str Arena::text(std::string_view s) {
  if (s.empty()) return Str{nullptr, 0};
  char* p = static_cast<char*>(alloc(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return Str{p, static_cast<uint32_t>(s.size())};
}

namespace {
// Names are short: a multiply-mix over 8-byte words beats the library's
// general-purpose hash here, and the table only needs its low bits mixed.
size_t name_hash(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  // The last 0-7 bytes as at most three fixed-size loads, not a copy of
  // variable length.
  uint64_t w = 0;
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    w = a | uint64_t(b) << 32;
  } else if (n > 0) {
    w = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 | uint64_t(uint8_t(p[n - 1])) << 16;
  }
  h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 29;
  return size_t(h);
}
}  // namespace

// Open-addressing table of views into arena memory; grows at half load.
Str Arena::intern(std::string_view s) {
  if (s.empty()) return Str{nullptr, 0};
  if ((intern_count_ + 1) * 2 > intern_slots_.size()) {
    size_t n = intern_slots_.empty() ? 64 : intern_slots_.size() * 2;
    std::vector<InternSlot> fresh(n, InternSlot{nullptr, 0, 0});
    for (const InternSlot& v : intern_slots_) {
      if (v.ptr == nullptr) continue;
      size_t i = v.hash & (n - 1);  // the table never reaches 2^32 slots
      while (fresh[i].ptr != nullptr) i = (i + 1) & (n - 1);
      fresh[i] = v;
    }
    intern_slots_.swap(fresh);
  }
  size_t mask = intern_slots_.size() - 1;
  size_t h = name_hash(s);
  uint32_t h32 = uint32_t(h);
  size_t i = h & mask;
  for (const InternSlot* slot; (slot = &intern_slots_[i])->ptr != nullptr; i = (i + 1) & mask)
    if (slot->hash == h32 && slot->len == s.size() && std::memcmp(slot->ptr, s.data(), s.size()) == 0)
      return Str{slot->ptr, slot->len};
  Str t = text(s);
  intern_slots_[i] = InternSlot{t.ptr, t.len, h32};
  ++intern_count_;
  return t;
}

Expr* Arena::expr(ExprKind kind, NodeId id, Pos pos) {
  Expr* e = make<Expr>();
  e->kind = kind;
  e->id = id;
  e->pos = pos;
  return e;
}

Stmt* Arena::stmt(StmtKind kind, NodeId id, Pos pos) {
  Stmt* s = make<Stmt>();
  s->kind = kind;
  s->id = id;
  s->pos = pos;
  return s;
}

NodeId Decl::id() const {
  switch (kind) {
    case DeclKind::Class: return class_->id;
    case DeclKind::Interface: return interface->id;
    case DeclKind::Fn: return fn->id;
    case DeclKind::Use: return use->id;
    case DeclKind::Const: return const_->id;
    case DeclKind::Union: return union_->id;
  }
  return 0;
}

Pos Decl::pos() const {
  switch (kind) {
    case DeclKind::Class: return class_->pos;
    case DeclKind::Interface: return interface->pos;
    case DeclKind::Fn: return fn->pos;
    case DeclKind::Use: return use->pos;
    case DeclKind::Const: return const_->pos;
    case DeclKind::Union: return union_->pos;
  }
  return Pos{0, 0};
}

Str Decl::name() const {
  switch (kind) {
    case DeclKind::Class: return class_->name;
    case DeclKind::Interface: return interface->name;
    case DeclKind::Fn: return fn->name;
    case DeclKind::Use: return Str{nullptr, 0};
    case DeclKind::Const: return const_->name;
    case DeclKind::Union: return union_->name;
  }
  return Str{nullptr, 0};
}

std::vector<Arm> switch_lowering_order(Span<Arm> arms) {
  std::vector<Arm> out;
  out.reserve(arms.size());
  for (const Arm& a : arms)
    if (!a.is_default) out.push_back(a);
  for (const Arm& a : arms)
    if (a.is_default) out.push_back(a);
  return out;
}

std::vector<Arm> switch_lowering_order(const std::vector<Arm>& arms) {
  return switch_lowering_order(Span<Arm>{arms.data(), static_cast<uint32_t>(arms.size())});
}

}  // namespace Ast
