// SPDX-License-Identifier: Apache-2.0
#include <re2/re2.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "fennic/tests/host_fixture.h"

namespace fennic::test {
namespace {

using std::chrono::milliseconds;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Starting a server and stopping it again yields a port that was free a moment ago and on which
// nothing listens any more, so a connection to it is refused.
std::string FreePortUrl() {
  TestServer down;
  down.Start();
  const std::string url = down.Url();
  down.Stop();
  return url;
}

class IntegrationTest : public HostTest {
 protected:
  struct Peak {
    Run run;
    size_t answer_bytes = 0;
    long peak_kib = 0;
  };
  // One call of the host's "peak" mode with a request of `bytes` bytes.
  Peak HostPeak(size_t bytes) {
    Peak p;
    p.run = Host({"peak", std::to_string(bytes), "OUT"});
    std::istringstream(p.run.answer) >> p.answer_bytes >> p.peak_kib;
    EXPECT_GT(p.peak_kib, 0) << p.run.proc.err;
    return p;
  }
};

TEST_F(IntegrationTest, PassesRequestAndAnswerThroughUnchanged) {
  WriteServiceConf("/echo");
  // The first call, made right after loading, already sees the configured
  // server.
  const std::string request = "{\"sql\":\"SELECT 1 /* 中文 */\",\"tab\":\"\t\"}";
  const Run r = Host({"call", "OUT"}, request);
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  EXPECT_EQ(r.answer, "answer:" + request);
  EXPECT_EQ(SeenBody(), request);
  // The log goes to stderr and conversion failures are printed on stdout, so an empty stdout shows
  // that no conversion failed.
  EXPECT_EQ(r.proc.out, "");
}

TEST_F(IntegrationTest, NullRequestIsTheEmptyText) {
  WriteServiceConf("/echo");
  const Run r = Host({"call-null", "OUT"});
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  // The prefix proves that a request was really sent; the empty SeenBody() alone would also hold
  // if none had arrived.
  EXPECT_EQ(r.answer, "answer:");
  EXPECT_EQ(SeenBody(), "");
}

TEST_F(IntegrationTest, TenMegabyteRequest) {
  WriteServiceConf("/echo");
  const Run r = Host({"big", "10485760", "OUT"});
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  // 7 is the length of "answer:", and 10485760 is 10 * 1024 * 1024, the number of 'q' bytes the
  // host was told to send.
  EXPECT_EQ(r.answer.size(), 7u + 10485760u);
  EXPECT_TRUE(r.answer.starts_with("answer:qqq"));
}

TEST_F(IntegrationTest, GbkBothWays) {
  WriteServiceConf("/echo", "multi.charset=1\n");
  const Run r = Host({"call", "OUT"}, "SELECT '\xD6\xD0\xCE\xC4' \x80");
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  // The service sees UTF-8: D6 D0 becomes 中, CE C4 becomes 文 and the single byte 80 becomes the
  // euro sign. The echoed text is converted back, so the host gets its own bytes again.
  EXPECT_EQ(SeenBody(), "SELECT '中文' €");
  EXPECT_EQ(r.answer, "answer:SELECT '\xD6\xD0\xCE\xC4' \x80");
  EXPECT_EQ(r.proc.out, "");
}

TEST_F(IntegrationTest, InvalidGbkReachesTheServiceAsReplacementCharacters) {
  WriteServiceConf("/echo", "multi.charset=1\n");
  const Run r = Host({"call", "OUT"},
                     "a\x81\x30"
                     "b\xFF");
  // 81 opens a two-byte character, but 30 cannot be its second byte, so only 81 is replaced and 30
  // survives as the digit 0. FF opens no character and is replaced too. The literals are split
  // because a hex escape would otherwise swallow the following "0b" or "b".
  EXPECT_EQ(SeenBody(),
            "a\xEF\xBF\xBD"
            "0b\xEF\xBF\xBD");
  // The replacement character has no GBK form: the answer stops before it.
  EXPECT_EQ(r.answer, "answer:a");
  // The offset counts bytes of the UTF-8 answer: "answer:a" fills bytes 0 to 7, so the first
  // U+FFFD starts at byte 8.
  EXPECT_EQ(r.proc.out, "Error converting UTF-8 to GBK: U+FFFD at byte 8 has no GBK form\n");
}

TEST_F(IntegrationTest, AnswerOutsideGbkIsCutWithAFailureLine) {
  WriteServiceConf("/emoji", "multi.charset=1\n");
  const Run r = Host({"call", "OUT"}, "x");
  // The conversion stops at the emoji, so the convertible "tail" behind it is lost as well. "ok"
  // takes bytes 0 and 1, which puts U+1F600 at byte 2.
  EXPECT_EQ(r.answer, "ok");
  EXPECT_EQ(r.proc.out, "Error converting UTF-8 to GBK: U+1F600 at byte 2 has no GBK form\n");
}

TEST_F(IntegrationTest, Utf8HostGetsTheBytesUnconverted) {
  WriteServiceConf("/emoji");
  const Run r = Host({"call", "OUT"}, "\xD6\xD0");
  EXPECT_EQ(SeenBody(), "");  // the emoji route records nothing
  EXPECT_EQ(r.answer, "ok\xF0\x9F\x98\x80tail");
  EXPECT_EQ(r.proc.out, "");
}

TEST_F(IntegrationTest, ServerDownGivesTheEmptyString) {
  const std::string url = FreePortUrl();
  WriteConf("multi.server.url=" + url + "\n");
  const Run r = Host({"call", "OUT"}, "x");
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  EXPECT_EQ(r.answer, "");
  // The record names the function that logged it, not the facade.
  EXPECT_TRUE(Contains(r.proc.err, " error request.cc:")) << r.proc.err;
  EXPECT_TRUE(Contains(
      r.proc.err, "Request failed: Post \"" + url + "/multiplex/transformSql\": Failed to connect"))
      << r.proc.err;
}

// The service URL's user information is in no log line: not in the
// parameter JSON at load, not in the failure of a call.
TEST_F(IntegrationTest, UserInformationOfTheServiceUrlIsNotLogged) {
  const std::string url = FreePortUrl();
  const std::string with_secret = "http://svc:s3cret@" + url.substr(std::string("http://").size());
  WriteConf("multi.server.url=" + with_secret + "\nmulti.log.level=info\n");
  const Run r = Host({"call", "OUT"}, "x");
  EXPECT_EQ(r.answer, "");
  EXPECT_FALSE(Contains(r.proc.err, "s3cret")) << r.proc.err;
  EXPECT_FALSE(Contains(r.proc.err, "svc")) << r.proc.err;
  const std::string shown = "http://***@" + url.substr(std::string("http://").size());
  EXPECT_TRUE(Contains(r.proc.err, "\"mirzelMultiServerUrl\":\"" + shown + "\"")) << r.proc.err;
  EXPECT_TRUE(Contains(r.proc.err, "Request failed: Post \"" + shown + "/multiplex/transformSql\""))
      << r.proc.err;
}

TEST_F(IntegrationTest, CharsetAndConfigurationPathAreAsked) {
  WriteServiceConf("/echo", "multi.charset=1\n");
  EXPECT_EQ(Host({"info", "OUT"}).answer, "GBK\t" + dir_ + "/multiplex.conf");
  // No file at all: the default charset and the path looked for.
  std::filesystem::remove(dir_ + "/multiplex.conf");
  EXPECT_EQ(Host({"info", "OUT"}, "", dir_).answer, "UTF-8\t" + dir_ + "/config/multiplex.conf");
}

// The kind and message of each way a call can go wrong, as the calling thread
// asks for them after the call.
TEST_F(IntegrationTest, LastFailureOfTheCallingThread) {
  const std::string down = FreePortUrl();
  struct Case {
    std::string conf;
    std::string request;
    std::string want;  // kind, a tab, the message's beginning
  } cases[] = {
      {"/echo", "x", "0\t"},
      {"=" + down, "x", "1\tRequest failed: Post \"" + down + "/multiplex/transformSql\": "},
      {"/slow\nmulti.server.timeout=1", "x", "2\tRequest failed: Post "},
      {"/cut", "x", "3\tRead body failed: transfer closed"},
      {"/huge\nmulti.server.max.answer.bytes=1000", "x", "4\tAnswer refused: Post "},
      {"/status500", "x",
       "5\tUnexpected answer: Post \"" + server_.Url() +
           "/status500/multiplex/transformSql\": status 500, 30 bytes"},
      {"/emoji\nmulti.charset=1", "x",
       "7\tError converting UTF-8 to GBK: U+1F600 at byte 2 has no GBK form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    if (c.conf.starts_with("=")) {
      WriteConf("multi.server.url" + c.conf + "\n");
    } else {
      WriteServiceConf(c.conf + "\n");
    }
    const Run r = Host({"failure", "OUT"}, c.request);
    EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
    EXPECT_TRUE(r.answer.starts_with(c.want)) << r.answer;
  }
}

// Records go to the callback with their level instead of standard error; the
// first callback also gets those of the initialisation.
TEST_F(IntegrationTest, LogCallbackReceivesTheRecords) {
  WriteConf("multi.server.url=" + FreePortUrl() +
            "\nmulti.log.level=info\nmulti.server.timeout=2s\n");
  const Run r = Host({"callback", "OUT"}, "x");
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  std::istringstream lines(r.answer);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_GE(got.size(), 3u) << r.answer;
  EXPECT_TRUE(got.front().starts_with("0\tSvn版本号 [")) << got.front();
  EXPECT_TRUE(Contains(r.answer,
                       "2\tmulti.server.timeout \"2s\" is not a whole number of seconds: calls "
                       "have no time limit\tctx\n"))
      << r.answer;
  EXPECT_TRUE(got.back().starts_with("2\tRequest failed: Post ")) << got.back();
  EXPECT_TRUE(got.back().ends_with("\tctx")) << got.back();
  // The load-time records went to standard error as well; the call's did not.
  EXPECT_TRUE(Contains(r.proc.err, "Svn版本号")) << r.proc.err;
  EXPECT_FALSE(Contains(r.proc.err, "Request failed")) << r.proc.err;
}

TEST_F(IntegrationTest, Status500PageIsReturned) {
  WriteServiceConf("/status500");
  const Run r = Host({"call", "OUT"}, "x");
  // An error status still counts as an answer: the body is handed to the host and no failure is
  // logged at the default level.
  EXPECT_EQ(r.answer, "<html>server error page</html>");
  EXPECT_FALSE(Contains(r.proc.err, "failed"));
}

TEST_F(IntegrationTest, BodyCutShortGivesTheEmptyString) {
  WriteServiceConf("/cut");
  const Run r = Host({"call", "OUT"}, "x");
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  // The 7 bytes that did arrive of the promised 1000 are dropped, so a host never takes a
  // truncated body for an answer.
  EXPECT_EQ(r.answer, "");
  EXPECT_TRUE(Contains(r.proc.err, "Read body failed: transfer closed")) << r.proc.err;
}

TEST_F(IntegrationTest, AnswerWithNulIsSeenUpToIt) {
  WriteServiceConf("/nul");
  const Run r = Host({"call", "OUT"}, "x");
  // The service sends three bytes, "a", NUL and "b". The result is a plain C string without a
  // length, so the host cannot see past the NUL.
  EXPECT_EQ(r.answer, "a");
}

TEST_F(IntegrationTest, RedirectChains) {
  WriteServiceConf("/r/10");
  const Run ten = Host({"call", "OUT"}, "hop");
  // /r/10 needs ten redirects to reach /r/0, exactly the limit; /r/11 needs an eleventh and fails.
  // Status 307 keeps the method and the body, which is why "hop" still arrives after the last hop.
  EXPECT_EQ(ten.answer, "answer:hop");
  WriteServiceConf("/r/11");
  const Run eleven = Host({"call", "OUT"}, "hop");
  EXPECT_EQ(eleven.answer, "");
  EXPECT_TRUE(Contains(eleven.proc.err, "Request failed: Post \"")) << eleven.proc.err;
  EXPECT_TRUE(Contains(eleven.proc.err, "Maximum (10) redirects followed"));
}

TEST_F(IntegrationTest, SlowServiceIsAwaited) {
  WriteServiceConf("/slow");
  const Run r = Host({"call", "OUT"}, "x");
  // The configuration sets no time limit here, so the call waits out the 1.2 s of the route.
  EXPECT_EQ(r.answer, "late");
}

TEST_F(IntegrationTest, TimeLimitFromTheConfiguration) {
  // The service answers 1.2 s after the request arrived: a limit of 1 s ends
  // the call before (an answer would read "late"), however long the host
  // takes to start.
  WriteServiceConf("/slow", "multi.server.timeout=1\n");
  const Run r = Host({"call", "OUT"}, "x");
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  EXPECT_EQ(r.answer, "");
  EXPECT_TRUE(Contains(r.proc.err, "Request failed: Post \"" + server_.Url() +
                                       "/slow/multiplex/transformSql\": Operation timed out"))
      << r.proc.err;

  // A value that is not a whole number of seconds is refused at the error
  // level (the level the file gives by default), and means no limit.
  WriteServiceConf("/slow", "multi.server.timeout=2000ms\n");
  const Run unlimited = Host({"call", "OUT"}, "x");
  EXPECT_EQ(unlimited.answer, "late");
  EXPECT_TRUE(Contains(unlimited.proc.err, " error request.cc:")) << unlimited.proc.err;
  EXPECT_TRUE(Contains(unlimited.proc.err,
                       "multi.server.timeout \"2000ms\" is not a whole number of seconds: calls "
                       "have no time limit\n"))
      << unlimited.proc.err;
}

// An answer past the cap, announced (1 GiB) or chunked without end, ends
// the call with the empty answer and one line that says why, and the host's
// peak resident size stays far below what it was sent.
TEST_F(IntegrationTest, AnswerPastTheCapIsRefusedWithBoundedMemory) {
  WriteServiceConf("/echo");
  const Peak base = HostPeak(1);
  ASSERT_EQ(base.answer_bytes, 8u);  // "answer:q"
  constexpr size_t kCap = 4 << 20;
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kSlack = 5;
#else
  constexpr size_t kSlack = 3;
#endif
  for (const std::string route : {"/huge", "/endless"}) {
    SCOPED_TRACE(route);
    WriteConf("multi.server.url=http://u:pw@127.0.0.1:" + std::to_string(server_.port()) + route +
              "\nmulti.server.max.answer.bytes=" + std::to_string(kCap) + "\n");
    const Peak p = HostPeak(1);
    EXPECT_EQ(p.run.proc.exit_code, 0) << p.run.proc.err;
    EXPECT_EQ(p.answer_bytes, 0u);
    const std::string want =
        "Answer refused: Post \"http://***@127.0.0.1:" + std::to_string(server_.port()) + route +
        "/multiplex/transformSql\": the answer is longer than 4194304 bytes "
        "(multi.server.max.answer.bytes): the call returns the empty answer\n";
    EXPECT_TRUE(Contains(p.run.proc.err, " error request.cc:")) << p.run.proc.err;
    EXPECT_TRUE(p.run.proc.err.ends_with(want)) << p.run.proc.err;
    EXPECT_FALSE(Contains(p.run.proc.err, "pw@")) << p.run.proc.err;
    // The cap, the buffer's growth to it and libcurl's buffers (under
    // AddressSanitizer also the grown-out buffers in its quarantine): well
    // below 1 GiB, and below what an uncapped answer of 64 MiB would take.
    EXPECT_LT(p.peak_kib, base.peak_kib + kSlack * kCap / 1024) << "base " << base.peak_kib;
  }
}

TEST_F(IntegrationTest, NumericSettingsThatAreNotWholeNumbersKeepTheDefaults) {
  WriteServiceConf("/echo",
                   "multi.server.max.answer.bytes=64MiB\nmulti.server.idle.connections=-1\n");
  const Run r = Host({"call", "OUT"}, "x");
  EXPECT_EQ(r.answer, "answer:x");
  EXPECT_TRUE(Contains(r.proc.err, " error request.cc:")) << r.proc.err;
  EXPECT_TRUE(Contains(r.proc.err,
                       "multi.server.max.answer.bytes \"64MiB\" is not a whole number of bytes "
                       "above 0: answers are capped at 67108864 bytes (the default)\n"))
      << r.proc.err;
  EXPECT_TRUE(Contains(r.proc.err,
                       "multi.server.idle.connections \"-1\" is not a whole number of connections "
                       "up to 1024: 100 idle connections are kept (the default)\n"))
      << r.proc.err;
}

// Threads that call back to back each keep their connection when the pool
// keeps as many idle (never more connections than threads); with fewer, the
// threads beyond open new ones.
TEST_F(IntegrationTest, IdleConnectionsFromTheConfiguration) {
  WriteServiceConf("/echo", "multi.server.idle.connections=8\n");
  const Run kept = Host({"threads", "8", "200"});
  EXPECT_EQ(kept.proc.out, "ok\n") << kept.proc.err;
  EXPECT_LE(server_.Connections(), 8u);
  const size_t before = server_.Connections();
  WriteServiceConf("/echo", "multi.server.idle.connections=1\n");
  const Run churned = Host({"threads", "8", "200"});
  EXPECT_EQ(churned.proc.out, "ok\n") << churned.proc.err;
  EXPECT_GT(server_.Connections() - before, 8u);
}

// The answer is held once: in the buffer it is read into, which is handed to
// the host (with GBK converted where it lies).
TEST_F(IntegrationTest, LargeAnswerIsHeldOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer keeps freed memory resident in its quarantine";
#endif
  constexpr size_t kRequest = 24 << 20;
  for (const bool gbk : {false, true}) {
    SCOPED_TRACE(gbk ? "GBK" : "UTF-8");
    WriteServiceConf("/echo", gbk ? "multi.charset=1\n" : "");
    const Peak base = HostPeak(1);
    const Peak p = HostPeak(kRequest);
    EXPECT_EQ(p.answer_bytes, 7 + kRequest) << p.run.proc.err;
    // The host's request (and with GBK its UTF-8 form) and the answer once,
    // with room for half a copy more: a second copy of the answer would add
    // a whole one.
    const size_t copies = gbk ? 2 : 1;
    EXPECT_LT(p.peak_kib, base.peak_kib + (copies * kRequest + kRequest * 3 / 2) / 1024)
        << "base " << base.peak_kib;
  }
}

TEST_F(IntegrationTest, ErrorStatusIsLoggedAsAWarning) {
  // A server URL ending in "/" reaches no route of the service: 404.
  WriteServiceConf("/echo/", "multi.log.level=warn\n");
  const Run r = Host({"call", "OUT"}, "x");
  // An empty body is the empty string, not NULL (the host exits 3 on NULL).
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  EXPECT_EQ(r.answer, "");
  EXPECT_TRUE(Contains(r.proc.err, "Unexpected answer: Post \"" + server_.Url() +
                                       "/echo//multiplex/transformSql\": status 404, 0 bytes"))
      << r.proc.err;
  // At the default level the warning is behind the gate.
  WriteServiceConf("/echo/");
  EXPECT_FALSE(Contains(Host({"call", "OUT"}, "x").proc.err, "Unexpected answer"));
}

TEST_F(IntegrationTest, SequentialCallsKeepOneConnection) {
  WriteServiceConf("/echo");
  const Run r = Host({"seq", "200"});
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  // The host makes its 200 calls in one process, and the server counts accepted connections, not
  // requests: a count of 1 means the connection was reused from call to call.
  EXPECT_EQ(server_.Connections(), 1u);
}

TEST_F(IntegrationTest, RepeatedOpenAndCloseOfTheLibrary) {
  WriteServiceConf("/echo");
  const Run r = Host({"reload", "5"});
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  EXPECT_EQ(r.proc.out, "ok\n");
  // Loaded once: the banner is logged once.
  std::istringstream lines(r.proc.err);
  int banners = 0;
  for (std::string line; std::getline(lines, line);)
    banners += Contains(line, "Svn版本号 [105178]");
  // dlclose leaves the library in memory, since it is linked with NODELETE, so the four later
  // rounds find it already initialised. A second banner would mean that the load-time code ran
  // again.
  EXPECT_EQ(banners, 1);
}

TEST_F(IntegrationTest, ServerUrlIsConcatenatedAsWritten) {
  WriteServiceConf("/echo/");
  Host({"call", "OUT"}, "x");
  const auto targets = Targets();
  // back() on an empty vector is undefined, so the test must end here if no request arrived. The
  // targets are recorded before routing, so a path without a route is listed too.
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets.back(), "/echo//multiplex/transformSql");
}

TEST_F(IntegrationTest, LoadLogFormatAndMessages) {
  WriteServiceConf("/echo");
  const Run r = Host({"call", "OUT"}, "x");
  const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
  const std::string conf = dir_ + "/multiplex.conf";
  const std::vector<std::string> want = {
      time + R"( info conf\.cc:\d+ Svn版本号 \[105178\])",
      time + R"( info conf\.cc:\d+ 迭代版本号 \[25\.4\.0\.5\])",
      time +
          R"( info conf\.cc:\d+ ---------- 初始化配置文件 \[multiplex\.conf\] 信息开始 ----------)",
      time + R"( info conf\.cc:\d+ 配置文件目录：mirzel_conf_dir =)" + dir_,
      time + R"( info conf\.cc:\d+ 当前工作目录:.*)",
      time + R"( info conf\.cc:\d+ 用户初始化配置文件信息为: \[)" + conf + R"(\]\.)",
      time +
          R"( info conf\.cc:\d+ 开始设置初始化信息，参数信息:\[\{"mirzelMultiServerUrl":"http://127\.0\.0\.1:\d+/echo"\}\])",
      time + R"( info parameter\.cc:\d+ mirzel配置信息初始化完毕\.)",
  };
  std::istringstream lines(r.proc.err);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  // Stops the test on a different count, which keeps got[i] in range below. It also means that a
  // successful call adds no line of its own at the default level; the lines must come in this
  // order.
  ASSERT_EQ(got.size(), want.size()) << r.proc.err;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(RE2::FullMatch(got[i], want[i])) << got[i];
  }
}

