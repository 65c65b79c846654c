// SPDX-License-Identifier: Apache-2.0
// What reading a ZIP archive's entries by index relies on, checked against
// the file itself: the end record (in its Zip64 form too) places a central
// directory inside the file, the directory holds the entries that the end
// record counts, and every entry's local header lies at the entry's offset,
// names it with the same bytes, and is followed by the entry's data inside
// the file. Data descriptors are allowed (the sizes are taken from the
// central directory, from its Zip64 field where the 32-bit one is full).
// Nothing is inflated: entry data are checked by CRC when they are read.
#ifndef OSTREL_UTIL_ZIP_LAYOUT_H_
#define OSTREL_UTIL_ZIP_LAYOUT_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/util/file.h"
#include "ostrel/error.h"

namespace ostrel::util {

// An entry of the central directory, as the check read it.
struct ZipCentralEntry {
  uint64_t index = 0;     // in directory order
  std::string_view name;  // the raw bytes of the directory's name field
  uint64_t crc = 0;
  uint64_t compressed = 0;  // size, Zip64 field read
};

// Checks the archive in `file`, which is `size` bytes long, reading it
// through the file module in pieces of bounded size. Every entry that passed
// is shown to `visit`, which may refuse it; `visit` may be empty. Returns the
// number of entries, or what is wrong, without the archive's path
// ("entry NAME: ...").
Result<uint64_t> CheckZipLayout(common::util::File& file, uint64_t size,
                                const std::function<Status(const ZipCentralEntry&)>& visit);

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_ZIP_LAYOUT_H_
