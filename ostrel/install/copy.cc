// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/copy.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "common/util/file.h"
#include "common/util/path.h"
#include "ostrel/install/zip_reader.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"
#include "ostrel/util/interrupt.h"
#include "ostrel/util/walk.h"

namespace ostrel::install {

namespace {

// Bytes moved per read and write when copying file content.
constexpr size_t kCopyChunk = 256 * 1024;

// File names on these hosts are often not UTF-8: patterns match raw bytes.
common::util::Result<std::unique_ptr<RE2>> CompileNamePattern(const std::string& pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok())
    return common::util::Fail(fmt::format("error parsing regexp {}: {}", pattern, re->error()));
  return re;
}

std::string MissingDirMessage(const std::string& dir) {
  return fmt::format("目录不存在: {} (可通过命令参数 -auto_create_dir 自动创建)\n", dir);
}

common::util::Status CreateDestDir(const std::string& dir) {
  if (!options().auto_create_dir) return common::util::Fail(MissingDirMessage(dir));
  util::Printf("创建目录: {}\n", dir);
  return common::util::MkdirAll(dir);
}

// Writes one entry whole to a temporary file beside `destPath`, streamed in
// fixed-size chunks through `buf`; nothing at `destPath` changes yet. With
// `goesAway` the file there is removed before the swap, so the new one takes
// nothing from it, as a file copied after the removal would not.
common::util::Result<common::util::TempFile> StageEntry(const ZipArchive& archive, uint64_t index,
                                                        const std::string& name,
                                                        const std::string& destPath, bool goesAway,
                                                        char* buf) {
  auto out = goesAway ? common::util::TempFile::Fresh(destPath)
                      : common::util::TempFile::Replacing(destPath);
  if (!out) return common::util::PassUp(out);
  auto entry = archive.OpenEntry(index, name);
  if (!entry) return common::util::PassUp(entry);
  for (;;) {
    if (auto st = util::CheckInterrupt(); !st) return common::util::PassUp(st);
    auto n = entry->Read(buf, kCopyChunk);
    if (!n) return common::util::PassUp(n);
    if (*n == 0) break;
    if (auto st = out->Write({buf, *n}); !st) return common::util::PassUp(st);
  }
  if (auto st = out->Finish(); !st) return common::util::PassUp(st);
  return std::move(*out);
}

// The non-directories at any depth below `destDir` whose base name matches
// `filePattern`, in walk order; `destDir` itself never is one.
common::util::Result<std::vector<std::string>> FindOldFiles(const std::string& filePattern,
                                                            const std::string& destDir) {
  auto re = CompileNamePattern(filePattern);
  if (!re) return common::util::PassUp(re);
  std::vector<std::string> found;
  bool root = true;
  auto st = util::WalkTree(destDir, [&](const util::WalkEntry& e) -> common::util::Status {
    // The destination itself is never removed, whatever it names: a file or
    // link there is for the copy to report.
    if (std::exchange(root, false)) return {};
    if (!e.is_dir && RE2::PartialMatch(e.name, **re)) found.emplace_back(e.path);
    return {};
  });
  if (!st) return common::util::PassUp(st);
  return found;
}

common::util::Status RemoveOldFiles(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto st = common::util::RemoveFile(path); !st) return st;
    util::Printf("删除文件: {}\n", path);
  }
  return {};
}

// An entry written to its temporary file, waiting for the swap.
struct StagedEntry {
  common::util::TempFile file;
  std::string entryName;
  std::string destPath;
};

}  // namespace

