// SPDX-License-Identifier: Apache-2.0
// The HTTP client that posts transform requests: libcurl easy handles, each
// keeping its connection alive between requests.
//
// Settings: as include/fennic.h states them (its "HTTP" paragraph); change
// them there too.
//
// libcurl 7.88 cannot share one connection cache between concurrent threads,
// so reuse comes from reusing handles: a pool guarded by a mutex that keeps at
// most `idle_cap` idle handles (the idle connection limit), each set up once.
// Nothing is kept per calling thread (a library loaded by a JVM must leave
// nothing behind in the host's threads), but a thread gets back the handle it
// used last when that one is idle.
#ifndef FENNIC_MULTIPLEX_HTTP_CLIENT_H_
#define FENNIC_MULTIPLEX_HTTP_CLIENT_H_

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fennic/multiplex/malloc_buffer.h"
#include "fennic/multiplex/proxy.h"

namespace fennic::multiplex {

// The idle connections the pool keeps unless configured, and the most it may.
// Not 2: a host whose threads outnumber the idle connections opens a
// connection for nearly every call of the threads beyond them (32 JVM threads
// against 2 opened 9,500 a second), which runs out of local ports against any
// service but one on loopback. 100 keeps a connection for each thread of
// most hosts' pools and is the total the pool was allowed anyway.
inline constexpr size_t kDefaultIdleConnections = 100;
inline constexpr size_t kMaxIdleConnections = 1024;

// The default cap on an answer's body.
inline constexpr size_t kDefaultMaxAnswerBytes = size_t{64} << 20;

struct HttpSettings {
  std::string url;
  ProxySettings proxy;
  // Idle handles (and so idle connections to the service) kept by the pool.
  size_t idle_cap = kDefaultIdleConnections;
  // A pooled handle idle for longer is closed when the pool is next used.
  std::chrono::seconds idle_timeout{90};
  // Trust this CA file instead of the system's roots (tests only).
  std::string ca_file;
  // Overall limit of one exchange, redirects and body included; 0: none.
  std::chrono::milliseconds time_limit{0};
  // A longer body ends the exchange (HttpFailure::Kind::kTooLarge).
  size_t max_answer_bytes = kDefaultMaxAnswerBytes;
};

struct HttpFailure {
  enum class Kind {
    kRequest,   // no response arrived (URL, connection, proxy, TLS, redirects)
    kReadBody,  // the response arrived but its body could not be read
    kTooLarge,  // the body grew past max_answer_bytes
  };
  Kind kind;
  std::string message;
  bool timed_out = false;  // the overall time limit ran out
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` (with its length, as application/json) and returns the
  // response body, whatever the status code, in the buffer it was read into;
  // `status`, when given, receives the status code of the answer.
  std::expected<MallocBuffer, HttpFailure> Post(std::string_view body, long* status = nullptr);

  const std::string& url() const { return settings_.url; }
  // The URL as messages show it: without its user information.
  const std::string& log_url() const { return log_url_; }
  size_t IdleHandles() const;

  struct Handle;  // one libcurl easy handle with its per-request state

 private:
  struct IdleHandle {
    Handle* handle;
    std::thread::id user;  // the thread that used it last
    std::chrono::steady_clock::time_point since;
  };

  Handle* NewHandle() const;
  Handle* Acquire();
  void Release(Handle* h);
  static void Destroy(Handle* h);

  const HttpSettings settings_;
  const std::string log_url_;
  std::string url_error_;  // set when the URL cannot be used at all

  // On a line of its own: every call takes it twice, and the fields above are
  // read by every call.
  alignas(64) mutable std::mutex mu_;
  std::vector<IdleHandle> idle_;  // oldest first; never grows past its reserve
};

// Calls curl_global_init once per process.
void EnsureCurlGlobalInit();

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_HTTP_CLIENT_H_
