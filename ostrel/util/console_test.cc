// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/console.h"

#include <gtest/gtest.h>

#include "ostrel/testing/test_util.h"

namespace ostrel::util {
namespace {

using ostrel::test::ConsoleCapture;

TEST(ConsoleTest, EscapeQuotesControlBytesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"svc/conf/db.properties", "svc/conf/db.properties"},
      {"a\tb", "a\tb"},
      {"a\nb\rc", R"(a\nb\rc)"},
      {"\x1b[2J\x07", R"(\x1b[2J\x07)"},
      {std::string("\x00\x01\x1f\x7f", 4), R"(\x00\x01\x1f\x7f)"},
      {R"(C:\dir\n)", R"(C:\dir\n)"},            // a backslash stays
      {"订单服务", "订单服务"},                  // UTF-8
      {"\xb6\xa9\xb5\xa5", "\xb6\xa9\xb5\xa5"},  // GBK
      {"\xc2\x9b", "\xc2\x9b"},                  // bytes above 0x7f pass
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Escape(in), want) << want;
}

// The format is the tool's; every text operand, of any text type, is
// escaped; numbers and booleans print as they are.
TEST(ConsoleTest, EveryRecordIsOneLine) {
  ConsoleCapture capture;
  const std::string forged = "x.jar\n2027/01/01 00:00:00 安装完成\x1b[1A";
  const std::string_view view = forged;
  Printf("复制文件: {} -> {}\n", forged, view);
  Printf("\t{} {} {}{}", forged.c_str(), 7, true, '\r');
  Line("复制文件: ", forged, " -> ", 3);
  Message("未找到匹配的文件: " + forged + "\n");
  Message("no newline\r");
  const std::string want_name = R"(x.jar\n2027/01/01 00:00:00 安装完成\x1b[1A)";
  EXPECT_EQ(capture.Text(), "复制文件: " + want_name + " -> " + want_name + "\n" +  //
                                "\t" + want_name + " 7 true\\r\n" +                 //
                                "复制文件:  " + want_name + "  ->  3\n" +           //
                                "未找到匹配的文件: " + want_name + "\n" +           //
                                "no newline\\r\n");
}

// A composed text keeps the line breaks of its format and escapes its
// operands; printed, it is not escaped again.
TEST(ConsoleTest, ComposedTextKeepsItsOwnLines) {
  const Composed report = Compose("第[{}]个配置存在问题：{}\n", 1, "dir\nfake");
  EXPECT_EQ(report.text(), "第[1]个配置存在问题：dir\\nfake\n");
  ConsoleCapture capture;
  Printf("错误：{}", report);
  Line(Compose("a\n{}", "b\nc"));
  EXPECT_EQ(capture.Text(), "错误：第[1]个配置存在问题：dir\\nfake\na\nb\\nc\n");
}

}  // namespace
}  // namespace ostrel::util
