// SPDX-License-Identifier: Apache-2.0
// SHA-256 digests (OpenSSL's libcrypto), fed in pieces.
#ifndef COMMON_UTIL_SHA256_H_
#define COMMON_UTIL_SHA256_H_

#include <memory>
#include <string>
#include <string_view>

namespace common::util {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything fed so far, in lower-case hex; the object can
  // be fed on.
  std::string Hex() const;

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// The digest of `data`, in lower-case hex.
std::string Sha256Hex(std::string_view data);

}  // namespace common::util

#endif  // COMMON_UTIL_SHA256_H_
