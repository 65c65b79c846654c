// Placeholder until service selection lands: reports that the step is not
// available, and the driver stops the run on it.
#include "ostrel/check/services.h"
#include "ostrel/pending.h"

namespace ostrel {

util::Status extractAndValidateServices(const std::vector<ConfigFile>&, const std::string&) {
  return util::Fail(kStepUnavailable);
}

}  // namespace ostrel
