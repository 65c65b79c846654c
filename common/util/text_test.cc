// SPDX-License-Identifier: Apache-2.0
#include "common/util/text.h"

#include <gtest/gtest.h>

namespace common::util {
namespace {

TEST(TextTest, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(Trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(Trim("\u3000orders\u00a0"), "orders");  // ideographic, no-break space
  EXPECT_EQ(Trim("\u0085x\u2028"), "x");            // next line, line separator
  EXPECT_EQ(Trim("\u200bx"), "\u200bx");            // zero-width space is not white space
  EXPECT_EQ(Trim(" \xff "), "\xff");                // invalid bytes are kept
  EXPECT_EQ(Trim("   "), "");
  EXPECT_EQ(Trim("名字"), "名字");
}

TEST(TextTest, DecodeRuneRejectsMalformedSequences) {
  size_t len;
  EXPECT_EQ(DecodeRune("\xe4\xb8\xad", &len), U'中');
  EXPECT_EQ(len, 3u);
  for (const char* bad : {"\xc0\x80", "\xed\xa0\x80", "\xe4\xb8", "\x80", "\xf5\x80\x80\x80"}) {
    EXPECT_EQ(DecodeRune(bad, &len), 0xFFFDu) << bad;
    EXPECT_EQ(len, 1u);
  }
}

TEST(TextTest, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace common::util
