// SPDX-License-Identifier: Apache-2.0
// What the commands of ostrelctl share: their options and their output.
#ifndef OSTREL_CTL_OUTPUT_H_
#define OSTREL_CTL_OUTPUT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/util/flags.h"

namespace ostrel::ctl {

// Parses `args` for the command `name` with the options of `flags`; any
// argument left over is an error. The exit status when the command must stop
// there (0 after the usage listing, 2 after a malformed command line, both
// said), none to go on.
std::optional<int> ParseCommandLine(const std::string& name, util::FlagSet& flags,
                                    const std::vector<std::string>& args);

// Writes to standard output; a failed write is said on standard error and
// makes Finish() give 1.
class Output {
 public:
  void Write(std::string_view text);
  // The exit status of a command that would otherwise end with `status`.
  int Finish(int status) const { return failed_ ? 1 : status; }

 private:
  bool failed_ = false;
};

// Says `message` on standard error as the command `name`'s.
void Complain(const std::string& name, std::string_view message);

}  // namespace ostrel::ctl

#endif  // OSTREL_CTL_OUTPUT_H_
