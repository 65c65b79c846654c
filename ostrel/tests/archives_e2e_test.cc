// SPDX-License-Identifier: Apache-2.0
// Releases whose archives come from the tools that make ZIP archives out
// there, installed through the built ostrel: each one passes the package
// check and lands with the right bytes. And an archive with one entry name
// twice, which installs both copies in turn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/testing/make_zip.h"
#include "ostrel/testing/release.h"
#include "ostrel/testing/test_util.h"
#include "ostrel/util/zip_reader.h"

namespace {

using ostrel::test::MakeDirs;
using ostrel::test::MakeZip;
using ostrel::test::ReadFile;
using ostrel::test::RunProgram;
using ostrel::test::RunResult;
using ostrel::test::StripTimestamps;
using ostrel::test::TempDir;
using ostrel::test::WriteFile;

const std::string kBin = OSTREL_BIN;

#ifdef OSTREL_REQUIRE_ALL_WRITERS
constexpr bool kRequireAllWriters = true;
#else
constexpr bool kRequireAllWriters = false;
#endif

// An install configuration of one microservice "svc" with the native jar.
const char* const kConfig =
    R"([{"service_name": "svc", "user.dir": "svc", "mirzel_lib_full_path": "svc/lib",
  "mirzel_jar_dir": [{"dir": "svc/jars"}],
  "config_file": [{"file": "svc/db.properties", "url_key": "url", "driver_key": "driver"}],
  "source_dialect": "oracle", "target_dialect": "oracle", "multiplex": true,
  "multiplex_target_dialects": ["oracle", "DM"], "compare_service_url": "http://127.0.0.1:1",
  "uuid_service_url": "", "mirzel_enable": true}]
)";

// A package directory "pkg" beside that configuration and the microservice.
void WriteDeployment(const TempDir& t) {
  WriteFile(t / "pkg/mirzel.conf", "mirzel.log.level=info\n");
  WriteFile(t / "pkg/palvantis.properties", "multi.send.change.data.http.url=\n");
  WriteFile(t / "c.json", kConfig);
  MakeDirs(t / "svc/lib");
  MakeDirs(t / "svc/jars");
  WriteFile(t / "svc/db.properties",
            "driver=oracle.jdbc.OracleDriver\nurl=jdbc:oracle:thin:@h:1/s\n");
}

RunResult Deploy(const TempDir& t) {
  return RunProgram(kBin, {"-package_dir", "pkg", "-config_file", "c.json", "-service_name", "svc"},
                    t.path());
}

std::string ArchivePath(const TempDir& t, const std::string& kind) {
  return t / ("pkg/Korvane1.0-" + kind + "-" + ostrel::test::kReleaseVersion + ".zip");
}

// Bytes that deflate shrinks only in part, as in a real jar: text and
// scrambled bytes in turn.
std::string Content(size_t size, unsigned seed) {
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    s += "class org.example.Entry" + std::to_string(seed % 97) + " {}\n";
    for (int i = 0; i < 64; ++i) s += static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  }
  s.resize(size);
  return s;
}

// What the release's archives hold, below the folder each is made from:
// name -> content.
struct File {
  std::string path;
  std::string content;
};
const std::vector<std::pair<std::string, std::vector<File>>>& ReleaseFiles() {
  static const auto* files = new std::vector<std::pair<std::string, std::vector<File>>>{
      {"mirzel",
       {{"mirzel/lib/mirzel.linux.x86_64.so", Content(300000, 1)},
        {"mirzel/jars/sql-convert-runtime-fat-2.0.jar", Content(200000, 2)},
        {"mirzel/jars/sql-convert-runtime-native-linux-2.0.jar", "native"}}},
      {"comparison", {{"mirzel-compare-client-fat-2.0.jar", Content(5000, 3)}}},
      {"multiplex",
       {{"multiplex-filter-2.0.jar", Content(7000, 4)}, {"multiplex-driver-2.0.jar", ""}}},
  };
  return *files;
}

