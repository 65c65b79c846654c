// SPDX-License-Identifier: Apache-2.0
// An answer's bytes in memory from the C allocator, so that the very buffer
// the response was read into can be handed to the host, which frees it with
// free(). One byte past the capacity is always allocated for the NUL that
// Release() writes.
#ifndef FENNIC_MULTIPLEX_MALLOC_BUFFER_H_
#define FENNIC_MULTIPLEX_MALLOC_BUFFER_H_

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace fennic::multiplex {

class MallocBuffer {
 public:
  MallocBuffer() = default;
  ~MallocBuffer() { std::free(data_); }
  MallocBuffer(MallocBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  MallocBuffer& operator=(MallocBuffer&& other) noexcept {
    if (this != &other) {
      std::free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  MallocBuffer(const MallocBuffer&) = delete;
  MallocBuffer& operator=(const MallocBuffer&) = delete;

  // Appends `n` bytes, growing the buffer to at least twice its capacity when
  // they do not fit, but never past `max_capacity` (when the bytes fit
  // within it). False when memory runs out; the content is then as it was.
  bool Append(const char* bytes, size_t n, size_t max_capacity = static_cast<size_t>(-1));

  // Rewrites the content where it is: `rewrite(char* data, size_t size)`
  // returns the new size, at most `size`.
  template <typename Rewrite>
  void RewriteInPlace(Rewrite&& rewrite) {
    if (data_ == nullptr) return;
    size_ = std::forward<Rewrite>(rewrite)(data_, size_);
  }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }

  // Hands the content over as a NUL-terminated string that the receiver
  // releases with free(), and leaves this buffer empty. An empty buffer that
  // never allocated gives a fresh one-byte string; nullptr only when that
  // allocation fails.
  char* Release();

 private:
  char* data_ = nullptr;  // capacity_ + 1 bytes when set
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_MALLOC_BUFFER_H_
