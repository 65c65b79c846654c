// SPDX-License-Identifier: Apache-2.0
// The command line of the built ostrel: usage listing, parser errors, the
// check summary, the echo lines and every problem of the pre-install checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/testing/test_util.h"

namespace {

using ostrel::test::RunProgram;
using ostrel::test::StripTimestamps;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;

const std::string kBin = OSTREL_BIN;

std::string Usage() {
  return "Usage of " + kBin +
         ":\n"
         "  -auto_create_dir\n"
         "    \t当目标目录不存在时，是否自动创建目录\n"
         "  -config_file string\n"
         "    \t安装配置文件，默认从当前目录中寻找config.json文件 (default \"config.json\")\n"
         "  -package_dir string\n"
         "    "
         "\tmirzel安装包、mirzel配置文件mirzel.conf和多发配置文件palvantis.properties的所在路径，"
         "在此目录下存放mirzel,multiplex,comparision三个包\n"
         "    \t注意三个包要相同版本，从制品库下载下来直接放进去就可以了, 例如:\n"
         "    \tKorvane1.0-comparison-V202403-02-000-debug.zip\n"
         "    \tKorvane1.0-multiplex-V202403-02-000-debug.zip\n"
         "    \tKorvane1.0-mirzel-V202403-02-000-debug.zip\n"
         "    \t (default \".\")\n"
         "  -service_name string\n"
         "    \t支持对多个微服务进行一键替换部署，多个微服务之间用英文逗号分隔比如a,b,c,"
         "默认是空串表示所有的微服务都执行一键替换\n"
         "  -silence\n"
         "    \t静默模式，如校验服务名不存在时，安静退出\n";
}

const char* const kCheckSummary =
    "安装前做的检查范围如下：\n"
    "1. 命令行参数检查：\n"
    "   - 检查 config_file 对应的配置文件是否存在。\n"
    "   - 检查 package_dir 对应的目录是否存在。\n"
    "   - 检查 package_dir 下mirzel.conf 和 palvantis.properties 文件是否存在。\n"
    "2. 安装包检查：\n"
    "   - 在命令行参数 package_dir 对应的目录下查找 comparison、multiplex 和 mirzel "
    "安装包，并验证版本一致性。\n"
    "3. 服务名称检查：\n"
    "   - 确保命令行参数 service_name 中指定的微服务名称在配置文件中有对应配置。\n"
    "4. 配置文件内容检查：\n"
    "   - 校验配置文件中各属性是否存在且合理。\n"
    "   - 检查配置文件中各目录路径是否存在或可创建。\n"
    "   - 检查源库、目标库及多发目标库列表的配置是否合理。\n"
    "   - 检查数据库连接串配置文件中相关配置项是否存在。\n";

std::string Echo(const std::string& package_dir, const std::string& config_file, bool auto_create,
                 const std::string& service_name) {
  return std::string("解析命令行参数成功，各参数值如下：\n") +
         "\tpackage_dir(包目录): " + package_dir + "\n" +
         "\tconfig_file(配置文件): " + config_file + "\n" +
         "\tauto_create_dir(目标目录不存在是否自动创建): " +
         (auto_create ? "true，目标目录不存在时将自动创建目录\n"
                      : "false，目标目录不存在时不会自动创建目录\n") +
         "\tservice_name(服务名称): " + service_name + "\n" + "1 开始校验命令行参数的内容\n";
}

TEST(CommandLineE2E, HelpPrintsTheUsageListingAndExitsZero) {
  TempDir t;
  for (const char* arg : {"-h", "-help", "--help"}) {
    auto r = RunProgram(kBin, {"-silence", arg}, t.path());
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.err, Usage()) << arg;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLineE2E, MalformedCommandLinesExitTwo) {
  TempDir t;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"-config_file", "c.json", "-package_dir"}, "flag needs an argument: -package_dir"},
      {{"-silence=yes"}, "invalid boolean value \"yes\" for -silence: parse error"},
      {{"-auto_create_dir=中"}, "invalid boolean value \"中\" for -auto_create_dir: parse error"},
      {{"---silence"}, "bad flag syntax: ---silence"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    auto r = RunProgram(kBin, args, t.path());
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err, message + "\n" + Usage());
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLineE2E, NoArgumentsLooksInTheCurrentDirectory) {
  TempDir t;
  auto r = RunProgram(kBin, {}, t.path());
  EXPECT_EQ(r.status, 1);
  int records = 0;
  EXPECT_EQ(
      StripTimestamps(r.err, &records),
      std::string(kCheckSummary) + Echo(".", "config.json", false, "") +
          "检测一键配置的配置文件 config.json 是否存在\n"
          "检测目录 . 下mirzel 文件 mirzel.conf 和多发配置文件 palvantis.properties 是否存在\n"
          "1 命令行参数检测过程中发现错误\n"
          "以下是命令行参数检测过程中发现的错误:\n"
          "\t错误: -config_file 对应的文件 config.json 不存在\n"
          "\t文件 mirzel.conf 在目录 . 下不存在\n"
          "\t文件 palvantis.properties 在目录 . 下不存在\n"
          "安装失败，一键配置程序退出，解析命令行参数出错。\n");
  // Every line is a record of its own: summary, echo, two probes, verdict,
  // heading, three problems, stop.
  EXPECT_EQ(records, 14 + 6 + 2 + 1 + 1 + 3 + 1);
  EXPECT_EQ(r.out, "");
}

