// SPDX-License-Identifier: Apache-2.0
// Step 1 of a run: the command line and the pre-install checks of the paths.
#ifndef OSTREL_CHECK_COMMAND_LINE_H_
#define OSTREL_CHECK_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/options.h"
#include "ostrel/util/flags.h"

namespace ostrel::check {

// Registers the five options with their defaults and help texts; parsing the
// returned set fills `*opts`.
util::FlagSet MakeFlagSet(const std::string& program, Options* opts);

// Parses `args` (argv without the program name) into the process-wide option
// record, logs the check summary and the option values, checks the install
// configuration file, the package directory and its two templates, and
// returns the problems found (empty when all is in order). A help request or
// a malformed command line ends the process inside the option parser.
std::vector<std::string> parseCommandLine(const std::string& program,
                                          const std::vector<std::string>& args);

// Logs the fixed summary of every check a run makes.
void logPreInstallationChecks();

}  // namespace ostrel::check

#endif  // OSTREL_CHECK_COMMAND_LINE_H_
