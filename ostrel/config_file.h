// SPDX-License-Identifier: Apache-2.0
// The install configuration: a JSON array of entry objects, comments allowed.
#ifndef OSTREL_CONFIG_FILE_H_
#define OSTREL_CONFIG_FILE_H_

#include <rapidjson/document.h>

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"

namespace ostrel {

// One properties file of a microservice whose JDBC URL and driver class are
// rewritten during installation.
struct ConnectUrlFile {
  std::string File;              // "file"
  std::string UrlConfigName;     // "url_key"
  std::string DriverConfigName;  // "driver_key"

  // Whether some line of File defines `key` (LineDefinesKey). `source` is
  // the file that holds File's content now (a copy staged for it), or why it
  // cannot be opened.
  Result<bool> KeyExists(std::string_view key) const { return KeyExists(key, File); }
  Result<bool> KeyExists(std::string_view key, const Result<std::string>& source) const;
  // Both keys defined, URL key first; logs a hint line when one is missing.
  Status ValidateKeys() const { return ValidateKeys(File); }
  Status ValidateKeys(const Result<std::string>& source) const;

  bool operator==(const ConnectUrlFile&) const = default;
};

struct JarDir {
  std::string Dir;  // "dir"

  bool operator==(const JarDir&) const = default;
};

// One entry: one microservice.
struct ConfigFile {
  std::string ConfigDir;                             // "user.dir"
  std::string LibraryDir;                            // "mirzel_lib_full_path"
  std::vector<ConnectUrlFile> ConnectUrlFiles;       // "config_file"
  std::vector<JarDir> JarLibraryDir;                 // "mirzel_jar_dir"
  std::string SourceDialect;                         // "source_dialect"
  std::string TargetDialect;                         // "target_dialect"
  bool Multiplex = false;                            // "multiplex"
  std::vector<std::string> MultiplexTargetDialects;  // "multiplex_target_dialects"
  std::string ServiceName;                           // "service_name"
  std::string UuidServiceUrl;                        // "uuid_service_url"
  std::string CompareServiceUrl;                     // "compare_service_url"
  bool MirzelEnable = false;                         // "mirzel_enable"

  bool operator==(const ConfigFile&) const = default;
};

// The key check's rule: `line`, trimmed, is not a "#" or "//" comment and
// begins with `key` immediately followed by "=".
bool LineDefinesKey(std::string_view line, std::string_view key);

// Removes // line comments and /* block */ comments outside JSON strings.
std::string removeComments(std::string_view jsonStr);

// Strips the comments of `content` and parses the rest as JSON into `*doc`,
// as both reads of the install configuration do. A byte-order mark is not
// skipped (it is not JSON); a syntax error reads "<reason> (at offset N)".
Status ParseJsonText(std::string_view content, rapidjson::Document* doc);

// Strips the comments of `content` and decodes it as the install
// configuration.
Result<std::vector<ConfigFile>> DecodeConfigFile(std::string_view content);

// The most bytes an install configuration may hold.
inline constexpr size_t kConfigFileLimit = 64 << 20;

// The text of the install configuration at `path`, as both of its reads
// take it: a regular file of at most kConfigFileLimit bytes; a named pipe or
// device is refused without being read ("open path: not a regular file").
Result<std::string> ReadConfigFile(const std::string& path);

// Reads, strips and decodes the install configuration. Errors of opening,
// reading and decoding are returned unchanged.
Result<std::vector<ConfigFile>> ParseJsonConfigFile(const std::string& jsonFile);

// The keys of an entry that are read (JsonKeyMatches decides which key of an
// object is which), in declaration order.
std::vector<std::string_view> EntryKeys();

}  // namespace ostrel

#endif  // OSTREL_CONFIG_FILE_H_
