// SPDX-License-Identifier: Apache-2.0
#include "common/util/error.h"

#include <fmt/format.h>

#include <cstring>

namespace common::util {

// Builds the errors of failed system calls and finds the errno again below later wrapping; this
// form joins operation and path, then defers to the other.
Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  return Sys(fmt::format("{} {}", op, path), errnum);
}

Error Error::Sys(std::string_view op, int errnum) {
  char buf[256];
  Error e(fmt::format("{}: {}", op, strerror_r(errnum, buf, sizeof buf)));
  e.errno_ = errnum;
  return e;
}

// Walks from this error towards its causes and stops at the first nonzero errno.
int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace common::util
