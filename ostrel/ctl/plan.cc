// SPDX-License-Identifier: Apache-2.0
// ostrelctl plan: the deployment that ostrel's options describe, run over an
// overlay of the file system, so that what it would change comes from the
// code that changes it, and nothing changes.
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <sys/stat.h>

#include <dtl/dtl.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/util/ascii_case.h"
#include "common/util/file.h"
#include "common/util/json_key.h"
#include "common/util/overlay_file_system.h"
#include "common/util/path.h"
#include "ostrel/config_file.h"
#include "ostrel/ctl/commands.h"
#include "ostrel/ctl/plan_report.h"
#include "ostrel/driver.h"
#include "ostrel/install/install.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"

namespace ostrel::ctl {

namespace {

namespace cu = common::util;
using install::FileChange;
using install::ServicePlan;

// Where the plan document goes: nowhere, standard output (empty), or a file.
struct Command {
  std::vector<std::string> ostrel_args;
  std::optional<std::string> json;
};

// Takes "-json [FILE]" (also "--json", "-json=FILE") out of `args`; the rest
// is ostrel's command line, for its own parser.
Command SplitJson(const std::vector<std::string>& args) {
  Command c;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      c.ostrel_args.insert(c.ostrel_args.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    const std::string_view bare = std::string_view(a).substr(a.starts_with("--") ? 2 : 1);
    if (a.starts_with("-") && bare == "json") {
      c.json = "";
      if (i + 1 < args.size() && !args[i + 1].starts_with("-")) c.json = args[++i];
      continue;
    }
    if (a.starts_with("-") && bare.starts_with("json=")) {
      c.json = std::string(bare.substr(5));
      continue;
    }
    c.ostrel_args.push_back(a);
  }
  return c;
}

// The file system of the process, replaced by an overlay of itself while
// this lives.
class Overlaid {
 public:
  Overlaid() : overlay_(cu::CurrentFileSystem()), old_(cu::SetFileSystem(&overlay_)) {}
  ~Overlaid() { cu::SetFileSystem(old_); }
  Overlaid(const Overlaid&) = delete;
  Overlaid& operator=(const Overlaid&) = delete;

 private:
  cu::OverlayFileSystem overlay_;
  cu::FileSystem* old_;
};

// The console goes nowhere while this lives.
class Silenced {
 public:
  Silenced() : old_(util::SetOutputFd(-1)) {}
  ~Silenced() { util::SetOutputFd(old_); }
  Silenced(const Silenced&) = delete;
  Silenced& operator=(const Silenced&) = delete;

