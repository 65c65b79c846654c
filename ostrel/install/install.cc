// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <dtl/dtl.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/util/file.h"
#include "common/util/path.h"
#include "common/util/text.h"
#include "ostrel/install/copy.h"
#include "ostrel/install/mask.h"
#include "ostrel/install/properties.h"
#include "ostrel/install/service_lock.h"
#include "ostrel/install/transaction.h"
#include "ostrel/options.h"
#include "ostrel/util/trust.h"

namespace ostrel::install {

namespace {

namespace cu = common::util;

enum class Source { kMirzelArchive, kComparisonArchive, kMultiplexArchive, kTemplate };
enum class Dest { kLibraryDir, kConfigDir, kEachJarDir };

// One row of the file plan: from an archive, the entries matching `pattern`
// after removing what `removal` matches; from the package directory, the
// template named `pattern`.
struct Row {
  Source source;
  std::string_view pattern;
  std::string_view removal;
  Dest dest;
  bool onlyWithMirzel = false;  // only when the entry's mirzel_enable is set
};

// In order; the rows for each jar directory run together, directory by
// directory.
constexpr Row kFilePlan[] = {
    {Source::kMirzelArchive, "mirzel\\.linux\\.x86_64\\.(debug.)?so$",
     "mirzel\\.linux\\.x86_64\\.(debug.)?so$", Dest::kLibraryDir},
    {Source::kTemplate, "mirzel.conf", "", Dest::kConfigDir},
    {Source::kMirzelArchive, "sql-convert-runtime-fat-.*\\.jar$", "sql-convert-runtime-.*\\.jar$",
     Dest::kEachJarDir},
    {Source::kComparisonArchive, "mirzel-compare-client-fat-.*\\.jar$",
     "mirzel-compare-client-.*\\.jar$", Dest::kEachJarDir},
    {Source::kMultiplexArchive, "multiplex-filter-.*\\.jar$", "multiplex-filter-.*\\.jar$",
     Dest::kEachJarDir},
    {Source::kMultiplexArchive, "multiplex-driver-.*\\.jar$", "multiplex-driver-.*\\.jar$",
     Dest::kEachJarDir},
    {Source::kMirzelArchive, "sql-convert-runtime-native.*linux.*\\.jar$",
     "sql-convert-runtime-native.*linux.*\\.jar$", Dest::kEachJarDir, true},
    {Source::kTemplate, "palvantis.properties", "", Dest::kConfigDir},
};

struct Archives {
  const std::string& comparison;
  const std::string& multiplex;
  const std::string& mirzel;

  const std::string& Of(Source s) const {
    return s == Source::kComparisonArchive  ? comparison
           : s == Source::kMultiplexArchive ? multiplex
                                            : mirzel;
  }
};

Status RunRow(Transaction& tx, const Row& row, const Archives& archives, const std::string& dir) {
  if (row.source == Source::kTemplate) {
    return copyFileFromConfigDir(tx, options().package_dir, std::string(row.pattern), dir);
  }
  return copyFileFromZip(tx, archives.Of(row.source), std::string(row.pattern),
                         std::string(row.removal), dir);
}

// Walks the file plan for `entry`.
Status RunFilePlan(Transaction& tx, const Archives& archives, const ConfigFile& entry) {
  const std::span<const Row> plan(kFilePlan);
  for (size_t i = 0; i < plan.size();) {
    if (plan[i].dest != Dest::kEachJarDir) {
      const std::string& dir =
          plan[i].dest == Dest::kLibraryDir ? entry.LibraryDir : entry.ConfigDir;
      if (auto st = RunRow(tx, plan[i], archives, dir); !st) return st;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < plan.size() && plan[end].dest == Dest::kEachJarDir) ++end;
    for (const JarDir& jar : entry.JarLibraryDir) {
      for (size_t k = i; k < end; ++k) {
        if (plan[k].onlyWithMirzel && !entry.MirzelEnable) continue;
        if (auto st = RunRow(tx, plan[k], archives, jar.Dir); !st) return st;
      }
    }
    i = end;
  }
  return {};
}

// A service address without white space around it or "/" at its end.
std::string BaseAddress(std::string_view url) {
  std::string_view s = cu::Trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The directories the installation of `entry` stages files in, as given
// and as reached through trusted links.
std::vector<std::string> StagingDirs(const ConfigFile& entry) {
  std::vector<std::string> given = {entry.LibraryDir, entry.ConfigDir};
  for (const JarDir& jar : entry.JarLibraryDir) given.push_back(jar.Dir);
  for (const ConnectUrlFile& f : entry.ConnectUrlFiles) {
    given.push_back(cu::RawDirName(f.File));
    if (auto real = util::ResolveTrusted(f.File, true)) given.push_back(cu::RawDirName(*real));
  }
  std::vector<std::string> dirs;
  for (const std::string& d : given) {
    for (auto p : {cu::AbsPath(d), util::ResolveTrusted(d, true)}) {
      if (p && std::find(dirs.begin(), dirs.end(), *p) == dirs.end()) dirs.push_back(*p);
    }
  }
  return dirs;
}

// Everything the installation writes, staged in `tx`.
Status Prepare(Transaction& tx, const Archives& archives, const ConfigFile& entry) {
  if (auto st = RunFilePlan(tx, archives, entry); !st) return st;

  if (cu::Trim(entry.CompareServiceUrl).empty()) {
    return Fail("安装失败，比对服务地址不能为空\n");
  }
  const std::string palvantis = cu::JoinPath({entry.ConfigDir, "palvantis.properties"});
  if (auto st = updateOrAppendProperty(
          tx, palvantis, "multi.send.change.data.http.url",
          BaseAddress(entry.CompareServiceUrl) + "/em/compare/upload/change/data");
      !st) {
    return st;
  }
  std::string uuid;
  if (!cu::Trim(entry.UuidServiceUrl).empty())
    uuid = BaseAddress(entry.UuidServiceUrl) + "/ukagent/putSyncUuid";
  if (auto st = updateOrAppendProperty(tx, palvantis, "multi.uuidServiceUrl", uuid); !st) return st;

  // Every connection file is checked, as the rows above leave it, before
  // any is rewritten.
  for (const ConnectUrlFile& f : entry.ConnectUrlFiles) {
    if (auto st = f.ValidateKeys(tx.Current(f.File)); !st) return st;
  }
  for (const ConnectUrlFile& f : entry.ConnectUrlFiles) {
    if (auto st = updatePropertiesFile(tx, f, entry); !st) return st;
  }
  return {};
}

// Properties files are read whole for their diff, up to this size.
constexpr size_t kDiffLimit = 16 << 20;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : cu::Split(text, '\n')) lines.emplace_back(line);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the last "\n"
  return lines;
}

// The plan of the settled transaction `tx`.
Result<ServicePlan> PlanOf(Transaction& tx, const ConfigFile& entry) {
  ServicePlan plan{entry.ServiceName, entry.ConfigDir, tx.MadeDirs(), tx.Files(), {}};
  for (const FileChange& f : plan.files) {
    if (!IsRewrite(f) || f.action == FileChange::Action::kUnchanged) continue;
    std::string before;
    // Never read through a link that is replaced rather than followed.
    if (auto st = cu::Lstat(f.path); st && S_ISREG(st->st_mode)) {
      auto old = cu::ReadRegularFile(f.path, kDiffLimit);
      if (!old) return PassUp(old);
      before = std::move(*old);
    }
    auto staged = tx.Current(f.path);
    if (!staged) return PassUp(staged);
    auto after = cu::ReadRegularFile(*staged, kDiffLimit);
    if (!after) return PassUp(after);
    plan.diffs.push_back({f.path, PropertiesDiffText(f.path, before, *after)});
  }
  return plan;
}

}  // namespace

