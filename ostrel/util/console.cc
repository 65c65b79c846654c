// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/console.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>

#include "common/util/file.h"

namespace ostrel::util {

namespace {
int g_fd = STDERR_FILENO;
}  // namespace

int SetOutputFd(int fd) {
  const int old = g_fd;
  g_fd = fd;
  return old;
}

void Record(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Formatted by hand: strftime re-reads the time zone file at every call.
  std::string record =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  record.append(text);
  if (record.back() != '\n') record.push_back('\n');
  // Nowhere left to report a console failure.
  (void)common::util::WriteFully(g_fd, record);
}

}  // namespace ostrel::util
