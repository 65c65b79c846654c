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

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 0x20 && b != 0x7F) || b == '\t') {
      out.push_back(c);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    }
  }
  return out;
}

void Message(std::string_view message) {
  const bool ends_line = message.ends_with('\n');
  if (ends_line) message.remove_suffix(1);
  std::string text = Escape(message);
  text.push_back('\n');
  console_internal::Record(text);
}

int SetOutputFd(int fd) {
  const int old = g_fd;
  g_fd = fd;
  return old;
}

void console_internal::Record(std::string_view text) {
  if (g_fd < 0) return;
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
