// Placeholder until the content checks land: reports that the step is not
// available, and the driver stops the run on it.
#include "ostrel/check/contents.h"
#include "ostrel/pending.h"

namespace ostrel {

util::Status checkConfigFileContents(const std::vector<ConfigFile>&) {
  return util::Fail(kStepUnavailable);
}

}  // namespace ostrel
