// SPDX-License-Identifier: Apache-2.0
#include "common/util/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include "common/util/path.h"

namespace common::util {

namespace {

// Turns the errno results of the current file system into Status and Result values whose messages
// name the operation and the path. File holds one descriptor, with -1 for none, and TempFile
// builds on it: Create, any number of Writes, then Rename or Commit, which finish the file first.
// A failed step of a TempFile closes it and applies its removal policy. The file system is looked
// up anew on each call, so it must not be swapped while a descriptor is open.
FileSystem& Fs() { return CurrentFileSystem(); }

Status Check(int err, std::string_view op, std::string_view path) {
  if (err != 0) return util::Fail(Error::Sys(op, path, err));
  return {};
}

Error NotRegular(std::string_view path) {
  return Error(fmt::format("open {}: not a regular file", path));
}

// Directories pass here, so that a later read reports its own error for them; pipes, devices and
// sockets are refused.
bool Refused(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

}  // namespace

// The source is left with -1, so only one File ever closes the descriptor.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  // Without this test, assigning a File to itself would close its own descriptor.
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<size_t> File::Read(char* buf, size_t size) {
  size_t got = 0;
  if (const int err = Fs().Read(fd_, buf, size, &got); err != 0)
    return util::Fail(Error::Sys("read", path_, err));
  return got;
}

Status File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    size_t wrote = 0;
    if (const int err = Fs().Write(fd_, data.data(), data.size(), &wrote); err != 0) {
      return util::Fail(Error::Sys("write", path_, err));
    }
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    data.remove_prefix(wrote);
  }
  return {};
}

Result<size_t> File::ReadAt(char* buf, size_t size, off_t offset) {
  size_t got = 0;
  if (const int err = Fs().ReadAt(fd_, buf, size, offset, &got); err != 0)
    return util::Fail(Error::Sys("read", path_, err));
  return got;
}

Status File::Chmod(mode_t mode) { return Check(Fs().Fchmod(fd_, mode), "chmod", path_); }

bool File::Chown(uid_t uid, gid_t gid) { return Fs().Fchown(fd_, uid, gid) == 0; }

Result<struct stat> File::Stat() const {
  struct stat st;
  if (auto s = Check(Fs().Fstat(fd_, &st), "stat", path_); !s) return PassUp(s);
  return st;
}

Status File::Sync() { return Check(Fs().Sync(fd_), "sync", path_); }

// The result is dropped because this only starts the writing early; Sync is the call that reports
// whether the data arrived.
void File::StartWriteback(off_t offset, off_t size) {
  (void)Fs().StartWriteback(fd_, offset, size);
}

Status File::Close() {
  if (fd_ < 0) return {};
  // The descriptor is given up before the result is known, so a failed close is not tried again on
  // a number that may already belong to another file. A second Close returns success.
  return Check(Fs().Close(std::exchange(fd_, -1)), "close", path_);
}

void File::Reset() {
  if (fd_ >= 0) (void)Fs().Close(std::exchange(fd_, -1));
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (auto s = Check(Fs().Stat(path, &st), "stat", path); !s) return PassUp(s);
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (auto s = Check(Fs().Lstat(path, &st), "lstat", path); !s) return PassUp(s);
  return st;
}

bool IsNotExist(const Error& error) { return error.sys_errno() == ENOENT; }

Result<File> OpenRead(const std::string& path) {
  int fd = -1;
  if (auto s = Check(Fs().Open(path, O_RDONLY | O_CLOEXEC, 0, &fd), "open", path); !s) {
    return PassUp(s);
  }
  return File(fd, path);
}

// Looks before opening, since opening a pipe or device can itself block or have effects. A failing
// stat counts as passed: the open that follows reports the errno.
Status CheckRegular(const std::string& path) {
  struct stat st;
  if (Fs().Stat(path, &st) == 0 && Refused(st.st_mode)) return util::Fail(NotRegular(path));
  return {};
}

