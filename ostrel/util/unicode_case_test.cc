// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/unicode_case.h"

#include <gtest/gtest.h>

namespace ostrel::util {
namespace {

TEST(UnicodeEqualFoldTest, SimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Oracle", "ORACLE", true},
      {"oracle", "ORACLE", true},
      {"", "", true},
      {"oracle", "oracle ", false},
      {"oracle", "oracl", false},
      {"myſql", "MYSQL", true},                // long s folds to s
      {"\u212Aorvane", "korvane", true},       // Kelvin sign folds to k
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},            // final sigma
      {"ｏｒａｃｌｅ", "ＯＲＡＣＬＥ", true},  // full-width letters
      {"ｏｒａｃｌｅ", "oracle", false},
      {"ÄÖÜ", "äöü", true},
      {"ДМ", "дм", true},
      {"\u0130", "i", false},          // dotted capital I: no simple folding
      {"\u0131", "I", false},          // dotless small i: no simple folding
      {"\u1E9E", "ß", true},           // capital sharp s
      {"\xb0\xe6", "\xb0\xe6", true},  // invalid UTF-8 matches only itself
      {"\xb0\xe6", "\xb0\xe7", false},
      {"\xb0", "\xEF\xBF\xBD", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UnicodeEqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(UnicodeEqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(UnicodeToUpperTest, UnicodeUpperCasing) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ocean_base_mysql", "OCEAN_BASE_MYSQL"},
      {"Mixed_19c", "MIXED_19C"},
      {"myſql", "MYSQL"},
      {"straße", "STRAßE"},  // no one-character upper case: kept
      {"ｏｒａｃｌｅ", "ＯＲＡＣＬＥ"},
      {"дм", "ДМ"},
      {"\u212Aorvane", "\u212AORVANE"},  // already upper case
      {"v\xb0\xe6", "V\xb0\xe6"},        // invalid bytes kept
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UnicodeToUpper(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel::util
