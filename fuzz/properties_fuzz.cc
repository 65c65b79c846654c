// SPDX-License-Identifier: Apache-2.0
// The properties rewrite and the key check, on a file in memory:
// - every line the key check takes as defining a key is a key line of that
//   key for the rewrite, and the key check finds a key exactly when some
//   line defines it;
// - a rewrite replaces exactly the key lines of its keys, each by "# " and the
//   old line followed by the new line (or by the old line alone when that is
//   already the new one); every other line comes out unchanged and in order;
// - a second rewrite of the result changes nothing;
// - a failed rewrite leaves the file untouched.
//
// Input: line 1 the URL key, line 2 the driver key, line 3 a value that the
// append operation sets the URL key to; the rest is the properties file.
#include <fcntl.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/testing/memory_file_system.h"
#include "common/util/file.h"
#include "common/util/line_reader.h"
#include "common/util/text.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/url_stable.h"
#include "ostrel/config_file.h"
#include "ostrel/install/mirzel_url.h"
#include "ostrel/install/properties.h"
#include "ostrel/testing/alone.h"
#include "ostrel/util/console.h"

namespace {

constexpr char kDir[] = "/svc";

// The files live in memory, behind the file system seam: the rewrites' syncs
// and renames cost nothing and nothing touches the disk.
common::test::MemoryFileSystem& Memory() {
  static common::test::MemoryFileSystem& fs = *[] {
    ostrel::util::SetOutputFd(-1);
    auto* m = new common::test::MemoryFileSystem();
    common::util::SetFileSystem(m);
    return m;
  }();
  return fs;
}

// Empties the file system but for the directory the files go in.
void Reset() {
  Memory().Clear();
  if (!common::util::MkdirAll(kDir)) std::abort();
}

void WriteFile(const std::string& path, std::string_view content) {
  int fd = -1;
  if (common::util::CurrentFileSystem().Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd) != 0)
    std::abort();
  common::util::File file(fd, path);
  if (!file.WriteAll(content) || !file.Close()) std::abort();
}

std::string ReadFile(const std::string& path) {
  auto content = common::util::ReadWholeFile(path);
  if (!content) std::abort();
  return *content;
}

// The lines as both operations read them; nullopt when one is too long.
std::optional<std::vector<std::string>> Lines(std::string_view text) {
  common::util::LineReader reader = common::util::LineReader::FromString(text);
  std::vector<std::string> lines;
  std::string_view line;
  for (;;) {
    auto more = reader.Next(&line);
    if (!more) return std::nullopt;
    if (!*more) return lines;
    lines.emplace_back(line);
  }
}

// A key as the installation names them: the key check and the rewrite agree
// only on keys without "=" and surrounding white space that do not read as
// comments.
bool PlainKey(std::string_view key) {
  return !key.empty() && key.find('=') == std::string_view::npos &&
         common::util::Trim(key) == key && !key.starts_with("#") && !key.starts_with("//");
}

// A line ending in "\r" cannot be written back as itself: the next read drops
// that "\r" with the "\n" after it.
bool EndsInCR(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.ends_with('\r')) return true;
  }
  return false;
}

