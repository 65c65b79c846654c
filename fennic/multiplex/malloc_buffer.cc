// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/malloc_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace fennic::multiplex {

bool MallocBuffer::Append(const char* bytes, size_t n, size_t max_capacity) {
  if (n == 0) return true;
  // The NUL's byte must stay countable.
  constexpr size_t kMax = std::numeric_limits<size_t>::max() - 1;
  // Compared by subtraction because `size_ + n` could wrap: with 4 bytes held and the largest
  // size_t as `n`, the sum would be 3 and seem to fit.
  if (n > kMax - size_) return false;
  const size_t needed = size_ + n;
  if (needed > capacity_) {
    // The first chunk gets exactly its size: most answers arrive in one.
    const size_t grown = capacity_ > kMax / 2 ? kMax : capacity_ * 2;
    // With capacity 16, 17 bytes needed and a maximum of 20, doubling gives 32, min() 20 and max()
    // keeps 20. If `needed` exceeds the maximum, `needed` wins.
    const size_t capacity = std::max(needed, std::min(grown, max_capacity));
    // A failed realloc() leaves the old block valid, so `data_` is replaced only after the check.
    auto* bigger = static_cast<char*>(std::realloc(data_, capacity + 1));
    if (bigger == nullptr) return false;
    data_ = bigger;
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ = needed;
  return true;
}

char* MallocBuffer::Release() {
  if (data_ == nullptr) {
    auto* empty = static_cast<char*>(std::malloc(1));
    if (empty != nullptr) empty[0] = '\0';
    return empty;
  }
  data_[size_] = '\0';
  size_ = 0;
  capacity_ = 0;
  return std::exchange(data_, nullptr);
}

}  // namespace fennic::multiplex
