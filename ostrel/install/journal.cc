// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/journal.h"

#include <dirent.h>
#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>

#include "common/util/file.h"
#include "common/util/path.h"
#include "ostrel/config_file.h"
#include "ostrel/install/replace.h"
#include "ostrel/install/service_lock.h"
#include "ostrel/state/state_dir.h"
#include "ostrel/util/console.h"
#include "ostrel/util/trust.h"

namespace ostrel::install {

namespace {

namespace cu = common::util;

constexpr int kFormatVersion = 1;
// A journal being written; one a kill left behind is no journal.
constexpr std::string_view kJournalTempPrefix = ".journal-";
// What a journal's name gets once its swap is settled.
constexpr std::string_view kSettledSuffix = ".settled";

std::string Encode(const SwapJournal& j) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  const auto str = [&](std::string_view s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  w.StartObject();
  str("format_version");
  w.Int(kFormatVersion);
  str("phase");
  str(j.phase == SwapJournal::Phase::kPreparing  ? "preparing"
      : j.phase == SwapJournal::Phase::kSwapping ? "swapping"
                                                 : "settled");
  str("service");
  str(j.service);
  str("user_dir");
  str(j.user_dir);
  str("dirs");
  w.StartArray();
  for (const std::string& d : j.dirs) str(d);
  w.EndArray();
  str("steps");
  w.StartArray();
  for (const SwapStep& s : j.steps) {
    w.StartObject();
    str("op");
    str(s.kind == SwapStep::Kind::kLand ? "land" : "remove");
    if (s.kind == SwapStep::Kind::kLand) {
      str("staged");
      str(s.staged);
    }
    str("dest");
    str(s.dest);
    str("kept");
    str(s.kept);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

Result<SwapJournal> Decode(const std::string& path, std::string_view text) {
  rapidjson::Document doc;
  const auto bad = [&] { return Fail(fmt::format("安装日志 {} 无法读取", path)); };
  if (auto st = ParseJsonText(text, &doc); !st) return bad();
  if (!doc.IsObject() || !doc.HasMember("format_version") || !doc["format_version"].IsInt() ||
      doc["format_version"].GetInt() != kFormatVersion) {
    return bad();
  }
  const auto text_of = [](const rapidjson::Value& obj,
                          const char* key) -> std::optional<std::string> {
    if (!obj.IsObject() || !obj.HasMember(key) || !obj[key].IsString()) return std::nullopt;
    return std::string(obj[key].GetString(), obj[key].GetStringLength());
  };
  SwapJournal j;
  auto phase = text_of(doc, "phase");
  if (!phase) return bad();
  if (*phase == "preparing") {
    j.phase = SwapJournal::Phase::kPreparing;
  } else if (*phase == "swapping") {
    j.phase = SwapJournal::Phase::kSwapping;
  } else if (*phase == "settled") {
    j.phase = SwapJournal::Phase::kSettled;
  } else {
    return bad();
  }
  auto service = text_of(doc, "service");
  auto user_dir = text_of(doc, "user_dir");
  if (!service || !user_dir || !doc.HasMember("steps") || !doc["steps"].IsArray()) return bad();
  j.service = *service;
  j.user_dir = *user_dir;
  if (!doc.HasMember("dirs") || !doc["dirs"].IsArray()) return bad();
  for (const rapidjson::Value& d : doc["dirs"].GetArray()) {
    if (!d.IsString()) return bad();
    j.dirs.emplace_back(d.GetString(), d.GetStringLength());
  }
  for (const rapidjson::Value& v : doc["steps"].GetArray()) {
    auto op = text_of(v, "op");
    auto dest = text_of(v, "dest");
    auto kept = text_of(v, "kept");
    if (!op || !dest || !kept || (*op != "land" && *op != "remove")) return bad();
    SwapStep s{*op == "land" ? SwapStep::Kind::kLand : SwapStep::Kind::kRemove, "", *dest, *kept};
    if (s.kind == SwapStep::Kind::kLand) {
      auto staged = text_of(v, "staged");
      if (!staged) return bad();
      s.staged = *staged;
    }
    j.steps.push_back(std::move(s));
  }
  return j;
}

bool Exists(const std::string& path) { return static_cast<bool>(cu::Lstat(path)); }

// A directory that exists and that no other account's link leads to: since
// the swap, its owner may have replaced it with one, and root's renames and
// removals would follow.
bool Trusted(const std::string& dir) {
  auto real = util::ResolveTrusted(dir, true);
  return real && Exists(*real);
}

}  // namespace

void RemoveDebris(const std::string& dir, const std::function<bool(std::string_view)>& ours) {
  auto names = cu::ListDir(dir);
  if (!names) return;  // nothing there, or nothing to do about it
  for (const cu::DirEntry& e : *names) {
    if (!IsToolTemporary(e.name) || e.type == DT_DIR || (ours && ours(e.name))) continue;
    const std::string path = cu::JoinPath({dir, e.name});
    if (auto st = cu::RemoveFile(path); !st) continue;
    util::Printf("删除上次中断的安装留下的临时文件: {}\n", path);
  }
}

Result<std::string> WriteJournal(const SwapJournal& journal, bool syncDir) {
  auto at = state::JournalPath(journal.user_dir, /*make=*/true);
  if (!at) return PassUp(at);
  const std::string path = std::move(*at);
  // Locked while it is written, so that another run's recovery leaves it
  // be; one that recovery took in the moment before is given up.
  std::optional<cu::TempFile> tmp;
  for (int attempt = 0; !tmp; ++attempt) {
    auto made = cu::TempFile::Create(cu::RawDirName(path), kJournalTempPrefix, 0644,
                                     cu::TempFile::OnFailure::kRemove, path);
    if (!made) return PassUp(made);
    const int err = cu::CurrentFileSystem().TryLock(made->file().fd());
    if (err == 0 || attempt == 100) {
      tmp.emplace(std::move(*made));
    } else {
      made->Forget();  // removed by whoever holds it; closed with `made`
    }
  }
  if (auto st = tmp->Write(Encode(journal)); !st) return PassUp(st);
  // Its data always reach the disk before its name: a power cut that keeps
  // a later change of a microservice's names keeps this journal whole.
  if (auto st = syncDir ? tmp->Commit(path) : tmp->Rename(path); !st) return PassUp(st);
  return path;
}

Result<std::string> MarkSettled(const std::string& path) {
  std::string settled = path + std::string(kSettledSuffix);
  if (auto st = cu::Rename(path, settled); !st) return PassUp(st);
  return settled;
}

Status CloseJournals(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto st = cu::RemoveFile(path); !st && !cu::IsNotExist(st.error())) return st;
  }
  return {};
}

Result<std::vector<OpenJournal>> FindOpenJournals() {
  auto root = state::StateDirPath();
  if (!root) return PassUp(root);
  const std::string dir = cu::JoinPath({*root, "journal"});
  auto names = cu::ListDir(dir);
  if (!names && cu::IsNotExist(names.error())) return std::vector<OpenJournal>{};
  if (!names) {
    // Not this account's to read (another account's state directory): no
    // journal of its own can be there.
    if (names.error().sys_errno() == EACCES) {
      util::Printf("无法读取安装日志目录，不检查上次中断的安装: {}\n", names.error().message());
      return std::vector<OpenJournal>{};
    }
    return PassUp(names);
  }
  std::vector<OpenJournal> open;
  for (const cu::DirEntry& e : *names) {
    const std::string path = cu::JoinPath({dir, e.name});
    // A journal being written is no journal yet: never acted on. One whose
    // writer is gone (its lock is free) is removed; one a run under way is
    // writing is left to it.
    if (e.name.starts_with(kJournalTempPrefix)) {
      // Removed only under its lock: a writer that finds it taken starts
      // another one (see WriteJournal).
      if (auto f = cu::OpenRead(path); f && cu::CurrentFileSystem().TryLock(f->fd()) == 0) {
        (void)cu::RemoveFile(path);
      }
      continue;
    }
    const bool settled =
        e.name.ends_with(std::string(state::kJournalSuffix) + std::string(kSettledSuffix));
    if (!settled && !e.name.ends_with(state::kJournalSuffix)) continue;
    auto text = cu::ReadWholeFile(path);
    if (!text) return PassUp(text);
    auto journal = Decode(path, *text);
    if (journal && settled) journal->phase = SwapJournal::Phase::kSettled;
    open.push_back({path, journal ? std::move(*journal) : SwapJournal{}, !journal});
  }
  std::sort(open.begin(), open.end(),
            [](const OpenJournal& a, const OpenJournal& b) { return a.path < b.path; });
  return open;
}

Result<Recovery> SettleSwap(const SwapJournal& journal) {
  if (journal.phase == SwapJournal::Phase::kPreparing) return Recovery::kPrepared;
  if (journal.phase == SwapJournal::Phase::kSettled) return Recovery::kFinished;
  std::set<std::string> dirs;
  for (const SwapStep& s : journal.steps) dirs.insert(cu::RawDirName(s.dest));
  bool any_dir = false;
  for (const std::string& d : dirs) any_dir = any_dir || Exists(d);
  if (!any_dir || !Exists(journal.user_dir)) return Recovery::kGone;

  // A new file is there when it is still staged or has landed (then its old
  // version, if it had one, has its kept name: the link came first). Steps in
  // a directory that is gone, or that another account's link now leads to,
  // are left out.
  const auto live = [&](const SwapStep& s) { return Trusted(cu::RawDirName(s.dest)); };
  bool all_there = true;
  for (const SwapStep& s : journal.steps) {
    if (s.kind != SwapStep::Kind::kLand || !live(s) || Exists(s.staged)) continue;
    if (!Exists(s.kept.empty() ? s.dest : s.kept)) all_there = false;
  }
  if (all_there) {
    for (const SwapStep& s : journal.steps) {
      if (!live(s)) continue;
      if (s.kind == SwapStep::Kind::kLand && Exists(s.staged)) {
        if (auto st = cu::Rename(s.staged, s.dest); !st) return PassUp(st);
      } else if (s.kind == SwapStep::Kind::kRemove && !s.kept.empty() && !Exists(s.kept) &&
                 Exists(s.dest)) {
        if (auto st = cu::Rename(s.dest, s.kept); !st) return PassUp(st);
      }
    }
  } else {
    for (auto it = journal.steps.rbegin(); it != journal.steps.rend(); ++it) {
      const SwapStep& s = *it;
      if (!live(s)) continue;
      // A new file without an old version that landed goes again.
      if (s.kind == SwapStep::Kind::kLand && s.kept.empty() && !Exists(s.staged) &&
          Exists(s.dest)) {
        if (auto st = cu::RemoveFile(s.dest); !st) return PassUp(st);
      }
      // The old version back under its name (a no-op when the name still
      // holds it: the kept name is then a second link to it).
      if (!s.kept.empty() && Exists(s.kept)) {
        if (auto st = cu::Rename(s.kept, s.dest); !st) return PassUp(st);
      }
    }
  }
  for (const std::string& d : dirs) {
    if (!Exists(d)) continue;
    if (auto st = cu::SyncDir(d); !st) return PassUp(st);
  }
  return all_there ? Recovery::kFinished : Recovery::kUndone;
}

Status RecoverCutSwaps(const std::function<Status()>& interrupted) {
  auto open = FindOpenJournals();
  if (!open) return PassUp(open);
  for (const OpenJournal& j : *open) {
    if (j.torn) {
      util::Printf("关闭无法读取的安装日志 {}\n", j.path);
      if (auto st = CloseJournals({j.path}); !st) return st;
      continue;
    }
    auto lock = ServiceLock::Acquire(j.journal.user_dir, j.journal.service, interrupted);
    if (!lock) return PassUp(lock);
    // Another run may have finished and closed it while this one waited.
    if (!Exists(j.path)) continue;
    auto how = SettleSwap(j.journal);
    if (!how) {
      return Fail(fmt::format("无法恢复服务 {} 上次中断的安装: {}", j.journal.service,
                              how.error().message()));
    }
    switch (*how) {
      case Recovery::kPrepared:
        util::Printf("恢复上次中断的安装: 服务 {} 保持安装前的状态\n", j.journal.service);
        break;
      case Recovery::kFinished:
        util::Printf("恢复上次中断的安装: 服务 {} 的文件替换已完成\n", j.journal.service);
        break;
      case Recovery::kUndone:
        util::Printf("恢复上次中断的安装: 服务 {} 已恢复为安装前的状态\n", j.journal.service);
        break;
      case Recovery::kGone:
        util::Printf("关闭上次中断的安装的日志: 服务 {} 的目录 {} 已不存在\n", j.journal.service,
                     j.journal.user_dir);
        break;
    }
    if (auto st = CloseJournals({j.path}); !st) return st;
    // The swap is settled and its journal gone: what is left of it goes.
    for (const std::string& dir : j.journal.dirs) {
      if (Trusted(dir)) RemoveDebris(dir);
    }
  }
  return {};
}

}  // namespace ostrel::install
