// SPDX-License-Identifier: Apache-2.0
#include "common/util/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace common::util {
namespace {

// Checks the reader on in-memory text and on real descriptors: splitting, the two length limits,
// lines that straddle two reads, and a failing read. ReadAll drains a reader and copies each line,
// since a view is valid only until the next call; the first error is passed up.
Result<std::vector<std::string>> ReadAll(std::string_view text, LineLimits limits = {}) {
  auto reader = LineReader::FromString(text, limits);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    auto more = reader.Next(&line);
    if (!more) return PassUp(more);
    if (!*more) return lines;
    lines.emplace_back(line);
  }
}

TEST(LineReaderTest, SplitsLinesAndDropsCarriageReturns) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
      {"a\rb\n", {"a\rb"}},
      {"last\r", {"last"}},
  };
  for (const auto& c : cases) {
    auto got = ReadAll(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.lines) << c.text;
  }
}

TEST(LineReaderTest, EnforcesTheLineLimit) {
  // 65535 is the default of both limits, so one byte more must fail with or without a line feed.
  const std::string ok(65535, 'x');
  const std::string too_long(65536, 'x');
  EXPECT_TRUE(ReadAll(ok + "\nnext\n"));
  EXPECT_TRUE(ReadAll(ok));
  EXPECT_FALSE(ReadAll(too_long + "\n"));
  EXPECT_FALSE(ReadAll(too_long));
  // A carriage return before the line feed counts against the limit.
  EXPECT_FALSE(ReadAll(ok + "\r\n"));
  // The unterminated last line may have its own limit.
  EXPECT_TRUE(ReadAll(too_long, {.terminated = 65535, .unterminated = 65536}));
  // The wider limit does not help here: the line feed at offset 65536 puts the line under the
  // terminated limit.
  EXPECT_FALSE(ReadAll(too_long + "\n", {.terminated = 65535, .unterminated = 65536}));
}

TEST(LineReaderTest, ReadsAFileAcrossBufferBoundaries) {
  char path[] = "/tmp/line_reader_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 20000; ++i) content += std::to_string(i) + "\r\n";
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The write left the offset at the end, where the first read would find nothing.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  LineReader reader(fd, path);
  std::string_view line;
  int n = 0;
  while (true) {
    auto more = reader.Next(&line);
    ASSERT_TRUE(more);
    if (!*more) break;
    ASSERT_EQ(line, std::to_string(n));
    ++n;
  }
  EXPECT_EQ(n, 20000);
  close(fd);
  unlink(path);
}

TEST(LineReaderTest, ReportsReadErrors) {
  // Linux opens a directory for reading; it is the read that fails, with EISDIR.
  const int fd = open("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd, "/");
  std::string_view line;
  auto more = reader.Next(&line);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message(), "read /: Is a directory");
  EXPECT_EQ(more.error().sys_errno(), EISDIR);
  close(fd);
}

}  // namespace
}  // namespace common::util
