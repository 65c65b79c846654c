// SPDX-License-Identifier: Apache-2.0
#include "ostrel/testing/fixtures.h"

#include "ostrel/options.h"

namespace ostrel::test {

// The options are process-wide, so defaults are restored before and after each test to keep one
// test's settings out of the next.
void OptionsTest::SetUp() { ostrel::SetOptions(ostrel::Options{}); }

void OptionsTest::TearDown() { ostrel::SetOptions(ostrel::Options{}); }

ostrel::ConfigFile DialectEntry(bool multiplex) {
  ostrel::ConfigFile e;
  e.SourceDialect = "mysql";
  e.TargetDialect = "POSTGRESQL";
  e.MultiplexTargetDialects = {"mysql", "POSTGRESQL"};
  e.Multiplex = multiplex;
  return e;
}

}  // namespace ostrel::test
