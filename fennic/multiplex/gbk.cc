// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/gbk.h"

#include <fmt/format.h>
#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "common/util/text.h"

namespace fennic::multiplex {

namespace {

constexpr unsigned kLeadMin = 0x81, kLeadMax = 0xFE;
constexpr unsigned kTrailMin = 0x40, kTrailMax = 0xFE;
constexpr unsigned kTrails = kTrailMax - kTrailMin + 1;
constexpr char32_t kEuro = 0x20AC;
constexpr char32_t kReplacement = 0xFFFD;

struct Tables {
  // (lead - 0x81) * 191 + (trail - 0x40) -> the character's UTF-8 bytes in
  // the low three bytes and their count in the high byte; 0 where none.
  uint32_t decode[(kLeadMax - kLeadMin + 1) * kTrails];
  // BMP code point -> lead << 8 | trail; 0 where there is no two-byte form.
  uint16_t encode[0x10000];
};

struct TableState {
  const Tables* tables = nullptr;
  std::string error;
};

// The UTF-8 bytes of a code point from U+0080 to U+FFFF in the low three
// bytes, their count in the high byte.
inline uint32_t PackUtf8(char32_t cp) {
  if (cp < 0x800) return 2u << 24 | (0x80 | (cp & 0x3F)) << 8 | (0xC0 | cp >> 6);
  return 3u << 24 | (0x80 | (cp & 0x3F)) << 16 | (0x80 | ((cp >> 6) & 0x3F)) << 8 |
         (0xE0 | cp >> 12);
}

// glibc maps six pairs of the FE50..FEA0 private-use run to characters of
// plane 2 (FE51 to U+20087 and so on); code page 936 as browsers define it
// keeps them at their private-use code points (U+E815 + position in the run).
char16_t PrivateUseOverride(unsigned lead, unsigned trail) {
  if (lead != 0xFE) return 0;
  switch (trail) {
    case 0x51:
      return 0xE816;
    case 0x52:
      return 0xE817;
    case 0x53:
      return 0xE818;
    case 0x6C:
      return 0xE831;
    case 0x76:
      return 0xE83B;
    case 0x91:
      return 0xE855;
    default:
      return 0;
  }
}

// One descriptor, used by the building thread only, for the whole table.
TableState BuildTables() {
  TableState state;
  iconv_t cd = iconv_open("UTF-32LE", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.error = fmt::format("GBK tables unavailable: {}",
                              Error::Sys("iconv_open", "GB18030", errno).message());
    return state;
  }
  auto* t = new Tables();
  std::memset(t, 0, sizeof *t);
  for (unsigned lead = kLeadMin; lead <= kLeadMax; ++lead) {
    for (unsigned trail = kTrailMin; trail <= kTrailMax; ++trail) {
      if (trail == 0x7F) continue;
      char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      unsigned char out[8];
      char* inp = in;
      size_t inleft = 2;
      char* outp = reinterpret_cast<char*>(out);
      size_t outleft = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) continue;
      if (inleft != 0 || sizeof out - outleft != 4) continue;
      char32_t cp = out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
      if (cp > 0xFFFF) cp = PrivateUseOverride(lead, trail);
      if (cp < 0x80 || cp > 0xFFFF) continue;
      t->decode[(lead - kLeadMin) * kTrails + (trail - kTrailMin)] = PackUtf8(cp);
      if (t->encode[cp] == 0) t->encode[cp] = static_cast<uint16_t>(lead << 8 | trail);
    }
  }
  iconv_close(cd);
  state.tables = t;
  return state;
}

// Built on first use and never freed.
const TableState& State() {
  static const TableState& state = *new TableState(BuildTables());
  return state;
}

// Copies the ASCII bytes starting at in[i] to `*out` and advances both past
// them. Works a word at a time, and stores only the bytes it copies, so it
// also works in place (with `*out` at or behind in + *i).
inline void CopyAscii(const unsigned char* in, size_t n, size_t* i, char** out) {
  while (*i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, in + *i, 8);
    const uint64_t high = word & 0x8080808080808080ull;
    if (high != 0) {
      const size_t ascii = static_cast<size_t>(std::countr_zero(high)) / 8;
      std::memcpy(*out, &word, ascii);
      *i += ascii;
      *out += ascii;
      return;
    }
    std::memcpy(*out, &word, 8);
    *i += 8;
    *out += 8;
  }
  while (*i < n && in[*i] < 0x80) *(*out)++ = static_cast<char>(in[(*i)++]);
}

// Writes the UTF-8 form of a character packed as in Tables::decode; the
// buffer has room for four bytes.
static_assert(std::endian::native == std::endian::little);
char* PutPacked(char* out, uint32_t packed) {
  std::memcpy(out, &packed, 4);  // little-endian: the bytes come first
  return out + (packed >> 24);
}

constexpr uint32_t kPackedEuro = 3u << 24 | 0xAC << 16 | 0x82 << 8 | 0xE2;
constexpr uint32_t kPackedReplacement = 3u << 24 | 0xBD << 16 | 0xBF << 8 | 0xEF;

