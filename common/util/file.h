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
  // fsync ("sync path: ...").
  Status Sync();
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

// Removes a non-directory ("remove path: ...").
Status RemoveFile(const std::string& path);

// Creates `dir` and its missing parents with `mode` (before the mask); an
// existing directory is fine ("mkdir path: ...").
Status MkdirAll(const std::string& dir, mode_t mode = 0755);

// The names in `dir`, without "." and ".." ("open dir: ...").
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// The current working directory ("getwd: ...").
Result<std::string> WorkingDirectory();

// Makes the renames and creations in `dir` durable ("sync dir: ...").
Status SyncDir(const std::string& dir);

// Writes all of `bytes` to `fd` with write(2) itself, not through the file
// system seam: for descriptors the process has from elsewhere (standard
// output and error, pipes, sockets), which a test's file system must not
// take. EINTR is retried; any other failure, or a write that takes nothing,
// stops it ("write: reason").
Status WriteFully(int fd, std::string_view bytes);

// A new file that takes the place of another only when it is complete.
//
// It lives in the target's own directory, so that the final rename is one
// atomic step; the directory is synced after it. Until the commit nothing
// at the target changes.
class TempFile {
 public:
  enum class OnFailure { kRemove, kKeep };

  // A temporary "<prefix><random>" in `dir`, created exclusively with `mode`
  // (before the mask). Errors name the temporary file. With kKeep a failed
  // or dropped file stays, closed, under its own name.
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix, mode_t mode,
                                 OnFailure on_failure);

  // The replacement of `dest`, errors named after `dest`. A symbolic link is
  // followed, so the file it points to is replaced and the link stays. A new
  // file gets 0666 less the mask; an existing one keeps its bits, owner and
  // group. A directory or other non-regular `dest` is refused. The
  // temporary file is removed on any failure.
  static Result<TempFile> Replacing(const std::string& dest);

  // A new file for `dest` when what is there now goes away before the
  // commit: it takes nothing from it (0666 less the mask) and the commit
  // renames over `dest` itself, a link there included. Errors named after
  // `dest`; the temporary file is removed on any failure.
  static Result<TempFile> Fresh(const std::string& dest);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  Status Write(std::string_view data) { return Fail(file_.WriteAll(data)); }
  // Gives the file this owner and group when the process may.
  void ChownLike(const struct stat& owner);
  // Syncs and closes: the content is on disk. Done by Commit when needed.
  Status Finish();
  // Renames over `target` (Replacing's destination when empty) and syncs
  // the directory.
  Status Commit(const std::string& target = "");
  // Removes or keeps the file as OnFailure says.
  void Drop();
  // Removes the file whatever OnFailure says (an interrupted run).
  void Discard();

 private:
  TempFile(File file, std::string path, std::string label, OnFailure on_failure)
      : file_(std::move(file)),
        path_(std::move(path)),
        label_(std::move(label)),
        on_failure_(on_failure) {}
  static Result<TempFile> Make(const std::string& dir, std::string_view prefix, mode_t mode,
                               OnFailure on_failure, const std::string& label);
  Status Fail(Status st);

  File file_;
  std::string path_;
  std::string label_;   // the name in errors of writing and syncing
  std::string target_;  // Replacing's destination, links resolved
  OnFailure on_failure_;
  bool had_target_ = false;
  struct stat target_stat_ {};
  bool finished_ = false;
  bool done_ = false;  // committed or dropped
};

}  // namespace common::util

#endif  // COMMON_UTIL_FILE_H_
