// SPDX-License-Identifier: Apache-2.0
// A file system that reads through to another one and keeps every change in
// memory: what would change the disk changes only a layer above it, so that
// code run over it does all it would do, sees the results as it would, and
// leaves the disk as it was.
//
// Each name is looked up in the lower file system the first time it is
// reached and then kept in the layer: a file's content is read from below
// until it is first opened for writing, when it is copied up whole; a
// directory's entries are listed from below once something in it changes
// or it is listed. Made files get the process's mask, its user and group, and
// numbers of a device of their own; what comes from below keeps its device
// and inode numbers, also after a rename. What it leaves out is what the
// memory file system leaves out (permission checks, other kinds of file,
// sync order); two names of one file below are two files here. Nothing is
// ever written, made or removed below; locks are always free, as in one
// process. Descriptors are numbered from kFirstFd, far above real ones.
//
// Written content is held in memory: a layer holds what a run writes.
#ifndef COMMON_UTIL_OVERLAY_FILE_SYSTEM_H_
#define COMMON_UTIL_OVERLAY_FILE_SYSTEM_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/file_system.h"

namespace common::util {

class OverlayFileSystem : public FileSystem {
 public:
  static constexpr int kFirstFd = 3 << 28;

  // Over `lower`, which must outlive it and is only read.
  explicit OverlayFileSystem(FileSystem& lower);
  ~OverlayFileSystem() override;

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

  // symlink(2), in the layer.
  int Symlink(const std::string& target, const std::string& path);
  // Descriptors opened and not yet closed.
  size_t open_files() const;

 private:
  struct Node;
  using NodePtr = std::shared_ptr<Node>;
  struct OpenFile {
    NodePtr node;
    int flags;
    size_t offset = 0;
    int lower_fd = -1;  // reading content that is still below
  };
  struct Place {
    NodePtr dir;
    std::string name;
    NodePtr node;
  };

  int Find(const std::string& path, bool follow, Place* place);
  // The entry `name` of `dir`, looked up below when it is not known yet.
  int Child(const NodePtr& dir, const std::string& name, NodePtr* node);
  // Makes every entry below `dir` known, so that its names are all in the
  // layer.
  int Load(const NodePtr& dir);
  // A node for what `path` names below (not followed), or an errno.
  int FromLower(const std::string& path, NodePtr* node);
  // The content of a file, below or in the layer, copied up.
  int CopyUp(Node& node);
  NodePtr NewNode(mode_t mode);
  int StatPath(const std::string& path, bool follow, struct stat* st);
  OpenFile* Opened(int fd);
  static void Fill(const Node& node, struct stat* st);
  static mode_t ProcessMask();

  FileSystem& lower_;
  mutable std::mutex mu_;
  NodePtr root_;
  ino_t next_ino_ = 1;
  int next_fd_ = kFirstFd;
  std::map<int, OpenFile> files_;
};

}  // namespace common::util

#endif  // COMMON_UTIL_OVERLAY_FILE_SYSTEM_H_
