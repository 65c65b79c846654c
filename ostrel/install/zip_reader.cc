// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/zip_reader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include "common/util/file.h"

namespace ostrel::install {

namespace {

// A failed zip_open leaves no archive to ask, so the text is rebuilt from the bare code. It is
// copied into `msg` before zip_error_fini frees what `err` holds.
std::string ZipMessage(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string msg = zip_error_strerror(&err);
  zip_error_fini(&err);
  return msg;
}

// Whether the entry's external attributes mark a directory, read by the
// system that made the entry (Unix modes, or the DOS directory bit).
bool ModeSaysDir(zip_uint8_t opsys, zip_uint32_t attr) {
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      // The Unix mode sits in the upper 16 bits: 0x41ED0000 gives 0x41ED, octal 040755, a
      // directory.
      return S_ISDIR(attr >> 16);
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      return (attr & 0x10) != 0;
    default:
      return false;
  }
}

}  // namespace

// Discarding closes the archive without trying to write anything back, which suits one opened
// read-only.
void ZipArchive::Closer::operator()(zip* z) const { zip_discard(z); }
void ZipEntryReader::Closer::operator()(zip_file* f) const { zip_fclose(f); }

common::util::Result<ZipArchive> ZipArchive::Open(const std::string& path) {
  // A pipe or device would block or misbehave inside libzip.
  if (auto st = common::util::CheckRegular(path); !st) return common::util::PassUp(st);
  int code = 0;
  zip* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr)
    return common::util::Fail(fmt::format("zip open {}: {}", path, ZipMessage(code)));
  // A negative count becomes 0, since casting -1 to uint64_t would give a huge number of entries.
  const zip_int64_t n = zip_get_num_entries(z, 0);
  ZipArchive archive(z, path, n < 0 ? 0 : static_cast<uint64_t>(n));
  return archive;
}

common::util::Result<ZipEntryInfo> ZipArchive::Entry(uint64_t index) const {
  // Raw asks for the name's bytes as stored, with no guessing or conversion of their encoding.
  const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
  if (name == nullptr) {
    return common::util::Fail(
        fmt::format("zip entry {} of {}: {}", index, path_, zip_strerror(zip_.get())));
  }
  ZipEntryInfo info{name, false};
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  // Unreadable attributes are not an error: `is_dir` stays false and the name decides.
  if (zip_file_get_external_attributes(zip_.get(), index, 0, &opsys, &attr) == 0) {
    info.is_dir = ModeSaysDir(opsys, attr);
  }
  // The slash can only turn the flag on, so "lib/" is a directory whatever its attributes say.
  if (info.name.ends_with('/')) info.is_dir = true;
  return info;
}

// `index` alone selects the entry; `name` only labels error messages, as in "a.zip(lib/x.jar)".
common::util::Result<ZipEntryReader> ZipArchive::OpenEntry(uint64_t index,
                                                           const std::string& name) const {
  std::string label = fmt::format("{}({})", path_, name);
  zip_file* f = zip_fopen_index(zip_.get(), index, 0);
  if (f == nullptr)
    return common::util::Fail(fmt::format("zip open {}: {}", label, zip_strerror(zip_.get())));
  return ZipEntryReader(f, std::move(label));
}

// May return fewer bytes than `size`; 0 means the end of the entry, so callers loop until then.
common::util::Result<size_t> ZipEntryReader::Read(char* buf, size_t size) {
  const zip_int64_t n = zip_fread(file_.get(), buf, size);
  if (n < 0)
    return common::util::Fail(
        fmt::format("zip read {}: {}", label_, zip_file_strerror(file_.get())));
  return static_cast<size_t>(n);
}

}  // namespace ostrel::install
