// store.cpp — The token store: bump allocation in blocks that never move.
#include <cstring>
#include <new>
#include <utility>

#include "lexer/lexer.h"

namespace Lexer {

namespace {
// Most token lists store nothing or a few short texts; a block this size
// serves them with one allocation. A larger request gets a block its size.
constexpr size_t block_size = 16 * 1024;
}  // namespace

Store::Store(Store&& o) noexcept
    : blocks_(std::move(o.blocks_)), cur_(std::exchange(o.cur_, nullptr)),
      left_(std::exchange(o.left_, 0)) {
  o.blocks_.clear();
}

Store& Store::operator=(Store&& o) noexcept {
  if (this != &o) {
    for (char* b : blocks_) ::operator delete(b);
    blocks_ = std::move(o.blocks_);
    o.blocks_.clear();
    cur_ = std::exchange(o.cur_, nullptr);
    left_ = std::exchange(o.left_, 0);
  }
  return *this;
}

Store::~Store() {
  for (char* b : blocks_) ::operator delete(b);
}

void* Store::alloc(size_t size, size_t align) {
  size_t pad = (align - (reinterpret_cast<uintptr_t>(cur_) & (align - 1))) & (align - 1);
  if (cur_ == nullptr || pad + size > left_) {
    size_t want = size + align > block_size ? size + align : block_size;
    char* b = static_cast<char*>(::operator new(want));  // failure: the new handler
    blocks_.push_back(b);
    cur_ = b;
    left_ = want;
    pad = (align - (reinterpret_cast<uintptr_t>(cur_) & (align - 1))) & (align - 1);
  }
  char* p = cur_ + pad;
  cur_ = p + size;
  left_ -= pad + size;
  return p;
}

std::string_view Store::copy(std::string_view s) {
  if (s.empty()) return std::string_view();
  char* p = static_cast<char*>(alloc(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return std::string_view(p, s.size());
}

void Store::clear() {
  for (char* b : blocks_) ::operator delete(b);
  blocks_.clear();
  cur_ = nullptr;
  left_ = 0;
}

}  // namespace Lexer
