// SPDX-License-Identifier: Apache-2.0
// Package discovery through the built ostrel: the pass and failure lines of
// step 2 and the run's stop.
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel/tests/checks_e2e_fixture.h"

namespace ostrel::test {
namespace {

using test::MakeDirs;
using test::RunProgram;
using test::Snapshot;
using test::WriteFile;

// Checks step 2 of the built program, the search for the three archives, through the exact lines
// it prints and its exit status. The fixture supplies a passing package directory, and each test
// alters names, links or permissions in it before running. Failure transcripts are composed from
// Stop, the closing line that repeats the error, and WalkFailure, which puts the step's own lines
// before it. Configuration is an empty list, so a run that passes discovery has nothing to install
// and can end with status 0.
std::string Stop(const std::string& dir, const std::string& error) {
  return "安装失败，一键配置程序退出，包目录(" + dir + ")下检查安装包失败，错误:" + error + "\n";
}

// For failures that end the search itself: no list of archives found is printed, unlike the
// missing-kind case, and the error appears twice, in the step's line and in Stop's.
std::string WalkFailure(const std::string& dir, const std::string& error) {
  return "2 检测目录 " + dir +
         " 下comparison,multiplex,mirzel安装包是否存在\n"
         "2 在目录 " +
         dir + " 下检查安装包失败: " + error + "\n" + Stop(dir, error);
}

class PackagesE2E : public ChecksE2E {
 protected:
  void SetUp() override {
    ChecksE2E::SetUp();
    WriteFile(t / "c.json", "[]");
  }
};

TEST_F(PackagesE2E, PassingDiscoveryHandsOnToTheConfiguration) {
  auto r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  const std::string after = AfterStep1(r.err);
  EXPECT_TRUE(after.starts_with(kStep2Pass + "配置文件 c.json 解析成功\n")) << after;
}

// The cases share one scratch directory, so each must undo its changes before the next. Apart from
// the first, they expect the search to break off with an error instead of a summary.
TEST_F(PackagesE2E, FailuresStopTheRunWithTheirLines) {
  struct Case {
    std::string name;
    // Files deleted before the run, relative to the scratch directory, and recreated afterwards.
    std::vector<std::string> remove;
    // Files created empty before the run and deleted afterwards. Their names alone decide these
    // cases.
    std::vector<std::string> add;
    std::string transcript;
  } cases[] = {
      {"kind missing: the summary shows what was found",
       {"pkg/Korvane1.0-mirzel-V1.zip"},
       {"pkg/Korvane1.0-mirzel-25.4.0.zip", "pkg/Korvane1.0-Mirzel-V1.zip"},
       "2 检测目录 pkg 下comparison,multiplex,mirzel安装包是否存在\n"
       "\tcomparison:pkg/Korvane1.0-comparison-V1.zip\n"
       "\tmultiplex:pkg/Korvane1.0-multiplex-V1.zip\n"
       "\tmirzel:\n"
       "2 comparison,multiplex,mirzel安装包未找到\n" +
           Stop("pkg", "comparison,multiplex,mirzel安装包未找到")},
      {"versions differ",
       {"pkg/Korvane1.0-mirzel-V1.zip"},
       {"pkg/Korvane1.0-mirzel-V2.zip"},
       WalkFailure("pkg", "安装包版本不一致: V1 V2")},
      {"duplicate comes before the version",
       {},
       {"pkg/Korvane1.0-comparison-V2.zip"},
       WalkFailure("pkg", "comparison安装包重复")},
      {"duplicate deeper in the tree",
       {},
       {"pkg/old/Korvane1.0-mirzel-V1.zip"},
       WalkFailure("pkg", "mirzel安装包重复")},
      {"checksum file beside the archive",
       {},
       {"pkg/Korvane1.0-mirzel-V1.zip.sha256"},
       WalkFailure("pkg", "mirzel安装包重复")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& f : c.remove) ASSERT_EQ(::unlink((t / f).c_str()), 0);
    for (const std::string& f : c.add) WriteFile(t / f, "");
    // Taken after the case's own changes, so a difference can come only from the run.
    const std::string before = Snapshot(t.path());
    auto r = Run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(AfterStep1(r.err), c.transcript);
    EXPECT_EQ(Snapshot(t.path()), before);
    for (const std::string& f : c.add) ASSERT_EQ(::unlink((t / f).c_str()), 0);
    // Put back without content, which is enough because the later cases also fail on names before
    // an archive would be opened.
    for (const std::string& f : c.remove) WriteFile(t / f, "");
  }
}

TEST_F(PackagesE2E, GbkNamedArchivesAreFound) {
  // "安装" as a directory name and "版本" inside the version, both in GBK.
  const std::string dir = "\xb0\xb2\xd7\xb0";
  // The three archives must carry the same version bytes or the consistency check would stop the
  // run. These bytes are not valid UTF-8, so the expected lines also show that names are printed
  // unconverted.
  const std::string version = "V1\xb0\xe6\xb1\xbe";
  for (const char* kind : {"comparison", "multiplex", "mirzel"}) {
    ASSERT_EQ(::unlink((t / ("pkg/Korvane1.0-" + std::string(kind) + "-V1.zip")).c_str()), 0);
  }
  // One archive lies in a subdirectory, so its listed path has to include the raw directory name
  // as well.
  WriteFile(t / ("pkg/" + dir + "/Korvane1.0-comparison-" + version + ".zip"),
            ostrel::test::kEmptyZip);
  WriteFile(t / ("pkg/Korvane1.0-multiplex-" + version + ".zip"), ostrel::test::kEmptyZip);
  WriteFile(t / ("pkg/Korvane1.0-mirzel-" + version + ".zip"), ostrel::test::kEmptyZip);
  auto r = Run();
  EXPECT_EQ(r.status, 0);
  const std::string after = AfterStep1(r.err);
  EXPECT_TRUE(
      after.starts_with("2 检测目录 pkg 下comparison,multiplex,mirzel安装包是否存在\n"
                        "\tcomparison:pkg/" +
                        dir + "/Korvane1.0-comparison-" + version +
                        ".zip\n"
                        "\tmultiplex:pkg/Korvane1.0-multiplex-" +
                        version +
                        ".zip\n"
                        "\tmirzel:pkg/Korvane1.0-mirzel-" +
                        version +
                        ".zip\n"
                        "2 安装包检查通过，comparison,multiplex,mirzel安装包存在且版本一致\n"))
      << after;
}

TEST_F(PackagesE2E, PathsAreCleaned) {
  // Run places this after its own "-package_dir pkg", and the expected text shows the later value
  // taking effect. The heading repeats the option as typed, while the archive paths lose "./" and
  // the doubled slash.
  auto r = Run({"-package_dir", "./pkg/"});
  EXPECT_TRUE(AfterStep1(r.err).starts_with(
      "2 检测目录 ./pkg/ 下comparison,multiplex,mirzel安装包是否存在\n"
      "\tcomparison:pkg/Korvane1.0-comparison-V1.zip\n"
      "\tmultiplex:pkg/Korvane1.0-multiplex-V1.zip\n"
      "\tmirzel:pkg/Korvane1.0-mirzel-V1.zip\n"
      "2 安装包检查通过，comparison,multiplex,mirzel安装包存在且版本一致\n"))
      << r.err;

  // The default package directory "." gives bare names.
  WriteFile(t / "pkg/config.json", "[]");
  // Called directly because Run would add both options; here the defaults "." and config.json
  // apply, with pkg as the working directory.
  r = RunProgram(kBin, {}, t / "pkg");
  EXPECT_TRUE(AfterStep1(r.err).starts_with(
      "2 检测目录 . 下comparison,multiplex,mirzel安装包是否存在\n"
      "\tcomparison:Korvane1.0-comparison-V1.zip\n"
      "\tmultiplex:Korvane1.0-multiplex-V1.zip\n"
      "\tmirzel:Korvane1.0-mirzel-V1.zip\n"
      "2 安装包检查通过，comparison,multiplex,mirzel安装包存在且版本一致\n"
      "配置文件 config.json 解析成功\n"))
      << r.err;
}

// Both runs use the same link. Without the slash the link itself is not followed, so the summary
// is empty and the run fails as if nothing were there.
TEST_F(PackagesE2E, ALinkedPackageDirectoryIsEnteredOnlyWithATrailingSlash) {
  ASSERT_EQ(::symlink("pkg", (t / "ln").c_str()), 0);
  auto r = Run({"-package_dir", "ln"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterStep1(r.err),
            "2 检测目录 ln 下comparison,multiplex,mirzel安装包是否存在\n"
            "\tcomparison:\n"
            "\tmultiplex:\n"
            "\tmirzel:\n"
            "2 comparison,multiplex,mirzel安装包未找到\n" +
                Stop("ln", "comparison,multiplex,mirzel安装包未找到"));

  // The slash makes the path resolve to the linked directory, and the archives are listed under
  // the link's name, not under pkg.
  r = Run({"-package_dir", "ln/"});
  EXPECT_TRUE(AfterStep1(r.err).starts_with(
      "2 检测目录 ln/ 下comparison,multiplex,mirzel安装包是否存在\n"
      "\tcomparison:ln/Korvane1.0-comparison-V1.zip\n"
      "\tmultiplex:ln/Korvane1.0-multiplex-V1.zip\n"
      "\tmirzel:ln/Korvane1.0-mirzel-V1.zip\n"
      "2 安装包检查通过，comparison,multiplex,mirzel安装包存在且版本一致\n"))
      << r.err;
}

TEST_F(PackagesE2E, AnUnreadableFolderStopsTheWalk) {
  if (!CanMeetPermissionDenied()) GTEST_SKIP() << "no way to run without root's privileges";
  WriteFile(t / "pkg/locked/x", "");
  // Mode 0700 keeps out the user nobody while root can still read the folder. For other users the
  // folder gets mode 0, which blocks this test too, so the before and after comparison is skipped.
  const bool root = ::geteuid() == 0;  // only root can take a snapshot of it all
  ASSERT_EQ(::chmod((t / "pkg/locked").c_str(), root ? 0700 : 0), 0);
  const std::string before = root ? Snapshot(t.path()) : "";
  auto r = RunUnprivileged();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(AfterStep1(r.err), WalkFailure("pkg", "open pkg/locked: Permission denied"));
  if (root) {
    EXPECT_EQ(Snapshot(t.path()), before);
  }
}

TEST_F(PackagesE2E, APackageDirectoryThatIsAFileOrADanglingLinkStopsAtStepOne) {
  WriteFile(t / "file", "");
  ASSERT_EQ(::symlink("gone", (t / "dangling").c_str()), 0);
  for (const char* dir : {"file", "dangling"}) {
    auto r = Run({"-package_dir", dir});
    EXPECT_EQ(r.status, 1) << dir;
    // AfterStep1 would not help here, since the line marking step 1 as passed is not expected; the
    // whole transcript is searched instead.
    const std::string s = test::StripTimestamps(r.err);
    EXPECT_TRUE(s.ends_with("安装失败，一键配置程序退出，解析命令行参数出错。\n")) << s;
    // The heading of step 2 must be absent, which shows that the path was refused before any
    // search began.
    EXPECT_EQ(s.find("2 检测目录"), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace ostrel::test
