// SPDX-License-Identifier: Apache-2.0
// A whole deployment through the built ostrel, from the command line to
// "安装完成", and the faults that stop it during installation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ostrel/install/service_lock.h"
#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"

namespace {

using ostrel::test::MakeDirs;
using ostrel::test::PathExists;
using ostrel::test::ReadFile;
using ostrel::test::ReleaseLibrary;
using ostrel::test::ReleaseRuntimeJar;
using ostrel::test::RunProgram;
using ostrel::test::RunResult;
using ostrel::test::StripTimestamps;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;
using ostrel::test::WriteRelease;

const std::string kBin = OSTREL_BIN;

const char* const kDbProperties =
    "# orders database\n"
    "  spring.datasource.url=jdbc:mysql://app:s3cret@db.example:3306/orders?useSSL=false\r\n"
    "spring.datasource.driver-class-name=com.mysql.cj.jdbc.Driver\r\n"
    "spring.datasource.username=app\n";

const char* const kReportProperties =
    "report.url=jdbc:mysql://db.example:3306/report?password=s3cret\n"
    "report.driver=com.mysql.cj.jdbc.Driver";

const std::string kParams =
    "sourceDialect=mysql&targetDialect=POSTGRESQL&multiplexTargetDialects=mysql,POSTGRESQL&mode="
    "MULTIPLEX";

// A release (with a directory entry and a hostile entry), and one microservice
// "orders" with a library directory, two jar directories and two
// connection files, described by an install configuration with comments.
class InstallE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(t.path().c_str(), 0755);
    WriteRelease(t / "pkg", {.directory_entries = true, .hostile_entry = true});
    WriteFile(t / "svc/lib/mirzel.linux.x86_64.so", "old library");
    WriteFile(t / "svc/jars1/sql-convert-runtime-fat-1.0.jar", "old");
    WriteFile(t / "svc/jars1/multiplex-driver-1.0.jar", "old");
    MakeDirs(t / "svc/jars2");
    WriteFile(t / "svc/conf/db.properties", kDbProperties);
    WriteFile(t / "svc/conf/report.properties", kReportProperties);
    WriteFile(t / "config.json",
              "// install configuration of the test host\n"
              "[\n"
              "  {\n"
              "    \"service_name\": \"orders\",\n"
              "    \"user.dir\": \"" +
                  t / "svc" +
                  "\",\n"
                  "    \"mirzel_lib_full_path\": \"" +
                  t / "svc/lib" +
                  "\",\n"
                  "    \"mirzel_jar_dir\": [{\"dir\": \"" +
                  t / "svc/jars1" + "\"}, {\"dir\": \"" + t / "svc/jars2" +
                  "\"}],\n"
                  "    \"config_file\": [\n"
                  "      {\"file\": \"" +
                  t / "svc/conf/db.properties" +
                  "\", \"url_key\": \"spring.datasource.url\",\n"
                  "       \"driver_key\": \"spring.datasource.driver-class-name\"},\n"
                  "      {\"file\": \"" +
                  t / "svc/conf/report.properties" +
                  "\", \"url_key\": \"report.url\", \"driver_key\": \"report.driver\"}\n"
                  "    ],\n"
                  "    \"source_dialect\": \"mysql\",\n"
                  "    \"target_dialect\": \"POSTGRESQL\",\n"
                  "    \"multiplex\": true,\n"
                  "    \"multiplex_target_dialects\": [\"mysql\", \"POSTGRESQL\"],\n"
                  "    \"compare_service_url\": \"http://cmp.example:8080/\",\n"
                  "    \"uuid_service_url\": \"\" /* no UUID service here */\n"
                  "  }\n"
                  "]\n");
  }

  RunResult Deploy(const std::string& bin = kBin, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    if (!prefix.empty()) args.push_back(bin);
    for (const char* a :
         {"-package_dir", "pkg", "-config_file", "config.json", "-service_name", "orders"}) {
      args.push_back(a);
    }
    return RunProgram(prefix.empty() ? bin : "/usr/bin/setpriv", args, t.path());
  }

  // Starts the deployment in the background, its standard error to `err`;
  // returns its process id, or -1.
  pid_t Start(const std::string& err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, t.path().c_str());
    std::vector<std::string> args = {kBin, "-package_dir", "pkg", "-config_file", "config.json"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kBin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  static std::string LastLine(const std::string& err) {
    std::string s = StripTimestamps(err);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
  }

  TempDir t;
};

