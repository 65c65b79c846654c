// SPDX-License-Identifier: Apache-2.0
// Hiding secrets in the URLs the deploy tool prints (JDBC URLs and the
// service addresses) before they reach the console. Files always get the
// real values.
#ifndef OSTREL_INSTALL_MASK_H_
#define OSTREL_INSTALL_MASK_H_

#include <string>
#include <string_view>

namespace ostrel::install {

inline constexpr std::string_view kMask = "******";

// `url` with every secret it carries replaced by kMask, by these rules:
// - the value of every parameter whose name contains password, pwd, secret
//   or token (any letter case), in the query ("?a=b&c=d"), as a ";name=value"
//   property, and in parentheses ("(host=h,password=p)",
//   "address=(host=h)(password=p)");
// - the user information of the "//authority": the password of
//   "user:password@", or the whole "token@" when it has no colon;
// - the password of an Oracle connect string "oracle:<type>:user/password@"
//   (thin, oci, ...).
// Everything else is kept byte for byte.
std::string MaskUrlPassword(std::string_view url);

// A properties line (as the rewrite reads it, or one commented out with
// "#") with its value replaced by kMask when its key is a secret's name
// (as above), else with its URL secrets masked: for showing a file's lines.
std::string MaskPropertyLine(std::string_view line);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_MASK_H_
