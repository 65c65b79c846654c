// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/unicode_case.h"

#include <locale.h>
#include <wctype.h>

#include "common/util/text.h"

namespace ostrel::util {

namespace {

// glibc's built-in C.UTF-8 carries the full Unicode case tables; the process
// locale is left alone.
locale_t Utf8Locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return utf8;
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 'a' + 'A' : r;
  const locale_t loc = Utf8Locale();
  if (loc == nullptr) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
  const locale_t loc = Utf8Locale();
  if (loc == nullptr) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

// One representative per class of simple case folding. Going through the
// upper case first joins forms that have no lower-case pair of their own
// (long s, final sigma, the Greek symbol variants) with their letter. The
// dotted capital I and the dotless small i have no simple folding: the
// libc mappings would join them with the ASCII i.
char32_t Fold(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  return Lower(Upper(r));
}

// The next code point of `s` at `*pos`; `*invalid` tells a byte that does not
// start a valid UTF-8 sequence (returned as the byte value itself).
char32_t Next(std::string_view s, size_t* pos, bool* invalid) {
  size_t len = 0;
  const char32_t r = common::util::DecodeRune(s.substr(*pos), &len);
  *invalid = r == 0xFFFD && len == 1;
  const char32_t out = *invalid ? static_cast<unsigned char>(s[*pos]) : r;
  *pos += len;
  return out;
}

}  // namespace

bool UnicodeEqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    bool bad_a = false;
    bool bad_b = false;
    const char32_t ra = Next(a, &i, &bad_a);
    const char32_t rb = Next(b, &j, &bad_b);
    if (bad_a || bad_b) {
      if (bad_a != bad_b || ra != rb) return false;
      continue;
    }
    if (ra != rb && Fold(ra) != Fold(rb)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string UnicodeToUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    bool invalid = false;
    const char32_t r = Next(s, &i, &invalid);
    if (invalid) {
      out.push_back(s[start]);
    } else {
      common::util::AppendRune(&out, Upper(r));
    }
  }
  return out;
}

}  // namespace ostrel::util
