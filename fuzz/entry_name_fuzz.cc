// SPDX-License-Identifier: Apache-2.0
// Archive entry names to destination paths: whatever the name, the file it
// is copied to lies directly in the destination directory, and the path
// handed to the system holds no NUL that would cut it short.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/util/path.h"
#include "fuzz/fuzz_check.h"
#include "ostrel/install/copy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string_view base = ostrel::install::EntryFileName(name);
  if (base.empty()) return 0;
  FUZZ_CHECK(name.ends_with(base), "the file name is not the end of the entry name");
  for (std::string_view dir : {"/srv/app/lib", "lib", "./a/../lib/", "/", "."}) {
    const std::string dest = common::util::JoinPath({dir, base});
    const std::string inside = common::util::CleanPath(dir);
    FUZZ_CHECK(dest.find('\0') == std::string::npos, "NUL in the destination path");
    FUZZ_CHECK(common::util::DirName(dest) == inside && common::util::BaseName(dest) == base,
               fmt::format("entry {:?} goes to {:?}, not into {}", name, dest, inside));
  }
  return 0;
}
