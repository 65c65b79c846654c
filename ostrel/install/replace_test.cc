// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/replace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "ostrel/install/transaction.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::install {
namespace {

namespace fs = std::filesystem;
using common::test::FaultyFileSystem;
using common::test::FileOp;
using common::test::FileOpName;
using common::test::ScopedFileSystem;
using test::ReadFile;
using test::WriteFile;

// Runs replacements on real files in a temporary directory and checks that a new file lands with
// the right content and mode, and that a refused or failed one changes nothing. Two helpers write,
// complete and land a file: one straight through StagedFile, the other through a Transaction,
// which resolves links before it stages. The tests then read back contents, modes and the
// directory's whole listing, so that a leftover temporary file shows up as an extra name. gtest
// builds the fixture anew for each test, so none sees another's files.
class ReplaceTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return t / rel; }
  // Every name in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    // The iterator skips only "." and "..", so a staged file's hidden name is listed too; its
    // order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(t.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Follows links, so a caller that cares whether a link was replaced has to check that
  // separately.
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The same in a transaction of its own, which follows links.
  static Status ReplaceInTransaction(const std::string& dest, const std::string& content) {
    Transaction tx;
    auto tmp = tx.Replacing(dest);
    if (!tmp) return PassUp(tmp);
    if (auto st = tmp->Write(content); !st) return st;
    if (auto st = tmp->Complete(); !st) return st;
    // Add records the mode and owner it finds on the temporary file as final, so Complete has to
    // come before it.
    if (auto st = tx.Add(std::move(*tmp)); !st) return st;
    return tx.Commit();
  }
  // Stages a replacement of `dest`, then lands it.
  static Status Replace(const std::string& dest, const std::string& content) {
    auto tmp = StagedFile::Replacing(dest);
    if (!tmp) return PassUp(tmp);
    if (auto st = tmp->Write(content); !st) return st;
    if (auto st = tmp->Complete(); !st) return st;
    return tmp->Land();
  }

  test::TempDir t;
};

TEST_F(ReplaceTest, ReplacingKeepsBitsOfAnExistingFileAndGivesANewOneTheMaskedDefault) {
  // The mask belongs to the whole process, so it is pinned here and put back below. With 022 a new
  // file gets 0666 less 022, which is 0644; 0751 has no bit in common with the mask and is set by
  // chmod anyway.
  const mode_t mask = ::umask(022);
  WriteFile(P("old"), "old", 0751);
  ASSERT_TRUE(Replace(P("old"), "new"));
  ASSERT_TRUE(Replace(P("fresh"), "fresh"));
  ::umask(mask);
  EXPECT_EQ(ReadFile(P("old")), "new");
  EXPECT_EQ(Mode(P("old")), 0751u);
  EXPECT_EQ(Mode(P("fresh")), 0644u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"fresh", "old"}));
}

// What a file staged in a transaction lands on: a trusted link is followed
// (the file it leads to is replaced and the link stays); another account's
// link is itself replaced, its target untouched.
TEST_F(ReplaceTest, ATrustedLinkIsFollowedAnotherAccountsLinkIsReplaced) {
  fs::create_directory(P("real"));
  WriteFile(P("real/lib.so"), "old");
  fs::create_symlink("real/lib.so", P("link.so"));
  fs::create_symlink("link.so", P("chain.so"));
  // Its target does not exist: following ends at the missing name, so the file is made there,
  // inside "real", and the link stays.
  fs::create_symlink("real/missing.so", P("dangling.so"));
  // ".." in a link below a linked directory is taken from the real one.
  fs::create_directories(P("real/inner"));
  fs::create_directory_symlink("real/inner", P("hop"));
  fs::create_symlink("../up.so", P("real/inner/up.so"));
  ASSERT_TRUE(ReplaceInTransaction(P("chain.so"), "new"));
  ASSERT_TRUE(ReplaceInTransaction(P("dangling.so"), "made"));
  // Following gives "hop/../up.so". The kernel enters real/inner through "hop" and goes up to
  // "real"; cleaning the path as text would have put the file beside "hop".
  ASSERT_TRUE(ReplaceInTransaction(P("hop/up.so"), "up"));
  EXPECT_EQ(ReadFile(P("real/up.so")), "up");
  EXPECT_TRUE(fs::is_symlink(P("link.so")));
  EXPECT_TRUE(fs::is_symlink(P("chain.so")));
  EXPECT_EQ(ReadFile(P("real/lib.so")), "new");
  EXPECT_EQ(ReadFile(P("real/missing.so")), "made");
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"chain.so", "dangling.so", "hop", "link.so", "real"}));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another account";
  WriteFile(P("real/decoy"), "decoy", 0600);
  fs::create_symlink("real/decoy", P("planted.so"));
  // lchown changes the owner of the link itself; chown would follow it and change the decoy.
  ASSERT_EQ(::lchown(P("planted.so").c_str(), 64999, 64999), 0);
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(ReplaceInTransaction(P("planted.so"), "jar"));
  ::umask(mask);
  EXPECT_FALSE(fs::is_symlink(P("planted.so")));
  EXPECT_EQ(ReadFile(P("planted.so")), "jar");
  // 0644 and not the decoy's 0600: the new file takes nothing from what the link leads to.
  EXPECT_EQ(Mode(P("planted.so")), 0644u);
  EXPECT_EQ(ReadFile(P("real/decoy")), "decoy");
}

TEST_F(ReplaceTest, ReplacingRefusesWhatIsNoRegularFile) {
  fs::create_directory(P("dir"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  auto dir = StagedFile::Replacing(P("dir"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "open " + P("dir") + ": Is a directory");
  auto fifo = StagedFile::Replacing(P("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + P("fifo") + ": not a regular file");
  // The refusal comes from Lstat, before anything is staged, so no temporary name was ever made.
  EXPECT_EQ(Names(), (std::vector<std::string>{"dir", "fifo"}));
}

TEST_F(ReplaceTest, AFailedReplacementLeavesTheDestinationAndNoTemporaryFile) {
  struct Case {
    FileOp op;
    std::string message;  // with D standing for the destination
  } cases[] = {
      {FileOp::kCreate, "open D: No space left on device"},
      {FileOp::kWrite, "write D: No space left on device"},
      {FileOp::kSync, "sync D: No space left on device"},
      {FileOp::kClose, "close D: No space left on device"},
      {FileOp::kRename, "rename "},
  };
  WriteFile(P("dest"), "old");
  for (const Case& c : cases) {
    FaultyFileSystem faulty;
    ScopedFileSystem use(&faulty);
    // Each case gets its own faulty file system, so the first operation of its kind in this
    // replacement is the one that fails.
    faulty.FailNth(c.op, 1, ENOSPC);
    auto st = Replace(P("dest"), "new");
    ASSERT_FALSE(st) << FileOpName(c.op);
    std::string want = c.message;
    // Puts the real path in place of the first "D". The rename case has none and is matched by its
    // opening word alone.
    if (const size_t d = want.find('D'); d != std::string::npos) want.replace(d, 1, P("dest"));
    EXPECT_TRUE(st.error().message().starts_with(want)) << st.error().message();
    EXPECT_EQ(st.error().sys_errno(), ENOSPC);
    EXPECT_EQ(ReadFile(P("dest")), "old") << FileOpName(c.op);
    EXPECT_EQ(Names(), std::vector<std::string>{"dest"}) << FileOpName(c.op);
  }
}

}  // namespace
}  // namespace ostrel::install
