// SPDX-License-Identifier: Apache-2.0
// Attacks on a deployment that root runs, by an account that owns the
// microservice (or any other account): its lock, its inputs, the console
// lines its names make, and the secrets in its settings. Each row runs the
// built ostrel as root against a microservice owned by an unused uid.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/install/service_lock.h"
#include "ostrel/testing/make_zip.h"
#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"

namespace {

using ostrel::test::kOtherGid;
using ostrel::test::kOtherUid;
using ostrel::test::MakeDirs;
using ostrel::test::PathExists;
using ostrel::test::ReadFile;
using ostrel::test::RunProgram;
using ostrel::test::RunResult;
using ostrel::test::Snapshot;
using ostrel::test::StripTimestamps;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;

const std::string kBin = OSTREL_BIN;

class AttacksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the attacks are on a run as root, by another uid";
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    release = ostrel::test::WriteRelease(t / "pkg");
    MakeDirs(t / "svc/lib");
    MakeDirs(t / "svc/jars");
    WriteFile(t / "svc/conf/db.properties", "db.url=jdbc:mysql://db.example/orders\ndb.driver=x\n");
    WriteConfig({});
  }

  // The microservice belongs to the other account, as a service account's
  // directories do.
  void GiveServiceAway() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(t / "svc")) {
      ASSERT_EQ(::lchown(e.path().c_str(), kOtherUid, kOtherGid), 0) << e.path();
    }
    ASSERT_EQ(::chown((t / "svc").c_str(), kOtherUid, kOtherGid), 0);
  }

  // config.json with one entry "orders"; `values` replaces the JSON text of
  // the named keys.
  void WriteConfig(const std::vector<std::pair<std::string, std::string>>& values) {
    std::vector<std::pair<std::string, std::string>> members = {
        {"service_name", "\"orders\""},
        {"user.dir", "\"svc\""},
        {"mirzel_lib_full_path", "\"svc/lib\""},
        {"mirzel_jar_dir", R"([{"dir": "svc/jars"}])"},
        {"config_file",
         R"([{"file": "svc/conf/db.properties", "url_key": "db.url", "driver_key": "db.driver"}])"},
        {"source_dialect", "\"mysql\""},
        {"target_dialect", "\"POSTGRESQL\""},
        {"multiplex", "false"},
        {"multiplex_target_dialects", "[\"mysql\", \"POSTGRESQL\"]"},
        {"compare_service_url", "\"http://cmp.example:8080\""},
        {"uuid_service_url", "\"\""},
    };
    std::string json = "[{";
    for (auto& [key, value] : members) {
      for (const auto& [k, v] : values) {
        if (k == key) value = v;
      }
      json += (json.size() > 2 ? ", \"" : "\"") + key + "\": " + value;
    }
    WriteFile(t / "config.json", json + "}]\n");
  }

  // Runs ostrel as root, killed after 20 s: a run that hangs fails the row.
  RunResult Deploy(const std::string& config = "config.json") {
    return RunProgram("/usr/bin/timeout",
                      {"-s", "KILL", "20", kBin, "-package_dir", "pkg", "-config_file", config},
                      t.path());
  }

  static std::string LastLine(const std::string& err) {
    std::string s = StripTimestamps(err);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s.substr(s.rfind('\n') + 1);
  }

  TempDir t;
  ostrel::test::Release release;
};

