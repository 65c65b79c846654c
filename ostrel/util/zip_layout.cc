// SPDX-License-Identifier: Apache-2.0
#include "ostrel/util/zip_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace ostrel::util {

namespace {

namespace cu = common::util;

// Record signatures and the fixed sizes of the records (the format's
// "APPNOTE" layout, little-endian).
constexpr uint64_t kLocalHeader = 0x04034b50;     // "PK\3\4"
constexpr uint64_t kCentralHeader = 0x02014b50;   // "PK\1\2"
constexpr uint64_t kEndRecord = 0x06054b50;       // "PK\5\6"
constexpr uint64_t kZip64EndRecord = 0x06064b50;  // "PK\6\6"
constexpr uint64_t kZip64Locator = 0x07064b50;    // "PK\6\7"
constexpr size_t kLocalSize = 30;
constexpr size_t kCentralSize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kMaxComment = 0xffff;
constexpr uint64_t kFull32 = 0xffffffff;
constexpr uint64_t kZip64Extra = 0x0001;

uint64_t Le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// The file's bytes at an offset, served from one buffer that is refilled
// from the offset asked for, at least `chunk` bytes at a time: records read
// front to back take few reads, and the buffer never holds more than the
// larger of `chunk` and the largest record asked for.
class Window {
 public:
  Window(cu::File& file, uint64_t size, size_t chunk) : file_(file), size_(size), chunk_(chunk) {}

  // [at, at + n) of the file, or nullptr when that passes its end.
  Result<const char*> At(uint64_t at, size_t n) {
    if (at > size_ || n > size_ - at) return nullptr;
    if (at < start_ || at - start_ + n > buf_.size()) {
      buf_.resize(static_cast<size_t>(std::min<uint64_t>(std::max(n, chunk_), size_ - at)));
      size_t got = 0;
      while (got < buf_.size()) {
        auto r = file_.ReadAt(buf_.data() + got, buf_.size() - got, static_cast<off_t>(at + got));
        if (!r) return PassUp(r);
        if (*r == 0) break;  // the file got shorter
        got += *r;
      }
      buf_.resize(got);
      start_ = at;
      if (got < n) return nullptr;
    }
    return buf_.data() + (at - start_);
  }

 private:
  cu::File& file_;
  uint64_t size_;
  size_t chunk_;
  std::string buf_;
  uint64_t start_ = 0;
};

// Where the central directory is and how many entries it holds, from the
// last end record in the file's tail whose comment fits in the file.
struct Directory {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t limit = 0;  // where the end records begin
};

Result<Directory> FindDirectory(Window& window, uint64_t size) {
  const size_t tail = static_cast<size_t>(std::min<uint64_t>(size, kEndSize + kMaxComment));
  auto bytes = window.At(size - tail, tail);
  if (!bytes) return PassUp(bytes);
  const char* end = nullptr;
  for (size_t p = *bytes != nullptr && tail >= kEndSize ? tail - kEndSize + 1 : 0; p-- > 0;) {
    const char* r = *bytes + p;
    if (Le(r, 4) == kEndRecord && Le(r + 20, 2) <= tail - kEndSize - p) {
      end = r;
      break;
    }
  }
  // A file cut short has lost its end record as well.
  if (end == nullptr) return Fail("Not a zip archive");
  const uint64_t at = size - tail + static_cast<uint64_t>(end - *bytes);
  Directory dir{Le(end + 10, 2), Le(end + 16, 4), Le(end + 12, 4), at};
  if (at >= kLocatorSize) {
    auto locator = window.At(at - kLocatorSize, kLocatorSize);
    if (!locator) return PassUp(locator);
    if (*locator != nullptr && Le(*locator, 4) == kZip64Locator) {
      // The Zip64 end record lies before its locator.
      const uint64_t z64 = Le(*locator + 8, 8);
      const uint64_t locator_at = at - kLocatorSize;
      auto record = z64 <= locator_at && locator_at - z64 >= kZip64EndSize
                        ? window.At(z64, kZip64EndSize)
                        : Result<const char*>(nullptr);
      if (!record) return PassUp(record);
      if (*record == nullptr || Le(*record, 4) != kZip64EndRecord) {
        return Fail(fmt::format("end record: no Zip64 end record at offset {}", z64));
      }
      dir = {Le(*record + 32, 8), Le(*record + 48, 8), Le(*record + 40, 8), z64};
    }
  }
  if (dir.offset > dir.limit || dir.size > dir.limit - dir.offset) {
    return Fail(fmt::format(
        "end record: the central directory ({} bytes at offset {}) runs past the end record at "
        "offset {}",
        dir.size, dir.offset, dir.limit));
  }
  return dir;
}

// The entry's compressed size and local header offset: the 32-bit fields,
// or where one is full, the next value of the Zip64 extra field (which holds
// the full ones in the order uncompressed size, compressed size, offset).
Status ReadZip64(std::string_view name, std::string_view extra, uint64_t uncompressed,
                 uint64_t* compressed, uint64_t* offset) {
  const size_t needed =
      8 * ((uncompressed == kFull32) + (*compressed == kFull32) + (*offset == kFull32));
  if (needed == 0) return {};
  while (extra.size() >= 4) {
    const uint64_t id = Le(extra.data(), 2);
    const size_t len = Le(extra.data() + 2, 2);
    if (len > extra.size() - 4) break;
    if (id == kZip64Extra && len >= needed) {
      const char* v = extra.data() + 4;
      if (uncompressed == kFull32) v += 8;
      if (*compressed == kFull32) {
        *compressed = Le(v, 8);
        v += 8;
      }
      if (*offset == kFull32) *offset = Le(v, 8);
      return {};
    }
    extra.remove_prefix(4 + len);
  }
  return Fail(
      fmt::format("entry {}: no Zip64 extra field for its full size or offset fields", name));
}

// The entry's local header at `at`: there, with the same name, and the
// entry's data after it inside the file.
Status CheckLocal(Window& window, uint64_t size, std::string_view name, uint64_t at,
                  uint64_t compressed) {
  auto header = window.At(at, kLocalSize);
  if (!header) return PassUp(header);
  if (*header == nullptr) {
    return Fail(
        fmt::format("entry {}: its local header at offset {} lies outside the file ({} bytes)",
                    name, at, size));
  }
  if (Le(*header, 4) != kLocalHeader) {
    return Fail(fmt::format("entry {}: no local header at offset {}", name, at));
  }
  const size_t name_len = Le(*header + 26, 2);
  const uint64_t data = at + kLocalSize + name_len + Le(*header + 28, 2);
  auto local_name = window.At(at + kLocalSize, name_len);
  if (!local_name) return PassUp(local_name);
  if (*local_name == nullptr) {
    return Fail(fmt::format("entry {}: its local header at offset {} runs past the end of the file",
                            name, at));
  }
  if (std::string_view(*local_name, name_len) != name) {
    return Fail(fmt::format("entry {}: the local header at offset {} names {}", name, at,
                            std::string_view(*local_name, name_len)));
  }
  if (data > size || compressed > size - data) {
    return Fail(fmt::format(
        "entry {}: its data ({} bytes at offset {}) run past the end of the file ({} bytes)", name,
        compressed, data, size));
  }
  return {};
}

}  // namespace

