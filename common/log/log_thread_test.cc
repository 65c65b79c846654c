#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/log/capture.h"
#include "common/log/log.h"

namespace logging {
namespace {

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
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; i < 2000; ++i) SetLevel(i % 2 == 0 ? kDebugLevel : kErrorLevel);
    SetLevel(kErrorLevel);
    stop = true;
  });
  std::vector<std::thread> loggers;
  std::atomic<int> errors{0};
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      while (!stop) {
        if (IsDebugEnabled()) Debug("d");
        if (IsErrorEnabled()) {
          Error("e");
          errors++;
        }
      }
    });
  }
  changer.join();
  for (auto& t : loggers) t.join();
  size_t error_records = 0;
  for (const auto& r : capture.Records()) error_records += r.level == kErrorLevel;
  // The error gate is open at both levels, so every error record was written.
  EXPECT_EQ(error_records, static_cast<size_t>(errors.load()));
  EXPECT_GT(errors.load(), 0);
}

}  // namespace
}  // namespace logging
