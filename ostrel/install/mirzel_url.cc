// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/mirzel_url.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/util/text.h"
#include "ostrel/util/console.h"

namespace ostrel::install {

namespace {

constexpr std::string_view kMirzelPrefix = "jdbc:mirzel:";

// The managed parameters that every rewrite sets from the entry, without mode.
std::string DialectParams(const ConfigFile& entry) {
  return fmt::format("sourceDialect={}&targetDialect={}&multiplexTargetDialects={}",
                     entry.SourceDialect, entry.TargetDialect,
                     common::util::Join(entry.MultiplexTargetDialects, ","));
}

}  // namespace

Result<std::string> convertToMultiplexUrl(const std::string& jdbcUrl, const ConfigFile& entry) {
  std::string_view url = jdbcUrl;
  if (url.starts_with(kMirzelPrefix)) return updateMirzelUrl(jdbcUrl, entry);
  if (url.starts_with("jdbc:")) url.remove_prefix(5);

  std::string_view inner = url;
  std::string_view query;
  if (const size_t q = url.find('?'); q != std::string_view::npos) {
    inner = url.substr(0, q);
    query = url.substr(q + 1);
  }
  // The URL's own query stays exactly as written, in front.
  std::string out(kMirzelPrefix);
  out.append(inner);
  out.push_back('?');
  if (!query.empty()) {
    out.append(query);
    out.push_back('&');
  }
  out.append(DialectParams(entry));
  if (entry.Multiplex) out.append("&mode=MULTIPLEX");
  return out;
}

Result<std::string> updateMirzelUrl(const std::string& jdbcUrl, const ConfigFile& entry) {
  std::string_view url = jdbcUrl;
  if (!url.starts_with(kMirzelPrefix)) {
    return Fail(fmt::format("不是有效的 mirzel URL: {}", jdbcUrl));
  }
  url.remove_prefix(kMirzelPrefix.size());

  std::string_view base = url;
  std::vector<std::string_view> kept;
  bool hasMode = false;
  std::string_view mode;
  if (const size_t q = url.find('?'); q != std::string_view::npos) {
    base = url.substr(0, q);
    // Names in order of first appearance, with their counts.
    std::vector<std::string_view> names;
    std::unordered_map<std::string_view, int> counts;
    for (std::string_view piece : common::util::Split(url.substr(q + 1), '&')) {
      piece = common::util::Trim(piece);
      if (piece.empty()) continue;
      const std::string_view name = piece.substr(0, piece.find('='));
      if (counts[name]++ == 0) names.push_back(name);
      if (piece.starts_with("mode=")) {
        hasMode = true;
        mode = piece.substr(5);
      } else if (!piece.starts_with("sourceDialect=") && !piece.starts_with("targetDialect=") &&
                 !piece.starts_with("multiplexTargetDialects=")) {
        kept.push_back(piece);
      }
    }
    std::vector<std::string> repeated;
    for (std::string_view name : names) {
      if (counts[name] > 1) repeated.emplace_back(name);
    }
    if (!repeated.empty()) {
      util::Printf("警告: URL配置参数存在重复项KEY: {}", common::util::Join(repeated, ", "));
    }
  }

  std::string out(kMirzelPrefix);
  out.append(base);
  out.push_back('?');
  for (std::string_view piece : kept) {
    out.append(piece);
    out.push_back('&');
  }
  out.append(DialectParams(entry));
  if (entry.Multiplex) {
    out.append("&mode=MULTIPLEX");
  } else if (hasMode && mode != "MULTIPLEX") {
    out.append("&mode=");
    out.append(mode);
  }
  return out;
}

}  // namespace ostrel::install
