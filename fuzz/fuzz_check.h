// SPDX-License-Identifier: Apache-2.0
// Property checks of the fuzz targets: a failed check prints what broke and
// aborts, which libFuzzer reports as a crash and the replay test as a failure.
#ifndef FUZZ_FUZZ_CHECK_H_
#define FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* cond,
                                     const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, cond, detail.c_str());
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)                                         \
  do {                                                                   \
    if (!(cond)) fuzz::CheckFailed(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

#endif  // FUZZ_FUZZ_CHECK_H_
