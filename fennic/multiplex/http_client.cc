// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <utility>

#include "common/util/ascii_case.h"
#include "fennic/multiplex/redact.h"

namespace fennic::multiplex {

struct HttpClient::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;        // the content type
  curl_slist* large_headers = nullptr;  // the content type, and no "Expect"
  bool large = false;                   // large_headers is set
  char errbuf[CURL_ERROR_SIZE] = {};
  MallocBuffer* body = nullptr;  // where the current response goes
  size_t max_body = 0;
  bool out_of_memory = false;
  bool too_large = false;
  // The response whose headers are being read.
  long status = 0;
  bool location = false;
  // The headers of the response that ends the exchange have all arrived:
  // from here on, what can fail is reading its body.
  bool final_headers = false;
};

namespace {

// The cap is checked here because libcurl 7.88's CURLOPT_MAXFILESIZE_LARGE
// does not stop a chunked answer or one without a length: a short count ends
// the transfer with CURLE_WRITE_ERROR.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<HttpClient::Handle*>(user);
  if (size * n > h->max_body - h->body->size()) {
    h->too_large = true;
    return 0;
  }
  if (!h->body->Append(data, size * n, h->max_body)) {
    h->out_of_memory = true;
    return 0;
  }
  return size * n;
}

// libcurl 7.88 adds "Expect: 100-continue" (a round trip before the body)
// only to bodies over 1 MB, and an empty "Expect:" header suppresses it. Every
// request pays for scanning a longer header list, so that list is used from
// well below libcurl's threshold on, not for every body.
constexpr size_t kLargeBody = 64 * 1024;

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<HttpClient::Handle*>(user);
  const std::string_view line(data, size * n);
  if (line.empty()) return size * n;
  // Called for every header line: dispatch on the first byte.
  switch (line[0]) {
    case 'H':
      if (line.starts_with("HTTP/")) {
        const size_t sp = line.find(' ');
        long status = 0;
        if (sp != std::string_view::npos) {
          std::from_chars(line.data() + sp + 1, line.data() + line.size(), status);
        }
        h->status = status;
        h->location = false;
        h->final_headers = false;
      }
      break;
    case 'L':
    case 'l':
      if (common::util::AsciiStartsWithIgnoreCase(line, "location:")) h->location = true;
      break;
    case '\r':
    case '\n':
      if (line == "\r\n" || line == "\n") {
        // libcurl follows a Location of any 3xx but 304; 1xx answers are interim.
        const bool redirect =
            h->status >= 300 && h->status < 400 && h->status != 304 && h->location;
        h->final_headers = h->status >= 200 && !redirect;
      }
      break;
    default:
      break;
  }
  return size * n;
}

std::string CheckUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "out of memory";
  std::string problem;
  // No scheme guessing: the service URL must say http or https.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    problem = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr) {
      const std::string_view s(scheme);
      if (s != "http" && s != "https")
        problem = fmt::format("unsupported protocol scheme \"{}\"", s);
      curl_free(scheme);
    }
  }
  curl_url_cleanup(u);
  return problem;
}

}  // namespace

void EnsureCurlGlobalInit() {
  // Never cleaned up: a host thread may be inside a request while the
  // process exits.
  static const bool done = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)done;
}

HttpClient::HttpClient(HttpSettings settings)
    : settings_(std::move(settings)), log_url_(RedactUserInfo(settings_.url)) {
  EnsureCurlGlobalInit();
  url_error_ = CheckUrl(settings_.url);
  // Release then never allocates under the lock.
  idle_.reserve(settings_.idle_cap);
}

HttpClient::~HttpClient() {
  std::lock_guard lock(mu_);
  for (const IdleHandle& idle : idle_) Destroy(idle.handle);
  idle_.clear();
}

void HttpClient::Destroy(Handle* h) {
  if (h == nullptr) return;
  if (h->easy != nullptr) curl_easy_cleanup(h->easy);
  curl_slist_free_all(h->headers);
  curl_slist_free_all(h->large_headers);
  delete h;
}

