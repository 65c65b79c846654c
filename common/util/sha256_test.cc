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

}  // namespace
}  // namespace common::util
