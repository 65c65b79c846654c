// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fennic/testing/transform_routes.h"

namespace fennic::multiplex {
namespace {

using Kind = HttpFailure::Kind;

// Each test gets its own server and client. The path prefix passed to Settings() selects how the
// server answers, so a test picks a behaviour by naming a route rather than by writing a handler.
class HttpClientTest : public testing::Test {
 protected:
  // Routes are registered before Start(), so the server never listens without them.
  void SetUp() override {
    AddTransformRoutes(server_, &seen_);
    server_.Start();
  }

  HttpSettings Settings(const std::string& base) {
    HttpSettings s;
    s.url = server_.Url() + base + "/multiplex/transformSql";
    return s;
  }

  // Filled in by handlers on the server's threads; the tests read it while holding `seen_.mu`.
  test::SeenRequest seen_;
  // Last, so it stops before `seen_`, which its handlers use, is destroyed.
  test::TestServer server_;
};

TEST_F(HttpClientTest, PassesBodiesThroughByteForByte) {
  HttpClient client(Settings("/echo"));
  // The explicit length counts the embedded NUL. Without it the string would end after
  // `{"sql":"x`, which is 9 of the 14 bytes, and neither the NUL nor the non-UTF-8 byte 0xff would
  // be tested.
  const std::string request("{\"sql\":\"x\0y\xff\"}", 14);
  auto got = client.Post(request);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->view(), "answer:" + request);
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.body, request);
  EXPECT_EQ(seen_.method, "POST");
  EXPECT_EQ(seen_.content_type, "application/json");
}

// An empty body must not turn the request into a GET, so the method is checked as well as the
// answer.
TEST_F(HttpClientTest, EmptyBodyIsPosted) {
  HttpClient client(Settings("/echo"));
  auto got = client.Post("");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "answer:");
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.method, "POST");
}

// libcurl on its own adds "Expect: 100-continue" to large POST bodies and then waits for an
// interim reply. The sizes run from 10 bytes to 2 MiB, and the handler records what each request
// carried.
TEST(HttpClientExpectTest, NoExpectRoundTripWhateverTheBodySize) {
  std::mutex mu;
  std::vector<std::string> expects;
  test::TestServer server;
  server.server().Post(
      "/multiplex/transformSql", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu);
        // get_header_value() gives an empty string for a missing header, so "(none)" keeps a
        // missing Expect apart from one sent with an empty value.
        expects.push_back(req.has_header("Expect") ? req.get_header_value("Expect") : "(none)");
        res.set_content(std::to_string(req.body.size()), "text/plain");
      });
  server.Start();
  HttpSettings s;
  s.url = server.Url() + "/multiplex/transformSql";
  HttpClient client(s);
  // Both header lists, in both orders on one handle.
  for (size_t size :
       {size_t{10}, size_t{100} << 10, size_t{2} << 20, size_t{10}, size_t{2} << 20}) {
    auto got = client.Post(std::string(size, 'q'));
    ASSERT_TRUE(got) << got.error().message;
    // The handler answers with the length it received, which shows that the body arrived complete
    // even without the Expect exchange.
    EXPECT_EQ(got->view(), std::to_string(size));
  }
  std::lock_guard lock(mu);
  // One entry for each of the five posts; a missing or repeated request would fail here too.
  EXPECT_EQ(expects, std::vector<std::string>(5, "(none)"));
}

TEST_F(HttpClientTest, ResponseWithNulIsReturnedWhole) {
  HttpClient client(Settings("/nul"));
  auto got = client.Post("x");
  ASSERT_TRUE(got);
  // The length 3 is needed, since the literal alone would end at the NUL and compare as "a".
  EXPECT_EQ(got->view(), std::string("a\0b", 3));
}

