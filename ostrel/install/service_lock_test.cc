// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/service_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/util/path.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::install {
namespace {

using ostrel::test::ConsoleCapture;
using ostrel::test::kOtherGid;
using ostrel::test::kOtherUid;
using ostrel::test::MakeDirs;
using ostrel::test::PathExists;
using ostrel::test::ScopedEnv;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;

// Exercises the lock against real directories, with the lock directory pointed into a temporary
// one through its environment variable. The tests cover which lock directories are refused, what
// Acquire creates, a link in place of the lock file, waiting for a holder, and the default
// directory of each account. This empty callback stands for a caller that cannot be interrupted:
// an Acquire given it waits until the lock is free, so a lock wrongly held hangs the test instead
// of failing it.
const std::function<Status()> kNoInterrupt;

std::string LockFileOf(const std::string& lock_dir, const std::string& service_dir) {
  return lock_dir + "/" + LockFileName(service_dir);
}

// A lock directory that another account owns or may write, or that is not
// a directory of its own, is refused before any lock file is made in it.
TEST(ServiceLockTest, RefusesALockDirectoryOthersCanChange) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t uid;  // -1: the running account's
    gid_t gid;
    const char* why;
  } cases[] = {
      {"world", 0777, static_cast<uid_t>(-1), static_cast<gid_t>(-1), "所有用户可写"},
      {"sticky", 01777, static_cast<uid_t>(-1), static_cast<gid_t>(-1), "所有用户可写"},
      {"group", 0770, static_cast<uid_t>(-1), kOtherGid, "属组 gid 54321 可写"},
      {"owner", 0700, kOtherUid, static_cast<gid_t>(-1), "属主为 uid 54321"},
  };
  TempDir t;
  MakeDirs(t / "svc");
  for (const Case& c : cases) {
    // Giving a directory to another owner or group needs root; other accounts run only the "world"
    // and "sticky" cases.
    if (!root && (c.uid != static_cast<uid_t>(-1) || c.gid != static_cast<gid_t>(-1))) continue;
    const std::string dir = t / c.name;
    MakeDirs(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.uid, c.gid), 0) << c.name;
    // Set explicitly because the mask would trim the mode at creation, 0777 to 0755 under 022;
    // after chown, which may clear mode bits. An id of -1 leaves that owner or group as it was.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0) << c.name;
    const ScopedEnv env(kLockDirVariable, dir);
    auto lock = ServiceLock::Acquire(t / "svc", "orders", kNoInterrupt);
    ASSERT_FALSE(lock) << c.name;
    const std::string& message = lock.error().message();
    EXPECT_TRUE(message.starts_with("锁目录 " + dir + " 不安全(" + c.why + ")，拒绝使用"))
        << message;
    EXPECT_FALSE(PathExists(LockFileOf(dir, t / "svc"))) << c.name;
  }
  // A link in place of the directory.
  MakeDirs(t / "real");
  // Private in itself, so the link is the only ground left for refusal.
  ASSERT_EQ(::chmod((t / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  const ScopedEnv env(kLockDirVariable, t / "link");
  auto lock = ServiceLock::Acquire(t / "svc", "orders", kNoInterrupt);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "锁目录 " + t / "link" + " 不是一个目录");
  // Looked for in the real directory, where a followed link would have put it.
  EXPECT_FALSE(PathExists(LockFileOf(t / "real", t / "svc")));
}

TEST(ServiceLockTest, MakesAPrivateLockDirectoryAndFile) {
  TempDir t;
  MakeDirs(t / "svc");
  const ScopedEnv env(kLockDirVariable, t / "run/ostrel");
  // The trailing "/." must not lead to a second lock: the file is looked up below under the plain
  // path.
  auto lock = ServiceLock::Acquire(t / "svc/.", "orders", kNoInterrupt);
  ASSERT_TRUE(lock) << lock.error().message();
  struct stat st;
  ASSERT_EQ(::lstat((t / "run/ostrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Named after the cleaned absolute path.
  ASSERT_EQ(::lstat(LockFileOf(t / "run/ostrel", t / "svc").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ServiceLockTest, ALinkAtTheLockFileIsNotFollowed) {
  TempDir t;
  MakeDirs(t / "svc");
  MakeDirs(t / "locks");
  ASSERT_EQ(::chmod((t / "locks").c_str(), 0700), 0);
  const std::string lock_file = LockFileOf(t / "locks", t / "svc");
  // The name is a plain digest of the path, so it can be computed beforehand. The link's target is
  // missing: an open that followed it with O_CREAT would create "planted".
  ASSERT_EQ(::symlink((t / "planted").c_str(), lock_file.c_str()), 0);
  const ScopedEnv env(kLockDirVariable, t / "locks");
  auto lock = ServiceLock::Acquire(t / "svc", "orders", kNoInterrupt);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "open " + lock_file + ": Too many levels of symbolic links");
  EXPECT_FALSE(PathExists(t / "planted"));
}

// A second run on the microservice says so once and waits; it gets the lock
// when the first lets go. Another microservice does not wait.
TEST(ServiceLockTest, ASecondRunWaitsForTheFirst) {
  TempDir t;
  MakeDirs(t / "svc");
  MakeDirs(t / "other");
  const ScopedEnv env(kLockDirVariable, t / "locks");
  ConsoleCapture console;
  // Optional, so that the first lock can be let go at a chosen point by reset.
  std::optional<ServiceLock> first;
  {
    auto lock = ServiceLock::Acquire(t / "svc", "orders", kNoInterrupt);
    ASSERT_TRUE(lock) << lock.error().message();
    first.emplace(std::move(*lock));
  }
  // The lock returned here is a temporary and is released at the end of the statement.
  EXPECT_TRUE(ServiceLock::Acquire(t / "other", "report", kNoInterrupt));
  int asked = 0;
  // flock locks belong to the open file, not the process, so a second Acquire in the same process
  // has to wait too. The callback agrees twice and fails on the third call, so the wait goes
  // through three failed tries while the console gets one message.
  auto waiting = ServiceLock::Acquire(t / "svc", "orders", [&]() -> Status {
    if (++asked < 3) return {};
    return Fail("interrupted");
  });
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), "interrupted");
  EXPECT_EQ(console.Text(),
            "服务 orders 正在由另一个安装进程安装，等待其结束: " + t / "svc" + "\n");
  first.reset();
  EXPECT_TRUE(ServiceLock::Acquire(t / "svc", "orders", kNoInterrupt));
}

// Root locks under /run/ostrel; another account in its runtime directory,
// or in /tmp when it has none.
TEST(ServiceLockTest, LockDirectoryOfEachAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const ScopedEnv keep(kLockDirVariable, "");
  EXPECT_EQ(LockDir(), "/run/ostrel");
  // The number returned tells which step failed: 1 for the runtime directory, 2 for the fallback
  // in /tmp, 3 for the override; 0 means all held.
  EXPECT_EQ(ostrel::test::RunAs(kOtherUid, kOtherGid,
                                [] {
                                  ::setenv("XDG_RUNTIME_DIR", "/run/user/54321", 1);
                                  if (LockDir() != "/run/user/54321/ostrel") return 1;
                                  ::unsetenv("XDG_RUNTIME_DIR");
                                  if (LockDir() != "/tmp/ostrel-54321") return 2;
                                  ::setenv(kLockDirVariable, "/srv/locks", 1);
                                  return LockDir() == "/srv/locks" ? 0 : 3;
                                }),
            0);
}

}  // namespace
}  // namespace ostrel::install
