// SPDX-License-Identifier: Apache-2.0
// ostrelctl verify: every file the record says was installed, read again and
// compared with what was recorded (content, permission bits, owner).
#include <fmt/format.h>

#include <vector>

#include "common/util/file.h"
#include "ostrel/ctl/commands.h"
#include "ostrel/ctl/output.h"
#include "ostrel/state/record.h"
#include "ostrel/util/console.h"

namespace ostrel::ctl {

namespace {

// Walks the files of each readable record, observes each one on disk and lets Differences put any
// deviation into words. Findings are written as they are met, and the closing line and exit status
// follow from two counters and from whether a record failed to read.
const std::string kName = "ostrelctl verify";

// How the file `now` differs from `was`, in words; empty when it does not.
std::string Differences(const state::InstalledFile& was, const state::InstalledFile& now) {
  std::vector<std::string> parts;
  // Size and checksum together stand for the content, so a change in either or both gives a single
  // entry.
  if (was.size != now.size || was.crc32 != now.crc32) parts.push_back("内容");
  if (was.mode != now.mode)
    parts.push_back(fmt::format("权限 {:04o} → {:04o}", was.mode, now.mode));
  if (was.uid != now.uid || was.gid != now.gid) {
    parts.push_back(fmt::format("属主 {}:{} → {}:{}", was.uid, was.gid, now.uid, now.gid));
  }
  // Joining no parts gives an empty string, which RunVerify takes as "unchanged".
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace

int RunVerify(const std::vector<std::string>& args) {
  util::FlagSet flags("ostrelctl verify");
  if (auto stop = ParseCommandLine(kName, flags, args)) return *stop;

  auto records = state::RecordPaths();
  if (!records) return Complain(kName, records.error().message()), 1;
  Output out;
  int status = 0;
  size_t checked = 0;
  size_t differing = 0;
  for (const std::string& path : *records) {
    auto record = state::ReadRecord(path);
    if (!record) {
      Complain(kName, record.error().message());
      // The files of this record stay out of both counters, but the status stays 1 to the end.
      status = 1;
      continue;
    }
    const std::string service = util::Escape(record->service);
    for (const state::InstalledFile& was : record->files) {
      // Counted before the file is looked at, so missing and unreadable files are part of the
      // total.
      ++checked;
      auto now = state::Observe(was.path);
      std::string problem;
      if (!now) {
        // A missing file and one that can't be observed get different words, yet both count as
        // differing.
        problem = common::util::IsNotExist(now.error())
                      ? fmt::format("缺失 {}", util::Escape(was.path))
                      : fmt::format("无法读取 {}: {}", util::Escape(was.path),
                                    util::Escape(now.error().message()));
      } else if (const std::string d = Differences(was, *now); !d.empty()) {
        problem = fmt::format("已改变 {} ({})", util::Escape(was.path), d);
      }
      if (problem.empty()) continue;
      ++differing;
      out.Write(fmt::format("服务 {}: {}\n", service, problem));
    }
  }
  if (differing > 0) {
    out.Write(fmt::format("记录的 {} 个文件中有 {} 个缺失或已改变\n", checked, differing));
    // One deviating file is enough for status 1: with 5 checked and 2 differing, the line above
    // names both numbers.
    status = 1;
  } else if (status == 0) {
    out.Write(records->empty() ? std::string("没有安装记录\n")
                               : fmt::format("记录的 {} 个文件均与安装时一致\n", checked));
  }
  return out.Finish(status);
}

}  // namespace ostrel::ctl
