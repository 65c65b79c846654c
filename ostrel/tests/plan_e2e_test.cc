// SPDX-License-Identifier: Apache-2.0
// ostrelctl plan through the built programs: the checks' console as ostrel
// prints it, the plan, its JSON document, the warnings, and the disk left as
// it was.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"

namespace {

using ostrel::test::MakeDirs;
using ostrel::test::PathExists;
using ostrel::test::ReadFile;
using ostrel::test::RunProgram;
using ostrel::test::RunResult;
using ostrel::test::ScopedEnv;
using ostrel::test::Snapshot;
using ostrel::test::StripTimestamps;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;

const std::string kOstrel = OSTREL_BIN;
const std::string kCtl = OSTRELCTL_BIN;

// One entry of an install configuration; `extra` is put in as it is.
std::string Entry(const std::string& name, const std::string& dir,
                  const std::vector<std::string>& jars, bool mirzel,
                  const std::string& extra = "") {
  return ostrel::test::InstallEntry({.name = name,
                                     .dir = dir,
                                     .jars = jars,
                                     .mirzel_enable = mirzel,
                                     .multiplex = false,
                                     .compare = "http://cmp.example/",
                                     .extra = extra});
}

void WriteService(const std::string& dir) {
  WriteFile(dir + "/lib/mirzel.linux.x86_64.so", "old library");
  WriteFile(dir + "/jars/multiplex-driver-1.0.jar", "old driver");
  WriteFile(dir + "/conf/db.properties",
            "db.url=jdbc:mysql://app:s3cret@db.example:3306/orders\ndb.driver=com.mysql.Driver\n");
}

class PlanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(t.path().c_str(), 0755);
    ostrel::test::WriteRelease(t / "pkg");
    WriteService(t / "orders");
    WriteService(t / "billing");
    MakeDirs(t / "shared");
    MakeDirs(t / "tmp");
    Config({Entry("orders", t / "orders", {t / "orders/jars"}, true)});
  }

  void Config(const std::vector<std::string>& entries) {
    std::string text = "[\n";
    for (const std::string& e : entries) text += (text.size() > 2 ? ",\n" : "") + e;
    WriteFile(t / "config.json", text + "\n]\n");
  }

  RunResult Run(const std::string& bin, std::vector<std::string> args) {
    std::vector<std::string> all = {"-package_dir", "pkg", "-config_file", "config.json"};
    if (bin == kCtl) all.insert(all.begin(), "plan");
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(bin, all, t.path());
  }

  TempDir t;
  // Nothing the programs make goes outside the test's directory.
  const ScopedEnv locks{"OSTREL_LOCK_DIR", t / "locks"};
  const ScopedEnv state{"OSTREL_STATE_DIR", t / "state"};
  const ScopedEnv tmpdir{"TMPDIR", t / "tmp"};
};

TEST_F(PlanE2E, ThePlanPrintsTheChecksAsOstrelDoesAndChangesNothing) {
  const std::string before = Snapshot(t.path());
  const RunResult plan = Run(kCtl, {});
  ASSERT_EQ(plan.status, 0) << plan.err;
  EXPECT_EQ(Snapshot(t.path()), before);
  EXPECT_FALSE(PathExists(t / "locks"));
  EXPECT_FALSE(PathExists(t / "state"));

  // The per-microservice part and the summary.
  EXPECT_TRUE(plan.out.starts_with("orders (" + t / "orders" + "):\n")) << plan.out;
  EXPECT_NE(plan.out.find("  remove   " + t / "orders/jars/multiplex-driver-1.0.jar\n"),
            std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("  replace  " + t / "orders/lib/mirzel.linux.x86_64.so\n"),
            std::string::npos);
  EXPECT_NE(plan.out.find("  rewrite  " + t / "orders/conf/db.properties\n"), std::string::npos);
  // The diff masks the password as the console does.
  EXPECT_NE(plan.out.find("    -db.url=jdbc:mysql://app:******@db.example:3306/orders\n"),
            std::string::npos)
      << plan.out;
  EXPECT_EQ(plan.out.find("s3cret"), std::string::npos);
  std::string files;
  EXPECT_TRUE(
      RE2::PartialMatch(plan.out, R"(\n(\d+) files in 1 microservice would change\n$)", &files))
      << plan.out;
  EXPECT_EQ(files, "10");

  // The checks' console is ostrel's, line for line, up to where ostrel
  // starts to install.
  const RunResult deploy = Run(kOstrel, {});
  ASSERT_EQ(deploy.status, 0) << deploy.err;
  const std::string checks = StripTimestamps(plan.err);
  ASSERT_FALSE(checks.empty());
  EXPECT_TRUE(StripTimestamps(deploy.err).starts_with(checks + "开始安装服务:  orders\n"))
      << checks;

  // After the deployment: nothing would change.
  const RunResult again = Run(kCtl, {});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.ends_with("  9 files unchanged\nnothing would change\n")) << again.out;
  EXPECT_EQ(StripTimestamps(again.err), checks);
}

