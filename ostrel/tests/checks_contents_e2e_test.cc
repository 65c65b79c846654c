// SPDX-License-Identifier: Apache-2.0
// The content checks through the built ostrel: the lines of step 4, the
// missing-attribute stop and the one report of all issues.
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/tests/checks_e2e_fixture.h"

namespace ostrel::test {
namespace {

using test::MakeDirs;
using test::Snapshot;
using test::WriteFile;

// Checks step 4 of the built program by comparing its transcript with text assembled from the same
// pieces the program prints. Each test writes c.json from the fixture's complete entry, with
// Edited breaking chosen attributes, then runs the binary and looks at the exit status and the
// lines after step 1. EntryHead and KeyCheck supply the progress lines of one entry, and the tests
// add the verdicts between and after them. Snapshots taken around the runs show whether checking
// changed the scratch directory.
const std::string kUntilStep4 = kStep2Pass +
                                "配置文件 c.json 解析成功\n"
                                "3 开始提取和校验服务名称集合\n"
                                "3 服务名称校验通过\n"
                                "4 开始检查配置文件内容\n";

// kAllDbTypes is a constant-initialized pointer, so it is set before this dynamic initializer
// runs, even though it is defined in another source file.
const std::string kAllTypes = test::kAllDbTypes;

// The lines of one entry up to its dialect settings.
std::string EntryHead(int number, const std::string& source, const std::string& target,
                      const std::string& list) {
  // `number` counts from 1, as in the program's messages. `list` must arrive already formatted,
  // such as "[oracle DM]".
  return "检查配置文件 c.json 中第 " + std::to_string(number) +
         " 个配置\n"
         "\t检查配置的工作目录(user.dir) "
         "，该目录用于存放mirzel配置文件mirzel.conf和多发配置文件palvantis.properties \n"
         "\t检查配置的动态库目录(mirzel_lib_full_path)，该目录用于存放mirzel动态库(*.so) \n"
         "\t检查配置的jar包目录(mirzel_jar_dir.dir)，该目录用于存放多发比对依赖的jar包(sql-convert-"
         "runtime-fat-*.jar和mirzel-compare-client-fat-.*.jar) \n"
         "\t检查配置的源库，目标库和多发目标库列表信息\n"
         "\t\t源库信息: " +
         source +
         "\n"
         "\t\t目标库信息: " +
         target +
         "\n"
         "\t\t多发目标库列表信息: " +
         list + "\n";
}

// The driver key comes before the url key, the reverse of their order in the entry's JSON.
std::string KeyCheck(const std::string& file, const std::string& driver, const std::string& url) {
  return "\t检查配置的数据库连接串\n"
         "\t\t检查配置的数据源文件 " +
         file +
         " 是否存在\n"
         "\t\t检查配置的数据源文件 " +
         file + " 中配置项 " + driver + " 和配置项 " + url + " 是否存在\n";
}

// Expected after issues about a directory that does not exist, but not after one about a path that
// is no directory or cannot be examined.
const std::string kHint = "可通过命令参数 -auto_create_dir 设置为 true 以自动创建。";

class ContentsE2E : public ChecksE2E {
 protected:
  // The base SetUp makes the package directory that steps 1 and 2 need; MakeService then makes the
  // service that an unedited entry refers to.
  void SetUp() override {
    ChecksE2E::SetUp();
    MakeService();
  }

  // Entry(name) with text replaced.
  static std::string Edited(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string s = Entry(name);
    for (const auto& [from, to] : edits) {
      const size_t pos = s.find(from);
      // A pattern that no longer occurs in Entry fails the test here; otherwise the case would run
      // on an unbroken entry. Edits apply in sequence, each to the first match in the text left by
      // the previous ones.
      EXPECT_NE(pos, std::string::npos) << from;
      if (pos != std::string::npos) s.replace(pos, from.size(), to);
    }
    return s;
  }
};

TEST_F(ContentsE2E, PassingChecks) {
  WriteFile(t / "c.json", "[" + Entry("a") + "]");
  const std::string checks = kUntilStep4 + EntryHead(1, "oracle", "oracle", "[oracle DM]") +
                             "\t配置的真多发，配置项multiplex=true \n" +
                             KeyCheck("svc/db.properties", "driver", "url") +
                             "4 配置文件内容检查通过\n";
  // Taken after c.json is written, so that file belongs to the state that must stay the same.
  const std::string before = Snapshot(t.path());
  // A blank option selects no entry: the run ends without installing.
  auto r = Run({"-service_name", " "});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterStep1(r.err), checks + "安装完成\n");
  EXPECT_EQ(Snapshot(t.path()), before);

