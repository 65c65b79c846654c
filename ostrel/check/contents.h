// Step 4 of a run: the content of every entry of the install configuration.
#ifndef OSTREL_CHECK_CONTENTS_H_
#define OSTREL_CHECK_CONTENTS_H_

#include <vector>

#include "common/util/error.h"
#include "ostrel/config_file.h"

namespace ostrel {

util::Status checkConfigFileContents(const std::vector<ConfigFile>& entries);

}  // namespace ostrel

#endif  // OSTREL_CHECK_CONTENTS_H_
