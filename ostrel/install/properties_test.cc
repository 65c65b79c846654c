// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/properties.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/testing/faulty_file_system.h"
#include "ostrel/testing/alone.h"
#include "ostrel/testing/fixtures.h"
#include "ostrel/testing/test_util.h"
#include "ostrel/util/interrupt.h"

namespace ostrel::install {
namespace {

using test::ConsoleCapture;
using test::DialectEntry;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kNewUrl =
    "jdbc:mirzel:mysql://db.example:3306/"
    "orders?useSSL=false&sourceDialect=mysql&targetDialect=POSTGRESQL&"
    "multiplexTargetDialects=mysql,POSTGRESQL&mode=MULTIPLEX";

// Names of the "mirzel-" temporary files left in `dir`.
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with("mirzel-")) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

class UpdatePropertiesFileTest : public ::testing::Test {
 protected:
  std::string Rewrite(const std::string& content) {
    WriteFile(path, content);
    auto st = updatePropertiesFile(file, DialectEntry());
    EXPECT_TRUE(st) << st.error().message();
    return ReadFile(path);
  }

  TempDir t;
  std::string path = t / "db.properties";
  ConnectUrlFile file{path, "db.url", "db.driver"};
};

TEST_F(UpdatePropertiesFileTest, LineRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"db.url = jdbc:mysql://db.example:3306/orders?useSSL=false\n",
       "# db.url = jdbc:mysql://db.example:3306/orders?useSSL=false\ndb.url=" + kNewUrl + "\n"},
      {"db.driver=com.example.Driver\n",
       "# db.driver=com.example.Driver\ndb.driver=com.dravion.korvane.mirzel.proxy.Driver\n"},
      // Comments (also behind blanks), lines without "=", other keys: unchanged.
      {"  # db.url=x\n!db.url=x\ndb.url: x\ndb.url: "
       "jdbc:mysql://db.example/orders?useSSL=false\n// c\n\n",
       "  # db.url=x\n!db.url=x\ndb.url: x\ndb.url: "
       "jdbc:mysql://db.example/orders?useSSL=false\n// c\n\n"},
      // "\r\n" becomes "\n"; a last line gets its line end.
      {"a=1\r\nb=2", "a=1\nb=2\n"},
      // Every occurrence is rewritten, each under its own comment.
      {"db.url=jdbc:mysql://db.example:3306/orders?useSSL=false\nx=1\n\tdb.url "
       "=jdbc:mysql://db.example:3306/orders?useSSL=false",
       "# db.url=jdbc:mysql://db.example:3306/orders?useSSL=false\ndb.url=" + kNewUrl +
           "\nx=1\n# \tdb.url =jdbc:mysql://db.example:3306/orders?useSSL=false\ndb.url=" +
           kNewUrl + "\n"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    ConsoleCapture console;
    EXPECT_EQ(Rewrite(in), want) << in;
  }
}

TEST_F(UpdatePropertiesFileTest, SecondRunChangesNoLine) {
  ConsoleCapture console;
  const std::string once = Rewrite(
      "# db\ndb.url = "
      "jdbc:mysql://db.example:3306/orders?useSSL=false\ndb.driver=com.example.Driver\n");
  EXPECT_EQ(
      once,
      "# db\n# db.url = jdbc:mysql://db.example:3306/orders?useSSL=false\ndb.url=" + kNewUrl +
          "\n# db.driver=com.example.Driver\ndb.driver=com.dravion.korvane.mirzel.proxy.Driver\n");
  EXPECT_EQ(Rewrite(once), once);
  // The update messages are logged on both runs.
  const std::string log = console.Text();
  const std::string urlLine = "更新数据源配置项 " + path + ": db.url = " + kNewUrl + "\n";
  const std::string driverLine =
      "更新驱动配置项 " + path + ": db.driver = com.dravion.korvane.mirzel.proxy.Driver\n";
  EXPECT_EQ(log, urlLine + driverLine + urlLine + driverLine);
}

TEST_F(UpdatePropertiesFileTest, SameKeyForUrlAndDriverGetsTheUrlRewriteOnly) {
  ConsoleCapture console;
  file.DriverConfigName = "db.url";
  EXPECT_EQ(Rewrite("db.url=jdbc:mysql://h/d\n"),
            "# "
            "db.url=jdbc:mysql://h/d\ndb.url=jdbc:mirzel:mysql://h/"
            "d?sourceDialect=mysql&targetDialect=POSTGRESQL&"
            "multiplexTargetDialects=mysql,POSTGRESQL&mode=MULTIPLEX\n");
}