TEST_F(PlanE2E, JsonDocumentToStandardOutputOrAFile) {
  const RunResult plan = Run(kCtl, {"-json"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  rapidjson::Document doc;
  doc.Parse(plan.out.c_str());
  ASSERT_FALSE(doc.HasParseError()) << plan.out;
  EXPECT_EQ(doc["format_version"].GetInt(), 1);
  ASSERT_EQ(doc["services"].Size(), 1u);
  const auto& svc = doc["services"][0];
  EXPECT_STREQ(svc["service"].GetString(), "orders");
  size_t changed = 0;
  for (const auto& f : svc["files"].GetArray()) {
    const std::string action = f["action"].GetString();
    if (action == "remove") continue;
    ++changed;
    EXPECT_TRUE(RE2::FullMatch(f["sha256"].GetString(), "[0-9a-f]{64}")) << f["path"].GetString();
    EXPECT_EQ(f["mode"].GetUint(), 0644u) << f["path"].GetString();
  }
  EXPECT_GT(changed, 0u);
  EXPECT_EQ(doc["summary"]["files"].GetUint(), 10u);
  // The text goes to standard error then, after the checks.
  EXPECT_TRUE(plan.err.ends_with("1 microservice would change\n")) << plan.err;

  const RunResult to_file = Run(kCtl, {"-json", t / "tmp/plan.json"});
  ASSERT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(ReadFile(t / "tmp/plan.json"), plan.out);
  EXPECT_TRUE(to_file.out.ends_with("1 microservice would change\n"));

  // The option is ostrelctl's only.
  const RunResult usage = RunProgram(kOstrel, {"-h"}, t.path());
  EXPECT_EQ(usage.err.find("-json"), std::string::npos) << usage.err;
  EXPECT_EQ(Run(kOstrel, {"-json"}).status, 2);
}

TEST_F(PlanE2E, AFailedCheckEndsAsOstrelEndsAndAMalformedCommandLineIsTwo) {
  Config({Entry("orders", t / "orders", {t / "orders/missing"}, true)});
  const RunResult plan = Run(kCtl, {});
  const RunResult deploy = Run(kOstrel, {});
  EXPECT_EQ(plan.status, 1);
  EXPECT_EQ(deploy.status, 1);
  EXPECT_EQ(StripTimestamps(plan.err), StripTimestamps(deploy.err));
  EXPECT_EQ(plan.out, "");

  // Past the checks, a failure of the preparation ends with ostrel's
  // message too: a jar directory that is a file.
  WriteFile(t / "orders/notadir", "x");
  Config({Entry("orders", t / "orders", {t / "orders/notadir"}, true)});
  const RunResult p2 = Run(kCtl, {});
  const RunResult d2 = Run(kOstrel, {});
  EXPECT_EQ(p2.status, d2.status);
  EXPECT_EQ(StripTimestamps(p2.err), StripTimestamps(d2.err));

  EXPECT_EQ(Run(kCtl, {"-no_such_option"}).status, 2);
}

TEST_F(PlanE2E, WarnsAboutWhatADeploymentDoesSilently) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> warnings;
  };
  const std::string o = t / "orders", b = t / "billing", shared = t / "shared";
  const std::vector<Case> cases = {
      {"none", {Entry("orders", o, {o + "/jars"}, true)}, {}},
      {"a key close to a declared one",
       {Entry("orders", o, {o + "/jars"}, false, ", \"Mirzel_Enabled\": true")},
       {"entry 1: key \"Mirzel_Enabled\" is not read (did you mean \"mirzel_enable\"?); a "
        "deployment ignores it"}},
      {"a key far from every declared one is no mistake to point at",
       {Entry("orders", o, {o + "/jars"}, false, ", \"owner\": \"ops\"")},
       {}},
      {"the same directory twice",
       {Entry("orders", o, {o + "/jars", o + "/./jars"}, true)},
       {"orders: the directory " + o + "/./jars is listed twice (as " + o + "/jars and " + o +
        "/./jars)"}},
      {"a shared directory where one entry removes what the other installs",
       {Entry("orders", o, {shared}, true), Entry("billing", b, {shared}, false)},
       {"billing removes " + shared +
        "/sql-convert-runtime-native-linux-2.0.jar, which orders "
        "installs: they share its directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config(c.entries);
    const RunResult plan = Run(kCtl, {});
    ASSERT_EQ(plan.status, 0) << plan.err;
    std::vector<std::string> got;
    for (size_t pos = 0; (pos = plan.out.find("warning: ", pos)) != std::string::npos;) {
      const size_t end = plan.out.find('\n', pos);
      got.push_back(plan.out.substr(pos + 9, end - pos - 9));
      pos = end;
    }
    EXPECT_EQ(got, c.warnings);
  }
}

}  // namespace
