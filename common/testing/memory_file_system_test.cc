// SPDX-License-Identifier: Apache-2.0
#include "common/testing/memory_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "common/util/file.h"
#include "common/util/path.h"

namespace common::test {
namespace {

using util::CurrentFileSystem;

// What a scenario saw, one line a step, for comparing two file systems.
class Transcript {
 public:
  explicit Transcript(std::string root) : root_(std::move(root)) {}
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  void Add(const std::string& step, int err) {
    // The errno goes in by name, so a mismatch reads as ENOENT against EEXIST rather than as
    // numbers.
    text_ += step + ": " + (err == 0 ? "ok" : strerrorname_np(err)) + "\n";
  }
  void Add(const std::string& step, const util::Status& st) {
    // The message is compared whole and may hold a path, so two runs match only below the same
    // root.
    text_ += step + ": " + (st ? "ok" : st.error().message()) + "\n";
  }
  void Add(const std::string& step, const std::string& value) {
    text_ += step + ": " + value + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string root_;
  std::string text_;
};

std::string Content(const std::string& path) {
  // The quotes tell content from an error message and make an empty file visible as "".
  auto r = util::ReadWholeFile(path);
  return r ? "\"" + *r + "\"" : r.error().message();
}

std::string Mode(const std::string& path) {
  // Lstat does not follow a link at the end, so a link shows as "link" with its own mode.
  auto st = util::Lstat(path);
  if (!st) return st.error().message();
  const char* kind = S_ISDIR(st->st_mode) ? "dir" : S_ISLNK(st->st_mode) ? "link" : "file";
  return fmt::format("{} {:o}", kind, st->st_mode & 07777);
}

std::string Names(const std::string& dir) {
  auto entries = util::ListDir(dir);
  if (!entries) return entries.error().message();
  std::vector<std::string> names;
  // The slash brings the entry's type into the comparison, though only directory against the rest.
  for (const auto& e : *entries) names.push_back(e.name + (e.type == DT_DIR ? "/" : ""));
  std::sort(names.begin(), names.end());  // the kernel's order is its own
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// Writes `path` whole through a temporary file beside it (a link at `path`
// is replaced by the file).
int Put(const std::string& path, const std::string& content) {
  auto tmp = util::TempFile::Create(util::DirName(path), ".put-", 0644,
                                    util::TempFile::OnFailure::kRemove);
  // Failures are reduced to their errno; sys_errno() looks through the causes, so a wrapping error
  // does not hide it.
  if (!tmp) return tmp.error().sys_errno();
  if (auto st = tmp->Write(content); !st) return st.error().sys_errno();
  auto st = tmp->Commit(path);
  return st ? 0 : st.error().sys_errno();
}

int OpenClose(const std::string& path, int flags) {
  int fd = -1;
  if (const int err = CurrentFileSystem().Open(path, flags, 0644, &fd); err != 0) return err;
  // Closed at once, as the steps only ask what Open answers, and a descriptor left open would fail
  // the open_files() check.
  return CurrentFileSystem().Close(fd);
}

// Steps through the file module and the seam below `root`, on whatever file
// system is in place; links are made by `symlink`.
std::string Scenario(const std::string& root,
                     const std::function<int(const std::string&, const std::string&)>& symlink) {
  Transcript t(root);
  auto& fs = CurrentFileSystem();
  // Files written whole, read back, replaced through a link, refused where
  // they cannot be.
  t.Add("mkdir a/b/../c/", util::MkdirAll(t.P("a/b/../c/")));
  t.Add("put a/c/f", Put(t.P("a/c/f"), "one"));
  t.Add("put a/c/f again", Put(t.P("a/c/f"), "two"));
  t.Add("a/c/f", Content(t.P("a/c/f")));
  t.Add("mode a/c/f", Mode(t.P("a/c/f")));
  t.Add("link a/l -> c/f", symlink("c/f", t.P("a/l")));
  // The put replaces the link and not its target, so a/c/f still holds "two" and a/l is a plain
  // file from here on.
  t.Add("put a/l", Put(t.P("a/l"), "three"));
  t.Add("a/c/f", Content(t.P("a/c/f")));
  t.Add("mode a/l", Mode(t.P("a/l")));
  // Three different refusals: a directory in the file's place, a file used as a directory, and no
  // directory at all.
  t.Add("put a/c", Put(t.P("a/c"), "x"));
  t.Add("put a/c/f/x", Put(t.P("a/c/f/x"), "x"));
  t.Add("put missing/x", Put(t.P("missing/x"), "x"));
  t.Add("names a", Names(t.P("a")));
  t.Add("names a/l", Names(t.P("a/l")));
  // Links: dangling, absolute, looping, through "..".
  t.Add("link d -> gone", symlink("gone", t.P("d")));
  // Stat follows the link to a name that is missing, while the Mode step after it sees the link
  // itself.
  t.Add("stat d", util::Stat(t.P("d")) ? "ok" : util::Stat(t.P("d")).error().message());
  t.Add("mode d", Mode(t.P("d")));
  // With O_EXCL the link itself counts as existing and gives EEXIST; the next open goes through it
  // and creates gone, empty.
  t.Add("excl d", OpenClose(t.P("d"), O_WRONLY | O_CREAT | O_EXCL));
  t.Add("creat d", OpenClose(t.P("d"), O_WRONLY | O_CREAT));
  t.Add("gone", Mode(t.P("gone")));
  t.Add("link abs -> a/c", symlink(t.P("a/c"), t.P("abs")));
  // ".." is taken from where the link leads: abs is a/c, so abs/.. is a and the path ends at
  // a/c/f. Cutting "abs/.." out as text would leave c/f, which does not exist.
  t.Add("abs/../c/f", Content(t.P("abs/../c/f")));
  // The trailing slash sends even Lstat through the link to the directory; on a file, as in the
  // next step, it gives ENOTDIR.
  t.Add("abs/", Mode(t.P("abs/")));
  t.Add("a/c/f/", Mode(t.P("a/c/f/")));
  t.Add("link loop -> loop", symlink("loop", t.P("loop")));
  t.Add("loop", Content(t.P("loop")));
  // a/l is no longer a link, so O_NOFOLLOW opens it, and both ReadLink steps below give EINVAL and
  // leave target empty.
  t.Add("nofollow a/l", OpenClose(t.P("a/l"), O_RDONLY | O_NOFOLLOW));
  std::string target;
  t.Add("readlink a/c/f", fs.ReadLink(t.P("a/c/f"), &target));
  t.Add("readlink a/l", fs.ReadLink(t.P("a/l"), &target));
  t.Add("target", target);
  // Directories: opened, renamed over, removed.
  t.Add("open a for writing", OpenClose(t.P("a"), O_WRONLY));
  t.Add("open a/c/f as directory", OpenClose(t.P("a/c/f"), O_RDONLY | O_DIRECTORY));
  t.Add("sync dir a", util::SyncDir(t.P("a")));
  t.Add("remove a/c", fs.Remove(t.P("a/c")));
  t.Add("mkdir a/c", fs.Mkdir(t.P("a/c"), 0755));
  t.Add("mkdir e/f", fs.Mkdir(t.P("e/f"), 0755));
  t.Add("mkdir e", fs.Mkdir(t.P("e"), 0700));
  t.Add("mode e", Mode(t.P("e")));
  // Refused in turn: a file onto a directory (EISDIR), a directory onto a file (ENOTDIR), and a
  // directory onto one with entries (ENOTEMPTY). The fourth rename works because e is empty, and
  // the file a/c/f is e/f afterwards.
  t.Add("rename a/c/f -> e", fs.Rename(t.P("a/c/f"), t.P("e")));
  t.Add("rename e -> a/c/f", fs.Rename(t.P("e"), t.P("a/c/f")));
  t.Add("rename e -> a", fs.Rename(t.P("e"), t.P("a")));
  t.Add("rename a/c -> e", fs.Rename(t.P("a/c"), t.P("e")));
  t.Add("rename missing -> e", fs.Rename(t.P("missing"), t.P("x")));
  t.Add("names e", Names(t.P("e")));
  t.Add("e/f", Content(t.P("e/f")));
  // Rename moves the link d itself, so a/l, a file until now, becomes a link again.
  t.Add("rename d -> a/l", fs.Rename(t.P("d"), t.P("a/l")));
  t.Add("mode a/l", Mode(t.P("a/l")));
  t.Add("hard link e/f -> e/g", fs.Link(t.P("e/f"), t.P("e/g")));
  t.Add("hard link e/f -> e/g again", fs.Link(t.P("e/f"), t.P("e/g")));
  t.Add("hard link e -> h", fs.Link(t.P("e"), t.P("h")));
  // Prints 2, as f and g name one file. The arrow needs Stat to have succeeded.
  t.Add("links e/g", std::to_string(util::Stat(t.P("e/g"))->st_nlink));
  t.Add("rmdir e", fs.RemoveDir(t.P("e")));
  t.Add("rmdir e/g", fs.RemoveDir(t.P("e/g")));
  t.Add("remove e/g", fs.Remove(t.P("e/g")));
  t.Add("remove e/f", util::RemoveFile(t.P("e/f")));
  t.Add("remove e/f again", util::RemoveFile(t.P("e/f")));
  // The same call failed above with ENOTEMPTY; now both names are gone.
  t.Add("rmdir e", fs.RemoveDir(t.P("e")));
  t.Add("names", Names(root));
  // Reads and writes at the descriptor.
  int fd = -1;
  // The file exists, so the mode of 0 is not used. It is still empty, and the append brings it to
  // 2 bytes.
  t.Add("open gone", fs.Open(t.P("gone"), O_RDWR | O_APPEND, 0, &fd));
  size_t n = 0;
  t.Add("append", fs.Write(fd, "++", 2, &n));
  t.Add("fchmod", fs.Fchmod(fd, 0640));
  struct stat st {};
  t.Add("fstat", fs.Fstat(fd, &st));
  t.Add("size", std::to_string(st.st_size));
  char buf[4] = {};
  // Four bytes are asked for, but "++" has only one from offset 1 on, so n is 1. At the end of the
  // file n is 0 and the call still succeeds.
  t.Add("read at 1", fs.ReadAt(fd, buf, sizeof buf, 1, &n));
  t.Add("got", std::string(buf, n));
  t.Add("read at the end", fs.ReadAt(fd, buf, sizeof buf, st.st_size, &n));
  t.Add("got", std::to_string(n));
  t.Add("close", fs.Close(fd));
  t.Add("close again", fs.Close(fd));
  t.Add("gone", Content(t.P("gone")));
  t.Add("mode gone", Mode(t.P("gone")));
  t.Add("read only", util::OpenRead(t.P("gone"))->WriteAll("x"));
  t.Add("read a directory", Content(t.P("a")));
  return t.text();
}

TEST(MemoryFileSystemTest, BehavesAsTheKernelDoesOnWhatTheToolsUse) {
  // The same steps on the disk and in memory, below the same absolute path.
  char tmpl[] = "/tmp/memory_fs_test-XXXXXX";
  // mkdtemp writes the name it chose over the X's, so tmpl has to be a writable array.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // Has to run before ScopedFileSystem puts the memory one in place below.
  const std::string on_disk = Scenario(root, [](const std::string& target, const std::string& at) {
    return ::symlink(target.c_str(), at.c_str()) == 0 ? 0 : errno;
  });
  // Removed before the run in memory, so that the last check can tell whether that run touched the
  // disk.
  std::filesystem::remove_all(root);

  MemoryFileSystem mem;
  // umask(2) gives the old mask only by setting a new one, so it is set and put back. The memory
  // run needs the same mask for its modes to match.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  mem.Umask(mask);
  ScopedFileSystem scoped(&mem);
  // mkdtemp made the root on disk only; here it is made in memory, with the same 0700.
  ASSERT_TRUE(util::MkdirAll(root, 0700));
  const std::string in_memory = Scenario(
      root,
      [&](const std::string& target, const std::string& at) { return mem.Symlink(target, at); });
  EXPECT_EQ(in_memory, on_disk);
  EXPECT_EQ(mem.open_files(), 0u);
  EXPECT_FALSE(std::filesystem::exists(root));  // nothing reached the disk
}

TEST(MemoryFileSystemTest, RelativePathsDescriptorsAndClear) {
  MemoryFileSystem mem;
  ScopedFileSystem scoped(&mem);
  ASSERT_TRUE(util::MkdirAll("/srv/app"));
  ASSERT_EQ(mem.Chdir("/srv/./app/../app"), 0);
  EXPECT_EQ(*util::WorkingDirectory(), "/srv/app");
  // A failed Chdir returns before it changes anything, so the relative paths below still start at
  // /srv/app.
  EXPECT_EQ(mem.Chdir("/srv/none"), ENOENT);

  // A new file in the working directory: the rename and the directory sync
  // of "." work as on disk.
  auto tmp = util::TempFile::Create(".", ".conf-", 0644, util::TempFile::OnFailure::kRemove);
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("k=v\n"));
  ASSERT_TRUE(tmp->Commit("conf"));
  EXPECT_EQ(*util::ReadWholeFile("/srv/app/conf"), "k=v\n");
  EXPECT_EQ(*util::ReadWholeFile("../app/conf"), "k=v\n");

  // Descriptors are far above real ones, and a leak shows.
  auto open = util::OpenRead("conf");
  ASSERT_TRUE(open);
  EXPECT_GE(open->fd(), MemoryFileSystem::kFirstFd);
  EXPECT_EQ(::fcntl(open->fd(), F_GETFD), -1);
  EXPECT_EQ(mem.open_files(), 1u);
  open->Reset();
  EXPECT_EQ(mem.open_files(), 0u);

  mem.Clear();
  EXPECT_EQ(*util::WorkingDirectory(), "/");
  EXPECT_TRUE(util::IsNotExist(util::Stat("/srv").error()));
  // Names gives a message when listing fails, so "" means that "/" is there and has no entries.
  EXPECT_EQ(Names("/"), "");
}

}  // namespace
}  // namespace common::test
