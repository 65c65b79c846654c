// SPDX-License-Identifier: Apache-2.0
#include "common/util/line_reader.h"

#include <fmt/format.h>

#include "common/util/file_system.h"

namespace common::util {

namespace {
// Cuts a byte stream into lines held in one buffer: Next looks for a line feed behind start_ and
// calls Fill for another chunk when there is none. Lines are handed out as views into that buffer,
// which the next call may move. A read error or an overlong line sets failed_, after which Next
// reports a plain end of input.
constexpr size_t kChunk = 64 * 1024;
}  // namespace

LineReader::LineReader(int fd, std::string name, LineLimits limits)
    : fd_(fd), name_(std::move(name)), limits_(limits) {}

LineReader LineReader::FromString(std::string_view text, LineLimits limits) {
  LineReader r(-1, "", limits);
  r.buf_.assign(text);
  r.eof_ = true;
  return r;
}

Status LineReader::Fill() {
  // Dropping the consumed bytes first keeps the buffer from growing with the file.
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kChunk);
  size_t n = 0;
  if (const int err = CurrentFileSystem().Read(fd_, buf_.data() + old, kChunk, &n); err != 0) {
    buf_.resize(old);
    return Fail(Error::Sys("read", name_, err));
  }
  buf_.resize(old + n);
  if (n == 0) eof_ = true;
  return {};
}

Result<bool> LineReader::Next(std::string_view* line) {
  if (failed_) return false;
  size_t scanned = 0;  // bytes after start_ known to hold no "\n"
  for (;;) {
    const std::string_view pending(buf_.data() + start_, buf_.size() - start_);
    const size_t lf = pending.find('\n', scanned);
    if (lf != std::string_view::npos) {
      if (lf > limits_.terminated) break;
      std::string_view l = pending.substr(0, lf);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      start_ += lf + 1;
      *line = l;
      return true;
    }
    // Counted from start_, so it stays right when Fill moves the bytes to the front.
    scanned = pending.size();
    // Both limits must be passed, as it is still open whether a line feed follows.
    if (pending.size() > limits_.terminated && pending.size() > limits_.unterminated) {
      break;
    }
    if (eof_) {
      if (pending.empty()) return false;
      if (pending.size() > limits_.unterminated) break;
      std::string_view l = pending;
      if (l.back() == '\r') l.remove_suffix(1);
      start_ = buf_.size();
      *line = l;
      return true;
    }
    if (auto st = Fill(); !st) {
      failed_ = true;
      return PassUp(st);
    }
  }
  failed_ = true;
  return Fail(fmt::format("line too long: more than {} bytes", limits_.terminated));
}

}  // namespace common::util
