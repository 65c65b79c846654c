// SPDX-License-Identifier: Apache-2.0
// The deploy tool's option parser: any argument vector (NUL-separated in the
// input) ends in a parse, a help request or one of the parser's error
// messages followed by the usage listing. A parse leaves the remaining
// arguments as a suffix of the vector, and writing the parsed options back as
// "-name=value" arguments parses to the same options.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/util/text.h"
#include "fuzz/fuzz_check.h"
#include "ostrel/check/command_line.h"
#include "ostrel/options.h"

namespace {

bool SameOptions(const ostrel::Options& a, const ostrel::Options& b) {
  return a.package_dir == b.package_dir && a.config_file == b.config_file &&
         a.auto_create_dir == b.auto_create_dir && a.service_name == b.service_name &&
         a.silence == b.silence;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  if (size > 0) {
    for (std::string_view a :
         common::util::Split(std::string_view(reinterpret_cast<const char*>(data), size), '\0')) {
      args.emplace_back(a);
    }
  }
  ostrel::Options opts;
  ostrel::util::FlagSet flags = ostrel::check::MakeFlagSet("ostrel", &opts);
  std::string output;
  const auto outcome = flags.Parse(args, &output);
  const std::string usage = flags.Usage();

  switch (outcome) {
    case ostrel::util::FlagSet::Outcome::kHelp:
      FUZZ_CHECK(output == usage, "help output is not the usage listing");
      return 0;
    case ostrel::util::FlagSet::Outcome::kError: {
      // The message quotes the argument as given, line breaks included.
      FUZZ_CHECK(output.ends_with("\n" + usage),
                 "error output does not end in the usage listing:\n" + output);
      bool known = false;
      for (std::string_view m : {"bad flag syntax: ", "flag provided but not defined: -",
                                 "invalid boolean value ", "flag needs an argument: -"}) {
        known = known || output.starts_with(m);
      }
      FUZZ_CHECK(known, "unknown error message: " + output);
      return 0;
    }
    case ostrel::util::FlagSet::Outcome::kOk:
      break;
  }
  const std::vector<std::string>& rest = flags.Args();
  FUZZ_CHECK(rest.size() <= args.size() &&
                 std::equal(rest.begin(), rest.end(),
                            args.end() - static_cast<std::ptrdiff_t>(rest.size())),
             "remaining arguments are not the tail of the command line");

  ostrel::Options again;
  ostrel::util::FlagSet flags2 = ostrel::check::MakeFlagSet("ostrel", &again);
  const std::vector<std::string> written = {
      "-package_dir=" + opts.package_dir,
      "-config_file=" + opts.config_file,
      std::string("-auto_create_dir=") + (opts.auto_create_dir ? "true" : "false"),
      "-service_name=" + opts.service_name,
      std::string("--silence=") + (opts.silence ? "1" : "0"),
  };
  FUZZ_CHECK(flags2.Parse(written, &output) == ostrel::util::FlagSet::Outcome::kOk &&
                 flags2.Args().empty(),
             "written options do not parse: " + output);
  FUZZ_CHECK(SameOptions(opts, again), "written options parse to other values");
  return 0;
}