// The answer grows across many writes of libcurl: a body larger than its
// buffer, and one sent in chunks of every size from 1 to 997 bytes.
TEST(HttpClientBodyTest, BodyInManyPiecesArrivesWhole) {
  // Declared before the server so that it is destroyed after it: the handlers refer to this string
  // instead of owning a copy.
  std::string body(700 * 1000, '\0');
  // The values repeat only every 251 bytes, so a piece that is lost, doubled or moved shifts the
  // pattern unless its length is a multiple of 251. Zero bytes occur too.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  test::TestServer server;
  server.server().Post("/length/multiplex/transformSql",
                       [&](const httplib::Request&, httplib::Response& res) {
                         res.set_content(body, "application/octet-stream");
                       });
  server.server().Post(
      "/chunked/multiplex/transformSql", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset,
                                                                         httplib::DataSink& sink) {
          // `offset` counts the body bytes already sent. Once it reaches the end, done() writes
          // the closing chunk; returning true says that the provider did not fail.
          if (offset == body.size()) {
            sink.done();
            return true;
          }
          // The chunk size follows from the offset: offset 0 sends 1 byte, offset 1 sends 2,
          // offset 3 sends 4, offset 7 sends 8. The min() keeps the last chunk from reading past
          // the end of the body.
          return sink.write(body.data() + offset, std::min(body.size() - offset, offset % 997 + 1));
        });
      });
  server.Start();
  for (const char* route : {"/length", "/chunked"}) {
    SCOPED_TRACE(route);
    HttpSettings s;
    s.url = server.Url() + route + "/multiplex/transformSql";
    HttpClient client(s);
    auto got = client.Post("x");
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->size(), body.size());
    EXPECT_TRUE(got->view() == body);  // not printed whole when it fails
  }
}

// A 500 is still a successful Post(): the body comes back as the result and the status only
// through the optional pointer, so judging it is left to the caller.
TEST_F(HttpClientTest, StatusIsNotExamined) {
  HttpClient client(Settings("/status500"));
  long status = 0;
  auto got = client.Post("x", &status);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->view(), "<html>server error page</html>");
  EXPECT_EQ(status, 500);
  // The status of the answer at the end of a redirect chain.
  HttpClient redirected(Settings("/r/2"));
  // `status` still holds 500 from the first client, so the 200 below shows that this call wrote
  // it.
  ASSERT_TRUE(redirected.Post("x", &status));
  EXPECT_EQ(status, 200);
}

TEST_F(HttpClientTest, BodyCutShortIsAReadFailure) {
  HttpClient client(Settings("/cut"));
  auto got = client.Post("x");
  ASSERT_FALSE(got);
  // The answer had begun before the connection ended, so the kind is kReadBody and not the
  // kRequest that connection failures and timeouts give.
  EXPECT_EQ(got.error().kind, Kind::kReadBody);
  EXPECT_NE(got.error().message.find("transfer closed"), std::string::npos) << got.error().message;
  // The handle is still good for the next request.
  EXPECT_FALSE(client.Post("y"));
}

