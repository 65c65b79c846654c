// SPDX-License-Identifier: Apache-2.0
// The GBK codec: any bytes decode without a crash to valid UTF-8, and any
// text that GBK can represent survives UTF-8 -> GBK -> UTF-8 unchanged (and
// the conversion into a malloc'ed buffer agrees with the one into a string).
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/util/text.h"
#include "fennic/multiplex/gbk.h"
#include "fuzz/fuzz_check.h"

namespace {

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    size_t len = 0;
    const char32_t r = common::util::DecodeRune(s, &len);
    if (r == U'\uFFFD' && len == 1) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const fennic::multiplex::Conversion decoded = fennic::multiplex::GBKToUTF8(bytes);
  FUZZ_CHECK(!decoded.error, "GBK tables unavailable: " + decoded.error->message());
  FUZZ_CHECK(ValidUtf8(decoded.text), "GBK decode gave invalid UTF-8 for " + Hex(bytes));

  // The same bytes as UTF-8: whatever part converts must come back unchanged.
  const fennic::multiplex::Conversion encoded = fennic::multiplex::UTF8ToGBK(bytes);
  const fennic::multiplex::Conversion back = fennic::multiplex::GBKToUTF8(encoded.text);
  FUZZ_CHECK(!back.error, "GBK tables unavailable");
  if (!encoded.error) {
    FUZZ_CHECK(back.text == bytes,
               fmt::format("round trip of {} gave {}", Hex(bytes), Hex(back.text)));
  } else {
    FUZZ_CHECK(bytes.starts_with(back.text),
               fmt::format("converted prefix of {} came back as {}", Hex(bytes), Hex(back.text)));
  }

  // Converting an answer's malloc'ed buffer in place gives the same bytes and
  // stops at the same place.
  fennic::multiplex::MallocBuffer answer;
  FUZZ_CHECK(answer.Append(bytes.data(), bytes.size()), "out of memory");
  const std::optional<fennic::Error> answer_error = fennic::multiplex::UTF8ToGBKInPlace(answer);
  const auto message = [](const std::optional<fennic::Error>& e) {
    return e ? e->message() : std::string("(none)");
  };
  FUZZ_CHECK(answer.view() == encoded.text && message(answer_error) == message(encoded.error),
             "the conversion into a buffer disagrees for " + Hex(bytes));

  // Decoded text that GBK can represent (no U+FFFD) round-trips as well.
  const fennic::multiplex::Conversion re = fennic::multiplex::UTF8ToGBK(decoded.text);
  if (!re.error) {
    const fennic::multiplex::Conversion again = fennic::multiplex::GBKToUTF8(re.text);
    FUZZ_CHECK(again.text == decoded.text,
               "decoded text does not survive a round trip: " + Hex(bytes));
  }
  return 0;
}
