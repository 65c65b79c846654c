#include "ostrel/util/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "common/util/path.h"

namespace ostrel {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Child {
  std::string name;
  unsigned char type;  // d_type
};

util::Result<std::vector<Child>> ReadSorted(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return util::Fail(util::Error::Sys("open", dir, errno));
  std::vector<Child> children;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return util::Fail(util::Error::Sys("readdirent", dir, errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    children.push_back({std::string(name), e->d_type});
  }
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

util::Status WalkDir(const std::string& path,
                     const std::function<util::Status(const WalkEntry&)>& visit) {
  auto children = ReadSorted(path);
  if (!children) return std::unexpected(children.error());
  // Below a clean parent the child path is simply parent + "/" + name.
  const bool clean_parent = path != "/" && path != "." && util::CleanPath(path) == path;
  std::string child_path;
  for (const Child& c : *children) {
    if (clean_parent) {
      child_path = path;
      child_path.push_back('/');
      child_path.append(c.name);
    } else {
      child_path = util::JoinPath({path, c.name});
    }
    bool is_dir = c.type == DT_DIR;
    bool is_link = c.type == DT_LNK;
    if (c.type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(child_path.c_str(), &st) != 0) {
        return util::Fail(util::Error::Sys("lstat", child_path, errno));
      }
      is_dir = S_ISDIR(st.st_mode);
      is_link = S_ISLNK(st.st_mode);
    }
    const WalkEntry entry{child_path, c.name, is_dir, is_link};
    if (auto st = visit(entry); !st) return st;
    if (is_dir) {
      if (auto st = WalkDir(child_path, visit); !st) return st;
    }
  }
  return {};
}

}  // namespace

util::Status WalkTree(const std::string& root,
                      const std::function<util::Status(const WalkEntry&)>& visit) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    return util::Fail(util::Error::Sys("lstat", root, errno));
  }
  const WalkEntry entry{root, util::BaseName(root), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
  if (auto s = visit(entry); !s) return s;
  if (!S_ISDIR(st.st_mode)) return {};
  return WalkDir(root, visit);
}

}  // namespace ostrel
