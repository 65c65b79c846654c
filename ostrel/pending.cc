// Placeholders for the steps that have not landed in this build. Each only
// reports that it is unavailable; the driver stops the run on that.
#include "ostrel/check/contents.h"
#include "ostrel/check/services.h"
#include "ostrel/install/install.h"
#include "ostrel/pending.h"

namespace ostrel {

util::Status extractAndValidateServices(const std::vector<ConfigFile>&, const std::string&) {
  return util::Fail(kStepUnavailable);
}

util::Status checkConfigFileContents(const std::vector<ConfigFile>&) {
  return util::Fail(kStepUnavailable);
}

util::Status install(const std::string&, const std::string&, const std::string&, ConfigFile) {
  return util::Fail(kStepUnavailable);
}

}  // namespace ostrel
