// SPDX-License-Identifier: Apache-2.0
// Installation into one microservice.
#ifndef OSTREL_INSTALL_INSTALL_H_
#define OSTREL_INSTALL_INSTALL_H_

#include <string>

#include "common/util/error.h"
#include "ostrel/config_file.h"

namespace ostrel::install {

common::util::Status install(const std::string& comparisonPackageFile,
                             const std::string& multiplexPackageFile,
                             const std::string& mirzelPackageFile, ConfigFile entry);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_INSTALL_H_
