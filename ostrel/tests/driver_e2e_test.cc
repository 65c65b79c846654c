// SPDX-License-Identifier: Apache-2.0
// The run driver through the built ostrel: the stops of the early steps.
#include <gtest/gtest.h>

#include "ostrel/testing/test_util.h"

namespace {

using ostrel::test::RunProgram;
using ostrel::test::Snapshot;
using ostrel::test::StripTimestamps;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;

const std::string kBin = OSTREL_BIN;

// A package directory with the two templates and three (empty) archives.
class DriverE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(t / "pkg/mirzel.conf", "a=1\n");
    WriteFile(t / "pkg/palvantis.properties", "b=2\n");
    for (const char* kind : {"comparison", "multiplex", "mirzel"}) {
      WriteFile(t / ("pkg/Korvane1.0-" + std::string(kind) + "-V1.zip"), ostrel::test::kEmptyZip);
    }
  }

  // The transcript after the last line of step 1.
  static std::string AfterStep1(const std::string& err) {
    const std::string s = StripTimestamps(err);
    const std::string marker = "1 命令行参数检测通过\n";
    const size_t pos = s.find(marker);
    return pos == std::string::npos ? "<no step 1 pass>\n" + s : s.substr(pos + marker.size());
  }

  TempDir t;
};

const char* const kStep2Pass =
    "2 检测目录 pkg 下comparison,multiplex,mirzel安装包是否存在\n"
    "\tcomparison:pkg/Korvane1.0-comparison-V1.zip\n"
    "\tmultiplex:pkg/Korvane1.0-multiplex-V1.zip\n"
    "\tmirzel:pkg/Korvane1.0-mirzel-V1.zip\n"
    "2 安装包检查通过，comparison,multiplex,mirzel安装包存在且版本一致\n";

TEST_F(DriverE2E, PackageDiscoveryFailureStops) {
  WriteFile(t / "pkg/old/Korvane1.0-mirzel-V1.zip", "");
  WriteFile(t / "c.json", "[]");
  auto r = RunProgram(kBin, {"-package_dir", "pkg", "-config_file", "c.json"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterStep1(r.err),
            "2 检测目录 pkg 下comparison,multiplex,mirzel安装包是否存在\n"
            "2 在目录 pkg 下检查安装包失败: mirzel安装包重复\n"
            "安装失败，一键配置程序退出，包目录(pkg)下检查安装包失败，错误:mirzel安装包重复\n");
}

TEST_F(DriverE2E, InstallConfigurationThatCannotBeDecodedStops) {
  ostrel::test::MakeDirs(t / "dir.json");
  const std::pair<std::string, std::string> cases[] = {
      {"", "The document is empty. (at offset 0)"},
      {"\xEF\xBB\xBF[]", "Invalid value. (at offset 0)"},
      {"{\"service_name\": \"a\"}",
       "json: cannot unmarshal object into value of type []ConfigFile"},
      {"[{\"multiplex\": \"true\"}]",
       "json: cannot unmarshal string into field ConfigFile.multiplex of type bool"},
      {"[{\"service_name\": \"a\"}, null]", "json: 第 2 个配置为 null，不是一个配置对象"},
  };
  for (const auto& [content, message] : cases) {
    WriteFile(t / "c.json", content);
    const std::string before = Snapshot(t.path());
    auto r = RunProgram(kBin, {"-package_dir", "pkg", "-config_file", "c.json"}, t.path());
    EXPECT_EQ(r.status, 1) << content;
    EXPECT_EQ(AfterStep1(r.err),
              std::string(kStep2Pass) +
                  "安装失败，一键配置程序退出，配置文件c.json解析失败，错误:" + message + "\n");
    EXPECT_EQ(Snapshot(t.path()), before);
  }
  auto r = RunProgram(kBin, {"-package_dir", "pkg", "-config_file", "dir.json"}, t.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterStep1(r.err), std::string(kStep2Pass) +
                                   "安装失败，一键配置程序退出，配置文件dir.json解析失败，错误:"
                                   "read dir.json: Is a directory\n");
}

TEST_F(DriverE2E, ParsedConfigurationIsAnnounced) {
  WriteFile(t / "c.json", "// nothing to install\nnull\n");
  auto r = RunProgram(kBin, {"-package_dir", "pkg", "-config_file", "c.json"}, t.path());
  const std::string after = AfterStep1(r.err);
  EXPECT_TRUE(after.starts_with(std::string(kStep2Pass) + "配置文件 c.json 解析成功\n")) << after;
}

}  // namespace
