// SPDX-License-Identifier: Apache-2.0
// The file calls of both tools, with system errors as values.
//
// Every function reaches the disk through CurrentFileSystem() and reports a
// failure as "op path: reason", errno kept in the error (Error::sys_errno).
#ifndef COMMON_UTIL_FILE_H_
#define COMMON_UTIL_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/util/error.h"
#include "common/util/file_system.h"

namespace common::util {

// An open descriptor, closed when it goes out of scope (a close error there
// is lost: call Close() on a file that was written). Errors name path().
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() { Reset(); }
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Fills up to `size` bytes; 0 at the end ("read path: ...").
  Result<size_t> Read(char* buf, size_t size);
  // Writes all of `data` ("write path: ...").
  Status WriteAll(std::string_view data);
  // fstat ("stat path: ...").
  Result<struct stat> Stat() const;
  // One positioned read of up to `size` bytes; 0 at the end ("read path: ...").
  Result<size_t> ReadAt(char* buf, size_t size, off_t offset);
  // fchmod ("chmod path: ...").
  Status Chmod(mode_t mode);
  // fchown, for a caller that may fail quietly: returns whether it worked.
  bool Chown(uid_t uid, gid_t gid);
  // fsync ("sync path: ...").
  Status Sync();
  // Starts writing [offset, offset + size) (size 0: to the end) to disk
  // without waiting, so that a later Sync has little left to wait for. A
  // hint: a failure here is left for Sync to report.
  void StartWriteback(off_t offset, off_t size);
  // Closes and reports a failed close ("close path: ...").
  Status Close();
  // Closes, ignoring the outcome.
  void Reset();

 private:
  int fd_ = -1;
  std::string path_;
};

// Status of `path`, links followed ("stat path: ...") or not ("lstat path: ...").
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
// Whether the error is the system's "no such file or directory".
bool IsNotExist(const Error& error);

// Opens `path` for reading, whatever kind of file it is ("open path: ...").
Result<File> OpenRead(const std::string& path);
// Opens a file that is read to its end: a named pipe, device or socket is
// refused without being opened ("open path: not a regular file"), so nothing
// blocks. A directory opens (reading it then fails with "Is a directory").
Result<File> OpenRegular(const std::string& path);
// Refuses what OpenRegular refuses, without opening anything.
Status CheckRegular(const std::string& path);

// The whole content of a file ("open path: ..." or "read path: ...").
Result<std::string> ReadWholeFile(const std::string& path);
// The whole content of a file that OpenRegular opens, of at most `limit`
// bytes: one longer is "read path: File too large (limit N bytes)", with
// the errno EFBIG, and no more than `limit` bytes and one read are held.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// Removes a non-directory ("remove path: ...").
Status RemoveFile(const std::string& path);
// Removes an empty directory ("rmdir path: ...").
Status RemoveDir(const std::string& path);
// Renames `from` to `to`, replacing what `to` names ("rename from to: ...").
Status Rename(const std::string& from, const std::string& to);
// Gives the file `from` names a second name `to` ("link from to: ...").
Status Link(const std::string& from, const std::string& to);

// Creates `dir` and its missing parents with `mode` (before the mask); an
// existing directory is fine ("mkdir path: ...").
Status MkdirAll(const std::string& dir, mode_t mode = 0755);

// The names in `dir`, without "." and ".." ("open dir: ...").
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// The current working directory ("getwd: ...").
Result<std::string> WorkingDirectory();

// A random number of at most ten digits for a temporary name; what makes
// such names unique is creating them exclusively and retrying.
uint64_t RandomNameNumber();

// Makes the renames and creations in `dir` durable ("sync dir: ...").
Status SyncDir(const std::string& dir);

// Writes all of `bytes` to `fd` with write(2) itself, not through the file
// system seam: for descriptors the process has from elsewhere (standard
// output and error, pipes, sockets), which a test's file system must not
// take. EINTR is retried; any other failure, or a write that takes nothing,
// stops it ("write: reason").
Status WriteFully(int fd, std::string_view bytes);

// A new file under a temporary name, which takes its final name only when
// it is complete.
//
// It lives in the target's own directory, so that the final rename is one
// atomic step. Until then nothing at the target changes.
class TempFile {
 public:
  enum class OnFailure { kRemove, kKeep };
  static constexpr off_t kWritebackChunk = 8 << 20;

  // A temporary "<prefix><random>" in `dir`, created exclusively with `mode`
  // (before the mask). Errors name `label`; when it is empty, the file
  // "<label_prefix><random>" in `dir` (the temporary file itself when that is
  // empty too). With kKeep a failed or dropped file stays, closed, under its
  // own name.
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix, mode_t mode,
                                 OnFailure on_failure, const std::string& label = "",
                                 std::string_view label_prefix = {});

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // The open file, until Finish.
  File& file() { return file_; }
  // Writes `data`; every kWritebackChunk bytes the kernel is asked to start
  // writing them out, so that a large file never piles up as dirty pages
  // and its sync has little left to wait for.
  Status Write(std::string_view data);
  // Starts writing what is not on its way to disk yet, without waiting:
  // files started one after another reach the disk while the next is
  // written, and their Finish calls, made together later, wait for little.
  void StartSync();
  // Syncs and closes: the content is on disk. Done by Rename when needed.
  Status Finish();
  bool finished() const { return finished_; }
  // Renames the finished file to `target`; the directory is not synced.
  Status Rename(const std::string& target);
  // Finish, Rename, then syncs the target's directory.
  Status Commit(const std::string& target);
  // Removes or keeps the file as OnFailure says.
  void Drop();
  // Removes the file whatever OnFailure says (an interrupted run).
  void Discard();
  // Removes a file that is no longer wanted once written, and reports a
  // failed close: what was read of it may not be what the disk will hold.
  Status Retire();
  // Lets go of the file, which the caller has closed and moved elsewhere.
  void Forget() { done_ = true; }
  void set_on_failure(OnFailure on_failure) { on_failure_ = on_failure; }

 private:
  TempFile(File file, std::string path, std::string label, OnFailure on_failure)
      : file_(std::move(file)),
        path_(std::move(path)),
        label_(std::move(label)),
        on_failure_(on_failure) {}
  Status Fail(Status st);

  File file_;
  std::string path_;
  std::string label_;  // the name in errors of writing and syncing
  OnFailure on_failure_;
  off_t written_ = 0;       // bytes written through Write
  off_t writeback_to_ = 0;  // bytes whose writeback has been started
  bool finished_ = false;
  bool done_ = false;  // renamed or dropped
};

}  // namespace common::util

#endif  // COMMON_UTIL_FILE_H_
