#include "server/items/expression/allocator.h"

#include <algorithm>

namespace expression {

void* Allocator::Allocate(size_t size) {
  // Every request keeps the next one aligned: blocks come from operator new
  // and sizes are rounded up to the fundamental alignment.
  constexpr size_t kAlign = alignof(std::max_align_t);
  size = (std::max<size_t>(size, 1) + kAlign - 1) & ~(kAlign - 1);
  if (size > free_size_) {
    const size_t block_size = std::max(kMinBlockSize, size);
    // make_unique value-initialises: the block is zero-filled.
    blocks_.push_back(std::make_unique<char[]>(block_size));
    free_ = blocks_.back().get();
    free_size_ = block_size;
  }
  void* result = free_;
  free_ += size;
  free_size_ -= size;
  return result;
}

}  // namespace expression
