#include "ostrel/install/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel {

util::Result<util::UniqueFd> CreateOrTruncate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::Fail(util::Error::Sys("open", path, errno));
  return util::UniqueFd(fd);
}

util::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail(util::Error::Sys("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Status CloseWritten(util::UniqueFd fd, const std::string& path) {
  // The descriptor is gone after close() whatever it returns; EINTR is not
  // retried on Linux.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return util::Fail(util::Error::Sys("close", path, errno));
  }
  return {};
}

util::Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::Error::Sys("mkdir", dir, ENOTDIR));
  }
  // The parent as written (not cleaned), so that "a/../b" makes "a" first.
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  while (end > 0 && dir[end - 1] != '/') --end;
  while (end > 0 && dir[end - 1] == '/') --end;
  if (end > 0) {
    if (auto made = MkdirAll(dir.substr(0, end)); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    // Made meanwhile, or "dir" ends in "/." or "/..": fine when it is a directory.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return util::Fail(util::Error::Sys("mkdir", dir, err));
  }
  return {};
}

}  // namespace ostrel
