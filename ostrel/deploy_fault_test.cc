// SPDX-License-Identifier: Apache-2.0
// A whole deployment, in process, with one file-system call failing at each
// point in turn, or the process killed there: the microservice is always
// wholly as before or wholly as after (a killed run: every file whole, and
// the next run finishes the job), and no temporary file stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"
#include "ostrel/util/console.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::ConsoleCapture;
using test::ScopedChdir;
using test::TempDir;
using test::WriteFile;
using test::WriteOldService;
using test::WriteRelease;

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

// Whether a name is a temporary of the tool's (".mirzel-...") or what a
// failed rewrite keeps on purpose ("mirzel-...").
bool IsTemporary(const std::string& path) {
  return fs::path(path).filename().string().starts_with(".mirzel-");
}
bool IsKeptRewrite(const std::string& path) {
  const std::string name = fs::path(path).filename();
  return name.starts_with("mirzel-") &&
         name.find_first_not_of("0123456789", 7) == std::string::npos;
}

// The tree without the files a failed rewrite keeps, and the temporaries
// found in it.
Tree Files(const Tree& tree, std::vector<std::string>* temporaries = nullptr) {
  Tree files;
  for (const auto& [path, state] : tree) {
    if (IsTemporary(path)) {
      if (temporaries != nullptr) temporaries->push_back(path);
    } else if (!IsKeptRewrite(path)) {
      files.emplace(path, state);
    }
  }
  return files;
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
    WriteRelease(t / "pkg");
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

  // The microservice as before any run, and a state directory that no run
  // has written yet, so that every run makes the same calls.
  void MakeService() {
    WriteOldService(t / "svc");
    fs::remove_all(t / "state");
  }

  // Runs the deployment in `t` and returns its status; `log` gets the console.
  int Deploy(std::string* log, const std::vector<std::string>& more = {}) {
    ConsoleCapture console;
    int status;
    {
      ScopedChdir cd(t.path());
      std::vector<std::string> args = {"-package_dir", "pkg", "-config_file", "config.json",
                                       "-auto_create_dir"};
      args.insert(args.end(), more.begin(), more.end());
      status = RunDeploy("ostrel", args);
    }
    *log = console.Text();
    return status;
  }

  TempDir t;
  test::ScopedEnv state_dir{"OSTREL_STATE_DIR", t / "state"};
};

TEST_F(DeployFaultTest, EveryFailedCallLeavesTheServiceWhollyBeforeOrAfter) {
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
  // Archives are read through the file module, so their reads fail here too.
  ASSERT_GT(calls[common::test::FileOp::kReadAt], 0);

  int points = 0, stopped = 0, mixed = 0;
  for (int o = 0; o < static_cast<int>(common::test::FileOp::kCount); ++o) {
    const auto op = common::test::FileOp(o);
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
      std::vector<std::string> temporaries;
      const Tree now = Files(Scan(t / "svc"), &temporaries);
      if (status == 0) {
        // Only the close of a file that was only read, or the removal of an
        // old version once the swap is durable, may fail unnoticed; a state
        // file that cannot be written is said, and the deployment goes on.
        const bool said = log.find("，安装不受影响\n") != std::string::npos;
        EXPECT_TRUE((op == common::test::FileOp::kClose && !faulty.fired_on_written()) ||
                    op == common::test::FileOp::kRemove || said)
            << log;
        EXPECT_EQ(now, after);
        // A kept old version that could not be removed goes in the next run.
        if (!temporaries.empty()) {
          ASSERT_EQ(Deploy(&log), 0) << log;
          temporaries.clear();
          EXPECT_EQ(Files(Scan(t / "svc"), &temporaries), after);
          EXPECT_TRUE(temporaries.empty());
        }
        continue;
      }
      ++stopped;
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(LastLine(log).ends_with(std::string(": ") + std::strerror(EIO))) << log;
      const bool whole = now == before || now == after;
      mixed += whole ? 0 : 1;
      EXPECT_TRUE(whole) << log;
      // A swap that landed but whose directories could not be synced keeps
      // its journal and old versions; the next run settles it and they go.
      if (!temporaries.empty()) {
        EXPECT_EQ(now, after) << temporaries.front();
        ASSERT_EQ(Deploy(&log), 0) << log;
        temporaries.clear();
        EXPECT_EQ(Files(Scan(t / "svc"), &temporaries), after);
        EXPECT_TRUE(temporaries.empty()) << temporaries.front();
      }
      EXPECT_EQ(Scan(t / "pkg"), outside_before);
    }
  }
  // The figures of the fault table.
  std::printf("fault points tried: %d, runs stopped: %d, mixed: %d\n", points, stopped, mixed);
}

