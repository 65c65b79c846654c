// Forwarding one transform request to the configured transform service.
#ifndef FENNIC_MULTIPLEX_REQUEST_H_
#define FENNIC_MULTIPLEX_REQUEST_H_

#include <string>
#include <string_view>

#include "common/util/error.h"
#include "fennic/multiplex/http_client.h"

namespace multiplex {

// The process-wide client for the service URL of privateGlobalStaticParameter
// followed by "/multiplex/transformSql", with proxies from the environment.
// Built on first use (the load-time initialisation does that) and never freed.
HttpClient& TransformClient();

// POSTs `request` to the transform service and returns the response body,
// whatever its status. A failure is logged behind the error gate and gives an
// error (with no partial body).
util::Result<std::string> RequestHttpTransformSql(std::string_view request);

}  // namespace multiplex

#endif  // FENNIC_MULTIPLEX_REQUEST_H_
