// SPDX-License-Identifier: Apache-2.0
#include "ostrel/testing/test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <re2/re2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/testing/memory_file_system.h"
#include "common/util/file.h"
#include "ostrel/util/console.h"

// Gives tests real files, real child processes and control over process-wide state. RunProgram
// sends a child's output to files in a TempDir and reads them back after it ends; ConsoleCapture
// does the like inside the process by swapping the console's descriptor. The environment, working
// directory and console descriptor belong to the whole process, so nested guards on the same one
// must end in reverse order of creation. Snapshot and CopyIntoMemory both walk a directory tree,
// the one into comparable text, the other into a MemoryFileSystem.
extern char** environ;

namespace ostrel::test {

namespace fs = std::filesystem;

namespace {

// The tool under test never locks in the machine's lock directory nor
// keeps its state in the machine's state directory: unless the caller chose
// them, each test process, and every tool it starts, uses a lock directory
// and a state directory of its own, removed when the process ends.
class PrivateDir {
 public:
  PrivateDir(const char* variable, const char* name) {
    // A value the caller chose is left alone, and path_ stays empty, which tells the destructor to
    // remove nothing.
    if (const char* set = std::getenv(variable); set != nullptr && *set != '\0') return;
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    ::setenv(variable, path_.c_str(), 1);
  }
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }

 private:
  std::string path_;
};

const PrivateDir g_private_lock_dir("OSTREL_LOCK_DIR", "ostrel-test-locks");
const PrivateDir g_private_state_dir("OSTREL_STATE_DIR", "ostrel-test-state");

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // Copied at once, because setenv may invalidate the pointer getenv returned. An unset variable
  // leaves old_ empty, so the destructor can tell it from one set to an empty string.
  if (const char* old = std::getenv(name); old != nullptr) old_ = old;
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

pid_t StartAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The groups go first: once the user id is given up, the process may no longer change them.
    // The child leaves through _exit, so it does not run the static destructors that would remove
    // the parent's private directories.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(255);
    }
    ::_exit(body());
  }
  return pid;
}

