// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/file_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/util/file.h"

namespace ostrel::util {

// Sorts the outcome of one common::util::Stat call into a missing path, another stat failure or
// the wrong kind of object, with a message for the operator. CheckFileExists answers false for a
// missing path, where checkDirExists returns an error.
Result<bool> CheckFileExists(const std::string& filePath) {
  auto st = common::util::Stat(filePath);
  if (!st) {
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
      // st is not read again, so its error can be moved into the cause.
      return Fail(Error(fmt::format("目录 {} 不存在", dir), std::move(st).error()));
    }
    return Wrap(st.error(), "检查目录 {} 时发生错误: {}", dir);
  }
  if (!S_ISDIR(st->st_mode)) return Fail(fmt::format("{} 不是一个目录", dir));
  return {};
}

}  // namespace ostrel::util
