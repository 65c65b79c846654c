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
#include "ostrel/install/plan.h"
#include "ostrel/util/console.h"
#include "ostrel/util/format.h"

namespace ostrel::install {

namespace {

constexpr size_t kFlushAt = 64 * 1024;

// What a failed rewrite's temporary file is called when it is left for the
// operator to look at.
constexpr std::string_view kFailedRewritePrefix = "mirzel-";

// Reads `path` (what `tx` holds for it) line by line into a new temporary
// file beside it; `onLine` writes each line's replacement, `onEnd` may
// append. Stages the temporary file for `path` when everything succeeded.
Status Rewrite(Transaction& tx, const std::string& path,
               const std::function<Status(PropertiesRewrite&, std::string_view)>& onLine,
               const std::function<Status(PropertiesRewrite&)>& onEnd) {
  auto source = tx.Current(path);
  if (!source) return PassUp(source);
  auto in = common::util::OpenRegular(*source);
  if (!in) return PassUp(in);
  auto owner = in->Stat();
  if (!owner) return PassUp(owner);
  // A trusted link is followed: the file it leads to is rewritten and the
  // link stays.
  auto dest = tx.Destination(path);
  if (!dest) return PassUp(dest);
  auto tmp = PropertiesRewrite::Create(tx, common::util::RawDirName(*dest));
  if (!tmp) return PassUp(tmp);
  const auto copy = [&]() -> Status {
    common::util::LineReader reader(in->fd(), path);
    std::string_view line;
    for (;;) {
      auto more = reader.Next(&line);
      if (!more) return PassUp(more);
      if (!*more) break;
      if (auto st = tx.CheckInterrupt(); !st) return st;
      if (auto st = onLine(*tmp, line); !st) return st;
    }
    in->Reset();
    return onEnd(*tmp);
  };
  if (auto st = copy(); !st) {
    tmp->Abandon(!tx.CheckInterrupt());
    return st;
  }
  auto staged = tmp->Finish(*owner, *dest);
  if (!staged) return PassUp(staged);
  staged->set_source(RewriteSource(path));
  return tx.Add(std::move(*staged));
}

// A line written must read back as itself; a "\r" is lost only at the end of
// a line (see the line reader).
Status CheckOneLine(std::string_view line) {
  if (line.find('\n') != std::string_view::npos || line.ends_with('\r')) {
    return Fail(fmt::format("配置项含有换行符: {}", util::Quote(MaskUrlPassword(line))));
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

Result<PropertiesRewrite> PropertiesRewrite::Create(Transaction& tx, const std::string& dir) {
  // Errors name the file under the name it is kept under after a failure.
  auto tmp =
      tx.CreateTemp(dir, 0600, common::util::TempFile::OnFailure::kKeep, kFailedRewritePrefix);
  if (!tmp) return PassUp(tmp);
  PropertiesRewrite rewrite(std::move(*tmp));
  rewrite.digest_ = common::util::ContentDigest(tx.sha256());
  return rewrite;
}

Status PropertiesRewrite::Flush() {
  auto st = tmp_.Write(buf_);
  buf_.clear();
  return st;
}

Status PropertiesRewrite::WriteLine(std::string_view line) {
  digest_.Update(line);
  digest_.Update("\n");
  size_ += line.size() + 1;
  buf_.append(line);
  buf_.push_back('\n');
  if (buf_.size() >= kFlushAt) return Flush();
  return {};
}

Result<StagedFile> PropertiesRewrite::Finish(const struct stat& owner, const std::string& target) {
  if (auto st = Flush(); !st) {
    Abandon(false);
    return PassUp(st);
  }
  // A service running as its own user must still read its settings: the
  // replaced file's owner and group when allowed to, then its bits (0600
  // until now, while it was written).
  ChownLike(tmp_.file(), owner);
  if (auto st = tmp_.file().Chmod(owner.st_mode & 07777); !st) {
    Abandon(false);
    return PassUp(st);
  }
  tmp_.StartSync();
  std::string kept = KeptName();
  StagedFile staged(std::move(tmp_), target);
  staged.Written(std::move(digest_), size_);
  staged.KeepIfSyncFails(std::move(kept));
  return staged;
}

std::string PropertiesRewrite::KeptName() const {
  const std::string& path = tmp_.path();
  const size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + std::string(kFailedRewritePrefix) +
         path.substr(slash + 1 + kStagePrefix.size());
}

void PropertiesRewrite::Abandon(bool interrupted) {
  // What a failure leaves is for the operator to look at; an interrupted
  // run leaves nothing.
  if (interrupted) return tmp_.Discard();
  if (!buf_.empty()) (void)Flush();
  tmp_.Drop();  // closed, and kept under its own name
  // Under the name operators know; it is no longer the tool's to clean up.
  if (!common::util::Rename(tmp_.path(), KeptName())) return tmp_.Discard();
  tmp_.Forget();
}

Status writeNewProperties(PropertiesRewrite& tmp, std::string_view oldItem,
                          std::string_view newItem) {
  if (auto st = CheckOneLine(newItem); !st) return st;
  if (oldItem == newItem) return tmp.WriteLine(oldItem);
  if (auto st = tmp.WriteLine(fmt::format("# {}", oldItem)); !st) return st;
  return tmp.WriteLine(newItem);
}

Status updatePropertiesFile(Transaction& tx, const ConnectUrlFile& connectFile,
                            const ConfigFile& entry) {
  const auto onLine = [&](PropertiesRewrite& tmp, std::string_view line) -> Status {
    const PropertyLine p = ClassifyPropertyLine(line);
    if (p.kind == PropertyLine::kKey && p.key == connectFile.UrlConfigName) {
      auto url = convertToMultiplexUrl(std::string(p.value), entry);
      if (!url) return PassUp(url);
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
  return Rewrite(tx, connectFile.File, onLine, [](PropertiesRewrite&) -> Status { return {}; });
}

Status updateOrAppendProperty(Transaction& tx, const std::string& filePath, const std::string& key,
                              const std::string& newValue) {
  const std::string newItem = fmt::format("{}={}", key, newValue);
  if (auto st = CheckOneLine(newItem); !st) return st;
  bool found = false;
  // The values are service addresses, which may carry credentials.
  const std::string shown = MaskUrlPassword(newValue);
  const auto onLine = [&](PropertiesRewrite& tmp, std::string_view line) -> Status {
    const PropertyLine p = ClassifyPropertyLine(line);
    if (p.kind != PropertyLine::kKey || p.key != key) return tmp.WriteLine(line);
    util::Printf("更新配置项 {}: {} = {}\n", filePath, key, shown);
    found = true;
    return writeNewProperties(tmp, line, newItem);
  };
  const auto onEnd = [&](PropertiesRewrite& tmp) -> Status {
    if (found) return {};
    util::Printf("新增配置项 {}: {} = {}\n", filePath, key, shown);
    return tmp.WriteLine(newItem);
  };
  return Rewrite(tx, filePath, onLine, onEnd);
}

}  // namespace ostrel::install
