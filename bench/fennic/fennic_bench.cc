// SPDX-License-Identifier: Apache-2.0
// One run of the client-library benchmark: one client at one thread count,
// against a keep-alive server in this process that answers every POST with a
// ~1 KB body. bench/fennic-bench runs one process per client and thread count
// (idle kept-alive connections cost the server CPU, so one client's idle
// connections would slow down the next client) and pairs adjacent runs.
//
//   curl      a plain libcurl client, one easy handle per thread (the baseline)
//   fennic    TransformMultiSQL of the library, loaded with dlopen
//   fennic64  the same request path in this process (TransformRequest, its
//             answer's buffer handed over) over a pool that keeps up to 64
//             idle connections instead of 2: what the idle limit costs
//   pool      the library's HTTP client alone (idle cap 2)
//   thread    the library's HTTP client, one per thread (a handle per thread)
//
// Each host thread runs its calls back to back; a short untimed warm-up opens
// the connections first. Printed:
//
//   run client=NAME threads=N calls_per_s=X cpu_us=C p50_us=P p99_us=Q connections=K failures=F
//
// cpu_us is the CPU time of the host threads per call (the server's threads
// are not counted); connections counts every TCP connection the server
// accepted from the client, warm-up included.
//
//   fennic_bench --gbk   prints: gbk bytes=B convert_us=X call_us=Y share=Z
//
// With --url BASE the clients post to BASE/multiplex/transformSql of a server
// outside the process (bench/jvm-bench starts one), expecting --expect N
// bytes back; --request FILE sends that file's content instead of the
// request below; --conf LINE adds a line to the library's multiplex.conf.
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fennic.h"
#include "fennic/multiplex/gbk.h"
#include "fennic/multiplex/http_client.h"
#include "fennic/multiplex/request.h"
#include "fennic/testing/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using TransformFn = decltype(&TransformMultiSQL);

struct Options {
  std::string lib;
  std::string client = "fennic";
  int threads = 1;
  double seconds = 1.0;
  double warmup = 0.2;
  bool gbk = false;
  std::string url;  // an outside server's base URL; empty: one in this process
  std::string request_file;
  size_t expect = 0;
  std::vector<std::string> conf;
};

// Makes one request; false when the answer is not the expected body.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual bool Call(std::string& request) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::unique_ptr<Worker> NewWorker() = 0;
};

