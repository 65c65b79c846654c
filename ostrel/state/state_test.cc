// SPDX-License-Identifier: Apache-2.0
// The state directory's files, in memory: the record read back as written,
// the history log bounded, and the directory's modes and trust.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "common/testing/memory_file_system.h"
#include "common/util/file.h"
#include "ostrel/state/history.h"
#include "ostrel/state/record.h"
#include "ostrel/state/state_dir.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::state {
namespace {

namespace cu = common::util;

// Each test runs on its own in-memory file system with the state directory at /var/state, so the
// real one is not touched. `memory` is declared before `use`, which points to it, and is therefore
// destroyed after it.
class StateTest : public ::testing::Test {
 protected:
  common::test::MemoryFileSystem memory;
  common::test::ScopedFileSystem use{&memory};
  test::ScopedEnv dir{"OSTREL_STATE_DIR", "/var/state"};
};

TEST_F(StateTest, ARecordReadsBackAsWrittenWhateverItsText) {
  // The values sit where a round trip tends to break: quotes, a newline, a tab and a backslash
  // that need escaping, non-ASCII text, an empty file, and a CRC and a gid too large for a signed
  // 32-bit integer.
  const InstalledRecord record{.service = "订单 \"orders\"\n\t\\",
                               .user_dir = "svc/./orders/",
                               .user_dir_abs = "/srv/svc/orders",
                               .release = "V202403-02-000",
                               .package_dir = "/srv/pkg",
                               .time = IsoTime(1798761600),
                               .files = {{"/srv/svc/orders/lib/a.so", 11, 0xCBF43926u, 0755, 0, 0},
                                         {"/srv/svc/orders/jars/\xe4\xb8\xad.jar", 0, 0xFFFFFFFFu,
                                          0640, 1000, 4294967294u}}};
  ASSERT_TRUE(WriteRecord(record));
  auto paths = RecordPaths();
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 1u);
  auto key = ServiceKey("/srv/svc/orders");
  ASSERT_TRUE(key);
  // The key computed from the absolute path must match the name WriteRecord chose, which shows
  // that the record is filed under user_dir_abs and not under user_dir as given.
  EXPECT_EQ((*paths)[0], "/var/state/installed/" + *key + ".json");
  auto back = ReadRecord((*paths)[0]);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, record);
  EXPECT_EQ(record.time, "2027-01-01T00:00:00Z");

  // Made 0755 and 0644 whatever the mask, and no temporary left.
  memory.Umask(077);
  // The second write replaces the record under the same name, so the listing below still has one
  // entry. Under umask 077 a file created as 0644 would end up 0600 without the explicit chmod in
  // PublishStateFile.
  ASSERT_TRUE(WriteRecord(record));
  for (const char* d : {"/var/state", "/var/state/installed"}) {
    auto st = cu::Stat(d);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->st_mode & 07777, 0755u) << d;
  }
  auto names = cu::ListDir("/var/state/installed");
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(cu::Stat((*paths)[0])->st_mode & 07777, 0644u);
}

TEST_F(StateTest, ARecordOfAnotherLayoutOrMalformedIsRefused) {
  // Each input reaches a different refusal. The first also lacks the other fields, yet must be
  // refused for its version; the second lacks several, and the message names the first one read
  // after service.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"format_version\":2}", "格式版本 2 不受支持"},
      {"{\"format_version\":1,\"service\":\"a\"}", "缺少或错误的字段 user_dir"},
      {"[1]", "不是一个 JSON 对象"},
      {"{\"format_version\":1,", "无法解析"},
  };
  ASSERT_TRUE(cu::MkdirAll("/var/state/installed"));
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto f =
        cu::TempFile::Create("/var/state/installed", "r", 0644, cu::TempFile::OnFailure::kRemove);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(text));
    // Every round renames its file onto the same name, so ReadRecord sees only the current case.
    ASSERT_TRUE(f->Rename("/var/state/installed/x.json"));
    auto r = ReadRecord("/var/state/installed/x.json");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(message), std::string::npos) << r.error().message();
  }
}

