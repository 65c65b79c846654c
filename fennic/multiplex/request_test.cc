// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/request.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/testing/log_capture.h"
#include "fennic/multiplex/parameter.h"
#include "fennic/testing/transform_routes.h"

namespace fennic::multiplex {
namespace {

// Sends requests through the transform code to a local HTTP server and checks the answer, the body
// the service received, standard output and the log. The path before /multiplex/transformSql picks
// the server's behaviour, such as echoing the body, answering with status 500 or cutting the
// transfer. The handlers record what they see in a structure shared with the tests, which is read
// and cleared under its lock. Most tests build a client for each call; the last one goes through
// the process-wide client and therefore has to set the shared record first.
class TransformRequestTest : public testing::Test {
 protected:
  void SetUp() override {
    test::AddTransformRoutes(server_, &seen_);
    // The four bytes after "ok" are U+1F600 in UTF-8, which GBK cannot express, so a GBK host gets
    // "ok" and loses "tail" as well.
    server_.server().Post("/emoji/multiplex/transformSql",
                          [](const httplib::Request&, httplib::Response& res) {
                            res.set_content("ok\xF0\x9F\x98\x80tail", "application/json");
                          });
    server_.Start();
  }

  HttpSettings Settings(const std::string& base) {
    HttpSettings s;
    s.url = server_.Url() + base + "/multiplex/transformSql";
    return s;
  }

  struct Outcome {
    std::string answer;
    std::string out;  // standard output written during the call
  };
  Outcome Transform(const std::string& base, std::string_view request, bool gbk) {
    // A fresh client for each call lets the base path vary; the process-wide client keeps the URL
    // it was built with.
    HttpClient client(Settings(base));
    // Redirects the file descriptor itself, so the direct write that reports a conversion failure
    // is caught too.
    testing::internal::CaptureStdout();
    Outcome o;
    // Copied at once, because the buffer behind the view is a temporary that ends with this
    // statement.
    o.answer = std::string(TransformRequest(client, request, gbk).view());
    o.out = testing::internal::GetCapturedStdout();
    return o;
  }

  std::string SeenBody() {
    std::lock_guard lock(seen_.mu);
    return seen_.body;
  }

