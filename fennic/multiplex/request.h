// SPDX-License-Identifier: Apache-2.0
// One transform request: forwarded to the configured transform service, with
// the GBK conversions around it when the host speaks GBK.
#ifndef FENNIC_MULTIPLEX_REQUEST_H_
#define FENNIC_MULTIPLEX_REQUEST_H_

#include <string_view>

#include "fennic/error.h"
#include "fennic/multiplex/http_client.h"
#include "fennic/multiplex/malloc_buffer.h"

namespace fennic::multiplex {

// The process-wide client for the service URL of privateGlobalStaticParameter
// followed by "/multiplex/transformSql", with proxies from the environment and
// the record's time limit (a text that is not a number of seconds is logged
// behind the warn gate and means no limit). Built on first use (the load-time
// initialisation does that) and never freed.
HttpClient& TransformClient();

// POSTs `request` through `client` and returns the response body, whatever
// its status; a status outside 2xx or an empty body is logged behind the warn
// gate. A failure is logged behind the error gate and gives an error (with no
// partial body).
Result<MallocBuffer> RequestHttpTransformSql(HttpClient& client, std::string_view request);

// The same through TransformClient().
Result<MallocBuffer> RequestHttpTransformSql(std::string_view request);

// One call of the export: `request` converted from GBK when `gbk`, logged
// behind the debug gate, posted, the answer logged and converted back to GBK.
// A conversion failure writes one line to standard output and goes on with
// the bytes converted so far; a failed exchange gives the empty answer. The
// answer is in the buffer the body was read into (or, with GBK, converted
// into), ready to be released to the host.
MallocBuffer TransformRequest(HttpClient& client, std::string_view request, bool gbk);

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_REQUEST_H_
