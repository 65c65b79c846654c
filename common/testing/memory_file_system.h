// SPDX-License-Identifier: Apache-2.0
// A file system in memory for tests and fuzz targets: files, directories and
// symbolic links below "/", behind the same seam as the real one, so that
// code under test runs unchanged and no disk is touched.
//
// Calls give the errno the kernel gives for the common cases (ENOENT,
// ENOTDIR, EISDIR, EEXIST, ENOTEMPTY, ELOOP, EBADF, EINVAL). What it leaves
// out: permission checks (everything is allowed, as for root), other kinds
// of file, renaming a directory below itself, and sync order (a sync does
// nothing; a disk is the point of tests about that). Descriptors are numbered from kFirstFd, far
// above real ones, so a stray real call on one fails with EBADF.
//
// A new call of the seam is one more method here: find the node (Find) or
// the open file (Opened), then act on it.
#ifndef COMMON_TESTING_MEMORY_FILE_SYSTEM_H_
#define COMMON_TESTING_MEMORY_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/file_system.h"

namespace common::test {

class MemoryFileSystem : public util::FileSystem {
 public:
  static constexpr int kFirstFd = 1 << 28;

  // An empty root directory, "/" the working directory, umask 022.
  MemoryFileSystem();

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
  int ListDir(const std::string& dir, std::vector<util::DirEntry>* entries) override;
  int Getcwd(std::string* cwd) override;

  // Set-up for tests, outside the seam; each returns 0 or an errno.
  // symlink(2).
  int Symlink(const std::string& target, const std::string& path);
  // chdir(2): relative paths are taken from `dir` on.
  int Chdir(const std::string& dir);
  // The mask that Open and Mkdir apply to new files; returns the old one.
  mode_t Umask(mode_t mask);
  // Removes everything below "/" and forgets the open descriptors.
  void Clear();
  // Descriptors opened and not yet closed: 0 when nothing leaked.
  size_t open_files() const;

  // Power cuts, for tests of durability. From StartRecording on, the file
  // system remembers what a power cut would keep: a file's data as of its
  // last Sync, a directory's entries as of its last Sync, and of the
  // directory operations since then any number of the first ones, in their
  // order (as a journaling file system keeps them). What is there when the
  // recording starts counts as on disk.
  void StartRecording();
  // Directory operations since StartRecording that no sync made durable.
  size_t UnsyncedOps() const;
  // A new file system holding what a power cut now would leave, with the
  // first `kept` of the unsynced directory operations.
  std::unique_ptr<MemoryFileSystem> AfterPowerCut(size_t kept) const;

 private:
  struct Node;
  using NodePtr = std::shared_ptr<Node>;
  // A change to the names of directories, as a power cut may keep it or
  // not: `node` put at `name` in `dir`, or (node null) `name` taken from
  // `dir`; with `from`, moved there from `from_name` in `from` (a rename,
  // kept or lost whole).
  struct DirOp {
    NodePtr dir;
    std::string name;
    NodePtr node;
    NodePtr from;
    std::string from_name;
    bool durable = false;  // a directory it changed was synced since
  };
  struct OpenFile {
    NodePtr node;
    int flags;
    size_t offset = 0;
  };
  // Where a path leads: the directory that holds its last name, and the node
  // there (null when nothing has that name yet).
  struct Place {
    NodePtr dir;
    std::string name;
    NodePtr node;
  };

  // Walks `path` from "/" or the working directory, following symbolic
  // links on the way and, with `follow`, at the end. 0, or the errno of a
  // name on the way (the last name may be missing: node is null then).
  int Find(const std::string& path, bool follow, Place* place) const;
  int StatPath(const std::string& path, bool follow, struct stat* st);
  // The open file behind `fd`, or null.
  OpenFile* Opened(int fd);
  NodePtr NewNode(mode_t mode);
  static void Fill(const Node& node, struct stat* st);
  // Every change of a directory's names goes through these, for the
  // recording: `node` (null: none) at `name` in `dir`; a rename.
  void Put(const NodePtr& dir, const std::string& name, NodePtr node);
  void Move(const NodePtr& from, const std::string& from_name, const NodePtr& dir,
            const std::string& name, const NodePtr& node);

  mutable std::mutex mu_;
  NodePtr root_;
  std::string cwd_ = "/";
  mode_t umask_ = 022;
  ino_t next_ino_ = 1;
  int next_fd_ = kFirstFd;
  std::map<int, OpenFile> files_;
  bool recording_ = false;
  NodePtr base_root_;
  std::map<const Node*, std::map<std::string, NodePtr>> base_;  // names at the start
  std::vector<DirOp> ops_;
};

}  // namespace common::test

#endif  // COMMON_TESTING_MEMORY_FILE_SYSTEM_H_
