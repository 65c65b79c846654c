// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/parameter.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"

namespace fennic::multiplex {
namespace {

// Checks the settings code from both ends: writing a map as JSON, decoding JSON into a
// GlobalStaticParameter, reading level names and whole numbers, and finally applying a JSON text
// with SetGlobalStaticParameter. The decoding tests work on local records. The last tests change
// process-wide state, namely the record behind privateGlobalStaticParameter and the Charset flag,
// so they share a fixture that resets both. They also create a LogCapture before the call, so that
// the resulting level and messages can be compared.
TEST(ParameterJsonTest, WritesSortedCompactMembers) {
  ParameterMap m;
  m["mirzelMultiServerUrl"] = std::string("http://h:1/a?x=1&y=<2>");
  m["mirzelLogEnable"] = int64_t{1};
  m["charset"] = int64_t{0};
  m["mirZelLogLevel"] = std::string("DEBUG");
  auto json = WriteParameterJson(m);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"charset":0,"mirZelLogLevel":"DEBUG","mirzelLogEnable":1,)"
                   R"("mirzelMultiServerUrl":"http://h:1/a?x=1\u0026y=\u003c2\u003e"})");
}

TEST(ParameterJsonTest, EscapesStrings) {
  struct Case {
    std::string value;
    std::string json;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"t\tn\nr\r", R"("t\tn\nr\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"中文 é", "\"中文 é\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    auto json = WriteParameterJson({{"k", c.value}});
    ASSERT_TRUE(json);
    EXPECT_EQ(*json, "{\"k\":" + c.json + "}");
    // What is written reads back to the same text.
    GlobalStaticParameter r;
    ASSERT_TRUE(DecodeParameterJson("{\"mirzelMultiServerUrl\":" + c.json + "}", &r));
    EXPECT_EQ(r.MirzelMultiServerUrl, c.value);
  }
  EXPECT_EQ(*WriteParameterJson({}), "{}");
}

TEST(ParameterJsonTest, DecodesIntoTheExistingRecord) {
  GlobalStaticParameter r;
  r.MirzelMultiServerUrl = "kept";
  // Keys match without regard to letter case, and an unknown key is skipped even when its value is
  // an array. The URL is absent here, so its old text must survive.
  ASSERT_TRUE(DecodeParameterJson(
      R"({"CHARSET":1,"mirzelloglevel":"info","unknown":[1],"MirzelLogEnable":1})", &r));
  EXPECT_EQ(r.Charset, 1);
  EXPECT_EQ(r.MirZelLogLevel, "info");
  EXPECT_EQ(r.MirzelLogEnable, 1);
  EXPECT_EQ(r.MirzelMultiServerUrl, "kept");
  // A later member wins, whatever its letter case.
  ASSERT_TRUE(DecodeParameterJson(R"({"mirzelMultiServerTimeout":"2.5"})", &r));
  EXPECT_EQ(r.MirzelMultiServerTimeout, "2.5");
  ASSERT_TRUE(DecodeParameterJson(R"({"charset":1,"Charset":0})", &r));
  EXPECT_EQ(r.Charset, 0);
  // null leaves a field as it was.
  ASSERT_TRUE(DecodeParameterJson(R"({"mirZelLogLevel":null})", &r));
  EXPECT_EQ(r.MirZelLogLevel, "info");
  // A bare null counts as a valid document, whereas the top-level array in DecodeFailures does
  // not.
  ASSERT_TRUE(DecodeParameterJson("null", &r));
}

TEST(ParameterJsonTest, DecodeFailures) {
  GlobalStaticParameter r;
  // A syntax error changes nothing.
  auto bad = DecodeParameterJson(R"({"charset":1,)", &r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(r.Charset, 0);
  EXPECT_FALSE(DecodeParameterJson(R"({"charset":1} x)", &r));
  EXPECT_FALSE(DecodeParameterJson("", &r));
  EXPECT_FALSE(DecodeParameterJson("[1]", &r));
  // A member of the wrong type is skipped; the others still apply.
  auto typed =
      DecodeParameterJson(R"({"charset":"1","mirzelMultiServerUrl":"u","mirZelLogLevel":2})", &r);
  ASSERT_FALSE(typed);
  // Both charset and mirZelLogLevel have the wrong type; the error names charset, the earlier one.
  EXPECT_EQ(typed.error().message(), "cannot decode string into field charset of type int64");
  EXPECT_EQ(r.Charset, 0);
  EXPECT_EQ(r.MirzelMultiServerUrl, "u");
  // "error" is the value a fresh record starts with, so the number 2 has left the field untouched.
  EXPECT_EQ(r.MirZelLogLevel, "error");
  EXPECT_FALSE(DecodeParameterJson(R"({"charset":1.5})", &r));
}

// Names match in any letter case but must be exact: " info" is not trimmed and "warning" does not
// stand for "warn". Whatever is not recognised gives 2, the same as "error".
TEST(ParameterJsonTest, LevelNames) {
  struct Case {
    const char* name;
    int32_t level;
  } cases[] = {
      {"debug", -1},  {"DEBUG", -1}, {"Info", 0},  {"warn", 1},  {"error", 2},
      {"warning", 2}, {"", 2},       {"trace", 2}, {" info", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelFromName(c.name), c.level) << c.name;
}

// The rule of every numeric setting (time limit, answer cap, idle
// connections): whole numbers only.
TEST(ParameterJsonTest, WholeNumberFromText) {
  struct Case {
    const char* text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"30", 30},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"2.5", std::nullopt},
      {"1.", std::nullopt},
      {"1e3", std::nullopt},
      {"2s", std::nullopt},
      {"2000ms", std::nullopt},
      {"64MiB", std::nullopt},
      {"3 0", std::nullopt},
      {"inf", std::nullopt},
  };
  // The comparison is between optionals, so "0" must give a present 0 and not an empty result.
  for (const auto& c : cases) EXPECT_EQ(WholeNumberFromText(c.text), c.want) << c.text;
}

// Resets before and after each test, so that values set here do not leak into tests outside the
// fixture.
class SetGlobalStaticParameterTest : public testing::Test {
 protected:
  void SetUp() override {
    privateGlobalStaticParameter() = GlobalStaticParameter();
    Charset = 0;
  }
  void TearDown() override { SetUp(); }
};

TEST_F(SetGlobalStaticParameterTest, AppliesCharsetAndLevel) {
  common::test::LogCapture capture(common::log::kInfoLevel);
  SetGlobalStaticParameter(
      R"({"charset":1,"mirZelLogLevel":"DEBUG","mirzelMultiServerUrl":"http://x"})");
  EXPECT_EQ(Charset.load(), 1);
  EXPECT_EQ(privateGlobalStaticParameter().MirzelMultiServerUrl, "http://x");
  EXPECT_EQ(capture.level(), common::log::kDebugLevel);
  EXPECT_EQ(capture.Messages(), std::vector<std::string>{"mirzel配置信息初始化完毕."});
}

TEST_F(SetGlobalStaticParameterTest, ZeroCharsetLeavesTheFlagAndMissingLevelMeansError) {
  common::test::LogCapture capture(common::log::kInfoLevel);
  // 7 is neither the reset value nor the 0 in the JSON, so any write to the flag would show.
  Charset = 7;
  SetGlobalStaticParameter(R"({"charset":0})");
  EXPECT_EQ(Charset.load(), 7);
  // The reset record supplies "error" for the missing key, which moves the level away from the
  // info it started at.
  EXPECT_EQ(capture.level(), common::log::kErrorLevel);
}

TEST_F(SetGlobalStaticParameterTest, BadJsonIsLoggedAndTheRestGoesOn) {
  common::test::LogCapture capture(common::log::kInfoLevel);
  SetGlobalStaticParameter("{oops");
  const auto messages = capture.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with(
      "全局参数配置转换json字符串出错，入参[globalStaticParameter:{oops],错误信息:"))
      << messages[0];
  // The prefix alone is not enough: some error detail has to follow it.
  EXPECT_GT(
      messages[0].size(),
      std::string("全局参数配置转换json字符串出错，入参[globalStaticParameter:{oops],错误信息:")
          .size());
  EXPECT_EQ(messages[1], "mirzel配置信息初始化完毕.");
  EXPECT_EQ(Charset.load(), 0);
  // The record still says "error".
  EXPECT_EQ(capture.level(), common::log::kErrorLevel);
}

}  // namespace
}  // namespace fennic::multiplex
