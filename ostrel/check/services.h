// SPDX-License-Identifier: Apache-2.0
// Step 3 of a run: every entry names its microservice, and every service
// asked for with -service_name has an entry.
#ifndef OSTREL_CHECK_SERVICES_H_
#define OSTREL_CHECK_SERVICES_H_

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/config_file.h"
#include "ostrel/error.h"

namespace ostrel::check {

// The whole step: logs its progress and returns the empty-name report or the
// set-difference error. Both messages are composed for the console
// (util::Compose).
Status extractAndValidateServices(const std::vector<ConfigFile>& entries,
                                  const std::string& serviceNames);

// The requested names that have no entry, in requested order with repeats,
// and the set-difference error when there is any. Logs nothing.
std::pair<std::vector<std::string>, Status> validateServiceNames(
    const std::vector<std::string>& requested, const std::set<std::string>& configured);

}  // namespace ostrel::check

#endif  // OSTREL_CHECK_SERVICES_H_
