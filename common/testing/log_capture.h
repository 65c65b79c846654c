// SPDX-License-Identifier: Apache-2.0
// Test support: routes the facade into memory while in scope.
#ifndef COMMON_TESTING_LOG_CAPTURE_H_
#define COMMON_TESTING_LOG_CAPTURE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/config/config.h"
#include "common/log/logger.h"

namespace common::test {

struct CapturedRecord {
  int32_t level;
  std::string message;
  std::string file;  // base name of the caller's source file
  int line;
};

// Installs a root configuration node (logging on unless `enabled` is false),
// logger properties at `level` and a logger that records into memory. The
// previous slot contents are put back when the capture ends.
class LogCapture {
 public:
  explicit LogCapture(int32_t level = log::kDebugLevel, bool enabled = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> Records() const;
  std::vector<std::string> Messages() const;
  int32_t level() const { return level_.load(); }

 private:
  struct Store {
    mutable std::mutex mu;
    std::vector<CapturedRecord> records;
  };

  std::shared_ptr<Store> store_;
  std::atomic<int32_t> level_;
  config::Config root_;
  log::Logger logger_;
  log::LoggerProperties props_;
  const config::Config* saved_config_;
  const log::Logger* saved_logger_;
  const log::LoggerProperties* saved_props_;
};

}  // namespace common::test

#endif  // COMMON_TESTING_LOG_CAPTURE_H_
