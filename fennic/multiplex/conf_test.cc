// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/conf.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "fennic/testing/test_server.h"

namespace fennic::multiplex {
namespace {

namespace fs = std::filesystem;
using common::log::kErrorLevel;
using common::log::kInfoLevel;
using common::log::kWarnLevel;

// Tests the way from configuration text to applied settings at two levels. The first tests pass
// in-memory text to ReadConfLines and look at the map or the error; those on ConfTest mostly write
// files to a temporary directory, run the initialisation or its path search, and compare log
// records and global state. That state, the working directory and the environment variable belong
// to the whole process, so the fixture sets them back around each test.
std::expected<ParameterMap, ConfProblem> Read(std::string_view text) {
  auto reader = common::util::LineReader::FromString(text);
  return ReadConfLines(reader);
}

// One case of fennic/testing/testdata/conf_cases.tsv, which the Java
// binding's tests read too.
struct ConfCase {
  std::string name;
  std::string content;
  std::string outcome;  // ok, format, read
  std::string json;     // with ok
  std::string charset;  // GBK or UTF-8
};

// The table's escapes: \n \r \t \\, \xHH, \{N} for N bytes "x"; in JSON
// only the last.
std::string Unescape(std::string_view s, bool json = false) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size() || (json && s[i + 1] != '{')) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    if (c == 'n') {
      out.push_back('\n');
    } else if (c == 'r') {
      out.push_back('\r');
    } else if (c == 't') {
      out.push_back('\t');
    } else if (c == 'x') {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (c == '{') {
      const size_t end = s.find('}', i);
      out.append(std::stoul(std::string(s.substr(i + 1, end - i - 1))), 'x');
      i = end;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<ConfCase> ConfCases() {
  std::ifstream in(test::TestDataPath("conf_cases.tsv"), std::ios::binary);
  EXPECT_TRUE(in) << "conf_cases.tsv";
  std::vector<ConfCase> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() != 5) continue;
    cases.push_back({f[0], Unescape(f[1]), f[2], Unescape(f[3], true), f[4]});
  }
  EXPECT_GT(cases.size(), 30u);
  return cases;
}

// Each case read, written as the parameter JSON and applied: the charset
// the library speaks with it.
TEST(ReadConfLinesTest, TheSharedTableOfCases) {
  for (const ConfCase& c : ConfCases()) {
    SCOPED_TRACE(c.name);
    auto got = Read(c.content);
    privateGlobalStaticParameter() = GlobalStaticParameter();
    Charset = 0;
    if (c.outcome == "ok") {
      ASSERT_TRUE(got);
      auto json = WriteParameterJson(*got);
      ASSERT_TRUE(json);
      EXPECT_EQ(*json, c.json);
      common::test::LogCapture quiet(kErrorLevel);
      SetGlobalStaticParameter(*json);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(std::holds_alternative<ConfFormatError>(got.error()), c.outcome == "format");
      EXPECT_EQ(std::holds_alternative<ConfReadError>(got.error()), c.outcome == "read");
    }
    EXPECT_EQ(Charset.load() == 1 ? "GBK" : "UTF-8", c.charset);
  }
  privateGlobalStaticParameter() = GlobalStaticParameter();
  Charset = 0;
}

TEST(ReadConfLinesTest, LineWithoutEqualsIsAFormatError) {
  for (std::string line : {"multi.charset", "   ", "\t", "a b", " # not=first but"}) {
    // The bad line stands between two good ones: the setting read before it must be given up too.
    auto got = Read("multi.charset=1\n" + line + "\nmulti.server.url=http://x\n");
    if (line == " # not=first but") {
      // A comment, even with "=" in it.
      ASSERT_TRUE(got);
      continue;
    }
    ASSERT_FALSE(got) << line;
    const auto* format = std::get_if<ConfFormatError>(&got.error());
    ASSERT_NE(format, nullptr);
    // The line comes back untrimmed, with its blanks and tabs.
    EXPECT_EQ(format->line, line);
  }
}

// Gives each test a directory of its own and default settings, and keeps its changes to
// process-wide state from reaching the next test.
class ConfTest : public testing::Test {
 protected:
  void SetUp() override {
    Reset();
    char tmpl[] = "/tmp/conf_test_XXXXXX";
    // mkdtemp writes the chosen name into the template, which therefore must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Comes first, as the test may have moved into the directory that is removed next.
    fs::current_path(saved_cwd_);
    fs::remove_all(dir_);
    Reset();
    // A value left behind would point later code at the removed directory.
    unsetenv("mirzel_conf_dir");
  }
  static void Reset() {
    privateGlobalStaticParameter() = GlobalStaticParameter();
    // Charset and confPath live outside the parameter object, so each is cleared by itself. The
    // log level is not reset here; the tests start from the one they give to LogCapture.
    Charset = 0;
    confPath().clear();
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // Lets a name carry a subdirectory, as "conf/multiplex.conf" does.
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is used.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  fs::path saved_cwd_;
};

// What one run of MirZelInit left behind: settings, log level, and the records as pairs of level
// and message in the order logged.
struct Outcome {
  int64_t charset;
  std::string url;
  int32_t level;
  std::vector<std::pair<int32_t, std::string>> records;
};

Outcome RunMirZelInit(const std::string& path) {
  // Since the run starts at the info level, finding kInfoLevel afterwards shows that a failed run
  // did not touch it.
  common::test::LogCapture capture(kInfoLevel);
  MirZelInit(path);
  Outcome o{
      Charset.load(), privateGlobalStaticParameter().MirzelMultiServerUrl, capture.level(), {}};
  for (const auto& r : capture.Records()) {
    o.records.emplace_back(r.level, r.message);
    // A record must name the source file that logged it, not the logger's own.
    EXPECT_NE(r.file, "log.cc");
  }
  return o;
}

using Records = std::vector<std::pair<int32_t, std::string>>;

TEST_F(ConfTest, FileMissing) {
  const std::string path = dir_ + "/missing/multiplex.conf";
  const Outcome o = RunMirZelInit(path);
  EXPECT_EQ(o.charset, 0);
  EXPECT_EQ(o.url, "");
  EXPECT_EQ(o.level, kInfoLevel);
  // Just one record: the warning about a missing file belongs to FundMirzelConfFile, which is not
  // run here.
  EXPECT_EQ(o.records,
            (Records{{kWarnLevel, "初始化配置文件 [" + path + "] 打开失败, 使用默认配置信息."}}));
}

TEST_F(ConfTest, FilePresentButCannotBeOpened) {
  // A socket has a status but cannot be opened (even by root).
  const std::string path = dir_ + "/multiplex.conf";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array; the strict comparison leaves room for the null that strcpy
  // adds.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  // Binding creates the socket file that LoadConfiguration will find at this path.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  common::test::LogCapture capture(kInfoLevel);
  setenv("mirzel_conf_dir", dir_.c_str(), 1);
  LoadConfiguration();
  close(fd);
  const auto messages = capture.Messages();
  // Stat succeeds on the socket, so the warning about a missing file must not appear; the trouble
  // shows only on opening.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "初始化配置文件 [" + path + "] 不存在, 使用默认的配置信息."),
            0);
  EXPECT_EQ(messages.back(), "初始化配置文件 [" + path + "] 打开失败, 使用默认配置信息.");
  EXPECT_EQ(Charset.load(), 0);
  EXPECT_EQ(capture.level(), kInfoLevel);
}

TEST_F(ConfTest, LineWithoutEqualsAppliesNothing) {
  // The third line holds two blanks and stops the reading, so neither the two settings before it
  // nor the one after may take effect.
  const std::string path = Write(
      "multiplex.conf", "multi.charset=1\nmulti.server.url=http://x\n  \nmulti.log.level=debug\n");
  const Outcome o = RunMirZelInit(path);
  EXPECT_EQ(o.charset, 0);
  EXPECT_EQ(o.url, "");
  EXPECT_EQ(o.level, kInfoLevel);
  // Three blanks follow the colon: one from the message and two from the line itself.
  EXPECT_EQ(o.records, (Records{{kWarnLevel, "配置文件格式错误:   "}}));
}

TEST_F(ConfTest, ReadingFailsAppliesNothing) {
  // The value alone is longer than the 65535 bytes allowed, and the good charset line before it
  // must be dropped as well.
  const std::string path = Write(
      "multiplex.conf", "multi.charset=1\nmulti.server.url=" + std::string(70000, 'u') + "\n");
  const Outcome o = RunMirZelInit(path);
  EXPECT_EQ(o.charset, 0);
  EXPECT_EQ(o.url, "");
  EXPECT_EQ(o.level, kInfoLevel);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0].first, kWarnLevel);
  EXPECT_TRUE(o.records[0].second.starts_with("扫描配置文件出错,错误信息:line too long"))
      << o.records[0].second;

  // A directory opens but cannot be read.
  fs::create_directories(dir_ + "/d.conf");
  const Outcome dir = RunMirZelInit(dir_ + "/d.conf");
  ASSERT_EQ(dir.records.size(), 1u);
  EXPECT_TRUE(dir.records[0].second.starts_with("扫描配置文件出错,错误信息:read "))
      << dir.records[0].second;
  EXPECT_EQ(dir.level, kInfoLevel);
}