TEST_F(IntegrationTest, DebugLevelLogsRequestAndAnswer) {
  WriteServiceConf("/echo", "multi.log.level=DEBUG\n");
  const Run r = Host({"call", "OUT"}, "SELECT 2");
  EXPECT_TRUE(Contains(r.proc.err, " debug request.cc:")) << r.proc.err;
  // The newline in the searched text pins the end of the message, so a longer request would not
  // match.
  EXPECT_TRUE(Contains(r.proc.err, "接收的请求:SELECT 2\n"));
  EXPECT_TRUE(Contains(r.proc.err, "返回的应答:answer:SELECT 2\n"));

  WriteConf("multi.server.url=" + FreePortUrl() + "\nmulti.log.level=debug\nmulti.charset=1\n");
  // These two bytes are 中 in GBK. The log must show the UTF-8 form even though the exchange itself
  // fails.
  const Run failed = Host({"call", "OUT"}, "\xD6\xD0");
  // Logged after the conversion to UTF-8; empty answer when the exchange fails.
  EXPECT_TRUE(Contains(failed.proc.err, "接收的请求:中\n")) << failed.proc.err;
  EXPECT_TRUE(Contains(failed.proc.err, "返回的应答:\n"));
}

TEST_F(IntegrationTest, DefaultConfigurationDirectoryIsTheWorkingDirectorysConfig) {
  WriteConf("multi.server.url=" + server_.Url() + "/echo\n", "config");
  // Passing a working directory makes Host leave mirzel_conf_dir out of the environment, so the
  // library has to find config/multiplex.conf below dir_ by itself.
  const Run r = Host({"call", "OUT"}, "from cwd", dir_);
  EXPECT_EQ(r.answer, "answer:from cwd");
  EXPECT_TRUE(
      Contains(r.proc.err, "用户初始化配置文件信息为: [" + dir_ + "/config/multiplex.conf]."));
}

