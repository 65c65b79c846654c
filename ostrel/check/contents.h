// SPDX-License-Identifier: Apache-2.0
// Step 4 of a run: the content of every entry of the install configuration.
#ifndef OSTREL_CHECK_CONTENTS_H_
#define OSTREL_CHECK_CONTENTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/config_file.h"
#include "ostrel/error.h"

namespace ostrel::check {

// The whole step: the presence of the required keys in every entry, then the
// directories, dialects and properties keys of every entry, all problems
// collected into one report (the returned error's message, composed for the
// console with util::Compose).
Status checkConfigFileContents(const std::vector<ConfigFile>& entries);

// Re-reads the install configuration (the config_file option) and returns one
// note per entry that lacks a required key, or a single text describing a
// read or decode failure, each composed for the console (util::Compose).
// Empty when all is in order.
std::vector<std::string> validateConfigFile(const std::vector<ConfigFile>& entries);

// The issues of the entry at `index` (from 0): directories, dialects and the
// keys of its properties files, in that order. Logs what it checks.
std::vector<std::string> validateConfigFileContent(const ConfigFile& entry, size_t index);

// Appends an issue when `dir` is not a usable directory; a missing one is
// fine when the auto_create_dir option is set.
void checkDirAndAppendIssue(const std::string& dir, std::string_view attribute,
                            std::vector<std::string>* issues);

}  // namespace ostrel::check

#endif  // OSTREL_CHECK_CONTENTS_H_
