// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/flags.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/util/file.h"
#include "ostrel/util/format.h"

namespace ostrel::util {

// Registers text and boolean options with pointers to the caller's variables, then parses a
// command line straight into them. String and Bool store the default at registration, so they come
// before Parse, and the targets must still be alive when it runs. Parse takes the words from left
// to right, looks names up through Find and leaves the remainder for Args(). Usage renders the
// same registrations, and Parse appends that listing to its error messages.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), false, target, nullptr, std::move(def), std::move(usage)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back(
      {std::move(name), true, nullptr, target, def ? "true" : "false", std::move(usage)});
}

// The pointer refers into flags_, so registering another option may invalidate it.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// Leaves *out untouched when s is in neither list, so a rejected value does not change the target.
bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* output) {
  // Options ahead of the bad one have already been stored in their targets by then.
  auto fail = [&](std::string message) {
    *output = message + "\n" + Usage();
    return Outcome::kError;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty word or a lone "-" is an ordinary argument and ends the options.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    // Kept apart from value so that "-text=" sets an empty text while a bare "-text" takes the
    // next word.
    bool has_value = false;
    std::string value;
    // Splits at the first '=' only: "text=a=b" gives the name "text" and the value "a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when Find fails, so a registered "h" or "help" takes precedence.
      if (name == "help" || name == "h") {
        *output = Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->is_bool) {
      if (!has_value) {
        *flag->boolean = true;
      } else if (!ParseBool(value, flag->boolean)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
    } else {
      if (!has_value && i < args.size()) {
        value = args[i++];
        has_value = true;
      }
      if (!has_value) return fail("flag needs an argument: -" + name);
      *flag->text = value;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  std::string output;
  const Outcome outcome = Parse(args, &output);
  if (outcome == Outcome::kOk) return;
  (void)common::util::WriteFully(STDERR_FILENO, output);
  std::exit(outcome == Outcome::kHelp ? 0 : 2);
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->is_bool) line += " string";
    // A one-letter boolean keeps its help on the same line.
    if (line.size() <= 4) {
      // Two blanks, the dash and one letter make exactly 4; a text option is longer, as " string"
      // was added.
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (const char c : f->usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (f->is_bool) {
      if (f->def != "false") line += " (default " + f->def + ")";
    } else if (!f->def.empty()) {
      line += " (default " + Quote(f->def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace ostrel::util