TEST_F(InstallE2E, WholeDeploymentThenASecondChangesNoConnectionLine) {
  auto r = Deploy();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::string log = StripTimestamps(r.err);
  const size_t start = log.find("开始安装服务:  orders\n");
  ASSERT_NE(start, std::string::npos) << log;
  const std::string s = t / "svc";
  const std::string installLog = log.substr(start);
  const std::string expected[] = {
      "删除文件: " + s +
          "/lib/mirzel.linux.x86_64.so\n"
          "复制文件: mirzel/lib/mirzel.linux.x86_64.so -> " +
          s + "/lib/mirzel.linux.x86_64.so\n复制1个文件\n",
      "复制文件:  " + t / "pkg/mirzel.conf" + "  ->  " + s + "/mirzel.conf\n",
      "删除文件: " + s + "/jars1/sql-convert-runtime-fat-1.0.jar\n",
      "复制文件: ../../escape/sql-convert-runtime-fat-evil.jar -> " + s +
          "/jars2/sql-convert-runtime-fat-evil.jar\n",
      "删除文件: " + s + "/jars1/multiplex-driver-1.0.jar\n",
      "新增配置项 " + s + "/palvantis.properties: multi.uuidServiceUrl = \n",
      "更新数据源配置项 " + s +
          "/conf/db.properties: spring.datasource.url = "
          "jdbc:mirzel:mysql://app:******@db.example:3306/orders?useSSL=false&" +
          kParams + "\n",
      "更新驱动配置项 " + s +
          "/conf/db.properties: spring.datasource.driver-class-name = "
          "com.dravion.korvane.mirzel.proxy.Driver\n",
      "更新数据源配置项 " + s +
          "/conf/report.properties: report.url = "
          "jdbc:mirzel:mysql://db.example:3306/report?password=******&" +
          kParams + "\n",
  };
  for (const std::string& part : expected)
    EXPECT_NE(installLog.find(part), std::string::npos) << part;
  EXPECT_TRUE(installLog.ends_with("更新驱动配置项 " + s +
                                   "/conf/report.properties: report.driver = "
                                   "com.dravion.korvane.mirzel.proxy.Driver\n安装完成\n"))
      << installLog;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "a password reached the console";

  // What landed on disk.
  EXPECT_EQ(ReadFile(s + "/lib/mirzel.linux.x86_64.so"), ReleaseLibrary());
  for (const char* dir : {"jars1", "jars2"}) {
    const std::string d = s + "/" + dir;
    EXPECT_EQ(ReadFile(d + "/sql-convert-runtime-fat-2.0.jar"), ReleaseRuntimeJar());
    EXPECT_EQ(ReadFile(d + "/mirzel-compare-client-fat-2.0.jar"), "cmp");
    EXPECT_EQ(ReadFile(d + "/multiplex-filter-2.0.jar"), "filter");
    EXPECT_EQ(ReadFile(d + "/multiplex-driver-2.0.jar"), "driver");
    EXPECT_FALSE(PathExists(d + "/sql-convert-runtime-native-linux-2.0.jar"));
  }
  EXPECT_FALSE(PathExists(s + "/jars1/sql-convert-runtime-fat-1.0.jar"));
  EXPECT_FALSE(PathExists(t / "escape"));
  EXPECT_FALSE(PathExists(t / "../escape/sql-convert-runtime-fat-evil.jar"));
  EXPECT_EQ(ReadFile(s + "/mirzel.conf"), "mirzel.log.level=info\n");
  EXPECT_EQ(
      ReadFile(s + "/palvantis.properties"),
      "# palvantis\n# multi.send.change.data.http.url=\n"
      "multi.send.change.data.http.url=http://cmp.example:8080/em/compare/upload/change/data\n"
      "multi.uuidServiceUrl=\n");
  const std::string db = ReadFile(s + "/conf/db.properties");
  EXPECT_EQ(
      db,
      "# orders database\n"
      "#   spring.datasource.url=jdbc:mysql://app:s3cret@db.example:3306/orders?useSSL=false\n"
      "spring.datasource.url=jdbc:mirzel:mysql://app:s3cret@db.example:3306/orders?useSSL=false&" +
          kParams +
          "\n"
          "# spring.datasource.driver-class-name=com.mysql.cj.jdbc.Driver\n"
          "spring.datasource.driver-class-name=com.dravion.korvane.mirzel.proxy.Driver\n"
          "spring.datasource.username=app\n");
  const std::string report = ReadFile(s + "/conf/report.properties");
  // The rewrite keeps the bits of the file it replaced.
  struct stat st;
  ASSERT_EQ(::stat((s + "/conf/db.properties").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The same package and configuration once more.
  auto again = Deploy();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(StripTimestamps(again.err).ends_with("安装完成\n"));
  EXPECT_EQ(ReadFile(s + "/conf/db.properties"), db);
  EXPECT_EQ(ReadFile(s + "/conf/report.properties"), report);
  EXPECT_EQ(ReadFile(s + "/jars2/multiplex-driver-2.0.jar"), "driver");
}

TEST_F(InstallE2E, ReadOnlyPropertiesDirectoryStopsTheRunWithTheErrorAlone) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as an unprivileged user";
  }
  // ostrel runs as nobody: it may write the service's directories but not
  // the directory of its connection files.
  const std::string bin = t / "ostrel";
  std::filesystem::copy_file(kBin, bin);
  ::chmod(bin.c_str(), 0755);
  for (const char* dir : {"svc", "svc/lib", "svc/jars1", "svc/jars2"}) {
    std::filesystem::path p = t / dir;
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    for (const auto& e : std::filesystem::directory_iterator(p)) {
      if (e.is_regular_file()) {
        ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
      }
    }
  }
  ASSERT_EQ(::chmod((t / "svc/conf").c_str(), 0755), 0);
  // nobody's own lock and state directories.
  for (const char* dir : {"locks", "state"}) {
    MakeDirs(t / dir);
    ASSERT_EQ(::chown((t / dir).c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((t / dir).c_str(), 0700), 0);
  }
  const ostrel::test::ScopedEnv lock_dir("OSTREL_LOCK_DIR", t / "locks");
  const ostrel::test::ScopedEnv state_dir("OSTREL_STATE_DIR", t / "state");

  const std::string before = ostrel::test::Snapshot(t / "svc");
  auto r = Deploy(bin, {"--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string last = LastLine(r.err);
  EXPECT_TRUE(RE2::FullMatch(
      last, "open " + RE2::QuoteMeta(t / "svc/conf") + "/mirzel-\\d+: Permission denied"))
      << StripTimestamps(r.err);
  // Nothing of the microservice changed, its earlier files included.
  EXPECT_EQ(ostrel::test::Snapshot(t / "svc"), before);
}

// A tmpfs mount in a mount namespace of this test process alone; ostrel,
// started from here, sees it too.
bool MountSmallTmpfs(const std::string& dir) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
}

TEST_F(InstallE2E, FullDiskDuringTheRewriteLeavesTheFileAsItWas) {
  const std::string conf = t / "svc/conf";
  std::filesystem::remove_all(conf);
  MakeDirs(conf);
  if (!MountSmallTmpfs(conf)) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  WriteFile(conf + "/db.properties", kDbProperties);
  WriteFile(conf + "/report.properties", kReportProperties);
  // Fill the rest of the file system.
  {
    const int fd = ::open((conf + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  auto r = Deploy();
  const std::string db = ReadFile(conf + "/db.properties");
  const std::string report = ReadFile(conf + "/report.properties");
  ::umount2(conf.c_str(), MNT_DETACH);
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string last = LastLine(r.err);
  EXPECT_TRUE(RE2::FullMatch(
      last, "write " + RE2::QuoteMeta(conf) + "/mirzel-\\d+: No space left on device"))
      << StripTimestamps(r.err);
  EXPECT_EQ(db, kDbProperties);
  EXPECT_EQ(report, kReportProperties);
}

// Writes a stored (uncompressed) archive of `items`; an item with a `zeros`
// size gets that many zero bytes as a hole, so a huge entry costs no disk
// and no time to make. Its CRC is left 0: the runs that read it are
// interrupted long before its end, where the CRC would be checked.
struct StoredItem {
  std::string name;
  std::string content;
  uint32_t zeros = 0;
};

uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void WriteStoredZip(const std::string& path, const std::vector<StoredItem>& items) {
  const auto le = [](std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i)));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::string central;
  uint64_t offset = 0;
  for (const StoredItem& item : items) {
    const uint32_t size = item.zeros != 0 ? item.zeros : uint32_t(item.content.size());
    const uint32_t crc = item.zeros != 0 ? 0 : Crc32(item.content);
    std::string local;
    le(local, 0x04034b50, 4), le(local, 20, 2), le(local, 0, 2), le(local, 0, 2);  // stored
    le(local, 0, 2), le(local, 0x21, 2), le(local, crc, 4), le(local, size, 4), le(local, size, 4);
    le(local, item.name.size(), 2), le(local, 0, 2);
    local += item.name;
    le(central, 0x02014b50, 4), le(central, 0x0314, 2), le(central, 20, 2), le(central, 0, 2),
        le(central, 0, 2);
    le(central, 0, 2), le(central, 0x21, 2), le(central, crc, 4), le(central, size, 4),
        le(central, size, 4);
    le(central, item.name.size(), 2), le(central, 0, 6), le(central, 0, 2),
        le(central, 0100644u << 16, 4);
    le(central, offset, 4);
    central += item.name;
    ASSERT_EQ(::pwrite(fd, local.data(), local.size(), off_t(offset)), ssize_t(local.size()));
    offset += local.size();
    if (item.zeros == 0) {
      ASSERT_EQ(::pwrite(fd, item.content.data(), size, off_t(offset)), ssize_t(size));
    }
    offset += size;
  }
  std::string end;
  le(end, 0x06054b50, 4), le(end, 0, 4), le(end, items.size(), 2), le(end, items.size(), 2);
  le(end, central.size(), 4), le(end, offset, 4), le(end, 0, 2);
  central += end;
  ASSERT_EQ(::pwrite(fd, central.data(), central.size(), off_t(offset)), ssize_t(central.size()));
  ASSERT_EQ(::close(fd), 0);
}

// Whether `dir` holds a temporary file of a copy.
bool CopyUnderway(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".mirzel-copy-")) return true;
  }
  return false;
}

