// SPDX-License-Identifier: Apache-2.0
// multiplex.conf reading and the parameter JSON: reading never crashes, and
// the parameter text written from what was read always parses as JSON and
// decodes to the values read.
#include <fmt/format.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/util/line_reader.h"
#include "fennic/multiplex/conf.h"
#include "fennic/multiplex/parameter.h"
#include "fuzz/fuzz_check.h"

// Reads the input as configuration lines, writes the members as JSON and checks that text in two
// independent ways. First rapidjson parses it and each member is compared by name, type and value.
// Then the project's own decoder fills a record, whose fields must equal the members read or, for
// absent members, the record's defaults. Input that the reader rejects ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  common::util::LineReader reader = common::util::LineReader::FromString(text);
  const auto members = fennic::multiplex::ReadConfLines(reader);
  if (!members) return 0;

  auto json = fennic::multiplex::WriteParameterJson(*members);
  // FUZZ_CHECK evaluates its detail only when the condition fails, so error() is not called on a
  // result that holds a value.
  FUZZ_CHECK(json.has_value(), "writing failed: " + json.error().message());
  rapidjson::Document doc;
  doc.Parse(json->data(), json->size());
  FUZZ_CHECK(!doc.HasParseError() && doc.IsObject(),
             "written parameter text is not a JSON object: " + *json);
  // Equal counts, together with the lookup of every name below, rule out extra and repeated
  // members in the JSON.
  FUZZ_CHECK(doc.MemberCount() == members->size(), "member count differs: " + *json);
  for (const auto& [name, value] : *members) {
    // The name is passed with its length, so one that contains a NUL byte is compared whole.
    const auto it = doc.FindMember(
        rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    FUZZ_CHECK(it != doc.MemberEnd(), "member missing: " + name);
    if (const auto* n = std::get_if<int64_t>(&value)) {
      FUZZ_CHECK(it->value.IsInt64() && it->value.GetInt64() == *n, "number differs: " + name);
    } else {
      const std::string& s = std::get<std::string>(value);
      FUZZ_CHECK(it->value.IsString() &&
                     std::string_view(it->value.GetString(), it->value.GetStringLength()) == s,
                 "text differs: " + name);
    }
  }

  fennic::multiplex::GlobalStaticParameter record;
  auto st = fennic::multiplex::DecodeParameterJson(*json, &record);
  FUZZ_CHECK(st.has_value(), "decoding the written text failed: " + st.error().message());
  const fennic::multiplex::GlobalStaticParameter defaults;
  // The type of the default picks the variant alternative: a std::string default reads the member
  // as text. A member of the other type makes std::get throw, so the decoder must not accept a
  // member whose type differs from its field.
  auto expect = [&](const char* name, auto def) {
    const auto it = members->find(name);
    using T = decltype(def);
    return it == members->end() ? def : std::get<T>(it->second);
  };
  FUZZ_CHECK(record.Charset == expect("charset", defaults.Charset), "charset differs");
  FUZZ_CHECK(record.MirzelLogEnable == expect("mirzelLogEnable", defaults.MirzelLogEnable),
             "log enable differs");
  FUZZ_CHECK(record.MirZelLogLevel == expect("mirZelLogLevel", defaults.MirZelLogLevel),
             "log level differs");
  FUZZ_CHECK(
      record.MirzelMultiServerUrl == expect("mirzelMultiServerUrl", defaults.MirzelMultiServerUrl),
      "server URL differs");
  return 0;
}
