// SPDX-License-Identifier: Apache-2.0
#include "common/util/ascii_case.h"

namespace common::util {

// Folds and compares strings byte by byte through AsciiToLower(char); a comparison makes no
// copies.
std::string AsciiToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

bool AsciiEqualIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

bool AsciiStartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  // The length test comes first, so a shorter s is false and substr has the prefix's full length.
  return s.size() >= prefix.size() && AsciiEqualIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace common::util