TEST_F(IntegrationTest, BadConfigurationsKeepTheDefaults) {
  struct Case {
    std::string content;  // empty: no file
    std::string message;
  } cases[] = {
      {"", "初始化配置文件 [" + dir_ + "/multiplex.conf] 打开失败, 使用默认配置信息."},
      {"multi.server.url=" + server_.Url() + "/echo\nno equals sign\n",
       "配置文件格式错误: no equals sign"},
      {"multi.server.url=" + server_.Url() + "/echo\n#" + std::string(70000, 'x') + "\n",
       "扫描配置文件出错,错误信息:line too long"},
      {"# nothing\n", "配置文件 [" + dir_ + "/multiplex.conf] 内容为空, 使用默认配置项."},
  };
  for (const auto& c : cases) {
    // Clears the file of the previous case; the case with empty content depends on there being
    // none. Removing a file that does not exist is no error.
    std::filesystem::remove(dir_ + "/multiplex.conf");
    if (!c.content.empty()) WriteConf(c.content);
    const Run r = Host({"call", "OUT"}, "x");
    EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
    EXPECT_EQ(r.answer, "");
    EXPECT_TRUE(Contains(r.proc.err, c.message)) << r.proc.err;
    // No server URL: the bare path is refused.
    EXPECT_TRUE(Contains(r.proc.err, "Request failed: Post \"/multiplex/transformSql\""))
        << r.proc.err;
  }
  // Two of the cases hold a valid server URL ahead of the bad line. No connection at all shows
  // that one bad line discards the whole file, including settings already read.
  EXPECT_EQ(server_.Connections(), 0u);
}

