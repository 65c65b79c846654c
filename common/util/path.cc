// SPDX-License-Identifier: Apache-2.0
#include "common/util/path.h"

#include <vector>

#include "common/util/file.h"

namespace common::util {

// Works on the path text alone, apart from AbsPath, which may ask for the working directory.
// CleanPath splits at slashes and uses the element list as a stack; JoinPath, DirName and AbsPath
// tidy their results with it, while BaseName and RawDirName only cut the text as written.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t dotdot = 0;  // leading ".." elements that cannot be removed
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view e = path.substr(i, j - i);
    i = j;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Elements beyond the first `dotdot` are real names, so the last can be removed. In
      // "a/../.." the first ".." removes a, and the second finds nothing to remove and is kept,
      // giving "..".
      if (elems.size() > dotdot) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdot;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  // CleanPath would turn the empty text into ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the cut, so that "/c.jar" gives "/"; without it the empty rest would
  // become ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string RawDirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  auto cwd = WorkingDirectory();
  if (!cwd) return cwd;
  return JoinPath({*cwd, path});
}

}  // namespace common::util
