// SPDX-License-Identifier: Apache-2.0
// Generated deployments for the installation's property tests: a release
// package, the microservices' directories with what an older release and
// their owners left there, and the entries of an install configuration,
// chosen at random but reproducibly, and biased towards what is hard for an
// installation that prepares everything before it changes anything: the same
// directory twice in one entry, directories inside one another or equal to
// one another, directories and connection files reached through links, the
// same connection file twice and in two entries, files that one row removes
// and a later row installs, archive entries matched by several rows, missing
// directories with and without -auto_create_dir.
#ifndef OSTREL_TESTING_SCENARIO_H_
#define OSTREL_TESTING_SCENARIO_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/config_file.h"

namespace common::test {
class MemoryFileSystem;
}

namespace ostrel::test {

struct Scenario {
  struct Node {
    enum Kind { kDir, kFile, kLink } kind;
    std::string path;
    std::string content;  // a file's bytes, a link's target
    mode_t mode = 0644;
  };
  std::vector<Node> nodes;                    // in the order they are made
  std::string working_dir;                    // of the run
  std::string package_dir;                    // as the option gives it
  std::string comparison, multiplex, mirzel;  // the archives' paths
  std::vector<ConfigFile> entries;
  bool auto_create_dir = false;

  // Every node, option and entry, one per line.
  std::string Describe() const;
  // Makes the nodes in `fs` (an empty one) and moves into the working
  // directory.
  void Materialize(common::test::MemoryFileSystem& fs) const;
};

// The choices a generator makes: from a seeded generator, or from the bytes
// of a fuzz input (zeros once they run out).
class Choices {
 public:
  explicit Choices(uint64_t seed);
  Choices(const uint8_t* data, size_t size);
  // A number in [0, n).
  size_t Below(size_t n);
  bool Percent(unsigned p) { return Below(100) < p; }

 private:
  std::function<uint64_t()> next_;
};

// A scenario; the archives are made with libzip on the real disk (under
// $TMPDIR) and carried in the nodes as bytes.
Scenario GenerateScenario(Choices& choices);

}  // namespace ostrel::test

#endif  // OSTREL_TESTING_SCENARIO_H_
