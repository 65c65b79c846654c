// SPDX-License-Identifier: Apache-2.0
#include "common/util/path.h"

#include <gtest/gtest.h>

namespace common::util {
namespace {

// Pins down the text-level rules of the path helpers with fixed inputs and results. A relative
// path given to AbsPath is checked only at its two ends, since the working directory differs
// between runs.
TEST(PathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},
      {"./pkg/", "pkg"},   {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"},     {"../../a", "../../a"},
      {"a/../..", ".."},   {"/", "/"},
      {"a/b/../c", "a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, Join) {
  EXPECT_EQ(JoinPath({".", "mirzel.conf"}), "mirzel.conf");
  EXPECT_EQ(JoinPath({"dir/", "multiplex.conf"}), "dir/multiplex.conf");
  EXPECT_EQ(JoinPath({"", "config"}), "config");
  EXPECT_EQ(JoinPath({"", ""}), "");
  // The ".." of the second part acts on the first: /srv/app/../x.jar loses app and becomes
  // /srv/x.jar.
  EXPECT_EQ(JoinPath({"/srv/app", "../x.jar"}), "/srv/x.jar");
}

TEST(PathTest, BaseAndDir) {
  EXPECT_EQ(BaseName("a/b/c.jar"), "c.jar");
  EXPECT_EQ(BaseName("c.jar"), "c.jar");
  EXPECT_EQ(BaseName("a/b/"), "b");
  EXPECT_EQ(DirName("a/b/c.jar"), "a/b");
  EXPECT_EQ(DirName("c.jar"), ".");
  EXPECT_EQ(DirName("/c.jar"), "/");
  // As written: below a link, "link/../x" is not "x".
  EXPECT_EQ(DirName("link/../x/c.jar"), "x");
  EXPECT_EQ(RawDirName("link/../x/c.jar"), "link/../x");
  EXPECT_EQ(RawDirName("c.jar"), ".");
  EXPECT_EQ(RawDirName("/c.jar"), "/");
}

TEST(PathTest, AbsPathIsAnchoredAtTheWorkingDirectory) {
  auto abs = AbsPath("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->front(), '/');
  // x and ".." cancel out, which leaves y directly below the working directory.
  EXPECT_TRUE(abs->ends_with("/y"));
  EXPECT_EQ(*AbsPath("/a/./b"), "/a/b");
}

}  // namespace
}  // namespace common::util
