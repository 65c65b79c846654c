// SPDX-License-Identifier: Apache-2.0
// The record of what is installed: one JSON document per microservice,
// STATE/installed/<ServiceKey>.json, written after each swap and replaced
// whole by the next one.
#ifndef OSTREL_STATE_RECORD_H_
#define OSTREL_STATE_RECORD_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/error.h"

namespace ostrel::state {

// The version of the record's layout; a reader refuses any other.
inline constexpr int kRecordFormatVersion = 1;

struct InstalledFile {
  std::string path;  // absolute
  uint64_t size = 0;
  uint32_t crc32 = 0;  // zlib's CRC-32 of the content
  mode_t mode = 0;     // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const InstalledFile&) const = default;
};

struct InstalledRecord {
  std::string service;       // service_name
  std::string user_dir;      // user.dir as the install configuration gives it
  std::string user_dir_abs;  // made absolute and clean: what ServiceKey digests
  std::string release;       // the archives' common version
  std::string package_dir;   // absolute
  std::string time;          // UTC, ISO 8601 ("2027-01-03T07:00:25Z")
  std::vector<InstalledFile> files;
  bool operator==(const InstalledRecord&) const = default;
};

// The record's file for the microservice whose user.dir is `userDir`,
// under the state directory, which is made when `make` is set.
Result<std::string> RecordPath(const std::string& userDir, bool make);

// Replaces the record of `record.user_dir_abs` whole (through a temporary,
// synced before and after its rename).
Status WriteRecord(const InstalledRecord& record, bool syncDir = true);

// The record in the file `path`.
Result<InstalledRecord> ReadRecord(const std::string& path);

// The paths of every record in the state directory, sorted; none when the
// directory does not exist.
Result<std::vector<std::string>> RecordPaths();

// The regular file at `path` (links followed) as it is now: its size,
// SHA-256, permission bits and owner, `path` as given. Reads it in pieces.
Result<InstalledFile> Observe(const std::string& path);

// The time `t` as records and the history log write it.
std::string IsoTime(time_t t);

}  // namespace ostrel::state

#endif  // OSTREL_STATE_RECORD_H_
