// SPDX-License-Identifier: Apache-2.0
#include "common/log/log.h"

#include "common/config/config.h"

namespace common::log {

namespace {

// Sends messages of the four levels to the installed logger and answers whether a level is open.
// Both paths load the process-wide slots on every call, so newly installed objects take effect at
// once; with no logger a message is dropped silently. The location is passed through so that the
// record names the facade's caller.
void Emit(int32_t lvl, std::string_view msg, Fields fields, const std::source_location& loc) {
  const Logger* logger = globalLogger.load();
  if (logger != nullptr) logger->Log(lvl, msg, fields, loc);
}

bool Enabled(int32_t lvl) {
  const config::Config* node = config::GlobalConfig.load();
  if (node == nullptr || !node->LogEnable()) return false;
  const LoggerProperties* props = globalProperties.load();
  if (props == nullptr || props->Level == nullptr) return false;
  // At level info (0), debug gives 0 <= -1 and is closed, while warn gives 0 <= 1 and is open.
  return props->Level->load() <= lvl;
}

}  // namespace

void Debug(std::string_view msg, Fields fields, std::source_location loc) {
  Emit(kDebugLevel, msg, fields, loc);
}
void Info(std::string_view msg, Fields fields, std::source_location loc) {
  Emit(kInfoLevel, msg, fields, loc);
}
void Warn(std::string_view msg, Fields fields, std::source_location loc) {
  Emit(kWarnLevel, msg, fields, loc);
}
void Error(std::string_view msg, Fields fields, std::source_location loc) {
  Emit(kErrorLevel, msg, fields, loc);
}

bool IsDebugEnabled() { return Enabled(kDebugLevel); }
bool IsInfoEnabled() { return Enabled(kInfoLevel); }
bool IsWarnEnabled() { return Enabled(kWarnLevel); }
bool IsErrorEnabled() { return Enabled(kErrorLevel); }

}  // namespace common::log
