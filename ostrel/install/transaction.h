// SPDX-License-Identifier: Apache-2.0
// The changes to one microservice, prepared whole before any of them lands.
//
// Rows of the file plan stage new files and mark old ones for removal; the
// transaction shows its directories as they will be (so a later row's
// removal walk sees the files of an earlier one), and Commit() swaps
// everything in at once: new files are renamed into place, each old version
// kept under the tool's prefix (a file whose replacement has the same bytes,
// bits and owner is left as it is), then the removed files are moved aside, then
// each directory is synced once (or later, with those of other transactions). Staged files are
// synced together just before the swap: each one's writeback starts as soon as it is written, so
// the disk works while the next is prepared and the sync waits for little. A failure in the swap
// puts every file back; a transaction dropped without a commit removes what it staged and the
// directories it made, so the microservice is exactly as it was.
#ifndef OSTREL_INSTALL_TRANSACTION_H_
#define OSTREL_INSTALL_TRANSACTION_H_

#include <sys/types.h>

#include <algorithm>
#include <compare>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/install/journal.h"
#include "ostrel/install/plan.h"
#include "ostrel/install/replace.h"
#include "ostrel/install/service_lock.h"
#include "ostrel/util/walk.h"

namespace ostrel::install {

// Directories whose renames are made durable later, all at once: one sync
// per directory for a whole run rather than one per transaction.
// With them go what waits for the syncs: the journals of the swaps, closed
// once their directories are durable, and the old versions the swaps kept,
// removed after that.
class DirSyncs {
 public:
  void Add(const std::string& dir) { dirs_.insert(dir); }
  void AddJournal(const std::string& path) { journals_.push_back(path); }
  void AddOldVersion(const std::string& path) { old_versions_.push_back(path); }
  // Keeps a microservice's lock until the syncs are done.
  void Hold(ServiceLock lock) { locks_.push_back(std::move(lock)); }
  // Whether the lock file at `path` is one held so.
  bool Holds(const std::string& path) const {
    return std::any_of(locks_.begin(), locks_.end(),
                       [&](const ServiceLock& l) { return l.path() == path; });
  }
  // Adds everything of `other`, which is left empty.
  void Take(DirSyncs& other);
  // Syncs every directory added, each once; then marks the journals
  // settled, removes the old versions and closes the journals; and forgets
  // them all. A run killed meanwhile leaves a settled journal, from which
  // the next run removes what is left.
  Status SyncAll();

 private:
  std::set<std::string> dirs_;
  std::vector<std::string> journals_;
  std::vector<std::string> old_versions_;
  std::vector<ServiceLock> locks_;
};

// Whose swap a transaction's is, and where it stages files, for its
// journal.
struct JournalOwner {
  std::string service;
  std::string user_dir;
  std::vector<std::string> dirs;
};

class Transaction {
 public:
  // Asked between chunks of work: an error stops the preparation.
  using InterruptCheck = std::function<Status()>;

  // With `later`, Commit leaves the syncs of its directories to it; with
  // `owner`, the swap is journaled (see journal.h).
  explicit Transaction(InterruptCheck interrupted = {}, DirSyncs* later = nullptr,
                       std::optional<JournalOwner> owner = std::nullopt)
      : interrupted_(std::move(interrupted)), later_(later), owner_(std::move(owner)) {}
  ~Transaction() { Abort(); }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Status CheckInterrupt() const { return interrupted_ ? interrupted_() : Status{}; }

  // Whether staged files are hashed with SHA-256 too (a plan shows it); set
  // before anything is staged. Without, only their CRC-32 is kept.
  void set_sha256(bool sha256) { sha256_ = sha256; }
  bool sha256() const { return sha256_; }

  // Opens the journal, before anything is staged: a run killed while it
  // prepares leaves a journal from which the next run removes what it
  // staged. Nothing to do without an owner.
  Status Begin();

  // Makes `dir` and its missing parents (0755 before the mask); each one
  // made is removed again if the transaction does not commit.
  Status MakeDirs(const std::string& dir);

  // Walks `root` as the transaction leaves it: staged files show, removed
  // ones do not. Temporary files that a killed run left in a walked
  // directory are removed on the way.
  Status Walk(const std::string& root, const util::WalkVisit& visit);

  // Removes the non-directory at `path`, as seen by Walk, on commit; a file
  // staged there is dropped.
  Status Remove(const std::string& path);

