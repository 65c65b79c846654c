// The library's export and its load-time initialisation.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/log/log.h"
#include "fennic/multiplex/conf.h"
#include "fennic/multiplex/gbk.h"
#include "fennic/multiplex/parameter.h"
#include "fennic/multiplex/request.h"
#include "include/fennic.h"

namespace {

// Set once the initialisation has finished; calls then pass without a lock.
std::atomic<bool> ready{false};

// The initialisation thread, started by the constructor.
pthread_t init_thread;
std::atomic<bool> init_thread_started{false};

struct InitState {
  std::mutex mu;
  std::condition_variable cv;
  bool claimed = false;  // a caller is completing the initialisation
};

// Never destroyed: a host thread may be waiting in it while the process exits.
InitState& State() {
  static InitState& state = *new InitState();
  return state;
}

void LogFailure(const char* what) noexcept {
  try {
    if (logging::IsErrorEnabled()) logging::Error(fmt::format("fennic: {}", what));
  } catch (...) {
  }
}

void Initialise() noexcept {
  try {
    logging::InstallDefaults();
    multiplex::LoadConfiguration();
    // Prepared here rather than in the first call: curl_global_init, and the
    // GBK tables when the host speaks GBK.
    multiplex::TransformClient();
    if (multiplex::Charset.load() == 1) multiplex::GBKToUTF8("\x81\x40");
  } catch (const std::exception& e) {
    LogFailure(e.what());
  } catch (...) {
    LogFailure("initialisation failed");
  }
}

void* InitialisationThread(void*) {
  Initialise();
  return nullptr;
}

// Runs under the loader's lock: it only starts the thread and returns. If the
// thread cannot be started, the first call initialises instead.
__attribute__((constructor)) void StartInitialisation() {
  if (pthread_create(&init_thread, nullptr, InitialisationThread, nullptr) == 0) {
    init_thread_started.store(true, std::memory_order_release);
  }
}

// The first caller joins the initialisation thread, so that the thread has
// ended completely (its thread-local state, OpenSSL's included, released)
// before any call goes on; the other first callers wait for it.
void WaitUntilInitialised() {
  if (ready.load(std::memory_order_acquire)) return;
  InitState& s = State();
  std::unique_lock lock(s.mu);
  if (s.claimed) {
    s.cv.wait(lock, [] { return ready.load(std::memory_order_acquire); });
    return;
  }
  s.claimed = true;
  lock.unlock();
  if (init_thread_started.load(std::memory_order_acquire)) {
    pthread_join(init_thread, nullptr);
  } else {
    Initialise();
  }
  lock.lock();
  ready.store(true, std::memory_order_release);
  s.cv.notify_all();
}

// One write for the whole line, unbuffered, so lines of concurrent calls do
// not interleave.
void WriteStdoutLine(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 2);
  line.append(prefix).append(" ").append(message).push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

char* ToCString(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string Transform(const char* request) {
  WaitUntilInitialised();
  const bool gbk = multiplex::Charset.load(std::memory_order_relaxed) == 1;
  std::string text = request == nullptr ? std::string() : std::string(request);
  if (gbk) {
    multiplex::Conversion c = multiplex::GBKToUTF8(text);
    if (c.error) WriteStdoutLine("Error converting GBK to UTF-8:", c.error->message());
    text = std::move(c.text);
  }
  if (logging::IsDebugEnabled()) logging::Debug("接收的请求:" + text);
  std::string response = multiplex::RequestHttpTransformSql(text).value_or(std::string());
  if (logging::IsDebugEnabled()) logging::Debug("返回的应答:" + response);
  if (gbk) {
    multiplex::Conversion c = multiplex::UTF8ToGBK(response);
    if (c.error) WriteStdoutLine("Error converting UTF-8 to GBK:", c.error->message());
    response = std::move(c.text);
  }
  return response;
}

}  // namespace

extern "C" FENNIC_EXPORT char* TransformMultiSQL(char* request) {
  try {
    return ToCString(Transform(request));
  } catch (const std::exception& e) {
    LogFailure(e.what());
  } catch (...) {
    LogFailure("TransformMultiSQL failed");
  }
  return ToCString("");
}
