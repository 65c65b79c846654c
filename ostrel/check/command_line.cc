// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/command_line.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/util/file.h"
#include "common/util/path.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"
#include "ostrel/util/file_check.h"

namespace ostrel::check {

// Turns the command line into the process-wide options, then checks the paths they name.
// parseCommandLine lets MakeFlagSet bind a local Options to the flags, parses into it, publishes
// it with SetOptions, and afterwards probes the configuration file, the package directory and the
// two templates inside it. Findings are appended to one problems list rather than ending the step,
// so a single run shows them together. CheckTemplate is reached only once the package directory
// has been found, and an existing template goes on to CheckTrusted.
util::FlagSet MakeFlagSet(const std::string& program, Options* opts) {
  util::FlagSet flags(program);
  flags.String(
      "package_dir", &opts->package_dir, ".",
      "mirzel安装包、mirzel配置文件mirzel.conf和多发配置文件palvantis.properties的所在路径，"
      "在此目录下存放mirzel,multiplex,comparision三个包\n"
      "注意三个包要相同版本，从制品库下载下来直接放进去就可以了, 例如:\n"
      "Korvane1.0-comparison-V202403-02-000-debug.zip\n"
      "Korvane1.0-multiplex-V202403-02-000-debug.zip\n"
      "Korvane1.0-mirzel-V202403-02-000-debug.zip\n");
  flags.String("config_file", &opts->config_file, "config.json",
               "安装配置文件，默认从当前目录中寻找config.json文件");
  flags.Bool("auto_create_dir", &opts->auto_create_dir, false,
             "当目标目录不存在时，是否自动创建目录");
  flags.String("service_name", &opts->service_name, "",
               "支持对多个微服务进行一键替换部署，多个微服务之间用英文逗号分隔比如a,b,c,"
               "默认是空串表示所有的微服务都执行一键替换");
  flags.Bool("silence", &opts->silence, false, "静默模式，如校验服务名不存在时，安静退出");
  return flags;
}

// Prints a fixed text table, one console line per array element; adjacent literals without a comma
// between them join into one element. Nothing links these lines to the checks themselves, so a
// changed check needs its wording changed here by hand.
void logPreInstallationChecks() {
  static constexpr const char* kLines[] = {
      "安装前做的检查范围如下：",
      "1. 命令行参数检查：",
      "   - 检查 config_file 对应的配置文件是否存在。",
      "   - 检查 package_dir 对应的目录是否存在。",
      "   - 检查 package_dir 下mirzel.conf 和 palvantis.properties 文件是否存在。",
      "2. 安装包检查：",
      "   - 在命令行参数 package_dir 对应的目录下查找 comparison、multiplex 和 mirzel "
      "安装包，并验证版本一致性。",
      "3. 服务名称检查：",
      "   - 确保命令行参数 service_name 中指定的微服务名称在配置文件中有对应配置。",
      "4. 配置文件内容检查：",
      "   - 校验配置文件中各属性是否存在且合理。",
      "   - 检查配置文件中各目录路径是否存在或可创建。",
      "   - 检查源库、目标库及多发目标库列表的配置是否合理。",
      "   - 检查数据库连接串配置文件中相关配置项是否存在。",
  };
  for (const char* line : kLines) util::Line(line);
}

namespace {

// Run by root, the tool takes its inputs only from files and directories
// that no other account can change: `what` (the object at `path`) and the
// directory that holds it, which could otherwise swap it. A directory that
// others may write but that has the sticky bit keeps a root-owned object
// in place. Adds the problem when another account can.
void CheckTrusted(const std::string& path, std::string_view what,
                  std::vector<std::string>* problems) {
  // Under another effective user id the whole check does nothing, so a non-root run gets no
  // ownership problems.
  if (::geteuid() != 0) return;
  auto st = common::util::Stat(path);
  if (!st) return;  // reported by the existence checks
  std::string held_by = path;
  // The object itself is judged first. Its parent is looked at only when the object passes, so one
  // call adds at most one problem, and held_by names the thing whose owner or mode has to change.
  std::string others = util::OtherWriters(*st);
  if (others.empty()) {
    // A relative path is made absolute first, so that the default "." or a bare config.json yields
    // its real parent directory.
    auto abs = common::util::AbsPath(path);
    if (!abs) return;
    const std::string parent = common::util::DirName(*abs);
    auto dir = common::util::Stat(parent);
    if (!dir) return;
    // In a sticky directory an entry can be renamed or removed by its owner, the directory's owner
    // or root, hence both must belong to root. Example: a root-owned file in a root-owned
    // directory of mode 1777 passes; were the directory owned by uid 1000, the sticky bit would no
    // longer count.
    const bool sticky_keeps = (dir->st_mode & S_ISVTX) != 0 && dir->st_uid == 0 && st->st_uid == 0;
    if (std::string writers = util::OtherWriters(*dir); !writers.empty() && !sticky_keeps) {
      held_by = parent;
      others = fmt::format("所在目录 {} {}", parent, writers);
    }
  }
  if (others.empty()) return;
  problems->push_back(
      fmt::format("错误: {} {} 可被 root 以外的用户修改({})，以 root 运行时拒绝使用。"
                  "请让它只属于 root 且只有 root 可写(例如 chown root:root {} && chmod go-w {})，"
                  "或以服务账号身份运行 ostrel",
                  what, path, others, held_by, held_by));
}

void CheckTemplate(const std::string& package_dir, const char* name,
                   std::vector<std::string>* problems) {
  const std::string path = common::util::JoinPath({package_dir, name});
  // Three outcomes: the probe itself failed, the file is absent, or it exists; just the last leads
  // to the trust check.
  auto exists = util::CheckFileExists(path);
  if (!exists) {
    problems->push_back(fmt::format("检查 {} 时发生错误: {}", name, exists.error().message()));
  } else if (!*exists) {
    problems->push_back(fmt::format("文件 {} 在目录 {} 下不存在", name, package_dir));
  } else {
    CheckTrusted(path, fmt::format("模板文件 {}", name), problems);
  }
}

}  // namespace

std::vector<std::string> parseCommandLine(const std::string& program,
                                          const std::vector<std::string>& args) {
  Options opts;
  MakeFlagSet(program, &opts).ParseOrExit(args);
  // Has to follow the parse and precede later steps: the content checks read config_file and
  // auto_create_dir through options().
  SetOptions(opts);

  logPreInstallationChecks();
  util::Line("解析命令行参数成功，各参数值如下：");
  util::Printf("\tpackage_dir(包目录): {}\n", opts.package_dir);
  util::Printf("\tconfig_file(配置文件): {}\n", opts.config_file);
  const std::string description =
      fmt::format("目标目录不存在时{}自动创建目录", opts.auto_create_dir ? "将" : "不会");
  util::Printf("\tauto_create_dir(目标目录不存在是否自动创建): {}，{}", opts.auto_create_dir,
               description);
  util::Printf("\tservice_name(服务名称): {}\n", opts.service_name);

  std::vector<std::string> problems;
  util::Line("1 开始校验命令行参数的内容");
  util::Printf("检测一键配置的配置文件 {} 是否存在\n", opts.config_file);
  if (auto st = common::util::Stat(opts.config_file); !st) {
    if (common::util::IsNotExist(st.error())) {
      problems.push_back(fmt::format("错误: -config_file 对应的文件 {} 不存在", opts.config_file));
    } else {
      problems.push_back(fmt::format("错误: 检查 -config_file 对应的文件 {} 时发生错误: {}",
                                     opts.config_file, st.error().message()));
    }
  } else if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) {
    // It is read to its end later: a pipe or device could block or never
    // end. (Reading a directory fails at once, with its own error.)
    problems.push_back(
        fmt::format("错误: -config_file 对应的文件 {} 不是一个普通文件", opts.config_file));
  } else if (S_ISREG(st->st_mode)) {
    CheckTrusted(opts.config_file, "-config_file 对应的文件", &problems);
  }
  if (auto st = common::util::Stat(opts.package_dir); !st) {
    if (common::util::IsNotExist(st.error())) {
      problems.push_back(fmt::format("错误: -package_dir 对应的目录 {} 不存在", opts.package_dir));
    } else {
      problems.push_back(fmt::format("错误: 检查 -package_dir 对应的目录 {} 时发生错误: {}",
                                     opts.package_dir, st.error().message()));
    }
  } else {
    // The directory is judged before its templates, so its problem comes first in the list; the
    // templates are still examined when it has one.
    CheckTrusted(opts.package_dir, "-package_dir 对应的目录", &problems);
    util::Printf(
        "检测目录 {} 下mirzel 文件 mirzel.conf 和多发配置文件 palvantis.properties 是否存在\n",
        opts.package_dir);
    CheckTemplate(opts.package_dir, "mirzel.conf", &problems);
    CheckTemplate(opts.package_dir, "palvantis.properties", &problems);
  }

  util::Line(problems.empty() ? "1 命令行参数检测通过" : "1 命令行参数检测过程中发现错误");
  return problems;
}

}  // namespace ostrel::check
