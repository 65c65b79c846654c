// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/trust.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "common/util/file.h"
#include "common/util/path.h"
#include "common/util/text.h"

namespace ostrel::util {

namespace {

namespace cu = common::util;

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Neither written by another account nor handed to one by its owner.
bool ClosedToOthers(const struct stat& dir) {
  // The owner is tested whatever the mode, since it can chmod the directory at will. The sticky
  // bit makes no difference: 01777 still has the others' write bit and fails.
  if (!TrustedOwner(dir.st_uid) || (dir.st_mode & S_IWOTH) != 0) return false;
  return (dir.st_mode & S_IWGRP) == 0 || dir.st_gid == 0;
}

}  // namespace

Result<bool> TrustedLink(const std::string& link, const struct stat& st) {
  if (!TrustedOwner(st.st_uid)) return false;
  auto dir = cu::Stat(cu::RawDirName(link));
  if (!dir) return PassUp(dir);
  return ClosedToOthers(*dir);
}

// Walks the path name by name: `at` is the part already resolved, `rest` the names still to come,
// and a followed link puts the names of its target in front of `rest`. For /a/l/f with l -> ../b,
// `at` is /a when l is met, `rest` becomes .., b, f, and the result is /b/f.
Result<std::string> ResolveTrusted(const std::string& path, bool last) {
  std::deque<std::string> rest;
  for (std::string_view part : cu::Split(path, '/')) {
    if (!part.empty() && part != ".") rest.emplace_back(part);
  }
  std::string at;
  if (path.starts_with('/')) {
    at = "/";
  } else {
    auto cwd = cu::WorkingDirectory();
    if (!cwd) return PassUp(cwd);
    at = *cwd;
  }
  for (int hops = 0; !rest.empty();) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      at = cu::DirName(at);  // `at` holds no link, so ".." is its parent
      continue;
    }
    const std::string next = cu::JoinPath({at, name});
    auto st = cu::Lstat(next);
    if (!st && cu::IsNotExist(st.error())) {
      at = next;
      for (const std::string& r : rest) at = cu::JoinPath({at, r});
      return at;
    }
    if (!st) return PassUp(st);
    // With `last` false, a link with no name after it is kept unresolved and without a trust
    // check.
    if (!S_ISLNK(st->st_mode) || (rest.empty() && !last)) {
      at = next;
      continue;
    }
    auto trusted = TrustedLink(next, *st);
    if (!trusted) return PassUp(trusted);
    if (!*trusted) {
      return Fail(
          fmt::format("不跟随不可信的符号链接 {} (属主 uid {}): 只有 root 或当前账户所有、"
                      "且所在目录不能被其他账户写入的符号链接才会被跟随",
                      next, st->st_uid));
    }
    // Ends a cycle of links: forty are followed and the next one gives ELOOP, as on Linux itself.
    if (++hops > 40) return Fail(Error::Sys("open", path, ELOOP));
    std::string target;
    if (const int e = cu::CurrentFileSystem().ReadLink(next, &target); e != 0) {
      return Fail(Error::Sys("readlink", next, e));
    }
    // A relative target goes on from `at`, which is still the directory holding the link.
    if (target.starts_with('/')) at = "/";
    std::deque<std::string> parts;
    for (std::string_view part : cu::Split(target, '/')) {
      if (!part.empty() && part != ".") parts.emplace_back(part);
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  return at;
}

}  // namespace ostrel::util
