// SPDX-License-Identifier: Apache-2.0
#include "ostrel/install/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "common/testing/faulty_file_system.h"
#include "ostrel/error.h"
#include "ostrel/options.h"
#include "ostrel/testing/alone.h"
#include "ostrel/testing/fixtures.h"
#include "ostrel/testing/make_zip.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::install {
namespace {

using test::ConsoleCapture;
using test::MakeDirs;
using test::MakeZip;
using test::OptionsTest;
using test::PathExists;
using test::ReadFile;
using test::RunProgram;
using test::Snapshot;
using test::TempDir;
using test::WriteFile;
using test::ZipItem;

// Runs the file plan's copy and removal functions against a real temporary directory and checks
// three things: the resulting files, the console text and the error message. The calls pass no
// Transaction, so they go through the overloads of ostrel/testing/alone.h, and a call's effect can
// be checked on disk as soon as it returns. Failure cases compare the directory before and after,
// because a row that fails must leave the old files in place. These patterns are searched in a
// base name rather than matched whole: this one also finds "libmirzel.linux.x86_64.so", while its
// "$" keeps out names such as "x.so.bak".
const std::string kLib = "mirzel\\.linux\\.x86_64\\.(debug.)?so$";
// Usually passed as the pattern of what to copy, with kAny as the pattern of what to remove.
const std::string kFat = "sql-convert-runtime-fat-.*\\.jar$";
// Wider than kFat: it also matches a "native" jar, so an old jar can be removed without an entry
// of the same kind arriving.
const std::string kAny = "sql-convert-runtime-.*\\.jar$";

class CopyTest : public OptionsTest {
 protected:
  // Replaces the whole option set with defaults plus this flag. Tests call it midway, after first
  // seeing the refusal that a missing directory gets without it.
  void AutoCreate() {
    Options o;
    o.auto_create_dir = true;
    SetOptions(o);
  }
  // Declared before `zip`, whose initializer uses it: members are initialized in declaration
  // order.
  TempDir t;
  // Only a path at first; the archive exists once a test has written it.
  std::string zip = t / "a.zip";
};

TEST_F(CopyTest, CopiesEveryMatchingEntryByBaseNameAfterRemovingOldFiles) {
  // 786449 bytes, three times kCopyChunk plus 17, so the content cannot pass in one read and does
  // not end on a chunk boundary.
  const std::string big(3 * 256 * 1024 + 17, 'z');  // several chunks
  // The "lib/" entry is skipped as a directory; readme.txt and x.so.bak are skipped because their
  // base names do not match.
  MakeZip(zip, {{"lib/", "", false, true},
                {"lib/mirzel.linux.x86_64.so", big},
                {"mirzel.linux.x86_64.debug.so", "debug", true},
                {"lib/readme.txt", "no"},
                {"x.so.bak", "no"}});
  // Its name differs from both incoming files, so only the removal can make it go away; an
  // overwrite would leave it.
  WriteFile(t / "dest/libmirzel.linux.x86_64.so", "stale");
  // One level down, to show that the removal walk descends although the copies land directly in
  // `dest`.
  WriteFile(t / "dest/sub/mirzel.linux.x86_64.so", "stale");
  WriteFile(t / "dest/keep.so", "keep");
  ConsoleCapture console;
  const std::string dest = t / "dest";
  ASSERT_TRUE(copyFileFromZip(zip, kLib, kLib, dest));
  EXPECT_EQ(ReadFile(dest + "/mirzel.linux.x86_64.so"), big);
  EXPECT_EQ(ReadFile(dest + "/mirzel.linux.x86_64.debug.so"), "debug");
  EXPECT_FALSE(PathExists(dest + "/libmirzel.linux.x86_64.so"));
  EXPECT_FALSE(PathExists(dest + "/sub/mirzel.linux.x86_64.so"));
  EXPECT_FALSE(PathExists(dest + "/lib"));
  EXPECT_EQ(ReadFile(dest + "/keep.so"), "keep");
  // The whole text is compared because its order is part of the contract: removals in walk order,
  // then copies in archive order under their full entry names, then the count.
  EXPECT_EQ(console.Text(), "删除文件: " + dest +
                                "/libmirzel.linux.x86_64.so\n"
                                "删除文件: " +
                                dest +
                                "/sub/mirzel.linux.x86_64.so\n"
                                "复制文件: lib/mirzel.linux.x86_64.so -> " +
                                dest +
                                "/mirzel.linux.x86_64.so\n"
                                "复制文件: mirzel.linux.x86_64.debug.so -> " +
                                dest +
                                "/mirzel.linux.x86_64.debug.so\n"
                                "复制2个文件\n");
}

TEST_F(CopyTest, HostileEntryNamesStayInsideTheDestination) {
  // The first three reduce to a plain jar name after the last "/". The last two both reduce to
  // "..", for which EntryFileName returns an empty name, so they are skipped.
  MakeZip(zip, {{"../sql-convert-runtime-fat-1.jar", "a"},
                {"/abs/sql-convert-runtime-fat-2.jar", "b"},
                {"a/../../sql-convert-runtime-fat-3.jar", "c"},
                {"..", "d"},
                {"x/..", "e"}});
  // `dest` sits one level inside `d` so that a snapshot of `d` also covers the place where "../"
  // or "a/../../" would lead if the folders were kept.
  MakeDirs(t / "d/dest");
  ConsoleCapture console;
  const std::string before = Snapshot(t / "d");
  ASSERT_TRUE(copyFileFromZip(zip, kFat, kAny, t / "d/dest"));
  EXPECT_EQ(ReadFile(t / "d/dest/sql-convert-runtime-fat-1.jar"), "a");
  EXPECT_EQ(ReadFile(t / "d/dest/sql-convert-runtime-fat-2.jar"), "b");
  EXPECT_EQ(ReadFile(t / "d/dest/sql-convert-runtime-fat-3.jar"), "c");
  // Nothing else appeared anywhere: only the three files under dest.
  std::string after = Snapshot(t / "d");
  // Cuts one expected line out of the snapshot, from the first character of the path through its
  // newline (hence the + 1). If anything else was created below `d`, it stays in `after` and
  // breaks the comparison.
  for (const char* n : {"1", "2", "3"}) {
    const std::string line = t / ("d/dest/sql-convert-runtime-fat-" + std::string(n) + ".jar");
    after.erase(after.find(line), after.find('\n', after.find(line)) - after.find(line) + 1);
  }
  EXPECT_EQ(after, before);
  EXPECT_FALSE(PathExists(t / "sql-convert-runtime-fat-1.jar"));
  EXPECT_FALSE(PathExists("/abs"));
  // The log keeps the entry name as the archive has it, "../" included; only the destination is
  // built from the base name.
  EXPECT_NE(console.Text().find("复制文件: ../sql-convert-runtime-fat-1.jar -> " +
                                t / "d/dest/sql-convert-runtime-fat-1.jar\n"),
            std::string::npos);
}

TEST_F(CopyTest, SameBaseNameTwiceWritesTheLaterAndCountsBoth) {
  // Both names reduce to the same destination, so the second staged file takes the place of the
  // first. The count is of entries copied, not of files left, hence 2.
  MakeZip(zip, {{"a/sql-convert-runtime-fat-1.jar", "first"},
                {"b/sql-convert-runtime-fat-1.jar", "second"}});
  MakeDirs(t / "dest");
  ConsoleCapture console;
  ASSERT_TRUE(copyFileFromZip(zip, kFat, kAny, t / "dest"));
  EXPECT_EQ(ReadFile(t / "dest/sql-convert-runtime-fat-1.jar"), "second");
  EXPECT_NE(console.Text().find("复制2个文件\n"), std::string::npos);
}

TEST_F(CopyTest, RawEntryNamesKeepTheirBytes) {
  // The bytes B0 E6 before ".jar" are not valid UTF-8, so ".*" matches them only because the
  // patterns are compiled as Latin-1. Cutting at the last "/" is harmless here, as that byte is
  // never the second half of a GBK character.
  const std::string gbk =
      "\xD6\xD0\xCE\xC4/sql-convert-runtime-fat-\xB0\xE6.jar";  // GBK, not UTF-8
  MakeZip(zip, {{gbk, "x"}});
  MakeDirs(t / "dest");
  ConsoleCapture console;
  ASSERT_TRUE(copyFileFromZip(zip, kFat, kAny, t / "dest"));
  const std::string dest = t / "dest/sql-convert-runtime-fat-\xB0\xE6.jar";
  EXPECT_EQ(ReadFile(dest), "x");
  EXPECT_NE(console.Text().find("复制文件: " + gbk + " -> " + dest + "\n"), std::string::npos);
}

// Each row that cannot be completed stops before its swap: no old file is
// removed, no removal is logged and no staged file stays behind, even when
// an earlier entry of the row was already staged.
TEST_F(CopyTest, ARowThatCannotCompleteRemovesNothing) {
  // 7919 is below the prime 100003, so the 20000 numbers are distinct and the text does not
  // compress to almost nothing. The garbling below needs more than 164 compressed bytes to work
  // on.
  std::string varied;
  for (int i = 0; i < 20000; ++i) varied += "row " + std::to_string(i * 7919 % 100003) + "\n";
  const std::string second = "b/sql-convert-runtime-fat-2.jar";
  // The entry that fails is the second one, so the first is already staged when the trouble comes.
  const auto twoEntries = [&] {
    MakeZip(zip, {{"a/sql-convert-runtime-fat-1.jar", "new one"}, {second, varied}});
  };
  const std::string dest = t / "dest";
  struct Case {
    std::string name;
    // Run inside the loop rather than while the table is built, since the cases write their
    // archive to the same path.
    std::function<void()> makeZip;
    common::test::FileOp op = common::test::FileOp::kCount;  // kCount: no fault
    std::string message;
  } cases[] = {
      {"not a zip", [&] { WriteFile(zip, "PK\x03\x04 a renamed tar.gz, not a zip"); },
       common::test::FileOp::kCount, "zip open " + zip + ": Not a zip archive"},
      {"bad deflate data",
       [&] {
         twoEntries();
         // Garble the middle of the second entry's compressed data.
         std::string bytes = ReadFile(zip);
         // A local file header starts with this signature. The search starts at 1 to pass over the
         // first entry's header at offset 0.
         const size_t header = bytes.find("PK\x03\x04", 1);
         // The entry name begins 30 bytes into the header; finding `second` there proves that this
         // is the right header and not a chance match in the data.
         ASSERT_EQ(bytes.compare(header + 30, second.size(), second), 0);
         // The length of the extra field is a little-endian 16-bit number at offset 28: bytes 1C
         // 00 give 28. The uint8_t casts keep a byte above 7F from being sign-extended.
         const size_t extra = uint8_t(bytes[header + 28]) | uint8_t(bytes[header + 29]) << 8;
         // The data follows the fixed 30 bytes, the name and the extra field. With this 31-byte
         // name that is header + 61 + extra.
         const size_t data = header + 30 + second.size() + extra;
         // Overwrites bytes 100 to 163 of the compressed data with FF down to C0. The headers and
         // sizes stay as they were, so the archive still opens and the error comes from inflating.
         for (size_t i = 0; i < 64; ++i) bytes[data + 100 + i] = char(0xff - i);
         WriteFile(zip, bytes);
       },
       common::test::FileOp::kCount, "zip read " + zip + "(" + second + "): Zlib error"},
      {"write fails while staging", twoEntries, common::test::FileOp::kWrite,
       "write " + dest + "/sql-convert-runtime-fat-2.jar: " + std::strerror(ENOSPC)},
      {"no entry matches",
       [&] {
         MakeZip(zip, {{"other.jar", "x"}});
       },
       common::test::FileOp::kCount, "未找到匹配的文件: " + kFat + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives the next case the same starting tree, whatever the previous one left.
    std::filesystem::remove_all(dest);
    // Shares its name with the first incoming entry, so landing that entry too early would show as
    // changed content.
    WriteFile(dest + "/sql-convert-runtime-fat-1.jar", "old, same name");
    // Matches kAny but not kFat: no entry would overwrite it, so only a removal done too early
    // could lose it.
    WriteFile(dest + "/sql-convert-runtime-native-linux-1.jar", "old native");
    WriteFile(dest + "/sub/sql-convert-runtime-fat-0.jar", "old, deeper");
    c.makeZip();
    const std::string before = Snapshot(dest);
    common::test::FaultyFileSystem faulty;
    // The first write belongs to the small first entry and succeeds; the second falls in the next
    // entry, which is why the expected message names fat-2.
    if (c.op != common::test::FileOp::kCount) faulty.FailNth(c.op, 2, ENOSPC);
    ConsoleCapture console;
    Status st;
    {
      // Installed for this one call, so that the setup and the snapshots neither use up the write
      // count nor hit the fault.
      common::test::ScopedFileSystem use(&faulty);
      st = copyFileFromZip(zip, kFat, kAny, dest);
    }
    ASSERT_FALSE(st);
    // Only the start is compared, which leaves room for detail that a library may add after it.
    EXPECT_TRUE(st.error().message().starts_with(c.message)) << st.error().message();
    EXPECT_EQ(Snapshot(dest), before);
    EXPECT_EQ(console.Text().find("删除文件"), std::string::npos) << console.Text();
    // This one word begins both the per-file lines and the final count. The console need not be
    // empty: the case without a match prints its own line.
    EXPECT_EQ(console.Text().find("复制"), std::string::npos) << console.Text();
  }
}

TEST_F(CopyTest, MissingDestinationNeedsTheOption) {
  MakeZip(zip, {{"sql-convert-runtime-fat-1.jar", "x"}});
  const std::string dest = t / "a/b/c";
  ConsoleCapture console;
  auto st = copyFileFromZip(zip, kFat, kAny, dest);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "目录不存在: " + dest + " (可通过命令参数 -auto_create_dir 自动创建)\n");
  // Looks at the topmost missing directory, so a partly created path would be noticed too.
  EXPECT_FALSE(PathExists(t / "a"));

  AutoCreate();
  // Fixes the mask so the modes below are known: 0777 without 022 gives 0755 for directories, and
  // 0666 without 022 gives 0644 for the file.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(copyFileFromZip(zip, kFat, kAny, dest));
  ::umask(old);
  EXPECT_EQ(ReadFile(dest + "/sql-convert-runtime-fat-1.jar"), "x");
  struct stat s;
  // The first and last created levels are both checked, since MakeDirs creates the parents too.
  ASSERT_EQ(::stat((t / "a").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(dest.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest + "/sql-convert-runtime-fat-1.jar").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
  // The refusal is returned as an error and never printed by the function itself.
  EXPECT_TRUE(console.Text().starts_with("目录不存在") == false);
  // No removal line comes between the two: a directory just created holds nothing to remove.
  EXPECT_NE(console.Text().find("创建目录: " + dest + "\n复制文件: "), std::string::npos)
      << console.Text();
}

TEST_F(CopyTest, ExistingDestinationFileKeepsItsMode) {
  MakeZip(zip, {{"multiplex-driver-1.jar", "new"}});
  WriteFile(t / "dest/multiplex-driver-1.jar", "old", 0600);
  // The removal pattern is kept narrower here, so the file is truncated in place.
  ConsoleCapture console;
  // "nothing$" matches no file here, so the old jar is replaced rather than removed, and the new
  // content takes over its 0600.
  ASSERT_TRUE(copyFileFromZip(zip, "multiplex-driver-.*\\.jar$", "nothing$", t / "dest"));
  struct stat s;
  ASSERT_EQ(::stat((t / "dest/multiplex-driver-1.jar").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(t / "dest/multiplex-driver-1.jar"), "new");
}

TEST_F(CopyTest, DestinationThatIsAFile) {
  MakeZip(zip, {{"sql-convert-runtime-fat-1.jar", "x"}});
  WriteFile(t / "dest", "a file");
  ConsoleCapture console;
  // The path exists, so nothing is created, and the removal walk skips its root whatever that is.
  // The trouble first shows when the copy is staged below it, hence the jar's path in the message.
  auto st = copyFileFromZip(zip, kFat, kAny, t / "dest");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "open " + t / "dest/sql-convert-runtime-fat-1.jar" + ": Not a directory");
  EXPECT_EQ(ReadFile(t / "dest"), "a file");
}

// A directory given as a trusted link is the directory it leads to, for the
// removal walk as for the copies (else the old jars would stay beside the
// new ones); the removals are named below the name given.
TEST_F(CopyTest, ADirectoryGivenAsATrustedLinkIsWalkedAndWritten) {
  MakeZip(zip, {{"sql-convert-runtime-fat-2.jar", "new"}});
  WriteFile(t / "real/sql-convert-runtime-fat-1.jar", "old");
  // The target is relative and resolves from the link's own directory. FindOldFiles walks "link/"
  // with the slash, which makes the walk follow the root.
  ASSERT_EQ(::symlink("real", (t / "link").c_str()), 0);
  ConsoleCapture console;
  ASSERT_TRUE(copyFileFromZip(zip, kFat, kAny, t / "link"));
  EXPECT_FALSE(PathExists(t / "real/sql-convert-runtime-fat-1.jar"));
  EXPECT_EQ(ReadFile(t / "real/sql-convert-runtime-fat-2.jar"), "new");
  EXPECT_NE(console.Text().find("删除文件: " + t / "link/sql-convert-runtime-fat-1.jar\n"),
            std::string::npos)
      << console.Text();
}

// Another account's link as the directory is refused before anything is
// staged or removed.
TEST_F(CopyTest, ADirectoryGivenAsAnotherAccountsLinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to another account";
  MakeZip(zip, {{"sql-convert-runtime-fat-2.jar", "new"}});
  WriteFile(t / "real/sql-convert-runtime-fat-1.jar", "old");
  ASSERT_EQ(::symlink("real", (t / "link").c_str()), 0);
  // lchown changes the link itself; `real` keeps its owner, so the link's owner is the sole reason
  // for the refusal.
  ASSERT_EQ(::lchown((t / "link").c_str(), 64999, 64999), 0);
  ConsoleCapture console;
  auto st = copyFileFromZip(zip, kFat, kAny, t / "link");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(t / "link (属主 uid 64999)"), std::string::npos)
      << st.error().message();
  EXPECT_EQ(ReadFile(t / "real/sql-convert-runtime-fat-1.jar"), "old");
  EXPECT_FALSE(PathExists(t / "real/sql-convert-runtime-fat-2.jar"));
}

TEST_F(CopyTest, CorruptOrTruncatedArchiveIsAnError) {
  const std::string content(100000, 'q');
  // Stored rather than deflated, so that the run of "q" can be found in the raw archive bytes
  // below.
  MakeZip(zip, {{"sql-convert-runtime-fat-1.jar", content, true}});
  MakeDirs(t / "dest");
  // Flip one byte of the stored data: the CRC check catches it at the end.
  std::string bytes = ReadFile(zip);
  // The run of 1000 finds the content, not a stray "q" in a header; 5000 further on is still well
  // inside its 100000 bytes.
  const size_t at = bytes.find(std::string(1000, 'q')) + 5000;
  bytes[at] = 'Q';
  WriteFile(zip, bytes);
  ConsoleCapture console;
  auto st = copyFileFromZip(zip, kFat, kAny, t / "dest");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "zip read " + zip + "(sql-convert-runtime-fat-1.jar): CRC error");
  EXPECT_EQ(console.Text().find("复制"), std::string::npos);

  // A zip's directory is at its end, so half the file has lost it and fails on opening, before any
  // entry is read.
  WriteFile(zip, bytes.substr(0, bytes.size() / 2));
  st = copyFileFromZip(zip, kFat, kAny, t / "dest");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "zip open " + zip + ": Not a zip archive");

