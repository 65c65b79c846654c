// SPDX-License-Identifier: Apache-2.0
// The process-wide leveled logger behind the logging facade, and the slots it
// is published in.
//
// Levels: debug -1, info 0, warn 1, error 2. A record of level M is written
// when M >= the current level, which any thread may change atomically.
#ifndef COMMON_LOG_LOGGER_H_
#define COMMON_LOG_LOGGER_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string_view>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
}  // namespace spdlog

namespace common::log {

inline constexpr int32_t kDebugLevel = -1;
inline constexpr int32_t kInfoLevel = 0;
inline constexpr int32_t kWarnLevel = 1;
inline constexpr int32_t kErrorLevel = 2;

// A structured key/value pair attached to one record.
struct Field {
  std::string_view key;
  std::string_view value;
};
using Fields = std::initializer_list<Field>;

struct LoggerProperties {
  // Formats records and hands them to its sinks.
  std::shared_ptr<spdlog::logger> Core;
  // Where the formatted records go (write and flush).
  std::shared_ptr<spdlog::sinks::sink> Syncer;
  // The current level, shared with the logger's filter; never freed.
  std::atomic<int32_t>* Level = nullptr;
};

// The logger the level operations write to: drops records below `*level`,
// writes the rest through `core`.
struct Logger {
  std::shared_ptr<spdlog::logger> core;
  std::atomic<int32_t>* level = nullptr;

  void Log(int32_t lvl, std::string_view msg, Fields fields, const std::source_location& loc) const;
};

// Receives each record that the logger writes, in place of its core: the
// level and the message as one line (line breaks written as \n), valid only
// during the call. Called on the thread that logs.
using RecordCallback = void (*)(int32_t level, const char* text, void* context);

// Routes every record that Logger::Log writes to `callback` from now on (null:
// back to the logger's core). The first callback that is set also receives,
// before this returns, the records kept while keeping was on. Callbacks and
// contexts that were replaced are never freed, so a thread inside one is safe.
void SetRecordCallback(RecordCallback callback, void* context);

// While on, the records written are also kept in memory (at most 256, which
// the first callback receives): on while the library initialises, before any
// host could set a callback.
void KeepRecords(bool on);

// Process-wide slots: null until installed. Whatever is stored here must stay
// alive for the rest of the process (readers take no reference).
extern std::atomic<const Logger*> globalLogger;
extern std::atomic<const LoggerProperties*> globalProperties;

// A logger writing one record per line to standard error: local time, level,
// the caller's file:line and the message. `level` is used as its filter.
std::shared_ptr<spdlog::logger> NewStderrCore(std::shared_ptr<spdlog::sinks::sink>* sink);

// Fills whichever of GlobalConfig, globalLogger and globalProperties is still
// empty: a root configuration node with logging on, a standard-error logger
// and its properties at level info. The installed objects are never freed.
void InstallDefaults();

// Stores `level` into the Level of the installed logger properties; does
// nothing while none are installed.
void SetLevel(int32_t level);

}  // namespace common::log

#endif  // COMMON_LOG_LOGGER_H_
