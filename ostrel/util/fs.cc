/*
 * Wraps stat, open and read so that a failure comes back as a util::Error built from the
 * operation, the path and errno. ReadWholeFile opens its file through OpenRead and passes that
 * error on unchanged.
 */
#include "ostrel/util/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel {

util::Result<struct stat> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return util::Fail(util::Error::Sys("stat", path, errno));
  }
  return st;
}

bool IsNotExist(const util::Error& error) { return error.sys_errno() == ENOENT; }

util::Result<util::UniqueFd> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Fail(util::Error::Sys("open", path, errno));
  return util::UniqueFd(fd);
}

util::Result<std::string> ReadWholeFile(const std::string& path) {
  auto fd = OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return util::Fail(util::Error::Sys("read", path, errno));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace ostrel
