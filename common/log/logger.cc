// SPDX-License-Identifier: Apache-2.0
#include "common/log/logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <string>

#include "common/config/config.h"

namespace common::log {

// Holds the process-wide logger and properties slots, filters and formats records, and fills empty
// slots with defaults. A record first passes the level test in Log, is joined into one line if it
// has fields or line breaks, and then goes to spdlog. Log reads the level through a pointer, so
// with the default objects SetLevel changes the filter without replacing the logger.
std::atomic<const Logger*> globalLogger{nullptr};
std::atomic<const LoggerProperties*> globalProperties{nullptr};

namespace {

spdlog::level::level_enum ToSpdlog(int32_t lvl) {
  // Anything at or below debug (-1), such as -5, maps to debug; 3 and above reach the default,
  // critical.
  if (lvl <= kDebugLevel) return spdlog::level::debug;
  switch (lvl) {
    case kInfoLevel:
      return spdlog::level::info;
    case kWarnLevel:
      return spdlog::level::warn;
    case kErrorLevel:
      return spdlog::level::err;
    default:
      return spdlog::level::critical;
  }
}

// Keeps one record on one line: line breaks inside a message are written as
// the two characters \n or \r.
void AppendOneLine(std::string* out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

void Logger::Log(int32_t lvl, std::string_view msg, Fields fields,
                 const std::source_location& loc) const {
  // At level warn (1), an info record (0) is dropped and a warn record (1) is written.
  if (core == nullptr || level == nullptr || lvl < level->load()) return;
  const spdlog::source_loc where{loc.file_name(), static_cast<int>(loc.line()),
                                 loc.function_name()};
  // A plain message is handed on without building a new string; the rest are rebuilt below.
  if (fields.size() == 0 && msg.find_first_of("\r\n") == std::string_view::npos) {
    core->log(where, ToSpdlog(lvl), msg);
    return;
  }
  std::string text;
  // Sixteen bytes a field is only a size hint; the string grows if that falls short.
  text.reserve(msg.size() + 16 * fields.size());
  AppendOneLine(&text, msg);
  for (const Field& f : fields) {
    text.push_back(' ');
    AppendOneLine(&text, f.key);
    text.push_back('=');
    AppendOneLine(&text, f.value);
  }
  core->log(where, ToSpdlog(lvl), text);
}

std::shared_ptr<spdlog::logger> NewStderrCore(std::shared_ptr<spdlog::sinks::sink>* sink) {
  auto out = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto core = std::make_shared<spdlog::logger>("fennic", out);
  core->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %s:%# %v");
  // Filtering is done by Logger against the shared level.
  core->set_level(spdlog::level::trace);
  // A null argument means the caller does not want the sink.
  if (sink != nullptr) *sink = out;
  return core;
}

void InstallDefaults() {
  if (config::GlobalConfig.load() == nullptr) {
    auto* root = new config::Config();
    root->level = "global";
    root->logEnable = 1;
    const config::Config* none = nullptr;
    // Installs the node only if the slot is still null. If another thread filled it after the
    // load, that node stays and this one, which no other thread has seen, is freed.
    if (!config::GlobalConfig.compare_exchange_strong(none, root)) delete root;
  }

  const LoggerProperties* props = globalProperties.load();
  const Logger* logger = globalLogger.load();
  if (props != nullptr && logger != nullptr) return;

  // Deliberately never freed: a host thread may still be logging while the
  // process exits or the library is closed.
  std::atomic<int32_t>* level = props != nullptr && props->Level != nullptr
                                    ? props->Level
                                    : new std::atomic<int32_t>(kInfoLevel);
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_ptr<spdlog::logger> core;
  if (logger != nullptr) {
    // Properties made for a logger already installed share its core, so both refer to the same
    // spdlog logger.
    core = logger->core;
  } else {
    core = NewStderrCore(&sink);
    auto* fresh = new Logger{core, level};
    const Logger* none = nullptr;
    if (!globalLogger.compare_exchange_strong(none, fresh)) delete fresh;
  }
  if (props == nullptr) {
    auto* fresh = new LoggerProperties{core, sink, level};
    const LoggerProperties* none = nullptr;
    if (!globalProperties.compare_exchange_strong(none, fresh)) delete fresh;
  }
}

void SetLevel(int32_t level) {
  const LoggerProperties* props = globalProperties.load();
  if (props != nullptr && props->Level != nullptr) props->Level->store(level);
}

}  // namespace common::log
