// SPDX-License-Identifier: Apache-2.0
// The differential check of the installation: a generated scenario installed
// by the tool and by the plain reference (plain_install.h), each on its own
// memory file system, entry after entry as the driver does, and compared.
#ifndef OSTREL_TESTING_MODEL_CHECK_H_
#define OSTREL_TESTING_MODEL_CHECK_H_

#include <string>

#include "ostrel/testing/scenario.h"

namespace ostrel::test {

struct ModelCheck {
  // The entries pass the content checks, so the tool would install them.
  bool valid = false;
  // The reference installed every entry.
  bool completed = false;
  // Empty when the two agree; else what differs.
  std::string mismatch;
};

// A scenario that completes in the reference must complete in the tool with
// the same console and the same files (kind, bytes, mode, link target). One
// that fails there must fail in the tool with the same message at the same
// entry, the failing entry's files as they were before it. Sets and restores
// the process-wide options.
ModelCheck CheckAgainstPlain(const Scenario& scenario);

}  // namespace ostrel::test

#endif  // OSTREL_TESTING_MODEL_CHECK_H_
