// SPDX-License-Identifier: Apache-2.0
#include "common/testing/log_capture.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace common::test {

namespace {

// Puts a logger that stores records in memory into the process-wide slots and restores the old
// contents on destruction. The spdlog sink turns each record into a CapturedRecord in a shared
// store, which Records copies out under the store's lock. Levels are mapped back to the facade's
// numbers, with critical becoming 3 so that it stays distinct from error.
int32_t FromSpdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return log::kDebugLevel;
    case spdlog::level::info:
      return log::kInfoLevel;
    case spdlog::level::warn:
      return log::kWarnLevel;
    case spdlog::level::err:
      return log::kErrorLevel;
    default:
      return log::kErrorLevel + 1;
  }
}

}  // namespace

LogCapture::LogCapture(int32_t level, bool enabled)
    : store_(std::make_shared<Store>()), level_(level) {
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(std::shared_ptr<Store> store) : store_(std::move(store)) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string file = msg.source.filename == nullptr ? "" : msg.source.filename;
      if (auto slash = file.rfind('/'); slash != std::string::npos) file.erase(0, slash + 1);
      // The base sink's own mutex covers writers only; Records reads from outside the sink, so the
      // store needs its own lock.
      std::lock_guard lock(store_->mu);
      store_->records.push_back({FromSpdlog(msg.level),
                                 std::string(msg.payload.data(), msg.payload.size()),
                                 std::move(file), msg.source.line});
    }
    void flush_() override {}

   private:
    std::shared_ptr<Store> store_;
  };

  auto sink = std::make_shared<Sink>(store_);
  auto core = std::make_shared<spdlog::logger>("capture", sink);
  core->set_level(spdlog::level::trace);
  root_.level = "global";
  root_.logEnable = enabled ? 1 : 0;
  // Logger and properties point at the same level_, so SetLevel moves the gate and the filter
  // together.
  logger_ = log::Logger{core, &level_};
  props_ = log::LoggerProperties{core, sink, &level_};
  // Published last, since other threads can use the objects as soon as they are in the slots.
  saved_config_ = config::GlobalConfig.exchange(&root_);
  saved_logger_ = log::globalLogger.exchange(&logger_);
  saved_props_ = log::globalProperties.exchange(&props_);
}

LogCapture::~LogCapture() {
  // The destructor body runs before the members are destroyed, so the slots stop pointing at them
  // first.
  config::GlobalConfig.store(saved_config_);
  log::globalLogger.store(saved_logger_);
  log::globalProperties.store(saved_props_);
}

std::vector<CapturedRecord> LogCapture::Records() const {
  std::lock_guard lock(store_->mu);
  return store_->records;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto& r : Records()) out.push_back(r.message);
  return out;
}

}  // namespace common::test
