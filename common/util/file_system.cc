// SPDX-License-Identifier: Apache-2.0
#include "common/util/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace common::util {

namespace {

// Implements the file system interface with direct system calls and holds the process-wide pointer
// that selects the implementation in use. Results come back as 0 or the errno of the failed call,
// with data passed through output parameters. A null pointer stands for the real file system,
// which is built on first use, so file calls work before anything is installed. SetFileSystem
// swaps the pointer atomically and does not take ownership, so a replacement must outlive its use.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

PosixFileSystem& Posix() {
  // Never destroyed: the client library may touch files during unload.
  static PosixFileSystem& fs = *new PosixFileSystem();
  return fs;
}

std::atomic<FileSystem*> g_current{nullptr};

}  // namespace

int PosixFileSystem::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  do {
    *fd = ::open(path.c_str(), flags, mode);
  } while (*fd < 0 && errno == EINTR);
  return *fd < 0 ? errno : 0;
}

int PosixFileSystem::Read(int fd, char* buf, size_t size, size_t* got) {
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  // The output is set only on success, so a failed call leaves the caller's value as it was.
  if (n < 0) return errno;
  *got = static_cast<size_t>(n);
  return 0;
}

int PosixFileSystem::Write(int fd, const char* data, size_t size, size_t* wrote) {
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  *wrote = static_cast<size_t>(n);
  return 0;
}

int PosixFileSystem::ReadAt(int fd, char* buf, size_t size, off_t offset, size_t* got) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  *got = static_cast<size_t>(n);
  return 0;
}

int PosixFileSystem::Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::RemoveDir(const std::string& path) {
  return ::rmdir(path.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::Sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int PosixFileSystem::TryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    // A held lock comes back at once as EWOULDBLOCK; only an interrupting signal leads to another
    // try.
    if (errno != EINTR) return errno;
  }
}

int PosixFileSystem::StartWriteback(int fd, off_t offset, off_t size) {
  return ::sync_file_range(fd, offset, size, SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
}

int PosixFileSystem::Close(int fd) {
  // EINTR is not retried on Linux: the descriptor is gone already.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::Remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int PosixFileSystem::Mkdir(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

int PosixFileSystem::Stat(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) == 0 ? 0 : errno;
}

int PosixFileSystem::Lstat(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) == 0 ? 0 : errno;
}

int PosixFileSystem::Fstat(int fd, struct stat* st) { return ::fstat(fd, st) == 0 ? 0 : errno; }

int PosixFileSystem::Fchown(int fd, uid_t uid, gid_t gid) {
  return ::fchown(fd, uid, gid) == 0 ? 0 : errno;
}

int PosixFileSystem::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int PosixFileSystem::ReadLink(const std::string& path, std::string* target) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    // readlink adds no terminator and cuts a long target silently, so a full buffer may hide a
    // cut: a target of exactly 256 bytes is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int PosixFileSystem::ListDir(const std::string& dir, std::vector<DirEntry>* entries) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return errno;
  entries->clear();
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so a
    // value left from earlier must be cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    // At the end this is 0, the success result. The value is taken before DirCloser runs, so
    // closedir cannot change it. After a failure the entries read so far stay in the vector.
    if (e == nullptr) return errno;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries->push_back({std::string(name), e->d_type});
  }
}

int PosixFileSystem::Getcwd(std::string* cwd) {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the path did not fit, so the buffer doubles, from 4096 to 8192 and on; other
    // errors are final.
    if (errno != ERANGE) return errno;
    buf.resize(buf.size() * 2);
  }
  // A successful getcwd wrote a terminator, so the search finds one and cuts off the unused rest.
  buf.resize(buf.find('\0'));
  *cwd = std::move(buf);
  return 0;
}

FileSystem& CurrentFileSystem() {
  // Pairs with the exchange in SetFileSystem: a thread that sees the new pointer also sees the
  // object fully set up.
  FileSystem* fs = g_current.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : Posix();
}

FileSystem* SetFileSystem(FileSystem* fs) {
  FileSystem* old = g_current.exchange(fs, std::memory_order_acq_rel);
  // Null is translated to the real file system's address, so the result can be passed back later
  // to restore what was in place.
  return old != nullptr ? old : &Posix();
}

}  // namespace common::util
