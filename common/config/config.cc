// SPDX-License-Identifier: Apache-2.0
#include "common/config/config.h"

namespace common::config {

std::atomic<const Config*> GlobalConfig{nullptr};

namespace {

bool InheritsLogEnable(const Config& node) {
  if (node.parent == nullptr) return false;
  if (node.level == "session") return true;
  return node.level == "database" &&
         (!node.dbConfigSet || !node.dbConfigSet->contains("mirzel.log.enable"));
}

}  // namespace

bool Config::LogEnable() const {
  // Iterative so that an arbitrarily deep chain cannot exhaust the stack.
  const Config* node = this;
  while (InheritsLogEnable(*node)) node = node->parent;
  return node->logEnable == 1;
}

}  // namespace common::config
