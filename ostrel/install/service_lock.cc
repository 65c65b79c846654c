// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/service_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/util/path.h"
#include "common/util/text.h"
#include "ostrel/util/console.h"
#include "ostrel/util/file_check.h"

namespace ostrel::install {

namespace {

namespace cu = common::util;

// Lets one process at a time work on a microservice's directory. Acquire checks the lock
// directory, opens the lock file named by a digest of the working directory, checks that file
// through its descriptor, and polls the lock until it is free or the caller's callback fails. The
// descriptor moves into the returned ServiceLock, which holds the lock for as long as it lives.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The lock directory, made when missing, as long as only root and the
// running account can change what is in it.
Status CheckLockDir(const std::string& dir) {
  if (auto made = cu::MkdirAll(dir, 0700); !made) return PassUp(made);
  // The 0700 above applies only to what MkdirAll makes, so a directory already there is examined.
  // Lstat reports a link as a link, which the next test then refuses.
  auto st = cu::Lstat(dir);
  if (!st) return PassUp(st);
  if (!S_ISDIR(st->st_mode)) return Fail(fmt::format("锁目录 {} 不是一个目录", dir));
  if (const std::string others = util::OtherWriters(*st); !others.empty()) {
    return Fail(
        fmt::format("锁目录 {} 不安全({})，拒绝使用：它只应由 root 或运行本程序的用户拥有且仅其可写"
                    "(例如 chown {}:{} {} && chmod 0700 {})",
                    dir, others, ::geteuid(), ::getegid(), dir, dir));
  }
  return {};
}

}  // namespace

std::string LockDir() {
  if (std::string dir = Env(kLockDirVariable); !dir.empty()) return dir;
  const uid_t uid = ::geteuid();
  if (uid == 0) return "/run/ostrel";
  if (std::string runtime = Env("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return cu::JoinPath({runtime, "ostrel"});
  }
  return fmt::format("/tmp/ostrel-{}", uid);
}

std::string LockFileName(std::string_view dir) {
  return fmt::format("{:016x}.lock", cu::Fnv1a64(dir));
}

Result<std::string> ServiceLock::PathFor(const std::string& dir) {
  auto abs = cu::AbsPath(dir);
  if (!abs) return PassUp(abs);
  // Cleaned first, so that "svc" and "svc/." share one lock file.
  return cu::JoinPath({LockDir(), LockFileName(cu::CleanPath(*abs))});
}

Result<ServiceLock> ServiceLock::Acquire(const std::string& dir, const std::string& service,
                                         const std::function<Status()>& interrupted) {
  auto abs = cu::AbsPath(dir);
  if (!abs) return PassUp(abs);
  const std::string lock_dir = LockDir();
  if (auto st = CheckLockDir(lock_dir); !st) return PassUp(st);
  auto at = PathFor(dir);
  if (!at) return PassUp(at);
  const std::string path = std::move(*at);
  int fd = -1;
  // O_NOFOLLOW makes a link at this name fail with ELOOP, O_NONBLOCK keeps the open from waiting
  // on a FIFO, and O_CLOEXEC keeps a program started later from inheriting the descriptor and the
  // lock with it.
  if (const int err = cu::CurrentFileSystem().Open(
          path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600, &fd);
      err != 0) {
    return Fail(Error::Sys("open", path, err));
  }
  cu::File file(fd, path);
  auto st = file.Stat();
  if (!st) return PassUp(st);
  if (!S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) {
    return Fail(fmt::format("锁文件 {} 不是运行本程序的用户的普通文件，拒绝使用", path));
  }
  bool said = false;
  // Polled rather than blocking, so that an interrupt ends the wait.
  for (;;) {
    const int err = cu::CurrentFileSystem().TryLock(file.fd());
    if (err == 0) break;
    if (err != EWOULDBLOCK) return Fail(Error::Sys("lock", path, err));
    if (!std::exchange(said, true)) {
      util::Printf("服务 {} 正在由另一个安装进程安装，等待其结束: {}\n", service, *abs);
    }
    // Asked after each failed try, before the 50 ms pause; an empty callback means waiting without
    // a limit.
    if (interrupted) {
      if (auto st = interrupted(); !st) return PassUp(st);
    }
    const struct timespec pause { 0, 50 * 1000 * 1000 };
    ::nanosleep(&pause, nullptr);
  }
  return ServiceLock(std::move(file));
}

}  // namespace ostrel::install
