// `expression::Allocator`: the bump allocator that holds the tokens of one
// parsed formula. Memory is served from the end of the last block, or from
// a new block of at least 256 bytes: the tokens of a usual formula share
// one block, so that evaluating it touches few cache lines. It is
// zero-filled, never moves (tokens point at each other) and is freed only
// with the whole allocator. Nothing allocated here has its destructor run.
//
// Owned by its `expression::Expression`; one thread.

#ifndef SERVER_ITEMS_EXPRESSION_ALLOCATOR_H_
#define SERVER_ITEMS_EXPRESSION_ALLOCATOR_H_

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace expression {

class Allocator {
 public:
  static constexpr size_t kMinBlockSize = 256;

  Allocator() = default;
  Allocator(Allocator&&) noexcept = default;
  Allocator& operator=(Allocator&&) noexcept = default;
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // `size` zero-filled bytes aligned for any object.
  void* Allocate(size_t size);

  // A T built in this allocator's memory. T's destructor never runs.
  template <class T, class... Args>
  T* New(Args&&... args) {
    return new (Allocate(sizeof(T))) T(std::forward<Args>(args)...);
  }

  size_t block_count() const { return blocks_.size(); }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t free_size_ = 0;
};

}  // namespace expression

#endif  // SERVER_ITEMS_EXPRESSION_ALLOCATOR_H_
