// SPDX-License-Identifier: Apache-2.0
#include "ostrel/ctl/output.h"

#include "common/util/file.h"

namespace ostrel::ctl {

std::optional<int> ParseCommandLine(const std::string& name, util::FlagSet& flags,
                                    const std::vector<std::string>& args) {
  std::string said;
  switch (flags.Parse(args, &said)) {
    case util::FlagSet::Outcome::kHelp:
      (void)common::util::WriteFully(1, said);
      return 0;
    case util::FlagSet::Outcome::kError:
      (void)common::util::WriteFully(2, said);
      return 2;
    case util::FlagSet::Outcome::kOk:
      break;
  }
  if (!flags.Args().empty()) {
    Complain(name, "unexpected argument " + flags.Args().front());
    (void)common::util::WriteFully(2, flags.Usage());
    return 2;
  }
  return std::nullopt;
}

void Output::Write(std::string_view text) {
  if (failed_) return;
  if (auto st = common::util::WriteFully(1, text); !st) {
    failed_ = true;
    Complain("ostrelctl", "standard output: " + st.error().message());
  }
}

void Complain(const std::string& name, std::string_view message) {
  std::string line = name + ": ";
  line.append(message);
  if (!line.ends_with('\n')) line.push_back('\n');
  (void)common::util::WriteFully(2, line);
}

}  // namespace ostrel::ctl
