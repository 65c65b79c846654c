// SPDX-License-Identifier: Apache-2.0
// The JSON kind of a value, as named in decode error messages.
#ifndef OSTREL_UTIL_JSON_KIND_H_
#define OSTREL_UTIL_JSON_KIND_H_

#include <rapidjson/document.h>

namespace ostrel::util {

inline const char* JsonKindName(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_JSON_KIND_H_
