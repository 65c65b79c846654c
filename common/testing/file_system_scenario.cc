// SPDX-License-Identifier: Apache-2.0
#include "common/testing/file_system_scenario.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/util/file.h"
#include "common/util/path.h"

namespace common::test {

using util::CurrentFileSystem;

namespace {

// What a scenario saw, one line a step, for comparing two file systems.
class Transcript {
 public:
  explicit Transcript(std::string root) : root_(std::move(root)) {}
  // P("f") under "/t" is "/t/f", and P("") is "/t/", the root itself with a trailing slash.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Writes the errno by its symbolic name, such as ENOENT, which does not depend on the locale.
  void Add(const std::string& step, int err) {
    text_ += step + ": " + (err == 0 ? "ok" : strerrorname_np(err)) + "\n";
  }
  void Add(const std::string& step, const util::Status& st) {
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

// The quotes tell content from an error text: an empty file gives "" and a missing one a bare
// message.
std::string Content(const std::string& path) {
  auto r = util::ReadWholeFile(path);
  return r ? "\"" + *r + "\"" : r.error().message();
}

// Looks at a link itself rather than its target. The mask leaves the permission, setuid, setgid
// and sticky bits, so a directory made 0755 reads "dir 755".
std::string Mode(const std::string& path) {
  auto st = util::Lstat(path);
  if (!st) return st.error().message();
  const char* kind = S_ISDIR(st->st_mode) ? "dir" : S_ISLNK(st->st_mode) ? "link" : "file";
  return fmt::format("{} {:o}", kind, st->st_mode & 07777);
}

// Writes `path` whole through a temporary file beside it (a link at `path`
// is replaced by the file).
int Put(const std::string& path, const std::string& content) {
  // A failure at any stage comes back as its errno, and 0 means that the file was committed.
  auto tmp = util::TempFile::Create(util::DirName(path), ".put-", 0644,
                                    util::TempFile::OnFailure::kRemove);
  if (!tmp) return tmp.error().sys_errno();
  if (auto st = tmp->Write(content); !st) return st.error().sys_errno();
  auto st = tmp->Commit(path);
  return st ? 0 : st.error().sys_errno();
}

// A refused open gives its own errno; otherwise the result is that of the close. Flags such as
// O_CREAT or O_TRUNC still leave their effect behind.
int OpenClose(const std::string& path, int flags) {
  int fd = -1;
  if (const int err = CurrentFileSystem().Open(path, flags, 0644, &fd); err != 0) return err;
  return CurrentFileSystem().Close(fd);
}

}  // namespace

// A directory holding directory c and file f gives "c/ f ", and an empty one gives an empty
// string. A link to a directory gets no slash, since the entry's own type is tested.
std::string Names(const std::string& dir) {
  auto entries = util::ListDir(dir);
  if (!entries) return entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name + (e.type == DT_DIR ? "/" : ""));
  std::sort(names.begin(), names.end());  // the kernel's order is its own
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// Steps through the file module and the seam below `root`, on whatever file
// system is in place; links are made by `symlink`.
std::string FileSystemScenario(const std::string& root, const SymlinkFn& symlink) {
  // Nothing is asserted here: a refusal is recorded like a success and the run goes on. Each step
  // works on what the earlier ones left, so adding, dropping or moving one changes the lines after
  // it.
  Transcript t(root);
  auto& fs = CurrentFileSystem();
  // Files written whole, read back, replaced through a link, refused where
  // they cannot be.
  t.Add("mkdir a/b/../c/", util::MkdirAll(t.P("a/b/../c/")));
  t.Add("put a/c/f", Put(t.P("a/c/f"), "one"));
  t.Add("put a/c/f again", Put(t.P("a/c/f"), "two"));
  t.Add("a/c/f", Content(t.P("a/c/f")));
  t.Add("mode a/c/f", Mode(t.P("a/c/f")));
  // A relative target counts from the link's own directory, so a/l stands for a/c/f.
  t.Add("link a/l -> c/f", symlink("c/f", t.P("a/l")));
  // The two lines after this tell whether the link itself was replaced: then a/c/f still holds
  // "two" and a/l is a file.
  t.Add("put a/l", Put(t.P("a/l"), "three"));
  t.Add("a/c/f", Content(t.P("a/c/f")));
  t.Add("mode a/l", Mode(t.P("a/l")));
  // Three targets that can't take a file: a directory, a name below a file, and a name in a
  // missing directory.
  t.Add("put a/c", Put(t.P("a/c"), "x"));
  t.Add("put a/c/f/x", Put(t.P("a/c/f/x"), "x"));
  t.Add("put missing/x", Put(t.P("missing/x"), "x"));
  t.Add("names a", Names(t.P("a")));
  t.Add("names a/l", Names(t.P("a/l")));
  // Links: dangling, absolute, looping, through "..".
  t.Add("link d -> gone", symlink("gone", t.P("d")));
  t.Add("stat d", util::Stat(t.P("d")) ? "ok" : util::Stat(t.P("d")).error().message());
  t.Add("mode d", Mode(t.P("d")));
  // With O_EXCL the dangling link counts as an existing name (EEXIST). Without it the next open
  // follows the link and creates "gone", which the descriptor steps at the end use.
  t.Add("excl d", OpenClose(t.P("d"), O_WRONLY | O_CREAT | O_EXCL));
  t.Add("creat d", OpenClose(t.P("d"), O_WRONLY | O_CREAT));
  t.Add("gone", Mode(t.P("gone")));
  t.Add("link abs -> a/c", symlink(t.P("a/c"), t.P("abs")));
  // ".." applies after the link is followed: abs leads to a/c, its parent is a, and the path ends
  // at a/c/f. Shortening the text first would give c/f below the root, which does not exist.
  t.Add("abs/../c/f", Content(t.P("abs/../c/f")));
  // The trailing slash makes even an lstat follow the link, so this shows a directory; on the file
  // a/c/f the next line gets ENOTDIR.
  t.Add("abs/", Mode(t.P("abs/")));
  t.Add("a/c/f/", Mode(t.P("a/c/f/")));
  t.Add("link loop -> loop", symlink("loop", t.P("loop")));
  t.Add("loop", Content(t.P("loop")));
  t.Add("nofollow a/l", OpenClose(t.P("a/l"), O_RDONLY | O_NOFOLLOW));
  std::string target;
  t.Add("readlink a/c/f", fs.ReadLink(t.P("a/c/f"), &target));
  t.Add("readlink a/l", fs.ReadLink(t.P("a/l"), &target));
  t.Add("target", target);
  // Directories: opened, renamed over, removed.
  t.Add("open a for writing", OpenClose(t.P("a"), O_WRONLY));
  t.Add("open a/c/f as directory", OpenClose(t.P("a/c/f"), O_RDONLY | O_DIRECTORY));
  t.Add("sync dir a", util::SyncDir(t.P("a")));
  // Expected to be refused, as are the next two: unlinking a directory, making one that exists,
  // and making one whose parent is missing.
  t.Add("remove a/c", fs.Remove(t.P("a/c")));
  t.Add("mkdir a/c", fs.Mkdir(t.P("a/c"), 0755));
  t.Add("mkdir e/f", fs.Mkdir(t.P("e/f"), 0755));
  t.Add("mkdir e", fs.Mkdir(t.P("e"), 0700));
  t.Add("mode e", Mode(t.P("e")));
  // The first three renames from here must fail: file over directory, directory over file,
  // directory over a filled directory. The fourth succeeds because e is empty, and it carries f
  // along to e/f.
  t.Add("rename a/c/f -> e", fs.Rename(t.P("a/c/f"), t.P("e")));
  t.Add("rename e -> a/c/f", fs.Rename(t.P("e"), t.P("a/c/f")));
  t.Add("rename e -> a", fs.Rename(t.P("e"), t.P("a")));
  t.Add("rename a/c -> e", fs.Rename(t.P("a/c"), t.P("e")));
  t.Add("rename missing -> e", fs.Rename(t.P("missing"), t.P("x")));
  t.Add("names e", Names(t.P("e")));
  t.Add("e/f", Content(t.P("e/f")));
  // Moves the link, not its target. From inside a/ its target "gone" now names a/gone, so it
  // dangles again.
  t.Add("rename d -> a/l", fs.Rename(t.P("d"), t.P("a/l")));
  t.Add("mode a/l", Mode(t.P("a/l")));
  // The repeat is refused because e/g exists, and a directory can't be hard linked, so the count
  // read below stays at 2.
  t.Add("hard link e/f -> e/g", fs.Link(t.P("e/f"), t.P("e/g")));
  t.Add("hard link e/f -> e/g again", fs.Link(t.P("e/f"), t.P("e/g")));
  t.Add("hard link e -> h", fs.Link(t.P("e"), t.P("h")));
  t.Add("links e/g", std::to_string(util::Stat(t.P("e/g"))->st_nlink));
  // Refused while e still holds f and g; the same call succeeds further down, once both are
  // removed.
  t.Add("rmdir e", fs.RemoveDir(t.P("e")));
  t.Add("rmdir e/g", fs.RemoveDir(t.P("e/g")));
  t.Add("remove e/g", fs.Remove(t.P("e/g")));
  t.Add("remove e/f", util::RemoveFile(t.P("e/f")));
  t.Add("remove e/f again", util::RemoveFile(t.P("e/f")));
  t.Add("rmdir e", fs.RemoveDir(t.P("e")));
  // If every step went as on Linux, this lists "a/ abs gone loop ".
  t.Add("names", Names(root));
  // Reads and writes at the descriptor.
  int fd = -1;
  // "gone" is still empty, so the append makes it 2 bytes long. Reading up to 4 bytes at offset 1
  // then gives one "+", and reading at offset 2 gives 0 bytes without an error.
  t.Add("open gone", fs.Open(t.P("gone"), O_RDWR | O_APPEND, 0, &fd));
  size_t n = 0;
  t.Add("append", fs.Write(fd, "++", 2, &n));
  t.Add("fchmod", fs.Fchmod(fd, 0640));
  struct stat st {};
  t.Add("fstat", fs.Fstat(fd, &st));
  t.Add("size", std::to_string(st.st_size));
  char buf[4] = {};
  t.Add("read at 1", fs.ReadAt(fd, buf, sizeof buf, 1, &n));
  t.Add("got", std::string(buf, n));
  t.Add("read at the end", fs.ReadAt(fd, buf, sizeof buf, st.st_size, &n));
  t.Add("got", std::to_string(n));
  t.Add("close", fs.Close(fd));
  // Follows the first close directly: an open in between could be given the same number, and this
  // would close that file.
  t.Add("close again", fs.Close(fd));
  t.Add("gone", Content(t.P("gone")));
  t.Add("mode gone", Mode(t.P("gone")));
  t.Add("read only", util::OpenRead(t.P("gone"))->WriteAll("x"));
  t.Add("read a directory", Content(t.P("a")));
  return t.text();
}

// MkdirAll comes first because it makes both lower and lower/d, which the rest needs. Results are
// dropped; a step that failed shows up in the transcript of the scenario run over it.
void MakeExisting(const std::string& root, const SymlinkFn& symlink) {
  const std::string lower = root + "/lower";
  (void)util::MkdirAll(lower + "/d");
  (void)Put(lower + "/f", "one");
  (void)Put(lower + "/g", "two");
  (void)Put(lower + "/d/x", "x");
  (void)symlink("f", lower + "/l");
}

std::string FileSystemScenarioOverExisting(const std::string& root) {
  Transcript t(root + "/lower");
  auto& fs = CurrentFileSystem();
  // Gives 0 for a missing path, and a link's own inode rather than its target's.
  const auto ino = [](const std::string& path) {
    auto st = util::Lstat(path);
    return st ? st->st_ino : 0;
  };
  t.Add("names", Names(t.P("")));
  t.Add("f", Content(t.P("f")));
  t.Add("l", Content(t.P("l")));
  t.Add("mode l", Mode(t.P("l")));
  // A name keeps its file through a rename; a descriptor reads on after.
  auto reader = util::OpenRead(t.P("f"));
  // Taken before the rename, to compare with the inode found under the new name.
  const ino_t f_ino = ino(t.P("f"));
  t.Add("rename f -> d/f2", fs.Rename(t.P("f"), t.P("d/f2")));
  t.Add("same inode", ino(t.P("d/f2")) == f_ino ? "yes" : "no");
  char buf[8] = {};
  // The descriptor was opened under the old name and must still give "one"; a failed open leaves
  // the value empty.
  t.Add("read the renamed", std::string(buf, reader ? *reader->Read(buf, sizeof buf) : 0));
  // The link still says "f", a name that has moved away, so an error is expected here.
  t.Add("l after", Content(t.P("l")));
  // Written whole, appended to, written in place, given bits.
  t.Add("put g", Put(t.P("g"), "three"));
  t.Add("g", Content(t.P("g")));
  int fd = -1;
  size_t n = 0;
  t.Add("open g to append", fs.Open(t.P("g"), O_WRONLY | O_APPEND, 0, &fd));
  // The descriptor appends, so "three" becomes "three+"; at offset 0 it would overwrite the first
  // letter.
  t.Add("append", fs.Write(fd, "+", 1, &n));
  t.Add("close", fs.Close(fd));
  t.Add("g", Content(t.P("g")));
  t.Add("open d/x", fs.Open(t.P("d/x"), O_RDWR, 0, &fd));
  // Without O_APPEND the write starts at 0 and covers the old "x", leaving "yz".
  t.Add("write at 0", fs.Write(fd, "yz", 2, &n));
  t.Add("fchmod", fs.Fchmod(fd, 0600));
  t.Add("close", fs.Close(fd));
  t.Add("d/x", Content(t.P("d/x")));
  t.Add("mode d/x", Mode(t.P("d/x")));
  t.Add("truncate d/x", OpenClose(t.P("d/x"), O_WRONLY | O_TRUNC));
  t.Add("d/x", Content(t.P("d/x")));
  // Removed names are gone from listings; what is left merges with what is
  // new.
  t.Add("remove l", fs.Remove(t.P("l")));
  t.Add("put new", Put(t.P("new"), "n"));
  // With f moved into d and l removed, "d/ g new " is expected.
  t.Add("names", Names(t.P("")));
  // Refused while d holds x and f2; it succeeds after both are removed.
  t.Add("rmdir d", fs.RemoveDir(t.P("d")));
  t.Add("remove d/x", fs.Remove(t.P("d/x")));
  t.Add("remove d/f2", fs.Remove(t.P("d/f2")));
  t.Add("rmdir d", fs.RemoveDir(t.P("d")));
  t.Add("mkdir d", fs.Mkdir(t.P("d"), 0755));
  // A directory made again under an old name must list nothing of its former entries.
  t.Add("names d", Names(t.P("d")));
  // A directory renamed takes what is below it along.
  t.Add("rename . -> ../moved", fs.Rename(t.P(""), root + "/moved"));
  t.Add("names moved", Names(root + "/moved"));
  t.Add("moved/g", Content(root + "/moved/g"));
  t.Add("lower", Mode(t.P("")));
  t.Add("hard link moved/g -> moved/h", fs.Link(root + "/moved/g", root + "/moved/h"));
  t.Add("links", std::to_string(util::Stat(root + "/moved/h")->st_nlink));
  t.Add("names root", Names(root));
  return t.text();
}

}  // namespace common::test
