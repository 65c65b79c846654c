// SPDX-License-Identifier: Apache-2.0
// The one rule by which every JSON reader of both deliverables matches an
// object key to a declared key.
#ifndef COMMON_UTIL_JSON_KEY_H_
#define COMMON_UTIL_JSON_KEY_H_

#include <string_view>

namespace common::util {

// Whether the object key `key` names the declared key `declared` (ASCII):
// equal without regard to letter case, as Unicode simple case folding has
// it. Besides the ASCII letters themselves only the Kelvin sign (U+212A,
// folds to k) and the long s (U+017F, folds to s) fold onto an ASCII letter.
bool JsonKeyMatches(std::string_view key, std::string_view declared);

}  // namespace common::util

#endif  // COMMON_UTIL_JSON_KEY_H_
