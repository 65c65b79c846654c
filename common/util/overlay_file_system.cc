// SPDX-License-Identifier: Apache-2.0
#include "common/util/overlay_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace common::util {

// Keeps changes in memory over a lower file system that is only read. Paths are walked by Find
// through a tree of shared nodes, which Child brings up from below one name at a time and Load a
// whole directory at a time; calls then read or change the nodes under mu_. File content stays
// below until an open for writing copies it up or truncates it. A removed name leaves no marker:
// its directory is loaded first, and a loaded directory no longer asks below. Open files share
// ownership of their node, so they outlive its names.
struct OverlayFileSystem::Node {
  struct stat st {};    // kind, bits, owner, device and inode; below: as lstat gave them
  std::string lower;    // where the content or entries are below; empty: nowhere
  bool copied = false;  // a file's content is `data` (else it is below)
  std::string data;     // a file's content once copied up; a link's target
  std::map<std::string, NodePtr> names;  // a directory's entries known so far
  bool loaded = false;                   // every entry is in `names`
};

namespace {

// The device of what is made in the layer: no real one has this number.
constexpr dev_t kLayerDev = static_cast<dev_t>(-2);
// The 41st link met in one walk gives ELOOP, which ends a link that leads to itself.
constexpr int kMaxLinks = 40;

// Empty parts vanish: "//a/b/" gives "a" and "b", and "/" gives nothing. Whether a path was
// absolute or ended in a slash is lost here, so Find tests for both itself.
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

// The access mode is a small number, not a set of bits: O_RDONLY is 0 on Linux and cannot be
// tested with a plain "&". O_RDWR passes both this test and the next.
bool Writable(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }
bool Readable(int flags) { return (flags & O_ACCMODE) != O_WRONLY; }

std::string Below(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

OverlayFileSystem::OverlayFileSystem(FileSystem& lower) : lower_(lower) {
  // When the root below cannot be read, the layer starts from an empty root of its own.
  if (FromLower("/", &root_) != 0) {
    root_ = NewNode(S_IFDIR | 0755);
    root_->loaded = true;
  }
}

OverlayFileSystem::~OverlayFileSystem() {
  for (auto& [fd, f] : files_) {
    if (f.lower_fd >= 0) (void)lower_.Close(f.lower_fd);
  }
}

size_t OverlayFileSystem::open_files() const {
  std::lock_guard lock(mu_);
  return files_.size();
}

// The second call puts back what the first replaced. Callers clear these bits from a requested
// mode: 0666 under a mask of 022 becomes 0644.
mode_t OverlayFileSystem::ProcessMask() {
  // Read by setting it: there is no other call for it.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// `lower` stays empty and both flags are set, so nothing below is consulted for this node. The
// layer's own device number together with a counted inode keeps its identity apart from that of
// real files.
OverlayFileSystem::NodePtr OverlayFileSystem::NewNode(mode_t mode) {
  auto node = std::make_shared<Node>();
  node->st.st_mode = mode;
  node->st.st_dev = kLayerDev;
  node->st.st_ino = next_ino_++;
  node->st.st_nlink = 1;
  node->st.st_uid = ::geteuid();
  node->st.st_gid = ::getegid();
  node->st.st_blksize = 4096;
  node->copied = true;
  node->loaded = true;
  return node;
}

int OverlayFileSystem::FromLower(const std::string& path, NodePtr* node) {
  struct stat st {};
  if (const int err = lower_.Lstat(path, &st); err != 0) return err;
  auto n = std::make_shared<Node>();
  n->st = st;
  // This stays the path below even when the node is renamed in the layer, so content and entries
  // are still found where they really are.
  n->lower = path;
  // A link's target is fetched at once, because Find and ReadLink take it from `data` without a
  // copy-up.
  if (S_ISLNK(st.st_mode)) {
    if (const int err = lower_.ReadLink(path, &n->data); err != 0) return err;
    n->copied = true;
  }
  *node = std::move(n);
  return 0;
}

// Success with a null `*node` means that the name does not exist; an error means that this could
// not be found out. Find depends on the difference to let a caller create the name.
int OverlayFileSystem::Child(const NodePtr& dir, const std::string& name, NodePtr* node) {
  *node = nullptr;
  if (const auto it = dir->names.find(name); it != dir->names.end()) {
    *node = it->second;
    return 0;
  }
  if (dir->loaded || dir->lower.empty()) return 0;
  NodePtr found;
  const int err = FromLower(Below(dir->lower, name), &found);
  if (err == ENOENT) return 0;
  if (err != 0) return err;
  // Remembering the node makes later lookups return the same one, so a mode or content changed
  // through it is not lost.
  dir->names[name] = found;
  *node = std::move(found);
  return 0;
}

int OverlayFileSystem::Load(const NodePtr& dir) {
  if (dir->loaded) return 0;
  std::vector<DirEntry> below;
  if (const int err = lower_.ListDir(dir->lower, &below); err != 0) return err;
  for (const DirEntry& e : below) {
    // A name already known may carry changes made in the layer, so the entry from below must not
    // replace it.
    if (dir->names.contains(e.name)) continue;
    NodePtr node;
    const int err = FromLower(Below(dir->lower, e.name), &node);
    if (err == ENOENT) continue;  // gone meanwhile
    if (err != 0) return err;
    dir->names[e.name] = std::move(node);
  }
  // Set only when every entry is in. After an error the directory still counts as partly known,
  // and the next Load goes on from the names it has.
  dir->loaded = true;
  return 0;
}

int OverlayFileSystem::CopyUp(Node& node) {
  if (node.copied) return 0;
  int fd = -1;
  // O_NOFOLLOW makes the open fail if a link has since taken the file's place below.
  if (const int err = lower_.Open(node.lower, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0, &fd); err != 0)
    return err;
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    size_t got = 0;
    if (const int err = lower_.Read(fd, buf, sizeof buf, &got); err != 0) {
      (void)lower_.Close(fd);
      return err;
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  if (const int err = lower_.Close(fd); err != 0) return err;
  // The node changes only after the whole file was read and closed without error, so a failure
  // leaves its content below as before.
  node.data = std::move(data);
  node.copied = true;
  return 0;
}

// On success `*place` has one of three forms. Directory, name and node: the path exists. Directory
// and name with a null node: only the last name is missing and may be created there. A node
// without a directory: the path ended at "/", "." or "..", which has no entry to rename or remove.
int OverlayFileSystem::Find(const std::string& path, bool follow, Place* place) {
  if (path.empty()) return ENOENT;
  // A trailing slash asks for a directory, so a link in last place is followed even when the
  // caller said not to.
  const bool want_dir = path.size() > 1 && path.back() == '/';
  follow = follow || want_dir;
  std::string start = path;
  if (!path.starts_with('/')) {
    std::string cwd;
    if (const int err = lower_.Getcwd(&cwd); err != 0) return err;
    start = cwd + "/" + path;
  }
  std::vector<std::string> todo = Split(start);
  std::reverse(todo.begin(), todo.end());  // the next name at the back
  std::vector<NodePtr> dirs = {root_};     // the way down, for ".."
  int links = 0;
  *place = Place{nullptr, "", root_};
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    const bool last = todo.empty();
    const NodePtr dir = dirs.back();
    // Reached when names remain below something that is no directory, as for "x" in "/file/x".
    if (!S_ISDIR(dir->st.st_mode)) return ENOTDIR;
    if (name == ".") {
      *place = Place{nullptr, name, dir};
      continue;
    }
    if (name == "..") {
      // Goes back along the directories really walked, so after a link it leads to the parent of
      // the target: with "/a/l" pointing to "/x/y", "/a/l/.." is "/x". At the root it stays there.
      if (dirs.size() > 1) dirs.pop_back();
      *place = Place{nullptr, name, dirs.back()};
      continue;
    }
    NodePtr node;
    if (const int err = Child(dir, name, &node); err != 0) return err;
    if (node == nullptr) {
      if (!last) return ENOENT;
      *place = Place{dir, name, nullptr};
      return 0;
    }
    if (S_ISLNK(node->st.st_mode) && (!last || follow)) {
      if (++links > kMaxLinks) return ELOOP;
      std::vector<std::string> target = Split(node->data);
      // An absolute target starts again at the root; a relative one goes on from the directory
      // that holds the link, which is still at the back.
      if (node->data.starts_with('/')) dirs.resize(1);
      // Pushed in reverse so that the target comes before the rest of the path: with "z" left over
      // and a target "x/y", the names are taken as x, y, z.
      for (auto t = target.rbegin(); t != target.rend(); ++t) todo.push_back(*t);
      // A target such as "/" adds no names, so the place has to be set here in case the link was
      // the last one.
      if (target.empty()) *place = Place{nullptr, "", dirs.back()};
      continue;
    }
    *place = Place{dir, name, node};
    if (!last) dirs.push_back(node);
  }
  // A missing last name passes even with a trailing slash, which lets Mkdir accept "new/"; Open
  // refuses that form itself.
  if (want_dir && place->node != nullptr && !S_ISDIR(place->node->st.st_mode)) return ENOTDIR;
  return 0;
}

// The caller holds mu_ and drops the pointer before releasing it, since Close may erase the entry.
OverlayFileSystem::OpenFile* OverlayFileSystem::Opened(int fd) {
  const auto it = files_.find(fd);
  return it == files_.end() ? nullptr : &it->second;
}

void OverlayFileSystem::Fill(const Node& node, struct stat* st) {
  *st = node.st;
  // The size lstat gave no longer holds once content is in memory. Blocks are 512 bytes, rounded
  // up: 1000 bytes count as 2.
  if (S_ISREG(node.st.st_mode) && node.copied) {
    st->st_size = static_cast<off_t>(node.data.size());
    st->st_blocks = (st->st_size + 511) / 512;
  } else if (S_ISDIR(node.st.st_mode) && node.lower.empty()) {
    st->st_size = 4096;
    st->st_nlink = 2;
  }
}

int OverlayFileSystem::Open(const std::string& path, int flags, mode_t mode, int* fd) {
  std::lock_guard lock(mu_);
  const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
  Place p;
  // An exclusive create does not follow a final link, so even a dangling one counts as existing
  // and gives EEXIST.
  if (const int err = Find(path, !exclusive && !(flags & O_NOFOLLOW), &p); err != 0) return err;
  NodePtr node = p.node;
  int lower_fd = -1;
  if (node == nullptr) {
    if (!(flags & O_CREAT)) return ENOENT;
    if (path.back() == '/') return EISDIR;
    if (const int err = Load(p.dir); err != 0) return err;
    node = NewNode(S_IFREG | (mode & 07777 & ~ProcessMask()));
    p.dir->names[p.name] = node;
  } else {
    const mode_t kind = node->st.st_mode;
    if (exclusive) return EEXIST;
    if (S_ISLNK(kind)) return ELOOP;  // O_NOFOLLOW
    if (S_ISDIR(kind) && (Writable(flags) || (flags & O_CREAT))) return EISDIR;
    if (!S_ISDIR(kind) && (flags & O_DIRECTORY)) return ENOTDIR;
    if (S_ISREG(kind)) {
      // Truncating needs nothing from below: marking the empty content as copied cuts the node off
      // from the old file without reading it.
      if ((flags & O_TRUNC) && Writable(flags)) {
        node->data.clear();
        node->copied = true;
      } else if (Writable(flags)) {
        // Copying here rather than at the first write lets Write rely on `data` being the full
        // content, and reports a failed read from below as a failed open.
        if (const int err = CopyUp(*node); err != 0) return err;
      } else if (!node->copied) {
        if (const int err =
                lower_.Open(node->lower, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0, &lower_fd);
            err != 0) {
          return err;
        }
      }
    }
  }
  *fd = next_fd_++;
  // The number comes from the layer's own counter and means something only to this object, not to
  // the kernel.
  files_[*fd] = OpenFile{std::move(node), flags, 0, lower_fd};
  return 0;
}

int OverlayFileSystem::ReadAt(int fd, char* buf, size_t size, off_t offset, size_t* got) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr || !Readable(f->flags)) return EBADF;
  if (S_ISDIR(f->node->st.st_mode)) return EISDIR;
  if (offset < 0) return EINVAL;
  // Asked at each read, not settled at open: once another open has copied or truncated the file, a
  // reader that began below sees the content in memory.
  if (!f->node->copied) return lower_.ReadAt(f->lower_fd, buf, size, offset, got);
  const std::string& data = f->node->data;
  const size_t at = static_cast<size_t>(offset);
  // With 5 bytes of data, a read of 10 at offset 3 gets 2; at or past the end it gets 0.
  const size_t n = at < data.size() ? std::min(size, data.size() - at) : 0;
  std::memcpy(buf, data.data() + at, n);
  *got = n;
  return 0;
}

int OverlayFileSystem::Read(int fd, char* buf, size_t size, size_t* got) {
  size_t offset = 0;
  {
    std::lock_guard lock(mu_);
    OpenFile* f = Opened(fd);
    if (f == nullptr) return EBADF;
    offset = f->offset;
  }
  if (const int err = ReadAt(fd, buf, size, static_cast<off_t>(offset), got); err != 0) return err;
  std::lock_guard lock(mu_);
  // Looked up again because ReadAt takes mu_ itself, so the lock was free in between and the file
  // may have been closed.
  if (OpenFile* f = Opened(fd)) f->offset = offset + *got;
  return 0;
}

int OverlayFileSystem::Write(int fd, const char* data, size_t size, size_t* wrote) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr || !Writable(f->flags)) return EBADF;
  std::string& content = f->node->data;
  // Done at every write, so an appending file also lands behind what other descriptors have added.
  if (f->flags & O_APPEND) f->offset = content.size();
  // The offset can lie past the end when another open has truncated the file. Writing 2 bytes at
  // offset 4 of an emptied file makes it 6 bytes long, the first four zero.
  if (content.size() < f->offset + size) content.resize(f->offset + size, '\0');
  content.replace(f->offset, size, data, size);
  f->offset += size;
  *wrote = size;
  return 0;
}

