// SPDX-License-Identifier: Apache-2.0
// The last failure of a transform call, kept per calling thread, so that a
// host can ask why its call returned what it did.
#ifndef FENNIC_MULTIPLEX_FAILURE_H_
#define FENNIC_MULTIPLEX_FAILURE_H_

#include <string_view>

namespace fennic::multiplex {

// The values of the FENNIC_FAILURE_* constants of include/fennic.h.
enum class FailureKind : int {
  kNone = 0,
  kConnection = 1,
  kTimeLimit = 2,
  kReadBody = 3,
  kTooLarge = 4,
  kHttpStatus = 5,
  kEmptyAnswer = 6,
  kConversion = 7,
  kInternal = 8,
};

// Forgets the calling thread's last failure: each call starts with this.
void ClearFailure();

// Records a failure of the calling thread's current call; a later one of the
// same call replaces it. The message is cut to fit 1023 bytes.
void RecordFailure(FailureKind kind, std::string_view message);

struct FailureView {
  FailureKind kind;
  std::string_view message;  // valid until the thread's next call
};
FailureView LastFailure();

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_FAILURE_H_
