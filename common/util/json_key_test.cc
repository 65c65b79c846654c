// SPDX-License-Identifier: Apache-2.0
#include "common/util/json_key.h"

#include <gtest/gtest.h>

namespace common::util {
namespace {

TEST(JsonKeyMatchesTest, LetterCaseIgnoredAsSimpleCaseFoldingHasIt) {
  struct Case {
    std::string_view key, declared;
    bool match;
  } cases[] = {
      {"service_name", "service_name", true},
      {"Service_Name", "service_name", true},
      {"CHARSET", "charset", true},
      {"mirzelloglevel", "mirZelLogLevel", true},   // declared keys may carry capitals
      {"\u017Fervice_name", "service_name", true},  // long s
      {"\u212Aey", "key", true},                    // Kelvin sign
      {"\u212Aey", "KEY", true},
      {"\u017F", "k", false},  // long s is no k
      {"\u212A", "s", false},
      {"\u0130d", "id", false},  // dotted capital I: no simple folding
      {"\u0131d", "id", false},  // dotless small i
      {"servicename", "service_name", false},
      {"service_name ", "service_name", false},
      {"service", "service_name", false},
      {"service_name_x", "service_name", false},
      {"", "", true},
      {"", "a", false},
      {"user.dir", "user.dir", true},
      {"user,dir", "user.dir", false},
      {"\xE2\x84", "k", false},  // a cut Kelvin sign
  };
  for (const Case& c : cases)
    EXPECT_EQ(JsonKeyMatches(c.key, c.declared), c.match) << c.key << " / " << c.declared;
}

}  // namespace
}  // namespace common::util
