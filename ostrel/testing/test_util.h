// SPDX-License-Identifier: Apache-2.0
// Helpers for the deploy tool's tests: scratch directories, files, running
// the built binary, and console capture.
#ifndef OSTREL_TESTING_TEST_UTIL_H_
#define OSTREL_TESTING_TEST_UTIL_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace common::test {
class MemoryFileSystem;
}

namespace ostrel::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `rel`.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets an environment variable (for this process and the tools it starts)
// and puts the old value back when it ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Writes `content` to `path`, creating missing parent directories.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string ReadFile(const std::string& path);
void MakeDirs(const std::string& path);
bool PathExists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `args` in `cwd`, no standard input. With
// `unprivileged`, a root caller runs it as the user nobody (so that
// permissions are enforced); other callers run it as themselves.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, bool unprivileged = false);

// Runs `body` in a forked child that has become `uid`:`gid` with no
// supplementary groups (any unused ids will do; root only), and returns the
// child's exit status: body's result, or -1 when the child could not switch
// or did not exit.
int RunAs(uid_t uid, gid_t gid, const std::function<int()>& body);
// The same child, not waited for: returns its process id (-1 when it could
// not be made); it exits with body's result, or 255 when it could not switch.
pid_t StartAs(uid_t uid, gid_t gid, const std::function<int()>& body);

// An account that exists nowhere, for the tests that act as another account.
inline constexpr uid_t kOtherUid = 54321;
inline constexpr gid_t kOtherGid = 54321;

// The console transcript with the "YYYY/MM/DD HH:MM:SS " prefix removed from
// every line that carries one; `records` (if given) counts those lines.
std::string StripTimestamps(const std::string& text, int* records = nullptr);

// Captures everything the deploy tool's console writes while it lives.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  // The transcript so far, timestamps removed.
  std::string Text() const;

 private:
  int fd_;
  int old_fd_;
  std::string path_;
};

// Changes the working directory and goes back to the old one (by
// descriptor, so it works even when the new one is removed) when it ends.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  bool ok() const { return ok_; }

 private:
  int old_;
  bool ok_;
};

// The 35 database type names in code order, in list form, written out here
// rather than taken from the table under test.
extern const char* const kAllDbTypes;

// Every path below `root` with its kind, mode and content (for files), in
// one text, read through the file system seam: two snapshots compare equal
// when nothing changed.
std::string Snapshot(const std::string& root);

// Copies the directories, regular files (with their bits) and symbolic links
// below `root` on disk to the same paths in `mem`; throws on failure.
void CopyIntoMemory(const std::string& root, common::test::MemoryFileSystem& mem);

// A ZIP archive with no entries: its end record alone.
inline const std::string kEmptyZip = std::string("PK\x05\x06") + std::string(18, '\0');

}  // namespace ostrel::test

#endif  // OSTREL_TESTING_TEST_UTIL_H_