// Whether the length is announced or the answer is chunked without end, the
// body stops at the cap; the handle is good for the next request.
TEST_F(HttpClientTest, AnswerPastTheCapEndsTheExchange) {
  for (const std::string base : {"/huge", "/endless"}) {
    SCOPED_TRACE(base);
    HttpSettings settings = Settings(base);
    // 300 * 1024 is 307200 bytes, the number the message must quote.
    settings.max_answer_bytes = 300 * 1024;
    // The message shows the URL without its user information.
    settings.url = "http://user:secret@" + settings.url.substr(std::string("http://").size());
    HttpClient client(settings);
    auto got = client.Post("x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kTooLarge);
    // The whole text is compared, so it also shows that the user information is replaced by "***"
    // while host, port and path stay readable.
    EXPECT_EQ(got.error().message, "Post \"http://***@127.0.0.1:" + std::to_string(server_.port()) +
                                       base +
                                       "/multiplex/transformSql\": the answer is longer than " +
                                       std::to_string(300 * 1024) + " bytes");
    // The same client is used again: the second exchange must run into the cap afresh, not fail
    // because of what the first left behind.
    auto after = client.Post("x");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, Kind::kTooLarge);
  }
  HttpSettings echo = Settings("/echo");
  // "answer:" takes 7 of the 9 bytes, which leaves room for a request of two.
  echo.max_answer_bytes = 9;
  HttpClient exact(echo);
  auto fits = exact.Post("xy");  // "answer:xy": exactly the cap
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_EQ(fits->view(), "answer:xy");
  // "answer:xyz" is 10 bytes, one past the cap. Together with the call before, this fixes the cap
  // as inclusive.
  auto over = exact.Post("xyz");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::kTooLarge);
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedTheEleventhFails) {
  HttpClient ten(Settings("/r/10"));
  auto got = ten.Post("keep me");
  ASSERT_TRUE(got) << got.error().message;
  // The echoed body shows that it was sent again at each hop, up to the final route.
  EXPECT_EQ(got->view(), "answer:keep me");
  {
    // The inner block gives the lock back before the next Post(); a handler that needs the mutex
    // would otherwise wait for this thread while this thread waits for its answer.
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.method, "POST");  // 307 keeps the method and body
  }
  HttpClient eleven(Settings("/r/11"));
  auto failed = eleven.Post("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::kRequest);
  // The wording is libcurl's own, so this ties the failure to the redirect limit and not to some
  // other request error.
  EXPECT_NE(failed.error().message.find("Maximum (10) redirects followed"), std::string::npos)
      << failed.error().message;
}

TEST_F(HttpClientTest, UnusableUrlsFailBeforeAnyConnection) {
  for (std::string url : {"/multiplex/transformSql", "127.0.0.1:1/multiplex/transformSql",
                          "ftp://127.0.0.1/multiplex/transformSql", "http://[::1/x", ""}) {
    HttpSettings s;
    s.url = url;
    HttpClient client(s);
    auto got = client.Post("x");
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind, Kind::kRequest);
    EXPECT_TRUE(got.error().message.starts_with("Post \"" + url + "\": ")) << got.error().message;
  }
  EXPECT_EQ(server_.Connections(), 0u);
}

TEST_F(HttpClientTest, ServerDownIsARequestFailure) {
  // Starting and stopping a server yields a port that was just in use and where nothing listens
  // any more. The URL has to be read while the server is up.
  test::TestServer down;
  down.Start();
  const std::string url = down.Url() + "/multiplex/transformSql";
  down.Stop();
  HttpSettings s;
  s.url = url;
  HttpClient client(s);
  auto got = client.Post("x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kRequest);
  EXPECT_TRUE(got.error().message.starts_with("Post \"" + url + "\": Failed to connect"))
      << got.error().message;
}

TEST_F(HttpClientTest, SlowServiceIsAwaited) {
  HttpClient client(Settings("/slow"));
  const auto start = std::chrono::steady_clock::now();
  auto got = client.Post("x");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->view(), "late");
  // Shows that the answer really was delayed, so that the success above means the client waited
  // with its default settings.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

TEST_F(HttpClientTest, TimeLimitEndsAStalledExchange) {
  HttpSettings s = Settings("/slow");
  // 200 ms is well below the 1.2 s the route takes, so only the limit can end this exchange.
  s.time_limit = std::chrono::milliseconds(200);
  HttpClient client(s);
  const auto start = std::chrono::steady_clock::now();
  auto got = client.Post("x");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::kRequest);
  EXPECT_NE(got.error().message.find("timed out"), std::string::npos) << got.error().message;
  // The lower bound rules out an early failure for another reason; the upper one leaves 700 ms for
  // a busy machine and still ends before the answer could come.
  EXPECT_GE(took, std::chrono::milliseconds(200));
  EXPECT_LT(took, std::chrono::milliseconds(900));  // the service answers after 1.2 s
  // A limit longer than the service takes changes nothing.
  s.time_limit = std::chrono::milliseconds(5000);
  HttpClient patient(s);
  auto late = patient.Post("x");
  ASSERT_TRUE(late) << late.error().message;
  EXPECT_EQ(late->view(), "late");
}

