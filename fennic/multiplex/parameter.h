// SPDX-License-Identifier: Apache-2.0
// The client library's process-wide settings and the parameter JSON that
// carries them from multiplex.conf into the record.
#ifndef FENNIC_MULTIPLEX_PARAMETER_H_
#define FENNIC_MULTIPLEX_PARAMETER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "fennic/error.h"

namespace fennic::multiplex {

struct GlobalStaticParameter {
  int64_t MirzelLogEnable = 0;           // "mirzelLogEnable"; stored, not read
  std::string MirZelLogLevel = "error";  // "mirZelLogLevel"
  int64_t Charset = 0;                   // "charset"; 1 when the host speaks GBK
  std::string MirzelMultiServerUrl;      // "mirzelMultiServerUrl"
  // "mirzelMultiServerTimeout": whole seconds as written; empty: no limit.
  std::string MirzelMultiServerTimeout;
  // "mirzelMultiServerIdleConnections": as written; empty: the default.
  std::string MirzelMultiServerIdleConnections;
  // "mirzelMultiServerMaxAnswerBytes": bytes as written; empty: the default.
  std::string MirzelMultiServerMaxAnswerBytes;
};

// The one instance; written only while the library initialises, never freed.
GlobalStaticParameter& privateGlobalStaticParameter();

// 1 when the host side speaks GBK. Written only while the library initialises.
extern std::atomic<int64_t> Charset;

// Held by SetGlobalStaticParameter for its whole run.
std::mutex& mutex();

// Members of the parameter JSON by name: numbers and strings.
using ParameterMap = std::map<std::string, std::variant<int64_t, std::string>>;

// One compact JSON object, members in ascending byte order of their names,
// with <, > and & in strings written as \u003c, \u003e and \u0026.
Result<std::string> WriteParameterJson(const ParameterMap& members);

// Decodes `json` into `*record`: member names are matched by JsonKeyMatches
// (common/util/json_key.h), a later member wins, undeclared members are ignored and
// absent ones leave their field unchanged. A member of the wrong type is
// skipped and reported after the others were applied; a syntax error changes
// nothing.
Status DecodeParameterJson(std::string_view json, GlobalStaticParameter* record);

// "debug", "info", "warn", "error" in any letter case to -1..2; anything else
// to error (2).
int32_t LevelFromName(std::string_view name);

// A whole number in plain decimal digits ("30", "007"); nothing for anything
// else: a sign, a fraction, a unit, white space, or a value past 2^64 - 1.
std::optional<uint64_t> WholeNumberFromText(std::string_view text);

// Decodes the parameter JSON into the record, takes over its Charset when it
// is positive and stores the configured level into the logger properties.
void SetGlobalStaticParameter(std::string_view globalStaticParameter);

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_PARAMETER_H_
