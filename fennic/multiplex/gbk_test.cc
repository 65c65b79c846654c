// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/gbk.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>

namespace fennic::multiplex {
namespace {

// Code point -> UTF-8, written out by hand so the tests do not rely on the
// codec's own helpers.
const std::string kEuro = "\xE2\x82\xAC";         // U+20AC
const std::string kMiddleDot = "\xC2\xB7";        // U+00B7
const std::string kEmDash = "\xE2\x80\x94";       // U+2014
const std::string kNWithGrave = "\xC7\xB9";       // U+01F9
const std::string kPrivateE000 = "\xEE\x80\x80";  // U+E000
const std::string kRadical2E81 = "\xE2\xBA\x81";  // U+2E81
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

MallocBuffer Buffer(std::string_view text) {
  MallocBuffer b;
  EXPECT_TRUE(b.Append(text.data(), text.size()));
  return b;
}

TEST(GbkTest, GoldenTable) {
  // Values of the WHATWG gb18030 index (pointer = (lead-0x81)*190 + trail
  // offset) and the GBK encoder's euro rule.
  struct Case {
    std::string gbk;
    std::string utf8;
  } cases[] = {
      {"\x80", kEuro},
      {"\xA1\xA4", kMiddleDot},
      {"\xA1\xAA", kEmDash},
      {"\xA8\xBF", kNWithGrave},
      {"\xAA\xA1", kPrivateE000},
      {"\xFE\x50", kRadical2E81},
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
      // Private-use code points of the browsers' table where glibc's GB18030
      // has plane-2 characters.
      {"\xFE\x51", "\xEE\xA0\x96"},  // U+E816
      {"\xFE\x91", "\xEE\xA1\x95"},  // U+E855
  };
  for (const auto& c : cases) {
    const Conversion decoded = GBKToUTF8(c.gbk);
    EXPECT_FALSE(decoded.error);
    EXPECT_EQ(decoded.text, c.utf8) << testing::PrintToString(c.gbk);
    const Conversion encoded = UTF8ToGBK(c.utf8);
    EXPECT_FALSE(encoded.error) << encoded.error->message();
    EXPECT_EQ(encoded.text, c.gbk) << testing::PrintToString(c.utf8);
    MallocBuffer buffer = Buffer(c.utf8);
    EXPECT_FALSE(UTF8ToGBKInPlace(buffer));
    EXPECT_EQ(buffer.view(), c.gbk) << testing::PrintToString(c.utf8);
  }
  // The GB18030 form of the euro sign decodes too, but the sign encodes to 0x80.
  EXPECT_EQ(GBKToUTF8("\xA2\xE3").text, kEuro);
}

// In place the output runs behind the input by what each shorter form saved
// (the euro sign: 3 bytes to 1), and ASCII runs are copied 8 bytes at a time
// across that gap.
TEST(GbkTest, InPlaceAgreesWithTheStringForm) {
  std::string utf8;
  for (int i = 0; i < 200; ++i) {
    utf8 += kEuro + std::string(static_cast<size_t>(i % 19), 'a' + static_cast<char>(i % 26)) +
            "\xE4\xB8\xAD" + kMiddleDot;
  }
  for (const std::string& text : {utf8, utf8 + "\xF0\x9F\x98\x80" + utf8}) {
    const Conversion expected = UTF8ToGBK(text);
    MallocBuffer buffer = Buffer(text);
    const std::optional<Error> error = UTF8ToGBKInPlace(buffer);
    EXPECT_EQ(buffer.view(), expected.text);
    EXPECT_EQ(error.has_value(), expected.error.has_value());
  }
}

TEST(GbkTest, AsciiPassesUnchanged) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(GBKToUTF8(all).text, all);
  EXPECT_EQ(UTF8ToGBK(all).text, all);
  EXPECT_EQ(GBKToUTF8("").text, "");
  EXPECT_FALSE(UTF8ToGBK("").error);
  // In place, the empty buffer too.
  MallocBuffer buffer = Buffer(all);
  EXPECT_FALSE(UTF8ToGBKInPlace(buffer));
  EXPECT_EQ(buffer.view(), all);
  MallocBuffer empty;
  EXPECT_FALSE(UTF8ToGBKInPlace(empty));
  EXPECT_EQ(empty.view(), "");
}

TEST(GbkTest, DecodingReplacesBadBytesAndKeepsAscii) {
  const std::string R = kReplacement;
  struct Case {
    std::string gbk;
    std::string utf8;
  } cases[] = {
      {"\x81", R},         // lead byte at the end
      {"a\xD6", "a" + R},  // same after ASCII
      {"\xFF", R},         // never a lead byte
      {"\xFF\xD6\xD0", R + "\xE4\xB8\xAD"},
      {"\x81\x30x", R + "0x"},   // four-byte GB18030 start: digit kept
      {"\xD6\x7F", R + "\x7F"},  // 0x7F is no trail byte, kept
      {"\xD6\x20z", R + " z"},   // blank after a lead byte kept
      {"\xD6\xFF", R},           // non-ASCII bad trail: one for the pair
      {"\xD6\xD0\xD6", "\xE4\xB8\xAD" + R},
  };
  for (const auto& c : cases) {
    const Conversion got = GBKToUTF8(c.gbk);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.text, c.utf8) << testing::PrintToString(c.gbk);
  }
}

