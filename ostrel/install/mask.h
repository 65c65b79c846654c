// SPDX-License-Identifier: Apache-2.0
// Hiding database passwords in JDBC URLs before they reach the console.
#ifndef OSTREL_INSTALL_MASK_H_
#define OSTREL_INSTALL_MASK_H_

#include <string>
#include <string_view>

namespace ostrel::install {

inline constexpr std::string_view kMask = "******";

// `url` with every password it carries replaced by kMask: the password of a
// "//user:password@" user part, the "user/password@" of an Oracle thin URL,
// and the values of query parameters and ";" properties named password or
// pwd (any letter case).
// Everything else is kept byte for byte.
std::string MaskUrlPassword(std::string_view url);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_MASK_H_
