// SPDX-License-Identifier: Apache-2.0
#include "common/util/sha256.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>

namespace common::util {

// Computes SHA-256 through OpenSSL's EVP interface and CRC-32 through zlib, over content that
// arrives in pieces. The hashing state sits on the heap and frees itself, so moving a hasher hands
// over the pointer and leaves the source with no state to feed or read. A content digest passes
// each piece to its hasher, if it has one, and then to its running checksum, so pieces must come
// in content order.
struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  // Only allocation can fail here, which the rest of the program does not
  // survive either.
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_->md, data.data(), data.size()); }

// Finalizing ends a context, so it is done on a copy; the running one stays open for more data.
std::string Sha256::Hex() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_->md) != 1 ||
      EVP_DigestFinal_ex(copy, digest, &size) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(copy);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Hex();
}

ContentDigest::ContentDigest(bool sha256) : crc_(static_cast<uint32_t>(::crc32(0, nullptr, 0))) {
  if (sha256) sha_.emplace();
}

ContentDigest::ContentDigest(bool sha256, uint32_t known_crc) : crc_(known_crc), crc_known_(true) {
  if (sha256) sha_.emplace();
}

void ContentDigest::Update(std::string_view data) {
  if (sha_) sha_->Update(data);
  // A CRC-32 given at construction must stay as it is, but the hasher above still needs the bytes.
  if (crc_known_) return;
  // zlib takes the length as a uInt: long pieces go in parts.
  for (std::string_view rest = data; !rest.empty();) {
    const size_t n = std::min<size_t>(rest.size(), 1u << 30);
    crc_ = static_cast<uint32_t>(
        ::crc32(crc_, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n)));
    rest.remove_prefix(n);
  }
}

}  // namespace common::util
