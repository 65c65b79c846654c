// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/format.h"

#include <gtest/gtest.h>

namespace ostrel::util {
namespace {

// Compares the output of Quote and ListForm with exact expected texts, covering empty input,
// control characters, broken UTF-8 and invisible characters.
TEST(FormatTest, Quote) {
  // The row with \x00 passes its length, as the literal alone would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"config.json", R"("config.json")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},  // truncated sequence
      {"中文 ok", "\"中文 ok\""},
      {"\u00a0\u200b\u2028", R"("\u00a0\u200b\u2028")"},
      {"\u0085", R"("\u0085")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

TEST(FormatTest, ListForm) {
  EXPECT_EQ(ListForm({}), "[]");
  EXPECT_EQ(ListForm({"a"}), "[a]");
  // The empty last element still gets its separator, hence the blank before the bracket.
  EXPECT_EQ(ListForm({"a", "b c", ""}), "[a b c ]");
}

}  // namespace
}  // namespace ostrel::util
