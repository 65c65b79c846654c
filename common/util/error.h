// SPDX-License-Identifier: Apache-2.0
// The project's one error value: a message and an optional wrapped cause.
//
// Fallible functions return Status (nothing on success) or Result<T>. A
// wrapping error's message already contains its cause's message; the cause is
// kept so that callers can look through the chain (e.g. for the system errno).
#ifndef COMMON_UTIL_ERROR_H_
#define COMMON_UTIL_ERROR_H_

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace common::util {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error from a failed system call: "op path: strerror(errnum)", also
  // when `path` is empty ("op : ..."), so that every such message reads the
  // same way.
  static Error Sys(std::string_view op, std::string_view path, int errnum);
  // The same for a call that names no path: "op: strerror(errnum)".
  static Error Sys(std::string_view op, int errnum);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The errno of the innermost system error in the chain, or 0.
  int sys_errno() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errno_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
// A failure that wraps `cause`: its message is `format` with `args`, and the
// cause's message fills the format's last "{}" (the Go "%w" form), e.g.
//   return util::Wrap(st.error(), "检查文件 {} 时发生错误: {}", path);
template <typename... Args>
std::unexpected<Error> Wrap(Error cause, fmt::format_string<Args..., const std::string&> format,
                            Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)..., cause.message());
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

// Hands a failed result's error up unchanged: `if (!r) return util::PassUp(r);`
template <typename T>
std::unexpected<Error> PassUp(const std::expected<T, Error>& failed) {
  return std::unexpected<Error>(failed.error());
}
template <typename T>
std::unexpected<Error> PassUp(std::expected<T, Error>&& failed) {
  return std::unexpected<Error>(std::move(failed).error());
}

}  // namespace common::util

#endif  // COMMON_UTIL_ERROR_H_
