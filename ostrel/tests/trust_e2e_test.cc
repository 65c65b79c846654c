// SPDX-License-Identifier: Apache-2.0
// The built ostrel run by root against a microservice that belongs to
// another account (the usual layout: the service account owns its working,
// library and jar directories), which tries to steer root's writes with
// links. A decoy, a root-only file in a root-only directory, stands for a
// system file: nothing may ever reach it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"

namespace {

namespace fs = std::filesystem;
using ostrel::test::MakeDirs;
using ostrel::test::PathExists;
using ostrel::test::ReadFile;
using ostrel::test::RunProgram;
using ostrel::test::RunResult;
using ostrel::test::Snapshot;
using ostrel::test::StripTimestamps;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;
using ostrel::test::WriteRelease;

const std::string kBin = OSTREL_BIN;

// The service account and another tenant: accounts that exist nowhere.
constexpr uid_t kService = 64999;
constexpr uid_t kTenant = 64998;

void ChownTree(const std::string& root, uid_t uid) {
  ASSERT_EQ(lchown(root.c_str(), uid, uid), 0) << root;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

class TrustE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs ostrel as root against another account's files";
    ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
    WriteRelease(t / "pkg");
    MakeDirs(t / "root-only");
    ASSERT_EQ(chmod((t / "root-only").c_str(), 0700), 0);
    WriteFile(t / "root-only/decoy", "system file\n", 0600);
    // The microservice, all of it the service account's.
    WriteFile(t / "svc/lib/mirzel.linux.x86_64.so", "old library");
    WriteFile(t / "svc/jars/multiplex-driver-1.0.jar", "old driver");
    WriteFile(t / "svc/conf/db.properties",
              "db.url=jdbc:mysql://db.example/orders\ndb.driver=com.mysql.Driver\n", 0640);
    ChownTree(t / "svc", kService);
    // Another tenant's datasource.
    WriteFile(t / "tenant/db.properties",
              "db.url=jdbc:mysql://tenant/secret?password=pw\n"
              "db.driver=x\n",
              0600);
    ChownTree(t / "tenant", kTenant);
    jar_dir = t / "svc/jars";
  }

  void WriteConfig() {
    WriteFile(
        t / "config.json",
        "[{\"service_name\": \"orders\", \"user.dir\": \"" + t / "svc" +
            "\", \"mirzel_lib_full_path\": \"" + t / "svc/lib" +
            "\", \"mirzel_jar_dir\": [{\"dir\": \"" + jar_dir +
            "\"}], \"config_file\": [{\"file\": \"" + t / "svc/conf/db.properties" +
            "\", \"url_key\": \"db.url\", \"driver_key\": \"db.driver\"}],"
            " \"source_dialect\": \"mysql\", \"target_dialect\": \"POSTGRESQL\","
            " \"multiplex\": true, \"multiplex_target_dialects\": [\"mysql\", \"POSTGRESQL\"],"
            " \"compare_service_url\": \"http://cmp.example/\", \"uuid_service_url\": \"\","
            " \"mirzel_enable\": true}]\n");
  }

  RunResult Deploy() {
    WriteConfig();
    return RunProgram(kBin, {"-package_dir", "pkg", "-config_file", "config.json"}, t.path());
  }

  // A link at `at` to `target`, made by the service account.
  void ServiceLink(const std::string& target, const std::string& at) {
    fs::remove_all(at);
    ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
    ASSERT_EQ(lchown(at.c_str(), kService, kService), 0);
  }

  void ExpectDecoyUntouched() {
    EXPECT_EQ(ReadFile(t / "root-only/decoy"), "system file\n");
    EXPECT_EQ(Snapshot(t / "root-only"), root_only_before);
  }

  TempDir t;
  std::string jar_dir;
  std::string root_only_before;
};

// Links at the names the run writes: each is replaced by the new file, so
// the run completes and nothing lands where the link led.
TEST_F(TrustE2E, LinksAtFileNamesAreReplacedNotWrittenThrough) {
  ServiceLink(t / "root-only/decoy", t / "svc/mirzel.conf");
  ServiceLink(t / "root-only/planted", t / "svc/palvantis.properties");
  ServiceLink(t / "root-only/decoy", t / "svc/jars/multiplex-filter-2.0.jar");
  root_only_before = Snapshot(t / "root-only");
  const RunResult r = Deploy();
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectDecoyUntouched();
  EXPECT_FALSE(PathExists(t / "root-only/planted"));
  for (const char* name :
       {"svc/mirzel.conf", "svc/palvantis.properties", "svc/jars/multiplex-filter-2.0.jar"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / name)));
  }
  EXPECT_EQ(ReadFile(t / "svc/mirzel.conf"), "mirzel.log.level=info\n");
}

