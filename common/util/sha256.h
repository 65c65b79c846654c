// SPDX-License-Identifier: Apache-2.0
// SHA-256 digests (OpenSSL's libcrypto), fed in pieces.
#ifndef COMMON_UTIL_SHA256_H_
#define COMMON_UTIL_SHA256_H_

#include <cstdint>
#include <memory>
#include <optional>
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

// What the tool keeps of a file's content as it is written: its CRC-32
// (zlib's, cheap, always) and, when asked for, its SHA-256 (a plan shows
// it; an installation does without, as hashing every byte of a release
// costs more than writing it durably).
class ContentDigest {
 public:
  explicit ContentDigest(bool sha256 = false);
  // For content whose CRC-32 is known already (an archive entry, which the
  // archive reader checks against it): only the SHA-256 is computed, if
  // asked for.
  ContentDigest(bool sha256, uint32_t known_crc);
  void Update(std::string_view data);
  uint32_t crc32() const { return crc_; }
  bool sha256_wanted() const { return sha_.has_value(); }
  // Empty when not asked for.
  std::string sha256() const { return sha_ ? sha_->Hex() : std::string(); }

 private:
  uint32_t crc_;
  bool crc_known_ = false;
  std::optional<Sha256> sha_;
};

}  // namespace common::util

#endif  // COMMON_UTIL_SHA256_H_