size_t Append(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

class CurlWorker : public Worker {
 public:
  CurlWorker(const std::string& url, size_t expect) : expect_(expect) {
    easy_ = curl_easy_init();
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  }
  ~CurlWorker() override {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  bool Call(std::string& request) override {
    body_.clear();
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
    return curl_easy_perform(easy_) == CURLE_OK && body_.size() == expect_;
  }

 private:
  CURL* easy_;
  curl_slist* headers_;
  std::string body_;
  size_t expect_;
};

class CurlClient : public Client {
 public:
  CurlClient(std::string url, size_t expect) : url_(std::move(url)), expect_(expect) {}
  std::unique_ptr<Worker> NewWorker() override {
    return std::make_unique<CurlWorker>(url_, expect_);
  }

 private:
  std::string url_;
  size_t expect_;
};

// Calls `fn` from every thread: TransformMultiSQL, or its in-process twin.
class FunctionClient : public Client {
 public:
  using Fn = std::function<char*(char*)>;
  FunctionClient(Fn fn, size_t expect) : fn_(std::move(fn)), expect_(expect) {}
  std::unique_ptr<Worker> NewWorker() override {
    struct W : Worker {
      explicit W(FunctionClient* c) : c(c) {}
      bool Call(std::string& request) override { return c->Call(request); }
      FunctionClient* c;
    };
    return std::make_unique<W>(this);
  }
  bool Call(std::string& request) {
    char* answer = fn_(request.data());
    const bool ok = answer != nullptr && std::strlen(answer) == expect_;
    std::free(answer);
    return ok;
  }

 private:
  Fn fn_;
  size_t expect_;
};

fennic::multiplex::HttpSettings Settings(const std::string& url, size_t idle_cap) {
  fennic::multiplex::HttpSettings s;
  s.url = url;
  s.idle_cap = idle_cap;
  return s;
}

// The library's HTTP client: one shared pool, or one client of its own per
// worker thread (a handle per thread, with the library's options).
class HttpClientBench : public Client {
 public:
  HttpClientBench(const std::string& url, size_t expect, bool per_thread)
      : url_(url), expect_(expect), per_thread_(per_thread) {
    if (!per_thread_) shared_ = std::make_unique<fennic::multiplex::HttpClient>(Settings(url_, 2));
  }
  std::unique_ptr<Worker> NewWorker() override {
    struct W : Worker {
      W(HttpClientBench* b, std::unique_ptr<fennic::multiplex::HttpClient> own)
          : b(b), own(std::move(own)), client(this->own ? *this->own : *b->shared_) {}
      bool Call(std::string& r) override {
        auto got = client.Post(r);
        return got && got->size() == b->expect_;
      }
      HttpClientBench* b;
      std::unique_ptr<fennic::multiplex::HttpClient> own;
      fennic::multiplex::HttpClient& client;
    };
    return std::make_unique<W>(
        this,
        per_thread_ ? std::make_unique<fennic::multiplex::HttpClient>(Settings(url_, 1)) : nullptr);
  }

 private:
  std::string url_;
  size_t expect_;
  bool per_thread_;
  std::unique_ptr<fennic::multiplex::HttpClient> shared_;
};

// Latencies in buckets of 1/128 of a power of two (under 0.6% wide): flat
// memory however many calls a run makes.
class Histogram {
 public:
  void Add(int64_t ns) {
    const uint64_t v = static_cast<uint64_t>(std::max<int64_t>(ns, 1));
    const int octave = std::bit_width(v) - 1;
    const uint64_t sub = octave >= kSubBits ? (v >> (octave - kSubBits)) & (kSub - 1)
                                            : (v << (kSubBits - octave)) & (kSub - 1);
    counts_[static_cast<size_t>(octave) * kSub + sub]++;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
  }
  // The middle of the bucket that holds quantile `q`, in microseconds.
  double QuantileUs(double q) const {
    uint64_t total = 0;
    for (uint64_t c : counts_) total += c;
    if (total == 0) return 0;
    const auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= std::max<uint64_t>(rank, 1)) {
        const double base = std::ldexp(1.0, static_cast<int>(i / kSub));
        return base * (1.0 + (static_cast<double>(i % kSub) + 0.5) / kSub) / 1000.0;
      }
    }
    return 0;
  }

 private:
  static constexpr int kSubBits = 7;
  static constexpr uint64_t kSub = 1u << kSubBits;
  std::array<uint32_t, 64 * kSub> counts_{};
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct RunResult {
  double calls_per_s = 0;
  double cpu_us_per_call = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t failures = 0;
};

// `threads` host threads that start together, each with its own worker, and
// call back to back: untimed for `warmup` seconds (which opens the
// connections), then timed for `seconds`.
RunResult Run(Client& client, int threads, double warmup, double seconds,
              const std::string& request) {
  enum Phase { kWarmup, kMeasure, kStop };
  std::mutex mu;
  std::condition_variable cv;
  int waiting = threads;
  std::atomic<int> phase{kWarmup};
  uint64_t calls = 0, failures = 0;
  double cpu = 0;
  Histogram latency;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::unique_ptr<Worker> worker = client.NewWorker();
      std::string req = request;
      auto hist = std::make_unique<Histogram>();
      {
        std::unique_lock lock(mu);
        if (--waiting == 0) cv.notify_all();
        cv.wait(lock, [&] { return waiting == 0; });
      }
      while (phase.load(std::memory_order_relaxed) == kWarmup) worker->Call(req);
      const double cpu_start = ThreadCpuSeconds();
      uint64_t n = 0, bad = 0;
      while (phase.load(std::memory_order_relaxed) == kMeasure) {
        const auto t0 = Clock::now();
        if (!worker->Call(req)) bad++;
        hist->Add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        n++;
      }
      const double used = ThreadCpuSeconds() - cpu_start;
      std::lock_guard lock(mu);
      calls += n;
      failures += bad;
      cpu += used;
      latency.Merge(*hist);
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting == 0; });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  phase = kMeasure;
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = kStop;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& th : pool) th.join();
  RunResult r;
  r.calls_per_s = static_cast<double>(calls) / elapsed;
  r.cpu_us_per_call = calls == 0 ? 0 : cpu * 1e6 / static_cast<double>(calls);
  r.p50_us = latency.QuantileUs(0.50);
  r.p99_us = latency.QuantileUs(0.99);
  r.failures = failures;
  return r;
}

std::string ExecutableDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

// A 4 KB request in GBK: SQL text with Chinese identifiers and literals.
std::string GbkRequest() {
  const std::string piece =
      "SELECT 客户编号, 姓名, amount FROM 订单表 WHERE 地区 = '华东' AND id > 1024; ";
  std::string utf8;
  while (utf8.size() < 6000) utf8 += piece;
  std::string gbk = fennic::multiplex::UTF8ToGBK(utf8).text;
  gbk.resize(4096);
  // Do not end inside a two-byte character.
  while (fennic::multiplex::GBKToUTF8(gbk).text.ends_with("\xEF\xBF\xBD")) gbk.pop_back();
  return gbk;
}

