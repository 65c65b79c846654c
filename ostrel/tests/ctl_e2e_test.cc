// SPDX-License-Identifier: Apache-2.0
// What a deployment leaves in the state directory, through the built ostrel
// and ostrelctl: the record that status and verify read, the history of
// runs, the closing account of a failed run, and a deployment that goes on
// when its record cannot be written.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostrel/state/state_dir.h"
#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"

namespace {

using ostrel::test::MakeDirs;
using ostrel::test::PathExists;
using ostrel::test::ReadFile;
using ostrel::test::RunProgram;
using ostrel::test::RunResult;
using ostrel::test::ScopedEnv;
using ostrel::test::StripTimestamps;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;

const std::string kBin = OSTREL_BIN;
const std::string kCtl = OSTRELCTL_BIN;

// The install configuration entry of the microservice `name` in svc-<name>,
// an older release in it; `compare` empty makes its installation fail after
// the checks (an empty comparison service address is refused only there).
std::string Entry(const std::string& name, const std::string& compare) {
  return ostrel::test::InstallEntry(
      {.name = name, .dir = "svc-" + name, .multiplex = false, .compare = compare});
}

// A release and three microservices, orders, billing and stock, in one
// install configuration; each test has its own state directory.
class CtlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel::test::WriteRelease(t / "pkg");
    for (const char* name : kNames) ostrel::test::WriteOldService(t / (std::string("svc-") + name));
    Configure("");
  }

  // The configuration with the installation of `failing` (if any) failing.
  void Configure(const std::string& failing) {
    std::string text = "[";
    const char* sep = "";
    for (const char* name : kNames) {
      text += sep + Entry(name, name == failing ? "" : "http://cmp.example:8080/");
      sep = ",\n";
    }
    WriteFile(t / "config.json", text + "]\n");
  }

  RunResult Deploy(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-package_dir", "pkg", "-config_file", "config.json"};
    args.insert(args.end(), more.begin(), more.end());
    return RunProgram(kBin, args, t.path());
  }
  RunResult Ctl(const std::vector<std::string>& args) { return RunProgram(kCtl, args, t.path()); }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return lines;
  }

  static constexpr const char* kNames[] = {"orders", "billing", "stock"};
  TempDir t;
  ScopedEnv state{"OSTREL_STATE_DIR", t / "state"};
};