Result<File> OpenRegular(const std::string& path) {
  if (auto s = CheckRegular(path); !s) return PassUp(s);
  // Non-blocking and without a controlling terminal, in case the name was
  // swapped for a pipe or device since the check; fstat says which.
  int fd = -1;
  if (auto s = Check(Fs().Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0, &fd), "open",
                     path);
      !s) {
    return PassUp(s);
  }
  File file(fd, path);
  struct stat st;
  if (auto s = Check(Fs().Fstat(fd, &st), "stat", path); !s) return PassUp(s);
  if (Refused(st.st_mode)) return util::Fail(NotRegular(path));
  // Reads of a regular file never block; keep the flag from mattering anyway.
  if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0)
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto file = OpenRead(path);
  if (!file) return PassUp(file);
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return PassUp(n);
    // A read of zero bytes is the end of the file; an empty file gives an empty string.
    if (*n == 0) return content;
    content.append(buf, *n);
  }
}

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  auto file = OpenRegular(path);
  if (!file) return PassUp(file);
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return PassUp(n);
    if (*n == 0) return content;
    // The content never exceeds the limit, so the subtraction cannot wrap. With limit 10 and 8
    // bytes held, 2 more are accepted and 3 fail; a file of exactly the limit passes.
    if (*n > limit - content.size()) {
      Error cause = Error::Sys("read", path, EFBIG);
      std::string message = fmt::format("{} (limit {} bytes)", cause.message(), limit);
      // EFBIG stays in the cause, so sys_errno still finds it below the longer message.
      return util::Fail(Error(std::move(message), std::move(cause)));
    }
    content.append(buf, *n);
  }
}

Status RemoveFile(const std::string& path) { return Check(Fs().Remove(path), "remove", path); }

Status RemoveDir(const std::string& path) { return Check(Fs().RemoveDir(path), "rmdir", path); }

Status Rename(const std::string& from, const std::string& to) {
  // The source goes into the operation, giving messages such as "rename a b: No such file or
  // directory".
  return Check(Fs().Rename(from, to), fmt::format("rename {}", from), to);
}

Status Link(const std::string& from, const std::string& to) {
  return Check(Fs().Link(from, to), fmt::format("link {}", from), to);
}

// Works from the deepest existing directory down: each call makes its parent first by recursion,
// then its own directory. An existing directory ends the recursion, and its mode is left alone.
Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (Fs().Stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(Error::Sys("mkdir", dir, ENOTDIR));
  }
  // The parent as written (not cleaned), so that "a/../b" makes "a" first.
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  while (end > 0 && dir[end - 1] != '/') --end;
  while (end > 0 && dir[end - 1] == '/') --end;
  // The three loops drop trailing slashes, the last name, and the slashes before it: "a/b//"
  // becomes "a/b", "a/", then "a". For "/srv" or "srv" nothing remains, and there is no parent to
  // make.
  if (end > 0) {
    if (auto made = MkdirAll(dir.substr(0, end), mode); !made) return made;
  }
  if (const int err = Fs().Mkdir(dir, mode); err != 0) {
    // Made meanwhile, or "dir" ends in "/." or "/..": fine when it is a directory.
    if (err == EEXIST && Fs().Stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return util::Fail(Error::Sys("mkdir", dir, err));
  }
  return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (auto s = Check(Fs().ListDir(dir, &entries), "open", dir); !s) return PassUp(s);
  return entries;
}

Result<std::string> WorkingDirectory() {
  std::string cwd;
  if (const int err = Fs().Getcwd(&cwd); err != 0) return util::Fail(Error::Sys("getwd", err));
  return cwd;
}

Status SyncDir(const std::string& dir) {
  int fd = -1;
  if (auto s = Check(Fs().Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, &fd), "open", dir); !s)
    return s;
  File d(fd, dir);
  if (auto s = d.Sync(); !s) return s;
  return d.Close();
}

// Gives a number below 10000000000, so at most ten digits in a file name.
uint64_t RandomNameNumber() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    // No entropy yet: uniqueness comes from O_EXCL and the retries anyway.
    static uint64_t counter = 0;
    // The process id fills the upper half, and the counter keeps calls within the same second
    // apart.
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^
        ++counter;
  }
  return r % 10000000000u;
}

