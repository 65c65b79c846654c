// The project's one error value: a message and an optional wrapped cause.
//
// Fallible functions return Status (nothing on success) or Result<T>. A
// wrapping error's message already contains its cause's message; the cause is
// kept so that callers can look through the chain (e.g. for the system errno).
#ifndef COMMON_UTIL_ERROR_H_
#define COMMON_UTIL_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace util {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An error from a failed system call: "op path: strerror(errnum)".
  static Error Sys(std::string_view op, std::string_view path, int errnum);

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
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
// A failure whose message is `message` and whose cause is `cause`. The caller
// formats the cause's message into `message` itself.
inline std::unexpected<Error> Wrap(std::string message, Error cause) {
  return std::unexpected<Error>(Error(std::move(message), std::move(cause)));
}

}  // namespace util

#endif  // COMMON_UTIL_ERROR_H_
