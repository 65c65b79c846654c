// SPDX-License-Identifier: Apache-2.0
#include "ostrel/testing/plain_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "common/util/file.h"
#include "common/util/line_reader.h"
#include "common/util/path.h"
#include "common/util/text.h"
#include "ostrel/install/copy.h"
#include "ostrel/install/mask.h"
#include "ostrel/install/mirzel_url.h"
#include "ostrel/install/properties.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"
#include "ostrel/util/trust.h"
#include "ostrel/util/zip_reader.h"

namespace ostrel::test {

namespace {

namespace cu = common::util;

bool Matches(std::string_view name, std::string_view pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  return RE2::PartialMatch(name, RE2(pattern, opts));
}

// Creates `path`, or truncates what it names (a trusted link followed; any
// other link is removed first, so a new file takes its place), for writing.
Result<cu::File> CreateOrTruncate(const std::string& path) {
  if (auto st = cu::Lstat(path); st && S_ISLNK(st->st_mode)) {
    auto trusted = util::TrustedLink(path, *st);
    if (!trusted) return PassUp(trusted);
    if (!*trusted) {
      if (auto removed = cu::RemoveFile(path); !removed) return PassUp(removed);
    }
  }
  int fd = -1;
  if (int err = cu::CurrentFileSystem().Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666, &fd)) {
    return Fail(fmt::format("open {}: {}", path, std::strerror(err)));
  }
  return cu::File(fd, path);
}

Status WriteAndClose(cu::File& out, std::string_view data) {
  if (auto st = out.WriteAll(data); !st) return st;
  return out.Close();
}

// Depth first, names in byte order, links never entered but for a trusted
// one given as the root.
Status Walk(const std::string& path, const std::function<Status(const std::string&, bool)>& visit,
            bool root = true) {
  auto st = root ? cu::Stat(path) : cu::Lstat(path);
  if (!st) return PassUp(st);
  const bool dir = S_ISDIR(st->st_mode);
  if (auto s = visit(path, dir); !s) return s;
  if (!dir) return {};
  auto names = cu::ListDir(path);
  if (!names) return PassUp(names);
  std::sort(names->begin(), names->end(), [](auto& a, auto& b) { return a.name < b.name; });
  for (const cu::DirEntry& e : *names) {
    if (auto s = Walk(cu::JoinPath({path, e.name}), visit, false); !s) return s;
  }
  return {};
}

Status DeleteOld(std::string_view pattern, const std::string& dir) {
  return Walk(dir, [&](const std::string& path, bool isDir) -> Status {
    if (isDir || path == dir || !Matches(cu::BaseName(path), pattern)) return {};
    if (auto st = cu::RemoveFile(path); !st) return st;
    util::Printf("删除文件: {}\n", path);
    return {};
  });
}

// A missing destination directory: made, or the tool's complaint.
Status MakeMissingDir(const std::string& dir) {
  if (!options().auto_create_dir) {
    return Fail(fmt::format("目录不存在: {} (可通过命令参数 -auto_create_dir 自动创建)\n", dir));
  }
  util::Printf("创建目录: {}\n", dir);
  return cu::MkdirAll(dir);
}

Status CopyFromZip(const std::string& zip, std::string_view pattern, std::string_view removal,
                   const std::string& dir) {
  if (auto st = cu::Stat(dir); !st && cu::IsNotExist(st.error())) {
    if (auto made = MakeMissingDir(dir); !made) return made;
  }
  if (auto st = DeleteOld(removal, dir); !st) return st;
  auto archive = util::ZipArchive::Open(zip);
  if (!archive) return PassUp(archive);
  int copied = 0;
  for (uint64_t i = 0; i < archive->size(); ++i) {
    auto info = archive->Entry(i);
    if (!info) return PassUp(info);
    const std::string_view base = install::EntryFileName(info->name);
    if (info->is_dir || base.empty() || !Matches(base, pattern)) continue;
    const std::string dest = cu::JoinPath({dir, base});
    auto out = CreateOrTruncate(dest);
    if (!out) return PassUp(out);
    auto in = archive->OpenEntry(i, info->name);
    if (!in) return PassUp(in);
    std::string content;
    char buf[4096];
    for (;;) {
      auto n = in->Read(buf, sizeof buf);
      if (!n) return PassUp(n);
      if (*n == 0) break;
      content.append(buf, *n);
    }
    if (auto st = WriteAndClose(*out, content); !st) return st;
    util::Printf("复制文件: {} -> {}\n", info->name, dest);
    ++copied;
  }
  if (copied == 0) {
    std::string message = fmt::format("未找到匹配的文件: {}\n", pattern);
    util::Printf("{}", message);
    return Fail(std::move(message));
  }
  util::Printf("复制{}个文件\n", copied);
  return {};
}

Status CopyTemplate(const std::string& file, const std::string& dir) {
  const std::string src = cu::JoinPath({options().package_dir, file});
  const std::string dest = cu::JoinPath({dir, file});
  if (auto st = cu::Stat(src); !st && cu::IsNotExist(st.error())) {
    return Fail(fmt::format("文件不存在: {}\n", src));
  }
  if (auto st = cu::Stat(dir); !st) {
    if (!cu::IsNotExist(st.error())) return PassUp(st);
    if (auto made = MakeMissingDir(dir); !made) return made;
  }
  auto content = cu::ReadWholeFile(src);
  if (!content) return PassUp(content);
  auto out = CreateOrTruncate(dest);
  if (!out) return PassUp(out);
  if (auto st = WriteAndClose(*out, *content); !st) return st;
  auto absSrc = cu::AbsPath(src);
  if (!absSrc) return PassUp(absSrc);
  auto absDest = cu::AbsPath(dest);
  if (!absDest) return PassUp(absDest);
  util::Line("复制文件: ", *absSrc, " -> ", *absDest);
  return {};
}

// Reads `path` line by line; `onLine` appends each line's replacement to the
// new text, which then replaces the file that `path` leads to: a new file
// renamed over it, with its bits.
Status Rewrite(const std::string& path,
               const std::function<Status(std::string_view, std::string&)>& onLine,
               const std::function<void(std::string&)>& onEnd) {
  auto target = util::ResolveTrusted(path, true);
  if (!target) return PassUp(target);
  auto old = cu::Stat(*target);
  if (!old) return PassUp(old);
  auto text = cu::ReadWholeFile(path);
  if (!text) return PassUp(text);
  auto reader = cu::LineReader::FromString(*text);
  std::string out;
  std::string_view line;
  for (;;) {
    auto more = reader.Next(&line);
    if (!more) return PassUp(more);
    if (!*more) break;
    if (auto st = onLine(line, out); !st) return st;
  }
  onEnd(out);
  const std::string tmp = cu::JoinPath({cu::DirName(*target), "mirzel-plain"});
  int fd = -1;
  if (int err = cu::CurrentFileSystem().Open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600, &fd)) {
    return Fail(fmt::format("open {}: {}", tmp, std::strerror(err)));
  }
  cu::File file(fd, tmp);
  if (auto st = file.Chmod(old->st_mode & 07777); !st) return st;
  if (auto st = WriteAndClose(file, out); !st) return st;
  return cu::Rename(tmp, *target);
}

