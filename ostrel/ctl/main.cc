// SPDX-License-Identifier: Apache-2.0
// ostrelctl: what ostrel would do, has done and has installed.
#include <string>
#include <string_view>
#include <vector>

#include "common/util/file.h"
#include "ostrel/ctl/commands.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: ostrelctl COMMAND [ARGS]\n"
    "  plan     -package_dir DIR -config_file FILE [-service_name a,b] [-auto_create_dir]\n"
    "           [-silence] [-json [FILE]]   what a deployment would change; changes nothing\n"
    "  status   [-json]                     what is installed in each microservice\n"
    "  verify                               recorded files that are missing or changed\n"
    "  history  [-json]                     the log of runs\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    (void)common::util::WriteFully(args.empty() ? 2 : 1, kUsage);
    return args.empty() ? 2 : 0;
  }
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "plan") return ostrel::ctl::RunPlan(rest);
  if (args[0] == "status") return ostrel::ctl::RunStatus(rest);
  if (args[0] == "verify") return ostrel::ctl::RunVerify(rest);
  if (args[0] == "history") return ostrel::ctl::RunHistory(rest);
  (void)common::util::WriteFully(
      2, "ostrelctl: unknown command " + args[0] + "\n" + std::string(kUsage));
  return 2;
}
