#include "ostrel/install/copy.h"

#include <memory>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/util/file.h"
#include "common/util/path.h"
#include "ostrel/install/zip_reader.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"
#include "ostrel/util/walk.h"

namespace ostrel {

namespace {

// Bytes moved per read and write when copying file content.
constexpr size_t kCopyChunk = 256 * 1024;

// File names on these hosts are often not UTF-8: patterns match raw bytes.
util::Result<std::unique_ptr<RE2>> CompileNamePattern(const std::string& pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  if (!re->ok()) return util::Fail(fmt::format("error parsing regexp {}: {}", pattern, re->error()));
  return re;
}

std::string MissingDirMessage(const std::string& dir) {
  return fmt::format("目录不存在: {} (可通过命令参数 -auto_create_dir 自动创建)\n", dir);
}

util::Status CreateDestDir(const std::string& dir) {
  if (!options().auto_create_dir) return util::Fail(MissingDirMessage(dir));
  console::Printf("创建目录: {}\n", dir);
  return util::MkdirAll(dir);
}

// Streams one entry into `destPath` in fixed-size chunks through `buf`; the
// destination changes only once the whole entry is on disk.
util::Status CopyEntry(const ZipArchive& archive, uint64_t index, const std::string& name,
                       const std::string& destPath, char* buf) {
  auto out = util::TempFile::Replacing(destPath);
  if (!out) return std::unexpected(out.error());
  auto entry = archive.OpenEntry(index, name);
  if (!entry) return std::unexpected(entry.error());
  for (;;) {
    auto n = entry->Read(buf, kCopyChunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = out->Write({buf, *n}); !st) return st;
  }
  return out->Commit();
}

}  // namespace

util::Status deleteOldPackage(const std::string& filePattern, const std::string& destDir) {
  auto re = CompileNamePattern(filePattern);
  if (!re) return std::unexpected(re.error());
  bool root = true;
  return WalkTree(destDir, [&](const WalkEntry& e) -> util::Status {
    // The destination itself is never removed, whatever it names: a file or
    // link there is for the copy to report.
    if (std::exchange(root, false)) return {};
    if (e.is_dir || !RE2::PartialMatch(e.name, **re)) return {};
    const std::string path(e.path);
    if (auto st = util::RemoveFile(path); !st) return st;
    console::Printf("删除文件: {}\n", path);
    return {};
  });
}

std::string_view EntryFileName(std::string_view entryName) {
  // Only the base name is used, so no folder of the entry's name (such as
  // "../" or "/") can lead out of the destination directory.
  const size_t slash = entryName.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? entryName : entryName.substr(slash + 1);
  // A NUL would end the path early in the system call: "..\0x" would be "..".
  if (base == "." || base == ".." || base.find('\0') != std::string_view::npos) return {};
  return base;
}

util::Status copyFileFromZip(const std::string& zipFile, const std::string& filePatternInZip,
                             const std::string& oldPackagePattern, const std::string& destDir) {
  // Only a missing directory matters here; any other trouble with it shows
  // in the removal walk or the copy.
  if (auto st = util::Stat(destDir); !st && util::IsNotExist(st.error())) {
    if (auto made = CreateDestDir(destDir); !made) return made;
  }
  if (auto st = deleteOldPackage(oldPackagePattern, destDir); !st) return st;

  auto re = CompileNamePattern(filePatternInZip);
  if (!re) return std::unexpected(re.error());
  auto archive = ZipArchive::Open(zipFile);
  if (!archive) return std::unexpected(archive.error());

  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  int copied = 0;
  for (uint64_t i = 0; i < archive->size(); ++i) {
    auto info = archive->Entry(i);
    if (!info) return std::unexpected(info.error());
    if (info->is_dir) continue;
    const std::string_view base = EntryFileName(info->name);
    if (base.empty() || !RE2::PartialMatch(base, **re)) continue;
    const std::string destPath = util::JoinPath({destDir, base});
    if (auto st = CopyEntry(*archive, i, info->name, destPath, buf.get()); !st) return st;
    console::Printf("复制文件: {} -> {}\n", info->name, destPath);
    ++copied;
  }
  if (copied != 0) {
    console::Printf("复制{}个文件\n", copied);
    return {};
  }
  std::string message = fmt::format("未找到匹配的文件: {}\n", filePatternInZip);
  console::Printf("{}", message);
  return util::Fail(std::move(message));
}

util::Status copyFileFromConfigDir(const std::string& configDir, const std::string& file,
                                   const std::string& destDir) {
  const std::string src = util::JoinPath({configDir, file});
  const std::string dest = util::JoinPath({destDir, file});
  if (auto st = util::Stat(src); !st && util::IsNotExist(st.error())) {
    return util::Fail(fmt::format("文件不存在: {}\n", src));
  }
  if (auto st = util::Stat(destDir); !st) {
    if (!util::IsNotExist(st.error())) return std::unexpected(st.error());
    if (auto made = CreateDestDir(destDir); !made) return made;
  }
  if (auto st = copyFile(src, dest); !st) return st;
  auto absSrc = util::AbsPath(src);
  if (!absSrc) return std::unexpected(absSrc.error());
  auto absDest = util::AbsPath(dest);
  if (!absDest) return std::unexpected(absDest.error());
  console::Line("复制文件: ", *absSrc, " -> ", *absDest);
  return {};
}

util::Status copyFile(const std::string& srcFile, const std::string& destFile) {
  auto in = util::OpenRegular(srcFile);
  if (!in) return std::unexpected(in.error());
  // Read whole before the rename, so a file copied onto itself stays intact.
  auto out = util::TempFile::Replacing(destFile);
  if (!out) return std::unexpected(out.error());
  const auto buf = std::make_unique_for_overwrite<char[]>(kCopyChunk);
  for (;;) {
    auto n = in->Read(buf.get(), kCopyChunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto st = out->Write({buf.get(), *n}); !st) return st;
  }
  return out->Commit();
}

}  // namespace ostrel
