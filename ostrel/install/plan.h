// SPDX-License-Identifier: Apache-2.0
// The change of one microservice as a value: every file the installation
// creates, replaces or removes and every directory it makes, as a plan before
// (ostrelctl plan) and as what was applied after (the record).
#ifndef OSTREL_INSTALL_PLAN_H_
#define OSTREL_INSTALL_PLAN_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::install {

struct FileChange {
  enum class Action { kCreate, kReplace, kRemove, kUnchanged };
  Action action = Action::kCreate;
  std::string path;  // the name it lands on (links followed as the installation follows them)
  // Where the new content comes from: "ARCHIVE(ENTRY)", a template's path,
  // or RewriteSource(PATH); empty for a removal.
  std::string source;
  uint64_t size = 0;   // of the new content (a removal: of the file removed)
  uint32_t crc32 = 0;  // of the new content (zlib's CRC-32); 0 for a removal
  // Of the new content, lower-case hex, when the plan was asked to hash it
  // (ostrelctl plan); empty otherwise and for a removal.
  std::string sha256;
  mode_t mode = 0;  // permission bits of the new file (a removal: of the file removed)
  uid_t uid = 0;
  gid_t gid = 0;
};

// The source of a file that a properties rewrite wrote: "rewrite of PATH".
inline constexpr std::string_view kRewriteSource = "rewrite of ";
inline std::string RewriteSource(std::string_view path) {
  return std::string(kRewriteSource) + std::string(path);
}
inline bool IsRewrite(const FileChange& f) { return f.source.starts_with(kRewriteSource); }

// A rewritten properties file: the unified diff of old and new, secrets
// masked as the console masks them.
struct PropertiesDiff {
  std::string path;
  std::string unified;
};

struct ServicePlan {
  std::string service;                 // service_name
  std::string user_dir;                // user.dir as given
  std::vector<std::string> made_dirs;  // parents first
  std::vector<FileChange> files;       // in the order the installation reaches them
  std::vector<PropertiesDiff> diffs;
};

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_PLAN_H_
