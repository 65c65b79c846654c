// SPDX-License-Identifier: Apache-2.0
// The release and the microservice that the installation's tests start from,
// written once for the unit, end-to-end and fault tests.
#ifndef OSTREL_TESTING_RELEASE_H_
#define OSTREL_TESTING_RELEASE_H_

#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

// The version in the archives' names.
inline constexpr char kReleaseVersion[] = "V202403-02-000";

struct ReleaseOptions {
  // A directory entry "mirzel/" ahead of the mirzel archive's files.
  bool directory_entries = false;
  // An entry that climbs out of any destination, in the mirzel archive:
  // "../../escape/sql-convert-runtime-fat-evil.jar" ("hostile").
  bool hostile_entry = false;
};

// The paths of the three archives.
struct Release {
  std::string mirzel;
  std::string comparison;
  std::string multiplex;
};

// The content of the release's library and of its fat runtime jar: large
// enough to take more than one read and write.
std::string ReleaseLibrary();
std::string ReleaseRuntimeJar();

// Writes into `dir` (made when missing) the three archives of a release,
// Korvane1.0-{mirzel,comparison,multiplex}-<kReleaseVersion>.zip, and the two
// templates:
//   mirzel:      mirzel/lib/mirzel.linux.x86_64.so (ReleaseLibrary()),
//                mirzel/jars/sql-convert-runtime-fat-2.0.jar (ReleaseRuntimeJar()),
//                mirzel/jars/sql-convert-runtime-native-linux-2.0.jar ("native", stored)
//   comparison:  mirzel-compare-client-fat-2.0.jar ("cmp", stored)
//   multiplex:   multiplex-filter-2.0.jar ("filter"), multiplex-driver-2.0.jar ("driver")
//   mirzel.conf ("mirzel.log.level=info\n"),
//   palvantis.properties ("# palvantis\nmulti.send.change.data.http.url=\n")
Release WriteRelease(const std::string& dir, const ReleaseOptions& options = {});

// Writes at `dir` (what is there first removed) a microservice that an older
// release went into:
//   real/mirzel.linux.x86_64.so ("old library", 0755), and
//   lib/mirzel.linux.x86_64.so, a symbolic link to it
//   jars1/sql-convert-runtime-fat-1.0.jar ("old runtime")
//   jars1/multiplex-driver-2.0.jar ("old driver", 0640)
//   mirzel.conf ("old conf\n", 0640), palvantis.properties ("old palvantis\n")
//   conf/db.properties (keys db.url and db.driver, a mysql URL)
//   conf/report.properties (keys r.url and r.driver, a mysql URL)
void WriteOldService(const std::string& dir);

// One entry of an install configuration, for a microservice laid out as
// WriteOldService lays it out in `dir`: library directory DIR/lib, the jar
// directories `jars` (none given: DIR/jars1), connection file
// DIR/conf/db.properties (keys db.url and db.driver), dialects mysql to
// POSTGRESQL.
struct EntrySpec {
  std::string name = {};
  std::string dir = {};
  std::vector<std::string> jars = {};
  bool mirzel_enable = true;
  bool multiplex = true;
  std::string compare = "http://cmp/";
  std::string extra = {};  // more members, put in as they are: ", \"key\": value"
};
std::string InstallEntry(const EntrySpec& entry);

// An install configuration of the microservices `services` (name and
// directory, relative to where ostrel runs), each an InstallEntry with the
// defaults.
std::string InstallConfig(const std::vector<std::pair<std::string, std::string>>& services);

}  // namespace ostrel::test

#endif  // OSTREL_TESTING_RELEASE_H_
