// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/redact.h"

#include <gtest/gtest.h>

namespace fennic::multiplex {
namespace {

TEST(RedactUserInfoTest, MasksTheUserInformationOfEveryUrl) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"http://user:pw@host:8080/multiplex", "http://***@host:8080/multiplex"},
      {"https://token@host", "https://***@host"},
      // The last "@" of the authority ends the user information.
      {"http://a@b:p@ss@host/x@y", "http://***@host/x@y"},
      // As the log shows it: quoted, inside the parameter JSON, twice.
      {R"(Post "http://u:p@h/multiplex/transformSql": Failed)",
       R"(Post "http://***@h/multiplex/transformSql": Failed)"},
      {R"({"a":"http://u:p@h","b":"https://v:q@i?x=y@z"})",
       R"({"a":"http://***@h","b":"https://***@i?x=y@z"})"},
      // Nothing to mask: unchanged, an "@" after the authority included.
      {"http://host/path?mail=a@b", "http://host/path?mail=a@b"},
      {"no url here @ all", "no url here @ all"},
      {"http://", "http://"},
      {"http://@host", "http://***@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUserInfo(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace fennic::multiplex
