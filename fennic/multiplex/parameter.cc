// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/parameter.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <charconv>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>

#include "common/log/log.h"
#include "common/util/ascii_case.h"
#include "common/util/json_key.h"
#include "fennic/multiplex/redact.h"

namespace fennic::multiplex {

// Stays 0 until SetGlobalStaticParameter() takes over a positive charset from the record.
std::atomic<int64_t> Charset{0};

// Created on the first call, with initialisation that is thread-safe by the language. As no
// destructor runs at exit, the reference stays valid for threads and static destructors that are
// still at work then. mutex() follows the same pattern.
GlobalStaticParameter& privateGlobalStaticParameter() {
  static GlobalStaticParameter& record = *new GlobalStaticParameter();
  return record;
}

std::mutex& mutex() {
  static std::mutex& m = *new std::mutex();
  return m;
}

namespace {

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char ch : s) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the `< 0x20` test below. As unsigned values they reach push_back() and are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '<':
        out->append("\\u003c");
        break;
      case '>':
        out->append("\\u003e");
        break;
      case '&':
        out->append("\\u0026");
        break;
      default:
        if (c < 0x20) {
          out->append(fmt::format("\\u{:04x}", c));
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// Names the JSON type for error messages; null is what remains after the other tests.
const char* JsonTypeName(const rapidjson::Value& v) {
  if (v.IsBool()) return "bool";
  if (v.IsNumber()) return "number";
  if (v.IsString()) return "string";
  if (v.IsArray()) return "array";
  if (v.IsObject()) return "object";
  return "null";
}

}  // namespace

Result<std::string> WriteParameterJson(const ParameterMap& members) {
  // Running out of memory or exceeding the maximum string length comes back as a failed Result, so
  // callers need not catch these exceptions.
  try {
    std::string out = "{";
    bool first = true;
    // std::map orders std::string keys by unsigned byte value.
    for (const auto& [name, value] : members) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(&out, name);
      out.push_back(':');
      if (const auto* n = std::get_if<int64_t>(&value)) {
        out.append(std::to_string(*n));
      } else {
        // The variant has just two alternatives, so a value that is not an int64_t holds a string
        // and std::get cannot throw.
        AppendJsonString(&out, std::get<std::string>(value));
      }
    }
    out.push_back('}');
    return out;
  } catch (const std::bad_alloc& e) {
    return Fail(e.what());
  } catch (const std::length_error& e) {
    return Fail(e.what());
  }
}

