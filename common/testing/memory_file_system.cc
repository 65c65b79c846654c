// SPDX-License-Identifier: Apache-2.0
#include "common/testing/memory_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

namespace common::test {

// Keeps a whole file system in memory as a tree of shared nodes, in which a directory maps names
// to nodes. Public calls lock, let Find turn a path into a place (directory, name, node), and
// answer with 0 or an errno; the private helpers expect the lock to be held. Names change through
// Put and Move, which log each change while recording. Descriptors hold their node, so a removed
// file stays usable while open. AfterPowerCut builds a second tree from the recorded names and the
// content last synced.
struct MemoryFileSystem::Node {
  mode_t mode;  // kind and permission bits
  ino_t ino;
  uid_t uid;
  gid_t gid;
  std::string data;                      // a file's content, a link's target
  std::map<std::string, NodePtr> names;  // a directory's entries
  nlink_t links = 1;                     // names of a file (Link adds one)
  std::string synced;                    // a file's content as of its last Sync (recording)
};

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's ELOOP limit

// Empty parts are dropped: "/a//b/" gives a and b, and "/" gives nothing.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

// The access mode is a small number, not a set of bits, so it is masked and compared; O_RDWR
// passes both tests.
bool Writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }
bool Readable(int flags) { return (flags & O_ACCMODE) != O_WRONLY; }

}  // namespace

MemoryFileSystem::MemoryFileSystem() { Clear(); }

void MemoryFileSystem::Clear() {
  std::lock_guard lock(mu_);
  root_ = NewNode(S_IFDIR | 0755);
  cwd_ = "/";
  // The inode and descriptor counters run on, so numbers handed out before do not come back.
  files_.clear();
}

size_t MemoryFileSystem::open_files() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

// The link count starts at 1 for the name that the caller is about to enter.
MemoryFileSystem::NodePtr MemoryFileSystem::NewNode(mode_t mode) {
  return std::make_shared<Node>(Node{mode, next_ino_++, ::geteuid(), ::getegid(), {}, {}, 1, {}});
}

// Walks the path name by name. Success with a null node means that the last name is missing while
// its directory exists: `dir` and `name` then say where to create it. A null `dir` means "/", "."
// or "..", which have no entry to change. A name missing earlier on the way is ENOENT.
int MemoryFileSystem::Find(const std::string& path, bool follow, Place* place) const {
  if (path.empty()) return ENOENT;
  // A trailing slash asks for a directory, through a link at the end too.
  const bool want_dir = path.size() > 1 && path.back() == '/';
  follow = follow || want_dir;
  std::vector<std::string> todo = Split(path.starts_with('/') ? path : cwd_ + "/" + path);
  // A stack lets a link's target go on top of the names still to be walked.
  std::reverse(todo.begin(), todo.end());  // the next name at the back
  std::vector<NodePtr> dirs = {root_};     // the way down, for ".."
  int links = 0;
  *place = Place{nullptr, "", root_};
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    const NodePtr& dir = dirs.back();
    // Nodes are pushed without a check of their kind; a file in the middle, as in "f/x", is caught
    // here when x is looked up.
    if (!S_ISDIR(dir->mode)) return ENOTDIR;
    if (name == ".") {
      *place = Place{nullptr, name, dir};
      continue;
    }
    if (name == "..") {
      // ".." in the root stays in the root.
      if (dirs.size() > 1) dirs.pop_back();
      *place = Place{nullptr, name, dirs.back()};
      continue;
    }
    const auto it = dir->names.find(name);
    if (it == dir->names.end()) {
      if (!last) return ENOENT;
      *place = Place{dir, name, nullptr};
      return 0;
    }
    const NodePtr& node = it->second;
    // A link on the way is always followed, one at the end if the caller asks.
    if (S_ISLNK(node->mode) && (!last || follow)) {
      if (++links > kMaxLinks) return ELOOP;
      // Go on from the link's target: from "/" or from the directory here.
      std::vector<std::string> target = Split(node->data);
      // A relative target goes on from the directory holding the link, which is still on top of
      // `dirs`.
      if (node->data.starts_with('/')) dirs.resize(1);
      // Pushed in reverse: for "l/x" with l -> "c/d" the stack becomes x, d, c, so c is walked
      // next, then d, then x.
      for (auto t = target.rbegin(); t != target.rend(); ++t) todo.push_back(*t);
      // A link to "/" adds no names, so the place must be set here in case the walk ends.
      if (target.empty()) *place = Place{nullptr, "", dirs.back()};
      continue;
    }
    *place = Place{dir, name, node};
    // Last, because growing `dirs` may move its elements and leave the reference `dir` dangling.
    if (!last) dirs.push_back(node);
  }
  // A missing name is left to the caller: Mkdir accepts "new/" while Open refuses to create it.
  if (want_dir && place->node != nullptr && !S_ISDIR(place->node->mode)) return ENOTDIR;
  return 0;
}

