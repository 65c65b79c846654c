// SPDX-License-Identifier: Apache-2.0
// Test support: a cpp-httplib server on 127.0.0.1 that counts the TCP
// connections it accepts.
#ifndef FENNIC_TESTING_TEST_SERVER_H_
#define FENNIC_TESTING_TEST_SERVER_H_

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace fennic::test {

class TestServer {
 public:
  // Plain HTTP, or HTTPS with the given PEM certificate and key.
  explicit TestServer(size_t threads = 64, const std::string& cert = "",
                      const std::string& key = "");
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds a free port and serves on a thread of its own.
  void Start();
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https when serving TLS).
  std::string Url() const;
  size_t Connections() const { return connections_->load(); }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<std::atomic<size_t>> connections_;
  std::thread thread_;
  int port_ = 0;
  int socket_ = -1;
  bool tls_ = false;
};

// The path of a file in fennic/testing/testdata.
std::string TestDataPath(const std::string& name);

}  // namespace fennic::test

#endif  // FENNIC_TESTING_TEST_SERVER_H_
