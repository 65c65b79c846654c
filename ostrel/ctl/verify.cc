// SPDX-License-Identifier: Apache-2.0
#include "common/util/file.h"
#include "ostrel/ctl/commands.h"

namespace ostrel::ctl {

// Placeholder until the command is built.
int RunVerify(const std::vector<std::string>&) {
  (void)common::util::WriteFully(2, "ostrelctl verify: not built yet\n");
  return 2;
}

}  // namespace ostrel::ctl
