// SPDX-License-Identifier: Apache-2.0
#include "ostrel/state/history.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <time.h>

#include <cerrno>

#include "common/util/file.h"
#include "common/util/line_reader.h"
#include "common/util/path.h"
#include "ostrel/state/state_dir.h"

namespace ostrel::state {

namespace {

namespace cu = common::util;

constexpr std::string_view kLogName = "history.log";
// A line names every selected microservice: a generous bound.
constexpr cu::LineLimits kLineLimits{1 << 20, 1 << 20};
// How long a run waits for another one to finish its line.
constexpr int kLockTries = 200;  // of 50 ms

struct OutcomeWords {
  Outcome outcome;
  std::string_view name;  // in the log
  std::string_view text;  // for people
};
// OutcomeName, OutcomeText and ParseLine all search this table, so an Outcome needs its row here.
// Without one, HistoryLine would write an empty outcome, which ParseLine then refuses as unknown.
// The `name` words are stored in logs already written, so changing one makes older lines
// unreadable.
constexpr OutcomeWords kOutcomes[] = {
    {Outcome::kInstalled, "installed", "已安装"},
    {Outcome::kAsBefore, "as_before", "保持安装前的状态"},
    {Outcome::kNotAttempted, "not_attempted", "未安装"},
    {Outcome::kPending, "pending", "替换被中断，等待下次运行恢复"},
};

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(Writer& w, std::string_view key, std::string_view value) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// The state directory, locked against other runs appending at once.
Result<cu::File> LockStateDir(const std::string& dir) {
  // The lock is taken on the directory, not on the log, because each append replaces the log by a
  // rename and a lock on the old file would not cover the new one.
  auto d = cu::OpenRead(dir);
  if (!d) return PassUp(d);
  for (int i = 0;; ++i) {
    const int err = cu::CurrentFileSystem().TryLock(d->fd());
    if (err == 0) return d;
    // Only EWOULDBLOCK, another holder, is worth waiting for; other errors end the loop at once.
    // With 200 pauses of 50 ms a run gives up after about 10 seconds, on its 201st attempt.
    if (err != EWOULDBLOCK || i >= kLockTries) return Fail(Error::Sys("lock", dir, err));
    const struct timespec pause { 0, 50 * 1000 * 1000 };
    ::nanosleep(&pause, nullptr);
  }
}

// Calls `visit` with each line of the file `path`; a missing file has none.
Status ForEachLine(const std::string& path, const std::function<Status(std::string_view)>& visit) {
  auto file = cu::OpenRegular(path);
  // Before the first run there is no log, which counts as an empty one; other failures to open are
  // passed up.
  if (!file) return cu::IsNotExist(file.error()) ? Status{} : PassUp(file);
  cu::LineReader lines(file->fd(), path, kLineLimits);
  for (;;) {
    std::string_view line;
    auto more = lines.Next(&line);
    if (!more) return PassUp(more);
    if (!*more) return {};
    // The first failure of `visit` ends the reading and becomes the result, so callers can stop
    // early by returning an error.
    if (auto st = visit(line); !st) return st;
  }
}

Result<RunRecord> ParseLine(std::string_view line) {
  rapidjson::Document doc;
  // The iterative parser keeps its state on the heap, so deeply nested input cannot exhaust the
  // call stack.
  doc.Parse<rapidjson::kParseIterativeFlag>(line.data(), line.size());
  if (doc.HasParseError()) {
    return Fail(fmt::format("{} (at offset {})", rapidjson::GetParseError_En(doc.GetParseError()),
                            doc.GetErrorOffset()));
  }
  // Gives null both for a missing member and for one that is not a string, so one test covers
  // either case. The pointer points into `doc` and must be copied before `doc` goes away.
  const auto text = [](const rapidjson::Value& o, const char* key) -> const char* {
    auto it = o.FindMember(key);
    return it != o.MemberEnd() && it->value.IsString() ? it->value.GetString() : nullptr;
  };
  // The version is checked before the other fields, so a line of another layout is reported as
  // such and not as one with missing fields.
  if (!doc.IsObject() || !doc.HasMember("format_version") || !doc["format_version"].IsInt() ||
      doc["format_version"].GetInt() != kHistoryFormatVersion) {
    return Fail("不是本版本的运行记录");
  }
  RunRecord run;
  const char* time = text(doc, "time");
  const char* release = text(doc, "release");
  const char* package_dir = text(doc, "package_dir");
  auto status = doc.FindMember("exit_status");
  auto services = doc.FindMember("services");
  if (time == nullptr || release == nullptr || package_dir == nullptr ||
      status == doc.MemberEnd() || !status->value.IsInt() || services == doc.MemberEnd() ||
      !services->value.IsArray()) {
    return Fail("缺少或错误的字段");
  }
  run.time = time;
  run.release = release;
  run.package_dir = package_dir;
  run.exit_status = status->value.GetInt();
  for (const rapidjson::Value& s : services->value.GetArray()) {
    const char* name = s.IsObject() ? text(s, "service") : nullptr;
    const char* dir = s.IsObject() ? text(s, "user_dir") : nullptr;
    const char* outcome = s.IsObject() ? text(s, "outcome") : nullptr;
    if (name == nullptr || dir == nullptr || outcome == nullptr) return Fail("缺少或错误的字段");
    ServiceOutcome o{name, dir};
    bool known = false;
    // The stored word is mapped back to its enumerator; an unknown word fails the whole line
    // instead of leaving the default kNotAttempted, which would misreport the run.
    for (const OutcomeWords& w : kOutcomes) {
      if (w.name == outcome) o.outcome = w.outcome, known = true;
    }
    if (!known) return Fail(fmt::format("未知的结果 {}", outcome));
    run.services.push_back(std::move(o));
  }
  return run;
}

}  // namespace

std::string_view OutcomeName(Outcome outcome) {
  for (const OutcomeWords& w : kOutcomes) {
    if (w.outcome == outcome) return w.name;
  }
  return "";
}

std::string_view OutcomeText(Outcome outcome) {
  for (const OutcomeWords& w : kOutcomes) {
    if (w.outcome == outcome) return w.text;
  }
  return "";
}

// The writer escapes control characters inside strings, so a newline in a path or name cannot
// split the record over two lines. ParseLine requires each member written here, so the two must
// change together.
std::string HistoryLine(const RunRecord& run) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("format_version");
  w.Int(kHistoryFormatVersion);
  Text(w, "time", run.time);
  Text(w, "release", run.release);
  Text(w, "package_dir", run.package_dir);
  w.Key("services");
  w.StartArray();
  for (const ServiceOutcome& s : run.services) {
    w.StartObject();
    Text(w, "service", s.service);
    Text(w, "user_dir", s.user_dir);
    Text(w, "outcome", OutcomeName(s.outcome));
    w.EndObject();
  }
  w.EndArray();
  w.Key("exit_status");
  w.Int(run.exit_status);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// `*path` is set as soon as the directory is known, so the caller can name the log even when a
// later step fails. The directory must exist before LockStateDir can open it.
Status AppendHistory(const RunRecord& run, std::string* path) {
  auto root = StateDirPath();
  if (!root) return PassUp(root);
  *path = cu::JoinPath({*root, kLogName});
  // Made as StateSubdir makes the state directory itself.
  if (auto made = StateSubdir(""); !made) return PassUp(made);
  // The lock is held from the count to the rename. Otherwise two runs could copy the same old log,
  // and the later rename would drop the line of the earlier one.
  auto lock = LockStateDir(*root);
  if (!lock) return PassUp(lock);
  // Only a run that holds the lock writes a temporary here.
  RemoveLeftStateFiles(*root);

  // The log is read twice: once to count its lines, once to copy those that stay. This avoids
  // holding up to kHistoryRuns lines in memory.
  size_t lines = 0;
  if (auto st = ForEachLine(*path, [&](std::string_view) { return ++lines, Status{}; }); !st) {
    return st;
  }
  // Leaves room for the new line: with 1000 lines skip is 1, so 999 old lines and the new one make
  // 1000; with 999 lines nothing is skipped.
  const size_t skip = lines >= kHistoryRuns ? lines - kHistoryRuns + 1 : 0;
  auto out = CreateStateFile(*root);
  if (!out) return PassUp(out);
  size_t seen = 0;
  if (auto st = ForEachLine(*path,
                            [&](std::string_view line) -> Status {
                              if (seen++ < skip) return {};
                              // Old lines are copied as they are, without parsing, so a line that
                              // ParseLine would refuse does not stop new runs from being recorded.
                              if (auto w = out->Write(line); !w) return w;
                              return out->Write("\n");
                            });
      !st) {
    return st;
  }
  if (auto st = out->Write(HistoryLine(run) + "\n"); !st) return st;
  if (auto st = PublishStateFile(*out, *path); !st) return st;
  // Closing the directory gives up the lock, which is why it comes after the new log is in place.
  return lock->Close();
}

// Takes no lock: the log is replaced by a rename, so a reader that has opened it goes on reading
// that same file. Lines before a bad one have already been visited when the error is returned.
Status ForEachRun(const std::function<Status(const RunRecord&, std::string_view line)>& visit) {
  auto root = StateDirPath();
  if (!root) return PassUp(root);
  const std::string path = cu::JoinPath({*root, kLogName});
  size_t number = 0;
  return ForEachLine(path, [&](std::string_view line) -> Status {
    // Counted before parsing, so the number in the message starts at 1, as in an editor.
    ++number;
    auto run = ParseLine(line);
    if (!run)
      return Fail(fmt::format("运行记录 {} 第 {} 行有误: {}", path, number, run.error().message()));
    return visit(*run, line);
  });
}

}  // namespace ostrel::state
