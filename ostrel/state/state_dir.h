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

#include "ostrel/error.h"

namespace ostrel::state {

// Where the state directory is (it may not exist yet).
Result<std::string> StateDirPath();

// The state directory's subdirectory `sub` ("journal", "installed", ...),
// made with its parents when missing.
Result<std::string> StateSubdir(const std::string& sub);

// The name under which a microservice's state is kept: a digest of its
// working directory (user.dir) made absolute and clean, so that two spellings
// of one directory share it.
Result<std::string> ServiceKey(const std::string& userDir);

}  // namespace ostrel::state

#endif  // OSTREL_STATE_STATE_DIR_H_