  st = copyFileFromZip(t / "none.zip", kFat, kAny, t / "dest");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + t / "none.zip" + ": No such file or directory");
}

TEST_F(CopyTest, ArchivesOfCommonTools) {
  // Content made of varied lines, so that deflate has work to do.
  std::string content;
  // A line is at least 7 bytes long, so the content is at least 350000 bytes and spans more than
  // one kCopyChunk.
  for (int i = 0; i < 50000; ++i) content += "line " + std::to_string(i * 7919 % 100003) + "\n";
  WriteFile(t / "src/lib/multiplex-driver-1.jar", content);
  struct Tool {
    std::string name;
    std::string program;
    std::vector<std::string> args;
  } tools[] = {
      {"zip", "/usr/bin/zip", {"-q", "-r", "../out.zip", "lib"}},
      {"zip -0 (stored)", "/usr/bin/zip", {"-q", "-0", "-r", "../out.zip", "lib"}},
      // Zip64 records and data descriptors (written to a pipe).
      {"python zipfile, Zip64",
       "/bin/sh",
       {"-c",
        "python3 -c 'import sys, zipfile\n"
        "with zipfile.ZipFile(sys.stdout.buffer, \"w\", zipfile.ZIP_DEFLATED) as z:\n"
        "    z.open(\"lib/multiplex-driver-1.jar\", \"w\", force_zip64=True).write("
        "open(\"lib/multiplex-driver-1.jar\", \"rb\").read())' | cat > ../out.zip"}},
      // Data descriptors.
      {"jar", "/usr/bin/jar", {"cfM", "../out.zip", "lib"}},
  };
  for (const Tool& tool : tools) {
    // A tool that is not installed is passed over, so the set of archives tried depends on the
    // host.
    if (::access(tool.program.c_str(), X_OK) != 0) continue;
    ::unlink((t / "out.zip").c_str());
    // Runs in `src`, so "../out.zip" is t/out.zip. The unlink before it matters because zip adds
    // to an archive that already exists.
    auto r = RunProgram(tool.program, tool.args, t / "src");
    ASSERT_EQ(r.status, 0) << tool.name << ": " << r.err;
    ::unlink((t / "dest/multiplex-driver-1.jar").c_str());
    MakeDirs(t / "dest");
    ConsoleCapture console;
    auto st = copyFileFromZip(t / "out.zip", "multiplex-driver-.*\\.jar$",
                              "multiplex-driver-.*\\.jar$", t / "dest");
    ASSERT_TRUE(st) << tool.name << ": " << st.error().message();
    EXPECT_EQ(ReadFile(t / "dest/multiplex-driver-1.jar"), content) << tool.name;
    EXPECT_NE(console.Text().find("复制文件: lib/multiplex-driver-1.jar -> "), std::string::npos)
        << tool.name;
  }
}

