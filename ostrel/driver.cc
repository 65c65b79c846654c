// SPDX-License-Identifier: Apache-2.0
#include "ostrel/driver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/util/text.h"
#include "ostrel/check/command_line.h"
#include "ostrel/check/contents.h"
#include "ostrel/check/packages.h"
#include "ostrel/check/services.h"
#include "ostrel/config_file.h"
#include "ostrel/install/install.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"
#include "ostrel/util/interrupt.h"

namespace ostrel {

namespace {

constexpr int kStopStatus = 1;

// A stop: the closing message, then status 1.
template <typename... Args>
int Stop(fmt::format_string<Args...> format, Args&&... args) {
  util::Printf(format, std::forward<Args>(args)...);
  return kStopStatus;
}

}  // namespace

void UseInstallMask() {
  // The JVM loads the library and jars the tool writes.
  ::umask(::umask(0) | 022);
}

bool isServiceNeedInstall(const std::string& configServiceName) {
  const std::string_view name = common::util::Trim(configServiceName);
  const std::string& wanted = options().service_name;
  if (wanted.empty()) return true;
  for (std::string_view piece : common::util::Split(wanted, ',')) {
    if (common::util::Trim(piece) == name) return true;
  }
  return false;
}

std::expected<CheckedRun, int> RunChecks(const std::string& program,
                                         const std::vector<std::string>& args) {
  // 1. Command line.
  const std::vector<std::string> problems = check::parseCommandLine(program, args);
  if (!problems.empty()) {
    util::Line("以下是命令行参数检测过程中发现的错误:");
    for (const std::string& p : problems) util::Printf("\t{}\n", p);
    return std::unexpected(Stop("安装失败，一键配置程序退出，解析命令行参数出错。"));
  }
  const Options& opts = options();

  // 2. Package discovery.
  auto packages = check::findAndValidatePackages(opts.package_dir);
  if (!packages) {
    return std::unexpected(Stop("安装失败，一键配置程序退出，包目录({})下检查安装包失败，错误:{}",
                                opts.package_dir, packages.error().message()));
  }

  // 3. Install configuration.
  auto entries = ParseJsonConfigFile(opts.config_file);
  if (!entries) {
    return std::unexpected(Stop("安装失败，一键配置程序退出，配置文件{}解析失败，错误:{}",
                                opts.config_file, entries.error().message()));
  }
  util::Line(fmt::format("配置文件 {} 解析成功", opts.config_file));

  // 4. Service selection.
  if (auto st = check::extractAndValidateServices(*entries, opts.service_name); !st) {
    if (opts.silence) {
      util::Line("目标服务不存在，直接退出");
      return std::unexpected(0);
    }
    return std::unexpected(Stop("安装失败，一键配置程序退出，错误：{}",
                                util::Composed::Carried(st.error().message())));
  }

  // 5. Content checks.
  if (auto st = check::checkConfigFileContents(*entries); !st) {
    return std::unexpected(Stop("安装失败，一键配置程序退出，错误：{}",
                                util::Composed::Carried(st.error().message())));
  }
  return CheckedRun{std::move(*packages), std::move(*entries)};
}

int RunDeploy(const std::string& program, const std::vector<std::string>& args) {
  auto checked = RunChecks(program, args);
  if (!checked) return checked.error();
  const check::PackagePaths* packages = &checked->packages;
  const std::vector<ConfigFile>* entries = &checked->entries;

  // 6. Installation, entry by entry in file order. Each microservice
  // changes as one: an interrupt while it is prepared leaves it as it was,
  // and one that comes during its swap lets the swap finish.
  const util::CatchInterrupts catching;
  UseInstallMask();
  const std::string* last_done = nullptr;
  // The directories of every microservice are synced together at the end,
  // whichever way the run ends.
  install::DirSyncs later;
  const auto sync_installed = [&] {
    auto st = later.SyncAll();
    if (!st) util::Message(st.error().message());
    return static_cast<bool>(st);
  };
  for (const ConfigFile& entry : *entries) {
    if (!isServiceNeedInstall(entry.ServiceName)) continue;
    if (util::InterruptSignal() != 0) break;
    util::Line("开始安装服务: ", entry.ServiceName);
    if (auto st =
            install::install(packages->comparisonPackageFile, packages->multiplexPackageFile,
                             packages->mirzelPackageFile, entry, util::CheckInterrupt, &later);
        !st) {
      sync_installed();
      if (const int sig = util::InterruptSignal(); sig != 0) {
        util::Printf("安装中断，收到信号 {}: 服务 {} 保持安装前的状态，未做任何修改\n",
                     util::SignalName(sig), entry.ServiceName);
        return 128 + sig;
      }
      // The error's message alone.
      util::Message(st.error().message());
      return kStopStatus;
    }
    last_done = &entry.ServiceName;
  }
  const bool synced = sync_installed();
  if (const int sig = util::InterruptSignal(); sig != 0) {
    if (last_done != nullptr) {
      util::Printf("安装中断，收到信号 {}: 服务 {} 已安装完成，其后的服务未安装\n",
                   util::SignalName(sig), *last_done);
    } else {
      util::Printf("安装中断，收到信号 {}: 尚未安装任何服务\n", util::SignalName(sig));
    }
    return 128 + sig;
  }

  if (!synced) return kStopStatus;

  // 7.
  util::Line("安装完成");
  return 0;
}

}  // namespace ostrel
