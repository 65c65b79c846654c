// SPDX-License-Identifier: Apache-2.0
// Building ZIP archives in tests (libzip).
#ifndef OSTREL_TESTING_MAKE_ZIP_H_
#define OSTREL_TESTING_MAKE_ZIP_H_

#include <string>
#include <vector>

namespace ostrel::test {

struct ZipItem {
  std::string name;     // stored as given
  std::string content;  // ignored for directories
  bool store = false;   // stored instead of deflated
  bool dir = false;     // a directory entry (Unix directory mode)
};

// Writes `items` in order into a new archive at `path`; throws on failure.
void MakeZip(const std::string& path, const std::vector<ZipItem>& items);

}  // namespace ostrel::test

#endif  // OSTREL_TESTING_MAKE_ZIP_H_
