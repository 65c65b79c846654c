// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fennic/multiplex/http_client.h"
#include "fennic/testing/transform_routes.h"

namespace fennic::multiplex {
namespace {

// Runs `threads` threads of `calls` requests each; every answer must belong
// to its own request. Returns the number of mismatches.
int Hammer(HttpClient& client, int threads, int calls) {
  std::atomic<int> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        const std::string req = "t" + std::to_string(t) + "-c" + std::to_string(i);
        auto got = client.Post(req);
        if (!got || got->view() != "answer:" + req) bad++;
      }
    });
  }
  for (auto& th : pool) th.join();
  return bad.load();
}

class HttpClientThreadTest : public testing::Test {
 protected:
  void SetUp() override {
    AddTransformRoutes(server_, &seen_);
    server_.Start();
  }
  HttpSettings Settings() {
    HttpSettings s;
    s.url = server_.Url() + "/echo/multiplex/transformSql";
    return s;
  }
  test::SeenRequest seen_;
  // Last, so it stops before `seen_`, which its handlers use, is destroyed.
  test::TestServer server_;
};

TEST_F(HttpClientThreadTest, PoolServesConcurrentThreadsAndKeepsItsIdleCap) {
  HttpSettings settings = Settings();
  settings.idle_cap = 2;
  HttpClient client(settings);
  EXPECT_EQ(Hammer(client, 8, 25), 0);
  EXPECT_LE(client.IdleHandles(), 2u);
  EXPECT_GE(server_.Connections(), 1u);
  RecordProperty("connections", static_cast<int>(server_.Connections()));
}

// Two threads hold a handle each; the server answers A first, so A's handle
// goes into the pool first and B's last. A's next call gets its own handle
// (and connection) back, not the most recently released one.
TEST(HttpClientAffinityTest, AThreadGetsBackTheHandleItUsedLast) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool a_back = false, b_back = false;
  std::map<std::string, int> port_of;  // request body -> client port
  test::TestServer server;
  server.server().Post(
      "/multiplex/transformSql", [&](const httplib::Request& req, httplib::Response& res) {
        std::unique_lock lock(mu);
        port_of[req.body] = req.remote_port;
        if (req.body == "first A" || req.body == "first B") {
          ++inside;
          cv.notify_all();
          cv.wait(lock, [&] { return inside == 2 && (req.body == "first A" || a_back); });
        }
        res.set_content("ok", "text/plain");
      });
  server.Start();
  HttpSettings s;
  s.url = server.Url() + "/multiplex/transformSql";
  HttpClient client(s);

  auto signal = [&](bool* flag) {
    std::lock_guard lock(mu);
    *flag = true;
    cv.notify_all();
  };
  std::thread a([&] {
    EXPECT_TRUE(client.Post("first A"));
    signal(&a_back);
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return b_back; });
    }
    EXPECT_TRUE(client.Post("second A"));
  });
  std::thread b([&] {
    EXPECT_TRUE(client.Post("first B"));
    signal(&b_back);
  });
  a.join();
  b.join();
  EXPECT_EQ(server.Connections(), 2u);
  std::lock_guard lock(mu);
  EXPECT_NE(port_of["first A"], port_of["first B"]);
  EXPECT_EQ(port_of["second A"], port_of["first A"]);
}

}  // namespace
}  // namespace fennic::multiplex
