#include "fennic/multiplex/request.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "fennic/multiplex/parameter.h"

namespace multiplex {

HttpClient& TransformClient() {
  static HttpClient& client = *[] {
    HttpSettings settings;
    // Plain concatenation: no slash added or removed, nothing escaped.
    settings.url = privateGlobalStaticParameter().MirzelMultiServerUrl + "/multiplex/transformSql";
    settings.proxy = ProxyFromEnvironment(settings.url);
    // A pool rather than a handle per host thread: it keeps at most two idle
    // connections however many threads the host has, closes idle ones, and
    // leaves nothing behind in host threads. bench/fennic-bench: the same
    // throughput with one thread, up to about 10% less at 8 threads, and a
    // new connection for each thread beyond two after a lull.
    settings.handles = HandleStrategy::kPool;
    return new HttpClient(std::move(settings));
  }();
  return client;
}

util::Result<std::string> RequestHttpTransformSql(std::string_view request) {
  auto response = TransformClient().Post(request);
  if (response) return std::move(*response);
  const HttpFailure& f = response.error();
  if (logging::IsErrorEnabled()) {
    if (f.kind == HttpFailure::Kind::kRequest) {
      logging::Error(fmt::format("Request failed: {}", f.message));
    } else {
      logging::Error(fmt::format("Read body failed: {}", f.message));
    }
  }
  return util::Fail(f.message);
}

}  // namespace multiplex
