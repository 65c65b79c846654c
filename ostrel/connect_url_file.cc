// SPDX-License-Identifier: Apache-2.0
// The key checks of a connection properties file.
//
// Reading rules: lines end at "\n" and may hold 65,536 bytes with their line
// end; each line is trimmed; empty lines and lines starting with "#" or "//"
// are skipped; a line defines key K when it starts with K immediately followed
// by "="; the first defining line ends the read.
#include <fmt/format.h>

#include "common/util/file.h"
#include "common/util/line_reader.h"
#include "common/util/text.h"
#include "ostrel/config_file.h"
#include "ostrel/util/console.h"

namespace ostrel {

Result<bool> ConnectUrlFile::KeyExists(std::string_view key,
                                       const Result<std::string>& source) const {
  auto fd = source ? common::util::OpenRegular(*source)
                   : Result<common::util::File>(std::unexpect, source.error());
  if (!fd) {
    return Wrap(fd.error(), "文件打开失败: {}");
  }
  common::util::LineReader reader(fd->fd(), File, {.terminated = 65535, .unterminated = 65536});
  std::string_view line;
  for (;;) {
    auto more = reader.Next(&line);
    if (!more) {
      return Wrap(more.error(), "文件扫描错误: {}");
    }
    if (!*more) return false;
    if (LineDefinesKey(line, key)) return true;
  }
}

bool LineDefinesKey(std::string_view line, std::string_view key) {
  const std::string_view t = common::util::Trim(line);
  if (t.empty() || t.starts_with("//") || t.starts_with("#")) return false;
  return t.size() > key.size() && t.starts_with(key) && t[key.size()] == '=';
}

Status ConnectUrlFile::ValidateKeys(const Result<std::string>& source) const {
  for (const std::string* key : {&UrlConfigName, &DriverConfigName}) {
    auto found = KeyExists(*key, source);
    if (!found) return PassUp(found);
    if (!*found) {
      util::Printf("请检查配置项[{}]和配置项[{}]在文件[{}]中存在情况", DriverConfigName,
                   UrlConfigName, File);
      return Fail(fmt::format("配置项[{}]在文件[{}]中不存在", *key, File));
    }
  }
  return {};
}

}  // namespace ostrel
