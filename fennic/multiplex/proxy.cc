#include "fennic/multiplex/proxy.h"

#include <cstdlib>

namespace multiplex {

namespace {

std::string FirstSet(const GetEnv& getenv, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "";
}

bool HasSchemePrefix(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

ProxySettings ProxyFromEnvironment(std::string_view url, const GetEnv& getenv) {
  ProxySettings s;
  if (HasSchemePrefix(url, "https://")) {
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

}  // namespace multiplex