Status DecodeParameterJson(std::string_view json, GlobalStaticParameter* record) {
  rapidjson::Document doc;
  // The whole text is parsed before a field is touched, which is why a syntax error leaves the
  // record as it was. The explicit length means the view need not end in a NUL.
  doc.Parse(json.data(), json.size());
  if (doc.HasParseError()) {
    return Fail(fmt::format("{} (at offset {})", rapidjson::GetParseError_En(doc.GetParseError()),
                            doc.GetErrorOffset()));
  }
  // A bare `null` counts as success and changes nothing, while other non-objects such as `[]` or
  // `5` are errors.
  if (doc.IsNull()) return {};
  if (!doc.IsObject()) {
    return Fail(fmt::format("cannot decode {} into the parameter record", JsonTypeName(doc)));
  }
  std::optional<Error> first_error;
  auto mismatch = [&](const rapidjson::Value& v, std::string_view field, std::string_view type) {
    // Only the first mismatch is kept; the loop goes on, and later ones are dropped without a
    // report.
    if (!first_error) {
      first_error = Error(
          fmt::format("cannot decode {} into field {} of type {}", JsonTypeName(v), field, type));
    }
  };
  auto set_int = [&](const rapidjson::Value& v, std::string_view field, int64_t* dst) {
    // A null member leaves the field as it is and is no error, just like an absent one.
    if (v.IsNull()) return;
    // True only for integers within the int64 range. 1.0 and 1e3 are parsed as doubles, so they
    // are reported as mismatches, as is 9223372036854775808.
    if (v.IsInt64()) {
      *dst = v.GetInt64();
    } else {
      mismatch(v, field, "int64");
    }
  };
  auto set_string = [&](const rapidjson::Value& v, std::string_view field, std::string* dst) {
    if (v.IsNull()) return;
    if (v.IsString()) {
      dst->assign(v.GetString(), v.GetStringLength());
    } else {
      mismatch(v, field, "string");
    }
  };
  // Members in document order, so that a later duplicate wins.
  for (const auto& m : doc.GetObject()) {
    const std::string_view name(m.name.GetString(), m.name.GetStringLength());
    if (common::util::JsonKeyMatches(name, "mirzelLogEnable")) {
      set_int(m.value, "mirzelLogEnable", &record->MirzelLogEnable);
    } else if (common::util::JsonKeyMatches(name, "mirZelLogLevel")) {
      set_string(m.value, "mirZelLogLevel", &record->MirZelLogLevel);
    } else if (common::util::JsonKeyMatches(name, "charset")) {
      set_int(m.value, "charset", &record->Charset);
    } else if (common::util::JsonKeyMatches(name, "mirzelMultiServerUrl")) {
      set_string(m.value, "mirzelMultiServerUrl", &record->MirzelMultiServerUrl);
    } else if (common::util::JsonKeyMatches(name, "mirzelMultiServerTimeout")) {
      set_string(m.value, "mirzelMultiServerTimeout", &record->MirzelMultiServerTimeout);
    } else if (common::util::JsonKeyMatches(name, "mirzelMultiServerIdleConnections")) {
      set_string(m.value, "mirzelMultiServerIdleConnections",
                 &record->MirzelMultiServerIdleConnections);
    } else if (common::util::JsonKeyMatches(name, "mirzelMultiServerMaxAnswerBytes")) {
      set_string(m.value, "mirzelMultiServerMaxAnswerBytes",
                 &record->MirzelMultiServerMaxAnswerBytes);
    }
  }
  if (first_error) return Fail(std::move(*first_error));
  return {};
}

int32_t LevelFromName(std::string_view name) {
  const std::string lower = common::util::AsciiToLower(name);
  if (lower == "debug") return common::log::kDebugLevel;
  if (lower == "info") return common::log::kInfoLevel;
  if (lower == "warn") return common::log::kWarnLevel;
  return common::log::kErrorLevel;
}

std::optional<uint64_t> WholeNumberFromText(std::string_view text) {
  // from_chars() would stop at the first character that is no digit and still report success, as
  // for "30s", so the text is checked as a whole first.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With only digits left, this catches overflow: 18446744073709551615 is accepted, one more gives
  // result_out_of_range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void SetGlobalStaticParameter(std::string_view globalStaticParameter) {
  std::lock_guard lock(mutex());
  GlobalStaticParameter& record = privateGlobalStaticParameter();
  // A failure is logged and not returned, and the function carries on. Members applied before or
  // after a mismatch stay in the record, and the charset and level below are taken from it either
  // way.
  if (auto st = DecodeParameterJson(globalStaticParameter, &record); !st) {
    if (common::log::IsErrorEnabled()) {
      common::log::Error(
          fmt::format("全局参数配置转换json字符串出错，入参[globalStaticParameter:{}],错误信息:{}",
                      RedactUserInfo(globalStaticParameter), st.error().message()));
    }
  }
  // `Charset` here is the process-wide atomic, `record.Charset` the decoded field. Zero or a
  // negative value leaves the atomic alone, so a later call with charset 0 does not undo an
  // earlier 1.
  if (record.Charset > 0) Charset.store(record.Charset);
  if (common::log::IsInfoEnabled()) common::log::Info("mirzel配置信息初始化完毕.");
  // Set last, so both messages above are filtered by the level in force before this call. A record
  // without a configured level still holds "error".
  common::log::SetLevel(LevelFromName(record.MirZelLogLevel));
}

}  // namespace fennic::multiplex
