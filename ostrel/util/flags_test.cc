// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/flags.h"

#include <gtest/gtest.h>

namespace ostrel::util {
namespace {

// Drives FlagSet through a fixture with one text option and one boolean. Tables of command lines
// go through Parse, and the tests compare the outcome with the targets, the leftover arguments or
// the output text. Each table case builds a new Fixture, because Parse writes into its members and
// a shared one would carry values over. The usage listing is checked on a separate set of options.
struct Fixture {
  std::string text = "x";
  bool on = false;
  FlagSet flags{"prog"};
  Fixture() {
    // FlagSet keeps the addresses of these members, so a copied Fixture would still parse into the
    // variables of the original.
    flags.String("text", &text, "x", "a text");
    flags.Bool("on", &on, false, "a switch");
  }
};

TEST(FlagSetTest, AcceptsTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool on;
    // What Args() must hold: "-on", "false", "-text=z" leaves the last two words, since a boolean
    // does not take the next word as its value.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "x", false, {}},
      {{"-text", "v"}, "v", false, {}},
      {{"--text=v"}, "v", false, {}},
      {{"-text", "-on"}, "-on", false, {}},  // a text option takes the next word, whatever it is
      {{"-text="}, "", false, {}},
      {{"-text=a=b"}, "a=b", false, {}},
      {{"-on"}, "x", true, {}},
      {{"-on=false", "-on=T"}, "x", true, {}},
      {{"-text=a", "-text=b"}, "b", false, {}},  // last one counts
      {{"-on", "false", "-text=z"}, "x", true, {"false", "-text=z"}},
      {{"--", "-text=z"}, "x", false, {"-text=z"}},
      {{"-", "-on"}, "x", false, {"-", "-on"}},
      {{"word", "-on"}, "x", false, {"word", "-on"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string out;
    ASSERT_EQ(f.flags.Parse(c.args, &out), FlagSet::Outcome::kOk) << out;
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(f.on, c.on);
    EXPECT_EQ(f.flags.Args(), c.rest);
  }
}

TEST(FlagSetTest, BooleanValues) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fixture f;
    std::string out;
    ASSERT_EQ(f.flags.Parse({std::string("-on=") + v}, &out), FlagSet::Outcome::kOk);
    EXPECT_TRUE(f.on) << v;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fixture f;
    // Starts from true, because the registered default is false and would hide a value that was
    // not stored.
    f.on = true;
    std::string out;
    ASSERT_EQ(f.flags.Parse({std::string("-on=") + v}, &out), FlagSet::Outcome::kOk);
    EXPECT_FALSE(f.on) << v;
  }
}

TEST(FlagSetTest, ErrorsPrintTheMessageThenTheUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-text"}, "flag needs an argument: -text"},
      {{"-on=yes"}, "invalid boolean value \"yes\" for -on: parse error"},
      {{"-on=\t"}, "invalid boolean value \"\\t\" for -on: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    Fixture f;
    std::string out;
    EXPECT_EQ(f.flags.Parse(args, &out), FlagSet::Outcome::kError) << message;
    // Usage() reads the registrations and not the current targets, so calling it after Parse gives
    // the same listing.
    EXPECT_EQ(out, message + "\n" + f.flags.Usage());
  }
}

TEST(FlagSetTest, HelpRequests) {
  for (const char* arg : {"-h", "-help", "--h", "--help"}) {
    Fixture f;
    std::string out;
    // The help request ends parsing at once, so the undefined -nope behind it is not reported.
    EXPECT_EQ(f.flags.Parse({"-text=v", arg, "-nope"}, &out), FlagSet::Outcome::kHelp) << arg;
    EXPECT_EQ(out, f.flags.Usage());
  }
}

TEST(FlagSetTest, UsageListing) {
  std::string text, multi;
  bool a = false, b = true;
  FlagSet flags("./prog");
  // Registered as zeta, multi, b, alpha; the listing must come out sorted by name.
  flags.String("zeta", &text, "", "no default shown");
  // The trailing newline pushes the default onto an indented line of its own, and the quote inside
  // d"q must appear escaped.
  flags.String("multi", &multi, "d\"q", "line one\nline two\n");
  flags.Bool("b", &b, true, "short bool");
  flags.Bool("alpha", &a, false, "long bool");
  EXPECT_EQ(flags.Usage(),
            "Usage of ./prog:\n"
            "  -alpha\n    \tlong bool\n"
            "  -b\tshort bool (default true)\n"
            "  -multi string\n    \tline one\n    \tline two\n    \t (default \"d\\\"q\")\n"
            "  -zeta string\n    \tno default shown\n");
}

}  // namespace
}  // namespace ostrel::util
