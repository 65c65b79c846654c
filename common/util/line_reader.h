// SPDX-License-Identifier: Apache-2.0
// A line reader over a file descriptor with a bounded line length.
//
// A line ends at "\n"; a "\r" right before it (or at the very end of an
// unterminated last line) is dropped; a last line without "\n" is a line too,
// and a final "\n" does not start another, empty line. A line longer than the
// limit ends the reading with an error. Memory stays bounded by the limit.
#ifndef COMMON_UTIL_LINE_READER_H_
#define COMMON_UTIL_LINE_READER_H_

#include <string>
#include <string_view>

#include "common/util/error.h"

namespace common::util {

struct LineLimits {
  // Most bytes a line may hold before its "\n" (a "\r" there counts).
  size_t terminated = 65535;
  // Most bytes of a last line that has no "\n".
  size_t unterminated = 65535;
};

class LineReader {
 public:
  // Reads `fd`, which the caller keeps open for the reader's lifetime. `name`
  // is used in error messages (usually the file's path).
  LineReader(int fd, std::string name, LineLimits limits = {});
  // Reads the lines of an in-memory text instead of a file.
  static LineReader FromString(std::string_view text, LineLimits limits = {});

  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  LineReader(LineReader&&) = default;

  // Stores the next line in `*line` (valid until the next call) and returns
  // true; returns false at the end of the input.
  Result<bool> Next(std::string_view* line);

 private:
  Status Fill();

  int fd_;
  std::string name_;
  LineLimits limits_;
  std::string buf_;
  size_t start_ = 0;  // first unconsumed byte of buf_
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace common::util

#endif  // COMMON_UTIL_LINE_READER_H_
