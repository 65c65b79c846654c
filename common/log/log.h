// SPDX-License-Identifier: Apache-2.0
// The logging facade and the log gate.
//
// Callers test the gate of a level first and build the message only when it
// answers true:
//
//   if (log::IsInfoEnabled()) log::Info(fmt::format("...", x));
//
// The level operations do not consult the gate. Each record names the
// facade's caller (file and line), taken from the default argument.
#ifndef COMMON_LOG_LOG_H_
#define COMMON_LOG_LOG_H_

#include <source_location>
#include <string_view>

#include "common/log/logger.h"

namespace common::log {

void Debug(std::string_view msg, Fields fields = {},
           std::source_location loc = std::source_location::current());
void Info(std::string_view msg, Fields fields = {},
          std::source_location loc = std::source_location::current());
void Warn(std::string_view msg, Fields fields = {},
          std::source_location loc = std::source_location::current());
void Error(std::string_view msg, Fields fields = {},
           std::source_location loc = std::source_location::current());

// False while logging is disabled along the configuration chain starting at
// GlobalConfig, or while no configuration node or logger properties are
// installed; otherwise whether the level is at or below the message's.
bool IsDebugEnabled();
bool IsInfoEnabled();
bool IsWarnEnabled();
bool IsErrorEnabled();

}  // namespace common::log

#endif  // COMMON_LOG_LOG_H_