  r = Run();
  // Without the blank option the entry is selected and the run goes on past step 4, so only the
  // beginning of the transcript is compared.
  EXPECT_TRUE(AfterStep1(r.err).starts_with(checks)) << r.err;
}

TEST_F(ContentsE2E, MissingAttributesStopBeforeAnyOtherCheck) {
  // The removed pieces include one neighbouring comma each, so entry b stays valid JSON. Its
  // user.dir also names a directory that does not exist, yet the expected text has no issue for it
  // and no progress lines for either entry: the attribute check covers the whole file first.
  WriteFile(t / "c.json", "[" + Entry("a") + ",\n" +
                              Edited("b", {{R"("uuid_service_url": "", )", ""},
                                           {R"(, "compare_service_url": "http://127.0.0.1:1")", ""},
                                           {R"("user.dir": "svc")", R"("user.dir": "nowhere")"}}) +
                              "]");
  auto r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterStep1(r.err), kUntilStep4 +
                                   "安装失败，一键配置程序退出，错误：4 "
                                   "配置文件内容检查发现问题，配置文件中配置的属性缺失: \n"
                                   " [\n配置文件 c.json 中第 2 个配置中缺少的属性 "
                                   "[uuid_service_url,compare_service_url] \n]\n");
}

TEST_F(ContentsE2E, AllIssuesOfAllEntriesInOneReport) {
  // The first line is 65536 bytes, one above the 65535 in the expected message. Both keys follow
  // it, but the report has just the scan error and does not call them missing.
  WriteFile(t / "svc/long.properties", std::string(65536, 'x') + "\nurl=1\ndriver=2\n");
  WriteFile(t / "svc/lib.so", "");
  // The url key is present on a line ending in CRLF, so the driver key is the one reported.
  WriteFile(t / "svc/nodriver.properties", "url=1\r\n");
  // Entry 1 is sound. Entry 2 combines a missing directory, a source dialect with a trailing
  // space, a full-width type name, a null multiplex that is expected to act as false, and two
  // unusable data sources. Entry 3 has a file where the library directory belongs, a missing jar
  // directory ahead of a good one, and a file without the driver key.
  WriteFile(
      t / "c.json",
      "// three services\n[" + Entry("a") + ",\n" +
          Edited("b",
                 {{R"("user.dir": "svc")", R"("user.dir": "svc/missing")"},
                  {R"("source_dialect": "oracle")", R"("source_dialect": "Oracle ")"},
                  {R"("multiplex_target_dialects": ["oracle", "DM"])",
                   R"("multiplex_target_dialects": ["ORACLE", "mysql", "ｄｍ"])"},
                  {R"("multiplex": true)", R"("multiplex": null)"},
                  {R"([{"file": "svc/db.properties", "url_key": "url", "driver_key": "driver"}])",
                   R"([{"file": "svc", "url_key": "url", "driver_key": "driver"},
                                  {"file": "svc/long.properties", "url_key": "url", "driver_key": "driver"}])"}}) +
          ",\n" +
          Edited(
              "c",
              {{R"("mirzel_lib_full_path": "svc/lib")", R"("mirzel_lib_full_path": "svc/lib.so")"},
               {R"([{"dir": "svc/jar"}])", R"([{"dir": "svc/j1"}, {"dir": "svc/jar"}])"},
               {R"("file": "svc/db.properties")", R"("file": "svc/nodriver.properties")"}}) +
          "]");
  const std::string before = Snapshot(t.path());
  auto r = Run();
  EXPECT_EQ(r.status, 1);
  const std::string report =
      "配置文件 c.json 中配置存在以下问题：\n"
      "第[2]个配置存在问题：检查 user.dir 配置项对应的目录 svc/missing 出现错误。 目录 svc/missing "
      "不存在 。" +
      kHint +
      "\n"
      "第[2]个配置存在问题：配置项 MultiplexTargetDialects(多发目标库列表) "
      "中只能有一个oracle或者一个mysql(源库只能放一个)， "
      "当前配置的多发目标库列表 [ORACLE mysql ｄｍ]\n"
      "第[2]个配置存在问题：源库(source_dialect) Oracle  在多发目标库列表 [ORACLE mysql ｄｍ] "
      "中不存在，目前源库只支持oracle或者mysql\n"
      "第[2]个配置存在问题：配置项源库(source_dialect) Oracle  不支持，目前只支持oracle或者mysql\n"
      "第[2]个配置存在问题：无效的数据库类型: [ｄｍ]，当前配置的多发目标库列表 [ORACLE mysql "
      "ｄｍ]，支持的多发目标库范围 " +
      kAllTypes +
      "\n"
      "第[2]个配置存在问题：文件扫描错误: read svc: Is a directory\n"
      "第[2]个配置存在问题：文件扫描错误: line too long: more than 65535 bytes\n"
      "第[3]个配置存在问题：检查 mirzel_lib_full_path 配置项对应的目录 svc/lib.so 出现错误。 "
      "svc/lib.so 不是一个目录 。\n"
      "第[3]个配置存在问题：检查 mirzel_jar_dir.dir 配置项对应的目录 svc/j1 出现错误。 目录 svc/j1 "
      "不存在 。" +
      kHint +
      "\n"
      "第[3]个配置存在问题：配置项[driver]在文件[svc/nodriver.properties]中不存在\n";
  // Progress lines for the three entries come first and the collected issues last. The extra hint
  // line appears only after entry 3's file, which could be read but lacked a key, and not after
  // entry 2's sources, which failed to read.
  EXPECT_EQ(AfterStep1(r.err),
            kUntilStep4 + EntryHead(1, "oracle", "oracle", "[oracle DM]") +
                "\t配置的真多发，配置项multiplex=true \n" +
                KeyCheck("svc/db.properties", "driver", "url") +
                EntryHead(2, "Oracle ", "oracle", "[ORACLE mysql ｄｍ]") +
                "\t配置的伪多发，配置项multiplex=false \n" + KeyCheck("svc", "driver", "url") +
                KeyCheck("svc/long.properties", "driver", "url") +
                EntryHead(3, "oracle", "oracle", "[oracle DM]") +
                "\t配置的真多发，配置项multiplex=true \n" +
                KeyCheck("svc/nodriver.properties", "driver", "url") +
                "请检查配置项[driver]和配置项[url]在文件[svc/nodriver.properties]中存在情况\n"
                "4 配置文件内容检查发现问题\n"
                "安装失败，一键配置程序退出，错误：" +
                report);
  EXPECT_EQ(Snapshot(t.path()), before);

  // With -auto_create_dir the missing directories are no issue, the rest stay.
  r = Run({"-auto_create_dir"});
  EXPECT_EQ(r.status, 1);
  const std::string after = AfterStep1(r.err);
  // The progress lines do not print directory values, so finding this path anywhere would mean an
  // issue was raised for it.
  EXPECT_EQ(after.find("svc/missing"), std::string::npos) << after;
  EXPECT_EQ(after.find("svc/j1"), std::string::npos) << after;
  EXPECT_NE(after.find("第[3]个配置存在问题：检查 mirzel_lib_full_path 配置项对应的目录 svc/lib.so "
                       "出现错误。 svc/lib.so 不是一个目录 。\n"),
            std::string::npos)
      << after;
  EXPECT_EQ(Snapshot(t.path()), before);  // nothing created during the checks
}

TEST_F(ContentsE2E, RefusedPermissionsAreIssues) {
  if (!CanMeetPermissionDenied()) GTEST_SKIP() << "no way to run without root's privileges";
  MakeDirs(t / "svc/locked/u");
  // As root, 0700 shuts out the user nobody that the program will run as. Otherwise the program
  // runs as the directory's owner, and just mode 0 denies the owner as well. Without search
  // permission on "locked", stat of "u" inside it fails.
  ASSERT_EQ(::chmod((t / "svc/locked").c_str(), ::geteuid() == 0 ? 0700 : 0), 0);
  ASSERT_EQ(::chmod((t / "svc/db.properties").c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
  WriteFile(t / "c.json",
            "[" + Edited("a", {{R"("user.dir": "svc")", R"("user.dir": "svc/locked/u")"}}) + "]");
  // With -auto_create_dir a missing directory would be no issue, so the one expected here comes
  // from the refused permission.
  auto r = RunUnprivileged({"-auto_create_dir"});
  EXPECT_EQ(r.status, 1);
  const std::string after = AfterStep1(r.err);
  EXPECT_TRUE(after.ends_with(
      "4 配置文件内容检查发现问题\n"
      "安装失败，一键配置程序退出，错误：配置文件 c.json 中配置存在以下问题：\n"
      "第[1]个配置存在问题：检查 user.dir 配置项对应的目录 svc/locked/u 出现错误。 检查目录 "
      "svc/locked/u 时发生错误: "
      "stat svc/locked/u: Permission denied 。\n"
      "第[1]个配置存在问题：文件打开失败: open svc/db.properties: Permission denied\n"))
      << after;
}

}  // namespace
}  // namespace ostrel::test
