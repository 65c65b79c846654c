// SPDX-License-Identifier: Apache-2.0
#include "common/log/logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/config/config.h"

namespace common::log {

// Holds the process-wide logger and decides where each record goes. Logger::Log drops what is
// below the level, then hands the rest to the host's callback if a route is set, else to the
// spdlog core, and in that case also to a bounded list in memory that the first callback takes
// over. Slots and routes are pointers swapped atomically: a reader takes neither lock nor
// reference, so an object once published must stay alive. InstallDefaults fills empty slots by
// compare-and-exchange, so of several threads racing for one slot a single object wins.
std::atomic<const Logger*> globalLogger{nullptr};
std::atomic<const LoggerProperties*> globalProperties{nullptr};

namespace {

// Takes levels outside the four named ones too: -5 becomes debug and 3 becomes critical.
spdlog::level::level_enum ToSpdlog(int32_t lvl) {
  if (lvl <= kDebugLevel) return spdlog::level::debug;
  switch (lvl) {
    case kInfoLevel:
      return spdlog::level::info;
    case kWarnLevel:
      return spdlog::level::warn;
    case kErrorLevel:
      return spdlog::level::err;
    default:
      return spdlog::level::critical;
  }
}

// Keeps one record on one line: line breaks inside a message are written as
// the two characters \n or \r.
void AppendOneLine(std::string* out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out->append("\\n");
    } else if (c == '\r') {
      out->append("\\r");
    } else {
      out->push_back(c);
    }
  }
}

// Callback and context travel behind one pointer, so a logging thread can't pair a new callback
// with an old context.
struct Route {
  RecordCallback callback;
  void* context;
  const Route* earlier;  // every route ever set stays reachable from `routes`
};
std::atomic<const Route*> route{nullptr};
std::atomic<const Route*> routes{nullptr};

// `mu` guards `handed_over` and `records`.
struct Kept {
  std::atomic<bool> on{false};  // read without the lock by every record
  std::mutex mu;
  // Set by the first callback and not reset, so a later callback gets no old records.
  bool handed_over = false;
  std::vector<std::pair<int32_t, std::string>> records;
};
constexpr size_t kMaxKept = 256;

// Never destroyed: a host thread may log while the process exits.
Kept& KeptRecords() {
  static Kept& kept = *new Kept();
  return kept;
}

// Once the list is full, new records are dropped and the earliest 256 stay. The relaxed read is
// enough because the flag guards no data; the list has its mutex.
void Keep(int32_t lvl, std::string_view text) {
  Kept& k = KeptRecords();
  if (!k.on.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(k.mu);
  if (k.records.size() < kMaxKept) k.records.emplace_back(lvl, std::string(text));
}

}  // namespace

void SetRecordCallback(RecordCallback callback, void* context) {
  const Route* fresh = nullptr;
  if (callback != nullptr) {
    auto* r = new Route{callback, context, routes.load()};
    // A failed exchange writes the current head into `r->earlier`, so the retry links to the right
    // route.
    while (!routes.compare_exchange_weak(r->earlier, r)) {
    }
    fresh = r;
  }
  route.store(fresh);  // the one replaced is left alive
  // Going back to the core leaves the kept records waiting for a first callback.
  if (fresh == nullptr) return;
  Kept& k = KeptRecords();
  std::vector<std::pair<int32_t, std::string>> records;
  {
    std::lock_guard lock(k.mu);
    if (k.handed_over) return;
    k.handed_over = true;
    // Moved out so that the callback runs without the lock: one that sets another callback would
    // otherwise block on the same mutex.
    records.swap(k.records);
  }
  for (const auto& [lvl, text] : records) callback(lvl, text.c_str(), context);
}

void KeepRecords(bool on) { KeptRecords().on.store(on); }

void Logger::Log(int32_t lvl, std::string_view msg, Fields fields,
                 const std::source_location& loc) const {
  if (core == nullptr || level == nullptr || lvl < level->load()) return;
  // Read once, so a route changed meanwhile can't split the handling of this record.
  const Route* to = route.load();
  // With no fields and no line break the message needs no rewriting, and the core can take it
  // without a copy.
  const bool one_line = fields.size() == 0 && msg.find_first_of("\r\n") == std::string_view::npos;
  if (one_line && to == nullptr) {
    const spdlog::source_loc where{loc.file_name(), static_cast<int>(loc.line()),
                                   loc.function_name()};
    core->log(where, ToSpdlog(lvl), msg);
    Keep(lvl, msg);
    return;
  }
  std::string text;
  text.reserve(msg.size() + 16 * fields.size());
  AppendOneLine(&text, msg);
  // Fields follow the message unquoted: "open" with path=/a and err=2 gives "open path=/a err=2".
  for (const Field& f : fields) {
    text.push_back(' ');
    AppendOneLine(&text, f.key);
    text.push_back('=');
    AppendOneLine(&text, f.value);
  }
  if (to != nullptr) {
    to->callback(lvl, text.c_str(), to->context);
    return;
  }
  const spdlog::source_loc where{loc.file_name(), static_cast<int>(loc.line()),
                                 loc.function_name()};
  core->log(where, ToSpdlog(lvl), text);
  Keep(lvl, text);
}

std::shared_ptr<spdlog::logger> NewStderrCore(std::shared_ptr<spdlog::sinks::sink>* sink) {
  auto out = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto core = std::make_shared<spdlog::logger>("fennic", out);
  core->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %s:%# %v");
  // Filtering is done by Logger against the shared level.
  core->set_level(spdlog::level::trace);
  if (sink != nullptr) *sink = out;
  return core;
}

void InstallDefaults() {
  if (config::GlobalConfig.load() == nullptr) {
    auto* root = new config::Config();
    root->level = "global";
    root->logEnable = 1;
    const config::Config* none = nullptr;
    // The loser of a race deletes its own node, which no other thread has seen.
    if (!config::GlobalConfig.compare_exchange_strong(none, root)) delete root;
  }

  const LoggerProperties* props = globalProperties.load();
  const Logger* logger = globalLogger.load();
  if (props != nullptr && logger != nullptr) return;

  // Deliberately never freed: a host thread may still be logging while the
  // process exits or the library is closed.
  std::atomic<int32_t>* level = props != nullptr && props->Level != nullptr
                                    ? props->Level
                                    : new std::atomic<int32_t>(kInfoLevel);
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::shared_ptr<spdlog::logger> core;
  if (logger != nullptr) {
    // The new properties share the existing logger's core; its sinks are not looked up, so their
    // Syncer stays null.
    core = logger->core;
  } else {
    core = NewStderrCore(&sink);
    auto* fresh = new Logger{core, level};
    const Logger* none = nullptr;
    if (!globalLogger.compare_exchange_strong(none, fresh)) delete fresh;
  }
  if (props == nullptr) {
    auto* fresh = new LoggerProperties{core, sink, level};
    const LoggerProperties* none = nullptr;
    if (!globalProperties.compare_exchange_strong(none, fresh)) delete fresh;
  }
}

// Changes the shared atomic in place, so a logger filtering by it follows from its next record.
void SetLevel(int32_t level) {
  const LoggerProperties* props = globalProperties.load();
  if (props != nullptr && props->Level != nullptr) props->Level->store(level);
}

}  // namespace common::log