TEST_F(UpdatePropertiesFileTest, LogMasksPasswordButFileKeepsIt) {
  ConsoleCapture console;
  const std::string out =
      Rewrite("db.url=jdbc:mysql://app:s3cret@db.example/orders?password=s3cret\n");
  EXPECT_NE(out.find("db.url=jdbc:mirzel:mysql://app:s3cret@db.example/orders?password=s3cret&"),
            std::string::npos)
      << out;
  const std::string log = console.Text();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with(
      "更新数据源配置项 " + path +
      ": db.url = jdbc:mirzel:mysql://app:******@db.example/orders?password=******&"))
      << log;
}

// The service that runs as its own account still reads its settings: the
// rewrite keeps the replaced file's bits, owner and group.
TEST_F(UpdatePropertiesFileTest, ReplacedFileKeepsItsModeOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  ConsoleCapture console;
  WriteFile(path, "db.url=jdbc:mysql://h/d\n", 0640);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(updatePropertiesFile(file, DialectEntry()));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_TRUE(TempFiles(t.path()).empty());
}

// A trusted link (root's, here) is followed: the file it leads to is
// rewritten and the link stays, so the service keeps reading its real
// configuration.
TEST_F(UpdatePropertiesFileTest, AFileBehindATrustedLinkIsRewrittenWhereItIs) {
  ConsoleCapture console;
  WriteFile(t / "real/db.properties", "db.url=jdbc:mysql://h/d\n", 0640);
  std::filesystem::remove(path);
  ASSERT_EQ(::symlink("real/db.properties", path.c_str()), 0);
  ASSERT_TRUE(updatePropertiesFile(file, DialectEntry()));
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_NE(ReadFile(t / "real/db.properties").find("jdbc:mirzel:mysql://h/d"), std::string::npos);
  EXPECT_TRUE(TempFiles(t / "real").empty());
}

TEST_F(UpdatePropertiesFileTest, FailureLeavesTheFileAsItWas) {
  ConsoleCapture console;
  // A line over 65,535 bytes after a line that would be rewritten.
  const std::string original = "db.url=jdbc:mysql://h/d\n" + std::string(65536, 'x') + "\n";
  WriteFile(path, original, 0640);
  auto st = updatePropertiesFile(file, DialectEntry());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "line too long: more than 65535 bytes");
  EXPECT_EQ(ReadFile(path), original);
  struct stat s;
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0640u);
  // The temporary file stays, private, with what was written so far.
  const auto temps = TempFiles(t.path());
  ASSERT_EQ(temps.size(), 1u);
  ASSERT_EQ(::stat((t / temps[0]).c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);

  // 65,535 bytes fit, also with a "\r" counted.
  WriteFile(path, std::string(65534, 'x') + "\r\n" + std::string(65535, 'y'));
  EXPECT_TRUE(updatePropertiesFile(file, DialectEntry()));
  EXPECT_EQ(ReadFile(path), std::string(65534, 'x') + "\n" + std::string(65535, 'y') + "\n");
}

TEST_F(UpdatePropertiesFileTest, AnInterruptLeavesNoTemporaryFile) {
  ConsoleCapture console;
  const std::string original = "db.url=jdbc:mysql://h/d\ndb.driver=x\n";
  WriteFile(path, original);
  {
    const util::CatchInterrupts catching;
    ASSERT_EQ(::raise(SIGTERM), 0);
    auto st = updatePropertiesFile(file, DialectEntry());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "interrupted by signal " + std::to_string(SIGTERM));
  }
  EXPECT_EQ(ReadFile(path), original);
  EXPECT_TRUE(TempFiles(t.path()).empty());
}

TEST_F(UpdatePropertiesFileTest, MissingFileIsTheOpenError) {
  file.File = t / "none.properties";
  auto st = updatePropertiesFile(file, DialectEntry());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + file.File + ": No such file or directory");
  EXPECT_TRUE(TempFiles(t.path()).empty());
}

TEST(WriteNewPropertiesTest, EqualLinesOnceOtherwiseCommentThenReplacement) {
  TempDir t;
  Transaction tx;
  auto tmp = PropertiesRewrite::Create(tx, t.path());
  ASSERT_TRUE(tmp);
  EXPECT_TRUE(tmp->path().starts_with(t / ".mirzel-copy-")) << tmp->path();
  ASSERT_TRUE(writeNewProperties(*tmp, "k=v", "k=v"));
  ASSERT_TRUE(writeNewProperties(*tmp, "  k = v", "k=w"));
  struct stat owner;
  ASSERT_EQ(::stat(t.path().c_str(), &owner), 0);
  auto staged = tmp->Finish(owner, t / "out");
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->Land());
  EXPECT_EQ(ReadFile(t / "out"), "k=v\n#   k = v\nk=w\n");
}

