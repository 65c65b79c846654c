// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/transaction.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/util/file.h"
#include "common/util/path.h"
#include "common/util/sha256.h"
#include "ostrel/install/journal.h"
#include "ostrel/util/console.h"
#include "ostrel/util/interrupt.h"
#include "ostrel/util/trust.h"

namespace ostrel::install {

namespace {

namespace cu = common::util;

std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

Result<std::pair<dev_t, ino_t>> Transaction::DirId(const std::string& dir) {
  auto st = cu::Stat(dir);
  if (!st) return PassUp(st);
  return std::pair{st->st_dev, st->st_ino};
}

Result<Transaction::Slot> Transaction::SlotOf(const std::string& path) {
  auto id = DirId(cu::RawDirName(path));
  if (!id) return PassUp(id);
  return Slot{id->first, id->second, BaseOf(path)};
}

Status Transaction::MakeDirs(const std::string& dir) {
  // The missing directories, deepest first, as MkdirAll will make them.
  std::vector<std::string> missing;
  for (std::string d = dir; !d.empty() && d != "/" && d != ".";) {
    auto st = cu::Stat(d);
    if (st || !cu::IsNotExist(st.error())) break;
    missing.push_back(d);
    size_t end = d.size();
    while (end > 0 && d[end - 1] == '/') --end;
    while (end > 0 && d[end - 1] != '/') --end;
    while (end > 0 && d[end - 1] == '/') --end;
    d.resize(end);
  }
  auto made = cu::MkdirAll(dir);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!cu::Stat(*it)) break;
    made_dirs_.push_back(*it);
    dirs_.Add(cu::RawDirName(*it));
  }
  return made;
}

Status Transaction::CleanDir(const std::string& dir) {
  auto id = DirId(dir);
  if (!id) return {};  // nothing to clean where nothing is
  if (cleaned_.contains(*id)) return {};
  auto names = cu::ListDir(dir);
  if (!names) return PassUp(names);
  return Adjust(dir, *names);
}

Status Transaction::Adjust(const std::string& dir, std::vector<cu::DirEntry>& names) {
  auto id = DirId(dir);
  if (!id) return PassUp(id);
  // The tool's temporary names never show; those of a killed run go.
  if (cleaned_.insert(*id).second) {
    RemoveDebris(dir, [this](std::string_view name) { return own_.contains(std::string(name)); });
  }
  std::erase_if(names, [&](const cu::DirEntry& e) { return IsToolTemporary(e.name); });
  for (auto it = changes_.lower_bound(Slot{id->first, id->second, ""});
       it != changes_.end() && it->first.dev == id->first && it->first.ino == id->second; ++it) {
    const auto named = [&](const cu::DirEntry& e) { return e.name == it->first.name; };
    if (!it->second.staged) {
      std::erase_if(names, named);
    } else if (std::none_of(names.begin(), names.end(), named)) {
      names.push_back({it->first.name, DT_REG});
    }
  }
  return {};
}

Status Transaction::Walk(const std::string& root, const util::WalkVisit& visit) {
  return util::WalkTree(root, visit,
                        [this](const std::string& dir, std::vector<cu::DirEntry>& names) {
                          return Adjust(dir, names);
                        });
}

Status Transaction::Remove(const std::string& path) {
  auto slot = SlotOf(path);
  if (!slot) return PassUp(slot);
  auto it = changes_.find(*slot);
  if (it == changes_.end()) {
    changes_.emplace(*slot, Change{std::nullopt, path, true, true});
    order_.push_back(*slot);
    return {};
  }
  Change& c = it->second;
  c.removed = true;
  if (c.staged) {
    auto retired = c.staged->Retire();
    c.staged.reset();
    if (!retired) return retired;
  }
  // The slot keeps its place in the plan order; with nothing on disk there
  // is nothing left to do at commit.
  c.path = path;
  return {};
}

Status Transaction::Own(const std::string& tempPath, const std::string& dir) {
  own_.insert(BaseOf(tempPath));
  return CleanDir(dir);
}

Result<Transaction::Seen> Transaction::Follow(const std::string& path) {
  // Each name on the way is looked up in the transaction first: what it
  // removed is gone and what it staged is a regular file, whatever the disk
  // still holds there. Only trusted links are followed.
  std::string name = path;
  for (int hops = 0;; ++hops) {
    if (auto slot = SlotOf(name)) {
      if (auto it = changes_.find(*slot); it != changes_.end()) return Seen{name, &it->second};
    }
    auto st = cu::Lstat(name);
    if (!st || !S_ISLNK(st->st_mode)) return Seen{name, nullptr};
    auto trusted = util::TrustedLink(name, *st);
    if (!trusted) return PassUp(trusted);
    if (!*trusted) return Seen{name, nullptr, true};
    if (hops == 40) return Fail(Error::Sys("open", path, ELOOP));
    std::string target;
    if (const int e = cu::CurrentFileSystem().ReadLink(name, &target); e != 0) {
      return Fail(Error::Sys("open", path, e));
    }
    // Not cleaned: ".." after a linked directory is the kernel's to resolve.
    name = target.starts_with('/') ? target : cu::RawDirName(name) + "/" + target;
  }
}