// The pointer leads into the map, so use it under the lock and not after the entry is erased.
MemoryFileSystem::OpenFile* MemoryFileSystem::Opened(int fd) {
  const auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

// Directories report a fixed size and link count, whatever they hold.
void MemoryFileSystem::Fill(const Node& node, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_dev = 1;
  st->st_ino = node.ino;
  st->st_mode = node.mode;
  st->st_nlink = S_ISDIR(node.mode) ? 2 : node.links;
  st->st_uid = node.uid;
  st->st_gid = node.gid;
  st->st_size = static_cast<off_t>(S_ISDIR(node.mode) ? 4096 : node.data.size());
  st->st_blksize = 4096;
  // Rounded up to whole 512-byte blocks: 513 bytes take 2, an empty file takes 0.
  st->st_blocks = (st->st_size + 511) / 512;
}

int MemoryFileSystem::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  std::lock_guard lock(mu_);
  const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
  Place p;
  // An exclusive create must not follow a link at the end: even a dangling one is an existing name
  // and gives EEXIST below.
  if (const int err = Find(path, !exclusive && !(flags & O_NOFOLLOW), &p); err != 0) return err;
  NodePtr node = p.node;
  if (node == nullptr) {
    if (!(flags & O_CREAT)) return ENOENT;
    if (path.back() == '/') return EISDIR;
    // Mode 0666 under umask 022 gives 0644. The bits are stored and reported, but no call here
    // checks them.
    node = NewNode(S_IFREG | (mode & 07777 & ~umask_));
    Put(p.dir, p.name, node);
  } else {
    if (exclusive) return EEXIST;
    if (S_ISLNK(node->mode)) return ELOOP;  // O_NOFOLLOW
    if (S_ISDIR(node->mode) && (Writable(flags) || (flags & O_CREAT))) return EISDIR;
    if (!S_ISDIR(node->mode) && (flags & O_DIRECTORY)) return ENOTDIR;
    // Empties the content in place, so other descriptors and hard links see it; the content last
    // synced stays as it was.
    if ((flags & O_TRUNC) && Writable(flags)) node->data.clear();
  }
  *fd = next_fd_++;
  files_[*fd] = OpenFile{std::move(node), flags};
  return 0;
}

int MemoryFileSystem::Read(int fd, char* buf, size_t size, size_t* got) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr || !Readable(f->flags)) return EBADF;
  if (S_ISDIR(f->node->mode)) return EISDIR;
  const std::string& data = f->node->data;
  // With 10 bytes and the offset at 8, a request for 4 gives 2; the next gives 0, the end of the
  // file.
  const size_t n = f->offset < data.size() ? std::min(size, data.size() - f->offset) : 0;
  std::memcpy(buf, data.data() + f->offset, n);
  f->offset += n;
  *got = n;
  return 0;
}

int MemoryFileSystem::Write(int fd, const char* data, size_t size, size_t* wrote) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr || !Writable(f->flags)) return EBADF;
  std::string& content = f->node->data;
  // Done at each write, so two appending descriptors don't overwrite each other.
  if (f->flags & O_APPEND) f->offset = content.size();
  // The offset can lie past the end after another open truncated the file: 3 bytes at offset 5 of
  // an empty file make 8, the first five of them zero.
  if (content.size() < f->offset + size) content.resize(f->offset + size, '\0');
  content.replace(f->offset, size, data, size);
  f->offset += size;
  *wrote = size;
  return 0;
}

