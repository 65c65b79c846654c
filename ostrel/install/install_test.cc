// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "common/testing/memory_file_system.h"
#include "common/util/file.h"
#include "common/util/overlay_file_system.h"
#include "common/util/sha256.h"
#include "ostrel/options.h"
#include "ostrel/testing/alone.h"
#include "ostrel/testing/fixtures.h"
#include "ostrel/testing/make_zip.h"
#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::install {
namespace {

using test::ConsoleCapture;
using test::DialectEntry;
using test::MakeDirs;
using test::MakeZip;
using test::OptionsTest;
using test::PathExists;
using test::ReadFile;
using test::Snapshot;
using test::TempDir;
using test::WriteFile;
using test::WriteRelease;

// A release in the package directory, and one
// microservice with two jar directories and one connection file.
class InstallTest : public OptionsTest {
 protected:
  // gtest runs this before each test, and AFailedPreparationChangesNothing also calls it directly
  // to rebuild the tree between cases. So it must work more than once on the same `t`: it writes
  // every input again and assigns `release`, the options and `entry` afresh, so nothing an earlier
  // case changed survives.
  void SetUp() override {
    release = WriteRelease(t / "pkg");
    // A template that has one of the two keys already.
    WriteFile(t / "pkg/palvantis.properties", "# template\nmulti.uuidServiceUrl=old\n");
    // Files of an earlier installation, so that the plan has something to remove or replace. Only
    // jars1 gets old runtime jars; jars2 starts empty, so there the same rows only copy.
    WriteFile(t / "svc/lib/mirzel.linux.x86_64.so", "old so");
    WriteFile(t / "svc/jars1/sql-convert-runtime-native-linux-1.0.jar", "old native");
    WriteFile(t / "svc/jars1/sql-convert-runtime-1.0.jar", "old thin");
    MakeDirs(t / "svc/jars2");
    WriteFile(t / "svc/db.properties",
              "db.url=jdbc:mysql://db.example/orders\ndb.driver=com.mysql.Driver\n");

    Options o;
    o.package_dir = t / "pkg";
    SetOptions(o);
    entry = DialectEntry();
    entry.ConfigDir = t / "svc";
    entry.LibraryDir = t / "svc/lib";
    entry.JarLibraryDir = {{t / "svc/jars1"}, {t / "svc/jars2"}};
    entry.ConnectUrlFiles = {{t / "svc/db.properties", "db.url", "db.driver"}};
    // The blanks and trailing slashes are deliberate: both must be gone before the path is
    // appended, giving `cmp.example:8080/em/compare/upload/change/data`. The missing scheme stays
    // missing.
    entry.CompareServiceUrl = "  cmp.example:8080//  ";
    entry.UuidServiceUrl = "http://uuid.example/";
  }

  // Installs `entry` as it stands at the time of the call, so a test adjusts the fixture first and
  // then calls this.
  Status Install() { return install(release.comparison, release.multiplex, release.mirzel, entry); }