// The installed files and what they must hold.
std::vector<File> Installed() {
  const auto& r = ReleaseFiles();
  return {{"svc/lib/mirzel.linux.x86_64.so", r[0].second[0].content},
          {"svc/jars/sql-convert-runtime-fat-2.0.jar", r[0].second[1].content},
          {"svc/jars/sql-convert-runtime-native-linux-2.0.jar", r[0].second[2].content},
          {"svc/jars/mirzel-compare-client-fat-2.0.jar", r[1].second[0].content},
          {"svc/jars/multiplex-filter-2.0.jar", r[2].second[0].content},
          {"svc/jars/multiplex-driver-2.0.jar", r[2].second[1].content}};
}

// A program on PATH (or at `also`), or "" when there is none.
std::string FindProgram(const std::string& name, const std::string& also) {
  std::vector<std::string> candidates;
  const char* path = std::getenv("PATH");
  for (std::string_view rest = path != nullptr ? path : ""; !rest.empty();) {
    const size_t colon = rest.find(':');
    candidates.push_back(std::string(rest.substr(0, colon)) + "/" + name);
    rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
  }
  if (!also.empty()) candidates.push_back(also);
  for (const std::string& c : candidates) {
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

// Writes the names given after the output to it, as a ZIP archive, with
// directories as entries of their own: to a seekable file, or with "-" to
// standard output (where sizes follow each entry's data).
const char* const kPythonWriter = R"(
import os, sys, zipfile
out = sys.argv[1]
with zipfile.ZipFile(sys.stdout.buffer if out == "-" else out, "w", zipfile.ZIP_DEFLATED) as z:
    for top in sys.argv[2:]:
        z.write(top)
        for root, dirs, files in os.walk(top):
            dirs.sort()
            for name in dirs + sorted(files):
                z.write(os.path.join(root, name))
)";

// A writer: the program and a shell script that runs it ("$1") to write the
// archive "$2" from the names in the current directory, and the form of the
// archives it writes.
struct Writer {
  std::string name;
  std::string program;
  std::string script;
  std::string also = "";     // where it may be besides PATH
  bool dirs = true;          // directories are entries of their own
  bool descriptors = false;  // sizes follow each entry's data
  bool zip64 = false;        // Zip64 end records
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

std::string TestName(const ::testing::TestParamInfo<Writer>& info) {
  std::string s;
  for (char c : info.param.name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return s;
}

class WriterE2E : public ::testing::TestWithParam<Writer> {};

TEST_P(WriterE2E, ItsReleasePassesTheCheckAndInstallsWithTheRightBytes) {
  const Writer& w = GetParam();
  const std::string program = FindProgram(w.program, w.also);
  if (program.empty()) {
    if (kRequireAllWriters) FAIL() << "no " << w.program << " (scripts/install-deps test java)";
    GTEST_SKIP() << "no " << w.program;
  }
  TempDir t;
  WriteDeployment(t);
  for (const auto& [kind, files] : ReleaseFiles()) {
    const std::string from = t / ("src/" + kind);
    for (const File& f : files) WriteFile(from + "/" + f.path, f.content);
    auto made = RunProgram(
        "/bin/sh",
        {"-c", w.script + " 2>&1", "writer", program, ArchivePath(t, kind), kPythonWriter}, from);
    ASSERT_EQ(made.status, 0) << w.name << " failed on " << kind << ":\n" << made.out;
    // unzip is the yardstick of a whole archive.
    auto tested = RunProgram("/usr/bin/unzip", {"-tq", ArchivePath(t, kind)}, t.path());
    EXPECT_EQ(tested.status, 0) << kind << ": " << tested.out << tested.err;
  }
  // The form this writer is here for, seen in the mirzel archive.
  auto archive = ostrel::util::ZipArchive::Open(ArchivePath(t, "mirzel"));
  ASSERT_TRUE(archive) << archive.error().message();
  bool dirs = false;
  for (uint64_t i = 0; i < archive->size(); ++i) dirs = dirs || archive->Entry(i)->is_dir;
  EXPECT_EQ(dirs, w.dirs);
  const std::string bytes = ReadFile(ArchivePath(t, "mirzel"));
  EXPECT_EQ(bytes.find("PK\x07\x08") != std::string::npos, w.descriptors);
  EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, w.zip64);

  auto r = Deploy(t);
  const std::string log = StripTimestamps(r.err);
  ASSERT_EQ(r.status, 0) << log;
  EXPECT_NE(log.find("2 安装包检查通过"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("安装完成\n")) << log;
  for (const File& f : Installed()) {
    EXPECT_TRUE(ReadFile(t / f.path) == f.content) << f.path << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Corpus, WriterE2E,
    ::testing::Values(
        Writer{.name = "zip", .program = "zip", .script = R"("$1" -qr "$2" *)"},
        Writer{.name = "zip -D", .program = "zip", .script = R"("$1" -qrD "$2" *)", .dirs = false},
        Writer{.name = "zip -fd",
               .program = "zip",
               .script = R"("$1" -qr -fd "$2" *)",
               .descriptors = true},
        Writer{.name = "zip -fd -D",
               .program = "zip",
               .script = R"("$1" -qrD -fd "$2" *)",
               .dirs = false,
               .descriptors = true},
        Writer{
            .name = "zip -fz", .program = "zip", .script = R"("$1" -qr -fz "$2" *)", .zip64 = true},
        Writer{.name = "zip to a pipe",
               .program = "zip",
               .script = R"("$1" -qr - * | cat > "$2")",
               .descriptors = true},
        Writer{.name = "zip -D to a pipe",
               .program = "zip",
               .script = R"("$1" -qrD - * | cat > "$2")",
               .dirs = false,
               .descriptors = true},
        Writer{.name = "jar",
               .program = "jar",
               .script = R"("$1" --create --file "$2" *)",
               .also = "/usr/lib/jvm/default-java/bin/jar",
               .descriptors = true},
        Writer{.name = "Python zipfile", .program = "python3", .script = R"("$1" -c "$3" "$2" *)"},
        Writer{.name = "Python zipfile to a pipe",
               .program = "python3",
               .script = R"("$1" -c "$3" - * | cat > "$2")",
               .descriptors = true},
        Writer{.name = "7-Zip", .program = "7z", .script = R"("$1" a -tzip -bd -bso0 "$2" *)"},
        Writer{.name = "bsdtar",
               .program = "bsdtar",
               .script = R"("$1" --format zip -cf "$2" *)",
               .descriptors = true}),
    TestName);

// An archive whose directory names one entry twice: both are copied in
// directory order, so the later one's bytes land, and both are listed.
TEST(DuplicateEntryE2E, BothCopiesAreMadeAndTheLaterOneLands) {
  TempDir t;
  WriteDeployment(t);
  const std::string fat = "sql-convert-runtime-fat-2.0.jar";
  const std::string mirzel = ArchivePath(t, "mirzel");
  // The later entry is written as "jarz/" and renamed in the local header
  // and the directory: libzip writes no name twice.
  MakeZip(mirzel, {{"mirzel/lib/mirzel.linux.x86_64.so", "library"},
                   {"mirzel/jars/" + fat, "earlier"},
                   {"mirzel/jarz/" + fat, "later", true},
                   {"mirzel/jars/sql-convert-runtime-native-linux-2.0.jar", "native"}});
  std::string bytes = ReadFile(mirzel);
  for (size_t at; (at = bytes.find("mirzel/jarz/")) != std::string::npos;) bytes[at + 10] = 's';
  WriteFile(mirzel, bytes);
  MakeZip(ArchivePath(t, "comparison"), {{"mirzel-compare-client-fat-2.0.jar", "cmp"}});
  MakeZip(ArchivePath(t, "multiplex"),
          {{"multiplex-filter-2.0.jar", "filter"}, {"multiplex-driver-2.0.jar", "driver"}});

  auto r = Deploy(t);
  const std::string log = StripTimestamps(r.err);
  ASSERT_EQ(r.status, 0) << log;
  const std::string copy = "复制文件: mirzel/jars/" + fat + " -> svc/jars/" + fat + "\n";
  EXPECT_NE(log.find(copy + copy + "复制2个文件\n"), std::string::npos) << log;
  EXPECT_EQ(ReadFile(t / ("svc/jars/" + fat)), "later");
  EXPECT_TRUE(log.ends_with("安装完成\n")) << log;
}

}  // namespace