TEST_F(CtlE2E, VerifyListsAChangedAndARemovedJarAndAChangedMode) {
  const RunResult first = Deploy();
  ASSERT_EQ(first.status, 0) << first.err;
  auto r = Ctl({"verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(RE2::FullMatch(r.out, "记录的 \\d+ 个文件均与安装时一致\n")) << r.out;

  const std::string jars = t / "svc-orders/jars1";
  WriteFile(jars + "/multiplex-driver-2.0.jar", "patched by hand");
  ASSERT_EQ(::unlink((jars + "/multiplex-filter-2.0.jar").c_str()), 0);
  ASSERT_EQ(::chmod((t / "svc-stock/mirzel.conf").c_str(), 0600), 0);
  r = Ctl({"verify"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  // Records are read in the order of their keys: compare as a set.
  const std::set<std::string> listed(lines.begin(), lines.end() - 1);
  EXPECT_EQ(listed, (std::set<std::string>{
                        "服务 orders: 已改变 " + jars + "/multiplex-driver-2.0.jar (内容)",
                        "服务 orders: 缺失 " + jars + "/multiplex-filter-2.0.jar",
                        "服务 stock: 已改变 " + t / "svc-stock/mirzel.conf" + " (权限 0640 → 0600)",
                    }));
  EXPECT_TRUE(RE2::FullMatch(lines.back(), "记录的 \\d+ 个文件中有 3 个缺失或已改变")) << r.out;

  // A new deployment records the files as they are then.
  ASSERT_EQ(Deploy().status, 0);
  EXPECT_EQ(Ctl({"verify"}).status, 0);
}

TEST_F(CtlE2E, StatusShowsTheReleaseItsTimeAndPackageDirectoryAndACutSwap) {
  ASSERT_EQ(Deploy({"-service_name", "orders,billing"}).status, 0);
  auto key = ostrel::state::ServiceKey(t / "svc-billing");
  ASSERT_TRUE(key);
  WriteFile(t / ("state/journal/" + *key + ".journal"), "cut");

  auto r = Ctl({"status"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string block = "服务 (\\w+) \\(" + t / "svc-\\w+" +
                            "\\)\n"
                            "  版本: V202403-02-000\n"
                            "  安装时间: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
                            "  包目录: " +
                            t / "pkg" +
                            "\n"
                            "  文件: \\d+ 个\n"
                            "  待恢复: (.*)\n";
  std::map<std::string, std::string> pending;
  re2::StringPiece rest(r.out);
  const RE2 each(block);
  std::string name, said;
  std::vector<std::string> order;
  while (RE2::Consume(&rest, each, &name, &said)) {
    pending[name] = said;
    order.push_back(name);
  }
  EXPECT_TRUE(rest.empty()) << r.out;
  EXPECT_EQ(order, (std::vector<std::string>{"billing", "orders"}));
  EXPECT_EQ(pending, (std::map<std::string, std::string>{
                         {"orders", "无"},
                         {"billing", "有，替换被中断，下次运行 ostrel 时恢复(" +
                                         t / "state/journal/" + *key + ".journal)"}}));

  r = Ctl({"status", "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  rapidjson::Document doc;
  doc.Parse(r.out.c_str());
  ASSERT_FALSE(doc.HasParseError()) << r.out;
  EXPECT_EQ(doc["format_version"].GetInt(), 1);
  ASSERT_EQ(doc["services"].Size(), 2u);
  for (const auto& s : doc["services"].GetArray()) {
    const std::string service = s["service"].GetString();
    EXPECT_EQ(std::string(s["release"].GetString()), "V202403-02-000");
    EXPECT_EQ(std::string(s["package_dir"].GetString()), t / "pkg");
    EXPECT_EQ(std::string(s["user_dir_abs"].GetString()), t / ("svc-" + service));
    EXPECT_EQ(s["pending_recovery"].GetBool(), service == "billing") << service;
  }
  EXPECT_EQ(Ctl({"status", "extra"}).status, 2);
}

TEST_F(CtlE2E, HistoryListsThreeRunsWithTheOutcomeOfEachMicroservice) {
  ASSERT_EQ(Deploy().status, 0);
  ASSERT_EQ(Deploy({"-service_name", "billing"}).status, 0);
  Configure("billing");
  ASSERT_EQ(Deploy().status, 1);

  auto r = Ctl({"history"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  const std::string time = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ  版本 V202403-02-000  ";
  EXPECT_TRUE(RE2::FullMatch(lines[0], time + "退出状态 0  orders: 已安装, billing: 已安装, "
                                              "stock: 已安装"))
      << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], time + "退出状态 0  billing: 已安装")) << lines[1];
  EXPECT_TRUE(RE2::FullMatch(lines[2], time + "退出状态 1  orders: 已安装, "
                                              "billing: 保持安装前的状态, stock: 未安装"))
      << lines[2];

  r = Ctl({"history", "-json"});
  ASSERT_EQ(r.status, 0) << r.err;
  rapidjson::Document doc;
  doc.Parse(r.out.c_str());
  ASSERT_FALSE(doc.HasParseError()) << r.out;
  EXPECT_EQ(doc["format_version"].GetInt(), 1);
  const auto& runs = doc["runs"];
  ASSERT_EQ(runs.Size(), 3u);
  EXPECT_EQ(runs[2]["exit_status"].GetInt(), 1);
  EXPECT_EQ(std::string(runs[2]["package_dir"].GetString()), t / "pkg");
  std::vector<std::string> outcomes;
  for (const auto& s : runs[2]["services"].GetArray()) {
    outcomes.push_back(std::string(s["service"].GetString()) + " " + s["outcome"].GetString() +
                       " " + s["user_dir"].GetString());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"orders installed " + t / "svc-orders",
                                                "billing as_before " + t / "svc-billing",
                                                "stock not_attempted " + t / "svc-stock"}));
}

// The lines of a failed run between the last "开始安装服务" and its stop
// line, which stays the last.
TEST_F(CtlE2E, AFailedRunSaysWhatBecameOfEachSelectedMicroservice) {
  struct Case {
    std::string failing;
    std::vector<std::string> selection;
    std::string account;  // the lines before the stop line; empty: a run that succeeds
  };
  const Case cases[] = {
      {"", {}, ""},
      {"orders", {}, "服务 orders: 保持安装前的状态\n服务 billing: 未安装\n服务 stock: 未安装\n"},
      {"billing", {}, "服务 orders: 已安装\n服务 billing: 保持安装前的状态\n服务 stock: 未安装\n"},
      {"stock", {}, "服务 orders: 已安装\n服务 billing: 已安装\n服务 stock: 保持安装前的状态\n"},
      {"stock",
       {"-service_name", "stock,orders"},
       "服务 orders: 已安装\n服务 stock: 保持安装前的状态\n"},
  };
  const std::string stop = "安装失败，比对服务地址不能为空\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    for (const char* name : kNames) ostrel::test::WriteOldService(t / (std::string("svc-") + name));
    Configure(c.failing);
    const RunResult r = Deploy(c.selection);
    const std::string log = StripTimestamps(r.err);
    if (c.account.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(log.ends_with("\n安装完成\n")) << log;
      EXPECT_FALSE(RE2::PartialMatch(log, "(?m)^服务 \\w+: ")) << log;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(log.ends_with(c.account + stop)) << log;
  }
}

// A record that cannot be written is said once and the deployment goes on;
// a state directory that cannot hold journals stops the run before anything
// changes (a swap without a journal could not be settled after a crash).
TEST_F(CtlE2E, ARecordThatCannotBeWrittenIsSaidOnceAJournalThatCannotStopsTheSwap) {
  const std::string key = *ostrel::state::ServiceKey(t / "svc-orders");
  std::filesystem::remove_all(t / "state");
  WriteFile(t / "state/installed", "not a directory");
  RunResult r = Deploy({"-service_name", "orders"});
  EXPECT_EQ(r.status, 0);
  std::string log = StripTimestamps(r.err);
  EXPECT_TRUE(log.ends_with("\n无法写入安装记录 " + t / "state/installed/" + key + ".json: " +
                            t / "state/installed" + " 不是一个目录，安装不受影响\n安装完成\n"))
      << log;
  EXPECT_EQ(log.find("安装不受影响"), log.rfind("安装不受影响")) << log;
  EXPECT_EQ(ReadFile(t / "state/installed"), "not a directory");
  EXPECT_EQ(ReadFile(t / "svc-orders/mirzel.conf"), "mirzel.log.level=info\n");

  std::filesystem::remove_all(t / "state");
  WriteFile(t / "state", "not a directory");
  WriteFile(t / "svc-orders/mirzel.conf", "old conf\n");
  r = Deploy({"-service_name", "orders"});
  EXPECT_EQ(r.status, 1);
  log = StripTimestamps(r.err);
  // The run's first step, looking for journals to settle, finds it.
  EXPECT_TRUE(log.ends_with("错误：open " + t / "state/journal: Not a directory\n")) << log;
  EXPECT_EQ(ReadFile(t / "state"), "not a directory");
  EXPECT_EQ(ReadFile(t / "svc-orders/mirzel.conf"), "old conf\n");
}

TEST_F(CtlE2E, NothingRecordedYetIsNoErrorAndNothingIsMade) {
  auto r = Ctl({"status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "没有安装记录(状态目录 " + t / "state" + ")\n");
  r = Ctl({"verify"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "没有安装记录\n");
  r = Ctl({"history"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(PathExists(t / "state"));
  EXPECT_EQ(Ctl({"verify", "-json"}).status, 2);
  EXPECT_EQ(Ctl({"frobnicate"}).status, 2);
}

}  // namespace
