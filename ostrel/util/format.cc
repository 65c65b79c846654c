// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/format.h"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include "common/util/text.h"

namespace ostrel::util {

namespace {

// Characters that libc may call printable but that a reader cannot see:
// spaces other than the blank, line/paragraph separators and format controls.
bool IsInvisible(char32_t r) {
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x180E) return true;
  if (r >= 0x2000 && r <= 0x200F) return true;
  if (r >= 0x2028 && r <= 0x202F) return true;
  if (r >= 0x205F && r <= 0x206F) return true;
  if (r == 0x3000 || r == 0xFEFF) return true;
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return true;
  if (r >= 0xE000 && r <= 0xF8FF) return true;  // private use
  if (r >= 0xF0000) return true;                // private use planes
  return false;
}

bool IsPrintable(char32_t r) {
  // ASCII is settled by range alone: the blank up to 0x7E prints, while 0x7F does not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || IsInvisible(r)) return false;
  // Created once, on first use, and then kept; naming the locale makes the answer independent of
  // the one the process has set.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // Without that locale, characters that passed the checks above are kept and not escaped.
  if (utf8 == nullptr) return true;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    size_t len;
    const char32_t r = common::util::DecodeRune(s, &len);
    // Length 1 tells a byte that does not decode from a genuine U+FFFD, which takes three bytes in
    // UTF-8. Only that byte is consumed, so the truncated "\xe4\xb8" becomes two escapes, \xe4 and
    // \xb8.
    if (r == 0xFFFD && len == 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(len);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      common::util::AppendRune(&out, r);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(r));
          } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string ListForm(const std::vector<std::string>& items) {
  // Elements are not quoted, so a blank inside one looks like a separator.
  return "[" + common::util::Join(items, " ") + "]";
}

}  // namespace ostrel::util
