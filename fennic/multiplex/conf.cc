// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/conf.h"

#include <fmt/format.h>

#include <cstdlib>

#include "common/constant/version.h"
#include "common/log/log.h"
#include "common/util/file.h"
#include "common/util/path.h"
#include "common/util/text.h"
#include "fennic/multiplex/redact.h"

namespace fennic::multiplex {

// Turns multiplex.conf into parameter JSON and applies it. LoadConfiguration takes the directory
// from the environment into confPath, FundMirzelConfFile makes the file's path from it, and
// MirZelInit reads the lines, writes the JSON and hands it to SetGlobalStaticParameter. Settings
// are applied only after the whole file was read without a problem. The confPath string is created
// on first use and never destroyed, so it stays usable while the process exits.
std::string& confPath() {
  static std::string& path = *new std::string();
  return path;
}

std::string& confFile() {
  static std::string& path = *new std::string();
  return path;
}

std::expected<ParameterMap, ConfProblem> ReadConfLines(common::util::LineReader& reader) {
  ParameterMap members;
  std::string_view line;
  for (;;) {
    auto more = reader.Next(&line);
    if (!more) return std::unexpected(ConfReadError{more.error()});
    if (!*more) return members;
    if (line.empty()) continue;
    if (common::util::Trim(line).starts_with('#')) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::unexpected(ConfFormatError{std::string(line)});
    const std::string_view key = common::util::Trim(line.substr(0, eq));
    const std::string_view value = common::util::Trim(line.substr(eq + 1));
    if (value.empty() || value == "\"\"") continue;
    if (key == "multi.charset") {
      members["charset"] = int64_t{value == "1" ? 1 : 0};
    } else if (key == "multi.log.level") {
      members["mirZelLogLevel"] = std::string(value);
    } else if (key == "multi.log.enable") {
      members["mirzelLogEnable"] = int64_t{value == "0" || value == "false" ? 0 : 1};
    } else if (key == "multi.server.url") {
      members["mirzelMultiServerUrl"] = std::string(value);
    } else if (key == "multi.server.timeout") {
      members["mirzelMultiServerTimeout"] = std::string(value);
    } else if (key == "multi.server.idle.connections") {
      members["mirzelMultiServerIdleConnections"] = std::string(value);
    } else if (key == "multi.server.max.answer.bytes") {
      members["mirzelMultiServerMaxAnswerBytes"] = std::string(value);
    }
  }
}

std::string FundMirzelConfFile() {
  std::string cwd;
  if (auto wd = common::util::WorkingDirectory()) {
    cwd = std::move(*wd);
  } else if (common::log::IsErrorEnabled()) {
    common::log::Error("查找配置文件工作目录出错:[" + wd.error().message() + "]");
  }
  if (common::log::IsInfoEnabled()) {
    common::log::Info("配置文件目录：mirzel_conf_dir =" + confPath());
    common::log::Info("当前工作目录:" + cwd);
  }
  // Stored in confPath, so later readers see the directory in use. When the working directory is
  // unknown, `cwd` is empty and this gives the relative "config".
  if (confPath().empty()) confPath() = common::util::JoinPath({cwd, "config"});
  std::string path = common::util::JoinPath({confPath(), confFileName});
  if (!common::util::Stat(path) && common::log::IsWarnEnabled()) {
    common::log::Warn("初始化配置文件 [" + path + "] 不存在, 使用默认的配置信息.");
  }
  if (common::log::IsInfoEnabled()) common::log::Info("用户初始化配置文件信息为: [" + path + "].");
  return path;
}

void MirZelInit(const std::string& conf) {
  auto file = common::util::OpenRead(conf);
  if (!file) {
    if (common::log::IsWarnEnabled()) {
      common::log::Warn("初始化配置文件 [" + conf + "] 打开失败, 使用默认配置信息.");
    }
    return;
  }
  common::util::LineReader reader(file->fd(), conf);
  auto members = ReadConfLines(reader);
  if (!members) {
    if (const auto* format = std::get_if<ConfFormatError>(&members.error())) {
      if (common::log::IsWarnEnabled())
        common::log::Warn(fmt::format("配置文件格式错误: {}", format->line));
    } else if (common::log::IsWarnEnabled()) {
      common::log::Warn("扫描配置文件出错,错误信息:" +
                        std::get<ConfReadError>(members.error()).error.message());
    }
    return;
  }
  if (members->empty()) {
    if (common::log::IsErrorEnabled()) {
      common::log::Error("配置文件 [" + conf + "] 内容为空, 使用默认配置项.");
    }
    return;
  }
  auto json = WriteParameterJson(*members);
  if (!json) {
    if (common::log::IsErrorEnabled()) {
      common::log::Error("配置文件内容转换为json串失败,错误信息:" + json.error().message());
    }
    return;
  }
  if (common::log::IsInfoEnabled())
    common::log::Info("开始设置初始化信息，参数信息:[" + RedactUserInfo(*json) + "]");
  SetGlobalStaticParameter(*json);
}

void LoadConfiguration() {
  const char* dir = std::getenv("mirzel_conf_dir");
  confPath() = dir == nullptr ? "" : dir;
  if (common::log::IsInfoEnabled()) {
    common::log::Info("Svn版本号 [" + common::constant::SvnVersion() + "]");
    common::log::Info("迭代版本号 [" + common::constant::IterationVersion() + "]");
    common::log::Info("---------- 初始化配置文件 [multiplex.conf] 信息开始 ----------");
  }
  confFile() = FundMirzelConfFile();
  MirZelInit(confFile());
}

}  // namespace fennic::multiplex
