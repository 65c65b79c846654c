// SPDX-License-Identifier: Apache-2.0
#include "common/util/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace common::util {
namespace {

// Checks that wrapping an error formats its message into the last placeholder while the original
// stays reachable through cause(), and that PassUp carries an error into another result type with
// message and errno intact.
TEST(ErrorTest, WrapPutsTheCauseMessageInTheLastPlaceholderAndKeepsTheCause) {
  const Error cause = Error::Sys("open", "/a {}", ENOENT);
  // The path and the cause's message go in as arguments, not as format text, so the braces in "/a
  // {}" come out unchanged.
  Status st = Wrap(cause, "检查文件 {} 时发生错误: {}", "/a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "检查文件 /a 时发生错误: open /a {}: No such file or directory");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->message(), cause.message());
  EXPECT_EQ(st.error().sys_errno(), ENOENT);

  Status bare = Wrap(Error("inner"), "outer: {}");
  EXPECT_EQ(bare.error().message(), "outer: inner");
}

TEST(ErrorTest, PassUpHandsTheSameErrorOn) {
  const Result<int> failed = Wrap(Error::Sys("read", "f", EIO), "scan: {}");
  Status passed = PassUp(failed);
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().message(), "scan: read f: Input/output error");
  EXPECT_EQ(passed.error().sys_errno(), EIO);
  Result<std::string> moved = PassUp(Result<int>(Fail("gone")));
  EXPECT_EQ(moved.error().message(), "gone");
}

}  // namespace
}  // namespace common::util
