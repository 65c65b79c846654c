// SPDX-License-Identifier: Apache-2.0
// The mirzel JDBC URL form: "jdbc:mirzel:" + the database's own URL without
// "jdbc:" and without its query, "?", then the URL's own parameters followed
// by the managed ones (sourceDialect, targetDialect, multiplexTargetDialects,
// mode) taken from the install configuration entry.
#ifndef OSTREL_INSTALL_MIRZEL_URL_H_
#define OSTREL_INSTALL_MIRZEL_URL_H_

#include <string>

#include "ostrel/config_file.h"
#include "ostrel/error.h"

namespace ostrel::install {

// Wraps a plain JDBC URL in the mirzel form; a URL already in that form is
// brought up to date instead, so that a second run changes nothing.
Result<std::string> convertToMultiplexUrl(const std::string& jdbcUrl, const ConfigFile& entry);

// Replaces the managed parameters of a "jdbc:mirzel:" URL by the entry's;
// logs a warning when a parameter name occurs more than once.
Result<std::string> updateMirzelUrl(const std::string& jdbcUrl, const ConfigFile& entry);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_MIRZEL_URL_H_