Result<std::string> Transaction::Destination(const std::string& path) {
  auto seen = Follow(path);
  if (!seen) return PassUp(seen);
  return std::move(seen->path);
}

Result<StagedFile> Transaction::Replacing(const std::string& dest) {
  auto seen = Follow(dest);
  if (!seen) return PassUp(seen);
  // A file this transaction removed is gone, and another account's link is
  // replaced, not written through: the new file takes nothing of either.
  const bool fresh = seen->untrusted || (seen->change != nullptr && seen->change->removed);
  auto f = fresh ? StagedFile::Fresh(seen->path, dest) : StagedFile::Replacing(seen->path, dest);
  if (!f) return PassUp(f);
  f->set_sha256(sha256_);
  if (auto st = Own(f->path(), cu::RawDirName(f->target())); !st) return PassUp(st);
  return std::move(*f);
}

Result<cu::TempFile> Transaction::CreateTemp(const std::string& dir, mode_t mode,
                                             cu::TempFile::OnFailure onFailure,
                                             std::string_view labelPrefix) {
  auto f = cu::TempFile::Create(dir, kStagePrefix, mode, onFailure, "", labelPrefix);
  if (!f) return PassUp(f);
  if (auto st = Own(f->path(), dir); !st) return PassUp(st);
  return std::move(*f);
}

Status Transaction::Add(StagedFile file) {
  auto slot = SlotOf(file.target());
  if (!slot) return PassUp(slot);
  // Complete: its bits and owner are final.
  auto staged_stat = cu::Lstat(file.path());
  if (!staged_stat) return PassUp(staged_stat);
  auto it = changes_.find(*slot);
  if (it == changes_.end()) {
    const bool on_disk = static_cast<bool>(cu::Lstat(file.target()));
    it = changes_.emplace(*slot, Change{std::nullopt, file.target(), on_disk}).first;
    order_.push_back(*slot);
  } else if (it->second.staged) {
    auto retired = it->second.staged->Retire();
    it->second.staged.reset();
    if (!retired) return retired;
  }
  it->second.path = file.target();
  it->second.staged.emplace(std::move(file));
  it->second.staged_stat = *staged_stat;
  return LimitUnsynced();
}

Status Transaction::LimitUnsynced() {
  // Each file waiting for its sync holds a descriptor: past the limit the
  // oldest are synced now (their writeback, started long before, is done).
  std::vector<StagedFile*> waiting;
  for (const Slot& slot : order_) {
    auto it = changes_.find(slot);
    if (it != changes_.end() && it->second.staged && !it->second.staged->synced()) {
      waiting.push_back(&*it->second.staged);
    }
  }
  for (size_t i = 0; i + kMaxUnsynced < waiting.size(); ++i) {
    if (auto st = waiting[i]->Sync(); !st) return st;
  }
  return {};
}

Status Transaction::SyncStaged() {
  // One wait for all of them: their writeback has been running since each
  // was written, so most of it is done by now.
  for (const Slot& slot : order_) {
    auto it = changes_.find(slot);
    if (it == changes_.end() || !it->second.staged) continue;
    if (auto st = it->second.staged->Sync(); !st) return st;
    if (auto st = CheckInterrupt(); !st) return st;
  }
  return {};
}

Result<std::string> Transaction::Current(const std::string& path) {
  auto seen = Follow(path);
  if (!seen) return PassUp(seen);
  // Never read through another account's link (it may lead to another
  // tenant's file): the error names it.
  if (seen->untrusted) return util::ResolveTrusted(path, true);
  if (seen->change == nullptr) return path;
  if (seen->change->staged) return seen->change->staged->path();
  return Fail(Error::Sys("open", path, ENOENT));
}

Result<std::string> Transaction::OldVersionName(const std::string& path) {
  const std::string dir = cu::RawDirName(path);
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}/{}{}", dir, kOldVersionPrefix, cu::RandomNameNumber());
    auto st = cu::Lstat(name);
    if (!st && cu::IsNotExist(st.error())) {
      own_.insert(BaseOf(name));
      return name;
    }
    if (!st) return PassUp(st);
    if (attempt >= 100) return Fail(Error::Sys("link", name, EEXIST));
  }
}

