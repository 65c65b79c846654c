// SPDX-License-Identifier: Apache-2.0
#include "common/testing/faulty_file_system.h"

#include <fcntl.h>

namespace common::test {

// Wraps another file system and makes one planned call fail. The ten counted kinds of call pass
// through Hit, which runs the hook, counts the call and answers with the planned errno or 0; on an
// errno the wrapper returns without reaching the base, except in Close, which closes the
// descriptor anyway. FailNth sets the plan, and one plan is held at a time. Counts and plan are
// plain members without a lock, so threads sharing an object must take turns.
std::string_view FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kCreate:
      return "create";
    case FileOp::kWrite:
      return "write";
    case FileOp::kReadAt:
      return "pread";
    case FileOp::kSync:
      return "fsync";
    case FileOp::kClose:
      return "close";
    case FileOp::kRename:
      return "rename";
    case FileOp::kLink:
      return "link";
    case FileOp::kRemove:
      return "remove";
    case FileOp::kMkdir:
      return "mkdir";
    case FileOp::kRemoveDir:
      return "rmdir";
    case FileOp::kCount:
      break;
  }
  return "?";
}

// A given base is not owned and must outlive this object.
FaultyFileSystem::FaultyFileSystem(util::FileSystem* base)
    : base_(base != nullptr ? base : &posix_) {}

// This and the other plain pass-throughs skip Hit, so they run no hook and shift no count.
int FaultyFileSystem::Read(int fd, char* buf, size_t size, size_t* got) {
  return base_->Read(fd, buf, size, got);
}
int FaultyFileSystem::StartWriteback(int fd, off_t offset, off_t size) {
  return base_->StartWriteback(fd, offset, size);
}
int FaultyFileSystem::Stat(const std::string& path, struct stat* st) {
  return base_->Stat(path, st);
}
int FaultyFileSystem::Lstat(const std::string& path, struct stat* st) {
  return base_->Lstat(path, st);
}
int FaultyFileSystem::Fstat(int fd, struct stat* st) { return base_->Fstat(fd, st); }
int FaultyFileSystem::Fchown(int fd, uid_t uid, gid_t gid) { return base_->Fchown(fd, uid, gid); }
int FaultyFileSystem::Fchmod(int fd, mode_t mode) { return base_->Fchmod(fd, mode); }
int FaultyFileSystem::ReadLink(const std::string& path, std::string* target) {
  return base_->ReadLink(path, target);
}
int FaultyFileSystem::TryLock(int fd) { return base_->TryLock(fd); }
int FaultyFileSystem::ListDir(const std::string& dir, std::vector<util::DirEntry>* entries) {
  return base_->ListDir(dir, entries);
}
int FaultyFileSystem::Getcwd(std::string* cwd) { return base_->Getcwd(cwd); }

// Counts from the calls already made: after 3 writes, nth = 2 plans the 5th write. The set of
// written descriptors is kept, so a write made before the plan still counts for
// fired_on_written().
void FaultyFileSystem::FailNth(FileOp op, int nth, int err) {
  op_ = op;
  nth_ = calls(op) + nth;
  err_ = err;
  fired_ = false;
  fired_on_written_ = false;
}

int FaultyFileSystem::Hit(FileOp op) {
  // Runs before the counts move and the plan is compared, so a hook that calls FailNth(op, 1, err)
  // fails this very call.
  if (hook_) hook_(op, total_ + 1);
  ++total_;
  const int n = ++calls_[Index(op)];
  // Equality makes the plan fire once; later calls have a higher count and go through.
  if (op != op_ || n != nth_) return 0;
  fired_ = true;
  return err_;
}

// With O_CREAT the call counts as a create even if the file exists; other opens are not counted.
int FaultyFileSystem::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  if ((flags & O_CREAT) != 0) {
    if (const int err = Hit(FileOp::kCreate); err != 0) return err;
  }
  return base_->Open(path, flags, mode, fd);
}

int FaultyFileSystem::Write(int fd, const char* data, size_t size, size_t* wrote) {
  if (const int err = Hit(FileOp::kWrite); err != 0) return err;
  // Reached when no fault was planned here, and before the base answers, so a write that the base
  // refuses still marks the descriptor.
  written_.insert(fd);
  return base_->Write(fd, data, size, wrote);
}

int FaultyFileSystem::ReadAt(int fd, char* buf, size_t size, off_t offset, size_t* got) {
  if (const int err = Hit(FileOp::kReadAt); err != 0) return err;
  return base_->ReadAt(fd, buf, size, offset, got);
}

int FaultyFileSystem::Link(const std::string& from, const std::string& to) {
  if (const int err = Hit(FileOp::kLink); err != 0) return err;
  return base_->Link(from, to);
}

int FaultyFileSystem::RemoveDir(const std::string& path) {
  if (const int err = Hit(FileOp::kRemoveDir); err != 0) return err;
  return base_->RemoveDir(path);
}

// A planned failure never reaches the base, so nothing is made durable there.
int FaultyFileSystem::Sync(int fd) {
  if (const int err = Hit(FileOp::kSync); err != 0) return err;
  return base_->Sync(fd);
}

int FaultyFileSystem::Close(int fd) {
  // A failed close still releases the descriptor, as on Linux.
  const int err = Hit(FileOp::kClose);
  // Must come before the erase below, which forgets whether the descriptor was written to.
  if (err != 0) fired_on_written_ = written_.contains(fd);
  // Descriptor numbers are reused by the kernel; a stale entry would mark the next file as
  // written.
  written_.erase(fd);
  const int real = base_->Close(fd);
  // The planned error wins over the result of the real close.
  return err != 0 ? err : real;
}

int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (const int err = Hit(FileOp::kRename); err != 0) return err;
  return base_->Rename(from, to);
}

int FaultyFileSystem::Remove(const std::string& path) {
  if (const int err = Hit(FileOp::kRemove); err != 0) return err;
  return base_->Remove(path);
}

int FaultyFileSystem::Mkdir(const std::string& path, mode_t mode) {
  if (const int err = Hit(FileOp::kMkdir); err != 0) return err;
  return base_->Mkdir(path, mode);
}

}  // namespace common::test
