// File-system queries of the deploy tool, with system errors as values.
#ifndef OSTREL_UTIL_FS_H_
#define OSTREL_UTIL_FS_H_

#include <sys/stat.h>

#include <string>

#include "common/util/error.h"
#include "common/util/fd.h"

namespace ostrel {

// Status of the object at `path`, symbolic links followed ("stat path: ...").
util::Result<struct stat> StatPath(const std::string& path);

// Whether the error is the system's "no such file or directory".
bool IsNotExist(const util::Error& error);

// Opens `path` for reading ("open path: ...").
util::Result<util::UniqueFd> OpenRead(const std::string& path);

// The whole content of a file ("open path: ..." or "read path: ...").
util::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace ostrel

#endif  // OSTREL_UTIL_FS_H_
