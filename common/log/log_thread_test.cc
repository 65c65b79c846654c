// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/testing/log_capture.h"

namespace common::log {
namespace {

using test::LogCapture;

// Checks that the level can change while other threads test the gate and log. The first test joins
// each storing thread before reading, so the new level must be visible; the second lets one thread
// flip the level while four others log.
TEST(LogThreadTest, LevelStoredByAnotherThreadIsSeenByTheNextGateTest) {
  LogCapture capture(kErrorLevel);
  EXPECT_FALSE(IsDebugEnabled());
  std::thread([] { SetLevel(kDebugLevel); }).join();
  EXPECT_TRUE(IsDebugEnabled());
  std::thread([] { SetLevel(kWarnLevel); }).join();
  EXPECT_FALSE(IsInfoEnabled());
  EXPECT_TRUE(IsWarnEnabled());
}

TEST(LogThreadTest, GateAndLoggingRaceFreeWhileTheLevelChanges) {
  LogCapture capture(kInfoLevel);
  std::atomic<int> running{4};
  std::thread changer([&] {
    // Runs until the last logger thread has counted itself out, so the level keeps flipping while
    // records are written.
    for (int i = 0; running.load() > 0; ++i) SetLevel(i % 2 == 0 ? kDebugLevel : kErrorLevel);
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        if (IsDebugEnabled()) Debug("d");
        // Open at both levels the changer stores.
        if (IsErrorEnabled()) Error("e");
      }
      running--;
    });
  }
  for (auto& t : loggers) t.join();
  changer.join();
  size_t error_records = 0;
  for (const auto& r : capture.Records()) error_records += r.level == kErrorLevel;
  // Only error records are counted, as whether a debug record passes depends on timing.
  EXPECT_EQ(error_records, 4u * 500u);
}

}  // namespace
}  // namespace common::log
