// SPDX-License-Identifier: Apache-2.0
#include "ostrel/options.h"

namespace ostrel {

namespace {
Options g_options;
}  // namespace

const Options& options() { return g_options; }
void SetOptions(const Options& opts) { g_options = opts; }

}  // namespace ostrel
