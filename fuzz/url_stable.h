// SPDX-License-Identifier: Apache-2.0
// When rewriting a URL's mirzel form again must give the same text: always
// for a URL already in that form; for a plain URL only when its query has no
// empty piece, no white space around a piece and no managed parameter, whose
// rewrite puts the managed parameters last (the plain query is kept as it is
// written). In both cases only when the entry's values hold no "&".
#ifndef FUZZ_URL_STABLE_H_
#define FUZZ_URL_STABLE_H_

#include <string>
#include <string_view>

#include "common/util/text.h"
#include "ostrel/config_file.h"

namespace fuzz {

// A "&" in a value would split off a parameter of its own in the next round.
inline bool EntryValuesStable(const ostrel::ConfigFile& entry) {
  auto amp = [](std::string_view s) { return s.find('&') != std::string_view::npos; };
  if (amp(entry.SourceDialect) || amp(entry.TargetDialect)) return false;
  for (const std::string& d : entry.MultiplexTargetDialects) {
    if (amp(d)) return false;
  }
  return true;
}

inline bool RewriteIsStable(std::string_view url, const ostrel::ConfigFile& entry) {
  if (!EntryValuesStable(entry)) return false;
  if (url.starts_with("jdbc:mirzel:")) return true;
  const size_t q = url.find('?');
  if (q == std::string_view::npos || q + 1 == url.size()) return true;
  for (std::string_view piece : common::util::Split(url.substr(q + 1), '&')) {
    if (piece.empty() || common::util::Trim(piece) != piece) return false;
    for (std::string_view managed :
         {"sourceDialect=", "targetDialect=", "multiplexTargetDialects=", "mode="}) {
      if (piece.starts_with(managed)) return false;
    }
  }
  return true;
}

}  // namespace fuzz

#endif  // FUZZ_URL_STABLE_H_
