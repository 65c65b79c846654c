// SPDX-License-Identifier: Apache-2.0
// The history of runs: STATE/history.log, one JSON document per line, one
// line per run that reached the installation, oldest first.
//
// A run appends its line by writing the log anew through a temporary, synced
// and renamed, under a lock on the state directory: a crash leaves the old
// log or the new one, never a torn line, and the log keeps the last
// kHistoryRuns runs, so it never grows without bound.
#ifndef OSTREL_STATE_HISTORY_H_
#define OSTREL_STATE_HISTORY_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"

namespace ostrel::state {

inline constexpr int kHistoryFormatVersion = 1;
inline constexpr size_t kHistoryRuns = 1000;

// What became of a selected microservice in a run.
enum class Outcome {
  kInstalled,     // its swap landed
  kAsBefore,      // its installation failed or was interrupted: left as it was
  kNotAttempted,  // the run ended before it
  kPending,       // its swap was cut and waits for recovery (a journal is open)
};

// The word for `outcome` in the log ("installed", "as_before",
// "not_attempted", "pending").
std::string_view OutcomeName(Outcome outcome);

// The words for `outcome` on the console and in ostrelctl's listings
// ("已安装", "保持安装前的状态", "未安装", ...).
std::string_view OutcomeText(Outcome outcome);

struct ServiceOutcome {
  std::string service;
  std::string user_dir;  // absolute
  Outcome outcome = Outcome::kNotAttempted;
};

struct RunRecord {
  std::string time;  // UTC, ISO 8601: when the run ended
  std::string release;
  std::string package_dir;               // absolute
  std::vector<ServiceOutcome> services;  // the selected microservices, in file order
  int exit_status = 0;
};

// The log line of `run`, without its newline.
std::string HistoryLine(const RunRecord& run);

// Appends the line of `run` (see above). The path of the log in `*path`.
Status AppendHistory(const RunRecord& run, std::string* path);

// Calls `visit` with each line of the log in order, parsed (a line that does
// not parse is an error); no log is no line. Reads one line at a time.
Status ForEachRun(const std::function<Status(const RunRecord&, std::string_view line)>& visit);

}  // namespace ostrel::state

#endif  // OSTREL_STATE_HISTORY_H_
