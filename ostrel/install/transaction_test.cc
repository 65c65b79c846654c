// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/transaction.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::install {
namespace {

using common::test::FaultyFileSystem;
using common::test::FileOp;
using common::test::ScopedFileSystem;
using test::MakeDirs;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// One letter a call that matters for durability: S sync, L link, R rename.
std::string Letter(FileOp op) {
  switch (op) {
    case FileOp::kSync:
      return "S";
    case FileOp::kLink:
      return "L";
    case FileOp::kRename:
      return "R";
    default:
      return "";
  }
}

// Stages `content` for each of `targets` in `tx`.
Status StageAll(Transaction& tx, const std::vector<std::string>& targets,
                const std::string& content) {
  for (const std::string& target : targets) {
    auto f = tx.Replacing(target);
    if (!f) return PassUp(f);
    if (auto st = f->Write(content); !st) return st;
    if (auto st = f->Complete(); !st) return st;
    if (auto st = tx.Add(std::move(*f)); !st) return st;
  }
  return {};
}

// Staging syncs nothing; the commit syncs every staged file before the first
// name changes, then each directory once after the last, or later for many.
TEST(TransactionTest, StagedFilesAreSyncedTogetherBeforeTheSwap) {
  TempDir t;
  MakeDirs(t / "d1");
  MakeDirs(t / "d2");
  WriteFile(t / "d1/a", "old a");
  FaultyFileSystem faulty;
  std::string calls;
  faulty.SetHook([&](FileOp op, int) { calls += Letter(op); });
  ScopedFileSystem use(&faulty);

  Transaction tx;
  ASSERT_TRUE(StageAll(tx, {t / "d1/a", t / "d1/b", t / "d2/c"}, "new"));
  EXPECT_EQ(calls, "");
  ASSERT_TRUE(tx.Commit());
  // Three files, the old "a" kept by a link, three renames, two directories.
  EXPECT_EQ(calls,
            "SSS"
            "LRRR"
            "SS");
  for (const char* name : {"d1/a", "d1/b", "d2/c"}) EXPECT_EQ(ReadFile(t / name), "new") << name;

  // Directory syncs left for later are made once for many transactions.
  calls.clear();
  DirSyncs later;
  for (const char* target : {"d1/a", "d2/c"}) {
    Transaction next({}, &later);
    ASSERT_TRUE(StageAll(next, {t / target}, "newer"));
    ASSERT_TRUE(next.Commit());
  }
  EXPECT_EQ(calls,
            "SLR"
            "SLR");
  ASSERT_TRUE(later.SyncAll());
  EXPECT_EQ(calls,
            "SLR"
            "SLR"
            "SS");
}

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Staged files wait open for their sync, but not without bound: past a few
// hundred the oldest are synced and closed early.
TEST(TransactionTest, ManyStagedFilesKeepFewDescriptorsOpen) {
  TempDir t;
  MakeDirs(t / "d");
  std::vector<std::string> targets;
  for (int i = 0; i < 600; ++i) targets.push_back(t / ("d/f" + std::to_string(i)));
  const size_t before = OpenDescriptors();
  Transaction tx;
  ASSERT_TRUE(StageAll(tx, targets, "x"));
  EXPECT_LE(OpenDescriptors(), before + 300);
  ASSERT_TRUE(tx.Commit());
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(ReadFile(targets.back()), "x");
}

// A file that cannot be synced stops the commit before anything lands.
TEST(TransactionTest, AFailedSyncLandsNothing) {
  TempDir t;
  MakeDirs(t / "d");
  WriteFile(t / "d/a", "old a");
  FaultyFileSystem faulty;
  ScopedFileSystem use(&faulty);
  {
    Transaction tx;
    ASSERT_TRUE(StageAll(tx, {t / "d/a", t / "d/b"}, "new"));
    faulty.FailNth(FileOp::kSync, 2, EIO);
    auto st = tx.Commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "sync " + t / "d/b" + ": Input/output error");
  }
  // "a" as it was, no "b", no temporary file.
  EXPECT_EQ(test::Snapshot(t / "d"), t / "d/a 33188 old a\n");
}

}  // namespace
}  // namespace ostrel::install

namespace ostrel::install {
namespace {

// A directory that is swapped for a link after its files were staged (by an
// account that owns its parent) stops the swap before any name changes:
// nothing lands where the link leads.
TEST(TransactionTest, ADirectorySwappedForALinkBeforeTheSwapLandsNothing) {
  test::TempDir t;
  test::MakeDirs(t / "svc/jars");
  test::MakeDirs(t / "elsewhere");
  test::WriteFile(t / "svc/jars/a.jar", "old");
  Transaction tx;
  ASSERT_TRUE(StageAll(tx, {t / "svc/jars/a.jar", t / "svc/jars/b.jar"}, "new"));
  std::filesystem::rename(t / "svc/jars", t / "svc/moved");
  std::filesystem::create_directory_symlink(t / "elsewhere", t / "svc/jars");
  auto st = tx.Commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "目录 " + t / "svc/jars" + " 在安装过程中被替换，服务保持安装前的状态");
  EXPECT_TRUE(std::filesystem::is_empty(t / "elsewhere"));
  EXPECT_EQ(test::ReadFile(t / "svc/moved/a.jar"), "old");
}

}  // namespace
}  // namespace ostrel::install
