// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/mask.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/util/ascii_case.h"
#include "common/util/text.h"

namespace ostrel::install {

namespace {

using Span = std::pair<size_t, size_t>;  // [begin, end) of a secret

size_t FindIgnoreCase(std::string_view s, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (common::util::AsciiEqualIgnoreCase(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The password of "//user:password@host". The user part ends at the last "@"
// before the query, so that a password holding "@" or "/" is hidden whole.
void UserInfoPassword(std::string_view url, size_t queryStart, std::vector<Span>* spans) {
  const size_t slashes = url.find("//");
  if (slashes == std::string_view::npos || slashes >= queryStart) return;
  const size_t begin = slashes + 2;
  const size_t at = url.substr(0, queryStart).rfind('@');
  if (at == std::string_view::npos || at < begin) return;
  const size_t colon = url.find(':', begin);
  if (colon == std::string_view::npos || colon >= at) return;
  spans->push_back({colon + 1, at});
}

// The password of "thin:user/password@...". The user part ends at the "@"
// that starts a "@//host" address, or else at the last "@" before the query.
void OracleThinPassword(std::string_view url, size_t queryStart, std::vector<Span>* spans) {
  const size_t thin = FindIgnoreCase(url.substr(0, queryStart), "thin:");
  if (thin == std::string_view::npos) return;
  const size_t begin = thin + 5;
  const std::string_view head = url.substr(0, queryStart);
  size_t at = head.find("@//", begin);
  if (at == std::string_view::npos) at = head.rfind('@');
  if (at == std::string_view::npos || at < begin) return;
  const size_t slash = url.find('/', begin);
  if (slash == std::string_view::npos || slash >= at) return;
  spans->push_back({slash + 1, at});
}

// Values of the query parameters password and pwd.
void QueryPasswords(std::string_view url, size_t queryStart, std::vector<Span>* spans) {
  size_t pos = queryStart + 1;
  while (pos <= url.size()) {
    size_t end = url.find('&', pos);
    if (end == std::string_view::npos) end = url.size();
    const std::string_view piece = url.substr(pos, end - pos);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view name = common::util::Trim(piece.substr(0, eq));
      const bool secret = common::util::AsciiEqualIgnoreCase(name, "password") ||
                          common::util::AsciiEqualIgnoreCase(name, "pwd");
      if (secret && eq + 1 < piece.size()) {
        spans->push_back({pos + eq + 1, end});
      }
    }
    pos = end + 1;
  }
}

// Values of ";password=" and ";pwd=" properties (SQL Server and others). A
// value ends at the next ";", at the query before it, or, within the query,
// at "&"; a value in braces ends at its "}", so a ";" inside stays hidden.
void SemicolonPasswords(std::string_view url, size_t queryStart, std::vector<Span>* spans) {
  for (size_t semi = url.find(';'); semi != std::string_view::npos;
       semi = url.find(';', semi + 1)) {
    const size_t begin = semi + 1;
    const size_t eq = url.find('=', begin);
    if (eq == std::string_view::npos) return;
    const std::string_view name = common::util::Trim(url.substr(begin, eq - begin));
    if (!common::util::AsciiEqualIgnoreCase(name, "password") &&
        !common::util::AsciiEqualIgnoreCase(name, "pwd"))
      continue;
    const size_t value = eq + 1;
    size_t end;
    if (value < url.size() && url[value] == '{' && url.find('}', value) != std::string_view::npos) {
      end = url.find('}', value) + 1;
    } else {
      end = url.find_first_of(value < queryStart ? ";" : ";&", value);
      if (end == std::string_view::npos) end = url.size();
      if (value < queryStart) end = std::min(end, queryStart);
    }
    if (end > value) spans->push_back({value, end});
  }
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  size_t queryStart = url.find('?');
  std::vector<Span> spans;
  if (queryStart == std::string_view::npos) {
    queryStart = url.size();
  } else {
    QueryPasswords(url, queryStart, &spans);
  }
  const size_t before = spans.size();
  OracleThinPassword(url, queryStart, &spans);
  if (spans.size() == before) UserInfoPassword(url, queryStart, &spans);
  SemicolonPasswords(url, queryStart, &spans);

  // Overlapping spans (a ";password=" inside a user part or a query value)
  // are hidden as one.
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(url.size());
  size_t copied = 0;
  for (const auto& [b, e] : spans) {
    if (e <= copied) continue;
    if (b < copied) {
      out.resize(out.size() - kMask.size());
    } else {
      out.append(url.substr(copied, b - copied));
    }
    out.append(kMask);
    copied = e;
  }
  out.append(url.substr(copied));
  return out;
}

}  // namespace ostrel::install
