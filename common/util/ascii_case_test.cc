// SPDX-License-Identifier: Apache-2.0
#include "common/util/ascii_case.h"

#include <gtest/gtest.h>

namespace common::util {
namespace {

TEST(AsciiCaseTest, OnlyAsciiLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Location", "location", true},
      {"HTTPS://", "https://", true},
      {"", "", true},
      {"info", "inf", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\u00C4", "\u00E4", false},  // Ä and ä: beyond ASCII
      {"\u212A", "k", false},       // Kelvin sign
      {"\xFF", "\xFF", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsciiEqualIgnoreCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(AsciiEqualIgnoreCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_EQ(AsciiToLower("MiXed-Ä_09"), "mixed-Ä_09");
  EXPECT_TRUE(AsciiStartsWithIgnoreCase("LOCATION: /x", "location:"));
  EXPECT_TRUE(AsciiStartsWithIgnoreCase("abc", ""));
  EXPECT_FALSE(AsciiStartsWithIgnoreCase("loc", "location:"));
  EXPECT_FALSE(AsciiStartsWithIgnoreCase("xlocation:", "location:"));
}

}  // namespace
}  // namespace common::util
