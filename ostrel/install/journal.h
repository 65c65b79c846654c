// SPDX-License-Identifier: Apache-2.0
// The durable journal of a microservice's swap, and the recovery of a swap
// that a kill or a power cut cut short.
//
// Before the first name of a swap changes, every step of it (each staged
// file and the name it lands on, each file that goes, and the name under
// which each old version is kept meanwhile) is written to the journal in the
// state directory, synced with its directory. The journal is closed (removed)
// only once the swap's directories are synced; the kept old versions go only
// after that. So at every moment a journal on disk says exactly how to put
// the microservice wholly at the old or wholly at the new release.
#ifndef OSTREL_INSTALL_JOURNAL_H_
#define OSTREL_INSTALL_JOURNAL_H_

#include <functional>
#include <string>
#include <vector>

#include "ostrel/error.h"

namespace ostrel::install {

struct SwapStep {
  enum class Kind { kLand, kRemove };
  Kind kind = Kind::kLand;
  std::string staged;  // kLand: the staged file, renamed to `dest`
  std::string dest;
  // The old version's second name while the swap runs (kLand: a link made
  // just before the rename; kRemove: `dest` renamed to it); empty for a new
  // file.
  std::string kept;
};

struct SwapJournal {
  enum class Phase {
    kPreparing,  // files are being staged; nothing has changed
    kSwapping,   // `steps` are being taken
    kSettled,    // the swap is durable; what it kept is being removed (the
                 // journal's name says so: see MarkSettled)
  };
  Phase phase = Phase::kPreparing;
  std::string service;   // service_name
  std::string user_dir;  // as the install configuration gives it
  // The directories the installation stages its files in: what a run
  // killed while it prepared leaves there goes.
  std::vector<std::string> dirs;
  // The swap's steps (kSwapping).
  std::vector<SwapStep> steps;
};

// Writes `journal` whole: under a temporary name, synced, then renamed; with
// `syncDir`, its directory synced too, so that it is there whatever else a
// power cut keeps. Returns the path it is under: one per microservice, so
// the swap's journal replaces the preparation's.
Result<std::string> WriteJournal(const SwapJournal& journal, bool syncDir);

// Marks the swap journaled at `path` settled (its directories are synced;
// what it kept is about to go) by a rename, which writes nothing; returns
// the journal's new path.
Result<std::string> MarkSettled(const std::string& path);

// Removes the journals at `paths` (a missing one is fine). Not synced: a
// journal that a power cut brings back is settled again, which changes
// nothing of a swap already settled but what it left (whose removal the
// same power cut may have undone).
Status CloseJournals(const std::vector<std::string>& paths);

// The journals of swaps that did not finish, with their paths.
struct OpenJournal {
  std::string path;
  SwapJournal journal;
  bool torn = false;  // left empty or torn by a power cut: says nothing
};
Result<std::vector<OpenJournal>> FindOpenJournals();

// How a cut swap was settled.
enum class Recovery {
  kPrepared,  // cut while it was prepared: nothing had changed
  kFinished,  // every new file was there: the swap was completed
  kUndone,    // a new file was lost: the old versions were put back
  kGone,      // the microservice's directories are gone: nothing to do
};

// Settles `journal`'s swap on disk: finishes it when every staged file is
// still there or already landed, else puts the kept old versions back; then
// syncs the directories. Steps in a directory that is gone, or that another
// account's link now leads to, are left alone. The journal is the caller's
// to close, and only then may what is left of the swap (staged files, kept
// versions) go.
Result<Recovery> SettleSwap(const SwapJournal& journal);

// Removes the files with the tool's temporary prefixes in `dir` (not
// below it) but those `ours` names (a run's own), each with a console line:
// what a killed run left there.
void RemoveDebris(const std::string& dir, const std::function<bool(std::string_view)>& ours = {});

// Recovery, the first step of every run past the option parser: settles
// every open journal's swap under its microservice's lock, whatever the run
// is asked to deploy, with one console line per microservice, closes the
// journal, then removes the debris: files with the tool's temporary prefixes
// in the journal's directories. A swap that cannot be settled is an error.
// A journal that a power cut left empty or torn (the preparation's is not
// synced) is closed with a line; what its run staged goes when that
// microservice is next installed.
Status RecoverCutSwaps(const std::function<Status()>& interrupted);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_JOURNAL_H_
