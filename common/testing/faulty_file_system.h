// SPDX-License-Identifier: Apache-2.0
// A file system for tests that fails the Nth call of a chosen kind with a
// chosen errno, counts the calls of each kind, and can run a hook before
// each counted call (to raise a signal there, say).
#ifndef COMMON_UTIL_FAULTY_FILE_SYSTEM_H_
#define COMMON_UTIL_FAULTY_FILE_SYSTEM_H_

#include <array>
#include <functional>
#include <set>
#include <string_view>

#include "common/util/file_system.h"

namespace common::test {

// The kinds of call a fault can hit. kCreate is an open that may create;
// kReadAt a positioned read (how archives are read).
enum class FileOp {
  kCreate,
  kWrite,
  kReadAt,
  kSync,
  kClose,
  kRename,
  kLink,
  kRemove,
  kMkdir,
  kRemoveDir,
  kCount
};

std::string_view FileOpName(FileOp op);

// Wraps another file system (the real one unless given): the calls it does
// not fail go through to it.
class FaultyFileSystem : public util::FileSystem {
 public:
  explicit FaultyFileSystem(util::FileSystem* base = nullptr);

  // Fails the `nth` (from 1) call of `op` from now on with `err`; the calls
  // before and after it go through.
  void FailNth(FileOp op, int nth, int err);
  // Calls of `op` so far.
  int calls(FileOp op) const { return calls_[Index(op)]; }
  // Whether the planned fault has happened.
  bool fired() const { return fired_; }
  // Whether the planned fault failed the close of a descriptor written to.
  bool fired_on_written() const { return fired_on_written_; }
  // Calls of every kind so far.
  int total() const { return total_; }
  // Runs `hook` with the kind and the number (from 1, over all kinds) of
  // each call before it is made.
  void SetHook(std::function<void(FileOp, int)> hook) { hook_ = std::move(hook); }

  int Open(const std::string& path, int flags, mode_t mode, int* fd) override;
  int Write(int fd, const char* data, size_t size, size_t* wrote) override;
  int ReadAt(int fd, char* buf, size_t size, off_t offset, size_t* got) override;
  int Sync(int fd) override;
  int Close(int fd) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Link(const std::string& from, const std::string& to) override;
  int Remove(const std::string& path) override;
  int Mkdir(const std::string& path, mode_t mode) override;
  int RemoveDir(const std::string& path) override;
  // The calls that never fail, passed through.
  int Read(int fd, char* buf, size_t size, size_t* got) override;
  int StartWriteback(int fd, off_t offset, off_t size) override;
  int Stat(const std::string& path, struct stat* st) override;
  int Lstat(const std::string& path, struct stat* st) override;
  int Fstat(int fd, struct stat* st) override;
  int Fchown(int fd, uid_t uid, gid_t gid) override;
  int Fchmod(int fd, mode_t mode) override;
  int ReadLink(const std::string& path, std::string* target) override;
  int TryLock(int fd) override;
  int ListDir(const std::string& dir, std::vector<util::DirEntry>* entries) override;
  int Getcwd(std::string* cwd) override;

 private:
  static size_t Index(FileOp op) { return static_cast<size_t>(op); }
  // Counts a call of `op`; returns the errno to fail it with, or 0.
  int Hit(FileOp op);

  std::array<int, static_cast<size_t>(FileOp::kCount)> calls_{};
  FileOp op_ = FileOp::kCount;
  int nth_ = 0;
  int err_ = 0;
  bool fired_ = false;
  bool fired_on_written_ = false;
  std::set<int> written_;  // open descriptors written to
  int total_ = 0;
  std::function<void(FileOp, int)> hook_;
  util::PosixFileSystem posix_;
  util::FileSystem* base_;
};

// Puts a file system in place for the life of the object.
class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(util::FileSystem* fs) : old_(util::SetFileSystem(fs)) {}
  ~ScopedFileSystem() { util::SetFileSystem(old_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  util::FileSystem* old_;
};

}  // namespace common::test

#endif  // COMMON_UTIL_FAULTY_FILE_SYSTEM_H_
