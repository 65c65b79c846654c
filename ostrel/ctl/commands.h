// SPDX-License-Identifier: Apache-2.0
// The commands of ostrelctl, the companion of ostrel: each takes the
// arguments after its name and returns the process's exit status (0 done,
// 1 a check or a comparison failed, 2 a malformed command line).
#ifndef OSTREL_CTL_COMMANDS_H_
#define OSTREL_CTL_COMMANDS_H_

#include <string>
#include <vector>

namespace ostrel::ctl {

// What a deployment with ostrel's options would change, without changing
// anything.
int RunPlan(const std::vector<std::string>& args);
// What the record says is installed in each microservice, and cut swaps.
int RunStatus(const std::vector<std::string>& args);
// The recorded files that are missing or changed since.
int RunVerify(const std::vector<std::string>& args);
// The log of runs.
int RunHistory(const std::vector<std::string>& args);

}  // namespace ostrel::ctl

#endif  // OSTREL_CTL_COMMANDS_H_
