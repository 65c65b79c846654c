// SPDX-License-Identifier: Apache-2.0
#include "common/util/json_key.h"

#include "common/util/ascii_case.h"

namespace common::util {

// Walks the declared key byte by byte while `i` moves through the object key, by three or two
// bytes where a non-ASCII character folds to k or s.
bool JsonKeyMatches(std::string_view key, std::string_view declared) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A
  constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F
  size_t i = 0;
  for (const char d : declared) {
    const char want = AsciiToLower(d);
    const std::string_view rest = key.substr(i);
    if (rest.empty()) return false;
    if (AsciiToLower(rest[0]) == want) {
      ++i;
    } else if (want == 'k' && rest.starts_with(kKelvin)) {
      i += kKelvin.size();
    } else if (want == 's' && rest.starts_with(kLongS)) {
      i += kLongS.size();
    } else {
      return false;
    }
  }
  // Bytes left over, as in "service_name_x" against "service_name", make it no match.
  return i == key.size();
}

}  // namespace common::util
