// SPDX-License-Identifier: Apache-2.0
#include "common/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/config/config.h"
#include "common/testing/log_capture.h"

namespace common::log {
namespace {

using test::LogCapture;

// Exercises the gate, the facade and the default installation through the process-wide slots.
// Tests that hold a LogCapture get in-memory objects in the slots until scope end; tests that need
// empty slots or their own node swap the pointers by hand and put the old ones back. The slots are
// shared by the whole process, so objects left installed would affect the tests run afterwards.
struct Gate {
  bool debug, info, warn, error;
  bool operator==(const Gate&) const = default;
};

Gate ReadGate() { return {IsDebugEnabled(), IsInfoEnabled(), IsWarnEnabled(), IsErrorEnabled()}; }

TEST(LogGateTest, AnswersByLevel) {
  LogCapture capture(kInfoLevel);
  struct Case {
    int32_t level;
    Gate want;
  } cases[] = {
      {kDebugLevel, {true, true, true, true}},  {kInfoLevel, {false, true, true, true}},
      {kWarnLevel, {false, false, true, true}}, {kErrorLevel, {false, false, false, true}},
      {3, {false, false, false, false}},        {-5, {true, true, true, true}},
  };
  for (const auto& c : cases) {
    // Changes the level through the installed properties, so one capture serves all cases. Level 3
    // lies above error and closes every gate; -5 lies below debug and opens every gate.
    SetLevel(c.level);
    EXPECT_EQ(ReadGate(), c.want) << "level " << c.level;
  }
}

TEST(LogGateTest, DisabledChainClosesEveryGateWhateverTheLevel) {
  LogCapture capture(kDebugLevel, /*enabled=*/false);
  EXPECT_EQ(ReadGate(), (Gate{false, false, false, false}));
}

// The session node holds 0 and its parent 1, and the gate opens: a 0 leaves the answer to the
// parent. With the root at 0 as well it closes, even for error.
TEST(LogGateTest, FollowsTheConfigurationChain) {
  LogCapture capture(kDebugLevel, /*enabled=*/false);
  config::Config root;
  root.logEnable = 1;
  config::Config session;
  session.level = "session";
  session.parent = &root;
  session.logEnable = 0;
  const config::Config* saved = config::GlobalConfig.exchange(&session);
  EXPECT_TRUE(IsDebugEnabled());
  root.logEnable = 0;
  EXPECT_FALSE(IsErrorEnabled());
  // Put back before session and root go out of scope, since the slot holds a bare pointer to a
  // local object.
  config::GlobalConfig.store(saved);
}

TEST(LogGateTest, NothingInstalledMeansClosedAndSilent) {
  const config::Config* c = config::GlobalConfig.exchange(nullptr);
  const Logger* l = globalLogger.exchange(nullptr);
  const LoggerProperties* p = globalProperties.exchange(nullptr);
  EXPECT_EQ(ReadGate(), (Gate{false, false, false, false}));
  // Neither the level operations nor a level change may fail in this state.
  Debug("d");
  Info("i");
  Warn("w");
  Error("e");
  SetLevel(kDebugLevel);
  // A configuration node alone is not enough: the level is unknown.
  config::Config root;
  root.logEnable = 1;
  config::GlobalConfig.store(&root);
  // The node now says that logging is on, so the gates stay closed only because the properties are
  // null.
  EXPECT_EQ(ReadGate(), (Gate{false, false, false, false}));
  config::GlobalConfig.store(c);
  globalLogger.store(l);
  globalProperties.store(p);
}

TEST(LogFacadeTest, RecordsNameTheCallerAndPassTheLevel) {
  LogCapture capture(kDebugLevel);
  // Debug stands on the very next line and the other three follow one per line, so record i is
  // expected at line + i. A blank line or comment between them would break the match.
  const int line = __LINE__ + 1;
  Debug("d");
  Info("i");
  Warn("w");
  Error("e");
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 4u);
  const int32_t levels[] = {kDebugLevel, kInfoLevel, kWarnLevel, kErrorLevel};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].level, levels[i]);
    EXPECT_EQ(records[i].file, "log_test.cc");
    EXPECT_EQ(records[i].line, line + static_cast<int>(i));
  }
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"d", "i", "w", "e"}));
}