TEST_F(IntegrationTest, UntrustedCertificateGivesTheEmptyString) {
  TestServer tls(8, TestDataPath("cert.pem"), TestDataPath("key.pem"));
  tls.server().Post("/multiplex/transformSql", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("should not be seen", "application/json");
  });
  tls.Start();
  WriteConf("multi.server.url=" + tls.Url() + "\n");
  const Run r = Host({"call", "OUT"}, "x");
  // The route would answer if the library accepted the certificate, so an empty answer together
  // with the log line shows that the TLS check refused the connection.
  EXPECT_EQ(r.answer, "");
  EXPECT_TRUE(Contains(r.proc.err, "SSL certificate problem")) << r.proc.err;
}

TEST_F(IntegrationTest, ExitWhileAThreadIsInsideACall) {
  WriteServiceConf("/slow");
  const Run r = Host({"exit-in-call"});
  // The host exits 300 ms into a call that takes 1.2 s. Code 4 would mean that the call ended
  // first, and -1 that the host crashed or hung while exiting.
  EXPECT_EQ(r.proc.exit_code, 0) << r.proc.err;
  EXPECT_EQ(r.proc.out, "exiting\n");
}

TEST_F(IntegrationTest, CHostLinkedAgainstTheLibrary) {
  WriteServiceConf("/echo");
  ProcessOptions o;
  o.argv = {FENNIC_C_HOST, "from C"};
  o.env = CleanEnvironment();
  o.env.push_back("mirzel_conf_dir=" + dir_);
  // Called directly because Host() runs fennic_test_host, whereas this program is linked against
  // the library and prints its answer to stdout.
  const ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "answer:from C");
  // Without an argument the C host passes NULL, which must behave like an empty request.
  o.argv = {FENNIC_C_HOST};
  const ProcessResult null_request = RunProcess(o);
  EXPECT_EQ(null_request.out, "answer:");
}

