// SPDX-License-Identifier: Apache-2.0
// Stopping the installation cleanly on SIGINT or SIGTERM.
//
// The handler only records the signal. The run driver hands CheckInterrupt
// to the installation, whose copy and rewrite loops ask it between chunks
// and unwind with an error, so every temporary file is removed on the
// ordinary failure path and nothing is half done when the run driver ends
// with the signal's status.
#ifndef OSTREL_UTIL_INTERRUPT_H_
#define OSTREL_UTIL_INTERRUPT_H_

#include <signal.h>

#include <string>

#include "ostrel/error.h"

namespace ostrel::util {

// Catches SIGINT and SIGTERM while it lives, starting with none caught; the
// previous handlers come back, and the signal is forgotten, when it goes.
class CatchInterrupts {
 public:
  CatchInterrupts();
  ~CatchInterrupts();
  CatchInterrupts(const CatchInterrupts&) = delete;
  CatchInterrupts& operator=(const CatchInterrupts&) = delete;

 private:
  struct sigaction old_int_;
  struct sigaction old_term_;
};

// The signal caught so far, or 0.
int InterruptSignal();

// "SIGINT", "SIGTERM", or "signal N".
std::string SignalName(int sig);

// Fails ("interrupted by signal N") once a signal has been caught.
Status CheckInterrupt();

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_INTERRUPT_H_
