// SPDX-License-Identifier: Apache-2.0
#include "common/testing/memory_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "common/testing/file_system_scenario.h"
#include "common/util/file.h"
#include "common/util/path.h"

namespace common::test {
namespace {

using util::CurrentFileSystem;

TEST(MemoryFileSystemTest, BehavesAsTheKernelDoesOnWhatTheToolsUse) {
  // The same steps on the disk and in memory, below the same absolute path.
  char tmpl[] = "/tmp/memory_fs_test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string on_disk =
      FileSystemScenario(root, [](const std::string& target, const std::string& at) {
        return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
      });
  std::filesystem::remove_all(root);

  MemoryFileSystem mem;
  const mode_t mask = ::umask(022);
  ::umask(mask);
  mem.Umask(mask);
  ScopedFileSystem scoped(&mem);
  ASSERT_TRUE(util::MkdirAll(root, 0700));
  const std::string in_memory = FileSystemScenario(
      root,
      [&](const std::string& target, const std::string& at) { return mem.Symlink(target, at); });
  EXPECT_EQ(in_memory, on_disk);
  EXPECT_EQ(mem.open_files(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root));  // nothing reached the disk
}

TEST(MemoryFileSystemTest, RelativePathsDescriptorsAndClear) {
  MemoryFileSystem mem;
  ScopedFileSystem scoped(&mem);
  ASSERT_TRUE(util::MkdirAll("/srv/app"));
  ASSERT_EQ(mem.Chdir("/srv/./app/../app"), 0);
  EXPECT_EQ(*util::WorkingDirectory(), "/srv/app");
  // A failed Chdir returns before it changes anything, so the relative paths below still start at
  // /srv/app.
  EXPECT_EQ(mem.Chdir("/srv/none"), ENOENT);

  // A new file in the working directory: the rename and the directory sync
  // of "." work as on disk.
  auto tmp = util::TempFile::Create(".", ".conf-", 0644, util::TempFile::OnFailure::kRemove);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("k=v\n"));
  ASSERT_TRUE(tmp->Commit("conf"));
  EXPECT_EQ(*util::ReadWholeFile("/srv/app/conf"), "k=v\n");
  EXPECT_EQ(*util::ReadWholeFile("../app/conf"), "k=v\n");

  // Descriptors are far above real ones, and a leak shows.
  auto open = util::OpenRead("conf");
  ASSERT_TRUE(open);
  EXPECT_GE(open->fd(), MemoryFileSystem::kFirstFd);
  EXPECT_EQ(::fcntl(open->fd(), F_GETFD), -1);
  EXPECT_EQ(mem.open_files(), 1u);
  open->Reset();
  EXPECT_EQ(mem.open_files(), 0u);

  mem.Clear();
  EXPECT_EQ(*util::WorkingDirectory(), "/");
  EXPECT_TRUE(util::IsNotExist(util::Stat("/srv").error()));
  // Names gives a message when listing fails, so "" means that "/" is there and has no entries.
  EXPECT_EQ(Names("/"), "");
}

}  // namespace
}  // namespace common::test