// The exports are those the package's symbols file lists, no more.
TEST(LibraryFileTest, ExportsOnlyItsFunctionsAndCannotBeUnloaded) {
  ProcessOptions nm;
  nm.argv = {"/usr/bin/nm", "-D", "--defined-only", FENNIC_LIB};
  nm.env = CleanEnvironment();
  const ProcessResult symbols = RunProcess(nm);
  ASSERT_EQ(symbols.exit_code, 0) << symbols.err;
  std::istringstream lines(symbols.out);
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(line.rfind(' ') + 1));
  std::ifstream file(FENNIC_SYMBOLS_FILE);
  std::vector<std::string> listed;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(' ')) listed.push_back(line.substr(1, line.find('@') - 1));
  }
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{"FennicCharset", "FennicConfPath", "FennicLastFailure",
                                      "FennicSetLogCallback", "TransformMultiSQL"}));
  EXPECT_EQ(names, listed) << symbols.out;

  ProcessOptions readelf;
  readelf.argv = {"/usr/bin/readelf", "-d", FENNIC_LIB};
  readelf.env = CleanEnvironment();
  const ProcessResult dynamic = RunProcess(readelf);
  ASSERT_EQ(dynamic.exit_code, 0);
  EXPECT_TRUE(Contains(dynamic.out, "Library soname: [libfennic.so.1]")) << dynamic.out;
  EXPECT_TRUE(RE2::PartialMatch(dynamic.out, R"(FLAGS_1.*NODELETE)")) << dynamic.out;
}