// The old line once when it stays, else commented out above the new one.
void Replace(std::string_view oldLine, const std::string& newLine, std::string& out) {
  if (oldLine != newLine) out += fmt::format("# {}\n", oldLine);
  out += newLine + "\n";
}

Status SetProperty(const std::string& path, const std::string& key, const std::string& value) {
  bool found = false;
  return Rewrite(
      path,
      [&](std::string_view line, std::string& out) -> Status {
        const install::PropertyLine p = install::ClassifyPropertyLine(line);
        if (p.kind != install::PropertyLine::kKey || p.key != key) {
          out += std::string(line) + "\n";
          return {};
        }
        util::Printf("更新配置项 {}: {} = {}\n", path, key, value);
        found = true;
        Replace(line, key + "=" + value, out);
        return {};
      },
      [&](std::string& out) {
        if (found) return;
        util::Printf("新增配置项 {}: {} = {}\n", path, key, value);
        out += key + "=" + value + "\n";
      });
}

Status RewriteConnectionFile(const ConnectUrlFile& f, const ConfigFile& entry) {
  return Rewrite(
      f.File,
      [&](std::string_view line, std::string& out) -> Status {
        const install::PropertyLine p = install::ClassifyPropertyLine(line);
        if (p.kind == install::PropertyLine::kKey && p.key == f.UrlConfigName) {
          auto url = install::convertToMultiplexUrl(std::string(p.value), entry);
          if (!url) return PassUp(url);
          util::Printf("更新数据源配置项 {}: {} = {}\n", f.File, p.key,
                       install::MaskUrlPassword(*url));
          Replace(line, std::string(p.key) + "=" + *url, out);
        } else if (p.kind == install::PropertyLine::kKey && p.key == f.DriverConfigName) {
          util::Printf("更新驱动配置项 {}: {} = {}\n", f.File, p.key, install::kMirzelDriver);
          Replace(line, std::string(p.key) + "=" + std::string(install::kMirzelDriver), out);
        } else {
          out += std::string(line) + "\n";
        }
        return {};
      },
      [](std::string&) {});
}

