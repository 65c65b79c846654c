// SPDX-License-Identifier: Apache-2.0
#include "ostrel/testing/alone.h"

#include "ostrel/install/copy.h"
#include "ostrel/install/properties.h"
#include "ostrel/util/interrupt.h"

namespace ostrel::install {

Status Alone(const std::function<Status(Transaction&)>& changes) {
  Transaction tx(util::CheckInterrupt);
  if (auto st = changes(tx); !st) return st;
  if (auto st = tx.CheckInterrupt(); !st) return st;
  return tx.Commit();
}

Status deleteOldPackage(const std::string& filePattern, const std::string& destDir) {
  return Alone([&](Transaction& tx) { return deleteOldPackage(tx, filePattern, destDir); });
}

Status copyFileFromZip(const std::string& zipFile, const std::string& filePatternInZip,
                       const std::string& oldPackagePattern, const std::string& destDir) {
  return Alone([&](Transaction& tx) {
    return copyFileFromZip(tx, zipFile, filePatternInZip, oldPackagePattern, destDir);
  });
}

Status copyFileFromConfigDir(const std::string& configDir, const std::string& file,
                             const std::string& destDir) {
  return Alone(
      [&](Transaction& tx) { return copyFileFromConfigDir(tx, configDir, file, destDir); });
}

Status copyFile(const std::string& srcFile, const std::string& destFile) {
  return Alone([&](Transaction& tx) { return copyFile(tx, srcFile, destFile); });
}

Status updatePropertiesFile(const ConnectUrlFile& connectFile, const ConfigFile& entry) {
  return Alone([&](Transaction& tx) { return updatePropertiesFile(tx, connectFile, entry); });
}

Status updateOrAppendProperty(const std::string& filePath, const std::string& key,
                              const std::string& newValue) {
  return Alone(
      [&](Transaction& tx) { return updateOrAppendProperty(tx, filePath, key, newValue); });
}

}  // namespace ostrel::install
