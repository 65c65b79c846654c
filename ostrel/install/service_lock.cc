// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/service_lock.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>

#include "common/util/path.h"
#include "ostrel/util/console.h"

namespace ostrel::install {

namespace {

namespace cu = common::util;

// `dir`, or its nearest parent that exists.
std::string NearestExisting(std::string dir) {
  // Any Stat failure moves one level up, not only a missing name. With only /srv present,
  // /srv/app/conf gives /srv.
  while (!cu::Stat(dir)) {
    const std::string parent = cu::DirName(dir);
    // The root is its own parent, so without this stop the loop would never end if even that Stat
    // failed.
    if (parent == dir) break;
    dir = parent;
  }
  return dir;
}

}  // namespace

Result<ServiceLock> ServiceLock::Acquire(const std::string& dir, const std::string& service,
                                         const std::function<Status()>& interrupted) {
  auto abs = cu::AbsPath(dir);
  if (!abs) return PassUp(abs);
  const std::string target = NearestExisting(*abs);
  int fd = -1;
  // The flock stays with the open descriptor, so close-on-exec keeps a program started later from
  // inheriting it and holding the lock on.
  if (const int err =
          cu::CurrentFileSystem().Open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd);
      err != 0) {
    return Fail(Error::Sys("open", target, err));
  }
  cu::File file(fd, target);
  bool said = false;
  // Polled rather than blocking, so that an interrupt ends the wait.
  for (;;) {
    const int err = cu::CurrentFileSystem().TryLock(file.fd());
    if (err == 0) break;
    if (err != EWOULDBLOCK) return Fail(Error::Sys("lock", target, err));
    if (!std::exchange(said, true)) {
      util::Printf("服务 {} 正在由另一个安装进程安装，等待其结束: {}\n", service, target);
    }
    // An empty function is allowed and would throw if called; the wait then has no way to be
    // cancelled.
    if (interrupted) {
      if (auto st = interrupted(); !st) return PassUp(st);
    }
    // 50 ms, so about 20 tries a second.
    const struct timespec pause { 0, 50 * 1000 * 1000 };
    ::nanosleep(&pause, nullptr);
  }
  return ServiceLock(std::move(file));
}

}  // namespace ostrel::install
