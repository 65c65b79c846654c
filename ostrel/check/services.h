// Step 3 of a run: every entry names its microservice, and every service
// asked for with -service_name has an entry.
#ifndef OSTREL_CHECK_SERVICES_H_
#define OSTREL_CHECK_SERVICES_H_

#include <string>
#include <vector>

#include "common/util/error.h"
#include "ostrel/config_file.h"

namespace ostrel {

util::Status extractAndValidateServices(const std::vector<ConfigFile>& entries,
                                        const std::string& serviceNames);

}  // namespace ostrel

#endif  // OSTREL_CHECK_SERVICES_H_
