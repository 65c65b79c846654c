// SPDX-License-Identifier: Apache-2.0
// Service selection through the built ostrel: the lines of step 3, the stop,
// and the quiet end of -silence.
#include "ostrel/tests/checks_e2e_fixture.h"

namespace ostrel::test {
namespace {

using test::Snapshot;
using test::WriteFile;

const std::string kParsed = kStep2Pass + "配置文件 c.json 解析成功\n3 开始提取和校验服务名称集合\n";

class ServicesE2E : public ChecksE2E {
 protected:
  void SetUp() override {
    ChecksE2E::SetUp();
    MakeService();
    WriteFile(t / "c.json", "[" + Entry("a") + ",\n" + Entry(" b ") + "]");
  }
};

TEST_F(ServicesE2E, RequestedServicesWithEntriesPass) {
  for (const char* option : {"", "a", " b ,,a", " , "}) {
    auto r = Run({"-service_name", option});
    EXPECT_TRUE(
        AfterStep1(r.err).starts_with(kParsed + "3 服务名称校验通过\n4 开始检查配置文件内容\n"))
        << option << "\n"
        << r.err;
  }
}

TEST_F(ServicesE2E, MissingServiceStopsOrEndsQuietly) {
  const std::string difference =
      "命令行参数 -service_name 中包含了配置文件里不存在的服务！\n"
      "配置文件 c.json 里的 service_name 集合为：[a b]\n"
      "命令行传入的 -service_name 集合为：[a x x]\n"
      "其中，配置文件中不存在的服务（即命令行集合与配置文件集合的差集）为：[x x]";
  const std::string before = Snapshot(t.path());
  auto r = Run({"-service_name", "a,x,x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterStep1(r.err),
            kParsed + "3 服务名称校验失败\n安装失败，一键配置程序退出，错误：" + difference + "\n");

  r = Run({"-service_name", "a,x,x", "-silence"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterStep1(r.err), kParsed + "3 服务名称校验失败\n目标服务不存在，直接退出\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Snapshot(t.path()), before);
}

TEST_F(ServicesE2E, BlankServiceNamesStopOrEndQuietly) {
  WriteFile(t / "c.json", "[" + Entry("a") + ", " + Entry(" \\t") + ", {}]");
  const std::string report =
      "3 服务名称校验失败，配置文件 c.json 中以下配置项的service_name属性为空:\n"
      " 第 2 个配置的 service_name 属性为空, 第 3 个配置的 service_name 属性为空";
  auto r = Run({"-service_name", "nothing-looks-at-this"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterStep1(r.err),
            kParsed + report + "\n安装失败，一键配置程序退出，错误：" + report + "\n");

  r = Run({"-silence"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterStep1(r.err), kParsed + report + "\n目标服务不存在，直接退出\n");
}

TEST_F(ServicesE2E, SilenceDoesNotQuietAContentProblem) {
  WriteFile(t / "c.json", "[" + Entry("a") + "]");
  ASSERT_EQ(::unlink((t / "svc/db.properties").c_str()), 0);
  auto r = Run({"-silence", "-service_name", "a"});
  EXPECT_EQ(r.status, 1);
  const std::string after = AfterStep1(r.err);
  EXPECT_TRUE(after.starts_with(kParsed + "3 服务名称校验通过\n4 开始检查配置文件内容\n")) << after;
  EXPECT_TRUE(after.ends_with(
      "4 配置文件内容检查发现问题\n"
      "安装失败，一键配置程序退出，错误：配置文件 c.json 中配置存在以下问题：\n"
      "第[1]个配置存在问题：文件打开失败: open svc/db.properties: No such file or directory\n"))
      << after;
  EXPECT_EQ(after.find("目标服务不存在"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
