// SPDX-License-Identifier: Apache-2.0
#include "ostrel/state/state_dir.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/util/file.h"
#include "common/util/path.h"
#include "common/util/text.h"
#include "ostrel/util/file_check.h"

namespace ostrel::state {

namespace cu = common::util;

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// What a state file is called until it is complete.
constexpr std::string_view kTempPrefix = ".tmp-";

// `dir` as a directory of the state: made 0755 when missing, and only root
// and the running account able to change it.
Status CheckStateDir(const std::string& dir) {
  // Lstat does not follow links, so a symbolic link in place of the directory fails the S_ISDIR
  // test below.
  auto st = cu::Lstat(dir);
  if (!st && cu::IsNotExist(st.error())) {
    // Made, and each new name synced in its parent: a journal in it must
    // not vanish with the directory's own name at a power cut.
    std::vector<std::string> made;
    // Must run before MkdirAll, while the missing levels can still be told apart. For /a/b/c with
    // only /a present it collects /a/b/c and /a/b, so /a/b and /a are synced.
    for (std::string d = dir; !d.empty() && d != "/" && !cu::Lstat(d); d = cu::RawDirName(d)) {
      made.push_back(d);
    }
    if (auto ok = cu::MkdirAll(dir, kDirMode); !ok) return PassUp(ok);
    for (const std::string& d : made) {
      if (auto synced = cu::SyncDir(cu::RawDirName(d)); !synced) return PassUp(synced);
    }
    auto d = cu::OpenRead(dir);
    if (!d) return PassUp(d);
    // The umask can narrow the mode given to mkdir: 0755 under 077 becomes 0700. Only a directory
    // just made is changed; an existing one keeps its mode and is judged by it below.
    if (auto ch = d->Chmod(kDirMode); !ch) return PassUp(ch);
    if (auto cl = d->Close(); !cl) return PassUp(cl);
    st = cu::Lstat(dir);
  }
  if (!st) return PassUp(st);
  if (!S_ISDIR(st->st_mode)) return Fail(fmt::format("{} 不是一个目录", dir));
  if (const std::string others = util::OtherWriters(*st); !others.empty()) {
    return Fail(fmt::format(
        "状态目录 {} 不安全({})，拒绝使用：它只应由 root 或运行本程序的用户拥有且仅其可写", dir,
        others));
  }
  return {};
}

}  // namespace

Result<std::string> StateDirPath() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("OSTREL_STATE_DIR"); dir != nullptr && *dir != '\0') {
    return cu::CleanPath(dir);
  }
  // Comes before the XDG and HOME lookups, so root uses one place whatever environment it
  // inherited.
  if (::geteuid() == 0) return std::string("/var/lib/ostrel");
  // A relative value is ignored, since it would move the state with the working directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return cu::JoinPath({xdg, "ostrel"});
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') {
    // The account database serves when HOME is missing or relative.
    const passwd* pw = ::getpwuid(::geteuid());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr || *home != '/') {
    return Fail("找不到状态目录: 请设置环境变量 OSTREL_STATE_DIR");
  }
  return cu::JoinPath({home, ".local/state/ostrel"});
}

Result<std::string> StateSubdir(const std::string& sub) {
  auto root = StateDirPath();
  if (!root) return PassUp(root);
  // The parent is judged first, since whoever can write to it could replace the subdirectory.
  if (auto st = CheckStateDir(*root); !st) return PassUp(st);
  std::string dir = cu::JoinPath({*root, sub});
  if (auto st = CheckStateDir(dir); !st) return PassUp(st);
  return dir;
}

// Without `make` this only computes the name, so a caller can look for a journal without creating
// anything.
Result<std::string> JournalPath(const std::string& userDir, bool make) {
  auto key = ServiceKey(userDir);
  if (!key) return PassUp(key);
  auto dir = make ? StateSubdir("journal") : StateDirPath();
  if (!dir) return PassUp(dir);
  return cu::JoinPath({*dir, make ? "" : "journal", *key + std::string(kJournalSuffix)});
}

Result<cu::TempFile> CreateStateFile(const std::string& dir) {
  return cu::TempFile::Create(dir, kTempPrefix, kFileMode, cu::TempFile::OnFailure::kRemove);
}

// Works as far as it can: failures to list or remove are ignored, as a leftover file does not
// hinder the next write.
void RemoveLeftStateFiles(const std::string& dir) {
  auto names = cu::ListDir(dir);
  if (!names) return;
  for (const cu::DirEntry& e : *names) {
    if (e.name.starts_with(kTempPrefix)) (void)cu::RemoveFile(cu::JoinPath({dir, e.name}));
  }
}

Status PublishStateFile(cu::TempFile& file, const std::string& target, bool syncDir) {
  // Set before the rename, so the target never appears with a mode narrowed by the umask.
  if (auto st = file.file().Chmod(kFileMode); !st) return st;
  if (auto st = file.Rename(target); !st) return st;
  // Syncing the directory makes the new name itself survive a power cut.
  return syncDir ? cu::SyncDir(cu::DirName(target)) : Status{};
}

Result<std::string> ServiceKey(const std::string& userDir) {
  auto abs = cu::AbsPath(userDir);
  if (!abs) return PassUp(abs);
  // A relative path is resolved first, so "svc/./orders/" seen from /srv gives the key of
  // /srv/svc/orders. The padding keeps each key at 16 hex digits.
  return fmt::format("{:016x}", cu::Fnv1a64(cu::CleanPath(*abs)));
}

}  // namespace ostrel::state
