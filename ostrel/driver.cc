// SPDX-License-Identifier: Apache-2.0
#include "ostrel/driver.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <utility>

#include "common/util/file.h"
#include "common/util/path.h"
#include "common/util/text.h"
#include "ostrel/check/command_line.h"
#include "ostrel/check/contents.h"
#include "ostrel/check/packages.h"
#include "ostrel/check/services.h"
#include "ostrel/config_file.h"
#include "ostrel/install/install.h"
#include "ostrel/install/journal.h"
#include "ostrel/install/plan.h"
#include "ostrel/install/replace.h"
#include "ostrel/options.h"
#include "ostrel/state/history.h"
#include "ostrel/state/record.h"
#include "ostrel/state/state_dir.h"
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

// What a run leaves in the state directory: the record of each microservice
// it installed and its line in the history log. None of it stops a
// deployment: what cannot be written is said on the console, once when the
// state directory itself cannot be used.
class RunRecorder {
 public:
  RunRecorder(std::string release, const std::string& packageDir) : release_(std::move(release)) {
    auto abs = common::util::AbsPath(packageDir);
    package_dir_ = abs ? common::util::CleanPath(*abs) : packageDir;
  }

  // `applied` is what the swap of one microservice landed.
  void Installed(const install::ServicePlan& applied, install::DirSyncs& later) {
    if (broken_) return;
    auto record = RecordOf(applied);
    auto path = state::RecordPath(record.user_dir_abs, /*make=*/false);
    // Its directory is synced with the microservices' ones, at the end.
    if (auto st = state::WriteRecord(record, /*syncDir=*/false); !st) {
      Cannot("安装记录", path ? *path : "", st.error().message());
    } else if (path) {
      later.Add(common::util::DirName(*path));
    }
  }

  // The run's line in the history log.
  void Ran(const std::vector<state::ServiceOutcome>& outcomes, int status) {
    if (broken_) return;
    const state::RunRecord run{state::IsoTime(::time(nullptr)), release_, package_dir_, outcomes,
                               status};
    std::string path;
    if (auto st = state::AppendHistory(run, &path); !st) {
      Cannot("运行记录", path, st.error().message());
    }
  }

 private:
  state::InstalledRecord RecordOf(const install::ServicePlan& applied) const {
    auto abs = common::util::AbsPath(applied.user_dir);
    state::InstalledRecord record{
        .service = applied.service,
        .user_dir = applied.user_dir,
        .user_dir_abs = abs ? common::util::CleanPath(*abs) : applied.user_dir,
        .release = release_,
        .package_dir = package_dir_,
        .time = state::IsoTime(::time(nullptr)),
        .files = {}};
    for (const install::FileChange& f : applied.files) {
      if (f.action == install::FileChange::Action::kRemove) continue;
      auto path = common::util::AbsPath(f.path);
      record.files.push_back({path ? common::util::CleanPath(*path) : f.path, f.size, f.crc32,
                              static_cast<mode_t>(f.mode & 07777), f.uid, f.gid});
    }
    return record;
  }

  void Cannot(std::string_view what, const std::string& path, const std::string& reason) {
    if (auto dir = state::StateSubdir(""); !dir) {
      broken_ = true;
      if (auto root = state::StateDirPath(); root) {
        util::Printf("无法写入安装记录 {}: {}，安装不受影响\n", *root, dir.error().message());
      } else {
        util::Printf("无法写入安装记录: {}，安装不受影响\n", dir.error().message());
      }
      return;
    }
    util::Printf("无法写入{} {}: {}，安装不受影响\n", what, path, reason);
  }

  std::string release_;
  std::string package_dir_;
  bool broken_ = false;
};

// Whether the swap of `entry` was cut and waits for recovery.
bool SwapPending(const ConfigFile& entry) {
  auto path = state::JournalPath(entry.ConfigDir, /*make=*/false);
  return path && common::util::Lstat(*path).has_value();
}

