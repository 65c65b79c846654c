// SPDX-License-Identifier: Apache-2.0
// The JDBC URL rewrite: every URL gives a mirzel URL, and rewriting that
// again with the same entry gives the same text (see url_stable.h for when).
//
// Input lines: the URL, the source dialect, the target dialect, the multiplex
// target dialects separated by ",", and "1" for multiplex mode.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/text.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/url_stable.h"
#include "ostrel/install/mirzel_url.h"
#include "ostrel/util/console.h"

namespace {

const bool kQuiet = [] {
  ostrel::util::SetOutputFd(-1);  // the duplicate-name warnings
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> f =
      common::util::Split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  auto field = [&](size_t i) { return i < f.size() ? std::string(f[i]) : std::string(); };
  ostrel::ConfigFile entry;
  entry.SourceDialect = field(1);
  entry.TargetDialect = field(2);
  if (f.size() > 3 && !f[3].empty()) {
    for (std::string_view d : common::util::Split(f[3], ','))
      entry.MultiplexTargetDialects.emplace_back(d);
  }
  entry.Multiplex = field(4) == "1";
  const std::string url = field(0);

  auto once = ostrel::install::convertToMultiplexUrl(url, entry);
  FUZZ_CHECK(once.has_value(), "rewrite failed: " + once.error().message());
  FUZZ_CHECK(once->starts_with("jdbc:mirzel:"), "not a mirzel URL: " + *once);
  const std::string tail = fmt::format(
      "sourceDialect={}&targetDialect={}&multiplexTargetDialects={}{}", entry.SourceDialect,
      entry.TargetDialect, common::util::Join(entry.MultiplexTargetDialects, ","),
      entry.Multiplex ? "&mode=MULTIPLEX" : "");
  FUZZ_CHECK(once->find(tail) != std::string::npos, "managed parameters missing: " + *once);

  auto twice = ostrel::install::convertToMultiplexUrl(*once, entry);
  FUZZ_CHECK(twice.has_value(), "second rewrite failed: " + twice.error().message());
  if (fuzz::RewriteIsStable(url, entry)) {
    FUZZ_CHECK(*twice == *once,
               fmt::format("second rewrite changed\n  {}\nto\n  {}", *once, *twice));
  }
  // Whatever the first input, the second round reaches the fixed point.
  if (fuzz::EntryValuesStable(entry)) {
    auto thrice = ostrel::install::convertToMultiplexUrl(*twice, entry);
    FUZZ_CHECK(thrice.has_value() && *thrice == *twice,
               fmt::format("third rewrite changed\n  {}\nto\n  {}", *twice, thrice.value_or("")));
  }
  return 0;
}