void DirSyncs::Take(DirSyncs& other) {
  dirs_.merge(other.dirs_);
  for (ServiceLock& lock : other.locks_) locks_.push_back(std::move(lock));
  other.locks_.clear();
  journals_.insert(journals_.end(), other.journals_.begin(), other.journals_.end());
  old_versions_.insert(old_versions_.end(), other.old_versions_.begin(), other.old_versions_.end());
  other.journals_.clear();
  other.old_versions_.clear();
}

Status DirSyncs::SyncAll() {
  while (!dirs_.empty()) {
    if (auto st = cu::SyncDir(*dirs_.begin()); !st) return st;
    dirs_.erase(dirs_.begin());
  }
  // The swaps are durable: the old versions they kept go, then their
  // journals. One that cannot be removed now is removed by the next run.
  std::vector<std::string> paths;
  for (const std::string& path : journals_) {
    auto settled = MarkSettled(path);
    if (!settled) return PassUp(settled);
    paths.push_back(std::move(*settled));
  }
  journals_.clear();
  for (const std::string& old : old_versions_) {
    if (auto st = cu::RemoveFile(old); !st && !cu::IsNotExist(st.error())) {
      util::Printf("无法删除临时文件 {}: {}\n", old, st.error().message());
    }
  }
  old_versions_.clear();
  auto closed = CloseJournals(paths);
  locks_.clear();
  return closed;
}

Result<std::vector<Transaction::Step>> Transaction::PlanSwap() {
  std::vector<Step> lands, removals;
  for (const Slot& slot : order_) {
    auto it = changes_.find(slot);
    if (it == changes_.end()) continue;
    Change& c = it->second;
    // Each name still lies in the directory it was planned in: a directory
    // renamed or swapped for a link meanwhile stops the swap before it
    // starts.
    if (auto now = SlotOf(c.path); !now || *now != slot) {
      return Fail(
          fmt::format("目录 {} 在安装过程中被替换，服务保持安装前的状态", cu::RawDirName(c.path)));
    }
    // A file that lands as it is stays untouched.
    if (c.unchanged || (!c.staged && !c.on_disk)) continue;
    Step step{{c.staged ? SwapStep::Kind::kLand : SwapStep::Kind::kRemove,
               c.staged ? c.staged->path() : "", c.path, ""},
              &c};
    // The old version keeps a second name until the swap is durable, so
    // that it can be put back.
    if (!c.staged || cu::Lstat(c.path)) {
      auto old = OldVersionName(c.path);
      if (!old) return PassUp(old);
      step.swap.kept = std::move(*old);
    }
    (c.staged ? lands : removals).push_back(std::move(step));
  }
  // New files first, each replacing its old version in one step; then the
  // files that go.
  lands.insert(lands.end(), removals.begin(), removals.end());
  return lands;
}

Status Transaction::Apply(const Step& step) {
  dirs_.Add(cu::RawDirName(step.swap.dest));
  if (step.swap.kind == SwapStep::Kind::kRemove) return cu::Rename(step.swap.dest, step.swap.kept);
  if (!step.swap.kept.empty()) {
    if (auto st = cu::Link(step.swap.dest, step.swap.kept); !st) return st;
  }
  auto landed = step.change->staged->Land();
  // The old version is still at its name: its second one goes.
  if (!landed && !step.swap.kept.empty()) (void)cu::RemoveFile(step.swap.kept);
  return landed;
}

bool Transaction::Undo(const std::vector<Step>& steps, size_t applied) {
  bool whole = true;
  for (size_t i = applied; i-- > 0;) {
    const SwapStep& s = steps[i].swap;
    const Status st = s.kept.empty() ? cu::RemoveFile(s.dest) : cu::Rename(s.kept, s.dest);
    if (!st) {
      util::Printf("无法恢复文件 {}: {}\n", s.dest, st.error().message());
      whole = false;
    }
  }
  return whole;
}

