// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/file_check.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/util/file.h"

namespace ostrel::util {

Result<bool> CheckFileExists(const std::string& filePath) {
  auto st = common::util::Stat(filePath);
  if (!st) {
    // Only a missing path is an answer; other stat failures, such as a parent directory that may
    // not be searched, come back as errors.
    if (common::util::IsNotExist(st.error())) return false;
    return Wrap(st.error(), "检查文件 {} 时发生错误: {}", filePath);
  }
  if (!S_ISREG(st->st_mode)) return Fail(fmt::format("{} 不是一个文件", filePath));
  return true;
}

Status checkDirExists(const std::string& dir) {
  auto st = common::util::Stat(dir);
  if (!st) {
    if (common::util::IsNotExist(st.error())) {
      // Carries the stat error along as the cause, so IsNotExist still holds although the text is
      // replaced.
      return Fail(Error(fmt::format("目录 {} 不存在", dir), std::move(st).error()));
    }
    return Wrap(st.error(), "检查目录 {} 时发生错误: {}", dir);
  }
  if (!S_ISDIR(st->st_mode)) return Fail(fmt::format("{} 不是一个目录", dir));
  return {};
}

std::string OtherWriters(const struct stat& st) {
  // A foreign owner counts whatever the mode bits say, since an owner can grant itself write
  // access with chmod.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fmt::format("属主为 uid {}", st.st_uid);
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    return fmt::format("属组 gid {} 可写", st.st_gid);
  }
  if ((st.st_mode & S_IWOTH) != 0) return "所有用户可写";
  return "";
}

}  // namespace ostrel::util
