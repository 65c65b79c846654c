// SPDX-License-Identifier: Apache-2.0
// Step 2 of a run: finding the three release archives in the package directory.
#ifndef OSTREL_CHECK_PACKAGES_H_
#define OSTREL_CHECK_PACKAGES_H_

#include <string>

#include "ostrel/error.h"

namespace ostrel::check {

struct PackagePaths {
  std::string comparisonPackageFile;
  std::string multiplexPackageFile;
  std::string mirzelPackageFile;
  std::string version = {};  // the release version their names share
};

// Walks the tree under `packageDir` for archives named by the release naming
// rule, requires one of each kind with one common version, and returns their
// paths. Logs its own progress.
Result<PackagePaths> findAndValidatePackages(const std::string& packageDir);

// Stores `path` in an empty slot; a filled slot is the duplicate error.
Status checkAndSetPackage(std::string* slot, const std::string& path, const std::string& kind);

}  // namespace ostrel::check

#endif  // OSTREL_CHECK_PACKAGES_H_
