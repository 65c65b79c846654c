// SPDX-License-Identifier: Apache-2.0
// Text forms used in the deploy tool's messages.
#ifndef OSTREL_UTIL_FORMAT_H_
#define OSTREL_UTIL_FORMAT_H_

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::util {

// A double-quoted text: quotes and backslashes escaped, \a \b \f \n \r \t \v
// for those controls, \xHH for other control bytes and for bytes that are not
// valid UTF-8, \uHHHH / \UHHHHHHHH for characters that are not printable;
// printable Unicode kept as it is.
std::string Quote(std::string_view s);

// The list form "[a b c]": elements separated by single blanks.
std::string ListForm(const std::vector<std::string>& items);

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_FORMAT_H_