// The file `in` becomes when the key lines that `replace` names are replaced:
// `replace` gives the new line of a line, or nullopt when it keeps the line.
// `appended` is the line expected after all others, if any.
std::string Expected(const std::vector<std::string>& in,
                     const std::function<std::optional<std::string>(const std::string&)>& replace,
                     const std::optional<std::string>& appended) {
  std::string out;
  for (const std::string& line : in) {
    const std::optional<std::string> repl = replace(line);
    if (repl && *repl != line) {
      out += "# " + line + "\n" + *repl + "\n";
    } else {
      out += line + "\n";
    }
  }
  if (appended) out += *appended + "\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> head;
  std::string_view content = input;
  while (head.size() < 3) {
    const size_t nl = content.find('\n');
    if (nl == std::string_view::npos) return 0;
    head.push_back(content.substr(0, nl));
    content.remove_prefix(nl + 1);
  }
  Reset();
  ostrel::ConnectUrlFile file{std::string(kDir) + "/db.properties", std::string(head[0]),
                              std::string(head[1])};
  ostrel::ConfigFile entry;
  entry.SourceDialect = "mysql";
  entry.TargetDialect = "POSTGRESQL";
  entry.MultiplexTargetDialects = {"mysql", "POSTGRESQL"};
  entry.Multiplex = !head[2].empty() && head[2][0] == '1';
  const std::string value(head[2]);

  const auto in = Lines(content);
  if (!in) {  // a line too long: the rewrite stops and leaves the file as it was
    WriteFile(file.File, content);
    FUZZ_CHECK(!ostrel::install::updatePropertiesFile(file, entry).has_value(),
               "a line too long was accepted");
    FUZZ_CHECK(ReadFile(file.File) == content, "a failed rewrite changed the file");
    return 0;
  }

  // The key check against the rewrite's reading of each line.
  WriteFile(file.File, content);
  for (const std::string* key : {&file.UrlConfigName, &file.DriverConfigName}) {
    bool defined = false;
    for (const std::string& line : *in) {
      if (!ostrel::LineDefinesKey(line, *key)) continue;
      defined = true;
      if (!PlainKey(*key)) continue;
      const ostrel::install::PropertyLine p = ostrel::install::ClassifyPropertyLine(line);
      FUZZ_CHECK(p.kind == ostrel::install::PropertyLine::kKey && p.key == *key,
                 fmt::format("key check finds {} in a line the rewrite does not: {}", *key, line));
    }
    auto found = file.KeyExists(*key);
    FUZZ_CHECK(found.has_value() && *found == defined,
               fmt::format("KeyExists({}) disagrees with the lines", *key));
  }

  // The connection file rewrite.
  const auto replaceConnect = [&](const std::string& line) -> std::optional<std::string> {
    const ostrel::install::PropertyLine p = ostrel::install::ClassifyPropertyLine(line);
    if (p.kind != ostrel::install::PropertyLine::kKey) return std::nullopt;
    if (p.key == file.UrlConfigName) {
      auto url = ostrel::install::convertToMultiplexUrl(std::string(p.value), entry);
      if (!url) std::abort();
      return fmt::format("{}={}", p.key, *url);
    }
    if (p.key == file.DriverConfigName)
      return fmt::format("{}={}", p.key, ostrel::install::kMirzelDriver);
    return std::nullopt;
  };
  auto st = ostrel::install::updatePropertiesFile(file, entry);
  FUZZ_CHECK(st.has_value(), "rewrite failed: " + st.error().message());
  const std::string first = ReadFile(file.File);
  FUZZ_CHECK(first == Expected(*in, replaceConnect, std::nullopt),
             "rewrite gave other lines:\n" + first);

  bool stable = !EndsInCR(*in);
  for (const std::string& line : *in) {
    const ostrel::install::PropertyLine p = ostrel::install::ClassifyPropertyLine(line);
    if (p.kind == ostrel::install::PropertyLine::kKey && p.key == file.UrlConfigName &&
        !fuzz::RewriteIsStable(p.value, entry)) {
      stable = false;
    }
  }
  if (stable) {
    st = ostrel::install::updatePropertiesFile(file, entry);
    FUZZ_CHECK(st.has_value(), "second rewrite failed: " + st.error().message());
    FUZZ_CHECK(ReadFile(file.File) == first, "second rewrite changed the file");
  }

  // Setting one key, or appending it.
  Reset();
  WriteFile(file.File, content);
  const std::string& key = file.UrlConfigName;
  const std::string newItem = fmt::format("{}={}", key, value);
  st = ostrel::install::updateOrAppendProperty(file.File, key, value);
  if (newItem.ends_with('\r')) {
    FUZZ_CHECK(!st.has_value(), "a value that cannot be read back was written: " + value);
    FUZZ_CHECK(ReadFile(file.File) == content, "a failed update changed the file");
    return 0;
  }
  FUZZ_CHECK(st.has_value(), "update failed: " + st.error().message());
  const std::string set = ReadFile(file.File);
  bool had = false;
  const auto replaceKey = [&](const std::string& line) -> std::optional<std::string> {
    const ostrel::install::PropertyLine p = ostrel::install::ClassifyPropertyLine(line);
    if (p.kind != ostrel::install::PropertyLine::kKey || p.key != key) return std::nullopt;
    had = true;
    return newItem;
  };
  for (const std::string& line : *in) replaceKey(line);
  FUZZ_CHECK(
      set == Expected(*in, replaceKey, had ? std::nullopt : std::optional<std::string>(newItem)),
      "update gave other lines:\n" + set);
  if (PlainKey(key) && !EndsInCR(*in)) {
    st = ostrel::install::updateOrAppendProperty(file.File, key, value);
    FUZZ_CHECK(st.has_value(), "second update failed: " + st.error().message());
    FUZZ_CHECK(ReadFile(file.File) == set, "second update changed the file");
  }
  return 0;
}
