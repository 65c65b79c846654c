// SPDX-License-Identifier: Apache-2.0
// The installation against the plain row-by-row reference, on a scenario
// (release, microservices, entries) whose every choice the input makes: a
// scenario the reference installs must install with the same console and
// files, one it stops must stop with the same message and change nothing of
// the failing microservice.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "ostrel/testing/model_check.h"
#include "ostrel/testing/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::test::Choices choices(data, size);
  const ostrel::test::Scenario scenario = ostrel::test::GenerateScenario(choices);
  const ostrel::test::ModelCheck check = ostrel::test::CheckAgainstPlain(scenario);
  FUZZ_CHECK(check.mismatch.empty(), scenario.Describe() + check.mismatch);
  return 0;
}