TEST(LogFacadeTest, TheLoggersOwnFilterDropsLowerRecords) {
  // The level operations do not consult the gate, but the logger filters by
  // the same adjustable level.
  LogCapture capture(kWarnLevel);
  Debug("dropped");
  Info("dropped");
  Warn("kept");
  Error("kept too");
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"kept", "kept too"}));
}

// A message with fields or line breaks is rebuilt before it is written: each field follows as a
// space and key=value, and breaks in the message or in a value become two-character escapes.
TEST(LogFacadeTest, FieldsAndLineBreaksStayOnOneLine) {
  LogCapture capture(kDebugLevel);
  Info("two\nlines\r", {{"k", "v"}, {"n", "a\nb"}});
  EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"two\\nlines\\r k=v n=a\\nb"}));
}

// Redirects standard error into a file while in scope.
class StderrToFile {
 public:
  // Swaps descriptor 2 itself, so output written through the C stream lands in the file. Flushing
  // first keeps text already buffered out of it.
  StderrToFile() {
    std::fflush(stderr);
    char tmpl[] = "/tmp/log_test_XXXXXX";
    // mkstemp fills in the X's in place, so path_ is taken after the call.
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrToFile() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  void Restore() {
    // saved_ doubles as the flag for a redirection still in force, which lets Text and the
    // destructor both call this.
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(InstallDefaultsTest, FillsEmptySlotsWithAStderrLoggerAtInfo) {
  const config::Config* c = config::GlobalConfig.exchange(nullptr);
  const Logger* l = globalLogger.exchange(nullptr);
  const LoggerProperties* p = globalProperties.exchange(nullptr);

  StderrToFile err;
  InstallDefaults();
  const config::Config* root = config::GlobalConfig.load();
  const Logger* logger = globalLogger.load();
  const LoggerProperties* props = globalProperties.load();
  ASSERT_NE(root, nullptr);
  ASSERT_NE(logger, nullptr);
  ASSERT_NE(props, nullptr);
  EXPECT_TRUE(root->LogEnable());
  // The pointers must match, not just the values: one SetLevel then moves both the gate and the
  // logger's filter.
  EXPECT_EQ(props->Level, logger->level);
  EXPECT_EQ(props->Level->load(), kInfoLevel);
  EXPECT_EQ(ReadGate(), (Gate{false, true, true, true}));

  // A second call keeps what is installed.
  InstallDefaults();
  EXPECT_EQ(config::GlobalConfig.load(), root);
  EXPECT_EQ(globalLogger.load(), logger);
  EXPECT_EQ(globalProperties.load(), props);

  const int line = __LINE__ + 1;
  Info("ready 就绪");
  Debug("not written");
  SetLevel(kDebugLevel);
  Debug("now written");
  const std::string text = err.Text();
  const RE2 record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} info log_test\.cc:(\d+) ready 就绪\n)"
                   R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} debug log_test\.cc:\d+ now written\n)");
  int logged_line = 0;
  ASSERT_TRUE(RE2::FullMatch(text, record, &logged_line)) << text;
  EXPECT_EQ(logged_line, line);

  // The slots are put back before the objects they pointed at are deleted. Level is shared by
  // logger and props, so it is deleted once.
  config::GlobalConfig.store(c);
  globalLogger.store(l);
  globalProperties.store(p);
  delete root;
  delete props->Level;
  delete logger;
  delete props;
}

TEST(InstallDefaultsTest, KeepsWhatTheHostInstalled) {
  LogCapture capture(kErrorLevel, /*enabled=*/false);
  const config::Config* root = config::GlobalConfig.load();
  const Logger* logger = globalLogger.load();
  const LoggerProperties* props = globalProperties.load();
  InstallDefaults();
  EXPECT_EQ(config::GlobalConfig.load(), root);
  EXPECT_EQ(globalLogger.load(), logger);
  EXPECT_EQ(globalProperties.load(), props);
  EXPECT_EQ(capture.level(), kErrorLevel);
}

}  // namespace
}  // namespace common::log