// A directory of the microservice replaced by a link (to a root-only
// directory, or to another tenant's) is refused in the content checks,
// naming the link and its owner; nothing changes anywhere.
TEST_F(TrustE2E, ADirectoryReplacedByALinkIsRefusedBeforeAnythingChanges) {
  struct Case {
    std::string dir;     // replaced by a link...
    std::string target;  // ...to this
  };
  const Case cases[] = {
      {"svc/jars", t / "root-only"},
      {"svc/lib", t / "root-only"},
      {"svc/conf", t / "tenant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    fs::rename(t / c.dir, t / "moved");
    ServiceLink(c.target, t / c.dir);
    root_only_before = Snapshot(t / "root-only");
    const std::string tenant_before = Snapshot(t / "tenant");
    const std::string svc_before = Snapshot(t / "svc");
    const RunResult r = Deploy();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("不跟随不可信的符号链接 " + t / c.dir + " (属主 uid 64999)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(StripTimestamps(r.err).find("开始安装服务"), std::string::npos);
    ExpectDecoyUntouched();
    EXPECT_EQ(Snapshot(t / "tenant"), tenant_before);
    EXPECT_EQ(Snapshot(t / "svc"), svc_before);
    fs::remove(t / c.dir);
    fs::rename(t / "moved", t / c.dir);
  }
}

// The connection file itself a link to another tenant's file: refused, the
// tenant's file neither read into the service's directory nor rewritten.
TEST_F(TrustE2E, AConnectionFileLinkedToAnotherTenantsFileIsRefused) {
  ServiceLink(t / "tenant/db.properties", t / "svc/conf/db.properties");
  const std::string tenant_before = Snapshot(t / "tenant");
  const RunResult r = Deploy();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("不跟随不可信的符号链接 " + t / "svc/conf/db.properties"), std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(t / "tenant"), tenant_before);
  EXPECT_TRUE(fs::is_symlink(t / "svc/conf/db.properties"));
}

// Links that root made in root's own directories keep working: a jar
// directory given as one is walked (its old jars go) and written.
TEST_F(TrustE2E, ARootMadeLinkAsJarDirectoryIsFollowedForTheWalkToo) {
  MakeDirs(t / "links");
  ASSERT_EQ(symlink((t / "svc/jars").c_str(), (t / "links/jars").c_str()), 0);
  jar_dir = t / "links/jars";
  const RunResult r = Deploy();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(PathExists(t / "svc/jars/multiplex-driver-1.0.jar"));
  EXPECT_EQ(ReadFile(t / "svc/jars/multiplex-driver-2.0.jar"), "driver");
  EXPECT_NE(r.err.find("删除文件: " + t / "links/jars/multiplex-driver-1.0.jar"),
            std::string::npos);
}

// The service account flips a link at a new jar's name as fast as it can
// while root deploys, again and again: the decoy is never written.
TEST_F(TrustE2E, ALinkFlippedAtANewJarsNameNeverLeadsTheWrite) {
  root_only_before = Snapshot(t / "root-only");
  WriteConfig();
  std::atomic<bool>* stop = static_cast<std::atomic<bool>*>(
      mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
           -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  new (stop) std::atomic<bool>(false);
  const std::string name = t / "svc/jars/multiplex-filter-2.0.jar";
  const std::string decoy = t / "root-only/decoy";
  const pid_t flipper = ostrel::test::StartAs(kService, kService, [&] {
    for (long i = 0; i < 50'000'000 && !stop->load(); ++i) {
      if (symlink(decoy.c_str(), name.c_str()) != 0) continue;
      (void)unlink(name.c_str());
    }
    return 0;
  });
  ASSERT_GE(flipper, 0);
  int runs = 0;
  for (; runs < 100; ++runs) {
    const RunResult r =
        RunProgram(kBin, {"-package_dir", "pkg", "-config_file", "config.json"}, t.path());
    // A run may stop when the name changes under it; it never writes the decoy.
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
  }
  stop->store(true);
  int status = 0;
  waitpid(flipper, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectDecoyUntouched();
  munmap(stop, sizeof(std::atomic<bool>));
}

// Whatever mask root runs with, nothing it creates is writable by another
// account; and the service account can read every file of its microservice
// afterwards (its connection file keeps its bits and owner, the new
// templates belong to it).
TEST_F(TrustE2E, FilesStayClosedToOthersAndOpenToTheService) {
  const mode_t mask = umask(0);
  const RunResult r = Deploy();
  umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(t / "svc")) {
    struct stat st {};
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << e.path() << " is writable by group or others";
    if (S_ISREG(st.st_mode)) files.push_back(e.path());
  }
  struct stat conn {};
  ASSERT_EQ(stat((t / "svc/conf/db.properties").c_str(), &conn), 0);
  EXPECT_EQ(conn.st_mode & 07777, 0640u);
  EXPECT_EQ(conn.st_uid, kService);
  ASSERT_GE(files.size(), 8u);
  const int unreadable = ostrel::test::RunAs(kService, kService, [&] {
    int n = 0;
    for (const std::string& f : files) {
      const int fd = open(f.c_str(), O_RDONLY);
      if (fd < 0) ++n;
      if (fd >= 0) close(fd);
    }
    return n;
  });
  EXPECT_EQ(unreadable, 0);
}

}  // namespace
