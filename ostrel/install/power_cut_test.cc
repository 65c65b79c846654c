// SPDX-License-Identifier: Apache-2.0
// A deployment of two microservices on the memory file system with a power
// cut after every file operation, in every state the disk may then be in
// (what was synced, and any prefix of the directory operations since), then
// the next run's recovery: each microservice is wholly at the old or wholly
// at the new release, nothing is lost and no temporary file is left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "common/testing/memory_file_system.h"
#include "common/util/file.h"
#include "common/util/path.h"
#include "ostrel/driver.h"
#include "ostrel/install/journal.h"
#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"
#include "ostrel/util/console.h"

namespace ostrel::install {
namespace {

using common::test::MemoryFileSystem;
using common::test::ScopedFileSystem;

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteRelease(t / "pkg");
    test::WriteOldService(t / "svc");
    test::WriteOldService(t / "svc2");
    test::WriteFile(t / "config.json",
                    test::InstallConfig({{"orders", "svc"}, {"billing", "svc2"}}));
    test::CopyIntoMemory(t.path(), disk);
    ASSERT_EQ(disk.Chdir(t.path()), 0);
    null_ = ::open("/dev/null", O_WRONLY);
    old_fd_ = util::SetOutputFd(null_);
  }
  void TearDown() override {
    util::SetOutputFd(old_fd_);
    ::close(null_);
  }

  int Deploy(common::util::FileSystem& fs) {
    ScopedFileSystem use(&fs);
    return RunDeploy("ostrel", {"-package_dir", "pkg", "-config_file", "config.json"});
  }

  // Both microservices, read through the current file system.
  std::vector<std::string> Services() const {
    return {test::Snapshot(t / "svc"), test::Snapshot(t / "svc2")};
  }

  test::TempDir t;
  MemoryFileSystem disk;
  int null_ = -1;
  int old_fd_ = -1;
};

TEST_F(PowerCutTest, EveryStateAfterACutRecoversWhollyOldOrWhollyNew) {
  disk.StartRecording();
  std::vector<std::string> before, after;
  {
    ScopedFileSystem use(&disk);
    before = Services();
  }
  {
    auto copy = disk.AfterPowerCut(0);
    ASSERT_EQ(Deploy(*copy), 0);
    ScopedFileSystem use(copy.get());
    after = Services();
  }
  ASSERT_NE(before, after);
  const char* state_dir = std::getenv("OSTREL_STATE_DIR");
  ASSERT_NE(state_dir, nullptr);
  const std::string journals = common::util::JoinPath({state_dir, "journal"});

  auto work = disk.AfterPowerCut(0);
  work->StartRecording();
  common::test::FaultyFileSystem counting(work.get());
  int points = 0, states = 0, old_states = 0, new_states = 0;
  counting.SetHook([&](common::test::FileOp, int call) {
    ++points;
    const size_t unsynced = work->UnsyncedOps();
    for (size_t kept = 0; kept <= unsynced; ++kept) {
      SCOPED_TRACE("cut before call #" + std::to_string(call) + ", " + std::to_string(kept) +
                   " of " + std::to_string(unsynced) + " unsynced operations kept");
      auto image = work->AfterPowerCut(kept);
      ScopedFileSystem use(image.get());
      ++states;
      auto recovered = RecoverCutSwaps({});
      ASSERT_TRUE(recovered) << recovered.error().message();
      const std::vector<std::string> now = Services();
      for (size_t k = 0; k < now.size(); ++k) {
        EXPECT_TRUE(now[k] == before[k] || now[k] == after[k])
            << "microservice " << k << " is mixed or has debris:\n"
            << now[k];
        old_states += now[k] == before[k];
        new_states += now[k] == after[k];
      }
      auto left = common::util::ListDir(journals);
      EXPECT_TRUE(!left || left->empty()) << left->front().name;
    }
  });
  ASSERT_EQ(Deploy(counting), 0);
  std::printf("cut points: %d, disk states recovered: %d (microservices old %d, new %d)\n", points,
              states, old_states, new_states);
  EXPECT_GT(new_states, 0);
  EXPECT_GT(old_states, 0);
}

}  // namespace
}  // namespace ostrel::install