int RunAs(uid_t uid, gid_t gid, const std::function<int()>& body) {
  const pid_t pid = StartAs(uid, gid, body);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  // 255 is taken for a failed switch, so a body that returns 255 or -1 also reads as -1. The exit
  // status keeps the low 8 bits: a result of 256 arrives as 0.
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrel-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions that a test may have taken away, then remove.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator opens a directory when it is incremented past it, so the bits have to be back
    // by then. Links are left out because fs::permissions would follow them and change a directory
    // that may lie outside.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The walk does not yield path_ itself, and removing its entries needs write permission on it.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void MakeDirs(const std::string& path) { fs::create_directories(path); }

// lstat looks at the name itself, so a dangling link counts as existing.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check brings out errors that show up only when buffered bytes are flushed.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, bool unprivileged) {
  if (unprivileged && ::geteuid() == 0) {
    // The build tree may not be reachable for nobody: run a copy from /tmp.
    TempDir bin;
    ::chmod(bin.path().c_str(), 0755);
    const std::string copy = bin / fs::path(program).filename().string();
    fs::copy_file(program, copy);
    ::chmod(copy.c_str(), 0755);
    // setpriv switches to the unprivileged ids and then runs the copy with the caller's arguments.
    // The inner call passes false, so it goes straight to the spawn, and `bin` lives until that
    // call returns.
    std::vector<std::string> wrapped = {"--reuid=65534", "--regid=65534", "--clear-groups", copy};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    // Its state directory is one of its own that nothing has made yet.
    const ScopedEnv state("OSTREL_STATE_DIR", bin / "state");
    return RunProgram("/usr/bin/setpriv", wrapped, cwd, false);
  }
  // Output goes to files, so that neither stream can block the child.
  TempDir io;
  ::chmod(io.path().c_str(), 0755);
  const std::string out_path = io / "out";
  const std::string err_path = io / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order added: the output files are opened before the directory changes,
  // and a relative `program` is looked up from `cwd`.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  // The child gets the environment as it is now, with what PrivateDir and ScopedEnv have set. The
  // error comes back as the result and not in errno.
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

std::string StripTimestamps(const std::string& text, int* records) {
  // (?m) lets ^ match at each line start. GlobalReplace returns how many prefixes it removed, so
  // three lines of which two carry one give 2.
  static const RE2 prefix("(?m)^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  std::string s = text;
  const int n = RE2::GlobalReplace(&s, prefix, "");
  if (records != nullptr) *records = n;
  return s;
}

ConsoleCapture::ConsoleCapture() {
  char tmpl[] = "/tmp/ostrel-console-XXXXXX";
  fd_ = ::mkstemp(tmpl);
  if (fd_ < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  old_fd_ = util::SetOutputFd(fd_);
}

ConsoleCapture::~ConsoleCapture() {
  // The console goes back to its old descriptor before this one is closed, so it is not left
  // pointing at a closed one.
  util::SetOutputFd(old_fd_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Reads the whole file through a stream of its own, so the write position of fd_ does not move.
std::string ConsoleCapture::Text() const { return StripTimestamps(ReadFile(path_)); }

const char* const kAllDbTypes =
    "[KORVANE_MYSQL KORVANE_ORACLE KORVANE_POSTGRESQL DM MYSQL TDSQL_MYSQL MYSQL_80 "
    "OCEAN_BASE_MYSQL OCEAN_BASE_ORACLE OPENGAUSS ORACLE POSTGRESQL GOLDENDB_MYSQL "
    "GOLDENDB_ORACLE GAUSSDB_MYSQL GAUSSDB_ORACLE SQLSVR TDSQL_PG_ORACLE GAUSSDB500_ORACLE "
    "SQLITE VOSKADB ORACLE_19C GAUSSDB_MYSQL_B TDSQL_PG OPENGAUSS_MYSQL GAUSSDB_PG "
    "KINGBASE_ORACLE INFLUXDB1 INFLUXDB3 CLICKHOUSE TDENGINE DOLPHINDB DORIS TSDB "
    "GAUSSDB503_ORACLE]";

// old_ is declared before ok_, so the old directory is opened before chdir leaves it. A failed
// chdir shows in ok() and does not throw.
ScopedChdir::ScopedChdir(const std::string& dir)
    : old_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), ok_(::chdir(dir.c_str()) == 0) {}

ScopedChdir::~ScopedChdir() {
  if (old_ >= 0) {
    if (::fchdir(old_) != 0) std::perror("fchdir");
    ::close(old_);
  }
}

namespace {

void SnapshotInto(const std::string& path, std::vector<std::string>& lines) {
  auto entries = common::util::ListDir(path);
  if (!entries) return;
  for (const common::util::DirEntry& e : *entries) {
    const std::string child = path + "/" + e.name;
    auto st = common::util::Lstat(child);
    if (!st) continue;
    // st_mode holds the file type as well as the permission bits, so a file replaced by a
    // directory shows. Links are recorded by their own mode and not followed.
    std::string line = child + " " + std::to_string(st->st_mode);
    if (S_ISREG(st->st_mode)) {
      auto content = common::util::ReadWholeFile(child);
      line += " " + (content ? *content : content.error().message());
    }
    lines.push_back(line);
    if (S_ISDIR(st->st_mode)) SnapshotInto(child, lines);
  }
}

}  // namespace

std::string Snapshot(const std::string& root) {
  std::vector<std::string> lines;
  SnapshotInto(root, lines);
  // Sorting removes any dependence on the order in which ListDir returns names.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

void CopyIntoMemory(const std::string& root, common::test::MemoryFileSystem& mem) {
  const auto check = [](int err, const std::string& what) {
    if (err != 0) throw std::runtime_error(what + ": " + std::strerror(err));
  };
  std::string at;
  for (const auto& part : fs::path(root)) {
    at = (fs::path(at) / part).string();
    // For "/tmp/x" this makes "/tmp" and then "/tmp/x". The result is dropped because these
    // directories may already be in `mem`.
    if (at != "/") (void)mem.Mkdir(at, 0755);
  }
  // A directory is visited before its content, so its copy exists when the children need it. Links
  // to directories are not entered and are copied as links.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string path = e.path();
    struct stat st {};
    check(::lstat(path.c_str(), &st) != 0 ? errno : 0, "lstat " + path);
    if (S_ISLNK(st.st_mode)) {
      check(mem.Symlink(fs::read_symlink(path), path), "symlink " + path);
    } else if (S_ISDIR(st.st_mode)) {
      check(mem.Mkdir(path, 0755), "mkdir " + path);
    } else {
      const std::string content = ReadFile(path);  // from the disk itself
      int fd = -1;
      check(mem.Open(path, O_WRONLY | O_CREAT | O_EXCL, 0644, &fd), "open " + path);
      size_t wrote = 0;
      check(mem.Write(fd, content.data(), content.size(), &wrote), "write " + path);
      // The mask strips the file type, so 0100640 becomes 0640.
      check(mem.Fchmod(fd, st.st_mode & 07777), "chmod " + path);
      check(mem.Close(fd), "close " + path);
    }
  }
}

}  // namespace ostrel::test