// An interrupt in the middle of copying a huge jar: the run ends with the
// signal's status and a closing line, and the microservice is wholly as it
// was (the library prepared before the jar did not land) with no temporary
// file.
TEST_F(InstallE2E, InterruptDuringACopyLeavesTheServiceAsItWas) {
  const std::string library(300000, 's');
  WriteStoredZip(t / "pkg/Korvane1.0-mirzel-V202403-02-000.zip",
                 {{"mirzel/lib/mirzel.linux.x86_64.so", library},
                  {"mirzel/jars/sql-convert-runtime-fat-2.0.jar", "", 1u << 30}});
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    WriteFile(t / "svc/lib/mirzel.linux.x86_64.so", "old library");
    const std::string before = ostrel::test::Snapshot(t / "svc");
    const std::string err = t / "err";
    const pid_t pid = Start(err);
    ASSERT_GT(pid, 0);
    bool underway = false;
    for (int i = 0; i < 30000 && !underway; ++i) {
      underway = CopyUnderway(t / "svc/jars1");
      if (!underway) ::usleep(1000);
    }
    ::kill(pid, c.sig);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    const std::string log = StripTimestamps(ReadFile(err));
    ASSERT_TRUE(underway) << log;
    ASSERT_TRUE(WIFEXITED(wstatus)) << log;
    EXPECT_EQ(WEXITSTATUS(wstatus), c.status) << log;
    EXPECT_EQ(ostrel::test::Snapshot(t / "svc"), before);
    EXPECT_EQ(LastLine(log), std::string("安装中断，收到信号 ") +
                                 (c.sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                 ": 服务 orders 保持安装前的状态，未做任何修改")
        << log;
  }
}

