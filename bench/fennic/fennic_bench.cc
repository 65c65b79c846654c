// One round of the client-library benchmark, against a keep-alive server in
// this process that answers every POST with a ~1 KB body:
//
//   curl    a plain libcurl client, one easy handle per thread (the baseline)
//   fennic  TransformMultiSQL of the library, loaded with dlopen
//   pool    the library's HTTP client with a mutex-guarded pool (idle cap 2)
//   pool64  the same pool with an idle cap of 64 (what the cap of 2 costs)
//   thread  the library's HTTP client, one per thread (a handle per thread)
//
// For every thread count, each client runs for the same time; the lines
// printed are read by bench/fennic-bench, which runs one process per client
// (--clients NAME): idle kept-alive connections cost the server CPU (its
// keep-alive loop polls), so one client's idle connections would slow down
// the next client's runs.
//
//   run client=NAME threads=N calls_per_s=X connections=C failures=F
//   gbk bytes=B convert_us=X call_us=Y share=Z
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fennic/multiplex/gbk.h"
#include "fennic/multiplex/http_client.h"
#include "fennic/testing/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using TransformFn = char* (*)(char*);

struct Options {
  std::string lib;
  double seconds = 1.5;
  std::vector<int> threads = {1, 8, 32};
  std::vector<std::string> clients = {"curl", "fennic", "pool", "pool64", "thread"};
  // Rotates the order of the clients, so that no client always runs first.
  int round = 0;
  // Short runs of every client, interleaved, per thread count.
  int repeat = 1;
  // Also measure the GBK conversions against one call.
  bool gbk = false;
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
  std::unique_ptr<Worker> NewWorker() override { return std::make_unique<CurlWorker>(url_, expect_); }

 private:
  std::string url_;
  size_t expect_;
};

class FennicClient : public Client, public Worker {
 public:
  FennicClient(TransformFn fn, size_t expect) : fn_(fn), expect_(expect) {}
  std::unique_ptr<Worker> NewWorker() override {
    struct Forward : Worker {
      explicit Forward(FennicClient* c) : c(c) {}
      bool Call(std::string& r) override { return c->Call(r); }
      FennicClient* c;
    };
    return std::make_unique<Forward>(this);
  }
  bool Call(std::string& request) override {
    char* answer = fn_(request.data());
    const bool ok = answer != nullptr && std::strlen(answer) == expect_;
    std::free(answer);
    return ok;
  }

 private:
  TransformFn fn_;
  size_t expect_;
};

// The library's HTTP client: one shared pool, or one client of its own per
// worker thread (a handle per thread, with the library's options).
class HttpClientBench : public Client {
 public:
  HttpClientBench(const std::string& url, size_t expect, size_t idle_cap, bool per_thread)
      : url_(url), expect_(expect), idle_cap_(idle_cap), per_thread_(per_thread) {
    if (!per_thread_) shared_ = std::make_unique<multiplex::HttpClient>(Settings());
  }
  std::unique_ptr<Worker> NewWorker() override {
    struct W : Worker {
      W(HttpClientBench* b, std::unique_ptr<multiplex::HttpClient> own)
          : b(b), own(std::move(own)), client(this->own ? *this->own : *b->shared_) {}
      bool Call(std::string& r) override {
        auto got = client.Post(r);
        return got && got->size() == b->expect_;
      }
      HttpClientBench* b;
      std::unique_ptr<multiplex::HttpClient> own;
      multiplex::HttpClient& client;
    };
    return std::make_unique<W>(this, per_thread_ ? std::make_unique<multiplex::HttpClient>(Settings()) : nullptr);
  }

 private:
  multiplex::HttpSettings Settings() const {
    multiplex::HttpSettings s;
    s.url = url_;
    s.idle_cap = idle_cap_;
    return s;
  }

  std::string url_;
  size_t expect_;
  size_t idle_cap_;
  bool per_thread_;
  std::unique_ptr<multiplex::HttpClient> shared_;
};

