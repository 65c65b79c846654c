// SPDX-License-Identifier: Apache-2.0
// What ostrelctl plan reports: the plan of each microservice a deployment
// would install, and the warnings about what it would do silently though it
// is almost surely a mistake; as text for people and as a versioned JSON
// document for machines.
#ifndef OSTREL_CTL_PLAN_REPORT_H_
#define OSTREL_CTL_PLAN_REPORT_H_

#include <string>
#include <vector>

#include "ostrel/install/plan.h"

namespace ostrel::ctl {

// The version of the JSON document; a reader refuses one it does not know.
inline constexpr int kPlanFormatVersion = 1;
// An undeclared key this close to a declared one is warned about.
inline constexpr long long kCloseKeyDistance = 2;

struct Report {
  std::vector<install::ServicePlan> services;  // in the order they would be installed
  std::vector<std::string> warnings;
};

// The files that would change (created, replaced or removed) and the
// microservices that hold them.
struct Totals {
  size_t files = 0;
  size_t services = 0;
};
Totals Count(const Report& report);

// Per microservice the directories made and the files removed, copied,
// created and rewritten, with the diffs; then the warnings and the summary
// ("N files in M microservices would change", or "nothing would change").
std::string RenderText(const Report& report);

// {"format_version": 1, "services": [{"service", "user_dir", "made_dirs",
// "files": [{"action", "path", "source", "size", "sha256", "mode", "uid",
// "gid"}], "diffs": [{"path", "unified"}]}], "warnings": [...],
// "summary": {"files", "services"}}; "action" is "create", "replace",
// "remove" or "unchanged", "mode" the permission bits as a number.
std::string RenderJson(const Report& report);

}  // namespace ostrel::ctl

#endif  // OSTREL_CTL_PLAN_REPORT_H_
