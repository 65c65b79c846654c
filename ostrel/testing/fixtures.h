// SPDX-License-Identifier: Apache-2.0
// Fixtures shared by the deploy tool's unit tests.
#ifndef OSTREL_TESTING_FIXTURES_H_
#define OSTREL_TESTING_FIXTURES_H_

#include <gtest/gtest.h>

#include "ostrel/config_file.h"

namespace ostrel::test {

// For tests that change the process-wide options: every test starts from the
// defaults and leaves the defaults behind.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// An entry with the dialects of the worked examples: SQL written for mysql,
// translated to POSTGRESQL and, with `multiplex`, multiplexed to both.
ostrel::ConfigFile DialectEntry(bool multiplex = true);

}  // namespace ostrel::test

#endif  // OSTREL_TESTING_FIXTURES_H_
