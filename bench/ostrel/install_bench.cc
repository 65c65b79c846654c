// The installation step alone, as the run driver performs it: finds the
// archives, parses the install configuration and installs every entry, with
// the checking steps left out. For benchmarks of builds that lack them.
//
//   ostrel-install-bench PACKAGE_DIR CONFIG_FILE
#include <cstdio>

#include "ostrel/check/packages.h"
#include "ostrel/config_file.h"
#include "ostrel/install/install.h"
#include "ostrel/options.h"
#include "ostrel/util/console.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE_DIR CONFIG_FILE\n", argv[0]);
    return 2;
  }
  ostrel::Options opts;
  opts.package_dir = argv[1];
  opts.config_file = argv[2];
  opts.auto_create_dir = true;
  ostrel::SetOptions(opts);
  auto packages = ostrel::findAndValidatePackages(opts.package_dir);
  if (!packages) {
    console::Record(packages.error().message());
    return 1;
  }
  auto entries = ostrel::ParseJsonConfigFile(opts.config_file);
  if (!entries) {
    console::Record(entries.error().message());
    return 1;
  }
  for (const ostrel::ConfigFile& entry : *entries) {
    console::Line("开始安装服务: ", entry.ServiceName);
    if (auto st = ostrel::install(packages->comparisonPackageFile, packages->multiplexPackageFile,
                                  packages->mirzelPackageFile, entry);
        !st) {
      console::Record(st.error().message());
      return 1;
    }
  }
  console::Line("安装完成");
  return 0;
}
