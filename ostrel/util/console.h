// SPDX-License-Identifier: Apache-2.0
// The deploy tool's console log: every record goes to standard error behind
// the local time, "YYYY/MM/DD HH:MM:SS ".
//
// Two forms: Line() joins its operands with single blanks and ends the record
// with a newline; Printf() formats and adds a newline unless the text already
// ends with one. A stop is Printf() followed by the run driver's exit.
#ifndef OSTREL_UTIL_CONSOLE_H_
#define OSTREL_UTIL_CONSOLE_H_

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace ostrel::util {

// Writes one record: the time prefix, `text`, and a newline unless `text`
// already ends with one. One write per record.
void Record(std::string_view text);

// Sends the records to `fd` instead of standard error (for tests); returns the
// previous descriptor.
int SetOutputFd(int fd);

template <typename... Args>
void Line(const Args&... operands) {
  std::string text;
  bool first = true;
  ((text.append(first ? "" : " "), first = false,
    fmt::format_to(std::back_inserter(text), "{}", operands)),
   ...);
  text.push_back('\n');
  Record(text);
}

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Record(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_CONSOLE_H_
