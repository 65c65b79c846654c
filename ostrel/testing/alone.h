// SPDX-License-Identifier: Apache-2.0
// The installation's building blocks on their own, for tests and fuzz
// targets: each runs in a transaction of its own, which it commits; an
// interrupt (SIGINT, SIGTERM) stops the preparation.
#ifndef OSTREL_TESTING_ALONE_H_
#define OSTREL_TESTING_ALONE_H_

#include <functional>
#include <string>

#include "ostrel/config_file.h"
#include "ostrel/error.h"
#include "ostrel/install/transaction.h"

namespace ostrel::install {

// Runs `changes` in a transaction of their own and commits it.
Status Alone(const std::function<Status(Transaction&)>& changes);

Status deleteOldPackage(const std::string& filePattern, const std::string& destDir);
Status copyFileFromZip(const std::string& zipFile, const std::string& filePatternInZip,
                       const std::string& oldPackagePattern, const std::string& destDir);
Status copyFileFromConfigDir(const std::string& configDir, const std::string& file,
                             const std::string& destDir);
Status copyFile(const std::string& srcFile, const std::string& destFile);
Status updatePropertiesFile(const ConnectUrlFile& connectFile, const ConfigFile& entry);
Status updateOrAppendProperty(const std::string& filePath, const std::string& key,
                              const std::string& newValue);

}  // namespace ostrel::install

#endif  // OSTREL_TESTING_ALONE_H_
