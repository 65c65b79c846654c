// SPDX-License-Identifier: Apache-2.0
// The plan of an installation, made over an overlay of the file system,
// against what the installation then does.
//
// OSTREL_PLAN_SCENARIOS=N runs N generated scenarios (default 300),
// OSTREL_PLAN_SEED=S starts from seed S.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "common/testing/memory_file_system.h"
#include "common/util/overlay_file_system.h"
#include "common/util/path.h"
#include "common/util/sha256.h"
#include "ostrel/check/contents.h"
#include "ostrel/install/install.h"
#include "ostrel/install/service_lock.h"
#include "ostrel/options.h"
#include "ostrel/testing/fixtures.h"
#include "ostrel/testing/release.h"
#include "ostrel/testing/scenario.h"
#include "ostrel/testing/test_util.h"
#include "ostrel/util/console.h"

namespace ostrel::install {
namespace {

namespace cu = common::util;
using common::test::MemoryFileSystem;
using common::test::ScopedFileSystem;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

// The console while it lives goes nowhere.
class Quiet {
 public:
  Quiet() : fd_(memfd_create("console", MFD_CLOEXEC)), old_(util::SetOutputFd(fd_)) {}
  ~Quiet() {
    util::SetOutputFd(old_);
    close(fd_);
  }

 private:
  int fd_;
  int old_;
};

struct Node {
  mode_t mode;
  ino_t ino;
  std::string sha256;  // a file's
  std::string target;  // a link's
};

// Every name below "/" in `fs` but the archives and the lock directory, by
// path.
struct Snapshot {
  std::map<std::string, Node> nodes;
  std::map<std::pair<dev_t, ino_t>, std::string> dirs;  // directory by number