TEST(GbkTest, EncodingStopsAtTheFirstCharacterWithoutAGbkForm) {
  struct Case {
    std::string utf8;
    std::string gbk;
  } cases[] = {
      {"ok\xF0\x9F\x98\x80tail", "ok"},       // U+1F600, four bytes in GB18030
      {"\xE4\xB8\xAD\xC2\x80z", "\xD6\xD0"},  // U+0080 has no GBK form
      {"ab\xFF"
       "cd",
       "ab"},                      // invalid UTF-8
      {"ab\xE4\xB8", "ab"},        // truncated sequence
      {"x\xED\xA0\x80", "x"},      // encoded surrogate
      {kReplacement, ""},          // U+FFFD itself is not GBK
      {"a\xF0\xA0\x82\x87", "a"},  // U+20087: four bytes in GB18030
  };
  for (const auto& c : cases) {
    const Conversion got = UTF8ToGBK(c.utf8);
    ASSERT_TRUE(got.error) << testing::PrintToString(c.utf8);
    EXPECT_FALSE(got.error->message().empty());
    EXPECT_EQ(got.text, c.gbk) << testing::PrintToString(c.utf8);
    MallocBuffer buffer = Buffer(c.utf8);
    const std::optional<Error> error = UTF8ToGBKInPlace(buffer);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), got.error->message());
    EXPECT_EQ(buffer.view(), c.gbk) << testing::PrintToString(c.utf8);
  }
}

// Every two-byte character decodes to a code point that glibc's GB18030
// encoder maps straight back to the same pair (the euro sign aside, which
// goes to 0x80, and the six private-use pairs, which glibc has no two-byte
// form for), checked with a converter of the test's own.
TEST(GbkTest, TwoByteTableAgreesWithGlibcGb18030) {
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  int mapped = 0;
  int private_overrides = 0;
  for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
    for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      const std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
      const Conversion decoded = GBKToUTF8(pair);
      if (decoded.text == kReplacement) continue;
      ++mapped;
      std::string in = decoded.text;
      char out[8];
      char* inp = in.data();
      size_t inleft = in.size();
      char* outp = out;
      size_t outleft = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      const bool glibc_ok = iconv(cd, &inp, &inleft, &outp, &outleft) != static_cast<size_t>(-1);
      const std::string glibc(out, sizeof out - outleft);
      const Conversion encoded = UTF8ToGBK(decoded.text);
      ASSERT_FALSE(encoded.error) << testing::PrintToString(pair) << " "
                                  << encoded.error->message();
      const bool private_use =
          decoded.text >= "\xEE\xA0\x95" && decoded.text <= "\xEE\xA1\xA4";  // U+E815..E864
      if (!glibc_ok) {
        EXPECT_TRUE(private_use && lead == 0xFE) << testing::PrintToString(pair);
        EXPECT_EQ(encoded.text, pair);
        ++private_overrides;
      } else if (decoded.text == kEuro) {
        EXPECT_EQ(encoded.text, "\x80");
      } else {
        EXPECT_EQ(glibc, pair);
        EXPECT_EQ(encoded.text, pair);
      }
    }
  }
  iconv_close(cd);
  // The two-byte area of GB18030 is fully assigned.
  EXPECT_EQ(mapped, 126 * 190);
  EXPECT_EQ(private_overrides, 6);
}

}  // namespace
}  // namespace fennic::multiplex
