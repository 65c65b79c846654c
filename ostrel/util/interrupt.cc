// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/interrupt.h"

#include <fmt/format.h>

namespace ostrel::util {

namespace {

volatile sig_atomic_t caught = 0;

// Async-signal-safe: one store, nothing else.
void OnSignal(int sig) { caught = sig; }

}  // namespace

CatchInterrupts::CatchInterrupts() {
  caught = 0;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // Reads and writes in progress carry on; the loops notice between chunks.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &old_int_);
  ::sigaction(SIGTERM, &sa, &old_term_);
}

CatchInterrupts::~CatchInterrupts() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  caught = 0;
}

int InterruptSignal() { return caught; }

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return fmt::format("signal {}", sig);
  }
}

Status CheckInterrupt() {
  if (const int sig = caught; sig != 0) return Fail(fmt::format("interrupted by signal {}", sig));
  return {};
}

}  // namespace ostrel::util
