// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/command_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ostrel/testing/test_util.h"

namespace ostrel::check {
namespace {

using test::TempDir;
using test::WriteFile;

// Checks how paths of different kinds are judged by the file test and the directory test. The
// fixture lays out a file, a directory, a link to each, a dangling link and a FIFO, and both tests
// walk the same layout. The file test answers true, false or an error, while the directory test
// only succeeds or fails.
class PathTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(t / "file", "x");
    test::MakeDirs(t / "dir");
    // Link targets are relative, so they resolve beside the link wherever the temporary directory
    // lies.
    ASSERT_EQ(symlink("file", (t / "link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", (t / "link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink("gone", (t / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  }
  TempDir t;
};

TEST_F(PathTestsTest, CheckFileExists) {
  EXPECT_EQ(*CheckFileExists(t / "file"), true);
  EXPECT_EQ(*CheckFileExists(t / "link-to-file"), true);
  EXPECT_EQ(*CheckFileExists(t / "missing"), false);
  EXPECT_EQ(*CheckFileExists(t / "dangling"), false);
  // Something that exists but is no regular file is an error, not false, so callers can tell it
  // from an absent path.
  for (const char* other : {"dir", "link-to-dir", "fifo"}) {
    auto r = CheckFileExists(t / other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().message(), t / other + " 不是一个文件");
  }
  // A path through a regular file fails otherwise, and wraps the cause.
  auto r = CheckFileExists(t / "file/mirzel.conf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "检查文件 " + t / "file/mirzel.conf" + " 时发生错误: stat " +
                                     t / "file/mirzel.conf" + ": Not a directory");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().sys_errno(), ENOTDIR);
}

TEST_F(PathTestsTest, CheckDirExists) {
  EXPECT_TRUE(checkDirExists(t / "dir"));
  EXPECT_TRUE(checkDirExists(t / "link-to-dir"));
  const std::pair<std::string, std::string> failures[] = {
      {t / "file", t / "file" + " 不是一个目录"},
      {t / "fifo", t / "fifo" + " 不是一个目录"},
      {t / "missing", "目录 " + t / "missing" + " 不存在"},
      {t / "dangling", "目录 " + t / "dangling" + " 不存在"},
      {t / "file/sub",
       "检查目录 " + t / "file/sub" + " 时发生错误: stat " + t / "file/sub" + ": Not a directory"},
  };
  for (const auto& [path, message] : failures) {
    // Here absence is a failure too, with a message of its own.
    auto st = checkDirExists(path);
    ASSERT_FALSE(st) << path;
    EXPECT_EQ(st.error().message(), message);
    EXPECT_EQ(st.error().cause(), nullptr);  // never wrapped
  }
}

}  // namespace
}  // namespace ostrel::check
