// SPDX-License-Identifier: Apache-2.0
// The product's built-in version record and the line extraction that reads it.
#ifndef COMMON_CONSTANT_VERSION_H_
#define COMMON_CONSTANT_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/util/error.h"

namespace common::constant {

// Iteration version, release tag, Svn version and build time, one a line.
inline constexpr std::string_view mirzelVersion =
    "25.4.0.5\nV202504-00-005\n105178\n2026-04-30 09:17:44\n";

// Line `lineNum` (counted from 1) of `fullStr`, split by the line reader's
// rules (LF ends a line, CR before it dropped, at most 65,535 bytes a line).
util::Result<std::string> GetNthLineFromStr(std::string_view fullStr, int64_t lineNum);

// Line 3 and line 1 of the version record. The record is built in, so a
// failure here is an internal fault: it throws std::logic_error.
std::string SvnVersion();
std::string IterationVersion();

}  // namespace common::constant

#endif  // COMMON_CONSTANT_VERSION_H_
