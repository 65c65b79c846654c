// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/contents.h"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <array>

#include "common/util/file.h"
#include "common/util/text.h"
#include "ostrel/check/dialects.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"
#include "ostrel/util/file_check.h"
#include "ostrel/util/format.h"
#include "ostrel/util/json_kind.h"
#include "ostrel/util/trust.h"

namespace ostrel::check {

namespace {

// Every key of an entry but mirzel_enable, in declaration order; matched
// exactly, letter case included.
constexpr std::array<std::string_view, 11> kRequiredKeys = {
    "user.dir",       "mirzel_lib_full_path", "config_file",         "mirzel_jar_dir",
    "source_dialect", "target_dialect",       "multiplex",           "multiplex_target_dialects",
    "service_name",   "uuid_service_url",     "compare_service_url",
};

// Compares by stored length, so a key holding a NUL byte is not cut short, and letter case counts.
// Presence is enough: a member whose value is null is found too. The argument has to be a JSON
// object.
bool HasMember(const rapidjson::Value& obj, std::string_view key) {
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    if (std::string_view(it->name.GetString(), it->name.GetStringLength()) == key) return true;
  }
  return false;
}

// A path with a NUL byte: the system would see only the part before it, so
// the checks and the writes could meet different files.
std::string NulIssue(std::string_view attribute, std::string_view kind, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return "";
  return fmt::format("检查 {} 配置项对应的{} {} 出现错误。 路径中含有 NUL 字符 。", attribute, kind,
                     path);
}

}  // namespace

// Works on the raw JSON rather than the decoded entries, of which it uses just the count: object k
// of the file is matched with entry k. A read or decode failure returns a single text at once;
// otherwise an entry lacking keys adds one note.
std::vector<std::string> validateConfigFile(const std::vector<ConfigFile>& entries) {
  const std::string& path = options().config_file;
  auto content = ReadConfigFile(path);
  if (!content) {
    return {util::Compose("4 配置文件内容检查发现问题，读取配置文件 {} 失败: {}", path,
                          content.error().message())
                .text()};
  }
  rapidjson::Document doc;
  std::string decode_error;
  // A top-level null is let through and later counts as zero elements. Other non-array values, and
  // the first element that is neither null nor an object, become a decode error.
  if (auto st = ParseJsonText(*content, &doc); !st) {
    decode_error = st.error().message();
  } else if (!doc.IsNull() && !doc.IsArray()) {
    decode_error = fmt::format("json: cannot unmarshal {} into value of type []object",
                               util::JsonKindName(doc));
  } else if (doc.IsArray()) {
    for (const rapidjson::Value& v : doc.GetArray()) {
      if (!v.IsNull() && !v.IsObject()) {
        decode_error = fmt::format("json: cannot unmarshal {} into value of type object",
                                   util::JsonKindName(v));
        break;
      }
    }
  }
  if (!decode_error.empty()) {
    return {
        util::Compose("4 配置文件内容检查发现问题，解析 JSON 数据出错: {}", decode_error).text()};
  }

  // With two entries but one object in the file, decoded is 1: k = 1 fails the bound test, obj
  // stays null, and entry 2 is noted as lacking all eleven keys. Objects beyond the entry count
  // are not looked at.
  const rapidjson::SizeType decoded = doc.IsArray() ? doc.Size() : 0;
  std::vector<std::string> notes;
  for (size_t k = 0; k < entries.size(); ++k) {
    // An entry without an object (the file changed since the first read, or a
    // null element) lacks every key.
    const rapidjson::Value* obj = k < decoded && doc[static_cast<rapidjson::SizeType>(k)].IsObject()
                                      ? &doc[static_cast<rapidjson::SizeType>(k)]
                                      : nullptr;
    std::vector<std::string> missing;
    for (std::string_view key : kRequiredKeys) {
      if (obj == nullptr || !HasMember(*obj, key)) missing.emplace_back(key);
    }
    if (!missing.empty()) {
      notes.push_back(util::Compose("\n配置文件 {} 中第 {} 个配置中缺少的属性 [{}] \n", path, k + 1,
                                    common::util::Join(missing, ","))
                          .text());
    }
  }
  return notes;
}

