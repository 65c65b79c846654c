// SPDX-License-Identifier: Apache-2.0
#include "common/util/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/faulty_file_system.h"

namespace common::util {
namespace {

namespace fs = std::filesystem;
using test::FaultyFileSystem;
using test::FileOp;
using test::FileOpName;
using test::ScopedFileSystem;

// Runs the file helpers on real files in a fresh scratch directory per FileTest case, which
// TearDown deletes. System failures that are hard to provoke come from a FaultyFileSystem put in
// place by a ScopedFileSystem; the rest are real, such as a pipe, a device or a closed descriptor.
// Error messages are compared as whole strings, so their wording and the path they name are part
// of what is tested. The WriteFully and message cases need no directory and stand outside the
// fixture.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this must be a writable array, not a pointer to
    // a literal.
    char tmpl[] = "/tmp/file_test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  static void Put(const std::string& path, const std::string& content, mode_t mode = 0644) {
    // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before
    // the chmod. Setting the mode afterwards keeps the process mask out of it.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
  }
  // A file that cannot be opened reads as "", the same as an empty one.
  static std::string Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every name in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FileTest, KeptTemporaryFileStaysAfterAFailure) {
  FaultyFileSystem faulty;
  ScopedFileSystem use(&faulty);
  std::string path;
  {
    // The inner scope ends the TempFile's life before the checks, so they cover its destructor as
    // well as the failed Commit.
    auto tmp = TempFile::Create(dir_, "keep-", 0600, TempFile::OnFailure::kKeep);
    ASSERT_TRUE(tmp);
    path = tmp->path();
    ASSERT_TRUE(tmp->Write("half"));
    faulty.FailNth(FileOp::kRename, 1, EXDEV);
    ASSERT_FALSE(tmp->Commit(P("target")));
  }
  EXPECT_EQ(Get(path), "half");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(fs::exists(P("target")));
}

TEST_F(FileTest, OpenRegularRefusesPipesAtOnceAndReadsOfADirectoryFail) {
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  // The pipe has no writer, so a plain blocking open for reading would hang here; returning at all
  // is part of the test.
  auto fifo = OpenRegular(P("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "open " + P("fifo") + ": not a regular file");
  auto dev = OpenRegular("/dev/null");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().message(), "open /dev/null: not a regular file");

  auto dir = OpenRegular(dir_);
  ASSERT_TRUE(dir);
  char c;
  auto n = dir->Read(&c, 1);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "read " + dir_ + ": Is a directory");

  Put(P("plain"), "text");
  auto plain = OpenRegular(P("plain"));
  ASSERT_TRUE(plain);
  char buf[8];
  auto got = plain->Read(buf, sizeof buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buf, *got), "text");
}

// The limit is met exactly, or passed by one byte; a device that never
// ends is refused before a byte is read.
TEST_F(FileTest, ReadRegularFileStopsAtItsLimit) {
  const std::string content(200 * 1024, 'x');
  Put(P("big"), content);
  auto whole = ReadRegularFile(P("big"), content.size());
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, content);
  // One byte less than the 204800 in the file. The message carries the limit, 204799, not the
  // file's size.
  auto over = ReadRegularFile(P("big"), content.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + P("big") + ": File too large (limit " +
                                        std::to_string(content.size() - 1) + " bytes)");
  EXPECT_EQ(over.error().sys_errno(), EFBIG);
  auto zero = ReadRegularFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "open /dev/zero: not a regular file");
}

TEST_F(FileTest, MkdirAllMakesParentsAndAcceptsWhatExists) {
  // "a/b" has to be made before ".." can lead back out of it, so both "a/b" and "a/c" exist
  // afterwards; shortening the path as text would leave only "a/c".
  ASSERT_TRUE(MkdirAll(P("a/b/../c/")));
  EXPECT_TRUE(fs::is_directory(P("a/b")));
  EXPECT_TRUE(fs::is_directory(P("a/c")));
  EXPECT_TRUE(MkdirAll(P("a/c")));
  Put(P("file"), "");
  auto st = MkdirAll(P("file"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + P("file") + ": Not a directory");
  // The error names the parent that is in the way, not the path asked for.
  auto below = MkdirAll(P("file/x"));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().message(), "mkdir " + P("file") + ": Not a directory");
}

// A pipe the size of many pipe buffers, drained late by another thread while
// a timer interrupts the blocked writer: every byte arrives once, in order,
// and the seam (failing every write here) is not in the way.
TEST(WriteFullyTest, WritesEverythingThroughInterruptionsAndBesideTheSeam) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string data(1 << 20, '\0');
  // The letters repeat every 26 bytes, which does not divide a power of two: a 4096-byte block out
  // of place shifts them by 14 and shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    // The writer fills the pipe and blocks during this pause, while about ten 10 ms timer ticks go
    // by.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });

  struct sigaction sa {
  }, old{};
  // The handler does nothing but has to exist: an ignored signal would not interrupt the write,
  // and the default action of SIGALRM ends the process.
  sa.sa_handler = [](int) {};  // no SA_RESTART: a blocked write returns EINTR
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every{{0, 10000}, {0, 10000}}, off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  FaultyFileSystem faulty;
  faulty.FailNth(FileOp::kWrite, 1, EIO);
  Status st;
  {
    ScopedFileSystem scoped(&faulty);
    st = WriteFully(fds[1], data);
  }
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  ::close(fds[1]);
  // The reader's loop ends only when the write end is closed, so the join has to come after that
  // close. `got` belongs to the reader until here.
  reader.join();
  ::close(fds[0]);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(got == data) << got.size() << " bytes arrived of " << data.size();
  EXPECT_EQ(faulty.calls(FileOp::kWrite), 0);

  // The descriptor was closed above and nothing has been opened since, so its number is still
  // unused.
  auto closed = WriteFully(fds[1], "x");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "write: Bad file descriptor");
  EXPECT_EQ(closed.error().sys_errno(), EBADF);
}

}  // namespace
}  // namespace common::util

namespace common::util {
namespace {

// "op path: reason" whatever the path, an empty one included; a call that
// names no path reads "op: reason".
TEST(FileErrorTest, MessagesNameTheOperationAndThePath) {
  auto made = MkdirAll("");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "mkdir : No such file or directory");
  auto stat = Stat("");
  ASSERT_FALSE(stat);
  EXPECT_EQ(stat.error().message(), "stat : No such file or directory");
  EXPECT_EQ(Error::Sys("write", EPIPE).message(), "write: Broken pipe");
}

}  // namespace
}  // namespace common::util
