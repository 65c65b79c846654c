// SPDX-License-Identifier: Apache-2.0
// The install configuration: comment stripping and decoding never crash or
// leak, and a decoded configuration written back out as JSON decodes to the
// same records.
#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "ostrel/config_file.h"

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The explicit length keeps NUL bytes inside a value, which a plain C string would cut off.
void Text(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// Writes the records under the member names that the decoder reads, which differ from the field
// names: LibraryDir goes out as "mirzel_lib_full_path". A field added to the records must be
// written here too, or its value is lost on the way back and the comparison of the records can
// fail.
std::string WriteConfig(const std::vector<ostrel::ConfigFile>& entries) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartArray();
  for (const ostrel::ConfigFile& e : entries) {
    w.StartObject();
    Text(w, "user.dir", e.ConfigDir);
    Text(w, "mirzel_lib_full_path", e.LibraryDir);
    w.Key("config_file");
    w.StartArray();
    for (const ostrel::ConnectUrlFile& f : e.ConnectUrlFiles) {
      w.StartObject();
      Text(w, "file", f.File);
      Text(w, "url_key", f.UrlConfigName);
      Text(w, "driver_key", f.DriverConfigName);
      w.EndObject();
    }
    w.EndArray();
    w.Key("mirzel_jar_dir");
    w.StartArray();
    for (const ostrel::JarDir& d : e.JarLibraryDir) {
      w.StartObject();
      Text(w, "dir", d.Dir);
      w.EndObject();
    }
    w.EndArray();
    Text(w, "source_dialect", e.SourceDialect);
    Text(w, "target_dialect", e.TargetDialect);
    w.Key("multiplex");
    w.Bool(e.Multiplex);
    w.Key("multiplex_target_dialects");
    w.StartArray();
    for (const std::string& s : e.MultiplexTargetDialects) {
      w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
    }
    w.EndArray();
    Text(w, "service_name", e.ServiceName);
    Text(w, "uuid_service_url", e.UuidServiceUrl);
    Text(w, "compare_service_url", e.CompareServiceUrl);
    w.Key("mirzel_enable");
    w.Bool(e.MirzelEnable);
    w.EndObject();
  }
  w.EndArray();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Stripping is also run by itself, so its length is checked even for input that does not decode.
  const std::string stripped = ostrel::removeComments(text);
  FUZZ_CHECK(stripped.size() <= text.size(), "stripping comments made the text longer");

  auto entries = ostrel::DecodeConfigFile(text);
  // Rejected input is a normal outcome; only a configuration that decodes is written back.
  if (!entries) return 0;
  const std::string json = WriteConfig(*entries);
  auto again = ostrel::DecodeConfigFile(json);
  FUZZ_CHECK(again.has_value(), fmt::format("written configuration does not decode: {}\n{}",
                                            again ? "" : again.error().message(), json));
  // The vectors are compared element by element, so the number and order of the entries must
  // survive as well.
  FUZZ_CHECK(*again == *entries, "written configuration decodes to other records:\n" + json);
  return 0;
}
