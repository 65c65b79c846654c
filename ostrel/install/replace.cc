// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/replace.h"

#include <unistd.h>

#include <cerrno>

#include "common/util/path.h"

namespace ostrel::install {

namespace {

Result<common::util::TempFile> StageBeside(const std::string& target, const std::string& label) {
  // 0666 so that the mask gives a new file the bits a plain create would.
  return common::util::TempFile::Create(common::util::RawDirName(target), kStagePrefix, 0666,
                                        common::util::TempFile::OnFailure::kRemove, label);
}

}  // namespace

bool IsToolTemporary(std::string_view name) {
  return name.starts_with(kStagePrefix) || name.starts_with(kOldVersionPrefix);
}

Result<StagedFile> StagedFile::Replacing(const std::string& dest, const std::string& label) {
  const std::string& name = label.empty() ? dest : label;
  struct stat st {};
  auto status = common::util::Lstat(dest);
  if (!status && !common::util::IsNotExist(status.error()))
    return Fail(Error::Sys("open", name, status.error().sys_errno()));
  // A link here is one not to follow: it is replaced like a missing file.
  const bool exists = status && !S_ISLNK(status->st_mode);
  if (exists) {
    st = *status;
    if (S_ISDIR(st.st_mode)) return Fail(Error::Sys("open", name, EISDIR));
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("open {}: not a regular file", name));
  }
  auto tmp = StageBeside(dest, name);
  if (!tmp) return PassUp(tmp);
  return StagedFile(std::move(*tmp), dest, exists, st);
}

Result<StagedFile> StagedFile::Fresh(const std::string& dest, const std::string& label) {
  auto tmp = StageBeside(dest, label.empty() ? dest : label);
  if (!tmp) return PassUp(tmp);
  return StagedFile(std::move(*tmp), dest);
}

Status StagedFile::Complete() {
  if (had_target_) {
    // Owner first: a change of owner clears the set-user-ID bits.
    ChownLike(tmp_.file(), target_stat_);
    if (auto st = tmp_.file().Chmod(target_stat_.st_mode & 07777); !st) {
      tmp_.Discard();
      return st;
    }
  } else if (new_owner_) {
    ChownLike(tmp_.file(), *new_owner_);
  }
  tmp_.StartSync();
  return {};
}

Status StagedFile::Sync() {
  if (synced() || keep_as_.empty()) return tmp_.Finish();
  tmp_.set_on_failure(common::util::TempFile::OnFailure::kKeep);
  auto st = tmp_.Finish();
  tmp_.set_on_failure(common::util::TempFile::OnFailure::kRemove);
  if (st) return st;
  // Closed by the failure; left for the operator under the name given.
  if (!common::util::Rename(tmp_.path(), keep_as_)) (void)common::util::RemoveFile(tmp_.path());
  return st;
}

void ChownLike(common::util::File& file, const struct stat& owner) {
  // Allowed for root only, or to a group of the caller's.
  if (owner.st_uid != ::geteuid() || owner.st_gid != ::getegid()) {
    (void)file.Chown(owner.st_uid, owner.st_gid);
  }
}

}  // namespace ostrel::install