// The process killed (SIGKILL) before each file-system call in turn: every
// file is whole, an old file is gone only once every new one is in place,
// and the next run ends as an uninterrupted one, with nothing left over.
TEST_F(DeployFaultTest, AKilledRunLeavesWholeFilesAndTheNextRunFinishes) {
  const Tree before = Files(Scan(t / "svc"));
  int total = 0;
  Tree after;
  {
    common::test::FaultyFileSystem counter;
    common::test::ScopedFileSystem use(&counter);
    std::string log;
    ASSERT_EQ(Deploy(&log), 0) << log;
    total = counter.total();
    after = Scan(t / "svc");
  }
  int points = 0, broken = 0;
  for (int n = 1; n <= total; ++n) {
    SCOPED_TRACE("killed before call #" + std::to_string(n));
    MakeService();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      util::SetOutputFd(null);
      common::test::FaultyFileSystem killer;
      killer.SetHook([n](common::test::FileOp, int call) {
        if (call == n) ::raise(SIGKILL);
      });
      common::test::ScopedFileSystem use(&killer);
      ScopedChdir cd(t.path());
      ::_exit(RunDeploy(
          "ostrel", {"-package_dir", "pkg", "-config_file", "config.json", "-auto_create_dir"}));
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL) << wstatus;
    ++points;
    const Tree now = Files(Scan(t / "svc"));
    bool ok = true;
    bool gone = false;  // an old file that the plan removes is gone
    for (const auto& [path, state] : before) {
      if (!after.contains(path) && !now.contains(path)) gone = true;
    }
    for (const auto& [path, state] : now) {
      if (state == "dir") continue;
      const auto b = before.find(path);
      const auto a = after.find(path);
      const bool known =
          (b != before.end() && b->second == state) || (a != after.end() && a->second == state);
      EXPECT_TRUE(known) << path << " is not whole: " << state.substr(0, 60);
      ok = ok && known;
    }
    for (const auto& [path, state] : after) {
      if (state == "dir") continue;
      const bool had = before.contains(path);
      // Present before and after: never missing. New: present once any old
      // file is gone.
      const bool needed = had || gone;
      if (needed && !now.contains(path)) {
        ADD_FAILURE() << path << " is missing";
        ok = false;
      } else if (gone && now.at(path) != state) {
        ADD_FAILURE() << path << " is old while an old file is already gone";
        ok = false;
      }
    }
    broken += ok ? 0 : 1;
    std::string log;
    ASSERT_EQ(Deploy(&log), 0) << log;
    EXPECT_EQ(LastLine(log), "安装完成");
    EXPECT_EQ(Scan(t / "svc"), after) << log;
  }
  std::printf("kill points tried: %d, with a file broken or missing: %d\n", points, broken);
}