// Leaves the descriptor's own offset alone, so it can be mixed with Read.
int MemoryFileSystem::ReadAt(int fd, char* buf, size_t size, off_t offset, size_t* got) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr || !Readable(f->flags)) return EBADF;
  if (S_ISDIR(f->node->mode)) return EISDIR;
  // Tested before the cast, which would turn a negative offset into a huge one and report end of
  // file.
  if (offset < 0) return EINVAL;
  const std::string& data = f->node->data;
  const size_t at = static_cast<size_t>(offset);
  const size_t n = at < data.size() ? std::min(size, data.size() - at) : 0;
  std::memcpy(buf, data.data() + at, n);
  *got = n;
  return 0;
}

int MemoryFileSystem::Sync(int fd) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr) return EBADF;
  if (!S_ISDIR(f->node->mode)) {
    // Saves the content but not the file's name: for that the directory must be synced.
    f->node->synced = f->node->data;
  } else {
    for (DirOp& op : ops_) {
      // A move lists two directories, and syncing either one makes it durable.
      if (op.dir == f->node || op.from == f->node) op.durable = true;
    }
  }
  return 0;
}

int MemoryFileSystem::TryLock(int fd) {
  // One process: a lock is always free.
  std::lock_guard lock(mu_);
  return Opened(fd) == nullptr ? EBADF : 0;
}

// Checks its arguments and makes nothing durable; content counts as on disk after a Sync.
int MemoryFileSystem::StartWriteback(int fd, off_t offset, off_t size) {
  std::lock_guard lock(mu_);
  if (offset < 0 || size < 0) return EINVAL;
  return Opened(fd) == nullptr ? EBADF : 0;
}

int MemoryFileSystem::Close(int fd) {
  std::lock_guard lock(mu_);
  return files_.erase(fd) == 0 ? EBADF : 0;
}

int MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  Place src, dst;
  if (const int err = Find(from, false, &src); err != 0) return err;
  if (src.node == nullptr) return ENOENT;
  if (const int err = Find(to, false, &dst); err != 0) return err;
  if (src.dir == nullptr || dst.dir == nullptr) return EBUSY;  // "/", "." or ".."
  // Both names already lead to the same file, so the call succeeds and both stay, as POSIX has it.
  if (dst.node == src.node) return 0;
  if (dst.node != nullptr) {
    const bool src_dir = S_ISDIR(src.node->mode);
    if (S_ISDIR(dst.node->mode)) {
      if (!src_dir) return EISDIR;
      if (!dst.node->names.empty()) return ENOTEMPTY;
    } else if (src_dir) {
      return ENOTDIR;
    }
  }
  // The replaced file loses a name, which an Fstat on a descriptor still open on it will show.
  if (dst.node != nullptr && !S_ISDIR(dst.node->mode)) --dst.node->links;
  Move(src.dir, src.name, dst.dir, dst.name, src.node);
  return 0;
}

int MemoryFileSystem::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  // Also catches "/", "." and "..", so `p.dir` is set when the entry is removed.
  if (S_ISDIR(p.node->mode)) return EISDIR;
  --p.node->links;
  Put(p.dir, p.name, nullptr);
  return 0;
}

int MemoryFileSystem::Link(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  Place src, dst;
  if (const int err = Find(from, false, &src); err != 0) return err;
  if (src.node == nullptr) return ENOENT;
  // Since directories can't get a second name, each has a single parent.
  if (S_ISDIR(src.node->mode)) return EPERM;
  if (const int err = Find(to, false, &dst); err != 0) return err;
  // A link at `to` is not followed, so even a dangling one counts as taken.
  if (dst.dir == nullptr || dst.node != nullptr) return EEXIST;
  ++src.node->links;
  Put(dst.dir, dst.name, src.node);
  return 0;
}

int MemoryFileSystem::RemoveDir(const std::string& path) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  if (!S_ISDIR(p.node->mode)) return ENOTDIR;
  if (p.dir == nullptr) return EBUSY;  // "/", "." or ".."
  if (!p.node->names.empty()) return ENOTEMPTY;
  Put(p.dir, p.name, nullptr);
  return 0;
}

