// SPDX-License-Identifier: Apache-2.0
// ostrelctl history: the log of runs, oldest first.
#include "ostrel/state/history.h"

#include <fmt/format.h>

#include "ostrel/ctl/commands.h"
#include "ostrel/ctl/output.h"
#include "ostrel/util/console.h"

namespace ostrel::ctl {

namespace {

const std::string kName = "ostrelctl history";

std::string TextLine(const state::RunRecord& run) {
  std::string line = fmt::format("{}  版本 {}  退出状态 {} ", util::Escape(run.time),
                                 util::Escape(run.release), run.exit_status);
  const char* sep = " ";
  for (const state::ServiceOutcome& s : run.services) {
    line += fmt::format("{}{}: {}", sep, util::Escape(s.service), state::OutcomeText(s.outcome));
    sep = ", ";
  }
  return line + "\n";
}

}  // namespace

int RunHistory(const std::vector<std::string>& args) {
  bool json = false;
  util::FlagSet flags("ostrelctl history");
  flags.Bool("json", &json, false,
             "print a versioned JSON document ({\"format_version\", \"runs\"}) instead of text");
  if (auto stop = ParseCommandLine(kName, flags, args)) return *stop;

  Output out;
  // The log's lines are JSON documents already: the document lists them as
  // they are, one run at a time.
  if (json)
    out.Write(fmt::format("{{\"format_version\":{},\"runs\":[", state::kHistoryFormatVersion));
  const char* sep = "";
  auto st = state::ForEachRun([&](const state::RunRecord& run, std::string_view line) -> Status {
    if (json) {
      out.Write(sep);
      out.Write(line);
      sep = ",\n";
    } else {
      out.Write(TextLine(run));
    }
    return {};
  });
  if (json) out.Write("]}\n");
  if (!st) {
    Complain(kName, st.error().message());
    return 1;
  }
  return out.Finish(0);
}

}  // namespace ostrel::ctl
