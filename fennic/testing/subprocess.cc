// SPDX-License-Identifier: Apache-2.0
#include "fennic/testing/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/util/ascii_case.h"

// Runs other programs for the tests through posix_spawn, in two ways. RunProcess redirects the
// child's standard streams to temporary files and reads the output back after the exit, so a child
// that writes much cannot stall on a full pipe. ChildProcess keeps the reading end of a pipe
// instead, so lines can be taken while the child lives. Waits with a time limit go through the
// polling loop of WaitFor.
extern char** environ;

namespace fennic::test {

namespace {

// The pointers borrow the strings of v, which must outlive the result unchanged. The closing null
// is how posix_spawn finds the end of argv and envp.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string TempPath(const char* tag) {
  std::string tmpl = std::string("/tmp/fennic_") + tag + "_XXXXXX";
  const int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  close(fd);
  return tmpl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for `pid` up to `timeout`; kills it when the time is up.
int WaitFor(pid_t pid, std::chrono::milliseconds timeout, bool* timed_out) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught or ignored; this blocking wait then reaps the child, which would
      // otherwise stay a zombie.
      waitpid(pid, &status, 0);
      if (timed_out != nullptr) *timed_out = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ProcessResult RunProcess(const ProcessOptions& options) {
  const std::string in_path = TempPath("in");
  const std::string out_path = TempPath("out");
  const std::string err_path = TempPath("err");
  // The temporary stream is flushed and closed at the end of this statement, before the child
  // opens the file.
  std::ofstream(in_path, std::ios::binary) << options.input;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_TRUNC, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  auto argv = CStrings(options.argv);
  auto envp = CStrings(options.env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);

  ProcessResult result;
  if (rc == 0) {
    result.exit_code = WaitFor(pid, options.timeout, &result.timed_out);
    result.out = ReadFile(out_path);
    result.err = ReadFile(err_path);
  } else {
    result.err = "posix_spawn failed";
  }
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = common::util::AsciiToLower(entry.substr(0, entry.find('=')));
    // Compared in lower case, so HTTP_PROXY is dropped as well as http_proxy.
    if (name.ends_with("_proxy") || name == "mirzel_conf_dir") continue;
    env.push_back(entry);
  }
  return env;
}

ChildProcess::ChildProcess(const ProcessOptions& options) {
  int fds[2];
  // On failure pid_ stays -1 and started() is false. Both ends close on exec, but the copy that
  // dup2 puts on descriptor 1 does not inherit the flag, so the child keeps the pipe only as its
  // standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  auto argv = CStrings(options.argv);
  auto envp = CStrings(options.env);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, read would never report the end of output.
  close(fds[1]);
  out_fd_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
}

std::string ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring several lines or part of one; the rest waits in pending_. After "a\nb"
    // the first call returns "a" and keeps "b" until its newline arrives.
    if (const size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[256];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const int code = WaitFor(pid_, timeout, nullptr);
  // The child has been reaped and its pid may be reused, so Signal and the destructor must not use
  // it again.
  pid_ = -1;
  return code;
}

}  // namespace fennic::test
