// SPDX-License-Identifier: Apache-2.0
// How the tool puts a new file in place of an old one in a microservice.
//
// A new file is first written whole under a hidden name of the tool's own
// beside its destination ("staged"); the swap renames it into place. Names
// with the tool's prefixes found in a microservice's directories are what a
// killed run left behind.
#ifndef OSTREL_INSTALL_REPLACE_H_
#define OSTREL_INSTALL_REPLACE_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/util/file.h"
#include "common/util/sha256.h"
#include "ostrel/error.h"

namespace ostrel::install {

// A file being written to take the place of its target.
inline constexpr std::string_view kStagePrefix = ".mirzel-copy-";
// The old version of a file, kept under a second name while a swap runs so
// that the swap can be undone (not to be confused with a failed rewrite's
// "mirzel-" file, which is left for the operator).
inline constexpr std::string_view kOldVersionPrefix = ".mirzel-keep-";

// Whether `name` is one of the tool's own temporary names.
bool IsToolTemporary(std::string_view name);

// A new file, written under a temporary name, waiting to be synced and
// renamed to its target. Dropped (removed) unless renamed.
class StagedFile {
 public:
  // The replacement of what `dest` names itself (links are the caller's to
  // follow, see Transaction::Replacing), errors named after `dest`. A
  // regular file there keeps its bits, owner and group; a new file, or one
  // in place of a link, gets 0666 less the mask. A directory or other
  // non-regular `dest` is refused.
  // `label` names `dest` in errors when it is not empty.
  static Result<StagedFile> Replacing(const std::string& dest, const std::string& label = "");
  // A new file for `dest` when what is there now goes away before it lands:
  // it takes nothing from it (0666 less the mask) and lands on `dest`
  // itself, a link there included.
  static Result<StagedFile> Fresh(const std::string& dest, const std::string& label = "");
  // A file already written to `tmp` that lands on `target`.
  StagedFile(common::util::TempFile tmp, std::string target)
      : tmp_(std::move(tmp)), target_(std::move(target)) {
    tmp_.set_on_failure(common::util::TempFile::OnFailure::kRemove);
  }

  const std::string& path() const { return tmp_.path(); }
  const std::string& target() const { return target_; }
  Status Write(std::string_view data) {
    Count(data);
    return tmp_.Write(data);
  }
  // For a file written through its TempFile before it was staged: takes
  // the digest and size of what was written.
  void Written(common::util::ContentDigest digest, uint64_t size) {
    digest_ = std::move(digest);
    size_ = size;
  }
  // Where the content comes from (FileChange::source).
  void set_source(std::string source) { source_ = std::move(source); }
  const std::string& source() const { return source_; }
  // With `sha256`, what is written is hashed with SHA-256 too (a plan);
  // asked before anything is written.
  void set_sha256(bool sha256) { digest_ = common::util::ContentDigest(sha256); }
  // The CRC-32 of what will be written, known already (an archive entry's);
  // asked before anything is written.
  void set_known_crc32(uint32_t crc) {
    digest_ = common::util::ContentDigest(digest_.sha256_wanted(), crc);
  }
  // The bytes written so far, their CRC-32 and (when asked for) SHA-256.
  uint64_t size() const { return size_; }
  uint32_t crc32() const { return digest_.crc32(); }
  std::string sha256() const { return digest_.sha256(); }
  // A file that replaces nothing gets the owner and group of `owner` (when
  // the process may) instead of the caller's.
  void OwnIfNew(const struct stat& owner) { new_owner_ = owner; }
  // Applies the kept bits and owner and starts the writeback of what is
  // written; Sync waits for it.
  Status Complete();
  // Syncs and closes: the content is on disk. A file that fails to sync is
  // removed, or renamed to the name given to KeepIfSyncFails.
  Status Sync();
  void KeepIfSyncFails(std::string name) { keep_as_ = std::move(name); }
  bool synced() const { return tmp_.finished(); }
  // Renames the file, synced first if it is not yet, to its target (the
  // directory is not synced).
  Status Land() {
    if (auto st = Sync(); !st) return st;
    return tmp_.Rename(target_);
  }
  // Removes the temporary file.
  void Drop() { tmp_.Discard(); }
  // The same for a file whose content was used (read by a later rewrite):
  // a failed close is a failed write.
  Status Retire() { return tmp_.Retire(); }

 private:
  StagedFile(common::util::TempFile tmp, std::string target, bool had_target,
             const struct stat& target_stat)
      : tmp_(std::move(tmp)),
        target_(std::move(target)),
        had_target_(had_target),
        target_stat_(target_stat) {}

  void Count(std::string_view data) {
    digest_.Update(data);
    size_ += data.size();
  }

  common::util::TempFile tmp_;
  std::string target_;
  std::string keep_as_;
  std::string source_;
  common::util::ContentDigest digest_;
  uint64_t size_ = 0;
  bool had_target_ = false;
  struct stat target_stat_ {};
  std::optional<struct stat> new_owner_;
};

// Gives `file` the owner and group of `owner` when the process may;
// otherwise it stays the caller's, as any new file would.
void ChownLike(common::util::File& file, const struct stat& owner);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_REPLACE_H_
