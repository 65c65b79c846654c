// SPDX-License-Identifier: Apache-2.0
// The package check of an archive and the reading of its entries, on a file
// in memory:
// - whatever the bytes, both end with a value (no crash, no read out of
//   bounds), in memory that does not grow with the input's claims;
// - an archive that the check accepts opens every entry by index: what the
//   check vouches for (a local header at each offset, with the entry's name)
//   is what opening an entry relies on.
#include <fcntl.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/testing/memory_file_system.h"
#include "common/util/file.h"
#include "fuzz/fuzz_check.h"
#include "ostrel/util/zip_reader.h"

namespace {

constexpr char kPath[] = "/a.zip";

common::test::MemoryFileSystem& Memory() {
  static common::test::MemoryFileSystem& fs = *[] {
    auto* m = new common::test::MemoryFileSystem();
    common::util::SetFileSystem(m);
    return m;
  }();
  return fs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Memory().Clear();
  int fd = -1;
  if (common::util::CurrentFileSystem().Open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd) != 0)
    std::abort();
  common::util::File file(fd, kPath);
  if (!file.WriteAll({reinterpret_cast<const char*>(data), size}) || !file.Close()) std::abort();

  auto archive = ostrel::util::ZipArchive::Open(kPath, /*check=*/true);
  if (!archive) return 0;
  const auto buf = std::make_unique_for_overwrite<char[]>(64 * 1024);
  for (uint64_t i = 0; i < archive->size(); ++i) {
    auto info = archive->Entry(i);
    FUZZ_CHECK(info.has_value(), info.error().message());
    auto entry = archive->OpenEntry(i, info->name);
    if (!entry) {
      const std::string& m = entry.error().message();
      // Opening an entry may fail for its data alone: a method or an
      // encryption that the copy cannot read.
      FUZZ_CHECK(m.ends_with("Compression method not supported") ||
                     m.ends_with("Encryption method not supported") ||
                     m.ends_with("No password provided"),
                 fmt::format("the check accepted entry {} that does not open: {}", i, m));
      continue;
    }
    for (;;) {
      auto n = entry->Read(buf.get(), 64 * 1024);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
