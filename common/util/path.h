// SPDX-License-Identifier: Apache-2.0
// Lexical path helpers with the usual Unix semantics.
#ifndef COMMON_UTIL_PATH_H_
#define COMMON_UTIL_PATH_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/util/error.h"

namespace common::util {

// The shortest lexically equivalent path: repeated "/" collapsed, "."
// elements dropped, "dir/.." pairs removed, ".." at the root dropped. An
// empty result is ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty parts with "/" and cleans the result; all parts empty
// give the empty text.
std::string JoinPath(std::initializer_list<std::string_view> parts);

// The last element of a path (after trailing slashes are dropped).
std::string_view BaseName(std::string_view path);
// Everything but the last element, cleaned ("." when there is none).
std::string DirName(std::string_view path);
// Everything before the last slash, as written ("." when there is none, "/"
// for a name in the root): unlike DirName, ".." keeps its meaning below
// symbolic links.
std::string RawDirName(std::string_view path);

// `path` made absolute against the current working directory, cleaned.
Result<std::string> AbsPath(std::string_view path);

}  // namespace common::util

#endif  // COMMON_UTIL_PATH_H_
