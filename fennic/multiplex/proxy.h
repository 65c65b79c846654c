// SPDX-License-Identifier: Apache-2.0
// Proxy settings from the standard environment variables.
#ifndef FENNIC_MULTIPLEX_PROXY_H_
#define FENNIC_MULTIPLEX_PROXY_H_

#include <functional>
#include <string>
#include <string_view>

namespace fennic::multiplex {

struct ProxySettings {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy, comma separated
};

using GetEnv = std::function<const char*(const char*)>;

// The proxy for requests to `url`: http_proxy or HTTP_PROXY for http URLs,
// https_proxy or HTTPS_PROXY for https URLs, and no_proxy or NO_PROXY. The
// lower-case name wins when both are set; an empty value counts as unset.
// (libcurl on its own would ignore HTTP_PROXY.)
ProxySettings ProxyFromEnvironment(std::string_view url, const GetEnv& getenv);
ProxySettings ProxyFromEnvironment(std::string_view url);

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_PROXY_H_