TEST_F(ConfTest, NoRecognisedSettingKeepsTheDefaults) {
  // The contents reach an empty map in different ways: no lines, comments alone, a value of two
  // quotes, a key in the wrong case, and an unknown key beside an empty known one.
  for (const std::string content : {"", "# only a comment\n\n", "multi.charset=\"\"\n",
                                    "Multi.Charset=1\n", "unknown.key=1\nmulti.server.url=\n"}) {
    const std::string path = Write("multiplex.conf", content);
    const Outcome o = RunMirZelInit(path);
    EXPECT_EQ(o.charset, 0);
    EXPECT_EQ(o.level, kInfoLevel);
    EXPECT_EQ(o.records,
              (Records{{kErrorLevel, "配置文件 [" + path + "] 内容为空, 使用默认配置项."}}))
        << content;
  }
}

TEST_F(ConfTest, SettingsAreApplied) {
  struct Case {
    std::string content;
    int64_t charset;
    std::string url;
    // kErrorLevel where the file names no level or, as with "verbose", an unknown one, although
    // the run starts at info.
    int32_t level;
    std::string json;
  } cases[] = {
      {"multi.server.url=http://127.0.0.1:8080\n", 0, "http://127.0.0.1:8080", kErrorLevel,
       R"({"mirzelMultiServerUrl":"http://127.0.0.1:8080"})"},
      {"# "
       "c\r\nmulti.charset=1\r\nmulti.log.level=WARN\r\nmulti.log.enable=false\r\nmulti.server.url="
       "http://h/?a=1&b=<c>\r\n",
       1, "http://h/?a=1&b=<c>", kWarnLevel,
       R"({"charset":1,"mirZelLogLevel":"WARN","mirzelLogEnable":0,"mirzelMultiServerUrl":"http://h/?a=1\u0026b=\u003cc\u003e"})"},
      {"multi.charset=GBK\nmulti.log.level=verbose\n", 0, "", kErrorLevel,
       R"({"charset":0,"mirZelLogLevel":"verbose"})"},
      {"multi.log.level=Debug", 0, "", common::log::kDebugLevel, R"({"mirZelLogLevel":"Debug"})"},
  };
  for (const auto& c : cases) {
    // The cases share one SetUp, so the URL of one could otherwise show up in the next, which
    // gives none.
    Reset();
    const std::string path = Write("multiplex.conf", c.content);
    const Outcome o = RunMirZelInit(path);
    EXPECT_EQ(o.charset, c.charset) << c.content;
    EXPECT_EQ(o.url, c.url);
    EXPECT_EQ(o.level, c.level);
    // The closing info record must appear even where the new level is above info.
    EXPECT_EQ(o.records, (Records{{kInfoLevel, "开始设置初始化信息，参数信息:[" + c.json + "]"},
                                  {kInfoLevel, "mirzel配置信息初始化完毕."}}));
  }
}

TEST_F(ConfTest, LongestLineIsRead) {
  const std::string key = "multi.server.url=";
  const std::string url = "http://" + std::string(65535 - key.size() - 7, 'h');
  const Outcome o = RunMirZelInit(Write("multiplex.conf", key + url + "\r\n"));
  // The carriage return counts against the limit.
  EXPECT_EQ(o.url, "");
  const Outcome fits = RunMirZelInit(Write("multiplex.conf", key + url + "\n"));
  EXPECT_EQ(fits.url, url);
}

TEST_F(ConfTest, FindsTheFileByEnvironmentOrWorkingDirectory) {
  {
    common::test::LogCapture capture(kInfoLevel);
    // The trailing slash stays in the logged directory, but JoinPath cleans it out of the
    // resulting path.
    confPath() = dir_ + "/";
    // FundMirzelConfFile only checks that the file is there, so the content does not matter.
    Write("multiplex.conf", "x=1\n");
    EXPECT_EQ(FundMirzelConfFile(), dir_ + "/multiplex.conf");
    const std::string cwd = saved_cwd_.string();
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{
                                      "配置文件目录：mirzel_conf_dir =" + dir_ + "/",
                                      "当前工作目录:" + cwd,
                                      "用户初始化配置文件信息为: [" + dir_ + "/multiplex.conf].",
                                  }));
  }
  {
    common::test::LogCapture capture(kInfoLevel);
    confPath().clear();
    fs::current_path(dir_);
    EXPECT_EQ(FundMirzelConfFile(), dir_ + "/config/multiplex.conf");
    // The fallback must also be stored, not just used for the returned path.
    EXPECT_EQ(confPath(), dir_ + "/config");
    const std::string missing =
        "初始化配置文件 [" + dir_ + "/config/multiplex.conf] 不存在, 使用默认的配置信息.";
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 4u);
    // Logged before the fallback fills confPath, hence nothing after the equals sign.
    EXPECT_EQ(records[0].message, "配置文件目录：mirzel_conf_dir =");
    // The warning comes third, between the working directory and the line that names the final
    // path.
    EXPECT_EQ(records[2].level, kWarnLevel);
    EXPECT_EQ(records[2].message, missing);
  }
}

