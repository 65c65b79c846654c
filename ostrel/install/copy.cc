// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/copy.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "common/util/file.h"
#include "common/util/path.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"
#include "ostrel/util/interrupt.h"
#include "ostrel/util/trust.h"
#include "ostrel/util/walk.h"
#include "ostrel/util/zip_reader.h"

namespace ostrel::install {

namespace {

namespace cu = common::util;

// Bytes moved per read and write when copying file content.
constexpr size_t kCopyChunk = 256 * 1024;

// File names on these hosts are often not UTF-8: patterns match raw bytes.
// The file plan asks for the same few patterns in every microservice and jar
// directory; each is compiled once per run, and its matcher warms up once.
Result<const RE2*> CompileNamePattern(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> compiled;
  const std::lock_guard lock(mu);
  if (auto it = compiled.find(pattern); it != compiled.end()) return it->second.get();
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return Fail(fmt::format("error parsing regexp {}: {}", pattern, re->error()));
  return compiled.emplace(pattern, std::move(re)).first->second.get();
}

Status CreateDestDir(Transaction& tx, const std::string& dir) {
  if (!options().auto_create_dir) {
    return Fail(fmt::format("目录不存在: {} (可通过命令参数 -auto_create_dir 自动创建)\n", dir));
  }
  util::Printf("创建目录: {}\n", dir);
  return tx.MakeDirs(dir);
}

// Writes one entry whole to a staged file for `destPath`, streamed in
// fixed-size chunks through `buf`.
Result<StagedFile> StageEntry(Transaction& tx, const std::string& zipFile,
                              const util::ZipArchive& archive, uint64_t index,
                              const std::string& name, uint32_t crc, const std::string& destPath,
                              char* buf) {
  auto out = tx.Replacing(destPath);
  if (!out) return PassUp(out);
  // The reader checks the content against the archive's CRC-32: no need to
  // compute it again.
  out->set_known_crc32(crc);
  out->set_source(fmt::format("{}({})", zipFile, name));
  auto entry = archive.OpenEntry(index, name);
  if (!entry) return PassUp(entry);
  for (;;) {
    if (auto st = tx.CheckInterrupt(); !st) return PassUp(st);
    auto n = entry->Read(buf, kCopyChunk);
    if (!n) return PassUp(n);
    if (*n == 0) break;
    if (auto st = out->Write({buf, *n}); !st) return PassUp(st);
  }
  if (auto st = out->Complete(); !st) return PassUp(st);
  return std::move(*out);
}

// The non-directories at any depth below `destDir`, as the transaction
// leaves it, whose base name matches `filePattern`, in walk order;
// `destDir` itself never is one.
Result<std::vector<std::string>> FindOldFiles(Transaction& tx, const std::string& filePattern,
                                              const std::string& destDir) {
  auto re = CompileNamePattern(filePattern);
  if (!re) return PassUp(re);
  // A directory given as a trusted link is walked as the directory it leads
  // to (the walk follows a root that ends in "/"); its entries are named
  // below the name given.
  std::string walked = destDir;
  if (auto st = cu::Lstat(destDir); st && S_ISLNK(st->st_mode)) {
    auto trusted = util::ResolveTrusted(destDir, true);
    if (!trusted) return PassUp(trusted);
    if (auto to = cu::Stat(*trusted); to && S_ISDIR(to->st_mode)) walked += "/";
  }
  std::vector<std::string> found;
  bool root = true;
  auto st = tx.Walk(walked, [&](const util::WalkEntry& e) -> Status {
    // The destination itself is never removed, whatever it names: a file or
    // link there is for the copy to report.
    if (std::exchange(root, false)) return {};
    if (!e.is_dir && RE2::PartialMatch(e.name, **re)) found.emplace_back(e.path);
    return {};
  });
  if (!st) return PassUp(st);
  return found;
}

Status MarkRemoved(Transaction& tx, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto st = tx.Remove(path); !st) return st;
  }
  return {};
}

void LogRemoved(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) util::Printf("删除文件: {}\n", path);
}

}  // namespace

Status deleteOldPackage(Transaction& tx, const std::string& filePattern,
                        const std::string& destDir) {
  auto old = FindOldFiles(tx, filePattern, destDir);
  if (!old) return PassUp(old);
  if (auto st = MarkRemoved(tx, *old); !st) return st;
  LogRemoved(*old);
  return {};
}

