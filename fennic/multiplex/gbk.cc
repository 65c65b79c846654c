#include "fennic/multiplex/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/util/text.h"

namespace multiplex {

namespace {

constexpr unsigned kLeadMin = 0x81, kLeadMax = 0xFE;
constexpr unsigned kTrailMin = 0x40, kTrailMax = 0xFE;
constexpr unsigned kTrails = kTrailMax - kTrailMin + 1;
constexpr char32_t kEuro = 0x20AC;
constexpr char32_t kReplacement = 0xFFFD;

struct Tables {
  // (lead - 0x81) * 191 + (trail - 0x40) -> code point; 0 where none.
  char16_t decode[(kLeadMax - kLeadMin + 1) * kTrails];
  // BMP code point -> lead << 8 | trail; 0 where there is no two-byte form.
  uint16_t encode[0x10000];
};

struct TableState {
  const Tables* tables = nullptr;
  std::string error;
};

// glibc maps six pairs of the FE50..FEA0 private-use run to characters of
// plane 2 (FE51 to U+20087 and so on); code page 936 as browsers define it
// keeps them at their private-use code points (U+E815 + position in the run).
char16_t PrivateUseOverride(unsigned lead, unsigned trail) {
  if (lead != 0xFE) return 0;
  switch (trail) {
    case 0x51: return 0xE816;
    case 0x52: return 0xE817;
    case 0x53: return 0xE818;
    case 0x6C: return 0xE831;
    case 0x76: return 0xE83B;
    case 0x91: return 0xE855;
    default: return 0;
  }
}

// One descriptor, used by the building thread only, for the whole table.
TableState BuildTables() {
  TableState state;
  iconv_t cd = iconv_open("UTF-32LE", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.error = fmt::format("GBK tables unavailable: {}",
                              util::Error::Sys("iconv_open", "GB18030", errno).message());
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
      t->decode[(lead - kLeadMin) * kTrails + (trail - kTrailMin)] = static_cast<char16_t>(cp);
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

// Appends the run of ASCII bytes starting at `i` and returns where it ends.
size_t CopyAscii(std::string_view s, size_t i, std::string* out) {
  size_t j = i;
  while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
  out->append(s.data() + i, j - i);
  return j;
}

}  // namespace

Conversion GBKToUTF8(std::string_view gbk) {
  const TableState& state = State();
  Conversion result;
  result.text.reserve(gbk.size() + gbk.size() / 2);
  size_t i = 0;
  while (i < gbk.size()) {
    const auto b = static_cast<unsigned char>(gbk[i]);
    if (b < 0x80) {
      i = CopyAscii(gbk, i, &result.text);
      continue;
    }
    if (b == 0x80) {
      util::AppendRune(&result.text, kEuro);
      ++i;
      continue;
    }
    if (b == 0xFF || i + 1 == gbk.size()) {
      util::AppendRune(&result.text, kReplacement);
      ++i;
      continue;
    }
    const auto trail = static_cast<unsigned char>(gbk[i + 1]);
    char32_t cp = 0;
    if (state.tables != nullptr && trail >= kTrailMin && trail <= kTrailMax && trail != 0x7F) {
      cp = state.tables->decode[(b - kLeadMin) * kTrails + (trail - kTrailMin)];
    }
    if (cp != 0) {
      util::AppendRune(&result.text, cp);
      i += 2;
      continue;
    }
    // A bad pair is one replacement, but an ASCII byte after the lead is
    // read again on its own.
    util::AppendRune(&result.text, kReplacement);
    i += trail < 0x80 ? 1 : 2;
  }
  if (state.tables == nullptr) result.error = util::Error(state.error);
  return result;
}

Conversion UTF8ToGBK(std::string_view utf8) {
  const TableState& state = State();
  Conversion result;
  result.text.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      i = CopyAscii(utf8, i, &result.text);
      continue;
    }
    size_t len = 0;
    const char32_t cp = util::DecodeRune(utf8.substr(i), &len);
    if (cp == kReplacement && len == 1) {
      result.error = util::Error(fmt::format("invalid UTF-8 at byte {}", i));
      return result;
    }
    if (cp == kEuro) {
      result.text.push_back(static_cast<char>(0x80));
    } else if (cp <= 0xFFFF && state.tables != nullptr && state.tables->encode[cp] != 0) {
      const uint16_t pair = state.tables->encode[cp];
      result.text.push_back(static_cast<char>(pair >> 8));
      result.text.push_back(static_cast<char>(pair & 0xFF));
    } else {
      std::string msg = fmt::format("U+{:04X} at byte {} has no GBK form", static_cast<uint32_t>(cp), i);
      if (state.tables == nullptr) msg += " (" + state.error + ")";
      result.error = util::Error(std::move(msg));
      return result;
    }
    i += len;
  }
  return result;
}

}  // namespace multiplex
