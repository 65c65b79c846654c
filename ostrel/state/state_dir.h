// SPDX-License-Identifier: Apache-2.0
// The tool's state directory: the journals of swaps under way, the record of
// what is installed in each microservice and the history of runs, shared by
// ostrel and ostrelctl.
//
// OSTREL_STATE_DIR names it when set (every test sets it); otherwise it is
// /var/lib/ostrel for root and $XDG_STATE_HOME/ostrel (by default
// ~/.local/state/ostrel) for another account. Nothing secret is kept there:
// directories are 0755 and files 0644.
#ifndef OSTREL_STATE_STATE_DIR_H_
#define OSTREL_STATE_STATE_DIR_H_

#include <string>
#include <string_view>

#include "common/util/file.h"
#include "ostrel/error.h"

namespace ostrel::state {

// Where the state directory is (it may not exist yet).
Result<std::string> StateDirPath();

// The state directory's subdirectory `sub` ("journal", "installed", ...; ""
// the state directory itself), made with its parents when missing (the state directory and `sub`
// 0755 whatever the mask). Refused when someone other than root or the running account could change
// what is in either: the tool acts on what it finds there.
Result<std::string> StateSubdir(const std::string& sub);

// The journal of a swap under way in the microservice whose user.dir is
// `userDir`: STATE/journal/<ServiceKey>.journal (present: the swap was cut
// and waits for recovery). The directory is made when `make` is set.
Result<std::string> JournalPath(const std::string& userDir, bool make);
inline constexpr std::string_view kJournalSuffix = ".journal";

// A new state file: a temporary in `dir` that Publish renames to its name.
Result<common::util::TempFile> CreateStateFile(const std::string& dir);
// Removes the temporaries of CreateStateFile in `dir` that a killed run
// left; only for a directory whose writers the caller has locked out.
void RemoveLeftStateFiles(const std::string& dir);
// Makes `file` 0644, syncs it, renames it to `target` (in its directory)
// and, with `syncDir`, syncs the directory (else that is the caller's).
Status PublishStateFile(common::util::TempFile& file, const std::string& target,
                        bool syncDir = true);

// The name under which a microservice's state is kept: a digest of its
// working directory (user.dir) made absolute and clean (as its lock file is
// named), so that two spellings of one directory share it.
Result<std::string> ServiceKey(const std::string& userDir);

}  // namespace ostrel::state

#endif  // OSTREL_STATE_STATE_DIR_H_
