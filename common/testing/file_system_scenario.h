// SPDX-License-Identifier: Apache-2.0
// Steps through the file module and the seam that a file system must take as
// the kernel does, for holding an implementation against the disk: run on
// each, below the same absolute path, the transcripts must be equal.
#ifndef COMMON_TESTING_FILE_SYSTEM_SCENARIO_H_
#define COMMON_TESTING_FILE_SYSTEM_SCENARIO_H_

#include <functional>
#include <string>

namespace common::test {

// Makes a symbolic link `at` to `target`; 0 or an errno.
using SymlinkFn = std::function<int(const std::string& target, const std::string& at)>;

// The names in `dir`, a directory's with "/" after it, sorted, or the error.
std::string Names(const std::string& dir);

// Runs the steps below `root` (an empty directory) on whatever file system
// is in place and returns what each gave, one line a step.
std::string FileSystemScenario(const std::string& root, const SymlinkFn& symlink);

// Steps over what is already below `root`: "lower/" holding the files "f"
// ("one") and "g" ("two"), the directory "d" with "x" ("x"), and the link
// "l" -> "f". Read, overwritten, appended to, removed, renamed and listed.
std::string FileSystemScenarioOverExisting(const std::string& root);

// Makes what FileSystemScenarioOverExisting expects, on whatever file
// system is in place.
void MakeExisting(const std::string& root, const SymlinkFn& symlink);

}  // namespace common::test

#endif  // COMMON_TESTING_FILE_SYSTEM_SCENARIO_H_