std::string_view EntryFileName(std::string_view entryName) {
  // Only the base name is used, so no folder of the entry's name (such as
  // "../" or "/") can lead out of the destination directory.
  const size_t slash = entryName.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? entryName : entryName.substr(slash + 1);
  // A NUL would end the path early in the system call: "..\0x" would be "..".
  if (base == "." || base == ".." || base.find('\0') != std::string_view::npos) return {};
  return base;
}

Status copyFileFromZip(Transaction& tx, const std::string& zipFile,
                       const std::string& filePatternInZip, const std::string& oldPackagePattern,
                       const std::string& destDir) {
  // Only a missing directory matters here; any other trouble with it shows
  // in the removal walk or the copy.
  if (auto st = cu::Stat(destDir); !st && cu::IsNotExist(st.error())) {
    if (auto made = CreateDestDir(tx, destDir); !made) return made;
  }
  auto old = FindOldFiles(tx, oldPackagePattern, destDir);
  if (!old) return PassUp(old);

  auto re = CompileNamePattern(filePatternInZip);
  if (!re) return PassUp(re);
  auto archive = util::ZipArchive::Open(zipFile);
  if (!archive) return PassUp(archive);
  if (auto st = MarkRemoved(tx, *old); !st) return st;

  struct Copied {
    std::string entryName;
    std::string destPath;
  };
  std::vector<Copied> copied;
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (uint64_t i = 0; i < archive->size(); ++i) {
    auto info = archive->Entry(i);
    if (!info) return PassUp(info);
    if (info->is_dir) continue;
    const std::string_view base = EntryFileName(info->name);
    if (base.empty() || !RE2::PartialMatch(base, **re)) continue;
    std::string destPath = cu::JoinPath({destDir, base});
    auto file = StageEntry(tx, zipFile, *archive, i, info->name, info->crc, destPath, buf.get());
    if (!file) return PassUp(file);
    if (auto st = tx.Add(std::move(*file)); !st) return st;
    copied.push_back({info->name, std::move(destPath)});
  }
  if (copied.empty()) {
    util::Printf("未找到匹配的文件: {}\n", filePatternInZip);
    return Fail(fmt::format("未找到匹配的文件: {}\n", filePatternInZip));
  }
  LogRemoved(*old);
  for (const Copied& c : copied) util::Printf("复制文件: {} -> {}\n", c.entryName, c.destPath);
  util::Printf("复制{}个文件\n", copied.size());
  return {};
}

Status copyFileFromConfigDir(Transaction& tx, const std::string& configDir, const std::string& file,
                             const std::string& destDir) {
  const std::string src = cu::JoinPath({configDir, file});
  const std::string dest = cu::JoinPath({destDir, file});
  if (auto st = cu::Stat(src); !st && cu::IsNotExist(st.error())) {
    return Fail(fmt::format("文件不存在: {}\n", src));
  }
  if (auto st = cu::Stat(destDir); !st) {
    if (!cu::IsNotExist(st.error())) return PassUp(st);
    if (auto made = CreateDestDir(tx, destDir); !made) return made;
  }
  // A template that replaces nothing belongs to whoever owns the working
  // directory, as the service that reads it does.
  auto dirOwner = cu::Stat(destDir);
  if (!dirOwner) return PassUp(dirOwner);
  if (auto st = copyFile(tx, src, dest, &*dirOwner); !st) return st;
  auto absSrc = cu::AbsPath(src);
  if (!absSrc) return PassUp(absSrc);
  auto absDest = cu::AbsPath(dest);
  if (!absDest) return PassUp(absDest);
  util::Line("复制文件: ", *absSrc, " -> ", *absDest);
  return {};
}

Status copyFile(Transaction& tx, const std::string& srcFile, const std::string& destFile,
                const struct stat* newFileOwner) {
  auto source = tx.Current(srcFile);
  if (!source) return PassUp(source);
  auto in = cu::OpenRegular(*source);
  if (!in) return PassUp(in);
  auto out = tx.Replacing(destFile);
  if (!out) return PassUp(out);
  if (newFileOwner != nullptr) out->OwnIfNew(*newFileOwner);
  out->set_source(srcFile);
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (;;) {
    auto n = in->Read(buf.get(), kCopyChunk);
    if (!n) return PassUp(n);
    if (*n == 0) break;
    if (auto st = out->Write({buf.get(), *n}); !st) return st;
    if (auto st = tx.CheckInterrupt(); !st) return st;
  }
  if (auto st = out->Complete(); !st) return st;
  return tx.Add(std::move(*out));
}

}  // namespace ostrel::install
