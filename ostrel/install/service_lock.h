// SPDX-License-Identifier: Apache-2.0
// One installation at a time per microservice.
//
// An advisory lock (flock) on the microservice's working directory, or on its
// nearest existing parent while it does not exist yet. Nothing is left on
// disk: the lock goes with the descriptor, also when the process is killed.
#ifndef OSTREL_INSTALL_SERVICE_LOCK_H_
#define OSTREL_INSTALL_SERVICE_LOCK_H_

#include <functional>
#include <string>

#include "common/util/file.h"
#include "ostrel/error.h"

namespace ostrel::install {

class ServiceLock {
 public:
  // Locks `dir` for `service`. When another run holds the lock, says so once
  // on the console and waits, asking `interrupted` while it waits.
  static Result<ServiceLock> Acquire(const std::string& dir, const std::string& service,
                                     const std::function<Status()>& interrupted);

 private:
  explicit ServiceLock(common::util::File dir) : dir_(std::move(dir)) {}
  common::util::File dir_;  // held open: the lock lives as long as it
};

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_SERVICE_LOCK_H_