int OverlayFileSystem::Sync(int fd) {
  std::lock_guard lock(mu_);
  return Opened(fd) == nullptr ? EBADF : 0;
}

int OverlayFileSystem::TryLock(int fd) {
  std::lock_guard lock(mu_);
  return Opened(fd) == nullptr ? EBADF : 0;
}

int OverlayFileSystem::StartWriteback(int fd, off_t offset, off_t size) {
  std::lock_guard lock(mu_);
  if (offset < 0 || size < 0) return EINVAL;
  return Opened(fd) == nullptr ? EBADF : 0;
}

int OverlayFileSystem::Close(int fd) {
  std::lock_guard lock(mu_);
  const auto it = files_.find(fd);
  if (it == files_.end()) return EBADF;
  // Taken out before the erase, which ends the entry. The layer's descriptor is gone even when the
  // close below fails.
  const int lower_fd = it->second.lower_fd;
  files_.erase(it);
  return lower_fd >= 0 ? lower_.Close(lower_fd) : 0;
}

int OverlayFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  Place src, dst;
  if (const int err = Find(from, false, &src); err != 0) return err;
  if (src.node == nullptr) return ENOENT;
  if (const int err = Find(to, false, &dst); err != 0) return err;
  if (src.dir == nullptr || dst.dir == nullptr) return EBUSY;  // "/", "." or ".."
  // Two names of one file: as with rename(2), nothing happens and both stay.
  if (dst.node == src.node) return 0;
  if (dst.node != nullptr) {
    const bool src_dir = S_ISDIR(src.node->st.st_mode);
    if (S_ISDIR(dst.node->st.st_mode)) {
      if (!src_dir) return EISDIR;
      // Only a loaded directory can be judged empty; before that, `names` may lack entries that
      // exist below.
      if (const int err = Load(dst.node); err != 0) return err;
      if (!dst.node->names.empty()) return ENOTEMPTY;
    } else if (src_dir) {
      return ENOTDIR;
    }
  }
  // Both directories are loaded before anything changes, so an error leaves the tree as it was.
  // Without the first Load, the old name would turn up again from below.
  if (const int err = Load(src.dir); err != 0) return err;
  if (const int err = Load(dst.dir); err != 0) return err;
  // The replaced file may live on under another name or in an open descriptor, where its link
  // count can still be seen.
  if (dst.node != nullptr && !S_ISDIR(dst.node->st.st_mode)) --dst.node->st.st_nlink;
  NodePtr node = src.node;
  src.dir->names.erase(src.name);
  dst.dir->names[dst.name] = std::move(node);
  return 0;
}

