// SPDX-License-Identifier: Apache-2.0
// Finding and reading multiplex.conf, and the load-time initialisation that
// applies it.
#ifndef FENNIC_MULTIPLEX_CONF_H_
#define FENNIC_MULTIPLEX_CONF_H_

#include <string>
#include <string_view>
#include <variant>

#include "common/util/line_reader.h"
#include "fennic/multiplex/parameter.h"

namespace fennic::multiplex {

inline constexpr std::string_view confFileName = "multiplex.conf";

// The directory that holds the configuration file; set while initialising.
std::string& confPath();

// The path of the configuration file that the initialisation looked for,
// whether or not it was there; set while initialising.
std::string& confFile();

// Why reading the configuration lines stopped.
struct ConfFormatError {
  std::string line;  // the offending line as read
};
struct ConfReadError {
  common::util::Error error;
};
using ConfProblem = std::variant<ConfFormatError, ConfReadError>;

// Reads the settings of multiplex.conf from `reader`: the recognised keys
// with a non-empty value, mapped to their parameter JSON members.
std::expected<ParameterMap, ConfProblem> ReadConfLines(common::util::LineReader& reader);

// The path of the configuration file: `confPath`, or the working directory
// joined with "config" when it is empty, joined with "multiplex.conf".
// Returned whether or not the file exists.
std::string FundMirzelConfFile();

// Reads the configuration file at `conf` and applies it with
// SetGlobalStaticParameter; on any problem logs why and keeps the defaults.
void MirZelInit(const std::string& conf);

// The load-time steps: the configuration directory from mirzel_conf_dir, the
// version lines and the banner, then FundMirzelConfFile and MirZelInit.
void LoadConfiguration();

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_CONF_H_
