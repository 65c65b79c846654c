// SPDX-License-Identifier: Apache-2.0
// ostrel: one-click replacement deployment into Java microservices.
#include <string>
#include <vector>

#include "ostrel/driver.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return ostrel::RunDeploy(argc > 0 ? argv[0] : "ostrel", args);
}
