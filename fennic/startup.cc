// SPDX-License-Identifier: Apache-2.0
#include "fennic/startup.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "common/log/log.h"
#include "common/log/logger.h"
#include "fennic/multiplex/conf.h"
#include "fennic/multiplex/gbk.h"
#include "fennic/multiplex/parameter.h"
#include "fennic/multiplex/request.h"

namespace fennic {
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

void Initialise() noexcept {
  try {
    common::log::InstallDefaults();
    // Kept for the first log callback a host sets, which can only come later.
    common::log::KeepRecords(true);
    multiplex::LoadConfiguration();
    // Prepared here rather than in the first call: curl_global_init, and the
    // GBK tables when the host speaks GBK.
    multiplex::TransformClient();
    if (multiplex::Charset.load() == 1) multiplex::GBKToUTF8("\x81\x40");
  } catch (const std::exception& e) {
    LogCaughtFailure(e.what());
  } catch (...) {
    LogCaughtFailure("initialisation failed");
  }
  common::log::KeepRecords(false);
}

void* InitialisationThread(void*) {
  Initialise();
  return nullptr;
}

// Runs under the loader's lock: it only starts the thread and returns.
__attribute__((constructor)) void StartInitialisation() {
  if (pthread_create(&init_thread, nullptr, InitialisationThread, nullptr) == 0) {
    init_thread_started.store(true, std::memory_order_release);
  }
}

}  // namespace

void LogCaughtFailure(const char* what) noexcept {
  try {
    if (common::log::IsErrorEnabled()) common::log::Error(fmt::format("fennic: {}", what));
  } catch (...) {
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

}  // namespace fennic
