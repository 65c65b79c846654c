// Placeholder until installation lands: reports that the step is not
// available, and the driver stops the run on it.
#include "ostrel/install/install.h"
#include "ostrel/pending.h"

namespace ostrel {

util::Status install(const std::string&, const std::string&, const std::string&, ConfigFile) {
  return util::Fail(kStepUnavailable);
}

}  // namespace ostrel
