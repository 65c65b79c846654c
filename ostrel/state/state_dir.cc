// SPDX-License-Identifier: Apache-2.0
#include "ostrel/state/state_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "common/util/file.h"
#include "common/util/path.h"
#include "common/util/sha256.h"

namespace ostrel::state {

namespace cu = common::util;

Result<std::string> StateDirPath() {
  if (const char* dir = std::getenv("OSTREL_STATE_DIR"); dir != nullptr && *dir != '\0') {
    return cu::CleanPath(dir);
  }
  if (::geteuid() == 0) return std::string("/var/lib/ostrel");
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg == '/') {
    return cu::JoinPath({xdg, "ostrel"});
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') {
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
  std::string dir = cu::JoinPath({*root, sub});
  if (cu::Stat(dir)) return dir;
  // Made, and each new name synced in its parent: a journal in it must not
  // vanish with the directory's own name at a power cut.
  std::vector<std::string> made;
  for (std::string d = dir; !d.empty() && d != "/" && !cu::Stat(d); d = cu::RawDirName(d)) {
    made.push_back(d);
  }
  if (auto st = cu::MkdirAll(dir, 0755); !st) return PassUp(st);
  for (const std::string& d : made) {
    if (auto st = cu::SyncDir(cu::RawDirName(d)); !st) return PassUp(st);
  }
  return dir;
}

Result<std::string> ServiceKey(const std::string& userDir) {
  auto abs = cu::AbsPath(userDir);
  if (!abs) return PassUp(abs);
  return cu::Sha256Hex(cu::CleanPath(*abs)).substr(0, 32);
}

}  // namespace ostrel::state
