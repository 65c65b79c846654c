// SPDX-License-Identifier: Apache-2.0
#include "common/util/sha256.h"

#include <gtest/gtest.h>

namespace common::util {
namespace {

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(h.Hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.Update("");
  EXPECT_EQ(h.Hex(), Sha256Hex("abc"));
}

// The CRC-32 always, the SHA-256 only when asked for, both of every piece.
TEST(ContentDigestTest, CrcAlwaysShaWhenAskedBothOfEveryPiece) {
  ContentDigest weak, strong(true);
  for (ContentDigest* d : {&weak, &strong}) {
    d->Update("12345");
    d->Update("6789");
  }
  EXPECT_EQ(weak.crc32(), 0xCBF43926u);  // the check value of "123456789"
  EXPECT_EQ(strong.crc32(), 0xCBF43926u);
  EXPECT_EQ(weak.sha256(), "");
  EXPECT_EQ(strong.sha256(), Sha256Hex("123456789"));
}

}  // namespace
}  // namespace common::util
