// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/properties.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>

#include "common/util/file.h"
#include "common/util/line_reader.h"
#include "common/util/path.h"
#include "common/util/text.h"
#include "ostrel/install/mask.h"
#include "ostrel/install/mirzel_url.h"
#include "ostrel/util/console.h"
#include "ostrel/util/format.h"
#include "ostrel/util/interrupt.h"

namespace ostrel::install {

namespace {

constexpr size_t kFlushAt = 64 * 1024;

// Reads `path` line by line into a new temporary file beside it; `onLine`
// writes each line's replacement, `onEnd` may append. Renames the temporary
// file over `path` when everything succeeded.
common::util::Status Rewrite(
    const std::string& path,
    const std::function<common::util::Status(TempPropertiesFile&, std::string_view)>& onLine,
    const std::function<common::util::Status(TempPropertiesFile&)>& onEnd) {
  auto in = common::util::OpenRegular(path);
  if (!in) return common::util::PassUp(in);
  auto owner = in->Stat();
  if (!owner) return common::util::PassUp(owner);
  auto tmp = TempPropertiesFile::Create(common::util::DirName(path));
  if (!tmp) return common::util::PassUp(tmp);
  const auto copy = [&]() -> common::util::Status {
    common::util::LineReader reader(in->fd(), path);
    std::string_view line;
    for (;;) {
      auto more = reader.Next(&line);
      if (!more) return common::util::PassUp(more);
      if (!*more) break;
      if (auto st = util::CheckInterrupt(); !st) return st;
      if (auto st = onLine(*tmp, line); !st) return st;
    }
    in->Reset();
    return onEnd(*tmp);
  };
  if (auto st = copy(); !st) {
    tmp->Abandon();
    return st;
  }
  return tmp->Commit(*owner, path);
}

// A line written must read back as itself; a "\r" is lost only at the end of
// a line (see the line reader).
common::util::Status CheckOneLine(std::string_view line) {
  if (line.find('\n') != std::string_view::npos || line.ends_with('\r')) {
    return common::util::Fail(fmt::format("配置项含有换行符: {}", util::Quote(line)));
  }
  return {};
}

}  // namespace

PropertyLine ClassifyPropertyLine(std::string_view line) {
  if (common::util::Trim(line).starts_with("#")) return {};
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return {PropertyLine::kKey, common::util::Trim(line.substr(0, eq)),
          common::util::Trim(line.substr(eq + 1))};
}

common::util::Result<TempPropertiesFile> TempPropertiesFile::Create(const std::string& dir) {
  auto tmp = common::util::TempFile::Create(dir, "mirzel-", 0600,
                                            common::util::TempFile::OnFailure::kKeep);
  if (!tmp) return common::util::PassUp(tmp);
  return TempPropertiesFile(std::move(*tmp));
}

common::util::Status TempPropertiesFile::Flush() {
  auto st = tmp_.Write(buf_);
  buf_.clear();
  return st;
}

common::util::Status TempPropertiesFile::WriteLine(std::string_view line) {
  buf_.append(line);
  buf_.push_back('\n');
  if (buf_.size() >= kFlushAt) return Flush();
  return {};
}

common::util::Status TempPropertiesFile::Commit(const struct stat& owner,
                                                const std::string& target) {
  if (auto st = Flush(); !st) return st;
  // A service running as its own user must still read its settings: keep the
  // replaced file's owner and group when allowed to (the mode stays 0600).
  tmp_.ChownLike(owner);
  return tmp_.Commit(target);
}

void TempPropertiesFile::Abandon() {
  // What a failure leaves is for the operator to look at; an interrupted
  // run leaves nothing.
  if (util::InterruptSignal() != 0) return tmp_.Discard();
  if (!buf_.empty()) (void)Flush();
  tmp_.Drop();
}

common::util::Status writeNewProperties(TempPropertiesFile& tmp, std::string_view oldItem,
                                        std::string_view newItem) {
  if (auto st = CheckOneLine(newItem); !st) return st;
  if (oldItem == newItem) return tmp.WriteLine(oldItem);
  if (auto st = tmp.WriteLine(fmt::format("# {}", oldItem)); !st) return st;
  return tmp.WriteLine(newItem);
}

common::util::Status updatePropertiesFile(const ConnectUrlFile& connectFile,
                                          const ConfigFile& entry) {
  const auto onLine = [&](TempPropertiesFile& tmp, std::string_view line) -> common::util::Status {
    const PropertyLine p = ClassifyPropertyLine(line);
    if (p.kind == PropertyLine::kKey && p.key == connectFile.UrlConfigName) {
      auto url = convertToMultiplexUrl(std::string(p.value), entry);
      if (!url) return common::util::PassUp(url);
      // The console never shows a password; the file gets the URL as it is.
      util::Printf("更新数据源配置项 {}: {} = {}\n", connectFile.File, p.key,
                   MaskUrlPassword(*url));
      return writeNewProperties(tmp, line, fmt::format("{}={}", p.key, *url));
    }
    if (p.kind == PropertyLine::kKey && p.key == connectFile.DriverConfigName) {
      util::Printf("更新驱动配置项 {}: {} = {}\n", connectFile.File, p.key, kMirzelDriver);
      return writeNewProperties(tmp, line, fmt::format("{}={}", p.key, kMirzelDriver));
    }
    return tmp.WriteLine(line);
  };
  return Rewrite(connectFile.File, onLine,
                 [](TempPropertiesFile&) -> common::util::Status { return {}; });
}

common::util::Status updateOrAppendProperty(const std::string& filePath, const std::string& key,
                                            const std::string& newValue) {
  const std::string newItem = fmt::format("{}={}", key, newValue);
  if (auto st = CheckOneLine(newItem); !st) return st;
  bool found = false;
  const auto onLine = [&](TempPropertiesFile& tmp, std::string_view line) -> common::util::Status {
    const PropertyLine p = ClassifyPropertyLine(line);
    if (p.kind != PropertyLine::kKey || p.key != key) return tmp.WriteLine(line);
    util::Printf("更新配置项 {}: {} = {}\n", filePath, key, newValue);
    found = true;
    return writeNewProperties(tmp, line, newItem);
  };
  const auto onEnd = [&](TempPropertiesFile& tmp) -> common::util::Status {
    if (found) return {};
    util::Printf("新增配置项 {}: {} = {}\n", filePath, key, newValue);
    return tmp.WriteLine(newItem);
  };
  return Rewrite(filePath, onLine, onEnd);
}

}  // namespace ostrel::install
