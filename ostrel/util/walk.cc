// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "common/util/file.h"
#include "common/util/path.h"

namespace ostrel::util {

namespace {

// Walks a tree by recursion: WalkTree examines and visits the root, then WalkDir lists one
// directory at a time through ReadSorted and visits each child before descending into it. Sorting
// comes after the adjust callback, so names it adds or changes still land in byte order. A failed
// Status from a callback, a listing or an lstat is passed up through the levels above, which ends
// the walk.
Result<std::vector<common::util::DirEntry>> ReadSorted(const std::string& dir,
                                                       const WalkAdjust& adjust) {
  auto children = common::util::ListDir(dir);
  if (!children) return children;
  if (adjust) {
    if (auto st = adjust(dir, *children); !st) return PassUp(st);
  }
  std::sort(children->begin(), children->end(),
            [](const common::util::DirEntry& a, const common::util::DirEntry& b) {
              return a.name < b.name;
            });
  return children;
}

Status WalkDir(const std::string& path, const WalkVisit& visit, const WalkAdjust& adjust) {
  auto children = ReadSorted(path, adjust);
  if (!children) return PassUp(children);
  // Below a clean parent the child path is simply parent + "/" + name.
  const bool clean_parent = path != "/" && path != "." && common::util::CleanPath(path) == path;
  std::string child_path;
  for (const common::util::DirEntry& c : *children) {
    if (clean_parent) {
      child_path = path;
      child_path.push_back('/');
      child_path.append(c.name);
    } else {
      // A root such as "./pkg/" takes this path: joined with "f" it gives "pkg/f".
      child_path = common::util::JoinPath({path, c.name});
    }
    bool is_dir = c.type == DT_DIR;
    bool is_link = c.type == DT_LNK;
    // The listing may not know the type; lstat describes a link itself, not its target, so a
    // linked directory stays unentered.
    if (c.type == DT_UNKNOWN) {
      auto st = common::util::Lstat(child_path);
      if (!st) return PassUp(st);
      is_dir = S_ISDIR(st->st_mode);
      is_link = S_ISLNK(st->st_mode);
    }
    // The entry only views child_path, which the next iteration overwrites: a visitor must copy
    // what it keeps.
    const WalkEntry entry{child_path, c.name, is_dir, is_link};
    if (auto st = visit(entry); !st) return st;
    if (is_dir) {
      if (auto st = WalkDir(child_path, visit, adjust); !st) return st;
    }
  }
  return {};
}

}  // namespace

Status WalkTree(const std::string& root, const WalkVisit& visit, const WalkAdjust& adjust) {
  auto st = common::util::Lstat(root);
  if (!st) return PassUp(st);
  const WalkEntry entry{root, common::util::BaseName(root), S_ISDIR(st->st_mode),
                        S_ISLNK(st->st_mode)};
  if (auto s = visit(entry); !s) return s;
  if (!S_ISDIR(st->st_mode)) return {};
  return WalkDir(root, visit, adjust);
}

}  // namespace ostrel::util