  // A new file for `dest`, in a directory cleared of what a killed run left
  // there, as a write to `dest` would make it once the changes before it
  // landed: trusted links are followed and the file reached keeps its bits
  // and owner (StagedFile::Replacing); a file that the transaction removed
  // is gone and another account's link is replaced, so the new file takes
  // nothing from either (see util/trust.h).
  Result<StagedFile> Replacing(const std::string& dest);
  // The name that a new file for `path` lands on, as Replacing finds it.
  Result<std::string> Destination(const std::string& path);
  // A temporary file of the tool's in `dir` (see TempFile::Create).
  Result<common::util::TempFile> CreateTemp(const std::string& dir, mode_t mode,
                                            common::util::TempFile::OnFailure onFailure,
                                            std::string_view labelPrefix);

  // Takes a finished file to land on its target; a file staged for the same
  // target before is dropped.
  Status Add(StagedFile file);

  // The file that holds what `path` will hold: a staged file, or `path`;
  // an untrusted link on the way is an error.
  Result<std::string> Current(const std::string& path);

  // Works out what the transaction changes, in plan order (see Files), once
  // everything is staged: a staged file whose bytes, bits and owner equal
  // those of the file it lands on is unchanged and dropped, and Commit leaves
  // that file untouched. Commit does it when it was not done before; nothing
  // may be staged or removed after it.
  void Settle();
  // After Settle: every file created, replaced, removed or left unchanged.
  const std::vector<FileChange>& Files() const { return planned_; }
  // The directories made, parents first.
  const std::vector<std::string>& MadeDirs() const { return made_dirs_; }

  // Lands every change; on failure puts every file back and returns the
  // error. An empty transaction commits nothing.
  Status Commit();

  // Drops every staged file and removes the directories made. Done by the
  // destructor of a transaction that did not commit.
  void Abort();

 private:
  struct Slot {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    auto operator<=>(const Slot&) const = default;
  };
  struct Change {
    // Lands at `path`; none: what was at `path` before the transaction (if
    // anything) is removed.
    std::optional<StagedFile> staged;
    std::string path;
    bool on_disk = false;        // a file was at `path` before the transaction
    bool removed = false;        // that file is gone (a new one may land in its place)
    bool unchanged = false;      // what lands equals what is there: nothing to do
    struct stat staged_stat {};  // of the staged file, complete
  };
  // Where a path leads as the transaction leaves it: the name reached after
  // following links, and the change there (null: as on disk).
  struct Seen {
    std::string path;
    Change* change;
    bool untrusted = false;  // `path` is a link that is not followed
  };
  // One step of the swap, and the change it lands.
  struct Step {
    SwapStep swap;
    Change* change;
  };

  Result<Slot> SlotOf(const std::string& path);
  Result<Seen> Follow(const std::string& path);
  Result<std::pair<dev_t, ino_t>> DirId(const std::string& dir);
  Status Adjust(const std::string& dir, std::vector<common::util::DirEntry>& names);
  Status CleanDir(const std::string& dir);
  Status Own(const std::string& tempPath, const std::string& dir);
  // A free name for the old version of `path` while the swap runs.
  Result<std::string> OldVersionName(const std::string& path);
  // The swap's steps, in order, each name checked to lie where it was
  // planned.
  Result<std::vector<Step>> PlanSwap();
  Status Apply(const Step& step);
  // Puts back the first `applied` steps, last first; false when one could
  // not be.
  bool Undo(const std::vector<Step>& steps, size_t applied);
  Status SyncStaged();
  // Whether the file at `planned.path` holds what the staged file `staged`
  // holds, with the planned bits and owner.
  bool SameAsInPlace(const FileChange& planned, const std::string& staged);
  Status LimitUnsynced();

  // Staged files left open for their sync at commit, at most.
  static constexpr size_t kMaxUnsynced = 256;

  InterruptCheck interrupted_;
  DirSyncs* later_;
  std::optional<JournalOwner> owner_;
  bool sha256_ = false;
  std::string journal_;        // open, not yet handed to the directory syncs
  bool keep_journal_ = false;  // a swap undone in part: left for the next run
  std::map<Slot, Change> changes_;
  std::vector<Slot> order_;  // first change of each slot, in plan order
  std::vector<std::string> made_dirs_;
  std::set<std::pair<dev_t, ino_t>> cleaned_;
  std::set<std::string> own_;  // base names of this transaction's temporary files
  DirSyncs dirs_;              // to sync on commit, or to hand to later_
  std::vector<FileChange> planned_;
  bool settled_ = false;
  bool done_ = false;
};

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_TRANSACTION_H_
