// SPDX-License-Identifier: Apache-2.0
#include "common/util/overlay_file_system.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/testing/faulty_file_system.h"
#include "common/testing/file_system_scenario.h"
#include "common/util/file.h"

namespace common::util {
namespace {

namespace fs = std::filesystem;

int RealSymlink(const std::string& target, const std::string& at) {
  return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
}

// Everything below `root` on the disk: kind, bits, inode, a file's bytes, a
// link's target; one line each, sorted.
std::string Snapshot(const std::string& root) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string line = fmt::format("{} {:o} {}", e.path().string(), st.st_mode, st.st_ino);
    if (S_ISLNK(st.st_mode)) {
      line += " -> " + fs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path());
      std::stringstream bytes;
      bytes << in.rdbuf();
      line += " " + bytes.str();
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

class OverlayFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/overlay_fs_test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(OverlayFileSystemTest, BehavesAsTheKernelDoesAndWritesNothing) {
  // The same steps on the disk and on the overlay over it, below the same
  // absolute path: first from an empty directory, then over files that are
  // on the disk.
  const std::string on_disk = test::FileSystemScenario(root_, RealSymlink);
  fs::remove_all(root_);
  fs::create_directory(root_);
  {
    OverlayFileSystem overlay(CurrentFileSystem());
    test::ScopedFileSystem scoped(&overlay);
    const std::string overlaid =
        test::FileSystemScenario(root_, [&](const std::string& target, const std::string& at) {
          return overlay.Symlink(target, at);
        });
    EXPECT_EQ(overlaid, on_disk);
    EXPECT_EQ(overlay.open_files(), 0u);
  }
  EXPECT_TRUE(fs::is_empty(root_));

  test::MakeExisting(root_, RealSymlink);
  const std::string over_disk = test::FileSystemScenarioOverExisting(root_);
  fs::remove_all(root_);
  fs::create_directory(root_);
  test::MakeExisting(root_, RealSymlink);
  const std::string before = Snapshot(root_);
  {
    OverlayFileSystem overlay(CurrentFileSystem());
    test::ScopedFileSystem scoped(&overlay);
    EXPECT_EQ(test::FileSystemScenarioOverExisting(root_), over_disk);
    EXPECT_EQ(overlay.open_files(), 0u);
  }
  EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(OverlayFileSystemTest, KeepsNumbersFromBelowAndGivesNewOnesOfItsOwn) {
  // A transaction names directories by device and inode: what comes from
  // below keeps them, what is made never takes one of them.
  fs::create_directories(root_ + "/svc/jars");
  struct stat below {};
  ASSERT_EQ(::stat((root_ + "/svc/jars").c_str(), &below), 0);
  OverlayFileSystem overlay(CurrentFileSystem());
  test::ScopedFileSystem scoped(&overlay);
  auto seen = Stat(root_ + "/svc/jars");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->st_dev, below.st_dev);
  EXPECT_EQ(seen->st_ino, below.st_ino);
  ASSERT_TRUE(Rename(root_ + "/svc/jars", root_ + "/svc/lib"));
  EXPECT_EQ(Stat(root_ + "/svc/lib")->st_ino, below.st_ino);
  ASSERT_TRUE(MkdirAll(root_ + "/svc/jars"));
  EXPECT_NE(Stat(root_ + "/svc/jars")->st_dev, below.st_dev);
  // A descriptor of the overlay is no real one.
  auto f = OpenRead(root_ + "/svc/lib");
  ASSERT_TRUE(f);
  EXPECT_GE(f->fd(), OverlayFileSystem::kFirstFd);
  EXPECT_TRUE(fs::exists(root_ + "/svc/jars"));
  EXPECT_FALSE(fs::exists(root_ + "/svc/lib"));
}

}  // namespace
}  // namespace common::util
