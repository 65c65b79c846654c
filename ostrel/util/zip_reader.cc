// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/zip_reader.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/util/file.h"
#include "ostrel/util/zip_layout.h"

namespace ostrel::util {

namespace {

// Whether the entry's external attributes mark a directory, read by the
// system that made the entry (Unix modes, or the DOS directory bit).
bool ModeSaysDir(zip_uint8_t opsys, zip_uint32_t attr) {
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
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

// The archive file as libzip sees it: reads at an offset of the one open
// descriptor, through the file module. An error of ours is kept for the
// message, libzip only learns that a read failed.
struct ZipArchive::Source {
  // libzip reads an entry in pieces of a few KiB: they are served from reads
  // of this size, one system call for many pieces.
  static constexpr zip_uint64_t kReadAhead = 256 * 1024;

  common::util::File file;
  zip_uint64_t size = 0;
  zip_uint64_t offset = 0;
  zip_error_t error;
  std::optional<Error> failure;
  std::unique_ptr<char[]> ahead;  // the file's bytes from ahead_at on
  zip_uint64_t ahead_at = 0;
  zip_uint64_t ahead_len = 0;
  zip_uint64_t next = 0;  // where the last read asked for ended

  Source() { zip_error_init(&error); }
  ~Source() { zip_error_fini(&error); }

  static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<Source*>(state)->Answer(data, len, cmd);
  }

  zip_int64_t Answer(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        offset = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (offset >= size) return 0;
        auto n = Read(static_cast<char*>(data), std::min<zip_uint64_t>(len, size - offset));
        if (!n) {
          failure = n.error();
          zip_error_set(&error, ZIP_ER_READ, n.error().sys_errno());
          return -1;
        }
        offset += *n;
        return static_cast<zip_int64_t>(*n);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(*st);
      }
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(offset, size, data, len, &error);
        if (to < 0) return -1;
        offset = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(offset);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error, data, len);
      case ZIP_SOURCE_FREE:
        return 0;  // owned by the ZipArchive
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_SEEK,
            ZIP_SOURCE_TELL, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Up to `len` bytes at `offset`: from the bytes read ahead, or straight
  // into `data` when libzip asks for as much as a read ahead would take or
  // jumps (a directory or header lookup, which reads little).
  Result<size_t> Read(char* data, zip_uint64_t len) {
    const bool in_sequence = std::exchange(next, offset + len) == offset;
    if (offset < ahead_at || offset >= ahead_at + ahead_len) {
      if (len >= kReadAhead || !in_sequence) {
        return file.ReadAt(data, len, static_cast<off_t>(offset));
      }
      if (!ahead) ahead = std::make_unique_for_overwrite<char[]>(kReadAhead);
      ahead_len = 0;
      auto n =
          file.ReadAt(ahead.get(), std::min(kReadAhead, size - offset), static_cast<off_t>(offset));
      if (!n) return n;
      ahead_at = offset;
      ahead_len = *n;
      if (*n == 0) return 0;
    }
    const zip_uint64_t at = offset - ahead_at;
    const size_t n = std::min(len, ahead_len - at);
    std::memcpy(data, ahead.get() + at, n);
    return n;
  }

  // libzip's message, or ours when a read of the file failed.
  std::string Message(const std::string& libzip) const {
    return failure ? failure->message() : libzip;
  }
};

ZipArchive::ZipArchive(std::unique_ptr<Source> source, zip* z, std::string path, uint64_t entries)
    : source_(std::move(source)), zip_(z), path_(std::move(path)), entries_(entries) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

void ZipArchive::Closer::operator()(zip* z) const { zip_discard(z); }
void ZipEntryReader::Closer::operator()(zip_file* f) const { zip_fclose(f); }

Result<ZipArchive> ZipArchive::Open(const std::string& path, bool check) {
  // A pipe or device would block or misbehave inside libzip.
  auto file = common::util::OpenRegular(path);
  if (!file) return PassUp(file);
  auto st = file->Stat();
  if (!st) return PassUp(st);
  auto source = std::make_unique<Source>();
  source->file = std::move(*file);
  source->size = static_cast<zip_uint64_t>(st->st_size);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&Source::Callback, source.get(), &err);
  if (src == nullptr) {
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Fail(fmt::format("zip open {}: {}", path, msg));
  }
  // libzip's own consistency check refuses layouts that other readers take
  // (data descriptors, some Zip64 forms, a name twice): the check is ours.
  zip* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (z == nullptr) {
    zip_source_free(src);
    std::string msg = source->Message(zip_error_strerror(&err));
    zip_error_fini(&err);
    // Our reading of the archive names what is wrong where libzip cannot.
    if (check && !source->failure) {
      if (auto layout = CheckZipLayout(source->file, source->size, {}); !layout) {
        msg = layout.error().message();
      }
    }
    return Fail(fmt::format("zip open {}: {}", path, msg));
  }
  zip_error_fini(&err);
  std::unique_ptr<zip, Closer> owned(z);
  const zip_int64_t count = zip_get_num_entries(z, 0);
  const uint64_t n = count < 0 ? 0 : static_cast<uint64_t>(count);
  if (check) {
    // The directory checked must be the one libzip reads: an end record is
    // found by a search, and a file may hold more than one. (The names may
    // differ: libzip takes a name from a Unicode path field.)
    const auto same = [&](const ZipCentralEntry& e) -> Status {
      zip_stat_t st;
      if (e.index >= n || zip_stat_index(z, e.index, 0, &st) != 0 || st.crc != e.crc ||
          st.comp_size != e.compressed) {
        return Fail(
            fmt::format("end record: two central directories, entry {} differs", e.index + 1));
      }
      return {};
    };
    auto layout = CheckZipLayout(source->file, source->size, same);
    if (layout && *layout != n) {
      layout = Fail(
          fmt::format("end record: two central directories, of {} and {} entries", *layout, n));
    }
    if (!layout) return Fail(fmt::format("zip open {}: {}", path, layout.error().message()));
  }
  return ZipArchive(std::move(source), owned.release(), path, n);
}

Result<ZipEntryInfo> ZipArchive::Entry(uint64_t index) const {
  const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
  if (name == nullptr) {
    return Fail(fmt::format("zip entry {} of {}: {}", index, path_, zip_strerror(zip_.get())));
  }
  ZipEntryInfo info{name, false};
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(zip_.get(), index, 0, &opsys, &attr) == 0) {
    info.is_dir = ModeSaysDir(opsys, attr);
  }
  if (info.name.ends_with('/')) info.is_dir = true;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), index, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_CRC)) {
    info.crc = st.crc;
  }
  return info;
}

Result<ZipEntryReader> ZipArchive::OpenEntry(uint64_t index, const std::string& name) const {
  std::string label = fmt::format("{}({})", path_, name);
  zip_file* f = zip_fopen_index(zip_.get(), index, 0);
  if (f == nullptr)
    return Fail(fmt::format("zip open {}: {}", label, source_->Message(zip_strerror(zip_.get()))));
  return ZipEntryReader(f, std::move(label), &source_->failure);
}

Result<size_t> ZipEntryReader::Read(char* buf, size_t size) {
  const zip_int64_t n = zip_fread(file_.get(), buf, size);
  if (n < 0)
    return Fail(fmt::format(
        "zip read {}: {}", label_,
        *failure_ ? (*failure_)->message() : std::string(zip_file_strerror(file_.get()))));
  return static_cast<size_t>(n);
}

}  // namespace ostrel::util
