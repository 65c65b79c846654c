// SPDX-License-Identifier: Apache-2.0
// Letter case beyond ASCII: equality under Unicode simple case folding and
// Unicode upper-casing, one code point at a time, for text that the operator
// writes (dialect and database type names). ASCII-only letter case is
// common/util/ascii_case.h.
#ifndef OSTREL_UTIL_UNICODE_CASE_H_
#define OSTREL_UTIL_UNICODE_CASE_H_

#include <string>
#include <string_view>

namespace ostrel::util {

// Whether `a` and `b` are equal ignoring letter case ("Oracle" and "ORACLE",
// also "myſql" and "MYSQL"). Bytes that are not valid UTF-8 match only
// themselves.
bool UnicodeEqualFold(std::string_view a, std::string_view b);

// `s` with every character mapped to its simple upper-case form; bytes that
// are not valid UTF-8 are kept as they are.
std::string UnicodeToUpper(std::string_view s);

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_UNICODE_CASE_H_
