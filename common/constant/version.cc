// SPDX-License-Identifier: Apache-2.0
#include "common/constant/version.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "common/util/line_reader.h"

namespace common::constant {

// Cuts a text into lines and hands back one of them by number, and reads two fixed lines of the
// built-in version record that way. The split runs to the end before the number is checked, so a
// line the reader rejects fails the call even if an earlier line was wanted.
util::Result<std::string> GetNthLineFromStr(std::string_view fullStr, int64_t lineNum) {
  auto reader = util::LineReader::FromString(fullStr);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    auto more = reader.Next(&line);
    if (!more) {
      return util::Wrap(more.error(), "解析字符串失败: {}");
    }
    if (!*more) break;
    lines.emplace_back(line);
  }
  if (lineNum < 1) return util::Fail("行号必须大于等于1");
  if (static_cast<uint64_t>(lineNum) > lines.size()) {
    return util::Fail(fmt::format("字符串仅包含 {} 行，无法提取第 {} 行", lines.size(), lineNum));
  }
  return std::move(lines[static_cast<size_t>(lineNum - 1)]);
}

namespace {

std::string VersionLine(int64_t n) {
  auto line = GetNthLineFromStr(mirzelVersion, n);
  if (!line) throw std::logic_error(line.error().message());
  return std::move(*line);
}

}  // namespace

std::string SvnVersion() { return VersionLine(3); }
std::string IterationVersion() { return VersionLine(1); }

}  // namespace common::constant
