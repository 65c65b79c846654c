// SPDX-License-Identifier: Apache-2.0
// A read-only view of a ZIP archive (libzip), owned and closed by RAII.
//
// Entry names are the archive's raw bytes (no code-page guessing), and entry
// content is read in caller-sized chunks, so memory does not grow with the
// size of an entry. The archive's CRC of an entry is checked when its last
// byte has been read.
#ifndef OSTREL_UTIL_ZIP_READER_H_
#define OSTREL_UTIL_ZIP_READER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/util/file.h"
#include "ostrel/error.h"

struct zip;
struct zip_file;

namespace ostrel::util {

struct ZipEntryInfo {
  std::string name;     // as stored, raw bytes
  bool is_dir = false;  // mode says directory, or the name ends in "/"
  // The CRC-32 of the content as the archive gives it; a read to the end
  // checks the content against it.
  uint32_t crc = 0;
};

// The decompressed content of one entry, read front to back.
class ZipEntryReader {
 public:
  // Fills up to `size` bytes; 0 means the end of the entry, reached with a
  // matching CRC. A CRC mismatch, a truncated or corrupt entry is an error.
  Result<size_t> Read(char* buf, size_t size);

 private:
  friend class ZipArchive;
  struct Closer {
    void operator()(zip_file* f) const;
  };
  ZipEntryReader(zip_file* f, std::string label, const std::optional<Error>* failure)
      : file_(f), label_(std::move(label)), failure_(failure) {}
  std::unique_ptr<zip_file, Closer> file_;
  std::string label_;                    // "archive(entry)", for messages
  const std::optional<Error>* failure_;  // a failed read of the archive file
};

class ZipArchive {
 public:
  ZipArchive(ZipArchive&&) noexcept;
  ~ZipArchive();
  // Opens `path` for reading ("zip open path: reason"); a named pipe or
  // device is refused ("open path: not a regular file"). The file is opened
  // once, through the file module, and every read of libzip goes through it.
  // With `check`, the layout that reading entries relies on is checked as
  // well (zip_layout.h; nothing is inflated), and the message says what is
  // wrong and with which entry.
  static Result<ZipArchive> Open(const std::string& path, bool check = false);

  // Number of entries; indices follow the central directory's order.
  uint64_t size() const { return entries_; }
  Result<ZipEntryInfo> Entry(uint64_t index) const;
  Result<ZipEntryReader> OpenEntry(uint64_t index, const std::string& name) const;

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  struct Source;  // what libzip reads through: the open file
  ZipArchive(std::unique_ptr<Source> source, zip* z, std::string path, uint64_t entries);
  std::unique_ptr<Source> source_;  // outlives zip_, declared first
  std::unique_ptr<zip, Closer> zip_;
  std::string path_;
  uint64_t entries_ = 0;
};

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_ZIP_READER_H_