int OverlayFileSystem::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  if (S_ISDIR(p.node->st.st_mode)) return EISDIR;
  // Without this the lookup after the erase would find the file below and bring it back.
  if (const int err = Load(p.dir); err != 0) return err;
  --p.node->st.st_nlink;
  p.dir->names.erase(p.name);
  return 0;
}

int OverlayFileSystem::Link(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  Place src, dst;
  if (const int err = Find(from, false, &src); err != 0) return err;
  if (src.node == nullptr) return ENOENT;
  if (S_ISDIR(src.node->st.st_mode)) return EPERM;
  if (const int err = Find(to, false, &dst); err != 0) return err;
  if (dst.dir == nullptr || dst.node != nullptr) return EEXIST;
  if (const int err = Load(dst.dir); err != 0) return err;
  ++src.node->st.st_nlink;
  // Both names share one node, so content, mode and owner changed through one show through the
  // other.
  dst.dir->names[dst.name] = src.node;
  return 0;
}

int OverlayFileSystem::RemoveDir(const std::string& path) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  if (!S_ISDIR(p.node->st.st_mode)) return ENOTDIR;
  if (p.dir == nullptr) return EBUSY;  // "/", "." or ".."
  // Entries not looked up yet count too, so the emptiness test needs the full list.
  if (const int err = Load(p.node); err != 0) return err;
  if (!p.node->names.empty()) return ENOTEMPTY;
  if (const int err = Load(p.dir); err != 0) return err;
  p.dir->names.erase(p.name);
  return 0;
}

