// SPDX-License-Identifier: Apache-2.0
#include "common/util/text.h"

namespace common::util {

// Converts between UTF-8 bytes and code points, and builds trimming on that, next to byte-wise
// splitting, joining and hashing. Decoding reports malformed input as U+FFFD with length 1, so a
// caller can step over one byte and go on; a U+FFFD really present in the text has length 3, and
// empty input gives length 0. Trimming and splitting return views into the caller's text, which
// must outlive them.
char32_t DecodeRune(std::string_view s, size_t* len) {
  constexpr char32_t kBad = 0xFFFD;
  if (s.empty()) {
    *len = 0;
    return kBad;
  }
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    *len = 1;
    return kBad;
  }
  if (s.size() < n) {
    *len = 1;
    return kBad;
  }
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *len = 1;
      return kBad;
    }
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range: E0 80 80 decodes to 0,
  // below the minimum 0x800, and ED A0 80 to 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    *len = 1;
    return kBad;
  }
  *len = n;
  return r;
}

// Does not check `r`: a surrogate would be encoded as three bytes that DecodeRune refuses. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view Trim(std::string_view s) {
  // Leading: decode forward.
  while (!s.empty()) {
    size_t len;
    const char32_t r = DecodeRune(s, &len);
    if (!IsSpace(r) || (r == 0xFFFD && len == 1)) break;
    s.remove_prefix(len);
  }
  // Trailing: find the start of the last sequence (at most 4 bytes back).
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t len;
    const char32_t r = DecodeRune(s.substr(start), &len);
    // The sequence must end exactly at the end of the text. For a space followed by a stray 0x80,
    // `start` backs up to the space, which decodes with length 1 of 2 bytes, so trimming stops.
    if (start + len != s.size() || !IsSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

// Gives one piece more than there are separators: "a,,b," yields "a", "", "b" and "", and empty
// text yields one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : s) {
    // Without the cast, bytes from 0x80 up would sign-extend where char is signed and change the
    // hash.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace common::util