// GBK both ways on a 4 KB request, against one call carrying the same request
// (in UTF-8: the loaded library runs without GBK).
void MeasureGbk(FunctionClient& fennic) {
  const std::string gbk = GbkRequest();
  std::string big = fennic::multiplex::GBKToUTF8(gbk).text;
  size_t sink = 0;
  for (int k = 0; k < 5; ++k) {
    const int n = 500;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string u = fennic::multiplex::GBKToUTF8(gbk).text;
      sink += fennic::multiplex::UTF8ToGBK(u).text.size();
    }
    const double convert_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    start = Clock::now();
    for (int i = 0; i < n; ++i) fennic.Call(big);
    const double call_us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    std::printf("gbk bytes=%zu convert_us=%.2f call_us=%.2f share=%.4f\n", gbk.size(), convert_us,
                call_us, sink == 0 ? 0.0 : convert_us / call_us);
  }
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: fennic_bench [--lib PATH] [--client curl|fennic|fennic64|pool|thread] [--threads N]\n"
      "                    [--seconds S] [--warmup S] [--gbk]\n"
      "                    [--url BASE --expect N] [--request FILE] [--conf LINE]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.lib = ExecutableDir() + "/../lib/libfennic.so";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--lib" && has_value) {
      o.lib = argv[++i];
    } else if (a == "--client" && has_value) {
      o.client = argv[++i];
    } else if (a == "--threads" && has_value) {
      o.threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--seconds" && has_value) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--warmup" && has_value) {
      o.warmup = std::atof(argv[++i]);
    } else if (a == "--url" && has_value) {
      o.url = argv[++i];
    } else if (a == "--request" && has_value) {
      o.request_file = argv[++i];
    } else if (a == "--expect" && has_value) {
      o.expect = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--conf" && has_value) {
      o.conf.push_back(argv[++i]);
    } else if (a == "--gbk") {
      o.gbk = true;
    } else {
      return Usage();
    }
  }
  const std::vector<std::string> known = {"curl", "fennic", "fennic64", "pool", "thread"};
  if (std::find(known.begin(), known.end(), o.client) == known.end()) return Usage();

  const std::string body = [] {
    std::string b = "{\"code\":0,\"sql\":\"";
    while (b.size() < 1024 - 2) b += "SELECT c1, c2, c3 FROM t WHERE id = ?; ";
    b.resize(1024 - 2);
    return b + "\"}";
  }();
  fennic::test::TestServer server(96);
  server.server().set_keep_alive_timeout(60);
  server.server().Post("/multiplex/transformSql",
                       [&body](const httplib::Request&, httplib::Response& res) {
                         res.set_content(body, "application/json");
                       });
  if (o.url.empty()) server.Start();
  const std::string base = o.url.empty() ? server.Url() : o.url;
  const size_t expect = o.url.empty() ? body.size() : o.expect;
  const std::string url = base + "/multiplex/transformSql";
  std::string request =
      R"({"sql":"select * from orders where id = 42","sourceDialect":"oracle","targetDialect":"mysql"})";
  if (!o.request_file.empty()) {
    std::ifstream in(o.request_file, std::ios::binary);
    request.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) unsetenv(v);

  const size_t before = server.Connections();
  TransformFn fn = nullptr;
  if (o.gbk || o.client == "fennic") {
    // The library reads its configuration when it is loaded.
    const std::string dir =
        std::filesystem::temp_directory_path() / ("fennic_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream conf(dir + "/multiplex.conf");
    conf << "multi.server.url=" << base << "\nmulti.log.level=error\n";
    for (const std::string& line : o.conf) conf << line << "\n";
    conf.close();
    setenv("mirzel_conf_dir", dir.c_str(), 1);
    void* lib = dlopen(o.lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) fn = reinterpret_cast<TransformFn>(dlsym(lib, "TransformMultiSQL"));
    if (fn == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", o.lib.c_str(), dlerror());
      return 2;
    }
    // Waits for the library's initialisation, which reads the file on a
    // thread of its own after dlopen has returned.
    std::string warm = request;
    char* answer = fn(warm.data());
    const bool reached = answer != nullptr && std::strlen(answer) == expect;
    std::free(answer);
    std::filesystem::remove_all(dir);
    if (!reached) {
      std::fprintf(stderr, "the library does not reach the benchmark server\n");
      return 1;
    }
  }

  std::unique_ptr<Client> client;
  if (o.client == "curl") {
    client = std::make_unique<CurlClient>(url, expect);
  } else if (o.client == "fennic" || o.gbk) {
    client = std::make_unique<FunctionClient>(fn, expect);
  } else if (o.client == "fennic64") {
    auto pool = std::make_shared<fennic::multiplex::HttpClient>(Settings(url, 64));
    client = std::make_unique<FunctionClient>(
        [pool](char* request) {
          return fennic::multiplex::TransformRequest(*pool, request, false).Release();
        },
        expect);
  } else {
    client = std::make_unique<HttpClientBench>(url, expect, o.client == "thread");
  }

  if (o.gbk) {
    MeasureGbk(static_cast<FunctionClient&>(*client));
  } else {
    const RunResult r = Run(*client, o.threads, o.warmup, o.seconds, request);
    std::printf(
        "run client=%s threads=%d calls_per_s=%.1f cpu_us=%.3f p50_us=%.2f p99_us=%.2f "
        "connections=%zu "
        "failures=%llu\n",
        o.client.c_str(), o.threads, r.calls_per_s, r.cpu_us_per_call, r.p50_us, r.p99_us,
        server.Connections() - before, static_cast<unsigned long long>(r.failures));
  }
  std::fflush(stdout);
  // The server's keep-alive workers would otherwise hold up the exit.
  _exit(0);
}
