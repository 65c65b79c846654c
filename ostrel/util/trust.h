// SPDX-License-Identifier: Apache-2.0
// Which symbolic links the tool follows.
//
// Root writes into directories that other accounts own (a microservice's
// directories belong to its service account), so a link there may have been
// put there to steer root's writes. A link is trusted, and followed, only
// when it is owned by root or by the account running the tool and the
// directory holding it cannot be written by any other account: its owner is
// one of those two, and it is writable neither by others nor by a group other
// than root's. Every other link is untrusted: at a file's own name it is
// replaced by the new file, never written through; on the way to a
// directory or a file that the tool reads or writes it is refused.
#ifndef OSTREL_UTIL_TRUST_H_
#define OSTREL_UTIL_TRUST_H_

#include <sys/stat.h>

#include <string>

#include "ostrel/error.h"

namespace ostrel::util {

// Whether the link at `link`, whose own status is `st`, may be followed.
Result<bool> TrustedLink(const std::string& link, const struct stat& st);

// Resolves `path` as the kernel would, every link on the way checked (with
// `last`, a link at the final name too, else that one is left as it is);
// a missing name ends the resolution, the rest joined as given. Returns the
// path with its links resolved, or an error that names the first untrusted
// link and its owner.
Result<std::string> ResolveTrusted(const std::string& path, bool last);

}  // namespace ostrel::util

#endif  // OSTREL_UTIL_TRUST_H_
