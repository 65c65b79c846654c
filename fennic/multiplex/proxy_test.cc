// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace fennic::multiplex {
namespace {

// Runs ProxyFromEnvironment over a table of made-up environments, so the variables of the real
// process play no part. The cases cover the choice by scheme, the lower-case name winning, and an
// empty value falling through to the upper-case name.
TEST(ProxyTest, PicksTheVariablesOfTheScheme) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string proxy;
    std::string no_proxy;
  } cases[] = {
      {{}, "http://h/x", "", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "http://h/x", "http://up:1", ""},
      {{{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}},
       "http://h/x",
       "http://low:1",
       ""},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, "http://h/x", "http://up:1", ""},
      {{{"HTTP_PROXY", "http://up:1"}}, "https://h/x", "", ""},
      {{{"HTTPS_PROXY", "http://s:1"}, {"http_proxy", "http://p:1"}},
       "HTTPS://h/x",
       "http://s:1",
       ""},
      {{{"https_proxy", "http://s:2"}, {"HTTPS_PROXY", "http://s:1"}},
       "https://h/x",
       "http://s:2",
       ""},
      {{{"NO_PROXY", "a,b"}}, "http://h/x", "", "a,b"},
      {{{"no_proxy", "c"}, {"NO_PROXY", "a,b"}}, "http://h/x", "", "c"},
  };
  for (const auto& c : cases) {
    // Behaves like std::getenv: nullptr for an unset name, and a pointer to an empty string for
    // one set to nothing. The pointer stays valid because the map in c outlives the call.
    const GetEnv getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const ProxySettings got = ProxyFromEnvironment(c.url, getenv);
    EXPECT_EQ(got.proxy, c.proxy) << c.url;
    EXPECT_EQ(got.no_proxy, c.no_proxy) << c.url;
  }
}

}  // namespace
}  // namespace fennic::multiplex
