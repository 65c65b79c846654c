// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/redact.h"

namespace fennic::multiplex {
namespace {

// Masks URL credentials in one pass from left to right: each "://" starts an authority, whose end
// the predicate below finds, and the text is copied in pieces that skip the user information.
bool EndsAuthority(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '"' || c == '\\';
}

}  // namespace

std::string RedactUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this offset is in `out`
  for (size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos;
       scheme_end = text.find("://", scheme_end + 3)) {
    const size_t begin = scheme_end + 3;
    size_t end = begin;
    while (end < text.size() && !EndsAuthority(text[end])) ++end;
    const size_t at = text.substr(begin, end - begin).rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(done, begin - done)).append("***");
    done = begin + at;  // from the "@" on
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace fennic::multiplex
