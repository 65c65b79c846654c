#include "ostrel/install/properties.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>

#include <fmt/format.h>

#include "common/util/line_reader.h"
#include "common/util/path.h"
#include "common/util/text.h"
#include "ostrel/install/files.h"
#include "ostrel/install/mask.h"
#include "ostrel/install/mirzel_url.h"
#include "ostrel/util/console.h"
#include "ostrel/util/format.h"
#include "ostrel/util/fs.h"

namespace ostrel {

namespace {

constexpr size_t kFlushAt = 64 * 1024;

uint64_t RandomNumber() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) {
    // No entropy yet: uniqueness comes from O_EXCL and the retries anyway.
    static uint64_t counter = 0;
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr)) ^ ++counter;
  }
  return r;
}

// Reads `path` line by line into a new temporary file beside it; `onLine`
// writes each line's replacement, `onEnd` may append. Renames the temporary
// file over `path` when everything succeeded.
util::Status Rewrite(const std::string& path,
                     const std::function<util::Status(TempPropertiesFile&, std::string_view)>& onLine,
                     const std::function<util::Status(TempPropertiesFile&)>& onEnd) {
  auto in = OpenRead(path);
  if (!in) return std::unexpected(in.error());
  struct stat owner;
  if (::fstat(in->get(), &owner) != 0) return util::Fail(util::Error::Sys("stat", path, errno));
  auto tmp = TempPropertiesFile::Create(util::DirName(path));
  if (!tmp) return std::unexpected(tmp.error());
  util::LineReader reader(in->get(), path);
  std::string_view line;
  for (;;) {
    auto more = reader.Next(&line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto st = onLine(*tmp, line); !st) return st;
  }
  in->reset();
  if (auto st = onEnd(*tmp); !st) return st;
  return tmp->Commit(owner, path);
}

// A line written must read back as itself; a "\r" is lost only at the end of
// a line (see the line reader).
util::Status CheckOneLine(std::string_view line) {
  if (line.find('\n') != std::string_view::npos || line.ends_with('\r')) {
    return util::Fail(fmt::format("配置项含有换行符: {}", Quote(line)));
  }
  return {};
}

}  // namespace

PropertyLine ClassifyPropertyLine(std::string_view line) {
  if (util::Trim(line).starts_with("#")) return {};
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  return {PropertyLine::kKey, util::Trim(line.substr(0, eq)), util::Trim(line.substr(eq + 1))};
}

util::Result<TempPropertiesFile> TempPropertiesFile::Create(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    const std::string path = util::JoinPath({dir, fmt::format("mirzel-{}", RandomNumber() % 10000000000u)});
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempPropertiesFile(util::UniqueFd(fd), path);
    if (errno != EEXIST || attempt >= 100) return util::Fail(util::Error::Sys("open", path, errno));
  }
}

util::Status TempPropertiesFile::Flush() {
  auto st = WriteAll(fd_.get(), buf_, path_);
  buf_.clear();
  return st;
}

util::Status TempPropertiesFile::WriteLine(std::string_view line) {
  buf_.append(line);
  buf_.push_back('\n');
  if (buf_.size() >= kFlushAt) return Flush();
  return {};
}

util::Status TempPropertiesFile::Commit(const struct stat& owner, const std::string& target) {
  if (auto st = Flush(); !st) return st;
  // A service running as its own user must still read its settings: keep the
  // replaced file's owner and group when allowed to (the mode stays 0600).
  if (owner.st_uid != ::geteuid() || owner.st_gid != ::getegid()) {
    (void)::fchown(fd_.get(), owner.st_uid, owner.st_gid);
  }
  // On disk before the rename, so that a crash never leaves a short file.
  if (::fsync(fd_.get()) != 0) return util::Fail(util::Error::Sys("sync", path_, errno));
  if (auto st = CloseWritten(std::move(fd_), path_); !st) return st;
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return util::Fail(util::Error::Sys(fmt::format("rename {}", path_), target, errno));
  }
  return {};
}

util::Status writeNewProperties(TempPropertiesFile& tmp, std::string_view oldItem,
                                std::string_view newItem) {
  if (auto st = CheckOneLine(newItem); !st) return st;
  if (oldItem == newItem) return tmp.WriteLine(oldItem);
  if (auto st = tmp.WriteLine(fmt::format("# {}", oldItem)); !st) return st;
  return tmp.WriteLine(newItem);
}

util::Status updatePropertiesFile(const ConnectUrlFile& connectFile, const ConfigFile& entry) {
  const auto onLine = [&](TempPropertiesFile& tmp, std::string_view line) -> util::Status {
    const PropertyLine p = ClassifyPropertyLine(line);
    if (p.kind == PropertyLine::kKey && p.key == connectFile.UrlConfigName) {
      auto url = convertToMultiplexUrl(std::string(p.value), entry);
      if (!url) return std::unexpected(url.error());
      // The console never shows a password; the file gets the URL as it is.
      console::Printf("更新数据源配置项 {}: {} = {}\n", connectFile.File, p.key, MaskUrlPassword(*url));
      return writeNewProperties(tmp, line, fmt::format("{}={}", p.key, *url));
    }
    if (p.kind == PropertyLine::kKey && p.key == connectFile.DriverConfigName) {
      console::Printf("更新驱动配置项 {}: {} = {}\n", connectFile.File, p.key, kMirzelDriver);
      return writeNewProperties(tmp, line, fmt::format("{}={}", p.key, kMirzelDriver));
    }
    return tmp.WriteLine(line);
  };
  return Rewrite(connectFile.File, onLine, [](TempPropertiesFile&) -> util::Status { return {}; });
}

util::Status updateOrAppendProperty(const std::string& filePath, const std::string& key,
                                    const std::string& newValue) {
  const std::string newItem = fmt::format("{}={}", key, newValue);
  if (auto st = CheckOneLine(newItem); !st) return st;
  bool found = false;
  const auto onLine = [&](TempPropertiesFile& tmp, std::string_view line) -> util::Status {
    const PropertyLine p = ClassifyPropertyLine(line);
    if (p.kind != PropertyLine::kKey || p.key != key) return tmp.WriteLine(line);
    console::Printf("更新配置项 {}: {} = {}\n", filePath, key, newValue);
    found = true;
    return writeNewProperties(tmp, line, newItem);
  };
  const auto onEnd = [&](TempPropertiesFile& tmp) -> util::Status {
    if (found) return {};
    console::Printf("新增配置项 {}: {} = {}\n", filePath, key, newValue);
    return tmp.WriteLine(newItem);
  };
  return Rewrite(filePath, onLine, onEnd);
}

}  // namespace ostrel