 private:
  int old_;
};

// Edit distance in insertions and deletions, letter case ignored.
long long Distance(std::string_view a, std::string_view b) {
  dtl::Diff<char, std::string> d(cu::AsciiToLower(a), cu::AsciiToLower(b));
  d.compose();
  return d.getEditDistance();
}

// The undeclared keys of each entry of the install configuration that are
// close to a declared one.
void WarnCloseKeys(std::vector<std::string>* warnings) {
  auto content = ReadConfigFile(options().config_file);
  if (!content) return;
  rapidjson::Document doc;
  if (!ParseJsonText(*content, &doc) || !doc.IsArray()) return;
  const std::vector<std::string_view> declared = EntryKeys();
  for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
    if (!doc[i].IsObject()) continue;
    for (auto it = doc[i].MemberBegin(); it != doc[i].MemberEnd(); ++it) {
      const std::string_view key(it->name.GetString(), it->name.GetStringLength());
      bool known = false;
      std::string_view nearest;
      for (std::string_view d : declared) {
        if (cu::JsonKeyMatches(key, d)) known = true;
        if (nearest.empty() && Distance(key, d) <= kCloseKeyDistance) nearest = d;
      }
      if (known || nearest.empty()) continue;
      warnings->push_back(fmt::format(
          "entry {}: key \"{}\" is not read (did you mean \"{}\"?); a deployment ignores it", i + 1,
          util::Escape(key), nearest));
    }
  }
}

// A jar directory listed twice in one entry.
void WarnTwiceListed(const ConfigFile& entry, std::vector<std::string>* warnings) {
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  std::set<std::string> seen_missing;
  for (const JarDir& jar : entry.JarLibraryDir) {
    auto st = cu::Stat(jar.Dir);
    bool again = false;
    std::string first = jar.Dir;
    if (st) {
      auto [it, fresh] = seen.emplace(std::pair{st->st_dev, st->st_ino}, jar.Dir);
      again = !fresh;
      first = it->second;
    } else {
      again = !seen_missing.insert(cu::CleanPath(jar.Dir)).second;
    }
    if (again) {
      warnings->push_back(fmt::format("{}: the directory {} is listed twice (as {} and {})",
                                      util::Escape(entry.ServiceName), util::Escape(jar.Dir),
                                      util::Escape(first), util::Escape(jar.Dir)));
    }
  }
}

// A file that a later entry removes though an earlier one installs it (in a
// directory they share). Run over the overlay after every plan was made.
void WarnRemovedByAnother(const std::vector<ServicePlan>& plans,
                          std::vector<std::string>* warnings) {
  // File by directory number and name, with the entry that installs it.
  std::map<std::tuple<dev_t, ino_t, std::string>, size_t> installed;
  const auto key =
      [](const std::string& path) -> std::optional<std::tuple<dev_t, ino_t, std::string>> {
    auto st = cu::Stat(cu::RawDirName(path));
    if (!st) return std::nullopt;
    return std::tuple{st->st_dev, st->st_ino, std::string(cu::BaseName(path))};
  };
  for (size_t k = 0; k < plans.size(); ++k) {
    for (const FileChange& f : plans[k].files) {
      auto id = key(f.path);
      if (!id) continue;
      if (f.action != FileChange::Action::kRemove) {
        installed[*id] = k;
        continue;
      }
      auto it = installed.find(*id);
      if (it == installed.end() || it->second == k) continue;
      warnings->push_back(fmt::format("{} removes {}, which {} installs: they share its directory",
                                      util::Escape(plans[k].service), util::Escape(f.path),
                                      util::Escape(plans[it->second].service)));
    }
  }
}

// Writes `text` to `path` on the disk, whole.
Status WriteDocument(const std::string& path, std::string_view text) {
  auto tmp = cu::TempFile::Create(cu::RawDirName(path), ".ostrelctl-", 0644,
                                  cu::TempFile::OnFailure::kRemove, path);
  if (!tmp) return PassUp(tmp);
  if (auto st = tmp->Write(text); !st) return st;
  return tmp->Commit(path);
}

}  // namespace

int RunPlan(const std::vector<std::string>& args) {
  const Command command = SplitJson(args);
  Report report;
  {
    // Everything the run would do is done, over an overlay: the disk is only
    // read. The mask is the one a deployment runs with.
    const Overlaid overlaid;
    UseInstallMask();
    auto checked = RunChecks("ostrelctl plan", command.ostrel_args);
    if (!checked && checked.error() != 0) return checked.error();
    if (checked) {
      WarnCloseKeys(&report.warnings);
      for (const ConfigFile& entry : checked->entries) {
        if (!isServiceNeedInstall(entry.ServiceName)) continue;
        WarnTwiceListed(entry, &report.warnings);
        ServicePlan plan;
        Status st;
        {
          const Silenced quiet;
          st = install::install(checked->packages.comparisonPackageFile,
                                checked->packages.multiplexPackageFile,
                                checked->packages.mirzelPackageFile, entry, {}, nullptr, &plan,
                                /*sha256=*/true);
        }
        if (!st) {
          // As ostrel ends a run that fails there.
          util::Message(st.error().message());
          return 1;
        }
        report.services.push_back(std::move(plan));
      }
      WarnRemovedByAnother(report.services, &report.warnings);
    }
  }
  const bool json_to_stdout = command.json && command.json->empty();
  if (auto st = cu::WriteFully(json_to_stdout ? 2 : 1, RenderText(report)); !st) return 1;
  if (command.json) {
    const std::string doc = RenderJson(report);
    if (json_to_stdout) {
      if (!cu::WriteFully(1, doc)) return 1;
    } else if (auto st = WriteDocument(*command.json, doc); !st) {
      util::Message(st.error().message());
      return 1;
    }
  }
  return 0;
}

}  // namespace ostrel::ctl
