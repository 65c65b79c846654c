// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/failure.h"

#include <algorithm>
#include <cstring>

namespace fennic::multiplex {
namespace {

// Trivially destructible: a host thread that ends leaves nothing to run, and
// glibc frees the storage with the thread.
struct ThreadFailure {
  FailureKind kind = FailureKind::kNone;
  size_t size = 0;
  char message[1024];
};
thread_local ThreadFailure last;

}  // namespace

void ClearFailure() {
  last.kind = FailureKind::kNone;
  last.size = 0;
}

void RecordFailure(FailureKind kind, std::string_view message) {
  last.kind = kind;
  last.size = std::min(message.size(), sizeof last.message - 1);
  std::memcpy(last.message, message.data(), last.size);
}

FailureView LastFailure() { return {last.kind, std::string_view(last.message, last.size)}; }

}  // namespace fennic::multiplex
