// SPDX-License-Identifier: Apache-2.0
// Test support: running a program in a child process.
#ifndef FENNIC_TESTING_SUBPROCESS_H_
#define FENNIC_TESTING_SUBPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fennic::test {

struct ProcessOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=value
  std::string cwd;               // empty: the caller's
  std::string input;             // standard input
  std::chrono::seconds timeout{60};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or the timeout
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the program to its end with stdout and stderr captured.
ProcessResult RunProcess(const ProcessOptions& options);

// The caller's environment without proxy variables and mirzel_conf_dir.
std::vector<std::string> CleanEnvironment();

// A child whose standard output is read line by line while it runs.
class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The next line of standard output without its newline; empty on timeout
  // or end of output.
  std::string ReadLine(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // The exit code, or -1 (signal, timeout: then the child is killed).
  int Wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

}  // namespace fennic::test

#endif  // FENNIC_TESTING_SUBPROCESS_H_