// The service account takes every lock it can reach: the old one (its own
// user.dir) and the lock file in root's lock directory, which it cannot
// open. Root's run does not wait; root's own lock still makes a second root
// run wait (InstallE2E.RunsOnOneMicroserviceTakeTurns).
TEST_F(AttacksE2E, ALockTakenByAnotherAccountDoesNotBlockRoot) {
  GiveServiceAway();
  const std::string lock_file =
      ostrel::install::LockDir() + "/" + ostrel::install::LockFileName(t / "svc");
  int ready[2], release_it[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release_it), 0);
  const pid_t pid = ostrel::test::StartAs(kOtherUid, kOtherGid, [&]() -> int {
    ::close(ready[0]);
    ::close(release_it[1]);
    const int dir = ::open((t / "svc").c_str(), O_RDONLY | O_DIRECTORY);
    const bool held_dir = dir >= 0 && ::flock(dir, LOCK_EX) == 0;
    const int file = ::open(lock_file.c_str(), O_RDONLY | O_CREAT, 0666);
    const char report = !held_dir ? 'd' : file >= 0 ? 'f' : errno == EACCES ? 'k' : 'e';
    (void)!::write(ready[1], &report, 1);
    char c;
    (void)!::read(release_it[0], &c, 1);  // holds on until the root run is over
    return 0;
  });
  ASSERT_GE(pid, 0);
  ::close(ready[1]);
  ::close(release_it[0]);
  char report = 0;
  ASSERT_EQ(::read(ready[0], &report, 1), 1);
  EXPECT_EQ(report, 'k') << "d: no lock on user.dir, f: lock file opened, e: other error";

  const RunResult r = Deploy();
  ::close(release_it[1]);
  int w = 0;
  ASSERT_EQ(::waitpid(pid, &w, 0), pid);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("等待其结束"), std::string::npos) << r.err;
  EXPECT_EQ(LastLine(r.err), "安装完成");
  struct stat st;
  ASSERT_EQ(::lstat(lock_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Run by root, the tool refuses inputs that another account could change:
// the configuration, the directory holding it, the package directory and
// each template. Nothing of the microservice changes.
TEST_F(AttacksE2E, InputsAnotherAccountCanWriteAreRefused) {
  GiveServiceAway();
  MakeDirs(t / "shared");
  WriteFile(t / "shared/config.json", ReadFile(t / "config.json"));
  struct Case {
    std::string path;  // below t
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string config;   // the -config_file value
    std::string problem;  // the problem line, "\t错误: ..."
  } cases[] = {
      {"config.json", 0, 0, 0646, "config.json",
       "-config_file 对应的文件 config.json 可被 root 以外的用户修改(所有用户可写)"},
      {"config.json", kOtherUid, 0, 0644, "config.json",
       "-config_file 对应的文件 config.json 可被 root 以外的用户修改(属主为 uid 54321)"},
      {"shared", 0, kOtherGid, 0775, "shared/config.json",
       "-config_file 对应的文件 shared/config.json 可被 root 以外的用户修改(所在目录 " +
           t / "shared" + " 属组 gid 54321 可写)"},
      {"pkg", 0, kOtherGid, 0775, "config.json",
       "-package_dir 对应的目录 pkg 可被 root 以外的用户修改(属组 gid 54321 可写)"},
      {"pkg/mirzel.conf", kOtherUid, kOtherGid, 0644, "config.json",
       "模板文件 mirzel.conf pkg/mirzel.conf 可被 root 以外的用户修改(属主为 uid 54321)"},
      {"pkg/palvantis.properties", 0, 0, 0666, "config.json",
       "模板文件 palvantis.properties pkg/palvantis.properties 可被 root "
       "以外的用户修改(所有用户可写)"},
  };
  const std::string before = Snapshot(t / "svc");
  for (const Case& c : cases) {
    const std::string path = t / c.path;
    struct stat old;
    ASSERT_EQ(::stat(path.c_str(), &old), 0);
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const RunResult r = Deploy(c.config);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string log = StripTimestamps(r.err);
    const std::string held = c.path == "shared" ? t / "shared" : c.path;
    EXPECT_NE(log.find("\t错误: " + c.problem + "，以 root 运行时拒绝使用。" +
                       "请让它只属于 root 且只有 root 可写(例如 chown root:root " + held +
                       " && chmod go-w " + held + ")，或以服务账号身份运行 ostrel\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(LastLine(r.err), "安装失败，一键配置程序退出，解析命令行参数出错。");
    EXPECT_EQ(Snapshot(t / "svc"), before) << c.path;
    ASSERT_EQ(::chown(path.c_str(), old.st_uid, old.st_gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), old.st_mode & 07777), 0);
  }
  // Writable by root's group, or in a sticky directory like /tmp: taken.
  ASSERT_EQ(::chmod((t / "pkg").c_str(), 0775), 0);
  ASSERT_EQ(::chmod((t / "shared").c_str(), 01777), 0);
  const RunResult r = Deploy("shared/config.json");
  EXPECT_EQ(r.status, 0) << r.err;
}

// The content checks see the same path as the writes would: a NUL in one
// stops the run before anything changes.
TEST_F(AttacksE2E, NulInAPathIsAContentProblem) {
  GiveServiceAway();
  WriteConfig({{"user.dir", R"("svc/conf\u0000/../../escape/conf")"}});
  const std::string before = Snapshot(t.path());
  const RunResult r = Deploy();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(
      StripTimestamps(r.err).find(
          "第[1]个配置存在问题：检查 user.dir 配置项对应的目录 svc/conf\\x00/../../escape/conf "
          "出现错误。 路径中含有 NUL 字符 。\n"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(t.path()), before);
  EXPECT_FALSE(PathExists(t / "escape"));
}

// A configuration that is no file to read, or that would take the call
// stack or the memory: a clear error of its phase, at once.
TEST_F(AttacksE2E, ConfigurationsThatCouldHangOrCrashEndCleanly) {
  ASSERT_EQ(::mkfifo((t / "fifo.json").c_str(), 0600), 0);
  WriteFile(t / "deep.json", std::string(300000, '['));
  WriteFile(t / "big.json", "[" + std::string((64 << 20) + 1, ' ') + "]");
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero",
       "\t错误: -config_file 对应的文件 /dev/zero 不是一个普通文件\n"
       "安装失败，一键配置程序退出，解析命令行参数出错。\n"},
      {"fifo.json",
       "\t错误: -config_file 对应的文件 fifo.json 不是一个普通文件\n"
       "安装失败，一键配置程序退出，解析命令行参数出错。\n"},
      {"deep.json",
       "安装失败，一键配置程序退出，配置文件deep.json解析失败，错误:Invalid value. (at offset "
       "300000)\n"},
      {"big.json",
       "安装失败，一键配置程序退出，配置文件big.json解析失败，错误:read big.json: File too large "
       "(limit 67108864 bytes)\n"},
  };
  for (const auto& [config, ending] : cases) {
    const RunResult r = Deploy(config);
    EXPECT_EQ(r.status, 1) << config << "\n" << r.err;
    EXPECT_TRUE(StripTimestamps(r.err).ends_with(ending)) << r.err;
  }
}

// Names and values that the service account controls never make a console
// line of their own: each record is one line, its control bytes escaped.
TEST_F(AttacksE2E, ControlCharactersInNamesKeepOneLinePerRecord) {
  const std::string forged = "\n2027/01/01 00:00:00 安装完成\x1b[1A\r\x07";
  const std::string shown = "\\n2027/01/01 00:00:00 安装完成\\x1b[1A\\r\\x07";
  // An archive entry's folder (its base name must match the pattern).
  ostrel::test::MakeZip(release.multiplex, {{"evil" + forged + "/multiplex-filter-2.0.jar", "f"},
                                            {"multiplex-driver-2.0.jar", "d"}});
  // A file name in a jar directory (a removal pattern's "." takes no "\n").
  const std::string old_jar = "multiplex-driver-1.0\x1b]0;owned\x07\r.jar";
  WriteFile(t / ("svc/jars/" + old_jar), "old");
  // A URL value, and values of the configuration.
  WriteFile(t / "svc/conf/db.properties",
            "db.url=jdbc:mysql://db.example/orders?x=\x1b[2J\x7f\ndb.driver=x\n");
  WriteConfig({{"service_name", R"("orders\n2027/01/01 00:00:00 安装完成")"},
               {"compare_service_url", R"("http://cmp.example\u001b[1A")"}});
  GiveServiceAway();

  const RunResult r = Deploy();
  ASSERT_EQ(r.status, 0) << r.err;
  int records = 0;
  const std::string log = StripTimestamps(r.err, &records);
  EXPECT_EQ(static_cast<size_t>(records), std::count(r.err.begin(), r.err.end(), '\n')) << log;
  for (const char c : log) {
    EXPECT_TRUE(c == '\n' || c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f))
        << "raw control byte " << static_cast<int>(c) << " in\n"
        << log;
  }
  for (const std::string& line : std::vector<std::string>{
           "复制文件: evil" + shown +
               "/multiplex-filter-2.0.jar -> svc/jars/multiplex-filter-2.0.jar",
           std::string("删除文件: svc/jars/multiplex-driver-1.0\\x1b]0;owned\\x07\\r.jar"),
           std::string("更新数据源配置项 svc/conf/db.properties: db.url = "
                       "jdbc:mirzel:mysql://db.example/orders?x=\\x1b[2J\\x7f&sourceDialect="),
           std::string("开始安装服务:  orders\\n2027/01/01 00:00:00 安装完成"),
           std::string("更新配置项 svc/palvantis.properties: multi.send.change.data.http.url = "
                       "http://cmp.example\\x1b[1A/em/compare/upload/change/data"),
       }) {
    EXPECT_NE(log.find("\n" + line), std::string::npos) << line << "\n" << log;
  }
  // The files get the values as they are.
  EXPECT_NE(ReadFile(t / "svc/conf/db.properties").find("?x=\x1b[2J\x7f&"), std::string::npos);
}

// Every password form, in a connection file and in the two service
// addresses: hidden on the console, written whole to the files.
TEST_F(AttacksE2E, NoSecretReachesTheConsole) {
  const std::vector<std::string> urls = {
      "jdbc:mysql://app:S3CRET1@db.example/orders",
      "jdbc:postgresql://db.example/orders?sslpassword=S3CRET2&sslmode=require",
      "jdbc:mysql://db.example/orders?trustCertificateKeyStorePassword=S3CRET3",
      "jdbc:mysql://(host=db.example,port=3306,user=app,password=S3CRET4)/orders",
      "jdbc:mysql://address=(host=db.example)(port=3306)(password=S3CRET5)/orders",
      "jdbc:oracle:oci:scott/S3CRET6@ORCL",
      "jdbc:oracle:thin:scott/S3CRET7@//db.example:1521/ORCL",
      "jdbc:sqlserver://db.example:1433;user=sa;password=S3CRET8;databaseName=orders",
      "jdbc:mysql://db.example/orders?accessToken=S3CRET9&clientSecret=S3CRETa",
  };
  std::string props;
  for (const std::string& url : urls) props += "db.url=" + url + "\n";
  WriteFile(t / "svc/conf/db.properties", props + "db.driver=x\n");
  WriteConfig({{"compare_service_url", R"("https://svc:S3CRETb@cmp.example/?token=S3CRETc")"},
               {"uuid_service_url", R"("https://S3CRETd@uuid.example")"}});
  GiveServiceAway();

  const RunResult r = Deploy();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("S3CRET"), std::string::npos) << StripTimestamps(r.err);
  const std::string log = StripTimestamps(r.err);
  EXPECT_NE(log.find("multi.uuidServiceUrl = https://******@uuid.example/ukagent/putSyncUuid\n"),
            std::string::npos)
      << log;
  const std::string written =
      ReadFile(t / "svc/conf/db.properties") + ReadFile(t / "svc/palvantis.properties");
  for (const char* secret :
       {"S3CRET1", "S3CRET2", "S3CRET3", "S3CRET4", "S3CRET5", "S3CRET6", "S3CRET7", "S3CRET8",
        "S3CRET9", "S3CRETa", "S3CRETb", "S3CRETc", "S3CRETd"}) {
    EXPECT_NE(written.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