struct RunResult {
  double calls_per_s;
  uint64_t failures;
};

// Long-lived host threads, shared by all clients, like a host's thread pool:
// each thread keeps its worker of every client from run to run.
class Gang {
 public:
  Gang(int threads, const std::vector<Client*>& clients) : clients_(clients) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this] { Loop(); });
  }
  ~Gang() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  RunResult Run(size_t client, double seconds) {
    const int n = static_cast<int>(threads_.size());
    {
      std::lock_guard lock(mu_);
      client_ = client;
      stop_ = false;
      started_ = finished_ = 0;
      calls_ = failures_ = 0;
      ++generation_;
    }
    cv_.notify_all();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return started_ == n; });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop_ = true;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ == n; });
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return {static_cast<double>(calls_) / elapsed, failures_};
  }

 private:
  void Loop() {
    std::vector<std::unique_ptr<Worker>> workers(clients_.size());
    std::string req = request;
    uint64_t seen = 0;
    for (;;) {
      size_t client;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        client = client_;
        if (!workers[client]) workers[client] = clients_[client]->NewWorker();
        ++started_;
      }
      cv_.notify_all();
      uint64_t n = 0, bad = 0;
      while (!stop_.load(std::memory_order_relaxed)) {
        if (!workers[client]->Call(req)) bad++;
        n++;
      }
      {
        std::lock_guard lock(mu_);
        calls_ += n;
        failures_ += bad;
        ++finished_;
      }
      cv_.notify_all();
    }
  }

 public:
  static std::string request;

 private:
  std::vector<Client*> clients_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  uint64_t generation_ = 0;
  size_t client_ = 0;
  int started_ = 0, finished_ = 0;
  uint64_t calls_ = 0, failures_ = 0;
  std::atomic<bool> stop_{false};
};
std::string Gang::request;

std::string ExecutableDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

std::vector<int> ParseList(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p != '\0';) {
    out.push_back(std::atoi(p));
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  return out;
}

