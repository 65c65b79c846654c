// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/install.h"

#include <string_view>

#include "common/util/path.h"
#include "common/util/text.h"
#include "ostrel/install/copy.h"
#include "ostrel/install/properties.h"
#include "ostrel/options.h"

namespace ostrel::install {

namespace {

// The file plan's archive rows: install pattern, then removal pattern.
constexpr std::string_view kLibraryPattern = "mirzel\\.linux\\.x86_64\\.(debug.)?so$";
constexpr std::string_view kRuntimeFat = "sql-convert-runtime-fat-.*\\.jar$";
constexpr std::string_view kRuntimeAny = "sql-convert-runtime-.*\\.jar$";
constexpr std::string_view kCompareFat = "mirzel-compare-client-fat-.*\\.jar$";
constexpr std::string_view kCompareAny = "mirzel-compare-client-.*\\.jar$";
constexpr std::string_view kMultiplexFilter = "multiplex-filter-.*\\.jar$";
constexpr std::string_view kMultiplexDriver = "multiplex-driver-.*\\.jar$";
constexpr std::string_view kRuntimeNative = "sql-convert-runtime-native.*linux.*\\.jar$";

// A service address without white space around it or "/" at its end.
std::string BaseAddress(std::string_view url) {
  std::string_view s = common::util::Trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

common::util::Status CopyRow(const std::string& archive, std::string_view pattern,
                             std::string_view removal, const std::string& dir) {
  return copyFileFromZip(archive, std::string(pattern), std::string(removal), dir);
}

}  // namespace

common::util::Status install(const std::string& comparisonPackageFile,
                             const std::string& multiplexPackageFile,
                             const std::string& mirzelPackageFile, ConfigFile entry) {
  const std::string& packageDir = options().package_dir;

  if (auto st = CopyRow(mirzelPackageFile, kLibraryPattern, kLibraryPattern, entry.LibraryDir); !st)
    return st;
  if (auto st = copyFileFromConfigDir(packageDir, "mirzel.conf", entry.ConfigDir); !st) return st;
  for (const JarDir& jar : entry.JarLibraryDir) {
    if (auto st = CopyRow(mirzelPackageFile, kRuntimeFat, kRuntimeAny, jar.Dir); !st) return st;
    if (auto st = CopyRow(comparisonPackageFile, kCompareFat, kCompareAny, jar.Dir); !st) return st;
    if (auto st = CopyRow(multiplexPackageFile, kMultiplexFilter, kMultiplexFilter, jar.Dir); !st)
      return st;
    if (auto st = CopyRow(multiplexPackageFile, kMultiplexDriver, kMultiplexDriver, jar.Dir); !st)
      return st;
    if (entry.MirzelEnable) {
      if (auto st = CopyRow(mirzelPackageFile, kRuntimeNative, kRuntimeNative, jar.Dir); !st)
        return st;
    }
  }
  if (auto st = copyFileFromConfigDir(packageDir, "palvantis.properties", entry.ConfigDir); !st)
    return st;

  if (common::util::Trim(entry.CompareServiceUrl).empty()) {
    return common::util::Fail("安装失败，比对服务地址不能为空\n");
  }
  const std::string palvantis = common::util::JoinPath({entry.ConfigDir, "palvantis.properties"});
  if (auto st = updateOrAppendProperty(
          palvantis, "multi.send.change.data.http.url",
          BaseAddress(entry.CompareServiceUrl) + "/em/compare/upload/change/data");
      !st) {
    return st;
  }
  std::string uuid;
  if (!common::util::Trim(entry.UuidServiceUrl).empty())
    uuid = BaseAddress(entry.UuidServiceUrl) + "/ukagent/putSyncUuid";
  if (auto st = updateOrAppendProperty(palvantis, "multi.uuidServiceUrl", uuid); !st) return st;

  // Every connection file is checked before any is rewritten.
  for (const ConnectUrlFile& f : entry.ConnectUrlFiles) {
    if (auto st = f.ValidateKeys(); !st) return st;
  }
  for (const ConnectUrlFile& f : entry.ConnectUrlFiles) {
    if (auto st = updatePropertiesFile(f, entry); !st) return st;
  }
  return {};
}

}  // namespace ostrel::install
