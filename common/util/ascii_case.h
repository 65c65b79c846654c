// SPDX-License-Identifier: Apache-2.0
// Letter case of ASCII only: A-Z against a-z; every other byte, UTF-8
// included, stands for itself. For protocol words and names that are ASCII
// by definition (URL schemes, header names, log level names). Letter case
// beyond ASCII is the deploy tool's ostrel/util/unicode_case.h.
#ifndef COMMON_UTIL_ASCII_CASE_H_
#define COMMON_UTIL_ASCII_CASE_H_

#include <string>
#include <string_view>

namespace common::util {

constexpr char AsciiToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string AsciiToLower(std::string_view s);

// Whether `a` and `b` are equal when A-Z count as a-z.
bool AsciiEqualIgnoreCase(std::string_view a, std::string_view b);

// Whether `s` begins with `prefix` when A-Z count as a-z.
bool AsciiStartsWithIgnoreCase(std::string_view s, std::string_view prefix);

}  // namespace common::util

#endif  // COMMON_UTIL_ASCII_CASE_H_
