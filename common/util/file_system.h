// SPDX-License-Identifier: Apache-2.0
// The narrow interface through which the tools reach the disk.
//
// Every call mirrors one system call and returns 0 or the errno it failed
// with; turning that errno into an error value is file.h's job alone. Tests
// swap in an implementation that fails chosen calls (faulty_file_system.h).
#ifndef COMMON_UTIL_FILE_SYSTEM_H_
#define COMMON_UTIL_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace common::util {

struct DirEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2); `mode` counts only with O_CREAT.
  virtual int Open(const std::string& path, int flags, mode_t mode, int* fd) = 0;
  // One read(2) or write(2); EINTR is retried.
  virtual int Read(int fd, char* buf, size_t size, size_t* got) = 0;
  virtual int Write(int fd, const char* data, size_t size, size_t* wrote) = 0;
  // pread(2): one read at `offset`, the file position untouched.
  virtual int ReadAt(int fd, char* buf, size_t size, off_t offset, size_t* got) = 0;
  virtual int Sync(int fd) = 0;
  // sync_file_range(2) with SYNC_FILE_RANGE_WRITE: starts writing the dirty
  // pages of [offset, offset + size) (size 0: to the end) without waiting
  // for them. A hint only: Sync alone makes data durable.
  virtual int StartWriteback(int fd, off_t offset, off_t size) = 0;
  // The descriptor is released whatever the result.
  virtual int Close(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // link(2): a second name for the file `from` names (a link itself, not
  // its target).
  virtual int Link(const std::string& from, const std::string& to) = 0;
  // unlink(2): never a directory.
  virtual int Remove(const std::string& path) = 0;
  virtual int Mkdir(const std::string& path, mode_t mode) = 0;
  // rmdir(2): an empty directory.
  virtual int RemoveDir(const std::string& path) = 0;
  virtual int Stat(const std::string& path, struct stat* st) = 0;
  virtual int Lstat(const std::string& path, struct stat* st) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int Fchown(int fd, uid_t uid, gid_t gid) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int ReadLink(const std::string& path, std::string* target) = 0;
  // flock(2) with LOCK_EX | LOCK_NB: EWOULDBLOCK while another open file
  // description holds the lock.
  virtual int TryLock(int fd) = 0;
  // The names in `dir` without "." and "..", in the order the system gives.
  virtual int ListDir(const std::string& dir, std::vector<DirEntry>* entries) = 0;
  virtual int Getcwd(std::string* cwd) = 0;
};

// The real thing.
class PosixFileSystem : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode, int* fd) override;
  int Read(int fd, char* buf, size_t size, size_t* got) override;
  int Write(int fd, const char* data, size_t size, size_t* wrote) override;
  int ReadAt(int fd, char* buf, size_t size, off_t offset, size_t* got) override;
  int Sync(int fd) override;
  int StartWriteback(int fd, off_t offset, off_t size) override;
  int Close(int fd) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int Remove(const std::string& path) override;
  int Mkdir(const std::string& path, mode_t mode) override;
  int RemoveDir(const std::string& path) override;
  int Stat(const std::string& path, struct stat* st) override;
  int Lstat(const std::string& path, struct stat* st) override;
  int Fstat(int fd, struct stat* st) override;
  int Fchown(int fd, uid_t uid, gid_t gid) override;
  int Fchmod(int fd, mode_t mode) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int TryLock(int fd) override;
  int ListDir(const std::string& dir, std::vector<DirEntry>* entries) override;
  int Getcwd(std::string* cwd) override;
};

// The file system every file function uses: a PosixFileSystem unless a test
// has put another in place.
FileSystem& CurrentFileSystem();

// Puts `fs` in place (nullptr: back to the real one) and returns the previous
// one. For tests, while no other thread touches files.
FileSystem* SetFileSystem(FileSystem* fs);

}  // namespace common::util

#endif  // COMMON_UTIL_FILE_SYSTEM_H_
