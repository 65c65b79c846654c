// SPDX-License-Identifier: Apache-2.0
// Line-wise rewriting of properties files. A replaced line stays in the file
// as a "# " comment right above its replacement. The new content goes into a
// temporary file beside the file (mode 0600 while it is written, then the
// bits, owner and group of the file it replaces), synced and staged in a
// Transaction to be renamed over it: the file is wholly replaced or
// untouched. A file reached through a trusted link is rewritten where it is
// and the link stays. A rewrite that fails keeps what it wrote, for the operator to
// look at, as "mirzel-<random>" beside the file.
#ifndef OSTREL_INSTALL_PROPERTIES_H_
#define OSTREL_INSTALL_PROPERTIES_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/util/file.h"
#include "common/util/sha256.h"
#include "ostrel/config_file.h"
#include "ostrel/error.h"
#include "ostrel/install/transaction.h"

namespace ostrel::install {

inline constexpr std::string_view kMirzelDriver = "com.dravion.korvane.mirzel.proxy.Driver";

// A rewrite in progress: the temporary file it writes into, buffered; a failed write
// shows at the latest when the buffer is flushed by Commit().
class PropertiesRewrite {
 public:
  // Creates a temporary file of the tool's in `dir`, exclusively, mode 0600.
  static Result<PropertiesRewrite> Create(Transaction& tx, const std::string& dir);

  const std::string& path() const { return tmp_.path(); }
  // Appends `line` and "\n".
  Status WriteLine(std::string_view line);
  // Flushes and gives the file `owner`'s owner and group when the process
  // may, and its bits: the replacement of `target`, to be synced and landed. If its sync
  // fails it is left as "mirzel-<random>", as a failed rewrite is.
  Result<StagedFile> Finish(const struct stat& owner, const std::string& target);
  // For a rewrite that failed: writes out what is buffered, as far as it
  // goes, and leaves the file closed as "mirzel-<random>" in its directory.
  // An interrupted rewrite removes the file instead.
  void Abandon(bool interrupted);

 private:
  explicit PropertiesRewrite(common::util::TempFile tmp) : tmp_(std::move(tmp)) {}
  Status Flush();
  // "mirzel-<random>": the name a failed rewrite is left under.
  std::string KeptName() const;
  common::util::TempFile tmp_;
  std::string buf_;
  common::util::ContentDigest digest_;  // of what WriteLine took
  uint64_t size_ = 0;
};

// A properties line as the rewrite sees it: a line whose trimmed text starts
// with "#" is a comment; any other line with "=" is a key line, whose key and
// value are the trimmed texts around its first "="; the rest are ordinary.
struct PropertyLine {
  enum Kind { kOther, kKey } kind = kOther;  // comments and lines without "=" are kOther
  std::string_view key;
  std::string_view value;
};
PropertyLine ClassifyPropertyLine(std::string_view line);

// Writes `oldItem` once when it equals `newItem`; otherwise "# " + `oldItem`,
// then `newItem`. A `newItem` with a "\n", or a "\r" at its end, is refused:
// the file would not read back as that line.
Status writeNewProperties(PropertiesRewrite& tmp, std::string_view oldItem,
                          std::string_view newItem);

// Rewrites the URL key's values to the mirzel form and the driver key's
// values to the mirzel proxy driver. Reads what the transaction has staged
// for the file, if anything.
Status updatePropertiesFile(Transaction& tx, const ConnectUrlFile& connectFile,
                            const ConfigFile& entry);

// Sets every line of `key` to `key`=`newValue`, or appends that line when no
// line has the key.
Status updateOrAppendProperty(Transaction& tx, const std::string& filePath, const std::string& key,
                              const std::string& newValue);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_PROPERTIES_H_