class ToolTest : public HostTest {};

TEST_F(ToolTest, TransformToolSendsStdinAndPrintsTheAnswer) {
  WriteServiceConf("/echo");
  ProcessOptions o;
  // Without --lib the tool finds ../lib/libfennic.so beside its own directory.
  o.argv = {FENNIC_TRANSFORM_TOOL};
  o.env = CleanEnvironment();
  o.env.push_back("mirzel_conf_dir=" + dir_);
  o.input = "{\"sql\":\"select 1\"}";
  const ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "answer:{\"sql\":\"select 1\"}");

  WriteConf("multi.server.url=" + FreePortUrl() + "\n");
  // Only argv changes for the runs below; environment and input stay as set above. The tool exits
  // 1 when it gets no answer and 2 when the library cannot be loaded.
  o.argv = {FENNIC_TRANSFORM_TOOL, "--lib", FENNIC_LIB};
  const ProcessResult down = RunProcess(o);
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(Contains(down.err, "Request failed:")) << down.err;

  o.argv = {FENNIC_TRANSFORM_TOOL, "--lib", dir_ + "/no-such-lib.so"};
  EXPECT_EQ(RunProcess(o).exit_code, 2);
}

TEST_F(ToolTest, ExampleServiceAnswersTheTransformTool) {
  ProcessOptions svc;
  svc.argv = {FENNIC_EXAMPLE_SERVICE, "--port", "0"};
  svc.env = CleanEnvironment();
  // Should an assertion below end the test early, the destructor kills and reaps the service.
  ChildProcess service(svc);
  ASSERT_TRUE(service.started());
  const std::string ready = service.ReadLine(milliseconds(20000));
  std::string port;
  // Port 0 lets the system choose a free port, so the real number is known only from this line. It
  // also marks the moment when the service can be called.
  ASSERT_TRUE(RE2::FullMatch(ready, R"(listening on 127\.0\.0\.1:(\d+))", &port)) << ready;

  WriteConf("multi.server.url=http://127.0.0.1:" + port + "\n");
  ProcessOptions o;
  o.argv = {FENNIC_TRANSFORM_TOOL, "--lib", FENNIC_LIB};
  o.env = CleanEnvironment();
  o.env.push_back("mirzel_conf_dir=" + dir_);
  o.input = "select \"1\"\n";
  const ProcessResult r = RunProcess(o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The 11 bytes are "select" (6), a space, the quoted 1 (3) and the newline; the quotes and the
  // newline come back escaped as JSON.
  EXPECT_EQ(r.out, R"({"service":"fennic-example-service","bytes":11,"request":"select \"1\"\n"})");

  service.Signal(SIGTERM);
  // Code 0 requires the service to handle SIGTERM and end normally; dying from the signal would
  // give -1.
  EXPECT_EQ(service.Wait(milliseconds(20000)), 0);
}

}  // namespace
}  // namespace fennic::test