common::util::Status deleteOldPackage(const std::string& filePattern, const std::string& destDir) {
  auto old = FindOldFiles(filePattern, destDir);
  if (!old) return common::util::PassUp(old);
  return RemoveOldFiles(*old);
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

common::util::Status copyFileFromZip(const std::string& zipFile,
                                     const std::string& filePatternInZip,
                                     const std::string& oldPackagePattern,
                                     const std::string& destDir) {
  // Only a missing directory matters here; any other trouble with it shows
  // in the removal walk or the copy.
  if (auto st = common::util::Stat(destDir); !st && common::util::IsNotExist(st.error())) {
    if (auto made = CreateDestDir(destDir); !made) return made;
  }
  // Found before staging, so no temporary file is among them.
  auto old = FindOldFiles(oldPackagePattern, destDir);
  if (!old) return common::util::PassUp(old);
  std::set<std::string> removed;
  for (const std::string& path : *old) removed.insert(common::util::CleanPath(path));

  auto re = CompileNamePattern(filePatternInZip);
  if (!re) return common::util::PassUp(re);
  auto archive = ZipArchive::Open(zipFile);
  if (!archive) return common::util::PassUp(archive);

  // Stage every entry of the row first: until all are whole on disk, no old
  // file is touched, and a failure drops the staged ones (their destructors
  // remove them).
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  std::vector<StagedEntry> staged;
  for (uint64_t i = 0; i < archive->size(); ++i) {
    auto info = archive->Entry(i);
    if (!info) return common::util::PassUp(info);
    if (info->is_dir) continue;
    const std::string_view base = EntryFileName(info->name);
    if (base.empty() || !RE2::PartialMatch(base, **re)) continue;
    std::string destPath = common::util::JoinPath({destDir, base});
    const bool goesAway = removed.contains(common::util::CleanPath(destPath));
    auto file = StageEntry(*archive, i, info->name, destPath, goesAway, buf.get());
    if (!file) return common::util::PassUp(file);
    staged.push_back({std::move(*file), info->name, std::move(destPath)});
  }
  if (staged.empty()) {
    std::string message = fmt::format("未找到匹配的文件: {}\n", filePatternInZip);
    util::Printf("{}", message);
    return common::util::Fail(std::move(message));
  }
  if (auto st = util::CheckInterrupt(); !st) return st;

  // The swap: quick, and not interrupted halfway.
  if (auto st = RemoveOldFiles(*old); !st) return st;
  for (StagedEntry& s : staged) {
    if (auto st = s.file.Commit(); !st) return st;
    util::Printf("复制文件: {} -> {}\n", s.entryName, s.destPath);
  }
  util::Printf("复制{}个文件\n", staged.size());
  return {};
}

common::util::Status copyFileFromConfigDir(const std::string& configDir, const std::string& file,
                                           const std::string& destDir) {
  const std::string src = common::util::JoinPath({configDir, file});
  const std::string dest = common::util::JoinPath({destDir, file});
  if (auto st = common::util::Stat(src); !st && common::util::IsNotExist(st.error())) {
    return common::util::Fail(fmt::format("文件不存在: {}\n", src));
  }
  if (auto st = common::util::Stat(destDir); !st) {
    if (!common::util::IsNotExist(st.error())) return common::util::PassUp(st);
    if (auto made = CreateDestDir(destDir); !made) return made;
  }
  if (auto st = copyFile(src, dest); !st) return st;
  auto absSrc = common::util::AbsPath(src);
  if (!absSrc) return common::util::PassUp(absSrc);
  auto absDest = common::util::AbsPath(dest);
  if (!absDest) return common::util::PassUp(absDest);
  util::Line("复制文件: ", *absSrc, " -> ", *absDest);
  return {};
}

common::util::Status copyFile(const std::string& srcFile, const std::string& destFile) {
  auto in = common::util::OpenRegular(srcFile);
  if (!in) return common::util::PassUp(in);
  // Read whole before the rename, so a file copied onto itself stays intact.
  auto out = common::util::TempFile::Replacing(destFile);
  if (!out) return common::util::PassUp(out);
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (;;) {
    auto n = in->Read(buf.get(), kCopyChunk);
    if (!n) return common::util::PassUp(n);
    if (*n == 0) break;
    if (auto st = out->Write({buf.get(), *n}); !st) return st;
    if (auto st = util::CheckInterrupt(); !st) return st;
  }
  return out->Commit();
}

}  // namespace ostrel::install