HttpClient::Handle* HttpClient::NewHandle() const {
  auto* h = new Handle();
  h->easy = curl_easy_init();
  h->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  h->large_headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for large bodies.
  if (h->large_headers != nullptr)
    h->large_headers = curl_slist_append(h->large_headers, "Expect:");
  if (h->easy == nullptr || h->headers == nullptr || h->large_headers == nullptr) {
    Destroy(h);
    return nullptr;
  }
  CURL* e = h->easy;
  h->max_body = settings_.max_answer_bytes;
  curl_easy_setopt(e, CURLOPT_URL, settings_.url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, h);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.time_limit.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  // A handle may hold a connection to the service and one to a redirect target.
  curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 2L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str());
  // Set explicitly (possibly empty) so that libcurl reads no proxy variable
  // of its own.
  curl_easy_setopt(e, CURLOPT_PROXY, settings_.proxy.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, settings_.proxy.no_proxy.c_str());
  return h;
}

// A thread gets back the handle it used last when that one is idle: its
// memory is then most likely still in the cache of the CPU the thread runs
// on, rather than in another CPU's. Otherwise the most recently used one,
// whose connection is the least likely to have been closed by the server.
HttpClient::Handle* HttpClient::Acquire() {
  const auto limit = std::chrono::steady_clock::now() - settings_.idle_timeout;
  const std::thread::id self = std::this_thread::get_id();
  std::vector<IdleHandle> expired;
  Handle* h = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty() && idle_.front().since < limit) {
      auto keep = std::find_if(idle_.begin(), idle_.end(),
                               [&](const IdleHandle& x) { return x.since >= limit; });
      expired.assign(idle_.begin(), keep);
      idle_.erase(idle_.begin(), keep);
    }
    if (!idle_.empty()) {
      auto pick = idle_.end() - 1;
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->user == self) {
          pick = std::prev(it.base());
          break;
        }
      }
      h = pick->handle;
      idle_.erase(pick);
    }
  }
  for (const IdleHandle& x : expired) Destroy(x.handle);
  return h != nullptr ? h : NewHandle();
}

void HttpClient::Release(Handle* h) {
  const IdleHandle idle{h, std::this_thread::get_id(), std::chrono::steady_clock::now()};
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < settings_.idle_cap) {
      idle_.push_back(idle);
      return;
    }
  }
  Destroy(h);
}

size_t HttpClient::IdleHandles() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::expected<MallocBuffer, HttpFailure> HttpClient::Post(std::string_view body, long* status) {
  if (!url_error_.empty()) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::kRequest,
                                       fmt::format("Post \"{}\": {}", log_url_, url_error_)});
  }
  Handle* h = Acquire();
  if (h == nullptr) {
    return std::unexpected(
        HttpFailure{HttpFailure::Kind::kRequest,
                    fmt::format("Post \"{}\": cannot create a libcurl handle", log_url_)});
  }
  MallocBuffer response;
  h->body = &response;
  h->out_of_memory = false;
  h->too_large = false;
  h->status = 0;
  h->location = false;
  h->final_headers = false;
  h->errbuf[0] = '\0';
  if (const bool large = body.size() > kLargeBody; large != h->large) {
    curl_easy_setopt(h->easy, CURLOPT_HTTPHEADER, large ? h->large_headers : h->headers);
    h->large = large;
  }
  // Never a null pointer: libcurl would then read the body from stdin.
  curl_easy_setopt(h->easy, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(h->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode rc = curl_easy_perform(h->easy);
  h->body = nullptr;
  std::optional<HttpFailure> failure;
  if (rc != CURLE_OK && h->too_large) {
    failure = HttpFailure{HttpFailure::Kind::kTooLarge,
                          fmt::format("Post \"{}\": the answer is longer than {} bytes", log_url_,
                                      settings_.max_answer_bytes)};
  } else if (rc != CURLE_OK) {
    std::string msg = h->out_of_memory       ? "out of memory"
                      : h->errbuf[0] != '\0' ? h->errbuf
                                             : curl_easy_strerror(rc);
    if (h->final_headers) {
      failure = HttpFailure{HttpFailure::Kind::kReadBody, std::move(msg)};
    } else {
      failure =
          HttpFailure{HttpFailure::Kind::kRequest, fmt::format("Post \"{}\": {}", log_url_, msg)};
    }
  }
  if (failure) failure->timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  if (status != nullptr) *status = h->status;
  Release(h);
  if (failure) return std::unexpected(std::move(*failure));
  return response;
}

}  // namespace fennic::multiplex