  // The directory `dir` names, as the walk found it.
  std::string Dir(MemoryFileSystem& fs, const std::string& dir) const {
    struct stat st {};
    if (fs.Stat(dir, &st) != 0) return "(no directory) " + dir;
    auto it = dirs.find({st.st_dev, st.st_ino});
    return it == dirs.end() ? "(unknown directory) " + dir : it->second;
  }
  // `path` with its directory's name as the walk found it.
  std::string Canonical(MemoryFileSystem& fs, const std::string& path) const {
    const std::string dir = Dir(fs, cu::RawDirName(path));
    return (dir == "/" ? "" : dir) + "/" + std::string(cu::BaseName(path));
  }
};

Snapshot Take(MemoryFileSystem& fs) {
  Snapshot out;
  const std::string locks = LockDir();
  const std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    struct stat dst {};
    fs.Stat(dir, &dst);
    out.dirs[{dst.st_dev, dst.st_ino}] = dir;
    std::vector<cu::DirEntry> names;
    if (fs.ListDir(dir, &names) != 0) return;
    for (const cu::DirEntry& e : names) {
      const std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
      if (path.ends_with(".zip") || path == locks || locks.starts_with(path + "/")) continue;
      struct stat st {};
      if (fs.Lstat(path, &st) != 0) continue;
      Node n{st.st_mode, st.st_ino, "", ""};
      if (S_ISLNK(st.st_mode)) fs.ReadLink(path, &n.target);
      if (S_ISREG(st.st_mode)) {
        int fd = -1;
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        if (fs.Open(path, O_RDONLY, 0, &fd) == 0) {
          fs.ReadAt(fd, bytes.data(), bytes.size(), 0, &got);
          fs.Close(fd);
        }
        bytes.resize(got);
        n.sha256 = cu::Sha256Hex(bytes);
      }
      out.nodes[path] = n;
      if (S_ISDIR(st.st_mode)) walk(path);
    }
  };
  walk("/");
  return out;
}

// What changed from `before` to `after`, one sorted line a change: a file
// whose name now holds another file (a new inode) is replaced, even with
// the same bytes.
std::vector<std::string> Changes(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> out;
  for (const auto& [path, n] : after.nodes) {
    auto old = before.nodes.find(path);
    if (S_ISDIR(n.mode)) {
      if (old == before.nodes.end()) out.push_back("mkdir " + path);
      continue;
    }
    const std::string what = fmt::format("{} {} {:o}", path, n.sha256, n.mode & 07777);
    if (old == before.nodes.end()) {
      out.push_back("create " + what);
    } else if (old->second.ino != n.ino || old->second.mode != n.mode ||
               old->second.sha256 != n.sha256 || old->second.target != n.target) {
      out.push_back("replace " + what);
    }
  }
  for (const auto& [path, n] : before.nodes) {
    if (!S_ISDIR(n.mode) && !after.nodes.contains(path)) out.push_back("remove " + path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The same lines from a plan, its names as the walk of `fs` finds them.
std::vector<std::string> Changes(const ServicePlan& plan, MemoryFileSystem& fs,
                                 const Snapshot& after) {
  std::vector<std::string> out;
  for (const std::string& d : plan.made_dirs) out.push_back("mkdir " + after.Dir(fs, d));
  for (const FileChange& f : plan.files) {
    const std::string path = after.Canonical(fs, f.path);
    const std::string what = fmt::format("{} {} {:o}", path, f.sha256, f.mode);
    switch (f.action) {
      case FileChange::Action::kCreate:
        out.push_back("create " + what);
        break;
      case FileChange::Action::kReplace:
        out.push_back("replace " + what);
        break;
      case FileChange::Action::kRemove:
        out.push_back("remove " + path);
        break;
      case FileChange::Action::kUnchanged:
        break;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

std::string Message(const Status& st) { return st ? "(success)" : st.error().message(); }

// Empty when the plan of every entry of `s`, made over an overlay, is what
// the installation then does; else what differs. Counts the scenarios
// whose checks pass and the entries planned.
std::string PlanAgainstRun(const test::Scenario& s, int* checked, int* planned) {
  Options o;
  o.package_dir = s.package_dir;
  o.auto_create_dir = s.auto_create_dir;
  SetOptions(o);
  MemoryFileSystem base, real;
  s.Materialize(base);
  s.Materialize(real);
  const Quiet quiet;
  // The content checks (those that read the microservices) see the overlay
  // as they see the file system.
  const auto issues = [&] {
    std::string out;
    for (size_t k = 0; k < s.entries.size(); ++k) {
      for (const std::string& issue : check::validateConfigFileContent(s.entries[k], k)) {
        out += issue + "\n";
      }
    }
    return out;
  };
  std::string over, direct;
  {
    cu::OverlayFileSystem overlay(base);
    ScopedFileSystem use(&overlay);
    over = issues();
  }
  {
    ScopedFileSystem use(&real);
    direct = issues();
  }
  if (over != direct) return fmt::format("checks: plan {:?}, run {:?}\n", over, direct);
  if (!direct.empty()) return {};
  ++*checked;

  // Entry after entry over one overlay, each seeing what the ones before
  // it changed, as a run does.
  std::vector<std::pair<Status, ServicePlan>> plans;
  {
    cu::OverlayFileSystem overlay(base);
    ScopedFileSystem use(&overlay);
    for (const ConfigFile& entry : s.entries) {
      ServicePlan plan;
      Status st = install(s.comparison, s.multiplex, s.mirzel, entry, {}, nullptr, &plan, true);
      const bool ok = static_cast<bool>(st);
      plans.emplace_back(std::move(st), std::move(plan));
      if (!ok) break;
    }
    if (overlay.open_files() != 0) return fmt::format("{} files left open\n", overlay.open_files());
  }
  for (size_t k = 0; k < plans.size(); ++k) {
    const ConfigFile& entry = s.entries[k];
    const Snapshot before = Take(real);
    Status st;
    {
      ScopedFileSystem use(&real);
      st = install(s.comparison, s.multiplex, s.mirzel, entry);
    }
    const Snapshot after = Take(real);
    if (Message(st) != Message(plans[k].first)) {
      return fmt::format("entry {}: plan {:?}, run {:?}\n", k, Message(plans[k].first),
                         Message(st));
    }
    if (!st) break;
    ++*planned;
    const std::vector<std::string> want = Changes(before, after);
    const std::vector<std::string> got = Changes(plans[k].second, real, after);
    if (want != got) {
      return fmt::format("entry {}: the run did\n{}the plan said\n{}", k, Lines(want), Lines(got));
    }
    // What the plan leaves unchanged keeps its file.
    for (const FileChange& f : plans[k].second.files) {
      if (f.action != FileChange::Action::kUnchanged) continue;
      const std::string path = after.Canonical(real, f.path);
      auto b = before.nodes.find(path);
      auto a = after.nodes.find(path);
      if (b == before.nodes.end() || a == after.nodes.end() || a->second.ino != b->second.ino) {
        return fmt::format("entry {}: {} planned unchanged but replaced\n", k, path);
      }
      if (b->second.sha256 != f.sha256 || (b->second.mode & 07777) != f.mode) {
        return fmt::format("entry {}: {} planned unchanged but its new content differs\n", k, path);
      }
    }
  }
  return {};
}

using InstallPlanTest = test::OptionsTest;

TEST_F(InstallPlanTest, ThePlanEqualsWhatARunThenDoes) {
  const uint64_t first = EnvNumber("OSTREL_PLAN_SEED", 1);
  const uint64_t count = EnvNumber("OSTREL_PLAN_SCENARIOS", 300);
  int checked = 0, planned = 0, failures = 0;
  for (uint64_t seed = first; seed < first + count; ++seed) {
    test::Choices choices(seed);
    const test::Scenario scenario = test::GenerateScenario(choices);
    const std::string why = PlanAgainstRun(scenario, &checked, &planned);
    if (!why.empty()) {
      ADD_FAILURE() << "OSTREL_PLAN_SEED=" << seed << " OSTREL_PLAN_SCENARIOS=1\n"
                    << scenario.Describe() << why;
      if (++failures == 3) break;
    }
  }
  std::cout << count << " scenarios: " << checked << " pass the checks, " << planned
            << " entries planned and installed\n";
  EXPECT_GE(checked * 2, static_cast<int>(count));
  EXPECT_GE(planned, checked);
}

}  // namespace
}  // namespace ostrel::install
