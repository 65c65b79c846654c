// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/console.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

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
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string record;
  record.reserve(n + text.size() + 1);
  record.append(prefix, n);
  record.append(text);
  if (record.back() != '\n') record.push_back('\n');
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    const ssize_t w = ::write(g_fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a console failure
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace ostrel::util