TEST(WriteNewPropertiesTest, FailedWriteIsReportedAndWhatWasWrittenStays) {
  TempDir t;
  common::test::FaultyFileSystem fs;
  common::test::ScopedFileSystem use(&fs);
  const std::string big(70 * 1024, 'x');  // more than one buffer's worth
  {
    Transaction tx;
    auto tmp = PropertiesRewrite::Create(tx, t.path());
    ASSERT_TRUE(tmp);
    fs.FailNth(common::test::FileOp::kWrite, 1, ENOSPC);
    auto st = writeNewProperties(*tmp, "k=" + big, "k=v");
    ASSERT_FALSE(st);
    const std::string kept = t / ("mirzel-" + tmp->path().substr(tmp->path().rfind('-') + 1));
    EXPECT_EQ(st.error().message(), "write " + kept + ": No space left on device");
  }
  // Small writes surface no later than the commit, and a failed rewrite
  // leaves its temporary file holding the lines buffered before the failure.
  for (const std::string& name : TempFiles(t.path())) ::unlink((t / name).c_str());
  const std::string path = t / "db.properties";
  WriteFile(path, "a=1\nb=2\n");
  fs.FailNth(common::test::FileOp::kSync, 1, EIO);
  ConsoleCapture console;
  auto st = updateOrAppendProperty(path, "b", "3");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().ends_with(": Input/output error")) << st.error().message();
  EXPECT_EQ(ReadFile(path), "a=1\nb=2\n");
  auto temps = TempFiles(t.path());
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(ReadFile(t / temps[0]), "a=1\n# b=2\nb=3\n");

  // A failure that is no write's (here a line too long) still leaves the
  // lines before it in the temporary file.
  ::unlink((t / temps[0]).c_str());
  WriteFile(path, "a=1\n" + std::string(70000, 'y') + "\n");
  ASSERT_FALSE(updateOrAppendProperty(path, "b", "3"));
  temps = TempFiles(t.path());
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_EQ(ReadFile(t / temps[0]), "a=1\n");
}

TEST(UpdateOrAppendPropertyTest, Cases) {
  TempDir t;
  const std::string path = t / "palvantis.properties";
  struct Case {
    std::string in;
    std::string key, value;
    std::string out;
    std::string log;  // with PATH standing for the file's path
  } cases[] = {
      {"a=1\n# k=v\n", "k", "v", "a=1\n# k=v\nk=v\n", "新增配置项 PATH: k = v\n"},
      {"", "k", "v", "k=v\n", "新增配置项 PATH: k = v\n"},
      {"k=v\n", "k", "v", "k=v\n", "更新配置项 PATH: k = v\n"},
      {"k = v\n", "k", "v", "# k = v\nk=v\n", "更新配置项 PATH: k = v\n"},
      {"k=old\nx=1\nk=v", "k", "", "# k=old\nk=\nx=1\n# k=v\nk=\n",
       "更新配置项 PATH: k = \n更新配置项 PATH: k = \n"},
      {"K=1\r\n", "k", "v", "K=1\nk=v\n", "新增配置项 PATH: k = v\n"},
      // The console hides a service address's credentials and shows its
      // control bytes escaped; the file gets the value as it is.
      {"", "u", "https://svc:pw@cmp.example/x?token=t", "u=https://svc:pw@cmp.example/x?token=t\n",
       "新增配置项 PATH: u = https://svc:******@cmp.example/x?token=******\n"},
      {"u=1\n", "u", "http://c\x1b[2J\a/x", "# u=1\nu=http://c\x1b[2J\a/x\n",
       "更新配置项 PATH: u = http://c\\x1b[2J\\x07/x\n"},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.in);
    ConsoleCapture console;
    ASSERT_TRUE(updateOrAppendProperty(path, c.key, c.value)) << c.in;
    EXPECT_EQ(ReadFile(path), c.out) << c.in;
    std::string log = c.log;
    for (size_t p; (p = log.find("PATH")) != std::string::npos;) log.replace(p, 4, path);
    EXPECT_EQ(console.Text(), log) << c.in;
  }
  EXPECT_TRUE(TempFiles(t.path()).empty());
}

// A value from the install configuration must not add lines of its own, nor
// end in a "\r" that the next read would drop.
TEST(UpdateOrAppendPropertyTest, ValueThatWouldNotReadBackIsRefused) {
  TempDir t;
  const std::string path = t / "palvantis.properties";
  for (const std::string value : {"http://u:s3cret@c\nmulti.other=x", "v\r", "\n"}) {
    WriteFile(path, "k=old\n");
    auto st = updateOrAppendProperty(path, "k", value);
    ASSERT_FALSE(st) << value;
    EXPECT_TRUE(st.error().message().starts_with("配置项含有换行符: ")) << st.error().message();
    EXPECT_EQ(st.error().message().find("s3cret"), std::string::npos) << st.error().message();
    EXPECT_EQ(ReadFile(path), "k=old\n");
  }
  EXPECT_TRUE(TempFiles(t.path()).empty());
}

}  // namespace
}  // namespace ostrel::install