Result<uint64_t> CheckZipLayout(cu::File& file, uint64_t size,
                                const std::function<Status(const ZipCentralEntry&)>& visit) {
  // The directory is read front to back in large pieces; local headers are
  // small records all over the file.
  Window directory(file, size, 64 * 1024);
  Window local(file, size, 4 * 1024);
  auto dir = FindDirectory(directory, size);
  if (!dir) return PassUp(dir);
  const uint64_t end = dir->offset + dir->size;
  uint64_t at = dir->offset;
  for (uint64_t i = 0; i < dir->entries; ++i) {
    if (at == end) {
      return Fail(fmt::format("end record: entry count {}, but the central directory ends after {}",
                              dir->entries, i));
    }
    const auto past_end = [&] {
      return Fail(
          fmt::format("central directory: entry {} at offset {} runs past its end", i + 1, at));
    };
    if (end - at < kCentralSize) return past_end();
    // Within the directory, a piece is missing only when the file got shorter.
    auto header = directory.At(at, kCentralSize);
    if (!header) return PassUp(header);
    if (*header == nullptr) return past_end();
    if (Le(*header, 4) != kCentralHeader) {
      return Fail(fmt::format("central directory: no header of entry {} at offset {}", i + 1, at));
    }
    const size_t name_len = Le(*header + 28, 2);
    const size_t extra_len = Le(*header + 30, 2);
    const uint64_t record = kCentralSize + name_len + extra_len + Le(*header + 32, 2);
    if (end - at < record) return past_end();
    auto h = directory.At(at, kCentralSize + name_len + extra_len);
    if (!h) return PassUp(h);
    if (*h == nullptr) return past_end();
    const std::string_view name(*h + kCentralSize, name_len);
    uint64_t compressed = Le(*h + 20, 4);
    uint64_t offset = Le(*h + 42, 4);
    if (auto st = ReadZip64(name, {*h + kCentralSize + name_len, extra_len}, Le(*h + 24, 4),
                            &compressed, &offset);
        !st) {
      return PassUp(st);
    }
    if (auto st = CheckLocal(local, size, name, offset, compressed); !st) return PassUp(st);
    if (visit) {
      if (auto st = visit({i, name, Le(*h + 16, 4), compressed}); !st) return PassUp(st);
    }
    at += record;
  }
  if (at != end) {
    return Fail(
        fmt::format("end record: entry count {}, but the central directory holds {} bytes more",
                    dir->entries, end - at));
  }
  return dir->entries;
}

}  // namespace ostrel::util
