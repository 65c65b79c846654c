// SPDX-License-Identifier: Apache-2.0
// Keeping the credentials of the service URL out of the log.
#ifndef FENNIC_MULTIPLEX_REDACT_H_
#define FENNIC_MULTIPLEX_REDACT_H_

#include <string>
#include <string_view>

namespace fennic::multiplex {

// `text` with the user information of every URL in it ("scheme://user:pw@")
// replaced by "***": "http://***@host/path". A URL's authority ends at the
// first "/", "?", "#", quote, backslash, white space or control character
// after "://"; the user information is everything before its last "@".
// Every text that may hold the service URL passes through here before it is
// logged.
std::string RedactUserInfo(std::string_view text);

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_REDACT_H_
