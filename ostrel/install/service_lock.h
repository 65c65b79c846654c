// SPDX-License-Identifier: Apache-2.0
// One installation at a time per microservice.
//
// An advisory lock (flock) on a lock file that only the running account can
// reach: in its lock directory (LockDir), the file named after the cleaned
// absolute path of the microservice's working directory. No other account
// can open the file, so none can hold the lock and stall a run. The lock
// goes with the descriptor, also when the process is killed; the file stays
// (the lock directory of root is on a tmpfs, emptied at boot).
#ifndef OSTREL_INSTALL_SERVICE_LOCK_H_
#define OSTREL_INSTALL_SERVICE_LOCK_H_

#include <functional>
#include <string>

#include "common/util/file.h"
#include "ostrel/error.h"

namespace ostrel::install {

// The environment variable that names the lock directory instead of the
// default (for tests, and hosts with another runtime directory).
inline constexpr const char* kLockDirVariable = "OSTREL_LOCK_DIR";

// The lock directory: $OSTREL_LOCK_DIR when set and not empty; otherwise
// /run/ostrel for root, and for another account $XDG_RUNTIME_DIR/ostrel, or
// /tmp/ostrel-<uid> when XDG_RUNTIME_DIR is unset or empty.
std::string LockDir();

// The lock file's name for the microservice whose working directory has the
// cleaned absolute path `dir`: a 64-bit FNV-1a digest of it, in hex, with
// ".lock" (a shared digest only makes two microservices take turns).
std::string LockFileName(std::string_view dir);

class ServiceLock {
 public:
  // Locks `dir` for `service`. Creates the lock directory (0700) when it is
  // missing, and refuses it when it is not a directory of its own, or when an
  // account other than root and the running one owns it or may write it.
  // When another run holds the lock, says so once on the console and waits,
  // asking `interrupted` while it waits.
  static Result<ServiceLock> Acquire(const std::string& dir, const std::string& service,
                                     const std::function<Status()>& interrupted);
  // The lock file of the microservice whose working directory is `dir`.
  static Result<std::string> PathFor(const std::string& dir);
  const std::string& path() const { return file_.path(); }

 private:
  explicit ServiceLock(common::util::File file) : file_(std::move(file)) {}
  common::util::File file_;  // held open: the lock lives as long as it
};

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_SERVICE_LOCK_H_