TEST_F(StateTest, TheHistoryKeepsTheLastRunsInOrder) {
  // What a run killed while it wrote the log left.
  ASSERT_TRUE(cu::MkdirAll("/var/state"));
  {
    // The prefix matches the one CreateStateFile uses, and kKeep leaves the file behind after
    // Drop, as a killed run would. The first AppendHistory has to clear it away.
    auto left = cu::TempFile::Create("/var/state", ".tmp-", 0644, cu::TempFile::OnFailure::kKeep);
    ASSERT_TRUE(left);
    ASSERT_TRUE(left->Write("{\"half"));
    left->Drop();
  }
  std::string path;
  // With 1003 runs, each of the last three appends drops one line: V0, V1 and V2 go, V3 becomes
  // the oldest and V1002 the newest, with exit status 1002 % 2 = 0.
  const size_t runs = kHistoryRuns + 3;
  for (size_t i = 0; i < runs; ++i) {
    // Three different outcomes in one run check that each word is mapped back to its own
    // enumerator and that the services keep their order.
    const RunRecord run{IsoTime(static_cast<time_t>(i)),
                        "V" + std::to_string(i),
                        "/pkg",
                        {{"orders", "/svc/orders", Outcome::kInstalled},
                         {"billing", "/svc/billing", Outcome::kAsBefore},
                         {"stock", "/svc/stock", Outcome::kNotAttempted}},
                        static_cast<int>(i % 2)};
    ASSERT_TRUE(AppendHistory(run, &path));
  }
  EXPECT_EQ(path, "/var/state/history.log");
  auto names = cu::ListDir("/var/state");
  ASSERT_TRUE(names);
  // Counts the leftover of the killed run as well as the temporaries of the 1003 appends.
  EXPECT_EQ(names->size(), 1u) << "the log and nothing else";
  std::vector<RunRecord> seen;
  ASSERT_TRUE(ForEachRun([&](const RunRecord& run, std::string_view line) -> Status {
    // Serializing the parsed run again must give the same bytes, so parsing loses nothing that the
    // log holds.
    EXPECT_EQ(line, HistoryLine(run));
    seen.push_back(run);
    return {};
  }));
  ASSERT_EQ(seen.size(), kHistoryRuns);
  EXPECT_EQ(seen.front().release, "V3");
  EXPECT_EQ(seen.back().release, "V" + std::to_string(runs - 1));
  EXPECT_EQ(seen.back().exit_status, static_cast<int>((runs - 1) % 2));
  ASSERT_EQ(seen.back().services.size(), 3u);
  EXPECT_EQ(seen.back().services[1].service, "billing");
  EXPECT_EQ(seen.back().services[1].outcome, Outcome::kAsBefore);
  EXPECT_EQ(seen.back().services[2].outcome, Outcome::kNotAttempted);
}

TEST_F(StateTest, AStateDirectoryOthersCanChangeOrThatIsAFileIsRefused) {
  ASSERT_TRUE(cu::MkdirAll("/var/state", 0755));
  {
    auto d = cu::OpenRead("/var/state");
    ASSERT_TRUE(d);
    // An existing directory is refused as it stands, not repaired: StateSubdir sets the mode only
    // of directories it makes.
    ASSERT_TRUE(d->Chmod(0777));
  }
  auto made = StateSubdir("installed");
  ASSERT_FALSE(made);
  // The message names /var/state although "installed" was asked for, because the parent is checked
  // first.
  EXPECT_NE(made.error().message().find("状态目录 /var/state 不安全(所有用户可写)"),
            std::string::npos)
      << made.error().message();

  // Overrides the fixture's setting for the rest of this test, which turns to a state path that is
  // a regular file.
  test::ScopedEnv file{"OSTREL_STATE_DIR", "/var/file"};
  auto f = cu::TempFile::Create("/var", "f", 0644, cu::TempFile::OnFailure::kRemove);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Rename("/var/file"));
  made = StateSubdir("installed");
  ASSERT_FALSE(made);
  // The path exists, so nothing is created, and the type test fails before permissions are looked
  // at.
  EXPECT_EQ(made.error().message(), "/var/file 不是一个目录");
}

}  // namespace
}  // namespace ostrel::state