std::string BaseAddress(std::string_view url) {
  std::string s(cu::Trim(url));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status PlainInstall(const std::string& comparisonArchive, const std::string& multiplexArchive,
                    const std::string& mirzelArchive, const ConfigFile& entry) {
  if (auto st = CopyFromZip(mirzelArchive, "mirzel\\.linux\\.x86_64\\.(debug.)?so$",
                            "mirzel\\.linux\\.x86_64\\.(debug.)?so$", entry.LibraryDir);
      !st) {
    return st;
  }
  if (auto st = CopyTemplate("mirzel.conf", entry.ConfigDir); !st) return st;
  for (const JarDir& jar : entry.JarLibraryDir) {
    struct JarRow {
      const std::string& zip;
      std::string_view pattern, removal;
    };
    std::vector<JarRow> rows = {
        {mirzelArchive, "sql-convert-runtime-fat-.*\\.jar$", "sql-convert-runtime-.*\\.jar$"},
        {comparisonArchive, "mirzel-compare-client-fat-.*\\.jar$",
         "mirzel-compare-client-.*\\.jar$"},
        {multiplexArchive, "multiplex-filter-.*\\.jar$", "multiplex-filter-.*\\.jar$"},
        {multiplexArchive, "multiplex-driver-.*\\.jar$", "multiplex-driver-.*\\.jar$"},
    };
    if (entry.MirzelEnable) {
      rows.push_back({mirzelArchive, "sql-convert-runtime-native.*linux.*\\.jar$",
                      "sql-convert-runtime-native.*linux.*\\.jar$"});
    }
    for (const JarRow& row : rows) {
      if (auto st = CopyFromZip(row.zip, row.pattern, row.removal, jar.Dir); !st) return st;
    }
  }
  if (auto st = CopyTemplate("palvantis.properties", entry.ConfigDir); !st) return st;

  if (cu::Trim(entry.CompareServiceUrl).empty()) {
    return Fail("安装失败，比对服务地址不能为空\n");
  }
  const std::string palvantis = cu::JoinPath({entry.ConfigDir, "palvantis.properties"});
  if (auto st =
          SetProperty(palvantis, "multi.send.change.data.http.url",
                      BaseAddress(entry.CompareServiceUrl) + "/em/compare/upload/change/data");
      !st) {
    return st;
  }
  const std::string uuid = cu::Trim(entry.UuidServiceUrl).empty()
                               ? ""
                               : BaseAddress(entry.UuidServiceUrl) + "/ukagent/putSyncUuid";
  if (auto st = SetProperty(palvantis, "multi.uuidServiceUrl", uuid); !st) return st;
  for (const ConnectUrlFile& f : entry.ConnectUrlFiles) {
    if (auto st = f.ValidateKeys(); !st) return st;
  }
  for (const ConnectUrlFile& f : entry.ConnectUrlFiles) {
    if (auto st = RewriteConnectionFile(f, entry); !st) return st;
  }
  return {};
}

}  // namespace ostrel::test
