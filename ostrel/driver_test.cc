// SPDX-License-Identifier: Apache-2.0
#include "ostrel/driver.h"

#include <gtest/gtest.h>

#include "ostrel/options.h"

namespace ostrel {
namespace {

// Runs the selection over a table of option and entry names; the wanted names come from the shared
// options, so each case sets them before the call.
TEST(IsServiceNeedInstallTest, SelectsByTrimmedCommaSeparatedNames) {
  struct Case {
    // Only "" selects everything: "   " is not empty, and trims to a blank that differs from "b".
    std::string option;
    std::string entry;
    bool selected;
  } cases[] = {
      {"", "anything", true},
      {"", "", true},
      {"b", "b", true},
      {"b", "a", false},
      {"a, b", "b", true},
      {"b", " b ", true},
      {" a ,\u3000b\u3000", "b", true},
      {"B", "b", false},
      {"   ", "b", false},
      {"a,,c", "", true},  // an empty piece matches a blank name
      {"ab", "a", false},
  };
  for (const Case& c : cases) {
    Options opts;
    opts.service_name = c.option;
    SetOptions(opts);
    EXPECT_EQ(isServiceNeedInstall(c.entry), c.selected)
        << "'" << c.option << "' / '" << c.entry << "'";
  }
  // Later tests start from default options.
  SetOptions(Options{});
}

}  // namespace
}  // namespace ostrel