int OverlayFileSystem::Mkdir(const std::string& path, mode_t mode) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node != nullptr) return EEXIST;
  if (const int err = Load(p.dir); err != 0) return err;
  // The new node has no path below, so a directory removed and made again starts empty instead of
  // showing its old entries.
  p.dir->names[p.name] = NewNode(S_IFDIR | (mode & 07777 & ~ProcessMask()));
  return 0;
}

int OverlayFileSystem::Symlink(const std::string& target, const std::string& path) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node != nullptr) return EEXIST;
  // Only an empty target is refused. It is not looked up, so a link may point to nothing.
  if (target.empty()) return ENOENT;
  if (const int err = Load(p.dir); err != 0) return err;
  NodePtr link = NewNode(S_IFLNK | 0777);
  link->data = target;
  // Fill leaves a link's size alone, so the length of the target is stored here.
  link->st.st_size = static_cast<off_t>(target.size());
  p.dir->names[p.name] = std::move(link);
  return 0;
}

int OverlayFileSystem::StatPath(const std::string& path, bool follow, struct stat* st) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, follow, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  Fill(*p.node, st);
  return 0;
}

int OverlayFileSystem::Stat(const std::string& path, struct stat* st) {
  return StatPath(path, true, st);
}

int OverlayFileSystem::Lstat(const std::string& path, struct stat* st) {
  return StatPath(path, false, st);
}