int MemoryFileSystem::Mkdir(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  // "/", "." and ".." always have a node and end here, so `p.dir` is set below.
  if (p.node != nullptr) return EEXIST;
  Put(p.dir, p.name, NewNode(S_IFDIR | (mode & 07777 & ~umask_)));
  return 0;
}

int MemoryFileSystem::StatPath(const std::string& path, bool follow, struct stat* st) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, follow, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  Fill(*p.node, st);
  return 0;
}

int MemoryFileSystem::Stat(const std::string& path, struct stat* st) {
  return StatPath(path, true, st);
}

int MemoryFileSystem::Lstat(const std::string& path, struct stat* st) {
  return StatPath(path, false, st);
}

int MemoryFileSystem::Fstat(int fd, struct stat* st) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr) return EBADF;
  Fill(*f->node, st);
  return 0;
}

int MemoryFileSystem::Fchown(int fd, uid_t uid, gid_t gid) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr) return EBADF;
  // An id of -1 means leave it unchanged, as for fchown.
  if (uid != static_cast<uid_t>(-1)) f->node->uid = uid;
  if (gid != static_cast<gid_t>(-1)) f->node->gid = gid;
  return 0;
}

int MemoryFileSystem::Fchmod(int fd, mode_t mode) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr) return EBADF;
  // Keeps the kind of the node; the umask plays no part, unlike on creation.
  f->node->mode = (f->node->mode & S_IFMT) | (mode & 07777);
  return 0;
}

int MemoryFileSystem::ReadLink(const std::string& path, std::string* target) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  if (!S_ISLNK(p.node->mode)) return EINVAL;
  *target = p.node->data;
  return 0;
}

int MemoryFileSystem::ListDir(const std::string& dir, std::vector<util::DirEntry>* entries) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(dir, true, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  if (!S_ISDIR(p.node->mode)) return ENOTDIR;
  // Reached after every check, so a failed call leaves the caller's list as it was. Names come
  // sorted from the map, without "." and "..".
  entries->clear();
  for (const auto& [name, node] : p.node->names) {
    const unsigned char type = S_ISDIR(node->mode) ? DT_DIR : S_ISLNK(node->mode) ? DT_LNK : DT_REG;
    entries->push_back({name, type});
  }
  return 0;
}

int MemoryFileSystem::Getcwd(std::string* cwd) {
  std::lock_guard lock(mu_);
  *cwd = cwd_;
  return 0;
}

int MemoryFileSystem::Symlink(const std::string& target, const std::string& path) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node != nullptr) return EEXIST;
  // The target is otherwise taken as it stands: it may name something that doesn't exist.
  if (target.empty()) return ENOENT;
  NodePtr link = NewNode(S_IFLNK | 0777);
  link->data = target;
  Put(p.dir, p.name, std::move(link));
  return 0;
}