TEST_F(CopyTest, FailedWriteIsAnErrorNotACopy) {
  // A file-size limit makes writes past it fail, as a full disk would.
  const std::string content(64 * 1024, 'w');
  // Made before the limit is set, as is src.jar below, so that only the copies can run into it.
  MakeZip(zip, {{"sql-convert-runtime-fat-1.jar", content}});
  MakeDirs(t / "dest");
  WriteFile(t / "src.jar", content);
  ConsoleCapture console;
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG
  // instead.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, to 16 KiB against 64 KiB of content: an unprivileged process
  // could not raise the hard limit again.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Both results are kept and checked after the limit and the handler are restored, because a
  // failing ASSERT returns at once and would leave them set for later tests.
  auto fromZip = copyFileFromZip(zip, kFat, kAny, t / "dest");
  auto plain = copyFile(t / "src.jar", t / "dest/copy.jar");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(fromZip);
  EXPECT_EQ(fromZip.error().message(),
            "write " + t / "dest/sql-convert-runtime-fat-1.jar" + ": File too large");
  EXPECT_EQ(console.Text().find("复制"), std::string::npos) << console.Text();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "write " + t / "dest/copy.jar" + ": File too large");
}

TEST_F(CopyTest, DeleteOldPackageRemovesLinksNotTargets) {
  WriteFile(t / "target/sql-convert-runtime-1.jar", "target");
  WriteFile(t / "dest/a/b/sql-convert-runtime-2.jar", "old");
  MakeDirs(t / "dest/sql-convert-runtime-dir.jar");  // a directory is never removed
  // The link's own name matches, so the link goes while the file it leads to must survive.
  ASSERT_EQ(::symlink((t / "target/sql-convert-runtime-1.jar").c_str(),
                      (t / "dest/sql-convert-runtime-1.jar").c_str()),
            0);
  // The name does not match, and the walk must not enter it: otherwise the jar in `target` would
  // be found through it.
  ASSERT_EQ(::symlink((t / "target").c_str(), (t / "dest/linkdir").c_str()), 0);
  ConsoleCapture console;
  ASSERT_TRUE(deleteOldPackage(kAny, t / "dest"));
  EXPECT_FALSE(PathExists(t / "dest/sql-convert-runtime-1.jar"));
  EXPECT_FALSE(PathExists(t / "dest/a/b/sql-convert-runtime-2.jar"));
  EXPECT_TRUE(PathExists(t / "dest/sql-convert-runtime-dir.jar"));
  EXPECT_EQ(ReadFile(t / "target/sql-convert-runtime-1.jar"), "target");
  // The exact text also shows that nothing was reported below linkdir.
  EXPECT_EQ(console.Text(), "删除文件: " + t / "dest/a/b/sql-convert-runtime-2.jar\n" +
                                "删除文件: " + t / "dest/sql-convert-runtime-1.jar\n");
}

