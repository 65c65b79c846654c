// SPDX-License-Identifier: Apache-2.0
// A configuration node of the SQL-translation engine, reduced to what the log
// gate reads: its scope, its parent, the keys set explicitly on it and its own
// log-enable value.
#ifndef COMMON_CONFIG_CONFIG_H_
#define COMMON_CONFIG_CONFIG_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace common::config {

struct Config {
  // "session", "database" or any other scope.
  std::string level;
  // The enclosing node; not owned. Nodes that are published are never freed.
  const Config* parent = nullptr;
  // Keys given explicitly at this node; absent when none were recorded.
  std::optional<std::set<std::string>> dbConfigSet;
  // 1 means on; every other value means off.
  int32_t logEnable = 0;

  // The effective log-enable switch: session nodes, and database nodes that
  // did not set "mirzel.log.enable" themselves, inherit from their parent.
  bool LogEnable() const;
};

// The node the log gate starts from; null until something installs one.
// Whatever is stored here must stay alive for the rest of the process.
extern std::atomic<const Config*> GlobalConfig;

}  // namespace common::config

#endif  // COMMON_CONFIG_CONFIG_H_
