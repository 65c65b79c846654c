// SPDX-License-Identifier: Apache-2.0
// A small parser for single-dash options with text and boolean values.
//
//   -name=value, -name value (text options), -flag, -flag=false (booleans);
//   two dashes are accepted too; "--" or the first argument that is not an
//   option ends the options; -h / -help ask for the usage listing.
#ifndef OSTREL_UTIL_FLAGS_H_
#define OSTREL_UTIL_FLAGS_H_

#include <string>
#include <vector>

namespace ostrel::util {

class FlagSet {
 public:
  enum class Outcome { kOk, kHelp, kError };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  // Parses `args` (without the program name) into the targets. On kHelp the
  // usage listing, on kError the error line and the usage listing are stored
  // in `*output`.
  Outcome Parse(const std::vector<std::string>& args, std::string* output);

  // Parse(), then on a help request or a malformed command line writes the
  // output to standard error and ends the process with status 0 or 2.
  void ParseOrExit(const std::vector<std::string>& args);

  // "Usage of <program>:" and the options in alphabetical order.
  std::string Usage() const;

  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string name;
    bool is_bool;
    std::string* text;
    bool* boolean;
    std::string def;  // default as text
    std::string usage;
  };

  Flag* Find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_FLAGS_H_