// Adds at most one issue per call. The NUL test runs before any system call, then existence, then
// the links on the way; the link check runs only after the existence check has passed, and its
// failure replaces the good status.
void checkDirAndAppendIssue(const std::string& dir, std::string_view attribute,
                            std::vector<std::string>* issues) {
  if (std::string nul = NulIssue(attribute, "目录", dir); !nul.empty()) {
    issues->push_back(std::move(nul));
    return;
  }
  Status st = util::checkDirExists(dir);
  // Only a directory reached through links that no other account controls.
  if (st) {
    if (auto trusted = util::ResolveTrusted(dir, true); !trusted) st = PassUp(trusted);
  }
  if (st) return;
  const std::string& message = st.error().message();
  // Decided from the error value, not the message, so a regular file whose own name contains 不存在
  // is not taken for a missing directory.
  const bool missing = common::util::IsNotExist(st.error());
  if (missing && options().auto_create_dir) return;
  std::string issue =
      fmt::format("检查 {} 配置项对应的目录 {} 出现错误。 {} 。", attribute, dir, message);
  // With the option set a missing directory has already returned, so this hint appears only where
  // the option would help.
  if (missing) issue += "可通过命令参数 -auto_create_dir 设置为 true 以自动创建。";
  issues->push_back(std::move(issue));
}

// Collects instead of stopping, so a bad directory does not hide dialect or properties problems.
// The index counts from 0 and is printed plus one: index 2 logs as entry 3.
std::vector<std::string> validateConfigFileContent(const ConfigFile& entry, size_t index) {
  std::vector<std::string> issues;
  util::Printf("检查配置文件 {} 中第 {} 个配置", options().config_file, index + 1);

  util::Printf(
      "\t检查配置的工作目录(user.dir) "
      "，该目录用于存放mirzel配置文件mirzel.conf和多发配置文件palvantis."
      "properties \n");
  checkDirAndAppendIssue(entry.ConfigDir, "user.dir", &issues);

  util::Printf("\t检查配置的动态库目录(mirzel_lib_full_path)，该目录用于存放mirzel动态库(*.so) \n");
  checkDirAndAppendIssue(entry.LibraryDir, "mirzel_lib_full_path", &issues);

  util::Printf(
      "\t检查配置的jar包目录(mirzel_jar_dir.dir)，该目录用于存放多发比对依赖的jar包(sql-convert-"
      "runtime-fat-*"
      ".jar和mirzel-compare-client-fat-.*.jar) \n");
  for (const JarDir& jar : entry.JarLibraryDir) {
    checkDirAndAppendIssue(jar.Dir, "mirzel_jar_dir.dir", &issues);
  }

  checkMultiplexTargetDialects(entry, &issues);

  for (const ConnectUrlFile& file : entry.ConnectUrlFiles) {
    util::Printf("\t检查配置的数据库连接串\n");
    util::Printf("\t\t检查配置的数据源文件 {} 是否存在", file.File);
    util::Printf("\t\t检查配置的数据源文件 {} 中配置项 {} 和配置项 {} 是否存在", file.File,
                 file.DriverConfigName, file.UrlConfigName);
    // A chain, so a file gives at most one issue: the NUL test, then the link check, then its
    // keys. ValidateKeys opens the file, which is why it has to come last.
    if (std::string nul = NulIssue("config_file.file", "文件", file.File); !nul.empty()) {
      issues.push_back(std::move(nul));
      // Another account's link is not read through: it may lead to another
      // tenant's file.
    } else if (auto trusted = util::ResolveTrusted(file.File, true); !trusted) {
      issues.push_back(fmt::format("检查数据源文件 {} 出现错误。 {} 。", file.File,
                                   trusted.error().message()));
    } else if (auto st = file.ValidateKeys(); !st) {
      issues.push_back(st.error().message());
    }
  }
  return issues;
}

// Runs two stages in order. Missing keys end the step before the second stage, which gathers the
// issues of all entries into one report.
Status checkConfigFileContents(const std::vector<ConfigFile>& entries) {
  util::Line("4 开始检查配置文件内容");
  if (const std::vector<std::string> notes = validateConfigFile(entries); !notes.empty()) {
    // The notes are composed: only their list form is added.
    return Fail(util::Compose("4 配置文件内容检查发现问题，配置文件中配置的属性缺失: \n {}",
                              util::Composed::Carried(util::ListForm(notes)))
                    .text());
  }
  // Doubles as the success flag: the heading is added with the first issue, so an empty report
  // means no entry had one.
  std::string report;
  for (size_t i = 0; i < entries.size(); ++i) {
    for (const std::string& issue : validateConfigFileContent(entries[i], i)) {
      if (report.empty()) {
        report = util::Compose("配置文件 {} 中配置存在以下问题：\n", options().config_file).text();
      }
      // Passing the issue as an argument escapes line feeds inside it, which keeps one report line
      // per issue.
      report += util::Compose("第[{}]个配置存在问题：{}\n", i + 1, issue).text();
    }
  }
  if (report.empty()) {
    util::Line("4 配置文件内容检查通过");
    return {};
  }
  util::Line("4 配置文件内容检查发现问题");
  return Fail(std::move(report));
}

}  // namespace ostrel::check
