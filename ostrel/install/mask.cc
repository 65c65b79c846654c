// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/mask.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/util/ascii_case.h"
#include "common/util/text.h"
#include "ostrel/install/properties.h"

namespace ostrel::install {

namespace {

using Span = std::pair<size_t, size_t>;  // [begin, end) of a secret

size_t FindIgnoreCase(std::string_view s, std::string_view needle, size_t from = 0) {
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (common::util::AsciiEqualIgnoreCase(s.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The words that make a parameter secret wherever they stand in its name.
constexpr std::string_view kSecretWords[] = {"password", "pwd", "secret", "token"};

bool IsSecretName(std::string_view name) {
  for (std::string_view word : kSecretWords) {
    if (FindIgnoreCase(name, word) != std::string_view::npos) return true;
  }
  return false;
}

// The user information of the URL's first "//authority": the password of
// "user:password@", or all of a "token@" without a colon. It ends at the
// last "@" before the query, so that a password holding "@" or "/" is
// hidden whole.
void UserInfo(std::string_view url, size_t queryStart, std::vector<Span>* spans) {
  const size_t slashes = url.find("//");
  if (slashes == std::string_view::npos || slashes >= queryStart) return;
  const size_t begin = slashes + 2;
  const size_t at = url.substr(0, queryStart).rfind('@');
  if (at == std::string_view::npos || at <= begin) return;
  const std::string_view info = url.substr(begin, at - begin);
  const size_t colon = info.find(':');
  if (colon != std::string_view::npos) {
    if (begin + colon + 1 < at) spans->push_back({begin + colon + 1, at});
  } else if (info.find_first_of("/;?&()") == std::string_view::npos) {
    spans->push_back({begin, at});
  }
}

// The password of an Oracle connect string "user/password@" after
// "oracle:<driver type>:" (thin, oci, ...). The user part ends at the "@"
// that starts a "@//host" address, or else at the last "@" before the query.
void ConnectStringPassword(std::string_view url, size_t queryStart, std::vector<Span>* spans) {
  const std::string_view head = url.substr(0, queryStart);
  const size_t oracle = FindIgnoreCase(head, "oracle:");
  if (oracle == std::string_view::npos) return;
  const size_t type_end = head.find(':', oracle + 7);
  if (type_end == std::string_view::npos) return;
  const size_t begin = type_end + 1;
  size_t at = head.find("@//", begin);
  if (at == std::string_view::npos) at = head.rfind('@');
  if (at == std::string_view::npos || at < begin) return;
  const size_t slash = head.find('/', begin);
  if (slash == std::string_view::npos || slash >= at) return;
  if (slash + 1 < at) spans->push_back({slash + 1, at});
}

// The value of every "name=value" parameter with a secret name: in the
// query ("?a=b&c=d", a value ends at "&"), as a ";name=value" property (it
// ends at the next ";", and before the query at the query), and in
// parentheses ("(host=h,password=p)", "address=(host=h)(password=p)": it
// ends at "," or ")"). A value in braces ends at its "}".
void SecretParameters(std::string_view url, size_t queryStart, std::vector<Span>* spans) {
  int depth = 0;
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ')' && depth > 0) --depth;
    if (c == '(') ++depth;
    const bool separator = c == '&' || c == ';' || c == '(' || c == ',' || i == queryStart;
    if (!separator || (c == ',' && depth == 0)) continue;
    const size_t name_begin = i + 1;
    const size_t eq = url.find('=', name_begin);
    if (eq == std::string_view::npos) return;
    const std::string_view name = url.substr(name_begin, eq - name_begin);
    if (name.find_first_of("?&;(),") != std::string_view::npos) continue;
    if (!IsSecretName(common::util::Trim(name))) continue;
    const size_t value = eq + 1;
    size_t end;
    if (value < url.size() && url[value] == '{' && url.find('}', value) != std::string_view::npos) {
      end = url.find('}', value) + 1;
    } else if (depth > 0) {
      end = url.find_first_of(",)", value);
    } else if (i >= queryStart) {
      end = url.find_first_of(c == ';' ? ";&" : "&", value);
    } else {
      end = std::min(url.find(';', value), queryStart);
    }
    if (end == std::string_view::npos) end = url.size();
    if (end > value) spans->push_back({value, end});
  }
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  size_t queryStart = url.find('?');
  if (queryStart == std::string_view::npos) queryStart = url.size();
  std::vector<Span> spans;
  SecretParameters(url, queryStart, &spans);
  const size_t before = spans.size();
  ConnectStringPassword(url, queryStart, &spans);
  if (spans.size() == before) UserInfo(url, queryStart, &spans);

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

std::string MaskPropertyLine(std::string_view line) {
  // A line commented out is read as the line it was.
  std::string_view body = common::util::Trim(line);
  while (body.starts_with('#')) body = common::util::Trim(body.substr(1));
  const PropertyLine p = ClassifyPropertyLine(body);
  if (p.kind == PropertyLine::kKey && IsSecretName(p.key)) {
    return std::string(line.substr(0, line.find('=') + 1)) + std::string(kMask);
  }
  return MaskUrlPassword(line);
}

}  // namespace ostrel::install
