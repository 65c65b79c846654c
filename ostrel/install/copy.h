// SPDX-License-Identifier: Apache-2.0
// The file plan's building blocks: removing old files, copying entries out of
// a release archive and copying the package directory's templates.
//
// Each works within a Transaction: what it writes is staged and what it
// removes is marked, and nothing lands until the transaction commits (the
// tests run them on their own with ostrel/testing/alone.h).
#ifndef OSTREL_INSTALL_COPY_H_
#define OSTREL_INSTALL_COPY_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "ostrel/error.h"
#include "ostrel/install/transaction.h"

namespace ostrel::install {

// Removes, at any depth below `destDir`, every non-directory whose base name
// matches `filePattern` (searched, Latin-1); symbolic links are removed, not
// followed; `destDir` itself never is. Logs each removal.
Status deleteOldPackage(Transaction& tx, const std::string& filePattern,
                        const std::string& destDir);

// One row of the file plan: makes sure `destDir` exists (or creates it when
// the auto_create_dir option is set), removes what `oldPackagePattern`
// matches below it and writes every archive entry whose base name matches
// `filePatternInZip` into it under its base name. No entry matching is an
// error. The log is that of removing, then copying, printed once the row's
// entries are staged.
Status copyFileFromZip(Transaction& tx, const std::string& zipFile,
                       const std::string& filePatternInZip, const std::string& oldPackagePattern,
                       const std::string& destDir);

// The name under which copyFileFromZip stores the archive entry `entryName`
// in its destination directory: the text after the last "/", or empty when
// that is empty, ".", ".." or holds a NUL byte, which no file may be named.
std::string_view EntryFileName(std::string_view entryName);

// Copies `configDir`/`file` to `destDir`/`file`.
Status copyFileFromConfigDir(Transaction& tx, const std::string& configDir, const std::string& file,
                             const std::string& destDir);

// Puts a copy of `srcFile` (a regular file) in place of `destFile`, whole:
// see Transaction::Replacing for the bits, owner and links kept; with
// `newFileOwner`, a file that replaces nothing gets its owner and group.
Status copyFile(Transaction& tx, const std::string& srcFile, const std::string& destFile,
                const struct stat* newFileOwner = nullptr);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_COPY_H_
