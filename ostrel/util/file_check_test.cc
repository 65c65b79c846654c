// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/file_check.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/util/file.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::util {
namespace {

using test::TempDir;
using test::WriteFile;

// Runs CheckFileExists and checkDirExists against real file-system objects, built afresh for each
// test in a temporary directory: a file, a directory, a link to each, a dangling link and a FIFO.
// The tests compare the exact messages and also the error's sys_errno, which tells a missing path
// from a wrong kind of object or another stat failure.
class PathTestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(t / "file", "x");
    test::MakeDirs(t / "dir");
    // The link targets are relative, so they resolve against the directory that holds the links.
    ASSERT_EQ(symlink("file", (t / "link-to-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", (t / "link-to-dir").c_str()), 0);
    // Nothing creates "gone", so following this link fails with ENOENT, just as an absent path
    // does.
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
  // These exist without being regular files, so the result is an error and not false.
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
  // The kind is asked of the error, whatever its text: a missing directory
  // keeps the system's ENOENT as its cause, nothing else reads as missing.
  const struct {
    std::string path;
    std::string message;
    // 0 marks an error raised by the kind check, where stat succeeded and no system error lies
    // behind it.
    int sys_errno;
  } failures[] = {
      {t / "file", t / "file" + " 不是一个目录", 0},
      {t / "fifo", t / "fifo" + " 不是一个目录", 0},
      {t / "missing", "目录 " + t / "missing" + " 不存在", ENOENT},
      {t / "dangling", "目录 " + t / "dangling" + " 不存在", ENOENT},
      {t / "file/sub",
       "检查目录 " + t / "file/sub" + " 时发生错误: stat " + t / "file/sub" + ": Not a directory",
       ENOTDIR},
  };
  for (const auto& f : failures) {
    auto st = checkDirExists(f.path);
    ASSERT_FALSE(st) << f.path;
    EXPECT_EQ(st.error().message(), f.message);
    EXPECT_EQ(st.error().sys_errno(), f.sys_errno) << f.path;
    // Checked both ways: ENOENT rows must read as missing, rows with 0 or ENOTDIR must not.
    EXPECT_EQ(common::util::IsNotExist(st.error()), f.sys_errno == ENOENT) << f.path;
  }
}

}  // namespace
}  // namespace ostrel::util
