// SPDX-License-Identifier: Apache-2.0
// The directory walk shared by package discovery and the removal of old files.
//
// Depth first; the entries of each directory in ascending byte order of their
// names; symbolic links are visited as entries of their own and never entered
// (the root too, unless its path ends in "/"); the first error stops the walk.
#ifndef OSTREL_UTIL_WALK_H_
#define OSTREL_UTIL_WALK_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/file_system.h"
#include "ostrel/error.h"

namespace ostrel::util {

struct WalkEntry {
  std::string_view path;  // the root as given, below it root joined and cleaned
  std::string_view name;  // base name
  bool is_dir = false;
  bool is_symlink = false;
};

using WalkVisit = std::function<Status(const WalkEntry&)>;
// Sees each directory's names, as read and before they are sorted, and may
// change them: a walk can show a tree as a plan will leave it.
using WalkAdjust =
    std::function<Status(const std::string& dir, std::vector<common::util::DirEntry>& names)>;

// Calls `visit` for the root and every entry below it. An error from `visit`,
// `adjust`, from examining the root or from reading a directory ends the walk
// and is returned. Only one directory's names are held per level of depth.
Status WalkTree(const std::string& root, const WalkVisit& visit, const WalkAdjust& adjust = {});

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_WALK_H_