TEST_F(HttpClientTest, SequentialRequestsReuseOneConnection) {
  HttpClient client(Settings("/echo"));
  for (int i = 0; i < 50; ++i) {
    auto got = client.Post(std::to_string(i));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->view(), "answer:" + std::to_string(i));
  }
  // One connection for 50 posts means that each call took up the handle released by the call
  // before; one idle handle means that the pool did not grow meanwhile.
  EXPECT_EQ(server_.Connections(), 1u);
  EXPECT_EQ(client.IdleHandles(), 1u);
}

TEST_F(HttpClientTest, IdleHandlesPastTheLimitAreClosed) {
  HttpSettings s = Settings("/echo");
  s.idle_timeout = std::chrono::seconds(0);
  HttpClient client(s);
  ASSERT_TRUE(client.Post("a"));
  // With a timeout of zero the handle must have been idle for a measurable time to count as
  // expired; the pause makes sure of that.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(client.Post("b"));
  EXPECT_EQ(server_.Connections(), 2u);
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentIsUsedAndNoProxyBypassesIt) {
  // The proxy is a second local server that answers every request itself.
  std::mutex mu;
  std::string proxied_target;
  test::TestServer proxy;
  // This handler runs before routing, and Handled ends the request there, so the proxy needs no
  // route for the target it is asked for.
  proxy.server().set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    proxied_target = req.target;
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();
  const GetEnv env = [&](const char* name) -> const char* {
    // Static, because the returned pointer must outlive the call; a local string would be gone by
    // the time the caller reads it.
    static std::string value;
    value = proxy.Url();
    return std::string_view(name) == "HTTP_PROXY" ? value.c_str() : nullptr;
  };
  HttpSettings s;
  // The .invalid domain is reserved and never resolves, so an answer can only have come through
  // the proxy.
  s.url = "http://transform.invalid/multiplex/transformSql";
  s.proxy = ProxyFromEnvironment(s.url, env);
  HttpClient client(s);
  auto got = client.Post("x");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->view(), "via proxy");
  {
    std::lock_guard lock(mu);
    // A client sends the absolute URL in the request line when it talks to an HTTP proxy; to the
    // server itself it would send only the path.
    EXPECT_EQ(proxied_target, s.url);
  }

  HttpSettings direct = Settings("/echo");
  // The second value names the host of the echo server as exempt. The proxy is still running, so
  // ignoring the exemption would give "via proxy" instead of "answer:y".
  direct.proxy = ProxySettings{proxy.Url(), "127.0.0.1"};
  HttpClient bypass(direct);
  auto answer = bypass.Post("y");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->view(), "answer:y");
}

TEST(HttpsTest, UntrustedCertificateFailsTrustedOneWorks) {
  test::TestServer tls(8, test::TestDataPath("cert.pem"), test::TestDataPath("key.pem"));
  tls.server().Post("/multiplex/transformSql",
                    [](const httplib::Request& req, httplib::Response& res) {
                      res.set_content("secure:" + req.body, "application/json");
                    });
  tls.Start();
  HttpSettings s;
  s.url = tls.Url() + "/multiplex/transformSql";
  {
    HttpClient client(s);
    auto got = client.Post("x");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::kRequest);
    // Checks that certificate verification ended the request, since kRequest alone would also fit
    // a server that is down.
    EXPECT_NE(got.error().message.find("SSL certificate problem"), std::string::npos)
        << got.error().message;
  }
  // The server's own certificate serves as the CA file, which makes it the trust anchor. The URL
  // is unchanged, so this setting alone turns the failure into a success.
  s.ca_file = test::TestDataPath("cert.pem");
  HttpClient trusting(s);
  auto got = trusting.Post("x");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->view(), "secure:x");
}

}  // namespace
}  // namespace fennic::multiplex
