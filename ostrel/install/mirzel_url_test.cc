// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/mirzel_url.h"

#include <gtest/gtest.h>

#include "ostrel/testing/fixtures.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::install {
namespace {

using test::ConsoleCapture;
using test::DialectEntry;

const std::string kParams =
    "sourceDialect=mysql&targetDialect=POSTGRESQL&multiplexTargetDialects=mysql,POSTGRESQL";

TEST(ConvertToMultiplexUrlTest, WorkedExamples) {
  struct Case {
    std::string in;
    bool multiplex;
    std::string out;
    std::string warning;  // the repeated names, if a warning is expected
  } cases[] = {
      {"jdbc:mysql://db.example:3306/orders", true,
       "jdbc:mirzel:mysql://db.example:3306/orders?" + kParams + "&mode=MULTIPLEX", ""},
      {"jdbc:mysql://db.example:3306/orders", false,
       "jdbc:mirzel:mysql://db.example:3306/orders?" + kParams, ""},
      {"jdbc:mysql://db.example:3306/orders?useSSL=false&serverTimezone=UTC", true,
       "jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&serverTimezone=UTC&" + kParams +
           "&mode=MULTIPLEX",
       ""},
      {"jdbc:mysql://db.example:3306/orders?", true,
       "jdbc:mirzel:mysql://db.example:3306/orders?" + kParams + "&mode=MULTIPLEX", ""},
      {"mysql://db.example:3306/orders", true,
       "jdbc:mirzel:mysql://db.example:3306/orders?" + kParams + "&mode=MULTIPLEX", ""},
      {"JDBC:mysql://db.example/orders", true,
       "jdbc:mirzel:JDBC:mysql://db.example/orders?" + kParams + "&mode=MULTIPLEX", ""},
      {"jdbc:mysql://db.example/orders?sourceDialect=oracle", true,
       "jdbc:mirzel:mysql://db.example/orders?sourceDialect=oracle&" + kParams + "&mode=MULTIPLEX",
       ""},
      {"jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&sourceDialect=oracle&mode=X", true,
       "jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&" + kParams + "&mode=MULTIPLEX",
       ""},
      {"jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&sourceDialect=oracle&mode=X", false,
       "jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&" + kParams + "&mode=X", ""},
      {"jdbc:mirzel:mysql://db.example:3306/orders?mode=MULTIPLEX&useSSL=false", false,
       "jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&" + kParams, ""},
      {"jdbc:mirzel:mysql://db.example:3306/orders", false,
       "jdbc:mirzel:mysql://db.example:3306/orders?" + kParams, ""},
      {"jdbc:mirzel:mysql://db.example/orders? useSSL=false & &a=1&a=2", true,
       "jdbc:mirzel:mysql://db.example/orders?useSSL=false&a=1&a=2&" + kParams + "&mode=MULTIPLEX",
       "a"},
      // Further edge cases.
      {"jdbc:mirzel:mysql://h/d?mode=multiplex", false,
       "jdbc:mirzel:mysql://h/d?" + kParams + "&mode=multiplex", ""},
      {"jdbc:mirzel:mysql://h/d?sourceDialect=a&sourceDialect=b", false,
       "jdbc:mirzel:mysql://h/d?" + kParams, "sourceDialect"},
      {"jdbc:mirzel:mysql://h/d?Mode=x&mode =y&sourceDialect&mode=A&mode=B", false,
       "jdbc:mirzel:mysql://h/d?Mode=x&mode =y&sourceDialect&" + kParams + "&mode=B", "mode"},
      {"jdbc:mysql://h/d? a=1 & b=2", false, "jdbc:mirzel:mysql://h/d? a=1 & b=2&" + kParams, ""},
      {"", false, "jdbc:mirzel:?" + kParams, ""},
  };
  for (const Case& c : cases) {
    ConsoleCapture console;
    auto got = convertToMultiplexUrl(c.in, DialectEntry(c.multiplex));
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
    EXPECT_EQ(console.Text(),
              c.warning.empty() ? "" : "警告: URL配置参数存在重复项KEY: " + c.warning + "\n")
        << c.in;
  }
}

TEST(ConvertToMultiplexUrlTest, SecondRunChangesNothing) {
  const std::string inputs[] = {
      "jdbc:mysql://db.example:3306/orders",
      "jdbc:mysql://db.example:3306/orders?useSSL=false&serverTimezone=UTC",
      "jdbc:oracle:thin:@//db.example:1521/ORCL",
      "jdbc:mirzel:mysql://db.example:3306/orders?useSSL=false&sourceDialect=oracle&mode=X",
      "jdbc:mirzel:mysql://db.example/orders? useSSL=false & &a=1&a=2",
  };
  for (bool multiplex : {true, false}) {
    for (const std::string& in : inputs) {
      ConsoleCapture console;
      const std::string once = *convertToMultiplexUrl(in, DialectEntry(multiplex));
      EXPECT_EQ(*convertToMultiplexUrl(once, DialectEntry(multiplex)), once) << in;
    }
  }
}

TEST(ConvertToMultiplexUrlTest, ManagedParameterInPlainQueryIsCleanedUpBySecondRun) {
  ConsoleCapture console;
  const std::string once =
      *convertToMultiplexUrl("jdbc:mysql://db.example/orders?sourceDialect=oracle", DialectEntry());
  const std::string twice = *convertToMultiplexUrl(once, DialectEntry());
  EXPECT_EQ(twice, "jdbc:mirzel:mysql://db.example/orders?" + kParams + "&mode=MULTIPLEX");
  EXPECT_EQ(console.Text(), "警告: URL配置参数存在重复项KEY: sourceDialect\n");
}

TEST(ConvertToMultiplexUrlTest, EntryValuesAreInsertedAsTheyStand) {
  ConfigFile e;
  e.SourceDialect = " Oracle ";
  e.TargetDialect = "";
  e.Multiplex = false;
  EXPECT_EQ(*convertToMultiplexUrl("jdbc:oracle:thin:@h:1521:x", e),
            "jdbc:mirzel:oracle:thin:@h:1521:x?sourceDialect= Oracle "
            "&targetDialect=&multiplexTargetDialects=");
}

TEST(UpdateMirzelUrlTest, WarningListsEveryRepeatedNameOnce) {
  ConsoleCapture console;
  auto got = updateMirzelUrl("jdbc:mirzel:x?a=1&b=1&a=2&b=2&a=3", DialectEntry(false));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "jdbc:mirzel:x?a=1&b=1&a=2&b=2&a=3&" + kParams);
  const std::string text = console.Text();
  EXPECT_TRUE(text == "警告: URL配置参数存在重复项KEY: a, b\n" ||
              text == "警告: URL配置参数存在重复项KEY: b, a\n")
      << text;
}

TEST(UpdateMirzelUrlTest, RejectsOtherUrls) {
  auto got = updateMirzelUrl("jdbc:mysql://h/d", DialectEntry());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "不是有效的 mirzel URL: jdbc:mysql://h/d");
  EXPECT_EQ(got.error().cause(), nullptr);
}

}  // namespace
}  // namespace ostrel::install