int OverlayFileSystem::Fstat(int fd, struct stat* st) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr) return EBADF;
  Fill(*f->node, st);
  return 0;
}

int OverlayFileSystem::Fchown(int fd, uid_t uid, gid_t gid) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr) return EBADF;
  // As in fchown(2), -1 leaves that owner or group unchanged.
  if (uid != static_cast<uid_t>(-1)) f->node->st.st_uid = uid;
  if (gid != static_cast<gid_t>(-1)) f->node->st.st_gid = gid;
  return 0;
}

int OverlayFileSystem::Fchmod(int fd, mode_t mode) {
  std::lock_guard lock(mu_);
  OpenFile* f = Opened(fd);
  if (f == nullptr) return EBADF;
  // The file type sits in the same field and has to survive: 0100644 with a new mode of 0600
  // becomes 0100600.
  f->node->st.st_mode = (f->node->st.st_mode & S_IFMT) | (mode & 07777);
  return 0;
}

int OverlayFileSystem::ReadLink(const std::string& path, std::string* target) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(path, false, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  if (!S_ISLNK(p.node->st.st_mode)) return EINVAL;
  *target = p.node->data;
  return 0;
}

int OverlayFileSystem::ListDir(const std::string& dir, std::vector<DirEntry>* entries) {
  std::lock_guard lock(mu_);
  Place p;
  if (const int err = Find(dir, true, &p); err != 0) return err;
  if (p.node == nullptr) return ENOENT;
  if (!S_ISDIR(p.node->st.st_mode)) return ENOTDIR;
  if (const int err = Load(p.node); err != 0) return err;
  entries->clear();
  // The map yields the names in sorted order, whatever order the system below gave.
  for (const auto& [name, node] : p.node->names) {
    const mode_t m = node->st.st_mode;
    entries->push_back({name, static_cast<unsigned char>(S_ISDIR(m)   ? DT_DIR
                                                         : S_ISLNK(m) ? DT_LNK
                                                         : S_ISREG(m) ? DT_REG
                                                                      : DT_UNKNOWN)});
  }
  return 0;
}

// Find resolves relative paths against this same directory, so the two agree.
int OverlayFileSystem::Getcwd(std::string* cwd) { return lower_.Getcwd(cwd); }

}  // namespace common::util
