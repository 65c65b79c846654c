// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/dialects.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "ostrel/constant/db_type.h"
#include "ostrel/util/console.h"
#include "ostrel/util/format.h"
#include "ostrel/util/unicode_case.h"

namespace ostrel::check {

namespace {

// Checks the source, target and multiplex target names of one config entry and gathers readable
// issues rather than stopping at the first. checkMultiplexTargetDialects logs the settings, then
// applies five independent rules, so one bad value can produce several issues; the two membership
// rules go through checkDialectInList. No state survives a call: findings leave only through the
// caller's vector, which is appended to and never cleared.
constexpr std::array<std::string_view, 2> kSupportedSourceDialects = {"oracle", "mysql"};

std::string SupportedTypeRange() {
  return util::ListForm({constant::DbTypeNameArray.begin(), constant::DbTypeNameArray.end()});
}

}  // namespace

std::pair<bool, std::string> checkDialectInList(const std::vector<std::string>& list,
                                                const std::string& dialect,
                                                std::string_view format) {
  for (const std::string& item : list) {
    if (util::UnicodeEqualFold(item, dialect)) return {true, ""};
  }
  // The format is known only at run time, so fmt::runtime is needed to skip fmt's compile-time
  // check; a malformed one throws when the text is built.
  return {false, fmt::format(fmt::runtime(format), dialect, util::ListForm(list))};
}

void checkMultiplexTargetDialects(const ConfigFile& entry, std::vector<std::string>* issues) {
  util::Printf("\t检查配置的源库，目标库和多发目标库列表信息\n");
  const std::vector<std::string>& targets = entry.MultiplexTargetDialects;
  const std::string target_list = util::ListForm(targets);

  int oracle_count = 0;
  int mysql_count = 0;
  // Whole names are compared, so "korvane_oracle" raises neither count.
  for (const std::string& item : targets) {
    if (util::UnicodeEqualFold(item, "oracle")) {
      ++oracle_count;
    } else if (util::UnicodeEqualFold(item, "mysql")) {
      ++mysql_count;
    }
  }
  util::Printf("\t\t源库信息: {}\n", entry.SourceDialect);
  util::Printf("\t\t目标库信息: {}\n", entry.TargetDialect);
  util::Printf("\t\t多发目标库列表信息: {}\n", target_list);

  // A: exactly one kind of source database among the targets.
  if ((oracle_count > 0) == (mysql_count > 0)) {
    // Reached when both kinds are present or both are missing: {oracle, mysql} compares true with
    // true, an empty list false with false.
    issues->push_back(
        fmt::format("配置项 MultiplexTargetDialects(多发目标库列表) "
                    "中只能有一个oracle或者一个mysql(源库只能放一个)， "
                    "当前配置的多发目标库列表 {}",
                    target_list));
  }
  // B: the source is among the targets.
  if (auto [found, text] = checkDialectInList(
          targets, entry.SourceDialect,
          "源库(source_dialect) {} 在多发目标库列表 {} 中不存在，目前源库只支持oracle或者mysql");
      !found) {
    issues->push_back(std::move(text));
  }
  // C: the target is among the targets.
  if (auto [found, text] = checkDialectInList(
          targets, entry.TargetDialect, "目标库(target_dialect) {} 在多发目标库列表 {} 中不存在");
      !found) {
    issues->push_back(std::move(text));
  }
  // D: the source is a supported source dialect.
  bool supported = false;
  // Independent of the list: "postgresql" listed among the targets satisfies B and still fails
  // here.
  for (std::string_view s : kSupportedSourceDialects)
    supported = supported || util::UnicodeEqualFold(entry.SourceDialect, s);
  if (!supported) {
    issues->push_back(fmt::format("配置项源库(source_dialect) {} 不支持，目前只支持oracle或者mysql",
                                  entry.SourceDialect));
  }
  // E: every target is a known database type.
  std::vector<std::string> unknown;
  // Only the lookup key is upper-cased; `unknown` keeps the configured spelling, order and repeats
  // for the message.
  for (const std::string& item : targets) {
    if (!constant::DbTypeNameMap.contains(util::UnicodeToUpper(item))) unknown.push_back(item);
  }
  if (!unknown.empty()) {
    issues->push_back(
        fmt::format("无效的数据库类型: {}，当前配置的多发目标库列表 {}，支持的多发目标库范围 {}",
                    util::ListForm(unknown), target_list, SupportedTypeRange()));
  }

  if (entry.Multiplex) {
    util::Printf("\t配置的真多发，配置项multiplex=true \n");
  } else {
    util::Printf("\t配置的伪多发，配置项multiplex=false \n");
  }
}

}  // namespace ostrel::check
