// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/services.h"

#include <gtest/gtest.h>

#include "ostrel/options.h"
#include "ostrel/testing/fixtures.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::check {
namespace {

using test::ConsoleCapture;

// Fills only ServiceName, the one entry field this step reads; the other fields keep their
// defaults.
std::vector<ConfigFile> Entries(const std::vector<std::string>& names) {
  std::vector<ConfigFile> entries(names.size());
  for (size_t i = 0; i < names.size(); ++i) entries[i].ServiceName = names[i];
  return entries;
}

// Spells out the whole expected message instead of calling the code under test. It expects the
// configuration path config.json, so it fits only tests that leave config_file as the fixture
// provides it.
std::string Difference(const std::string& configured, const std::string& requested,
                       const std::string& missing) {
  return "命令行参数 -service_name 中包含了配置文件里不存在的服务！\n"
         "配置文件 config.json 里的 service_name 集合为：" +
         configured +
         "\n"
         "命令行传入的 -service_name 集合为：" +
         requested +
         "\n"
         "其中，配置文件中不存在的服务（即命令行集合与配置文件集合的差集）为：" +
         missing;
}

class ServicesTest : public test::OptionsTest {};

TEST_F(ServicesTest, SelectionOutcomes) {
  const std::string start = "3 开始提取和校验服务名称集合\n";
  const std::string pass = start + "3 服务名称校验通过\n";
  const std::string fail = start + "3 服务名称校验失败\n";
  // Each row gives the configured names, the raw option text, the expected error and the exact
  // console output. In the row "a,x,x" the repeated x stays in both the requested and the missing
  // list.
  struct Case {
    std::vector<std::string> names;
    std::string option;
    std::string error;  // empty: passes
    std::string log;
  } cases[] = {
      {{"a", "b"}, "", "", pass},
      {{"a", "b", "c"}, " a , b ,,c", "", pass},
      {{"a"}, " , ,", "", pass},  // only commas and blanks: nothing requested
      {{"orders", " orders "}, "orders", "", pass},
      {{"a", "b"}, "a,x,x", Difference("[a b]", "[a x x]", "[x x]"), fail},
      {{"orders"}, "Orders", Difference("[orders]", "[Orders]", "[Orders]"), fail},
      {{}, "a, b", Difference("[]", "[a b]", "[a b]"), fail},
      {{}, "", "", pass},
  };
  for (const Case& c : cases) {
    // A new capture for each row keeps the output of earlier rows out of the comparison.
    ConsoleCapture console;
    auto st = extractAndValidateServices(Entries(c.names), c.option);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.option << ": " << st.error().message();
    } else {
      // The assertion must stop the test here, because the next line reads an error that exists
      // only on failure.
      ASSERT_FALSE(st) << c.option;
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(console.Text(), c.log) << c.option;
  }
}

TEST_F(ServicesTest, EmptyNamesAreReportedTogetherBeforeTheOptionIsRead) {
  // A path other than the one in Difference shows that the report takes the file name from the
  // options.
  Options opts;
  opts.config_file = "conf/c.json";
  SetOptions(opts);
  // Positions count from 1: the blank names at indexes 1 and 4 are reported as 2 and 5, in one
  // message.
  const std::string report =
      "3 服务名称校验失败，配置文件 conf/c.json 中以下配置项的service_name属性为空:\n"
      " 第 2 个配置的 service_name 属性为空, 第 5 个配置的 service_name 属性为空";
  ConsoleCapture console;
  // Entry 5 is blank by Unicode white space; "x" would be missing but is not
  // looked at.
  auto st = extractAndValidateServices(Entries({"a", "", "b", "c", " \t\u3000"}), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), report);
  // The same report is logged and returned, and the short failure line of the difference check
  // does not appear.
  EXPECT_EQ(console.Text(), "3 开始提取和校验服务名称集合\n" + report + "\n");
}

TEST_F(ServicesTest, ValidateServiceNamesKeepsRequestedOrderAndRepeats) {
  // Only "a" is configured among the requested names, so z, a, z, y leaves z, z, y, neither sorted
  // nor reduced to unique names.
  auto [missing, st] = validateServiceNames({"z", "a", "z", "y"}, {"a", "b"});
  EXPECT_EQ(missing, (std::vector<std::string>{"z", "z", "y"}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), Difference("[a b]", "[z a z y]", "[z z y]"));

  // Repeating a configured name is no error, and an empty request passes even against an empty
  // set.
  auto [none, ok] = validateServiceNames({"a", "a"}, {"a"});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(ok);
  auto [nothing, ok2] = validateServiceNames({}, {});
  EXPECT_TRUE(nothing.empty());
  EXPECT_TRUE(ok2);
}

}  // namespace
}  // namespace ostrel::check
