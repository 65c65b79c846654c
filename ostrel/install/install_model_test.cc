// SPDX-License-Identifier: Apache-2.0
// The installation against the plain reference on generated scenarios.
//
// OSTREL_MODEL_SCENARIOS=N runs N scenarios (default 1000),
// OSTREL_MODEL_MINUTES=M runs for M minutes instead, OSTREL_MODEL_SEED=S
// starts from seed S (a failure prints the seed that reproduces it).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "ostrel/testing/model_check.h"
#include "ostrel/testing/scenario.h"

namespace ostrel::test {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

TEST(InstallModelTest, AgreesWithThePlainInstallation) {
  const uint64_t first = EnvNumber("OSTREL_MODEL_SEED", 1);
  const uint64_t minutes = EnvNumber("OSTREL_MODEL_MINUTES", 0);
  const uint64_t count = EnvNumber("OSTREL_MODEL_SCENARIOS", 1000);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
  int valid = 0, completed = 0, failures = 0;
  uint64_t seed = first;
  for (; minutes > 0 ? std::chrono::steady_clock::now() < end : seed < first + count; ++seed) {
    Choices choices(seed);
    const Scenario scenario = GenerateScenario(choices);
    const ModelCheck check = CheckAgainstPlain(scenario);
    valid += check.valid;
    completed += check.completed;
    if (!check.mismatch.empty()) {
      ADD_FAILURE() << "OSTREL_MODEL_SEED=" << seed << " OSTREL_MODEL_SCENARIOS=1\n"
                    << scenario.Describe() << check.mismatch;
      if (++failures == 3) break;
    }
  }
  const uint64_t ran = seed - first;
  std::cout << ran << " scenarios: " << valid << " pass the checks, " << completed
            << " install completely\n";
  // The generator must keep making deployments that get through the checks
  // and install, or the comparison proves little.
  EXPECT_GE(valid * 10, static_cast<int>(ran) * 5);
  EXPECT_GE(completed * 10, static_cast<int>(ran) * 3);
}

}  // namespace
}  // namespace ostrel::test
