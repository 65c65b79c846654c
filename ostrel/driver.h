// SPDX-License-Identifier: Apache-2.0
// The run driver: the whole deployment as one fixed sequence of steps.
#ifndef OSTREL_DRIVER_H_
#define OSTREL_DRIVER_H_

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/check/packages.h"
#include "ostrel/config_file.h"
#include "ostrel/error.h"

namespace ostrel {

// What the checks of a run found: the archives and the entries to install.
struct CheckedRun {
  check::PackagePaths packages;
  std::vector<ConfigFile> entries;
};

// Steps 1 to 5 of a run for the command line `args` (without the program
// name), with their console: the command line, the packages, the install
// configuration, the service selection and the content checks. A run that
// ends there gives its exit status instead. `afterOptions`, when given, runs
// once the options are parsed, before anything is checked; its failure stops
// the run.
std::expected<CheckedRun, int> RunChecks(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const std::function<Status()>& afterOptions = {});

// Runs the deployment for the command line `args` (without the program name)
// and returns the process's exit status.
int RunDeploy(const std::string& program, const std::vector<std::string>& args);

// Sets the process's mask as a deployment has it: what the tool creates is
// never writable by group or others, whatever mask it was started with.
void UseInstallMask();

// Whether the entry named `configServiceName` is installed in this run.
bool isServiceNeedInstall(const std::string& configServiceName);

}  // namespace ostrel

#endif  // OSTREL_DRIVER_H_
