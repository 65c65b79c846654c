// SPDX-License-Identifier: Apache-2.0
// The deploy tool's console log: every record goes to standard error behind
// the local time, "YYYY/MM/DD HH:MM:SS ".
//
// Two forms: Line() joins its operands with single blanks and ends the record
// with a newline; Printf() formats and adds a newline unless the text already
// ends with one. A stop is Printf() followed by the run driver's exit.
//
// One record is one line whatever the operands hold. The format of Printf
// and the tool's own literals are trusted; every operand of text type (a
// name from an archive, a file name, a value from a properties file or the
// install configuration, an error message) is escaped (Escape) as it is
// inserted. The only text printed as it is is a Composed one, which Compose
// builds from a trusted format with its operands escaped in the same way.
#ifndef OSTREL_UTIL_CONSOLE_H_
#define OSTREL_UTIL_CONSOLE_H_

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ostrel::util {

// `s` as one console line: each control byte other than tab (0x00-0x1F and
// DEL 0x7F) becomes an escape, "\n" and "\r" for those two and "\xHH" (two
// lower-case hex digits) for the others. Every other byte, a backslash and
// the bytes of UTF-8 and GBK characters included, stays as it is, so text
// without control bytes is unchanged.
std::string Escape(std::string_view s);

// Text that the tool composed for the console: a trusted format whose
// operands were escaped. It may span lines; it is printed as it is.
class Composed {
 public:
  const std::string& text() const { return text_; }

  // A message that Compose built and an error value carried since (errors
  // hold plain text). Only for the messages of functions that say they
  // compose them.
  static Composed Carried(std::string text) { return Composed(std::move(text)); }

 private:
  explicit Composed(std::string text) : text_(std::move(text)) {}
  template <typename... Args>
  friend Composed Compose(fmt::format_string<Args...> format, Args&&... args);

  std::string text_;
};

namespace console_internal {

// A text operand (a single char included), escaped when it is formatted.
struct Escaped {
  std::string_view text;
};

template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> &&
                         !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

template <typename T>
decltype(auto) Operand(const T& value) {
  if constexpr (kIsText<T>) {
    return Escaped{std::string_view(value)};
  } else if constexpr (std::is_same_v<T, char>) {
    return Escaped{std::string_view(&value, 1)};
  } else {
    return (value);
  }
}

// Writes one record: the time prefix, `text`, and a newline unless `text`
// already ends with one. One write per record; `text` is written as it is,
// so only the functions below call it.
void Record(std::string_view text);

template <typename... Args>
std::string Format(fmt::string_view format, const Args&... args) {
  return fmt::vformat(format, fmt::make_format_args(args...));
}

}  // namespace console_internal

// fmt::format with every text operand escaped; the format itself is trusted.
template <typename... Args>
Composed Compose(fmt::format_string<Args...> format, Args&&... args) {
  return Composed(
      console_internal::Format(fmt::string_view(format), console_internal::Operand(args)...));
}

// Sends the records to `fd` instead of standard error (for tests; a negative
// one: nowhere); returns the previous descriptor.
int SetOutputFd(int fd);

template <typename... Args>
void Line(const Args&... operands) {
  std::string text;
  bool first = true;
  ((text.append(first ? "" : " "), first = false,
    text.append(console_internal::Format("{}", console_internal::Operand(operands)))),
   ...);
  text.push_back('\n');
  console_internal::Record(text);
}

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  console_internal::Record(
      console_internal::Format(fmt::string_view(format), console_internal::Operand(args)...));
}

// An error message as a record of its own: escaped, except that a newline
// at its very end ends the record as Record says.
void Message(std::string_view message);

}  // namespace ostrel::util

template <>
struct fmt::formatter<ostrel::util::console_internal::Escaped> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const ostrel::util::console_internal::Escaped& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::util::Escape(e.text), ctx);
  }
};

template <>
struct fmt::formatter<ostrel::util::Composed> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const ostrel::util::Composed& c, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.text(), ctx);
  }
};

#endif  // OSTREL_UTIL_CONSOLE_H_
