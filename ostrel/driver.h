// SPDX-License-Identifier: Apache-2.0
// The run driver: the whole deployment as one fixed sequence of steps.
#ifndef OSTREL_DRIVER_H_
#define OSTREL_DRIVER_H_

#include <string>
#include <vector>

namespace ostrel {

// Runs the deployment for the command line `args` (without the program name)
// and returns the process's exit status.
int RunDeploy(const std::string& program, const std::vector<std::string>& args);

// Whether the entry named `configServiceName` is installed in this run.
bool isServiceNeedInstall(const std::string& configServiceName);

}  // namespace ostrel

#endif  // OSTREL_DRIVER_H_
