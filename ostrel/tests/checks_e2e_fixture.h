// SPDX-License-Identifier: Apache-2.0
// Shared setup of the end-to-end tests of the checking steps: a scratch
// directory with a package directory "pkg" (two templates, three archives of
// version V1) and helpers to run the built ostrel in it.
#ifndef OSTREL_TESTS_CHECKS_E2E_FIXTURE_H_
#define OSTREL_TESTS_CHECKS_E2E_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ostrel/testing/test_util.h"

namespace ostrel::test {

inline const std::string kBin = OSTREL_BIN;

inline const std::string kStep2Pass =
    "2 检测目录 pkg 下comparison,multiplex,mirzel安装包是否存在\n"
    "\tcomparison:pkg/Korvane1.0-comparison-V1.zip\n"
    "\tmultiplex:pkg/Korvane1.0-multiplex-V1.zip\n"
    "\tmirzel:pkg/Korvane1.0-mirzel-V1.zip\n"
    "2 安装包检查通过，comparison,multiplex,mirzel安装包存在且版本一致\n";

class ChecksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Readable for the unprivileged user of the permission cases.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    test::WriteFile(t / "pkg/mirzel.conf", "a=1\n");
    test::WriteFile(t / "pkg/palvantis.properties", "b=2\n");
    for (const char* kind : {"comparison", "multiplex", "mirzel"}) {
      test::WriteFile(t / ("pkg/Korvane1.0-" + std::string(kind) + "-V1.zip"),
                      ostrel::test::kEmptyZip);
    }
  }

  // Runs ostrel in the scratch directory with -package_dir pkg and
  // -config_file c.json before `extra`.
  test::RunResult Run(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-package_dir", "pkg", "-config_file", "c.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::RunProgram(kBin, args, t.path());
  }

  // Whether a refused permission can be met: always when not root, as root
  // only through setpriv (RunUnprivileged).
  static bool CanMeetPermissionDenied() {
    return ::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) == 0;
  }

  // Run() without root's privileges: as root, as the user nobody.
  test::RunResult RunUnprivileged(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-package_dir", "pkg", "-config_file", "c.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::RunProgram(kBin, args, t.path(), /*unprivileged=*/true);
  }

  // A microservice "svc" whose directories exist and whose properties file
  // defines both keys, and a complete entry for it named `name`.
  void MakeService() {
    test::MakeDirs(t / "svc/lib");
    test::MakeDirs(t / "svc/jar");
    test::WriteFile(t / "svc/db.properties",
                    "# db\ndriver=org.x.Driver\nurl=jdbc:oracle:thin:@h:1521/s\n");
  }
  static std::string Entry(const std::string& name) {
    return R"({"user.dir": "svc", "mirzel_lib_full_path": "svc/lib", "mirzel_jar_dir": [{"dir": "svc/jar"}],
      "config_file": [{"file": "svc/db.properties", "url_key": "url", "driver_key": "driver"}],
      "source_dialect": "oracle", "target_dialect": "oracle", "multiplex": true,
      "multiplex_target_dialects": ["oracle", "DM"], "service_name": ")" +
           name + R"(", "uuid_service_url": "", "compare_service_url": "http://127.0.0.1:1"})";
  }

  // The transcript after the last line of step 1.
  static std::string AfterStep1(const std::string& err) {
    const std::string s = test::StripTimestamps(err);
    const std::string marker = "1 命令行参数检测通过\n";
    const size_t pos = s.find(marker);
    return pos == std::string::npos ? "<no step 1 pass>\n" + s : s.substr(pos + marker.size());
  }

  test::TempDir t;
};

}  // namespace ostrel::test

#endif  // OSTREL_TESTS_CHECKS_E2E_FIXTURE_H_