// Runs on one microservice wait for each other: a run that finds the
// microservice locked says so once, waits, then deploys; two runs started
// together both succeed and leave the files of one.
TEST_F(InstallE2E, RunsOnOneMicroserviceTakeTurns) {
  const auto status = [](pid_t pid) {
    int w = 0;
    EXPECT_EQ(::waitpid(pid, &w, 0), pid);
    return WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  };
  const std::string before = ostrel::test::Snapshot(t / "svc");
  ASSERT_EQ(Deploy().status, 0);
  const std::string after = ostrel::test::Snapshot(t / "svc");

  // Another run holds the microservice.
  const std::string lock_file =
      ostrel::install::LockDir() + "/" + ostrel::install::LockFileName(t / "svc");
  const int held = ::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const pid_t waiting = Start(t / "err1");
  bool said = false;
  for (int i = 0; i < 10000 && !said; ++i) {
    said = ReadFile(t / "err1").find("正在由另一个安装进程安装，等待其结束") != std::string::npos;
    if (!said) ::usleep(1000);
  }
  EXPECT_TRUE(said) << ReadFile(t / "err1");
  EXPECT_EQ(ostrel::test::Snapshot(t / "svc"), after);  // it waits before changing anything
  ::close(held);
  EXPECT_EQ(status(waiting), 0) << ReadFile(t / "err1");
  EXPECT_EQ(ostrel::test::Snapshot(t / "svc"), after);

  const pid_t one = Start(t / "err1");
  const pid_t two = Start(t / "err2");
  EXPECT_EQ(status(one), 0) << ReadFile(t / "err1");
  EXPECT_EQ(status(two), 0) << ReadFile(t / "err2");
  EXPECT_EQ(ostrel::test::Snapshot(t / "svc"), after);
  EXPECT_NE(before, after);
}

}  // namespace
