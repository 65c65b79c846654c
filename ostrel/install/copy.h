// SPDX-License-Identifier: Apache-2.0
// The file plan's building blocks: removing old files, copying entries out of
// a release archive and copying the package directory's templates.
#ifndef OSTREL_INSTALL_COPY_H_
#define OSTREL_INSTALL_COPY_H_

#include <string>
#include <string_view>

#include "common/util/error.h"

namespace ostrel::install {

// Removes, at any depth below `destDir`, every non-directory whose base name
// matches `filePattern` (searched, Latin-1); symbolic links are removed, not
// followed; `destDir` itself never is. Logs each removal.
common::util::Status deleteOldPackage(const std::string& filePattern, const std::string& destDir);

// One row of the file plan: makes sure `destDir` exists (or creates it when
// the auto_create_dir option is set), writes every archive entry whose base
// name matches `filePatternInZip` whole to a temporary file in `destDir`,
// and only then removes what `oldPackagePattern` matches and renames the new
// files into place under their base names. No entry matching is an error. A
// row that fails before its swap removes nothing and leaves no temporary
// file. The log is that of removing, then copying.
common::util::Status copyFileFromZip(const std::string& zipFile,
                                     const std::string& filePatternInZip,
                                     const std::string& oldPackagePattern,
                                     const std::string& destDir);

// The name under which copyFileFromZip stores the archive entry `entryName`
// in its destination directory: the text after the last "/", or empty when
// that is empty, ".", ".." or holds a NUL byte, which no file may be named.
std::string_view EntryFileName(std::string_view entryName);

// Copies `configDir`/`file` to `destDir`/`file`.
common::util::Status copyFileFromConfigDir(const std::string& configDir, const std::string& file,
                                           const std::string& destDir);

// Puts a copy of `srcFile` (a regular file) in place of `destFile`, whole:
// see common::util::TempFile::Replacing for the bits, owner and links kept.
common::util::Status copyFile(const std::string& srcFile, const std::string& destFile);

}  // namespace ostrel::install

#endif  // OSTREL_INSTALL_COPY_H_