std::string PropertiesDiffText(const std::string& path, std::string_view before,
                               std::string_view after) {
  if (before == after) return {};
  dtl::Diff<std::string, std::vector<std::string>> diff(Lines(before), Lines(after));
  diff.onHuge();
  diff.compose();
  diff.composeUnifiedHunks();
  std::ostringstream hunks;
  diff.printUnifiedFormat(hunks);
  std::string out = fmt::format("--- {}\n+++ {}\n", path, path);
  for (std::string_view line : Lines(hunks.str())) {
    // A hunk's line is its mark (" ", "-", "+") and the file's line.
    const bool marked = !line.empty() && (line[0] == ' ' || line[0] == '-' || line[0] == '+');
    out +=
        marked ? std::string(1, line[0]) + MaskPropertyLine(line.substr(1)) : MaskUrlPassword(line);
    out += '\n';
  }
  return out;
}

Status install(const std::string& comparisonPackageFile, const std::string& multiplexPackageFile,
               const std::string& mirzelPackageFile, ConfigFile entry,
               const InterruptCheck& interrupted, DirSyncs* later, ServicePlan* applied,
               bool sha256) {
  // The plan is worked out under the lock, so that a run that waited never
  // swaps in what it planned before the other run changed the files.
  // A microservice whose directory an earlier entry of this run shares is
  // locked already: this run holds that lock until its syncs.
  std::optional<ServiceLock> lock;
  auto lock_path = ServiceLock::PathFor(entry.ConfigDir);
  if (!lock_path) return PassUp(lock_path);
  if (later == nullptr || !later->Holds(*lock_path)) {
    auto acquired = ServiceLock::Acquire(entry.ConfigDir, entry.ServiceName, interrupted);
    if (!acquired) return PassUp(acquired);
    lock.emplace(std::move(*acquired));
  }
  Transaction tx(interrupted, later,
                 JournalOwner{entry.ServiceName, entry.ConfigDir, StagingDirs(entry)});
  tx.set_sha256(sha256);
  if (auto st = tx.Begin(); !st) return st;
  const Archives archives{comparisonPackageFile, multiplexPackageFile, mirzelPackageFile};
  if (auto st = Prepare(tx, archives, entry); !st) return st;
  // The last moment to stop with nothing changed; the swap is quick and is
  // not interrupted halfway.
  if (auto st = tx.CheckInterrupt(); !st) return st;
  std::optional<ServicePlan> plan;
  if (applied != nullptr) {
    tx.Settle();
    auto made = PlanOf(tx, entry);
    if (!made) return PassUp(made);
    plan = std::move(*made);
  }
  if (auto st = tx.Commit(); !st) return st;
  // No other run settles this swap's journal as cut while it waits for its
  // directory syncs: the lock goes with them.
  if (later != nullptr && lock) later->Hold(std::move(*lock));
  if (plan) *applied = std::move(*plan);
  return {};
}

}  // namespace ostrel::install
