// SPDX-License-Identifier: Apache-2.0
#include "ostrel/testing/release.h"

#include <filesystem>
#include <vector>

#include "ostrel/testing/make_zip.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::test {

// Produces the fixed starting state for installation tests: a new release as three archives plus
// two templates, and a service directory already holding older files. The contents are constant,
// so a test can compare an installed file with the same functions or literals that wrote it. The
// two writers share no state and can target different directories, but WriteOldService wipes its
// directory first, so anything a test adds there has to come afterwards.
std::string ReleaseLibrary() { return std::string(300000, 's'); }
std::string ReleaseRuntimeJar() { return std::string(200000, 'f'); }

Release WriteRelease(const std::string& dir, const ReleaseOptions& options) {
  const auto archive = [&](const char* kind) {
    return dir + "/Korvane1.0-" + kind + "-" + kReleaseVersion + ".zip";
  };
  // Filled in the order of Release's fields; for dir "d" the first path is
  // d/Korvane1.0-mirzel-V202403-02-000.zip.
  const Release release{archive("mirzel"), archive("comparison"), archive("multiplex")};
  std::vector<ZipItem> mirzel;
  if (options.directory_entries) mirzel.push_back({"mirzel/", "", false, true});
  mirzel.push_back({"mirzel/lib/mirzel.linux.x86_64.so", ReleaseLibrary()});
  mirzel.push_back({"mirzel/jars/sql-convert-runtime-fat-2.0.jar", ReleaseRuntimeJar()});
  // The third initializer is ZipItem::store, so this entry exercises the uncompressed path beside
  // the deflated ones.
  mirzel.push_back({"mirzel/jars/sql-convert-runtime-native-linux-2.0.jar", "native", true});
  if (options.hostile_entry) {
    mirzel.push_back({"../../escape/sql-convert-runtime-fat-evil.jar", "hostile"});
  }
  MakeZip(release.mirzel, mirzel);
  MakeZip(release.comparison, {{"mirzel-compare-client-fat-2.0.jar", "cmp", true}});
  MakeZip(release.multiplex,
          {{"multiplex-filter-2.0.jar", "filter"}, {"multiplex-driver-2.0.jar", "driver"}});
  WriteFile(dir + "/mirzel.conf", "mirzel.log.level=info\n");
  WriteFile(dir + "/palvantis.properties", "# palvantis\nmulti.send.change.data.http.url=\n");
  return release;
}

void WriteOldService(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::remove_all(dir);
  WriteFile(dir + "/real/mirzel.linux.x86_64.so", "old library", 0755);
  fs::create_directories(dir + "/lib");
  // The target is relative to the link's own directory, so from lib/ it leads to real/ and still
  // resolves if the whole service is moved.
  fs::create_symlink("../real/mirzel.linux.x86_64.so", dir + "/lib/mirzel.linux.x86_64.so");
  WriteFile(dir + "/jars1/sql-convert-runtime-fat-1.0.jar", "old runtime");
  WriteFile(dir + "/jars1/multiplex-driver-2.0.jar", "old driver", 0640);
  WriteFile(dir + "/mirzel.conf", "old conf\n", 0640);
  WriteFile(dir + "/palvantis.properties", "old palvantis\n");
  WriteFile(dir + "/conf/db.properties",
            "db.url=jdbc:mysql://h:3306/o\ndb.driver=com.mysql.Driver\n");
  WriteFile(dir + "/conf/report.properties", "r.url=jdbc:mysql://h/r\nr.driver=x\n");
}

std::string InstallEntry(const EntrySpec& e) {
  std::string jars;
  for (const std::string& j :
       e.jars.empty() ? std::vector<std::string>{e.dir + "/jars1"} : e.jars) {
    jars += (jars.empty() ? "" : ", ") + std::string("{\"dir\": \"") + j + "\"}";
  }
  return "{\"service_name\": \"" + e.name + "\", \"user.dir\": \"" + e.dir +
         "\", \"mirzel_lib_full_path\": \"" + e.dir + "/lib\", \"mirzel_jar_dir\": [" + jars +
         "], \"config_file\": [{\"file\": \"" + e.dir +
         "/conf/db.properties\", \"url_key\": \"db.url\", \"driver_key\": \"db.driver\"}],"
         " \"source_dialect\": \"mysql\", \"target_dialect\": \"POSTGRESQL\", \"multiplex\": " +
         (e.multiplex ? "true" : "false") +
         ", \"multiplex_target_dialects\": [\"mysql\", \"POSTGRESQL\"],"
         " \"compare_service_url\": \"" +
         e.compare + "\", \"uuid_service_url\": \"\", \"mirzel_enable\": " +
         (e.mirzel_enable ? "true" : "false") + e.extra + "}";
}

std::string InstallConfig(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string out = "[";
  for (const auto& [name, dir] : services) {
    if (out.size() > 1) out += ",\n";
    out += InstallEntry({.name = name, .dir = dir});
  }
  return out + "]\n";
}

}  // namespace ostrel::test