// Decodes `gbk` into `out`, which has room for 3 bytes per input byte plus
// 8; returns the bytes written.
size_t Decode(const Tables* tables, std::string_view gbk, char* const begin) {
  const auto* in = reinterpret_cast<const unsigned char*>(gbk.data());
  char* out = begin;
  size_t i = 0;
  while (i < gbk.size()) {
    const auto b = in[i];
    if (b < 0x80) {
      CopyAscii(in, gbk.size(), &i, &out);
      continue;
    }
    // The common case first: a lead byte and a trail byte that form a pair.
    if (i + 1 < gbk.size() && tables != nullptr) {
      const unsigned lead = b - kLeadMin;
      const unsigned trail = in[i + 1] - kTrailMin;
      if (lead <= kLeadMax - kLeadMin && trail < kTrails) {
        const uint32_t packed = tables->decode[lead * kTrails + trail];
        if (packed != 0) {
          out = PutPacked(out, packed);
          i += 2;
          continue;
        }
      }
    }
    if (b == 0x80) {
      out = PutPacked(out, kPackedEuro);
      ++i;
      continue;
    }
    if (b == 0xFF || i + 1 == gbk.size()) {
      out = PutPacked(out, kPackedReplacement);
      ++i;
      continue;
    }
    const auto trail = in[i + 1];
    // A bad pair is one replacement, but an ASCII byte after the lead is
    // read again on its own.
    out = PutPacked(out, kPackedReplacement);
    i += trail < 0x80 ? 1 : 2;
  }
  return static_cast<size_t>(out - begin);
}

// Encodes `utf8` into `out`, which has room for utf8.size() bytes plus 8 or
// is utf8.data() itself (every step loads its input before it stores no more
// bytes than it read); returns the bytes written and sets `*error` where it
// had to stop.
size_t Encode(const TableState& state, std::string_view utf8, char* const begin,
              std::optional<Error>* error) {
  char* out = begin;
  const auto* in = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    if (in[i] < 0x80) {
      CopyAscii(in, n, &i, &out);
      continue;
    }
    // Three-byte sequences (all of CJK) with one load, two-byte ones inline;
    // anything else (four bytes, invalid) through the general decoder.
    char32_t cp = 0;
    size_t len = 0;
    if (i + 4 <= n) {
      uint32_t w;
      std::memcpy(&w, in + i, 4);
      if ((w & 0xC0C0F0u) == 0x8080E0u) {
        cp = (w & 0x0Fu) << 12 | (w >> 2 & 0xFC0u) | (w >> 16 & 0x3Fu);
        len = 3;
      }
    }
    if (len == 0 && in[i] >= 0xC2 && in[i] <= 0xDF && i + 1 < n && (in[i + 1] & 0xC0) == 0x80) {
      cp = (in[i] & 0x1Fu) << 6 | (in[i + 1] & 0x3Fu);
      len = 2;
    }
    if (len == 0 || cp < (len == 2 ? 0x80u : 0x800u) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      cp = common::util::DecodeRune(utf8.substr(i), &len);
      if (cp == kReplacement && len == 1) {
        *error = Error(fmt::format("invalid UTF-8 at byte {}", i));
        break;
      }
    }
    const uint16_t pair = cp <= 0xFFFF && state.tables != nullptr ? state.tables->encode[cp] : 0;
    if (cp == kEuro) {
      *out++ = static_cast<char>(0x80);
    } else if (pair != 0) {
      *out++ = static_cast<char>(pair >> 8);
      *out++ = static_cast<char>(pair & 0xFF);
    } else {
      std::string msg =
          fmt::format("U+{:04X} at byte {} has no GBK form", static_cast<uint32_t>(cp), i);
      if (state.tables == nullptr) msg += " (" + state.error + ")";
      *error = Error(std::move(msg));
      break;
    }
    i += len;
  }
  return static_cast<size_t>(out - begin);
}

}  // namespace

Conversion GBKToUTF8(std::string_view gbk) {
  const TableState& state = State();
  Conversion result;
  result.text.resize_and_overwrite(
      gbk.size() * 3 + 8, [&](char* out, size_t) { return Decode(state.tables, gbk, out); });
  if (state.tables == nullptr) result.error = Error(state.error);
  return result;
}

Conversion UTF8ToGBK(std::string_view utf8) {
  const TableState& state = State();
  Conversion result;
  // GBK is never longer than UTF-8.
  result.text.resize_and_overwrite(
      utf8.size() + 8, [&](char* out, size_t) { return Encode(state, utf8, out, &result.error); });
  return result;
}

std::optional<Error> UTF8ToGBKInPlace(MallocBuffer& text) {
  const TableState& state = State();
  std::optional<Error> error;
  text.RewriteInPlace([&](char* data, size_t size) {
    return Encode(state, std::string_view(data, size), data, &error);
  });
  return error;
}

}  // namespace fennic::multiplex
