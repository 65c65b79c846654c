// SPDX-License-Identifier: Apache-2.0
// Installation into one microservice, as one change: every file of the file
// plan, both templates and every rewritten properties file are prepared
// first, then swapped in together; a failure leaves the microservice as it
// was. One run at a time per microservice.
#ifndef OSTREL_INSTALL_INSTALL_H_
#define OSTREL_INSTALL_INSTALL_H_

#include <functional>
#include <string>

#include "ostrel/config_file.h"
#include "ostrel/error.h"
#include "ostrel/install/plan.h"
#include "ostrel/install/transaction.h"

namespace ostrel::install {

// Asked between chunks of work while the installation is prepared; an error
// abandons the preparation (nothing has changed yet). Empty: never.
using InterruptCheck = std::function<Status()>;

// With `later`, the syncs of the directories changed are left to it (see
// DirSyncs), for one sync per directory over many microservices. With
// `applied`, a successful installation fills it with what it changed (the
// files left unchanged included, and the diff of every rewritten properties
// file); a failed one leaves it as it was.
// With `sha256`, the plan in `applied` carries each new file's SHA-256 (as
// ostrelctl plan shows it); otherwise its CRC-32 only.
Status install(const std::string& comparisonPackageFile, const std::string& multiplexPackageFile,
               const std::string& mirzelPackageFile, ConfigFile entry,
               const InterruptCheck& interrupted = {}, DirSyncs* later = nullptr,
               ServicePlan* applied = nullptr, bool sha256 = false);

// The unified diff from `before` to `after` (whole files, lines ending in
// "\n"), headed "--- PATH" and "+++ PATH", every line's secrets masked as
// the console masks them; empty when they are equal.
std::string PropertiesDiffText(const std::string& path, std::string_view before,
                               std::string_view after);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_INSTALL_H_