// A signal while the microservice is prepared leaves it as it was; one that
// comes during its swap lets the swap finish. Either way one closing line
// names the signal, the microservice and its state, after the line that
// says what became of the microservice.
TEST_F(DeployFaultTest, AnInterruptLeavesTheServiceWhollyBeforeOrAfter) {
  const Tree before = Scan(t / "svc");
  std::string log;
  ASSERT_EQ(Deploy(&log), 0) << log;
  const Tree after = Scan(t / "svc");
  // The archive reads of the package check, which come before the
  // installation.
  int check_reads = 0;
  {
    common::test::FaultyFileSystem counter;
    common::test::ScopedFileSystem use(&counter);
    ASSERT_EQ(Deploy(&log, {"-service_name", "none", "-silence"}), 0) << log;
    check_reads = counter.calls(common::test::FileOp::kReadAt);
  }
  struct Case {
    int sig;
    common::test::FileOp at;  // the first call of this kind raises the signal
    const Tree* state;
    std::string account;  // the line before the last
    std::string last;
  } cases[] = {
      {SIGINT, common::test::FileOp::kWrite, &before, "服务 orders: 保持安装前的状态",
       "安装中断，收到信号 SIGINT: 服务 orders 保持安装前的状态，未做任何修改"},
      {SIGTERM, common::test::FileOp::kReadAt, &before, "服务 orders: 保持安装前的状态",
       "安装中断，收到信号 SIGTERM: 服务 orders 保持安装前的状态，未做任何修改"},
      {SIGTERM, common::test::FileOp::kLink, &after, "服务 orders: 已安装",
       "安装中断，收到信号 SIGTERM: 服务 orders 已安装完成，其后的服务未安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + " at " +
                 std::string(common::test::FileOpName(c.at)));
    MakeService();
    common::test::FaultyFileSystem faulty;
    bool raised = false;
    int reads = 0;
    faulty.SetHook([&](common::test::FileOp op, int) {
      if (op == common::test::FileOp::kReadAt) ++reads;
      if (op == c.at && !raised && reads > check_reads) {
        raised = true;
        ::raise(c.sig);
      }
    });
    int status;
    {
      common::test::ScopedFileSystem use(&faulty);
      status = Deploy(&log);
    }
    ASSERT_TRUE(raised);
    EXPECT_EQ(status, 128 + c.sig) << log;
    EXPECT_EQ(LastLine(log), c.last) << log;
    EXPECT_TRUE(log.ends_with("\n" + c.account + "\n" + c.last + "\n")) << log;
    EXPECT_EQ(Scan(t / "svc"), *c.state) << log;
  }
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

namespace ostrel {
namespace {

// Two microservices, orders and billing, each in the state an older release
// left it.
class TwoServiceKillTest : public DeployFaultTest {
 protected:
  void SetUp() override {
    DeployFaultTest::SetUp();
    WriteFile(t / "config.json", test::InstallConfig({{"orders", "svc"}, {"billing", "svc2"}}));
    MakeServices();
  }
  void MakeServices() {
    WriteOldService(t / "svc");
    WriteOldService(t / "svc2");
  }
  int Run(const std::vector<std::string>& args) {
    ConsoleCapture console;
    ScopedChdir cd(t.path());
    const int status = RunDeploy("ostrel", args);
    log = console.Text();
    return status;
  }
  bool JournalOpen() const {
    return fs::exists(t / "state/journal") && !fs::is_empty(t / "state/journal");
  }
  std::string log;
};

// The process killed before each file-system call of a deployment of both
// microservices; then a run that deploys only the other one, or a run whose
// checks fail: after it, each microservice is wholly at the old or wholly at
// the new release with no temporary file left, whatever the run was asked to
// do; and while a microservice was mixed, its swap's journal was there.
TEST_F(TwoServiceKillTest, EveryKilledSwapIsSettledByTheNextRunWhateverItDeploys) {
  const std::vector<std::string> both = {"-package_dir", "pkg", "-config_file", "config.json"};
  const Tree before[2] = {Files(Scan(t / "svc")), Files(Scan(t / "svc2"))};
  int total = 0;
  {
    common::test::FaultyFileSystem counter;
    common::test::ScopedFileSystem use(&counter);
    ASSERT_EQ(Run(both), 0) << log;
    total = counter.total();
  }
  const Tree after[2] = {Files(Scan(t / "svc")), Files(Scan(t / "svc2"))};
  ASSERT_NE(before[0], after[0]);
  struct FollowUp {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const FollowUp follow_ups[] = {
      {"a run of the other microservice",
       {"-package_dir", "pkg", "-config_file", "config.json", "-service_name", "billing"},
       0},
      {"a run whose checks fail",
       {"-package_dir", "no-such-dir", "-config_file", "config.json"},
       1},
  };
  int points = 0, mixed = 0, settled = 0;
  for (const FollowUp& follow : follow_ups) {
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::string(follow.name) + ", killed before call #" + std::to_string(n));
      MakeServices();
      fs::remove_all(t / "state/journal");
      fs::create_directories(t / "state/journal");
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        util::SetOutputFd(::open("/dev/null", O_WRONLY));
        common::test::FaultyFileSystem killer;
        killer.SetHook([n](common::test::FileOp, int call) {
          if (call == n) ::raise(SIGKILL);
        });
        common::test::ScopedFileSystem use(&killer);
        ScopedChdir cd(t.path());
        ::_exit(RunDeploy("ostrel", both));
      }
      int wstatus = 0;
      ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
      ++points;
      for (int k = 0; k < 2; ++k) {
        const Tree now = Files(Scan(t / (k == 0 ? "svc" : "svc2")));
        if (now != before[k] && now != after[k]) {
          ++mixed;
          EXPECT_TRUE(JournalOpen()) << "mixed without a journal";
        }
      }
      settled += JournalOpen();
      ASSERT_EQ(Run(follow.args), follow.status) << log;
      for (int k = 0; k < 2; ++k) {
        std::vector<std::string> temporaries;
        const Tree now = Files(Scan(t / (k == 0 ? "svc" : "svc2")), &temporaries);
        EXPECT_TRUE(now == before[k] || now == after[k]) << (k == 0 ? "orders" : "billing") << log;
        EXPECT_TRUE(temporaries.empty()) << temporaries.front();
      }
      EXPECT_FALSE(JournalOpen()) << log;
    }
  }
  std::printf("kill points tried: %d, microservices left mixed: %d, journals settled: %d\n", points,
              mixed, settled);
}

}  // namespace
}  // namespace ostrel
