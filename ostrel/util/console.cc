// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/console.h"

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
  char prefix[32];
  const size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string record;
  record.reserve(n + text.size() + 1);
  record.append(prefix, n);
  record.append(text);
  if (record.back() != '\n') record.push_back('\n');
  // Nowhere left to report a console failure.
  (void)common::util::WriteFully(g_fd, record);
}

}  // namespace ostrel::util
