// SPDX-License-Identifier: Apache-2.0
// GBK (code page 936 as browsers define it) to and from UTF-8.
//
// Bytes below 0x80 are ASCII, 0x80 is the euro sign, every other character
// takes two bytes: the two-byte part of GB18030 as glibc's converter maps it,
// except six pairs that glibc maps to plane-2 characters and browsers keep at
// private-use code points (FE51 is U+E816, not U+20087).
// The tables are built once from that converter and only read afterwards, so
// conversions share no converter state between threads.
#ifndef FENNIC_MULTIPLEX_GBK_H_
#define FENNIC_MULTIPLEX_GBK_H_

#include <optional>
#include <string>
#include <string_view>

#include "fennic/error.h"
#include "fennic/multiplex/malloc_buffer.h"

namespace fennic::multiplex {

// The bytes converted and, on failure, why the conversion stopped.
struct Conversion {
  std::string text;
  std::optional<Error> error;
};

// Never stops early: every byte or byte pair that is not a GBK character
// becomes U+FFFD, and an ASCII byte after a lone lead byte is kept. The error
// is set only when the GB18030 tables cannot be built (then every non-ASCII
// byte but 0x80 is replaced).
Conversion GBKToUTF8(std::string_view gbk);

// Stops at the first character without a one- or two-byte GBK form (invalid
// UTF-8 included) and returns the GBK bytes of everything before it.
Conversion UTF8ToGBK(std::string_view utf8);

// The same where the UTF-8 text lies, in `text`: for an answer that goes to
// the host in the buffer it was read into, so that it is never held twice
// (GBK is never longer than UTF-8, and each character is read before its GBK
// form is written).
std::optional<Error> UTF8ToGBKInPlace(MallocBuffer& text);

}  // namespace fennic::multiplex

#endif  // FENNIC_MULTIPLEX_GBK_H_
