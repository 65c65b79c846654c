// SPDX-License-Identifier: Apache-2.0
// The installation of one entry done the plain way, for tests to hold the
// real one against: row by row, every removal and copy made straight on the
// file system as it is reached, no staging, no overlay, no undo. Short on
// purpose, so that it is plainly right; it goes through the file system seam,
// so it runs on the memory file system as on disk.
//
// What it shares with the tool is what is not about files: the line rule of
// properties files, the URL rewrite and its mask, the archive reader, the
// base name of an entry, and which links may be followed (util/trust.h).
// Links are taken as that rule says: a trusted one is followed wherever it
// stands (a directory given as one is walked), any other one at a file's
// name is replaced.
#ifndef OSTREL_TESTING_PLAIN_INSTALL_H_
#define OSTREL_TESTING_PLAIN_INSTALL_H_

#include <string>

#include "ostrel/config_file.h"
#include "ostrel/error.h"

namespace ostrel::test {

// Installs `entry` from the three archives and the templates of the package
// directory (options().package_dir), printing what it does on the console as
// the tool does; the first failure ends it and is returned, and what was done
// before it stays done.
Status PlainInstall(const std::string& comparisonArchive, const std::string& multiplexArchive,
                    const std::string& mirzelArchive, const ConfigFile& entry);

}  // namespace ostrel::test

#endif  // OSTREL_TESTING_PLAIN_INSTALL_H_
