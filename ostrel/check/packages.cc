// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/packages.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "ostrel/util/console.h"
#include "ostrel/util/walk.h"
#include "ostrel/util/zip_reader.h"

namespace ostrel::check {

namespace {

// File names on these hosts are often not UTF-8, so the rule is matched
// against raw bytes (Latin-1 mode), searched anywhere in the base name.
const RE2& ArchiveNameRule() {
  static const RE2* rule = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    return new RE2("Korvane1.0-(comparison|multiplex|mirzel)-([^\\.]+).zip", opts);
  }();
  return *rule;
}

}  // namespace

Status checkAndSetPackage(std::string* slot, const std::string& path, const std::string& kind) {
  if (!slot->empty()) return Fail(fmt::format("{}安装包重复", kind));
  *slot = path;
  return {};
}

Result<PackagePaths> findAndValidatePackages(const std::string& packageDir) {
  util::Printf("2 检测目录 {} 下comparison,multiplex,mirzel安装包是否存在\n", packageDir);
  PackagePaths paths;
  std::string packageVersion;
  const RE2& rule = ArchiveNameRule();

  auto walked = util::WalkTree(packageDir, [&](const util::WalkEntry& e) -> Status {
    if (e.is_dir) return {};
    std::string kind;
    std::string version;
    if (!RE2::PartialMatch(e.name, rule, &kind, &version)) return {};
    std::string* slot = kind == "comparison"  ? &paths.comparisonPackageFile
                        : kind == "multiplex" ? &paths.multiplexPackageFile
                                              : &paths.mirzelPackageFile;
    if (auto st = checkAndSetPackage(slot, std::string(e.path), kind); !st) return st;
    if (!packageVersion.empty() && packageVersion != version) {
      return Fail(fmt::format("安装包版本不一致: {} {}", packageVersion, version));
    }
    packageVersion = version;
    return {};
  });
  if (!walked) {
    util::Printf("2 在目录 {} 下检查安装包失败: {}", packageDir, walked.error().message());
    return PassUp(walked);
  }

  util::Printf("\tcomparison:{}\n", paths.comparisonPackageFile);
  util::Printf("\tmultiplex:{}\n", paths.multiplexPackageFile);
  util::Printf("\tmirzel:{}\n", paths.mirzelPackageFile);
  if (paths.comparisonPackageFile.empty() || paths.multiplexPackageFile.empty() ||
      paths.mirzelPackageFile.empty()) {
    util::Line("2 comparison,multiplex,mirzel安装包未找到");
    return Fail("comparison,multiplex,mirzel安装包未找到");
  }
  // Each archive must open and its directory agree with its entries before
  // anything is installed from it; entry data are checked when copied.
  for (const std::string* path :
       {&paths.comparisonPackageFile, &paths.multiplexPackageFile, &paths.mirzelPackageFile}) {
    if (auto archive = util::ZipArchive::Open(*path, /*check=*/true); !archive) {
      util::Printf("2 在目录 {} 下检查安装包失败: {}", packageDir, archive.error().message());
      return PassUp(archive);
    }
  }
  util::Line("2 安装包检查通过，comparison,multiplex,mirzel安装包存在且版本一致");
  paths.version = packageVersion;
  return paths;
}

}  // namespace ostrel::check
