// SPDX-License-Identifier: Apache-2.0
// The dialect settings of one entry: source, target and multiplex targets.
#ifndef OSTREL_CHECK_DIALECTS_H_
#define OSTREL_CHECK_DIALECTS_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/config_file.h"

namespace ostrel::check {

// Logs the entry's dialect settings, appends one issue per broken rule (A to
// E, in that order) to `issues`, then logs the multiplex mode.
void checkMultiplexTargetDialects(const ConfigFile& entry, std::vector<std::string>* issues);

// Whether some item of `list` equals `dialect` ignoring letter case. When not,
// the second member is `format` filled with the dialect and the list form.
// `format` takes two "{}" operands.
std::pair<bool, std::string> checkDialectInList(const std::vector<std::string>& list,
                                                const std::string& dialect,
                                                std::string_view format);

}  // namespace ostrel::check

#endif  // OSTREL_CHECK_DIALECTS_H_