int MemoryFileSystem::Chdir(const std::string& dir) {
  std::lock_guard lock(mu_);
  Place p;
  // Checks the directory before `cwd_` is touched, so a refused change keeps the old one.
  if (const int err = Find(dir, true, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  if (!S_ISDIR(p.node->mode)) return ENOTDIR;
  // Kept as the absolute path walked, "." and ".." worked out; a link on
  // the way stays a name in it, as the shell's logical working directory.
  std::vector<std::string> kept;
  // From "/a", "../b/./c" splits into a, .., b, ., c and ends as "/b/c".
  for (std::string& part : Split(dir.starts_with('/') ? dir : cwd_ + "/" + dir)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  cwd_.clear();
  for (const std::string& part : kept) cwd_ += "/" + part;
  if (cwd_.empty()) cwd_ = "/";
  return 0;
}

mode_t MemoryFileSystem::Umask(mode_t mask) {
  std::lock_guard lock(mu_);
  return std::exchange(umask_, mask & 0777);
}

}  // namespace common::test

namespace common::test {

// A null node removes the name. Link counts are left to the callers, which know whether a file
// gained or lost a name.
void MemoryFileSystem::Put(const NodePtr& dir, const std::string& name, NodePtr node) {
  // Logged first, because `node` is moved from below.
  if (recording_) ops_.push_back({dir, name, node, nullptr, "", false});
  if (node == nullptr) {
    dir->names.erase(name);
  } else {
    dir->names[name] = std::move(node);
  }
}

void MemoryFileSystem::Move(const NodePtr& from, const std::string& from_name, const NodePtr& dir,
                            const std::string& name, const NodePtr& node) {
  // One entry covers both names, so a power cut keeps the rename whole or drops it whole.
  if (recording_) ops_.push_back({dir, name, node, from, from_name, false});
  from->names.erase(from_name);
  dir->names[name] = node;
}

void MemoryFileSystem::StartRecording() {
  std::lock_guard lock(mu_);
  recording_ = true;
  ops_.clear();
  base_.clear();
  // What is there now counts as on disk.
  const std::function<void(const NodePtr&)> keep = [&](const NodePtr& node) {
    if (!S_ISDIR(node->mode)) {
      node->synced = node->data;
      return;
    }
    // Stores a copy of the directory's names as the starting point that AfterPowerCut replays
    // from; a directory already seen is not walked again.
    if (!base_.emplace(node.get(), node->names).second) return;
    for (const auto& [name, child] : node->names) keep(child);
  };
  keep(root_);
  // The saved names and this root hold their nodes, so one removed later lives on and the
  // addresses used as keys stay unique.
  base_root_ = root_;
}

// The largest useful `kept` for AfterPowerCut: a test can try every cut from 0 up to this number.
size_t MemoryFileSystem::UnsyncedOps() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(ops_.begin(), ops_.end(), [](const DirOp& op) { return !op.durable; }));
}

// Needs StartRecording first, since copying begins at the root saved there. This file system is
// left unchanged.
std::unique_ptr<MemoryFileSystem> MemoryFileSystem::AfterPowerCut(size_t kept) const {
  std::lock_guard lock(mu_);
  // The names of every directory as the disk holds them: as they were when
  // the recording started, then every operation a sync made durable and the
  // first `kept` of the others, in their order.
  std::map<const Node*, std::map<std::string, NodePtr>> names;
  for (const auto& [dir, entries] : base_) names[dir] = entries;
  size_t unsynced = 0;
  for (const DirOp& op : ops_) {
    // A durable change doesn't use up `kept`: with one durable and then two unsynced changes and
    // kept = 1, the first two apply and the third is skipped.
    if (!op.durable && unsynced++ >= kept) continue;
    if (op.from != nullptr) {
      auto& from = names[op.from.get()];
      // The old name may be missing or lead to another node when an earlier change was dropped, so
      // it is erased only if it still leads to this one.
      if (auto it = from.find(op.from_name); it != from.end() && it->second == op.node) {
        from.erase(it);
      }
    }
    if (op.node == nullptr) {
      names[op.dir.get()].erase(op.name);
    } else {
      names[op.dir.get()][op.name] = op.node;
    }
  }
  auto out = std::make_unique<MemoryFileSystem>();
  std::map<const Node*, NodePtr> copies;
  const std::function<NodePtr(const NodePtr&)> copy = [&](const NodePtr& node) -> NodePtr {
    // A file met under a second name is the same copy with one more link, so counts follow the
    // names that survived.
    if (auto it = copies.find(node.get()); it != copies.end()) {
      ++it->second->links;
      return it->second;
    }
    auto c =
        std::make_shared<Node>(Node{node->mode, node->ino, node->uid, node->gid, {}, {}, 1, {}});
    copies.emplace(node.get(), c);
    if (S_ISLNK(node->mode)) c->data = node->data;
    // Content written after the last Sync is lost; a file created during the recording and never
    // synced comes back empty.
    if (S_ISREG(node->mode)) c->data = node->synced;
    c->synced = c->data;
    if (S_ISDIR(node->mode)) {
      // Looking up a directory without saved names adds an empty entry, so it comes back empty.
      // Entries added deeper down don't disturb this loop, as a std::map keeps its references
      // valid.
      for (const auto& [name, child] : names[node.get()]) c->names[name] = copy(child);
    }
    return c;
  };
  out->root_ = copy(base_root_);
  // Carried over so that new files don't repeat the inode number of a copied one. Open descriptors
  // are not carried over.
  out->next_ino_ = next_ino_;
  out->cwd_ = cwd_;
  out->umask_ = umask_;
  return out;
}

}  // namespace common::test