// Writes to a plain system descriptor, not through the current file system, so a descriptor from
// an in-memory one does not work here.
Status WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(Error::Sys("write", errno));
    // A write that takes nothing becomes EIO; otherwise the loop would never end.
    if (n == 0) return util::Fail(Error::Sys("write", EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix, mode_t mode,
                                  OnFailure on_failure, const std::string& label,
                                  std::string_view label_prefix) {
  // Avoids a doubled slash: "/" with prefix "x-" and number 42 gives "/x-42", and "/srv" gives
  // "/srv/x-42".
  const std::string_view slash = dir.ends_with('/') ? "" : "/";
  for (int attempt = 0;; ++attempt) {
    const uint64_t random = RandomNameNumber();
    std::string path = fmt::format("{}{}{}{}", dir, slash, prefix, random);
    // The name shown in errors: the label as given, else the label prefix with the same random
    // number, else the real path.
    std::string name = !label.empty() ? label
                       : !label_prefix.empty()
                           ? fmt::format("{}{}{}{}", dir, slash, label_prefix, random)
                           : path;
    int fd = -1;
    // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is never
    // reused.
    const int err = Fs().Open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode, &fd);
    if (err == 0) {
      File file(fd, name);
      return TempFile(std::move(file), std::move(path), std::move(name), on_failure);
    }
    // Only a taken name is worth another number; attempts 0 to 100 make 101 tries before EEXIST is
    // returned.
    if (err != EEXIST || attempt >= 100) return util::Fail(Error::Sys("open", name, err));
  }
}

// The source is marked done, so its destructor does not remove the file that now belongs to the
// new object.
TempFile::TempFile(TempFile&& o) noexcept
    : file_(std::move(o.file_)),
      path_(std::move(o.path_)),
      label_(std::move(o.label_)),
      on_failure_(o.on_failure_),
      written_(o.written_),
      writeback_to_(o.writeback_to_),
      finished_(o.finished_),
      done_(std::exchange(o.done_, true)) {}

TempFile::~TempFile() {
  if (!done_) Drop();
}

// Passes the status through and, on failure, drops the file first, so callers can return the
// result directly.
Status TempFile::Fail(Status st) {
  if (!st) Drop();
  return st;
}

Status TempFile::Write(std::string_view data) {
  if (auto st = file_.WriteAll(data); !st) return Fail(st);
  written_ += static_cast<off_t>(data.size());
  // Counts bytes since the last writeback, so small writes add up until a whole chunk is due.
  if (written_ - writeback_to_ >= kWritebackChunk) StartSync();
  return {};
}

// Covers just the bytes written since the previous call, then moves the mark; with nothing new, or
// after Finish has closed the file, it does nothing.
void TempFile::StartSync() {
  if (finished_ || written_ == writeback_to_) return;
  file_.StartWriteback(writeback_to_, written_ - writeback_to_);
  writeback_to_ = written_;
}

Status TempFile::Finish() {
  if (finished_) return {};
  // On disk before the rename, so that a crash never leaves a short file.
  if (auto st = file_.Sync(); !st) return Fail(st);
  if (auto st = file_.Close(); !st) return Fail(st);
  // Set only after both steps succeed, so Rename can follow an explicit Finish without syncing a
  // closed descriptor.
  finished_ = true;
  return {};
}

Status TempFile::Rename(const std::string& target) {
  if (auto st = Finish(); !st) return st;
  if (const int err = Fs().Rename(path_, target); err != 0) {
    return Fail(util::Fail(Error::Sys(fmt::format("rename {}", path_), target, err)));
  }
  // The temporary name is gone now, so the destructor has nothing left to remove.
  done_ = true;
  return {};
}

// Syncing the directory makes the new name itself durable. If that sync fails, the error is
// returned but the target stays in place.
Status TempFile::Commit(const std::string& target) {
  if (auto st = Rename(target); !st) return st;
  return SyncDir(RawDirName(target));
}

void TempFile::Drop() {
  if (done_) return;
  // Marked first, so the destructor or a second call does not repeat the clean-up.
  done_ = true;
  file_.Reset();
  if (on_failure_ == OnFailure::kRemove) (void)Fs().Remove(path_);
}

// Closes with the result checked, then removes the file whatever the failure policy says; the
// close error is still returned.
Status TempFile::Retire() {
  if (done_) return {};
  Status closed = finished_ ? Status{} : file_.Close();
  Discard();
  return closed;
}

void TempFile::Discard() {
  on_failure_ = OnFailure::kRemove;
  Drop();
}

}  // namespace common::util
