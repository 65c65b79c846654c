// SPDX-License-Identifier: Apache-2.0
#include "common/constant/version.h"

#include <gtest/gtest.h>

namespace common::constant {
namespace {

// Checks line extraction against the built-in version record and against small texts that each
// show one splitting rule. Failing cases pin the exact message and whether the error has a cause:
// number errors carry none, while a reader failure is wrapped. The size of 51 is 8 + 14 + 6 + 19
// characters plus four line feeds.
TEST(VersionTest, RecordLines) {
  EXPECT_EQ(mirzelVersion.size(), 51u);
  EXPECT_EQ(SvnVersion(), "105178");
  EXPECT_EQ(IterationVersion(), "25.4.0.5");
  auto l2 = GetNthLineFromStr(mirzelVersion, 2);
  ASSERT_TRUE(l2);
  EXPECT_EQ(*l2, "V202504-00-005");
  auto l4 = GetNthLineFromStr(mirzelVersion, 4);
  ASSERT_TRUE(l4);
  EXPECT_EQ(*l4, "2026-04-30 09:17:44");
}

// Covers both range checks. An empty text has 0 lines, so number 1 is too high, while number 0
// fails the lower bound whatever the text.
TEST(VersionTest, LineNumberOutOfRange) {
  struct Case {
    std::string_view text;
    int64_t n;
    std::string want;
  } cases[] = {
      {mirzelVersion, 5, "字符串仅包含 4 行，无法提取第 5 行"},
      {mirzelVersion, 0, "行号必须大于等于1"},
      {mirzelVersion, -3, "行号必须大于等于1"},
      {"", 1, "字符串仅包含 0 行，无法提取第 1 行"},
      {"", 0, "行号必须大于等于1"},
      {"a\n", 2, "字符串仅包含 1 行，无法提取第 2 行"},
  };
  for (const auto& c : cases) {
    auto got = GetNthLineFromStr(c.text, c.n);
    ASSERT_FALSE(got) << c.n;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().cause(), nullptr);
  }
}

TEST(VersionTest, SplitsByTheLineRules) {
  struct Case {
    std::string_view text;
    int64_t n;
    std::string want;
  } cases[] = {
      {"a\n\nb", 2, ""},       // two line feeds in a row hold an empty line
      {"a\n\nb", 3, "b"},      // the last line needs no line feed
      {"a\r\nb\r\n", 1, "a"},  // CR before LF dropped
      {"a\rb\n", 1, "a\rb"},   // a lone CR stays
  };
  for (const auto& c : cases) {
    auto got = GetNthLineFromStr(c.text, c.n);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A final line feed does not start a further, empty line.
  auto past = GetNthLineFromStr("a\n\nb\n", 4);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "字符串仅包含 3 行，无法提取第 4 行");
}

TEST(VersionTest, OverlongLineFailsTheSplitWithAWrappedCause) {
  // 65,535 bytes is the longest line accepted; one byte more, as below, is rejected.
  const std::string ok(65535, 'x');
  auto read = GetNthLineFromStr(ok + "\nend", 2);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "end");

  const std::string text = "first\n" + std::string(65536, 'x') + "\nlast\n";
  auto got = GetNthLineFromStr(text, 1);
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().message(), "解析字符串失败: " + got.error().cause()->message());
  EXPECT_FALSE(GetNthLineFromStr(std::string(65536, 'y'), 1));
}

}  // namespace
}  // namespace common::constant