  test::SeenRequest seen_;
  // Last, so it stops before `seen_`, which its handlers use, is destroyed.
  test::TestServer server_;
};

TEST_F(TransformRequestTest, Conversions) {
  // In the "invalid gbk" case 0x81 cannot pair with 0x30, so it becomes U+FFFD and the "0"
  // survives; 0xFF becomes U+FFFD too. On the way back "answer:" takes bytes 0 to 6 and "a" byte
  // 7, so conversion stops at byte 8 and the host gets "answer:a".
  struct Case {
    const char* name;
    std::string base;
    std::string request;
    bool gbk;
    std::string seen;    // the body the service received
    std::string answer;  // what the host gets
    std::string out;
  } cases[] = {
      {"gbk both ways", "/echo", "SELECT '\xD6\xD0\xCE\xC4' \x80", true, "SELECT '中文' €",
       "answer:SELECT '\xD6\xD0\xCE\xC4' \x80", ""},
      // The replacement character has no GBK form: the answer stops before it.
      {"invalid gbk", "/echo",
       "a\x81\x30"
       "b\xFF",
       true,
       "a\xEF\xBF\xBD"
       "0b\xEF\xBF\xBD",
       "answer:a", "Error converting UTF-8 to GBK: U+FFFD at byte 8 has no GBK form\n"},
      {"answer outside gbk", "/emoji", "x", true, "", "ok",
       "Error converting UTF-8 to GBK: U+1F600 at byte 2 has no GBK form\n"},
      {"utf-8 host: bytes unchanged", "/echo", "\xD6\xD0", false, "\xD6\xD0", "answer:\xD6\xD0",
       ""},
      {"utf-8 host: answer unchanged", "/emoji", "x", false, "", "ok\xF0\x9F\x98\x80tail", ""},
      {"status is not examined", "/status500", "x", true, "", "<html>server error page</html>", ""},
      {"failed exchange", "/cut", "x", true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(seen_.mu);
      // Routes such as /emoji do not record the body, so without this the text of an earlier case
      // would still be there.
      seen_.body.clear();
    }
    const Outcome o = Transform(c.base, c.request, c.gbk);
    EXPECT_EQ(SeenBody(), c.seen);
    EXPECT_EQ(o.answer, c.answer);
    EXPECT_EQ(o.out, c.out);
  }
}

TEST_F(TransformRequestTest, DebugLinesHoldTheUtf8TextsAndTheEmptyAnswerOfAFailure) {
  common::test::LogCapture capture(common::log::kDebugLevel);
  Transform("/echo", "\xD6\xD0", true);
  Transform("/cut", "\xD6\xD0", true);
  const auto records = capture.Records();
  // The echo call gives two records, request and answer. The cut call gives three, as the error
  // line falls between its request and its empty answer, at index 3.
  ASSERT_EQ(records.size(), 5u);
  const std::string want[] = {"接收的请求:中", "返回的应答:answer:中", "接收的请求:中", "",
                              "返回的应答:"};
  for (size_t i = 0; i < records.size(); ++i) {
    if (i == 3) {
      EXPECT_EQ(records[i].level, common::log::kErrorLevel);
      EXPECT_TRUE(records[i].message.starts_with("Read body failed: ")) << records[i].message;
      continue;
    }
    EXPECT_EQ(records[i].level, common::log::kDebugLevel);
    // The request is logged after its conversion to UTF-8 and the answer before its conversion to
    // GBK, so both lines show 中 rather than the bytes D6 D0.
    EXPECT_EQ(records[i].message, want[i]);
    EXPECT_EQ(records[i].file, "request.cc");
  }
}

TEST_F(TransformRequestTest, ErrorStatusOrEmptyAnswerIsLoggedAsAWarning) {
  // A handler that sets nothing produces status 200 with an empty body, which is enough for a
  // warning despite the good status.
  server_.server().Post("/empty/multiplex/transformSql",
                        [](const httplib::Request&, httplib::Response&) {});
  struct Case {
    std::string base;
    std::string answer;
    std::string warning;  // empty: none
  } cases[] = {
      {"/echo", "answer:x", ""},
      {"/status500", "<html>server error page</html>", "status 500, 30 bytes"},
      {"/empty", "", "status 200, 0 bytes"},
      // A path the service does not know, as a server URL ending in "/" gives.
      {"/echo/", "", "status 404, 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // Created anew for each case, so the count below covers the records of one call only.
    common::test::LogCapture capture(common::log::kWarnLevel);
    EXPECT_EQ(Transform(c.base, "x", false).answer, c.answer);
    const auto records = capture.Records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, common::log::kWarnLevel);
    EXPECT_EQ(records[0].message,
              "Unexpected answer: Post \"" + Settings(c.base).url + "\": " + c.warning);
  }
  // Behind the gate: nothing at the error level.
  common::test::LogCapture capture(common::log::kErrorLevel);
  // This call would log a warning, as the /status500 case above shows, but the error level closes
  // the warn gate.
  Transform("/status500", "x", false);
  EXPECT_TRUE(capture.Records().empty());
}

TEST_F(TransformRequestTest, RequestHttpTransformSqlLogsFailures) {
  // The process-wide client is built once, from the record as it is then.
  privateGlobalStaticParameter().MirzelMultiServerUrl = server_.Url() + "/cut";
  common::test::LogCapture capture(common::log::kErrorLevel);
  // First use of the process-wide client among these tests, which is why the URL had to be in the
  // record before this call.
  auto got = RequestHttpTransformSql("x");
  ASSERT_FALSE(got);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, common::log::kErrorLevel);
  EXPECT_TRUE(records[0].message.starts_with("Read body failed: transfer closed"))
      << records[0].message;
  EXPECT_EQ(records[0].file, "request.cc");
  // Resets the record only. The client already built keeps the /cut URL for the rest of the
  // process, so a later test here could not point it elsewhere.
  privateGlobalStaticParameter() = GlobalStaticParameter();
}

}  // namespace
}  // namespace fennic::multiplex