// A 4 KB request in GBK: SQL text with Chinese identifiers and literals.
std::string GbkRequest() {
  const std::string piece = "SELECT 客户编号, 姓名, amount FROM 订单表 WHERE 地区 = '华东' AND id > 1024; ";
  std::string utf8;
  while (utf8.size() < 6000) utf8 += piece;
  std::string gbk = multiplex::UTF8ToGBK(utf8).text;
  gbk.resize(4096);
  // Do not end inside a two-byte character.
  while (multiplex::GBKToUTF8(gbk).text.ends_with("\xEF\xBF\xBD")) gbk.pop_back();
  return gbk;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.lib = ExecutableDir() + "/../lib/libfennic.so";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--lib" && i + 1 < argc) {
      o.lib = argv[++i];
    } else if (a == "--seconds" && i + 1 < argc) {
      o.seconds = std::atof(argv[++i]);
    } else if (a == "--threads" && i + 1 < argc) {
      o.threads = ParseList(argv[++i]);
    } else if (a == "--round" && i + 1 < argc) {
      o.round = std::atoi(argv[++i]);
    } else if (a == "--clients" && i + 1 < argc) {
      o.clients.clear();
      for (std::string_view rest = argv[++i]; !rest.empty();) {
        const size_t comma = rest.find(',');
        o.clients.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
      }
    } else if (a == "--gbk") {
      o.gbk = true;
    } else if (a == "--repeat" && i + 1 < argc) {
      o.repeat = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: fennic_bench [--lib PATH] [--seconds S] [--threads 1,8,32] [--round N] [--repeat K]\n"
                   "                   [--clients curl,fennic,pool,pool64,thread] [--gbk]\n");
      return 2;
    }
  }

  const std::string body = [] {
    std::string b = "{\"code\":0,\"sql\":\"";
    while (b.size() < 1024 - 2) b += "SELECT c1, c2, c3 FROM t WHERE id = ?; ";
    b.resize(1024 - 2);
    return b + "\"}";
  }();
  fennic_testing::TestServer server(96);
  server.server().set_keep_alive_timeout(60);
  server.server().Post("/multiplex/transformSql", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.Start();

  const bool need_lib = o.gbk || std::find(o.clients.begin(), o.clients.end(), "fennic") != o.clients.end();
  // The library reads its configuration when it is loaded.
  const std::string dir = std::filesystem::temp_directory_path() / ("fennic_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/multiplex.conf") << "multi.server.url=" << server.Url() << "\nmulti.log.level=error\n";
  setenv("mirzel_conf_dir", dir.c_str(), 1);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) unsetenv(v);
  TransformFn fn = nullptr;
  if (need_lib) {
    void* lib = dlopen(o.lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", o.lib.c_str(), dlerror());
      return 2;
    }
    fn = reinterpret_cast<TransformFn>(dlsym(lib, "TransformMultiSQL"));
  }

  const std::string url = server.Url() + "/multiplex/transformSql";
  const std::string request = R"({"sql":"select * from orders where id = 42","sourceDialect":"oracle","targetDialect":"mysql"})";
  FennicClient fennic(fn, body.size());
  if (need_lib) {
    std::string warm = request;
    // Waits for the library's initialisation, which reads the file on a
    // thread of its own after dlopen has returned.
    if (!fennic.Call(warm)) {
      std::fprintf(stderr, "the library does not reach the benchmark server\n");
      return 1;
    }
  }
  std::filesystem::remove_all(dir);

  Gang::request = request;
  for (int threads : o.threads) {
    // Fresh clients per thread count; each keeps its connections between
    // its runs at that count.
    CurlClient curl(url, body.size());
    HttpClientBench pool(url, body.size(), 2, false);
    HttpClientBench pool64(url, body.size(), 64, false);
    HttpClientBench per_thread(url, body.size(), 1, true);
    std::vector<Client*> clients;
    for (const std::string& name : o.clients) {
      clients.push_back(name == "curl"     ? static_cast<Client*>(&curl)
                        : name == "pool"   ? static_cast<Client*>(&pool)
                        : name == "pool64" ? static_cast<Client*>(&pool64)
                        : name == "thread" ? static_cast<Client*>(&per_thread)
                                           : static_cast<Client*>(&fennic));
    }
    Gang gang(threads, clients);
    for (int k = 0; k < o.repeat; ++k) {
      for (size_t j = 0; j < clients.size(); ++j) {
        const size_t c = (j + static_cast<size_t>(o.round + k)) % clients.size();
        const size_t before = server.Connections();
        const RunResult r = gang.Run(c, o.seconds);
        std::printf("run client=%s threads=%d calls_per_s=%.1f connections=%zu failures=%llu\n",
                    o.clients[c].c_str(), threads, r.calls_per_s, server.Connections() - before,
                    static_cast<unsigned long long>(r.failures));
        std::fflush(stdout);
      }
    }
  }

  if (!o.gbk) {
    std::fflush(stdout);
    _exit(0);
  }
  // GBK both ways on a 4 KB request, against one call carrying the same
  // request (in UTF-8: the loaded library runs without GBK).
  const std::string gbk = GbkRequest();
  const std::string utf8 = multiplex::GBKToUTF8(gbk).text;
  size_t sink = 0;
  std::string big = utf8;
  for (int k = 0; k < 5; ++k) {
    const int n = 500;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string u = multiplex::GBKToUTF8(gbk).text;
      sink += multiplex::UTF8ToGBK(u).text.size();
    }
    const double convert_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    start = Clock::now();
    for (int i = 0; i < n; ++i) fennic.Call(big);
    const double call_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    std::printf("gbk bytes=%zu convert_us=%.2f call_us=%.2f share=%.4f\n", gbk.size(), convert_us, call_us,
                convert_us / call_us);
  }
  if (sink == 0) return 1;
  std::fflush(stdout);
  // The server's keep-alive workers would otherwise hold up the exit.
  _exit(0);
}
