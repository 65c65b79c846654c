// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/testing/test_util.h"

namespace ostrel::util {
namespace {

using test::TempDir;
using test::WriteFile;

// Runs WalkTree over small trees built in temporary directories and compares what was visited, in
// order, with literal lists. Visit renders each entry as its path plus "/" for a directory and "@"
// for a link, so one string shows both path and kind, and it hands the walk's Status to the caller
// on request.
std::vector<std::string> Visit(const std::string& root, Status* result = nullptr) {
  std::vector<std::string> seen;
  auto st = WalkTree(root, [&](const WalkEntry& e) -> Status {
    seen.push_back(std::string(e.path) + (e.is_dir ? "/" : "") + (e.is_symlink ? "@" : ""));
    return {};
  });
  if (result != nullptr) *result = st;
  return seen;
}

TEST(WalkTest, DepthFirstInByteOrderWithoutFollowingLinks) {
  TempDir t;
  const std::string root = t / "pkg";
  WriteFile(root + "/b", "");
  WriteFile(root + "/a/z", "");
  WriteFile(root + "/B", "");
  WriteFile(root + "/\xd6\xd0.zip", "");  // a GBK name sorts by its bytes
  WriteFile(root + "/a/sub/x", "");
  ASSERT_EQ(symlink("a", (root + "/link").c_str()), 0);
  // "B" (0x42) precedes "a" (0x61), and 0xd6 comes last because bytes compare as unsigned.
  EXPECT_EQ(Visit(root),
            (std::vector<std::string>{root + "/", root + "/B", root + "/a/", root + "/a/sub/",
                                      root + "/a/sub/x", root + "/a/z", root + "/b",
                                      root + "/link@", root + "/\xd6\xd0.zip"}));
}

TEST(WalkTest, PathsAreCleanedBelowTheRoot) {
  TempDir t;
  WriteFile(t / "pkg/f", "");
  test::ScopedChdir cd(t.path());
  ASSERT_TRUE(cd.ok());
  // The root keeps its own spelling and gains the "/" marker, hence "./pkg//"; the child's path is
  // cleaned.
  EXPECT_EQ(Visit("./pkg/"), (std::vector<std::string>{"./pkg//", "pkg/f"}));
  EXPECT_EQ(Visit("."), (std::vector<std::string>{"./", "pkg/", "pkg/f"}));
}

TEST(WalkTest, ALinkAsRootIsEnteredOnlyWithATrailingSlash) {
  TempDir t;
  WriteFile(t / "real/f", "");
  ASSERT_EQ(symlink("real", (t / "ln").c_str()), 0);
  EXPECT_EQ(Visit(t / "ln"), (std::vector<std::string>{t / "ln@"}));
  // The trailing slash makes lstat resolve the link, so the root counts as a directory.
  EXPECT_EQ(Visit(t / "ln/"), (std::vector<std::string>{t / "ln//", t / "ln/f"}));
}

TEST(WalkTest, StopsAtTheFirstError) {
  TempDir t;
  Status st;
  // The lstat of the root fails before the first visit, so nothing is recorded.
  EXPECT_TRUE(Visit(t / "missing", &st).empty());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lstat " + t / "missing" + ": No such file or directory");

  WriteFile(t / "a/x", "");
  WriteFile(t / "b/y", "");
  int visits = 0;
  st = WalkTree(t.path(), [&](const WalkEntry& e) -> Status {
    ++visits;
    // The error rises out of the nested walk of a, so its sibling b is not visited.
    if (e.name == "x") return Fail("stop here");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(visits, 3);  // root, a, a/x
}

TEST(WalkTest, AnUnreadableDirectoryStopsTheWalk) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir t;
  WriteFile(t / "b/y", "");
  // With mode 0, b can still be listed by its parent and visited; opening it to read its names is
  // what fails.
  ASSERT_EQ(chmod((t / "b").c_str(), 0), 0);
  Status st;
  Visit(t.path(), &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + t / "b" + ": Permission denied");
}

}  // namespace
}  // namespace ostrel::util
