// SPDX-License-Identifier: Apache-2.0
// The deploy tool's command-line options: one process-wide record, written
// once when the command line is parsed and only read afterwards.
#ifndef OSTREL_OPTIONS_H_
#define OSTREL_OPTIONS_H_

#include <string>

namespace ostrel {

struct Options {
  std::string package_dir = ".";
  std::string config_file = "config.json";
  bool auto_create_dir = false;
  std::string service_name;
  bool silence = false;
};

// The record every phase reads.
const Options& options();
// Replaces the record; called by the command-line step (and by tests).
void SetOptions(const Options& opts);

}  // namespace ostrel

#endif  // OSTREL_OPTIONS_H_