TEST_F(CopyTest, CopyFileFromConfigDir) {
  WriteFile(t / "pkg/mirzel.conf", "conf");
  ConsoleCapture console;
  // `svc` is missing as well, but the source is checked first, so that is the error given.
  auto st = copyFileFromConfigDir(t / "pkg", "palvantis.properties", t / "svc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "文件不存在: " + t / "pkg/palvantis.properties" + "\n");

  st = copyFileFromConfigDir(t / "pkg", "mirzel.conf", t / "svc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "目录不存在: " + t / "svc" + " (可通过命令参数 -auto_create_dir 自动创建)\n");

  WriteFile(t / "file", "");
  // A file in the middle of the path gives ENOTDIR, not ENOENT, so this is passed up as a stat
  // error and does not count as a directory that could be created.
  st = copyFileFromConfigDir(t / "pkg", "mirzel.conf", t / "file/svc");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat " + t / "file/svc" + ": Not a directory");
  EXPECT_EQ(console.Text(), "");

  AutoCreate();
  ASSERT_TRUE(copyFileFromConfigDir(t / "pkg", "mirzel.conf", t / "svc"));
  EXPECT_EQ(ReadFile(t / "svc/mirzel.conf"), "conf");
  // The double spaces are expected: util::Line puts a space between its arguments, on top of those
  // in the literals.
  EXPECT_EQ(console.Text(), "创建目录: " + t / "svc" + "\n" + "复制文件:  " +
                                t / "pkg/mirzel.conf" + "  ->  " + t / "svc/mirzel.conf" + "\n");
}

TEST_F(CopyTest, CopyFileFromConfigDirLogsAbsolutePaths) {
  WriteFile(t / "pkg/mirzel.conf", "conf");
  MakeDirs(t / "svc");
  Status st;
  ConsoleCapture console;
  {
    // The working directory is changed for the copy alone. The logged paths must be made absolute
    // during the call, with "./" and the final "/" cleaned away.
    test::ScopedChdir cd(t.path());
    ASSERT_TRUE(cd.ok());
    st = copyFileFromConfigDir("pkg", "mirzel.conf", "./svc/");
  }
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(console.Text(),
            "复制文件:  " + t / "pkg/mirzel.conf" + "  ->  " + t / "svc/mirzel.conf" + "\n");
}

TEST_F(CopyTest, CopyFileErrors) {
  auto st = copyFile(t / "none", t / "out");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + t / "none" + ": No such file or directory");
  // The source is opened before anything is staged, so a missing one leaves no trace at the
  // destination.
  EXPECT_FALSE(PathExists(t / "out"));
  WriteFile(t / "src", "x");
  // copyFile never creates directories; that is left to its callers.
  st = copyFile(t / "src", t / "no/out");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + t / "no/out" + ": No such file or directory");
  // A device is never written into, nor replaced by a regular file.
  st = copyFile(t / "src", "/dev/full");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open /dev/full: not a regular file");
  // Nor is a pipe read from: it would block.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  st = copyFile(t / "fifo", t / "out");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + t / "fifo" + ": not a regular file");
  EXPECT_FALSE(PathExists(t / "out"));
}