  // Declared first and so destroyed last: the paths in `release` and `entry` point below it.
  TempDir t;
  test::Release release;
  ConfigFile entry;
};

// Pins the whole console transcript and so the order of the work: the native library, mirzel.conf,
// every jar row for jars1 and then for jars2, palvantis.properties, and the connection file last.
// Reordering rows or rewording a message fails here even if the files end up the same.
TEST_F(InstallTest, FilePlanInOrder) {
  ConsoleCapture console;
  auto st = Install();
  ASSERT_TRUE(st) << st.error().message();
  const std::string s = t / "svc";
  // `/` binds tighter than `+`, so each `t / "..."` is a complete path before the text around it
  // is joined on.
  EXPECT_EQ(
      console.Text(),
      "删除文件: " + s +
          "/lib/mirzel.linux.x86_64.so\n"
          "复制文件: mirzel/lib/mirzel.linux.x86_64.so -> " +
          s +
          "/lib/mirzel.linux.x86_64.so\n"
          "复制1个文件\n"
          "复制文件:  " +
          t / "pkg/mirzel.conf" + "  ->  " + s +
          "/mirzel.conf\n"
          // jars1: row 3 removes the thin and the native runtime jar.
          "删除文件: " +
          s +
          "/jars1/sql-convert-runtime-1.0.jar\n"
          "删除文件: " +
          s +
          "/jars1/sql-convert-runtime-native-linux-1.0.jar\n"
          "复制文件: mirzel/jars/sql-convert-runtime-fat-2.0.jar -> " +
          s +
          "/jars1/sql-convert-runtime-fat-2.0.jar\n"
          "复制1个文件\n"
          "复制文件: mirzel-compare-client-fat-2.0.jar -> " +
          s +
          "/jars1/mirzel-compare-client-fat-2.0.jar\n"
          "复制1个文件\n"
          "复制文件: multiplex-filter-2.0.jar -> " +
          s +
          "/jars1/multiplex-filter-2.0.jar\n"
          "复制1个文件\n"
          "复制文件: multiplex-driver-2.0.jar -> " +
          s +
          "/jars1/multiplex-driver-2.0.jar\n"
          "复制1个文件\n"
          "复制文件: mirzel/jars/sql-convert-runtime-fat-2.0.jar -> " +
          s +
          "/jars2/sql-convert-runtime-fat-2.0.jar\n"
          "复制1个文件\n"
          "复制文件: mirzel-compare-client-fat-2.0.jar -> " +
          s +
          "/jars2/mirzel-compare-client-fat-2.0.jar\n"
          "复制1个文件\n"
          "复制文件: multiplex-filter-2.0.jar -> " +
          s +
          "/jars2/multiplex-filter-2.0.jar\n"
          "复制1个文件\n"
          "复制文件: multiplex-driver-2.0.jar -> " +
          s +
          "/jars2/multiplex-driver-2.0.jar\n"
          "复制1个文件\n"
          "复制文件:  " +
          t / "pkg/palvantis.properties" + "  ->  " + s +
          "/palvantis.properties\n"
          "新增配置项 " +
          s +
          "/palvantis.properties: multi.send.change.data.http.url = "
          "cmp.example:8080/em/compare/upload/change/data\n"
          "更新配置项 " +
          s +
          "/palvantis.properties: multi.uuidServiceUrl = http://uuid.example/ukagent/putSyncUuid\n"
          "更新数据源配置项 " +
          s +
          "/db.properties: db.url = "
          "jdbc:mirzel:mysql://db.example/"
          "orders?sourceDialect=mysql&targetDialect=POSTGRESQL&multiplexTargetDialects=mysql,"
          "POSTGRESQL&mode=MULTIPLEX\n"
          "更新驱动配置项 " +
          s + "/db.properties: db.driver = com.dravion.korvane.mirzel.proxy.Driver\n");
  // With `entry` as SetUp leaves it no native runtime jar is installed: jars1 loses its 1.0 jar
  // without getting a successor, and jars2 never receives the 2.0 one.
  EXPECT_FALSE(PathExists(s + "/jars1/sql-convert-runtime-native-linux-1.0.jar"));
  EXPECT_FALSE(PathExists(s + "/jars2/sql-convert-runtime-native-linux-2.0.jar"));
  EXPECT_EQ(ReadFile(s + "/jars2/multiplex-driver-2.0.jar"), "driver");
  EXPECT_EQ(ReadFile(s + "/mirzel.conf"), "mirzel.log.level=info\n");
  // A key the template already has is commented out with the new value on the line below it; a key
  // it lacks is appended at the end.
  EXPECT_EQ(
      ReadFile(s + "/palvantis.properties"),
      "# template\n# "
      "multi.uuidServiceUrl=old\nmulti.uuidServiceUrl=http://uuid.example/ukagent/putSyncUuid\n"
      "multi.send.change.data.http.url=cmp.example:8080/em/compare/upload/change/data\n");
  // Each replaced line stays as a comment above its new value. The URL keeps its host and database
  // and gains the `mirzel:` part and the dialect parameters.
  EXPECT_EQ(ReadFile(s + "/db.properties"),
            "# db.url=jdbc:mysql://db.example/orders\n"
            "db.url=jdbc:mirzel:mysql://db.example/"
            "orders?sourceDialect=mysql&targetDialect=POSTGRESQL&multiplexTargetDialects=mysql,"
            "POSTGRESQL&mode=MULTIPLEX\n"
            "# db.driver=com.mysql.Driver\ndb.driver=com.dravion.korvane.mirzel.proxy.Driver\n");

  // A second installation: same files again, palvantis.properties from the
  // template again, no connection line changed.
  const std::string db = ReadFile(s + "/db.properties");
  const std::string palvantis = ReadFile(s + "/palvantis.properties");
  // The rewritten URL and driver must be recognised as done, or this run would add another
  // commented copy of each. Likewise palvantis.properties would collect commented lines if it were
  // built from the installed file instead of the template.
  ASSERT_TRUE(Install());
  EXPECT_EQ(ReadFile(s + "/db.properties"), db);
  EXPECT_EQ(ReadFile(s + "/palvantis.properties"), palvantis);
}

TEST_F(InstallTest, NativeRuntimeJarWhenEnabledAndBlankUuidAddress) {
  entry.MirzelEnable = true;
  // A blank UUID address is allowed: the key is written with an empty value and no path is
  // appended. A blank compare address, by contrast, fails the installation.
  entry.UuidServiceUrl = " \t";
  entry.JarLibraryDir.pop_back();
  ConsoleCapture console;
  ASSERT_TRUE(Install());
  // The native 2.0 jar must survive the removal of native runtime jars in the same directory,
  // since the row that installs it comes after the row that removes them.
  EXPECT_EQ(ReadFile(t / "svc/jars1/sql-convert-runtime-native-linux-2.0.jar"), "native");
  EXPECT_EQ(ReadFile(t / "svc/palvantis.properties"),
            "# template\n# multi.uuidServiceUrl=old\nmulti.uuidServiceUrl=\n"
            "multi.send.change.data.http.url=cmp.example:8080/em/compare/upload/change/data\n");
}

// Removal of old jars reaches into subdirectories. The inner directory is filled first; when jars1
// is handled next, its rows find the fresh jars below it and take them away, and only the outer
// copies remain. The order of the list decides this outcome.
TEST_F(InstallTest, InnerJarDirectoryLosesItsJarsToALaterOuterOne) {
  entry.JarLibraryDir = {{t / "svc/jars1/inner"}, {t / "svc/jars1"}};
  MakeDirs(t / "svc/jars1/inner");
  ConsoleCapture console;
  ASSERT_TRUE(Install());
  EXPECT_FALSE(PathExists(t / "svc/jars1/inner/sql-convert-runtime-fat-2.0.jar"));
  EXPECT_FALSE(PathExists(t / "svc/jars1/inner/multiplex-driver-2.0.jar"));
  EXPECT_TRUE(PathExists(t / "svc/jars1/multiplex-driver-2.0.jar"));
}

TEST_F(InstallTest, EmptyListsAreFine) {
  entry.JarLibraryDir.clear();
  entry.ConnectUrlFiles.clear();
  ConsoleCapture console;
  ASSERT_TRUE(Install());
  EXPECT_EQ(ReadFile(t / "svc/db.properties"),
            "db.url=jdbc:mysql://db.example/orders\ndb.driver=com.mysql.Driver\n");
  // A directory that is not listed is not touched, even though it lies below ConfigDir and holds
  // an old runtime jar.
  EXPECT_EQ(ReadFile(t / "svc/jars1/sql-convert-runtime-1.0.jar"), "old thin");
}

// The file plan needs no disk: in memory it prints and leaves what it does
// on disk, a second run included.
TEST_F(InstallTest, InMemoryAsOnDisk) {
  common::test::MemoryFileSystem mem;
  // Copied before either run, so memory and disk start from the same tree under the same paths,
  // which makes the two transcripts comparable as they are.
  test::CopyIntoMemory(t.path(), mem);
  std::string in_memory;
  {
    // Redirects file access to `mem` until the block ends. The snapshot has to be taken inside the
    // block as well, and the runs on the disk must come after it.
    common::test::ScopedFileSystem use(&mem);
    ConsoleCapture console;
    ASSERT_TRUE(Install());
    ASSERT_TRUE(Install());
    in_memory = console.Text() + Snapshot(t / "svc");
  }
  // The disk has no such jar yet, so finding it here proves that the snapshot came from memory and
  // that the comparison below isn't one of the disk with itself.
  ASSERT_NE(in_memory.find(t / "svc/jars2/multiplex-driver-2.0.jar 33188 driver"),
            std::string::npos)
      << in_memory;
  ConsoleCapture console;
  ASSERT_TRUE(Install());
  ASSERT_TRUE(Install());
  EXPECT_EQ(in_memory, console.Text() + Snapshot(t / "svc"));
  // Two complete runs must have closed every file they opened.
  EXPECT_EQ(mem.open_files(), 0u);
}

// A failure anywhere in the preparation leaves the microservice exactly as
// it was, whatever rows before it prepared: the failure's message is the
// error, and no temporary file or made directory stays.
TEST_F(InstallTest, AFailedPreparationChangesNothing) {
  struct Case {
    std::string name;
    // Runs after SetUp and changes the fixture through captured references, so it acts on the
    // fresh `entry`, `release` and options.
    std::function<void()> arrange;
    std::string message;  // with T standing for the test directory
  };
  const Case cases[] = {
      {"blank compare address", [&] { entry.CompareServiceUrl = " \u3000"; },
       "安装失败，比对服务地址不能为空\n"},
      {"a connection file without its driver key",
       [&] {
         // db.properties comes first in the list and is valid, so this failure arrives when a
         // rewrite has already been prepared.
         WriteFile(t / "svc/other.properties", "db.url=jdbc:mysql://h/d\n");
         entry.ConnectUrlFiles.push_back({t / "svc/other.properties", "db.url", "db.driver"});
       },
       "配置项[db.driver]在文件[T/svc/other.properties]中不存在"},
      {"an archive without a row's entry",
       [&] {
         // The filter jar is still in the archive, so its row can be prepared before the driver
         // row finds nothing.
         MakeZip(release.multiplex, {{"multiplex-filter-2.0.jar", "filter"}});
       },
       "未找到匹配的文件: multiplex-driver-.*\\.jar$\n"},
      // Row 3 removes the native jar that row 7 would install: it must
      // still be there when row 7 cannot be prepared.
      {"the cross-row jar when a later row fails",
       [&] {
         entry.MirzelEnable = true;
         MakeZip(release.mirzel, {{"mirzel/lib/mirzel.linux.x86_64.so", "so"},
                                  {"mirzel/jars/sql-convert-runtime-fat-2.0.jar", "fat"}});
       },
       "未找到匹配的文件: sql-convert-runtime-native.*linux.*\\.jar$\n"},
      {"a missing jar directory to be made, then a failure",
       [&] {
         // Both jars2 and new/jars3, with its parent, are missing here. Directories made on the
         // way to the failure have to go again, the parent included.
         std::filesystem::remove_all(t / "svc/jars2");
         entry.JarLibraryDir.push_back({t / "svc/new/jars3"});
         entry.CompareServiceUrl = "";
         // Starts from the current options so that the package directory set by SetUp is kept.
         Options o = options();
         o.auto_create_dir = true;
         SetOptions(o);
       },
       "安装失败，比对服务地址不能为空\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases rewrite archives as well as microservice files, so both trees are dropped. SetUp
    // has to come before `arrange`, because it would overwrite what `arrange` changes in `entry`.
    std::filesystem::remove_all(t / "svc");
    std::filesystem::remove_all(t / "pkg");
    SetUp();
    c.arrange();
    // Taken after `arrange`, whose own changes to the microservice are part of the state to be
    // preserved.
    const std::string before = Snapshot(t / "svc");
    ConsoleCapture console;
    auto st = Install();
    ASSERT_FALSE(st);
    std::string want = c.message;
    // Replaces only the letter and keeps the slash: `T/svc/other.properties` becomes the test
    // directory followed by `/svc/other.properties`.
    if (const size_t at = want.find("T/"); at != std::string::npos) want.replace(at, 1, t.path());
    EXPECT_EQ(st.error().message(), want);
    EXPECT_EQ(Snapshot(t / "svc"), before);
  }
}

TEST_F(InstallTest, DestinationThatIsAFileLeavesConnectionFilesAlone) {
  std::filesystem::remove_all(t / "svc/jars2");
  WriteFile(t / "svc/jars2", "not a directory");
  // The only jar directory is now a regular file, so the first jar to be written below it fails
  // with "Not a directory". The file itself must stay, and the connection file must not have been
  // rewritten.
  entry.JarLibraryDir = {{t / "svc/jars2"}};
  const std::string before = ReadFile(t / "svc/db.properties");
  ConsoleCapture console;
  auto st = Install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open " + t / "svc/jars2/sql-convert-runtime-fat-2.0.jar" + ": Not a directory");
  EXPECT_EQ(ReadFile(t / "svc/db.properties"), before);
  EXPECT_EQ(ReadFile(t / "svc/jars2"), "not a directory");
}

// Every file below `root` on the disk by its inode.
std::map<std::string, ino_t> Inodes(const std::string& root) {
  std::map<std::string, ino_t> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat records a link by its own inode instead of its target's. Both calls go straight to the
    // disk, whatever file system is in use for the installer.
    if (::lstat(e.path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) out[e.path()] = st.st_ino;
  }
  return out;
}

// Three passes over one tree: an installation that also fills a plan, a plan made over an overlay,
// and a plain installation. The last two must find nothing left to change.
TEST_F(InstallTest, ThePlanAppliedNamesEachSourceAndDigestAndARerunChangesNothing) {
  ServicePlan first;
  {
    ConsoleCapture quiet;
    // Asking for a plan doesn't make this a dry run: the files are really installed, which lets
    // the checks below compare the plan with the disk.
    ASSERT_TRUE(install(release.comparison, release.multiplex, release.mirzel, entry, {}, nullptr,
                        &first, true));
  }
  const std::string s = t / "svc";
  EXPECT_EQ(first.service, entry.ServiceName);
  EXPECT_EQ(first.made_dirs, std::vector<std::string>{});
  std::map<std::string, const FileChange*> by_path;
  // The map points into `first.files`, which must not change while the map is in use.
  for (const FileChange& f : first.files) by_path[f.path] = &f;
  // Looking up a missing path with `[]` would insert a null pointer, so the test stops here before
  // `so` is bound through it.
  ASSERT_TRUE(by_path.contains(s + "/lib/mirzel.linux.x86_64.so"));
  const FileChange& so = *by_path[s + "/lib/mirzel.linux.x86_64.so"];
  EXPECT_EQ(so.action, FileChange::Action::kReplace);
  EXPECT_EQ(so.source, release.mirzel + "(mirzel/lib/mirzel.linux.x86_64.so)");
  // The digest and size describe the new file, not the "old so" it replaced.
  EXPECT_EQ(so.sha256, common::util::Sha256Hex(ReadFile(so.path)));
  EXPECT_EQ(so.size, ReadFile(so.path).size());
  EXPECT_EQ(by_path[s + "/jars1/sql-convert-runtime-1.0.jar"]->action, FileChange::Action::kRemove);
  EXPECT_EQ(by_path[s + "/mirzel.conf"]->action, FileChange::Action::kCreate);
  EXPECT_EQ(by_path[s + "/mirzel.conf"]->source, t / "pkg/mirzel.conf");
  EXPECT_EQ(by_path[s + "/mirzel.conf"]->mode, 0644u);
  // A file rewritten in place names itself as its source, unlike one copied from the package or an
  // archive.
  EXPECT_EQ(by_path[s + "/db.properties"]->source, "rewrite of " + s + "/db.properties");
  // One diff for each rewritten file: the connection file and the
  // palvantis.properties made from its template.
  ASSERT_EQ(first.diffs.size(), 2u);
  EXPECT_EQ(first.diffs[0].path, s + "/palvantis.properties");
  EXPECT_TRUE(first.diffs[0].unified.starts_with("--- " + s + "/palvantis.properties\n+++ "))
      << first.diffs[0].unified;
  // The newlines on both sides make this match a whole removed line, not the commented copy that
  // the rewrite adds.
  EXPECT_NE(first.diffs[1].unified.find("\n-db.driver=com.mysql.Driver\n"), std::string::npos)
      << first.diffs[1].unified;

  // Planned again over an overlay: nothing would change, and the disk does
  // not.
  const std::map<std::string, ino_t> inodes = Inodes(s);
  // Covers the whole test directory, so a change to the archives or the template would show too.
  const std::string disk = Snapshot(t / "");
  ServicePlan second;
  {
    // Reads fall through to the disk while changes stay in the overlay. `use` is declared after it
    // and so ends first, putting the previous file system back before the overlay is destroyed.
    common::util::OverlayFileSystem overlay(common::util::CurrentFileSystem());
    common::test::ScopedFileSystem use(&overlay);
    ConsoleCapture quiet;
    ASSERT_TRUE(install(release.comparison, release.multiplex, release.mirzel, entry, {}, nullptr,
                        &second));
  }
  EXPECT_EQ(Snapshot(t / ""), disk);
  // Without this an empty plan would pass the loop below unnoticed.
  ASSERT_FALSE(second.files.empty());
  for (const FileChange& f : second.files) {
    EXPECT_EQ(f.action, FileChange::Action::kUnchanged) << f.path;
  }
  EXPECT_TRUE(second.diffs.empty());

  // Deployed again: every file keeps its inode.
  {
    ConsoleCapture quiet;
    ASSERT_TRUE(Install());
  }
  // Equal bytes aren't enough: a file replaced by an identical copy would have a new inode, which
  // the snapshot comparison isn't there to catch.
  EXPECT_EQ(Inodes(s), inodes);
  EXPECT_EQ(Snapshot(t / ""), disk);
}

}  // namespace
}  // namespace ostrel::install