// The closing account of a run that failed or was interrupted during the
// installation: one line per selected microservice.
void SayWhatBecameOfEach(const std::vector<state::ServiceOutcome>& outcomes) {
  for (const state::ServiceOutcome& o : outcomes) {
    util::Printf("服务 {}: {}\n", o.service, state::OutcomeText(o.outcome));
  }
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
                                         const std::vector<std::string>& args,
                                         const std::function<Status()>& afterOptions) {
  // 1. Command line.
  const std::vector<std::string> problems = check::parseCommandLine(program, args);
  if (afterOptions) {
    if (auto st = afterOptions(); !st) {
      return std::unexpected(Stop("安装失败，一键配置程序退出，错误：{}", st.error().message()));
    }
  }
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
  // Swaps that an earlier run left cut short are settled first, whatever
  // this run is asked to do and whether or not its checks pass.
  auto checked = RunChecks(program, args, [] { return install::RecoverCutSwaps({}); });
  if (!checked) return checked.error();
  const check::PackagePaths* packages = &checked->packages;
  const std::vector<ConfigFile>* entries = &checked->entries;

  // 6. Installation, entry by entry in file order. Each microservice
  // changes as one: an interrupt while it is prepared leaves it as it was,
  // and one that comes during its swap lets the swap finish.
  const util::CatchInterrupts catching;
  UseInstallMask();
  RunRecorder recorder(packages->version, options().package_dir);
  std::vector<const ConfigFile*> selected;
  for (const ConfigFile& entry : *entries) {
    if (isServiceNeedInstall(entry.ServiceName)) selected.push_back(&entry);
  }
  std::vector<state::ServiceOutcome> outcomes;
  for (const ConfigFile* entry : selected) {
    auto abs = common::util::AbsPath(entry->ConfigDir);
    outcomes.push_back({entry->ServiceName, abs ? common::util::CleanPath(*abs) : entry->ConfigDir,
                        state::Outcome::kNotAttempted});
  }
  // How the run ends: its status and its closing lines, said after its
  // history is written so that the stop line stays the last one.
  int status = 0;
  std::vector<std::string> closing;
  bool failed = false;
  // The directories of every microservice are synced together at the end,
  // whichever way the run ends.
  install::DirSyncs later;
  const auto sync_installed = [&] {
    auto st = later.SyncAll();
    if (!st) closing.push_back(st.error().message());
    return static_cast<bool>(st);
  };
  const std::string* last_done = nullptr;
  for (size_t i = 0; i < selected.size(); ++i) {
    const ConfigFile& entry = *selected[i];
    if (util::InterruptSignal() != 0) break;
    util::Line("开始安装服务: ", entry.ServiceName);
    install::ServicePlan applied;
    if (auto st = install::install(packages->comparisonPackageFile, packages->multiplexPackageFile,
                                   packages->mirzelPackageFile, entry, util::CheckInterrupt, &later,
                                   &applied);
        !st) {
      outcomes[i].outcome =
          SwapPending(entry) ? state::Outcome::kPending : state::Outcome::kAsBefore;
      failed = true;
      sync_installed();
      if (const int sig = util::InterruptSignal(); sig != 0) {
        closing.push_back(
            fmt::format("安装中断，收到信号 {}: 服务 {} 保持安装前的状态，未做任何修改\n",
                        util::SignalName(sig), entry.ServiceName));
        status = 128 + sig;
      } else {
        // The error's message alone.
        closing.push_back(st.error().message());
        status = kStopStatus;
      }
      break;
    }
    outcomes[i].outcome = state::Outcome::kInstalled;
    // Still under the microservice's lock, which the directory syncs hold
    // until the swap is durable.
    recorder.Installed(applied, later);
    last_done = &entry.ServiceName;
  }
  if (!failed) {
    const bool synced = sync_installed();
    if (const int sig = util::InterruptSignal(); sig != 0) {
      failed = true;
      closing.push_back(
          last_done != nullptr
              ? fmt::format("安装中断，收到信号 {}: 服务 {} 已安装完成，其后的服务未安装\n",
                            util::SignalName(sig), *last_done)
              : fmt::format("安装中断，收到信号 {}: 尚未安装任何服务\n", util::SignalName(sig)));
      status = 128 + sig;
    } else if (!synced) {
      failed = true;
      status = kStopStatus;
    }
  }

  recorder.Ran(outcomes, status);
  if (failed) SayWhatBecameOfEach(outcomes);
  for (const std::string& line : closing) util::Message(line);
  if (failed) return status;

  // 7.
  util::Line("安装完成");
  return 0;
}

}  // namespace ostrel