TEST_F(CopyTest, CopyOntoItselfLeavesTheFileIntact) {
  WriteFile(t / "svc/mirzel.conf", "multi.server.url=x\n", 0640);
  ConsoleCapture console;
  // Source and destination are the same file. Reading it while the copy goes to a staged file
  // keeps the content; emptying the destination first would lose it.
  ASSERT_TRUE(copyFileFromConfigDir(t / "svc", "mirzel.conf", t / "svc/"));
  EXPECT_EQ(ReadFile(t / "svc/mirzel.conf"), "multi.server.url=x\n");
  struct stat st;
  ASSERT_EQ(::stat((t / "svc/mirzel.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A single directory entry means that no staged file was left beside the original.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t / "svc"), {}), 1);
}

TEST_F(CopyTest, RemovalNeverTakesTheDestinationItself) {
  // A destination that names a matching file, or a link to one, stays.
  WriteFile(t / "mirzel.linux.x86_64.so", "lib");
  ASSERT_EQ(::symlink("mirzel.linux.x86_64.so", (t / "link-mirzel.linux.x86_64.so").c_str()), 0);
  ConsoleCapture console;
  ASSERT_TRUE(deleteOldPackage("mirzel\\.linux\\.x86_64\\.so$", t / "mirzel.linux.x86_64.so"));
  // The link leads to a file, not a directory, so no "/" is added; the walk's root is then the
  // link itself, which is skipped.
  ASSERT_TRUE(deleteOldPackage("mirzel\\.linux\\.x86_64\\.so$", t / "link-mirzel.linux.x86_64.so"));
  // Reading through the link proves that both the link and its target are still there.
  EXPECT_EQ(ReadFile(t / "link-mirzel.linux.x86_64.so"), "lib");
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace ostrel::install