TEST_F(ConfTest, WorkingDirectoryGoneGivesARelativePath) {
  common::test::LogCapture capture(kInfoLevel);
  const std::string gone = dir_ + "/gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  // Linux lets a process remove its own current directory; asking for the working directory then
  // fails.
  fs::remove(gone);
  EXPECT_EQ(FundMirzelConfFile(), "config/multiplex.conf");
  const auto records = capture.Records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0].level, kErrorLevel);
  EXPECT_EQ(records[0].message, "查找配置文件工作目录出错:[getwd: No such file or directory]");
  // The search goes on after the error with an empty directory, which also makes the returned path
  // relative.
  EXPECT_EQ(records[2].message, "当前工作目录:");
}

TEST_F(ConfTest, LoadConfigurationLogsVersionBannerAndApplies) {
  Write("conf/multiplex.conf", "multi.charset=1\nmulti.server.url=http://svc\n");
  setenv("mirzel_conf_dir", (dir_ + "/conf").c_str(), 1);
  common::test::LogCapture capture(kInfoLevel);
  LoadConfiguration();
  const std::string path = dir_ + "/conf/multiplex.conf";
  // The order counts as well: versions and banner, the search for the file, then the settings.
  EXPECT_EQ(
      capture.Messages(),
      (std::vector<std::string>{
          "Svn版本号 [105178]",
          "迭代版本号 [25.4.0.5]",
          "---------- 初始化配置文件 [multiplex.conf] 信息开始 ----------",
          "配置文件目录：mirzel_conf_dir =" + dir_ + "/conf",
          "当前工作目录:" + saved_cwd_.string(),
          "用户初始化配置文件信息为: [" + path + "].",
          R"(开始设置初始化信息，参数信息:[{"charset":1,"mirzelMultiServerUrl":"http://svc"}])",
          "mirzel配置信息初始化完毕.",
      }));
  EXPECT_EQ(Charset.load(), 1);
  EXPECT_EQ(privateGlobalStaticParameter().MirzelMultiServerUrl, "http://svc");
  // The file names no level, so applying it moves the level from info to error.
  EXPECT_EQ(capture.level(), kErrorLevel);
}

TEST_F(ConfTest, ClosedGateSuppressesMessagesButSettingsStillApply) {
  Write("multiplex.conf", "multi.charset=1\nmulti.log.level=warn\n");
  setenv("mirzel_conf_dir", dir_.c_str(), 1);
  common::test::LogCapture capture(kInfoLevel, /*enabled=*/false);
  LoadConfiguration();
  // The log checks guard only the messages, not the call that applies the settings, so charset and
  // level still change below.
  EXPECT_TRUE(capture.Records().empty());
  EXPECT_EQ(Charset.load(), 1);
  EXPECT_EQ(capture.level(), kWarnLevel);
}

}  // namespace
}  // namespace fennic::multiplex
