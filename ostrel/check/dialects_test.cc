// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/dialects.h"

#include <gtest/gtest.h>

#include "ostrel/testing/test_util.h"

namespace ostrel::check {
namespace {

using test::ConsoleCapture;

// Pins the exact issue texts, their order and the console log of the dialect checks. The Rule
// helpers rebuild each message from its variable parts, so a table row names just the rules it
// expects to break. One test runs that table, another compares the captured log in both multiplex
// modes, and the last calls the list lookup directly.
const std::string kAllTypes = test::kAllDbTypes;

// `list` is the already rendered form, such as "[oracle mysql]". The wording is spelled out here
// rather than shared with the checker, so a change to either text fails the test.
std::string RuleA(const std::string& list) {
  return "配置项 MultiplexTargetDialects(多发目标库列表) "
         "中只能有一个oracle或者一个mysql(源库只能放一个)， "
         "当前配置的多发目标库列表 " +
         list;
}
std::string RuleB(const std::string& source, const std::string& list) {
  return "源库(source_dialect) " + source + " 在多发目标库列表 " + list +
         " 中不存在，目前源库只支持oracle或者mysql";
}
std::string RuleC(const std::string& target, const std::string& list) {
  return "目标库(target_dialect) " + target + " 在多发目标库列表 " + list + " 中不存在";
}
std::string RuleD(const std::string& source) {
  return "配置项源库(source_dialect) " + source + " 不支持，目前只支持oracle或者mysql";
}
// Both arguments are rendered lists; the tail holds only if kAllTypes equals the list form of
// DbTypeNameArray.
std::string RuleE(const std::string& unknown, const std::string& list) {
  return "无效的数据库类型: " + unknown + "，当前配置的多发目标库列表 " + list +
         "，支持的多发目标库范围 " + kAllTypes;
}

TEST(DialectRulesTest, RulesAToEInOrder) {
  struct Case {
    std::string source;
    std::string target;
    std::vector<std::string> list;
    // Expected texts in rule order, empty when the settings pass. For {"postgresql", "oracle"}
    // with source postgresql, A sees one kind, B and C find their names and E knows both types,
    // which leaves D alone.
    std::vector<std::string> issues;
  } cases[] = {
      {"Oracle", "KORVANE_ORACLE", {"ORACLE", "korvane_oracle"}, {}},
      {"oracle", "mysql", {"oracle", "mysql"}, {RuleA("[oracle mysql]")}},
      {"oracle", "dm", {"oracle", "oracle", "DM"}, {}},  // kinds count, not items
      {"oracle", "oracle", {}, {RuleA("[]"), RuleB("oracle", "[]"), RuleC("oracle", "[]")}},
      {"db2", "x", {}, {RuleA("[]"), RuleB("db2", "[]"), RuleC("x", "[]"), RuleD("db2")}},
      {"postgresql", "oracle", {"postgresql", "oracle"}, {RuleD("postgresql")}},
      // Values are not trimmed.
      {" oracle", "oracle", {"oracle"}, {RuleB(" oracle", "[oracle]"), RuleD(" oracle")}},
      {"oracle",
       "oracle",
       {"oracle", "unknowndb", "UnknownDB"},
       {RuleE("[unknowndb UnknownDB]", "[oracle unknowndb UnknownDB]")}},
      {"mysql",
       "Ocean_Base_MySQL",
       {"mysql", "ocean_base_mysql", "oceanbase_mysql"},
       {RuleE("[oceanbase_mysql]", "[mysql ocean_base_mysql oceanbase_mysql]")}},
      {"mysql", "mysql", {"MYSQL", "oracle", "mysql"}, {RuleA("[MYSQL oracle mysql]")}},
      // Beyond ASCII: the long s folds and upper-cases to S.
      {"MYſQL", "mysql", {"myſql"}, {}},
      // Full-width letters fold among themselves, not to ASCII; upper-cased
      // they are still no type name.
      {"Ｏｒａｃｌｅ",
       "oracle",
       {"ｏｒａｃｌｅ", "oracle"},
       {RuleD("Ｏｒａｃｌｅ"), RuleE("[ｏｒａｃｌｅ]", "[ｏｒａｃｌｅ oracle]")}},
      // The Kelvin sign folds to k but is already upper case.
      {"oracle",
       "korvane_oracle",
       {"oracle", "\u212Aorvane_oracle"},
       {RuleE("[\u212Aorvane_oracle]", "[oracle \u212Aorvane_oracle]")}},
      // Every rule at once.
      {"",
       "",
       {"foo"},
       {RuleA("[foo]"), RuleB("", "[foo]"), RuleC("", "[foo]"), RuleD(""),
        RuleE("[foo]", "[foo]")}},
  };
  for (const Case& c : cases) {
    ConfigFile entry;
    entry.SourceDialect = c.source;
    entry.TargetDialect = c.target;
    entry.MultiplexTargetDialects = c.list;
    // A prior element shows that the check appends and leaves existing issues in place.
    std::vector<std::string> issues = {"earlier issue"};
    ConsoleCapture console;
    checkMultiplexTargetDialects(entry, &issues);
    std::vector<std::string> want = {"earlier issue"};
    want.insert(want.end(), c.issues.begin(), c.issues.end());
    // Comparing whole vectors catches a missing, extra or reordered issue alike.
    EXPECT_EQ(issues, want) << c.source << " / " << c.target;
  }
}

TEST(DialectRulesTest, LogsTheSettingsAndTheMultiplexMode) {
  ConfigFile entry;
  entry.SourceDialect = "Oracle";
  entry.TargetDialect = "KORVANE_ORACLE";
  entry.MultiplexTargetDialects = {"ORACLE", "korvane_oracle"};
  entry.Multiplex = true;
  // Shared by both runs below; the first must leave it empty for the final count to describe the
  // second alone.
  std::vector<std::string> issues;
  {
    // The inner block ends this capture before the next one is created.
    ConsoleCapture console;
    checkMultiplexTargetDialects(entry, &issues);
    EXPECT_EQ(console.Text(),
              "\t检查配置的源库，目标库和多发目标库列表信息\n"
              "\t\t源库信息: Oracle\n"
              "\t\t目标库信息: KORVANE_ORACLE\n"
              "\t\t多发目标库列表信息: [ORACLE korvane_oracle]\n"
              "\t配置的真多发，配置项multiplex=true \n");
  }
  EXPECT_TRUE(issues.empty());

  entry.Multiplex = false;
  // With no targets both counts are zero and neither name can be found, so A, B and C break; D
  // passes because Oracle is supported, and E has no item to look up.
  entry.MultiplexTargetDialects = {};
  ConsoleCapture console;
  checkMultiplexTargetDialects(entry, &issues);
  // The mode line still appears after broken rules, and the issues themselves are not printed.
  EXPECT_EQ(console.Text(),
            "\t检查配置的源库，目标库和多发目标库列表信息\n"
            "\t\t源库信息: Oracle\n"
            "\t\t目标库信息: KORVANE_ORACLE\n"
            "\t\t多发目标库列表信息: []\n"
            "\t配置的伪多发，配置项multiplex=false \n");
  EXPECT_EQ(issues.size(), 3u);  // A, B, C of the empty list
}

TEST(CheckDialectInListTest, FoundOrFilledFormat) {
  auto [found, text] = checkDialectInList({"DM", "Oracle"}, "ORACLE", "{} not in {}");
  EXPECT_TRUE(found);
  EXPECT_EQ(text, "");
  // The names were declared by the structured binding above, so std::tie assigns to them again.
  std::tie(found, text) = checkDialectInList({"DM", "Oracle"}, "mysql", "{} not in {}");
  EXPECT_FALSE(found);
  // The list form keeps the items' spelling and order.
  EXPECT_EQ(text, "mysql not in [DM Oracle]");
  // Braces in the values are text, not format.
  std::tie(found, text) = checkDialectInList({"{}"}, "{0}", "{} not in {}");
  EXPECT_FALSE(found);
  EXPECT_EQ(text, "{0} not in [{}]");
}

}  // namespace
}  // namespace ostrel::check
