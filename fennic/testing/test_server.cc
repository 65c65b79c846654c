// SPDX-License-Identifier: Apache-2.0
#include "fennic/testing/test_server.h"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

namespace fennic::test {

namespace {

// httplib hands every accepted connection to the task queue once.
class CountingPool : public httplib::TaskQueue {
 public:
  CountingPool(size_t threads, std::shared_ptr<std::atomic<size_t>> count)
      : pool_(threads), count_(std::move(count)) {}
  void enqueue(std::function<void()> fn) override {
    count_->fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::shared_ptr<std::atomic<size_t>> count_;
};

}  // namespace

TestServer::TestServer(size_t threads, const std::string& cert, const std::string& key)
    : connections_(std::make_shared<std::atomic<size_t>>(0)) {
  if (cert.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!tls->is_valid()) throw std::runtime_error("cannot load " + cert);
    server_ = std::move(tls);
    tls_ = true;
  }
  auto count = connections_;
  server_->new_task_queue = [threads, count] { return new CountingPool(threads, count); };
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(1000000);
  server_->set_keep_alive_timeout(2);
  // Remember the listening socket: httplib listens with a backlog of 5, which
  // bursts of new connections overflow (each overflow costs a SYN resend).
  server_->set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    socket_ = sock;
  });
}

TestServer::~TestServer() { Stop(); }

void TestServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  if (socket_ >= 0) ::listen(socket_, 1024);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TestServer::Stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string TestServer::Url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestDataPath(const std::string& name) {
  return std::string(FENNIC_TESTDATA_DIR) + "/" + name;
}

}  // namespace fennic::test

#if defined(__SANITIZE_THREAD__)
// The Debian cpp-httplib is a prebuilt library without TSan instrumentation:
// the synchronisation inside it is invisible to TSan, which then reports the
// memcpy/memcmp calls of its worker threads. Only calls made from that
// library are ignored; the code under test never runs inside it.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
#endif
