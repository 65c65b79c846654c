// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ostrel/testing/test_util.h"

namespace ostrel::install {
namespace {

// Between a cut swap and its recovery the owner of a microservice's
// directory may put a link in its place; root settling the swap must not
// follow it into a directory of root's.
TEST(JournalTest, ASwapIsNotSettledThroughAnotherAccountsLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another account";
  test::TempDir t;
  test::MakeDirs(t / "svc");
  test::MakeDirs(t / "root-only");
  test::WriteFile(t / "root-only/.mirzel-copy-1", "planted");
  test::WriteFile(t / "root-only/passwd", "system file");
  std::filesystem::create_directory_symlink(t / "root-only", t / "svc/jars");
  ASSERT_EQ(::lchown((t / "svc/jars").c_str(), test::kOtherUid, test::kOtherGid), 0);
  ASSERT_EQ(::chown((t / "svc").c_str(), test::kOtherUid, test::kOtherGid), 0);
  // Finished, since the "staged" file is there: it would be renamed over
  // its destination.
  const SwapJournal journal{
      SwapJournal::Phase::kSwapping,
      "orders",
      t / "svc",
      {t / "svc/jars"},
      {{SwapStep::Kind::kLand, t / "svc/jars/.mirzel-copy-1", t / "svc/jars/passwd", ""}}};
  ASSERT_TRUE(SettleSwap(journal));
  EXPECT_EQ(test::ReadFile(t / "root-only/passwd"), "system file");
  EXPECT_EQ(test::ReadFile(t / "root-only/.mirzel-copy-1"), "planted");
}

}  // namespace
}  // namespace ostrel::install
