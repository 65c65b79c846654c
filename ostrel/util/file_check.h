// SPDX-License-Identifier: Apache-2.0
// The operator-facing existence checks of files and directories named in the
// command line and the install configuration. The reason a path fails stays
// in the error's cause: ask common::util::IsNotExist, never the text.
#ifndef OSTREL_UTIL_FILE_CHECK_H_
#define OSTREL_UTIL_FILE_CHECK_H_

#include <sys/stat.h>

#include <string>

#include "ostrel/error.h"

namespace ostrel::util {

// Whether a regular file is at `filePath` (symbolic links followed). A path
// that does not exist is "false, no error"; anything else that is not a
// regular file is an error.
Result<bool> CheckFileExists(const std::string& filePath);

// Nothing when a directory is at `dir`; otherwise an error saying why not.
// A path that does not exist gives "目录 <dir> 不存在", for which
// common::util::IsNotExist holds.
Status checkDirExists(const std::string& dir);

// Who besides root and the running account (its effective uid) may write
// the object `st` describes, in words for a message: its owner when that is
// another account ("属主为 uid N"), its group when that is writable and not
// root's ("属组 gid N 可写"), everyone when it is writable by others
// ("所有用户可写"); the first that applies. Empty when nobody else can.
std::string OtherWriters(const struct stat& st);

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_FILE_CHECK_H_
