// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ostrel/testing/test_util.h"

namespace ostrel::util {
namespace {

using test::MakeDirs;
using test::TempDir;
using test::WriteFile;

// An account that exists nowhere: files it owns stand for another tenant's.
constexpr uid_t kOther = 64999;

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running too. As root, the effective uid is 0, so
    // uid 0 is the only trusted owner here.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
    MakeDirs(t / "real/dir");
    WriteFile(t / "real/dir/file", "x");
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  }
  // A link at `at` to `target`, in a directory of `mode` (group `gid`),
  // owned by `owner`.
  void Link(const std::string& at, const std::string& target, uid_t owner = 0, mode_t mode = 0755,
            gid_t gid = 0) {
    const std::string dir = std::filesystem::path(t / at).parent_path();
    MakeDirs(dir);
    // Sets the exact mode whatever the umask took away when the directory was made; the group and
    // world-writable cases depend on it.
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
    ASSERT_EQ(chown(dir.c_str(), 0, gid), 0);
    ASSERT_EQ(symlink(target.c_str(), (t / at).c_str()), 0);
    // lchown changes the link itself, where chown would follow it and change the target.
    ASSERT_EQ(lchown((t / at).c_str(), owner, owner == 0 ? 0 : owner), 0);
  }
  TempDir t;
};

TEST_F(TrustTest, OnlyLinksOfRootInDirectoriesClosedToOthersAreFollowed) {
  struct Case {
    std::string name;
    uid_t owner;
    mode_t dir_mode;
    gid_t dir_gid;
    bool trusted;
  };
  // Each refused case departs from the first one in owner, mode or group. Mode 0775 passes with
  // group 0 and fails with group kOther.
  const Case cases[] = {
      {"root's, in a 0755 directory", 0, 0755, 0, true},
      {"root's, in a directory its group root may write", 0, 0775, 0, true},
      {"another account's", kOther, 0755, 0, false},
      {"root's, in a world-writable directory", 0, 0777, 0, false},
      {"root's, in a sticky /tmp-like directory", 0, 01777, 0, false},
      {"root's, in a directory another group may write", 0, 0775, kOther, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, d1 to d6, since symlink fails on a name that is already
    // there.
    const std::string at = "d" + std::to_string(++n) + "/link";
    Link(at, t / "real/dir", c.owner, c.dir_mode, c.dir_gid);
    auto resolved = ResolveTrusted(t / at + "/file", true);
    if (c.trusted) {
      ASSERT_TRUE(resolved) << resolved.error().message();
      EXPECT_EQ(*resolved, t / "real/dir/file");
    } else {
      ASSERT_FALSE(resolved);
      // The message gives the owner of the link even when its directory is the reason, so the last
      // three cases expect uid 0.
      EXPECT_NE(
          resolved.error().message().find(t / at + " (属主 uid " + std::to_string(c.owner) + ")"),
          std::string::npos)
          << resolved.error().message();
    }
  }
}

TEST_F(TrustTest, TheFinalNameIsCheckedOnlyWhenAskedAndAMissingTailIsKept) {
  Link("open/link", t / "real/dir/file", kOther);
  EXPECT_EQ(ResolveTrusted(t / "open/link", false).value(), t / "open/link");
  EXPECT_FALSE(ResolveTrusted(t / "open/link", true));
  // Relative targets, "..", and a path that goes on below a missing name.
  Link("rel/up", "../real/dir");
  // From rel, the target's \"..\" leads to the root of the tree and then to real/dir; new is
  // missing, so new/deeper is joined as it is.
  EXPECT_EQ(ResolveTrusted(t / "rel/up/new/deeper", true).value(), t / "real/dir/new/deeper");
  // The \"..\" after the link means the parent of real/dir, not rel: cleaning the text first would
  // give rel/dir/file instead.
  EXPECT_EQ(ResolveTrusted(t / "rel/./up/../dir/file", true).value(), t / "real/dir/file");
}

}  // namespace
}  // namespace ostrel::util
