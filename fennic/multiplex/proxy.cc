// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/proxy.h"

#include <cstdlib>

#include "common/util/ascii_case.h"

namespace fennic::multiplex {

namespace {

// Chooses the proxy settings for a URL from environment variables, read through a lookup function
// that the one-argument form fills with std::getenv. The scheme selects the proxy pair; the
// no_proxy pair is read for either.
std::string FirstSet(const GetEnv& getenv, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

}  // namespace

ProxySettings ProxyFromEnvironment(std::string_view url, const GetEnv& getenv) {
  ProxySettings s;
  // A URL without this prefix, even one with no scheme, uses the http pair.
  if (common::util::AsciiStartsWithIgnoreCase(url, "https://")) {
    s.proxy = FirstSet(getenv, "https_proxy", "HTTPS_PROXY");
  } else {
    s.proxy = FirstSet(getenv, "http_proxy", "HTTP_PROXY");
  }
  s.no_proxy = FirstSet(getenv, "no_proxy", "NO_PROXY");
  return s;
}

ProxySettings ProxyFromEnvironment(std::string_view url) {
  return ProxyFromEnvironment(url, [](const char* name) { return std::getenv(name); });
}

}  // namespace fennic::multiplex
