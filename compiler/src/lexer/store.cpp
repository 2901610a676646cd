// store.cpp — The token store: bump allocation in blocks that never move.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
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

void TokenList::release_before(size_t index) {
  if (index > toks.size()) index = toks.size();
  // Released in steps of a megabyte or more: one call per declaration
  // would cost more than it saves.
  if ((index - std::min(index, released)) * sizeof(Token) < (size_t(1) << 20)) return;
  const uintptr_t page = 4096;
  uintptr_t b = (reinterpret_cast<uintptr_t>(toks.data() + released) + page - 1) & ~(page - 1);
  uintptr_t e = reinterpret_cast<uintptr_t>(toks.data() + index) & ~(page - 1);
  // The pages are private and anonymous (the vector's own), so dropping
  // them only makes them read as zero if touched again; the allocator's
  // bookkeeping sits outside the range, which is rounded inwards.
  if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
  released = index;
}

}  // namespace Lexer
