// File writing for the installation: every byte written and every close
// checked, so that a full disk is an error and never a silent short file.
#ifndef OSTREL_INSTALL_FILES_H_
#define OSTREL_INSTALL_FILES_H_

#include <string>
#include <string_view>

#include "common/util/error.h"
#include "common/util/fd.h"

namespace ostrel {

// Bytes moved per read and write when copying file content.
inline constexpr size_t kCopyChunk = 256 * 1024;

// Creates `path` for writing, or truncates it when it exists (a new file gets
// 0666 before the file-creation mask; an existing one keeps mode and owner).
util::Result<util::UniqueFd> CreateOrTruncate(const std::string& path);

// Writes all of `data` ("write path: ...").
util::Status WriteAll(int fd, std::string_view data, const std::string& path);

// Closes a file that was written and reports a failed close ("close path: ...").
util::Status CloseWritten(util::UniqueFd fd, const std::string& path);

// Creates `dir` and its missing parents with mode 0755 (before the mask); an
// existing directory is fine ("mkdir path: ...").
util::Status MkdirAll(const std::string& dir);

}  // namespace ostrel

#endif  // OSTREL_INSTALL_FILES_H_
