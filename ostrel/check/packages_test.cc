// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/packages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ostrel/testing/make_zip.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::check {
namespace {

using test::ConsoleCapture;
using test::kEmptyZip;
using test::MakeDirs;
using test::MakeZip;
using test::ReadFile;
using test::ScopedChdir;
using test::TempDir;
using test::WriteFile;

// Runs package discovery against real files in scratch directories and compares returned paths,
// error messages and console output. A large table covers naming, duplicates, versions and walk
// order with tiny archives that open cleanly; later tests damage an archive's bytes or place
// symbolic links at the root and inside the tree. Most tests change into the scratch directory
// first, so the expected paths can stay relative. The three names here share version V1 and form
// the valid set that the cases start from.
const std::string kComparison = "Korvane1.0-comparison-V1.zip";
const std::string kMultiplex = "Korvane1.0-multiplex-V1.zip";
const std::string kMirzel = "Korvane1.0-mirzel-V1.zip";

// The failed second call must leave the first path in the slot, and its message starts with the
// kind passed in.
TEST(CheckAndSetPackageTest, FillsAnEmptySlotOnly) {
  std::string slot;
  EXPECT_TRUE(checkAndSetPackage(&slot, "a.zip", "mirzel"));
  EXPECT_EQ(slot, "a.zip");
  auto st = checkAndSetPackage(&slot, "b.zip", "mirzel");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mirzel安装包重复");
  EXPECT_EQ(slot, "a.zip");
}

// Every case builds its files under pkg/ in a fresh directory, runs discovery
// from there with the given package directory and compares the outcome.
TEST(FindAndValidatePackagesTest, EdgeCases) {
  // These bytes are not valid UTF-8. The name rule matches in Latin-1 mode, where each byte is one
  // character, so the version group captures all of them.
  const std::string gbk_version = "V1\xb0\xe6\xb1\xbe";  // "V1版本" in GBK
  struct Case {
    std::string name;
    // Names probe the unanchored rule: "Korvane1.0-mirzel-V1.zip.sha256" matches because text may
    // follow "zip". In "25.4.0.zip" the version group stops at "25" and the next characters are
    // not "zip", so nothing matches. In "V1_zip" the rule's bare dot accepts the underscore.
    std::vector<std::string>
        files;  // relative to the scratch dir; a trailing "/" makes a directory
    // Handed over unchanged; "./pkg/" expects results that start with plain "pkg/".
    std::string package_dir;
    // Expected message in full. Two comparison archives with versions V1 and V2 give the duplicate
    // error, because the slot is tested before the versions are compared. In the depth-first row
    // A/ is visited first, so V2 is recorded and then V1 differs, giving "V2 V1".
    std::string error;   // empty: success
    // Values are in member order: comparison, multiplex, mirzel. An empty string in a "not found"
    // row marks the kind that is missing; rows that fail during the walk never read this.
    PackagePaths paths;  // expected on success (and for "not found")
  } cases[] = {
      {"plain",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/" + kMirzel, "pkg/mirzel.conf"},
       "pkg",
       "",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/" + kMirzel}},
      {"cleaned",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/" + kMirzel},
       "./pkg/",
       "",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/" + kMirzel}},
      {"dot gives bare names",
       {kComparison, kMultiplex, kMirzel},
       ".",
       "",
       {kComparison, kMultiplex, kMirzel}},
      {"deep",
       {"pkg/a/b/c/" + kComparison, "pkg/x/" + kMultiplex, "pkg/" + kMirzel},
       "pkg",
       "",
       {"pkg/a/b/c/" + kComparison, "pkg/x/" + kMultiplex, "pkg/" + kMirzel}},
      {"duplicate in a subdirectory",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/" + kMirzel, "pkg/old/" + kMirzel},
       "pkg",
       "mirzel安装包重复",
       {}},
      {"version error names the first version first",
       {"pkg/Korvane1.0-comparison-V1.zip", "pkg/Korvane1.0-mirzel-V2.zip",
        "pkg/Korvane1.0-multiplex-V1.zip"},
       "pkg",
       "安装包版本不一致: V1 V2",
       {}},
      {"depth first: a directory's content before its later siblings",
       {"pkg/A/Korvane1.0-multiplex-V2.zip", "pkg/" + kComparison, "pkg/" + kMirzel},
       "pkg",
       "安装包版本不一致: V2 V1",
       {}},
      {"checksum file matches too",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/" + kMirzel, "pkg/" + kMirzel + ".sha256"},
       "pkg",
       "mirzel安装包重复",
       {}},
      {"not anchored at the start",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/old-" + kMirzel},
       "pkg",
       "",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/old-" + kMirzel}},
      {"case and extension",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/Korvane1.0-Mirzel-V1.zip",
        "pkg/Korvane1.0-mirzel-V1.tar.gz"},
       "pkg",
       "comparison,multiplex,mirzel安装包未找到",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, ""}},
      {"dotted version",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/Korvane1.0-mirzel-25.4.0.zip"},
       "pkg",
       "comparison,multiplex,mirzel安装包未找到",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, ""}},
      {"unescaped dots",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/Korvane1x0-mirzel-V1_zip"},
       "pkg",
       "",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/Korvane1x0-mirzel-V1_zip"}},
      {"duplicate before version",
       {"pkg/Korvane1.0-comparison-V1.zip", "pkg/Korvane1.0-comparison-V2.zip"},
       "pkg",
       "comparison安装包重复",
       {}},
      {"empty", {"pkg/"}, "pkg", "comparison,multiplex,mirzel安装包未找到", {}},
      {"a directory named like an archive",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, "pkg/" + kMirzel + "/"},
       "pkg",
       "comparison,multiplex,mirzel安装包未找到",
       {"pkg/" + kComparison, "pkg/" + kMultiplex, ""}},
      {"GBK bytes in names and version",
       {"pkg/\xb0\xb2\xd7\xb0/Korvane1.0-comparison-" + gbk_version + ".zip",
        "pkg/Korvane1.0-mirzel-" + gbk_version + ".zip",
        "pkg/Korvane1.0-multiplex-" + gbk_version + ".zip"},
       "pkg",
       "",
       {"pkg/\xb0\xb2\xd7\xb0/Korvane1.0-comparison-" + gbk_version + ".zip",
        "pkg/Korvane1.0-multiplex-" + gbk_version + ".zip",
        "pkg/Korvane1.0-mirzel-" + gbk_version + ".zip"}},
      {"package directory is a file",
       {"pkg"},
       "pkg",
       "comparison,multiplex,mirzel安装包未找到",
       {}},
      {"missing package directory", {}, "pkg", "lstat pkg: No such file or directory", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps files of one row from counting as duplicates in the next.
    TempDir t;
    for (const std::string& f : c.files) {
      if (f.ends_with("/")) {
        MakeDirs(t / f);
      } else {
        // Every file gets a readable empty archive, since success also requires all three chosen
        // files to open as zips.
        WriteFile(t / f, kEmptyZip);
      }
    }
    // Declared after `t`, so it is destroyed before the directory object.
    ScopedChdir cd(t.path());
    ASSERT_TRUE(cd.ok());
    ConsoleCapture console;
    auto r = findAndValidatePackages(c.package_dir);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->comparisonPackageFile, c.paths.comparisonPackageFile);
      EXPECT_EQ(r->multiplexPackageFile, c.paths.multiplexPackageFile);
      EXPECT_EQ(r->mirzelPackageFile, c.paths.mirzelPackageFile);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // This error arises after a completed walk, so the three summary lines are already printed.
    // Errors raised inside the walk return before them, which is why the other branch expects
    // none.
    if (c.error == "comparison,multiplex,mirzel安装包未找到") {
      // The summary lines show what was found.
      EXPECT_EQ(console.Text(), "2 检测目录 " + c.package_dir +
                                    " 下comparison,multiplex,mirzel安装包是否存在\n"
                                    "\tcomparison:" +
                                    c.paths.comparisonPackageFile +
                                    "\n"
                                    "\tmultiplex:" +
                                    c.paths.multiplexPackageFile +
                                    "\n"
                                    "\tmirzel:" +
                                    c.paths.mirzelPackageFile +
                                    "\n"
                                    "2 comparison,multiplex,mirzel安装包未找到\n");
    } else {
      EXPECT_EQ(console.Text(), "2 检测目录 " + c.package_dir +
                                    " 下comparison,multiplex,mirzel安装包是否存在\n"
                                    "2 在目录 " +
                                    c.package_dir + " 下检查安装包失败: " + c.error + "\n");
    }
  }
}

// Each archive is opened and its directory checked in this phase, before
// anything is installed: a broken one stops the run here.
TEST(FindAndValidatePackagesTest, ArchivesThatCannotBeReadAreAProblemOfThisPhase) {
  TempDir t;
  MakeZip(t / ("pkg/" + kComparison),
          {{"mirzel-compare-client-fat-2.0.jar", std::string(5000, 'c')}});
  const std::string good = ReadFile(t / ("pkg/" + kComparison));
  const struct {
    std::string name;
    std::string multiplex;  // the multiplex archive's bytes
    std::string reason;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 10), "Not a zip archive"},
      {"not a zip", "just text\n", "Not a zip archive"},
      {"local header disagrees",
       [&] {
         std::string b = good;
         b[b.find("mirzel-compare")] = 'X';  // the name in the local header
         return b;
       }(),
       "entry mirzel-compare-client-fat-2.0.jar: the local header at offset 0 names "
       "Xirzel-compare-client-fat-2.0.jar"},
  };
  WriteFile(t / ("pkg/" + kMirzel), good);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(t / ("pkg/" + kMultiplex), c.multiplex);
    ScopedChdir cd(t.path());
    ConsoleCapture console;
    auto r = findAndValidatePackages("pkg");
    ASSERT_FALSE(r);
    const std::string error = "zip open pkg/" + kMultiplex + ": " + c.reason;
    EXPECT_EQ(r.error().message(), error);
    EXPECT_TRUE(console.Text().ends_with("\tmirzel:pkg/" + kMirzel +
                                         "\n2 在目录 pkg 下检查安装包失败: " + error + "\n"))
        << console.Text();
  }
}

