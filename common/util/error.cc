// SPDX-License-Identifier: Apache-2.0
#include "common/util/error.h"

#include <cstring>

namespace common::util {

// Builds the message for a failed system call, and finds an errno by walking from an error down
// its causes to the first that is not 0.
Error Error::Sys(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op);
  if (!path.empty() || !op.empty()) {
    if (!path.empty()) {
      msg.push_back(' ');
      msg.append(path);
    }
    msg.append(": ");
  }
  char buf[256];
  // The GNU form, which returns the text and may leave buf unused.
  msg.append(strerror_r(errnum, buf, sizeof buf));
  Error e(std::move(msg));
  e.errno_ = errnum;
  return e;
}

int Error::sys_errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

}  // namespace common::util
