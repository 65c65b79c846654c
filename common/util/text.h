// SPDX-License-Identifier: Apache-2.0
// Small text helpers shared by both deliverables.
#ifndef COMMON_UTIL_TEXT_H_
#define COMMON_UTIL_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::util {

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// sets `len` to the bytes used; an invalid or truncated sequence yields
// U+FFFD with len 1 (as does an empty input, with len 0).
char32_t DecodeRune(std::string_view s, size_t* len);
// Appends the UTF-8 form of `r` to `out`.
void AppendRune(std::string* out, char32_t r);

// White space as Unicode defines it: \t \n \v \f \r, blank, U+0085, U+00A0
// and the other space separators (U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// Removes leading and trailing white space (IsSpace) from `s`.
std::string_view Trim(std::string_view s);

// Splits `s` at every occurrence of `sep`; an empty `s` gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The 64-bit FNV-1a digest of `s`: a name for a path that fits in a file
// name (no defence against a chosen collision; the paths are root's).
uint64_t Fnv1a64(std::string_view s);

}  // namespace common::util

#endif  // COMMON_UTIL_TEXT_H_