TEST(FindAndValidatePackagesTest, ALinkedPackageDirectoryIsSearchedOnlyWithATrailingSlash) {
  TempDir t;
  for (const std::string& f : {kComparison, kMultiplex, kMirzel})
    WriteFile(t / ("real/" + f), kEmptyZip);
  // A relative link target resolves from the link's own directory, so this points to real/ beside
  // it.
  ASSERT_EQ(symlink("real", (t / "pkg").c_str()), 0);
  ASSERT_EQ(symlink("gone", (t / "dangling").c_str()), 0);
  ScopedChdir cd(t.path());
  ASSERT_TRUE(cd.ok());
  ConsoleCapture console;
  // Without a trailing slash the root is taken as the link itself, not a directory, and its name
  // does not match the rule. The dangling link therefore ends in "not found" too, rather than in
  // the lstat error of a missing path.
  for (const char* dir : {"pkg", "dangling"}) {
    auto r = findAndValidatePackages(dir);
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().message(), "comparison,multiplex,mirzel安装包未找到");
  }
  // The trailing slash makes path lookup follow the link. Results keep the name that was passed
  // in, "pkg/", and not "real/".
  auto r = findAndValidatePackages("pkg/");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->comparisonPackageFile, "pkg/" + kComparison);
  EXPECT_EQ(r->mirzelPackageFile, "pkg/" + kMirzel);
}

TEST(FindAndValidatePackagesTest, LinksInsideAreNotEntered) {
  TempDir t;
  WriteFile(t / ("elsewhere/" + kMirzel), kEmptyZip);
  WriteFile(t / ("pkg/" + kComparison), kEmptyZip);
  WriteFile(t / ("pkg/" + kMultiplex), kEmptyZip);
  // The only mirzel archive lies behind this link, so finding it would require entering the link.
  ASSERT_EQ(symlink("../elsewhere", (t / "pkg/more").c_str()), 0);
  ConsoleCapture console;
  auto r = findAndValidatePackages(t / "pkg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "comparison,multiplex,mirzel安装包未找到");
  // A link named like an archive is an entry of its own and counts.
  ASSERT_EQ(symlink(("../elsewhere/" + kMirzel).c_str(), (t / ("pkg/" + kMirzel)).c_str()), 0);
  // Now the link's own name matches, and opening it follows through to the archive. The result is
  // the link's path, not that of its target.
  r = findAndValidatePackages(t / "pkg");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->mirzelPackageFile, t / ("pkg/" + kMirzel));
}

}  // namespace
}  // namespace ostrel::check