// A file that cannot be read is not the same: it is replaced, as any other.
bool Transaction::SameAsInPlace(const FileChange& planned, const std::string& staged) {
  auto old = cu::Lstat(planned.path);
  if (!old) return false;
  if (!S_ISREG(old->st_mode) || (old->st_mode & 07777) != planned.mode ||
      old->st_uid != planned.uid || old->st_gid != planned.gid ||
      static_cast<uint64_t>(old->st_size) != planned.size) {
    return false;
  }
  // Byte for byte: a file that another account owns could be made to match
  // any digest but a strong one, and this needs none.
  auto in = cu::OpenRegular(planned.path);
  if (!in) return false;
  // The file looked at, not one put at its name since (a link is not the
  // same, whatever it leads to).
  if (auto now = in->Stat(); !now || now->st_dev != old->st_dev || now->st_ino != old->st_ino) {
    return false;
  }
  auto neu = cu::OpenRegular(staged);
  if (!neu) return false;
  std::string a(64 * 1024, '\0'), b(64 * 1024, '\0');
  for (off_t at = 0;;) {
    auto n = in->ReadAt(a.data(), a.size(), at);
    if (!n) return false;
    auto m = neu->ReadAt(b.data(), *n == 0 ? 1 : *n, at);
    if (!m || *m != *n) return false;
    if (*n == 0) return true;
    if (std::memcmp(a.data(), b.data(), *n) != 0) return false;
    at += static_cast<off_t>(*n);
  }
}

void Transaction::Settle() {
  if (settled_) return;
  settled_ = true;
  for (const Slot& slot : order_) {
    auto it = changes_.find(slot);
    if (it == changes_.end()) continue;
    Change& c = it->second;
    FileChange f;
    f.path = c.path;
    if (!c.staged) {
      if (!c.on_disk) continue;
      f.action = FileChange::Action::kRemove;
      if (auto old = cu::Lstat(c.path)) {
        f.size = static_cast<uint64_t>(old->st_size);
        f.mode = old->st_mode & 07777;
        f.uid = old->st_uid;
        f.gid = old->st_gid;
      }
      planned_.push_back(std::move(f));
      continue;
    }
    f.source = c.staged->source();
    f.size = c.staged->size();
    f.sha256 = c.staged->sha256();
    f.crc32 = c.staged->crc32();
    f.mode = c.staged_stat.st_mode & 07777;
    f.uid = c.staged_stat.st_uid;
    f.gid = c.staged_stat.st_gid;
    f.action = cu::Lstat(c.path) ? FileChange::Action::kReplace : FileChange::Action::kCreate;
    if (f.action == FileChange::Action::kReplace && SameAsInPlace(f, c.staged->path())) {
      // What is there stays, also when a removal earlier in the plan took
      // it: the same file comes back.
      f.action = FileChange::Action::kUnchanged;
      c.unchanged = true;
      c.staged->Drop();
      c.staged.reset();
    }
    planned_.push_back(std::move(f));
  }
}

Status Transaction::Commit() {
  Settle();
  // Every new file on disk before the first rename, so that no name ever
  // points at data a crash could lose.
  if (auto st = SyncStaged(); !st) return st;
  auto steps = PlanSwap();
  if (!steps) return PassUp(steps);
  // The journal before the first name changes: a swap cut short by a kill
  // or a power cut is settled from it by the next run.
  if (owner_ && !steps->empty()) {
    SwapJournal j{
        SwapJournal::Phase::kSwapping, owner_->service, owner_->user_dir, owner_->dirs, {}};
    for (const Step& step : *steps) j.steps.push_back(step.swap);
    // Without it a crash in the swap could not be settled: nothing changes.
    auto written = WriteJournal(j, /*syncDir=*/true);
    if (!written) return Wrap(written.error(), "无法写入安装日志: {}");
    journal_ = std::move(*written);
  }
  for (size_t i = 0; i < steps->size(); ++i) {
    if (auto st = Apply((*steps)[i]); !st) {
      // A swap undone only in part keeps its journal, for the next run.
      keep_journal_ = !Undo(*steps, i);
      (void)dirs_.SyncAll();
      Abort();
      return st;
    }
  }
  done_ = true;
  changes_.clear();
  if (!journal_.empty()) {
    dirs_.AddJournal(std::exchange(journal_, {}));
  }
  for (const Step& step : *steps) {
    if (!step.swap.kept.empty()) dirs_.AddOldVersion(step.swap.kept);
  }
  if (later_ != nullptr) {
    later_->Take(dirs_);
    return {};
  }
  return dirs_.SyncAll();
}

Status Transaction::Begin() {
  if (!owner_) return {};
  auto written = WriteJournal(
      {SwapJournal::Phase::kPreparing, owner_->service, owner_->user_dir, owner_->dirs, {}},
      /*syncDir=*/false);
  if (!written) return Wrap(written.error(), "无法写入安装日志: {}");
  journal_ = std::move(*written);
  return {};
}

void Transaction::Abort() {
  if (done_) return;
  done_ = true;
  changes_.clear();  // drops every staged file
  for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it) (void)cu::RemoveDir(*it);
  made_dirs_.clear();
  if (!journal_.empty() && !keep_journal_) (void)CloseJournals({journal_});
}

}  // namespace ostrel::install
