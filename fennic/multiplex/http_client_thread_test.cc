#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fennic/multiplex/http_client.h"
#include "fennic/testing/transform_routes.h"

namespace multiplex {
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
        if (!got || *got != "answer:" + req) bad++;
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
  HttpSettings Settings(HandleStrategy strategy) {
    HttpSettings s;
    s.url = server_.Url() + "/echo/multiplex/transformSql";
    s.handles = strategy;
    return s;
  }
  fennic_testing::SeenRequest seen_;
  // Last, so it stops before `seen_`, which its handlers use, is destroyed.
  fennic_testing::TestServer server_;
};

TEST_F(HttpClientThreadTest, PoolServesConcurrentThreadsAndKeepsItsIdleCap) {
  HttpClient client(Settings(HandleStrategy::kPool));
  EXPECT_EQ(Hammer(client, 8, 25), 0);
  EXPECT_LE(client.IdleHandles(), 2u);
  EXPECT_GE(server_.Connections(), 1u);
  RecordProperty("connections", static_cast<int>(server_.Connections()));
}

TEST_F(HttpClientThreadTest, PerThreadHandlesKeepOneConnectionEach) {
  HttpClient client(Settings(HandleStrategy::kPerThread));
  EXPECT_EQ(Hammer(client, 4, 25), 0);
  // Each thread's handle was closed when the thread ended; no pool is kept.
  EXPECT_EQ(client.IdleHandles(), 0u);
  EXPECT_EQ(server_.Connections(), 4u);
}

}  // namespace
}  // namespace multiplex