TEST(CommandLineE2E, ConfigAndPackageDirBothMissing) {
  TempDir t;
  auto r = RunProgram(kBin,
                      {"-config_file", "none.json", "-package_dir", "nodir", "-auto_create_dir",
                       "-service_name=a,b"},
                      t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(StripTimestamps(r.err), std::string(kCheckSummary) +
                                        Echo("nodir", "none.json", true, "a,b") +
                                        "检测一键配置的配置文件 none.json 是否存在\n"
                                        "1 命令行参数检测过程中发现错误\n"
                                        "以下是命令行参数检测过程中发现的错误:\n"
                                        "\t错误: -config_file 对应的文件 none.json 不存在\n"
                                        "\t错误: -package_dir 对应的目录 nodir 不存在\n"
                                        "安装失败，一键配置程序退出，解析命令行参数出错。\n");
}

TEST(CommandLineE2E, PathProblemsOtherThanMissing) {
  TempDir t;
  WriteFile(t / "plain", "x");
  ostrel::test::MakeDirs(t / "pkg/mirzel.conf");
  ASSERT_EQ(symlink("nowhere", (t / "pkg/palvantis.properties").c_str()), 0);

  // A package directory that is a regular file: both templates fail to be queried.
  auto r = RunProgram(kBin, {"-config_file=plain/c.json", "-package_dir=plain"}, t.path());
  EXPECT_EQ(r.status, 1);
  const std::string err = StripTimestamps(r.err);
  const std::string tail =
      "1 命令行参数检测过程中发现错误\n"
      "以下是命令行参数检测过程中发现的错误:\n"
      "\t错误: 检查 -config_file 对应的文件 plain/c.json 时发生错误: stat plain/c.json: Not a "
      "directory\n"
      "\t检查 mirzel.conf 时发生错误: 检查文件 plain/mirzel.conf 时发生错误: stat "
      "plain/mirzel.conf: Not a directory\n"
      "\t检查 palvantis.properties 时发生错误: 检查文件 plain/palvantis.properties 时发生错误: "
      "stat "
      "plain/palvantis.properties: Not a directory\n"
      "安装失败，一键配置程序退出，解析命令行参数出错。\n";
  EXPECT_TRUE(err.ends_with(tail)) << err;

  // mirzel.conf is a directory; palvantis.properties a dangling link; the
  // configuration file a directory (it passes here and fails when read).
  r = RunProgram(kBin, {"-config_file", "pkg", "-package_dir", "./pkg/"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(StripTimestamps(r.err).ends_with(
      "检测一键配置的配置文件 pkg 是否存在\n"
      "检测目录 ./pkg/ 下mirzel 文件 mirzel.conf 和多发配置文件 palvantis.properties 是否存在\n"
      "1 命令行参数检测过程中发现错误\n"
      "以下是命令行参数检测过程中发现的错误:\n"
      "\t检查 mirzel.conf 时发生错误: pkg/mirzel.conf 不是一个文件\n"
      "\t文件 palvantis.properties 在目录 ./pkg/ 下不存在\n"
      "安装失败，一键配置程序退出，解析命令行参数出错。\n"))
      << r.err;
}

TEST(CommandLineE2E, PermissionRefusedIsAFailedQueryNotAMissingPath) {
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  ostrel::test::MakeDirs(t / "locked/pkg");
  WriteFile(t / "locked/c.json", "[]");
  ASSERT_EQ(chmod((t / "locked").c_str(), 0700), 0);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  auto r = RunProgram(kBin, {"-config_file=locked/c.json", "-package_dir=locked/pkg"}, t.path(),
                      /*unprivileged=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      StripTimestamps(r.err).ends_with("1 命令行参数检测过程中发现错误\n"
                                       "以下是命令行参数检测过程中发现的错误:\n"
                                       "\t错误: 检查 -config_file 对应的文件 locked/c.json "
                                       "时发生错误: stat locked/c.json: Permission denied\n"
                                       "\t错误: 检查 -package_dir 对应的目录 locked/pkg "
                                       "时发生错误: stat locked/pkg: Permission denied\n"
                                       "安装失败，一键配置程序退出，解析命令行参数出错。\n"))
      << r.err;
}

TEST(CommandLineE2E, SilenceFollowedByAWordEndsTheOptions) {
  TempDir t;
  // "false" ends the options: -config_file after it is ignored.
  auto r = RunProgram(kBin, {"-silence", "false", "-config_file", "x.json"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(StripTimestamps(r.err).find("\tconfig_file(配置文件): config.json\n"),
            std::string::npos);
}

}  // namespace
