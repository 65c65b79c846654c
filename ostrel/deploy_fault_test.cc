// SPDX-License-Identifier: Apache-2.0
// A whole deployment, in process, with one file-system call failing at each
// point in turn: the run stops with status 1 and names the cause, and every
// file of the microservice is whole, either as before or as after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "ostrel/driver.h"
#include "ostrel/testing/make_zip.h"
#include "ostrel/testing/test_util.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::ConsoleCapture;
using test::MakeZip;
using test::ScopedChdir;
using test::TempDir;
using test::WriteFile;

// Path below the root -> kind, mode and content (link target for a link).
using Tree = std::map<std::string, std::string>;

Tree Scan(const std::string& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string& v = tree[path.substr(root.size() + 1)];
    if (S_ISLNK(st.st_mode)) {
      v = "link " + fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      v = "dir";
    } else if (!S_ISREG(st.st_mode)) {
      v = "other";
    } else {
      v = std::to_string(st.st_mode & 07777) + " " + test::ReadFile(path);
    }
  }
  return tree;
}

std::string LastLine(const std::string& text) {
  std::string s = text;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

class DeployFaultTest : public ::testing::Test {
 protected:
  // A release and one microservice whose files exist already: a library
  // behind a symbolic link, old jars, both templates and two connection
  // files; one jar directory is still to be made.
  void SetUp() override {
    const std::string v = "V202403-02-000";
    MakeZip(t / ("pkg/Korvane1.0-mirzel-" + v + ".zip"),
            {{"mirzel/lib/mirzel.linux.x86_64.so", std::string(300000, 's')},
             {"mirzel/jars/sql-convert-runtime-fat-2.0.jar", std::string(200000, 'f')},
             {"mirzel/jars/sql-convert-runtime-native-linux-2.0.jar", "native", true}});
    MakeZip(t / ("pkg/Korvane1.0-comparison-" + v + ".zip"),
            {{"mirzel-compare-client-fat-2.0.jar", "cmp", true}});
    MakeZip(t / ("pkg/Korvane1.0-multiplex-" + v + ".zip"),
            {{"multiplex-filter-2.0.jar", "filter"}, {"multiplex-driver-2.0.jar", "driver"}});
    WriteFile(t / "pkg/mirzel.conf", "mirzel.log.level=info\n");
    WriteFile(t / "pkg/palvantis.properties", "# palvantis\nmulti.send.change.data.http.url=\n");
    WriteFile(t / "config.json",
              "[{\"service_name\": \"orders\", \"user.dir\": \"svc\", \"mirzel_lib_full_path\": "
              "\"svc/lib\",\n"
              " \"mirzel_jar_dir\": [{\"dir\": \"svc/jars1\"}, {\"dir\": \"svc/new/jars2\"}],\n"
              " \"config_file\": [{\"file\": \"svc/conf/db.properties\", \"url_key\": \"db.url\", "
              "\"driver_key\": \"db.driver\"},\n"
              "                   {\"file\": \"svc/conf/report.properties\", \"url_key\": "
              "\"r.url\", \"driver_key\": \"r.driver\"}],\n"
              " \"source_dialect\": \"mysql\", \"target_dialect\": \"POSTGRESQL\", \"multiplex\": "
              "true, \"multiplex_target_dialects\": [\"mysql\", \"POSTGRESQL\"],\n"
              " \"compare_service_url\": \"http://cmp.example:8080/\", \"uuid_service_url\": "
              "\"http://uuid.example\",\n"
              " \"mirzel_enable\": true}]\n");
    MakeService();
  }

  void MakeService() {
    fs::remove_all(t / "svc");
    WriteFile(t / "svc/real/mirzel.linux.x86_64.so", "old library", 0755);
    fs::create_directories(t / "svc/lib");
    fs::create_symlink("../real/mirzel.linux.x86_64.so", t / "svc/lib/mirzel.linux.x86_64.so");
    WriteFile(t / "svc/jars1/sql-convert-runtime-fat-1.0.jar", "old runtime");
    WriteFile(t / "svc/jars1/multiplex-driver-2.0.jar", "old driver", 0640);
    WriteFile(t / "svc/mirzel.conf", "old conf\n", 0640);
    WriteFile(t / "svc/palvantis.properties", "old palvantis\n");
    WriteFile(t / "svc/conf/db.properties",
              "db.url=jdbc:mysql://h:3306/o\ndb.driver=com.mysql.Driver\n");
    WriteFile(t / "svc/conf/report.properties", "r.url=jdbc:mysql://h/r\nr.driver=x\n");
  }

  // Runs the deployment in `t` and returns its status; `log` gets the console.
  int Deploy(std::string* log) {
    ConsoleCapture console;
    int status;
    {
      ScopedChdir cd(t.path());
      status = RunDeploy(
          "ostrel", {"-package_dir", "pkg", "-config_file", "config.json", "-auto_create_dir"});
    }
    *log = console.Text();
    return status;
  }

  TempDir t;
};

TEST_F(DeployFaultTest, EveryFailedCallStopsTheRunAndLeavesEveryFileWhole) {
  const Tree outside_before = Scan(t / "pkg");
  const Tree before = Scan(t / "svc");
  common::test::FaultyFileSystem counter;
  Tree after;
  std::map<common::test::FileOp, int> calls;
  {
    common::test::ScopedFileSystem use(&counter);
    std::string log;
    ASSERT_EQ(Deploy(&log), 0) << log;
    ASSERT_EQ(LastLine(log), "安装完成");
    after = Scan(t / "svc");
    for (int op = 0; op < static_cast<int>(common::test::FileOp::kCount); ++op) {
      calls[common::test::FileOp(op)] = counter.calls(common::test::FileOp(op));
    }
    // A second deployment changes no file.
    ASSERT_EQ(Deploy(&log), 0) << log;
    EXPECT_EQ(Scan(t / "svc"), after);
  }
  ASSERT_NE(before, after);
  // palvantis.properties is copied whole, then has its two keys set one
  // rewrite after the other: each of those steps leaves a whole file too.
  Tree between = after;
  between["palvantis.properties"] = "420 # palvantis\nmulti.send.change.data.http.url=\n";
  Tree between2 = after;
  between2["palvantis.properties"] =
      "384 # palvantis\n# multi.send.change.data.http.url=\n"
      "multi.send.change.data.http.url=http://cmp.example:8080/em/compare/upload/change/data\n";

  int points = 0, stopped = 0;
  for (common::test::FileOp op :
       {common::test::FileOp::kCreate, common::test::FileOp::kWrite, common::test::FileOp::kSync,
        common::test::FileOp::kClose, common::test::FileOp::kRename, common::test::FileOp::kRemove,
        common::test::FileOp::kMkdir}) {
    ASSERT_GT(calls[op], 0) << common::test::FileOpName(op);
    for (int n = 1; n <= calls[op]; ++n) {
      SCOPED_TRACE(std::string(common::test::FileOpName(op)) + " #" + std::to_string(n));
      MakeService();
      common::test::FaultyFileSystem faulty;
      faulty.FailNth(op, n, EIO);
      std::string log;
      int status;
      {
        common::test::ScopedFileSystem use(&faulty);
        status = Deploy(&log);
      }
      ASSERT_TRUE(faulty.fired());
      ++points;
      const Tree now = Scan(t / "svc");
      if (status == 0) {
        // Only the close of a file that was only read may fail unnoticed.
        EXPECT_EQ(op, common::test::FileOp::kClose) << log;
        EXPECT_EQ(now, after);
        continue;
      }
      ++stopped;
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(LastLine(log).ends_with(std::string(": ") + std::strerror(EIO))) << log;
      for (const auto& [path, state] : now) {
        // The rewrite's own temporary file stays after a failure, by design.
        if (fs::path(path).filename().string().starts_with("mirzel-")) continue;
        bool whole = false;
        for (const Tree* known :
             std::initializer_list<const Tree*>{&before, &after, &between, &between2}) {
          const auto it = known->find(path);
          whole = whole || (it != known->end() && it->second == state);
        }
        EXPECT_TRUE(whole) << path << " is neither as before nor as after: " << state.substr(0, 60);
      }
      // An old file goes only in its row's swap, once every new file of the
      // row is staged, and the removal is logged.
      for (const auto& [path, state] : before) {
        if (now.contains(path)) continue;
        EXPECT_NE(log.find("删除文件: svc/" + path + "\n"), std::string::npos)
            << path << " went unlogged";
      }
      // Creates, writes and mkdirs never happen in a swap: a row they stop
      // has removed nothing, so every logged removal belongs to a finished row.
      if (op == common::test::FileOp::kCreate || op == common::test::FileOp::kWrite ||
          op == common::test::FileOp::kMkdir) {
        const size_t removal = log.rfind("删除文件: ");
        if (removal != std::string::npos) {
          EXPECT_NE(log.find("个文件\n", removal), std::string::npos) << log;
        }
      }
      EXPECT_EQ(Scan(t / "pkg"), outside_before);
    }
  }
  // The figures of the fault table.
  std::printf("fault points tried: %d, runs stopped: %d\n", points, stopped);
}

TEST_F(DeployFaultTest, ANamedPipeAsConnectionFileIsRefusedAtOnce) {
  fs::remove(t / "svc/conf/report.properties");
  ASSERT_EQ(::mkfifo((t / "svc/conf/report.properties").c_str(), 0644), 0);
  const Tree before = Scan(t / "svc/conf");
  std::string log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Deploy(&log), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_NE(log.find("open svc/conf/report.properties: not a regular file"), std::string::npos)
      << log;
  EXPECT_EQ(Scan(t / "svc/conf"), before);
}

}  // namespace
}  // namespace ostrel
