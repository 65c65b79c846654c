// SPDX-License-Identifier: Apache-2.0
#include "ostrel/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ostrel/testing/test_util.h"

namespace ostrel {
namespace {

using test::TempDir;
using test::WriteFile;

// Each pair is an input and its exact output. The texts need not be valid JSON, because the
// function only tracks quotes, backslashes and comment marks.
TEST(RemoveCommentsTest, StripsCommentsOutsideStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"[1, // note\n2]", "[1, \n2]"},
      {"[1] // end", "[1] "},
      {"a// x\r\nb", "a\r\nb"},
      {"a/* x */b", "ab"},
      {"a/**/b", "ab"},
      {"a/*/b*/c", "ac"},  // "*/" must start after "/*"
      {"[] /* never closed", "[] "},
      {R"({"u":"http://x/*y*/"})", R"({"u":"http://x/*y*/"})"},
      {R"({"a":"q\"//x"})", R"({"a":"q\"//x"})"},
      {R"({"a":"b\\"//x)", R"({"a":"b\\")"},  // a doubled backslash does not escape the quote
      {"true/**/false", "truefalse"},
      {"x/", "x/"},
      {"说明//注释\n值", "说明\n值"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(removeComments(in), want) << in;
}

// A single object without the enclosing array, so a test has to add the brackets. It sets every
// key and mixes both comment styles with URLs that contain slashes, so decoding it also shows that
// stripping leaves string values alone.
constexpr const char* kFullEntry = R"({
  // the orders service
  "user.dir": "/srv/orders",
  "mirzel_lib_full_path": "/srv/orders/lib",
  "config_file": [{"file": "/srv/orders/db.properties", "url_key": "db.url", "driver_key": "db.driver"}],
  "mirzel_jar_dir": [{"dir": "/srv/orders/jars"}, {"dir": "/srv/orders/ext"}],
  "source_dialect": "oracle",
  "target_dialect": "KORVANE_ORACLE",
  "multiplex": true,
  "multiplex_target_dialects": ["oracle", "korvane_oracle"],
  "service_name": "orders",
  "uuid_service_url": "http://uuid.example/",
  "compare_service_url": "http://cmp.example//", /* trailing slashes stay */
  "mirzel_enable": true
})";

TEST(ParseJsonConfigFileTest, DecodesEveryField) {
  TempDir t;
  // The second entry sets only its service name, which lets the end of the test check the defaults
  // of the other fields.
  WriteFile(t / "c.json", std::string("[") + kFullEntry + ", {\"service_name\": \"b\"}]");
  auto entries = ParseJsonConfigFile(t / "c.json");
  ASSERT_TRUE(entries) << entries.error().message();
  // The size has to be asserted before the entries are indexed, as a failed expectation would let
  // the test run on into missing elements.
  ASSERT_EQ(entries->size(), 2u);
  const ConfigFile& e = (*entries)[0];
  EXPECT_EQ(e.ConfigDir, "/srv/orders");
  EXPECT_EQ(e.LibraryDir, "/srv/orders/lib");
  ASSERT_EQ(e.ConnectUrlFiles.size(), 1u);
  EXPECT_EQ(e.ConnectUrlFiles[0].File, "/srv/orders/db.properties");
  EXPECT_EQ(e.ConnectUrlFiles[0].UrlConfigName, "db.url");
  EXPECT_EQ(e.ConnectUrlFiles[0].DriverConfigName, "db.driver");
  ASSERT_EQ(e.JarLibraryDir.size(), 2u);
  // Checking the second directory shows that list elements keep their order in the document.
  EXPECT_EQ(e.JarLibraryDir[1].Dir, "/srv/orders/ext");
  EXPECT_EQ(e.SourceDialect, "oracle");
  EXPECT_EQ(e.TargetDialect, "KORVANE_ORACLE");
  EXPECT_TRUE(e.Multiplex);
  EXPECT_EQ(e.MultiplexTargetDialects, (std::vector<std::string>{"oracle", "korvane_oracle"}));
  EXPECT_EQ(e.ServiceName, "orders");
  EXPECT_EQ(e.UuidServiceUrl, "http://uuid.example/");
  // The double slash at the end lies inside a string, so it is not taken for the start of a
  // comment, while the block comment after it is removed.
  EXPECT_EQ(e.CompareServiceUrl, "http://cmp.example//");
  EXPECT_TRUE(e.MirzelEnable);
  // Absent keys keep the zero values.
  const ConfigFile& b = (*entries)[1];
  EXPECT_EQ(b.ServiceName, "b");
  EXPECT_FALSE(b.MirzelEnable);
  EXPECT_TRUE(b.JarLibraryDir.empty());
}

// ServiceName goes from "first" to "second", is left alone by the null, and ends as "long-s",
// because the key spelled with a long s also matches service_name. Multiplex goes from false to
// true in the same way, and the unknown key has no effect.
TEST(ParseJsonConfigFileTest, KeysMatchInAnyCaseAndTheLaterOneWins) {
  TempDir t;
  WriteFile(t / "c.json",
            R"([{"service_name": "first", "Service_Name": "second", "SERVICE_NAME": null,
                 "unknown": 1, "MULTIPLEX": false, "multiplex": true,
                 "ſervice_name": "long-s"}])");
  auto entries = ParseJsonConfigFile(t / "c.json");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ((*entries)[0].ServiceName, "long-s");
  EXPECT_TRUE((*entries)[0].Multiplex);
}

TEST(ParseJsonConfigFileTest, EmptyAndNullDocuments) {
  TempDir t;
  // Comments and blanks around the value do not matter: once they are stripped or skipped, each
  // text is either an empty array or a null, and both decode to no entries.
  for (const char* text : {"[]", "null", "// nothing\n[] /* at all */", " null "}) {
    WriteFile(t / "c.json", text);
    auto entries = ParseJsonConfigFile(t / "c.json");
    ASSERT_TRUE(entries) << text << ": " << entries.error().message();
    EXPECT_TRUE(entries->empty());
  }
}

TEST(ParseJsonConfigFileTest, DecodeErrorsFailTheWholeFile) {
  TempDir t;
  const std::pair<std::string, std::string> cases[] = {
      {"", "The document is empty. (at offset 0)"},
      {"  // only a comment\n", "The document is empty. (at offset 3)"},
      {"{}", "json: cannot unmarshal object into value of type []ConfigFile"},
      {"\xEF\xBB\xBF[]", "Invalid value. (at offset 0)"},
      {"[] []", "The document root must not be followed by other values. (at offset 3)"},
      {"true/**/false", "The document root must not be followed by other values. (at offset 4)"},
      {R"([{"multiplex": "true"}])",
       "json: cannot unmarshal string into field ConfigFile.multiplex of type bool"},
      {R"([{"service_name": 7}])",
       "json: cannot unmarshal number into field ConfigFile.service_name of type string"},
      {R"([{"config_file": {}}])",
       "json: cannot unmarshal object into field ConfigFile.config_file of type []ConnectUrlFile"},
      {R"([{"multiplex_target_dialects": ["oracle", 1]}])",
       "json: cannot unmarshal number into field ConfigFile.multiplex_target_dialects of type "
       "string"},
      {R"([{"mirzel_jar_dir": ["x"]}])", "json: cannot unmarshal string into value of type JarDir"},
      {R"([1])", "json: cannot unmarshal number into value of type ConfigFile"},
      {R"([{"service_name": "a"}, null])", "json: 第 2 个配置为 null，不是一个配置对象"},
      // Nesting far deeper than any call stack: a parse error, or a decode
      // error once it is closed.
      {std::string(300000, '['), "Invalid value. (at offset 300000)"},
      {std::string(300000, '[') + std::string(300000, ']'),
       "json: cannot unmarshal array into value of type ConfigFile"},
      {"[" + std::string(300000, '{'), "Missing a name for object member. (at offset 2)"},
  };
  for (const auto& [text, message] : cases) {
    WriteFile(t / "c.json", text);
    auto entries = ParseJsonConfigFile(t / "c.json");
    ASSERT_FALSE(entries) << text;
    EXPECT_EQ(entries.error().message(), message) << text;
  }
}

TEST(ParseJsonConfigFileTest, OpenAndReadErrorsAreTheSystemsOwn) {
  TempDir t;
  auto missing = ParseJsonConfigFile(t / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + t / "nope.json" + ": No such file or directory");
  auto dir = ParseJsonConfigFile(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + t.path() + ": Is a directory");
  // A device or a pipe is never read: it could block, or never end.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), t / "fifo"}) {
    auto entries = ParseJsonConfigFile(path);
    ASSERT_FALSE(entries) << path;
    EXPECT_EQ(entries.error().message(), "open " + path + ": not a regular file");
  }
  // Nor is more than the limit held.
  WriteFile(t / "big.json", "[" + std::string(kConfigFileLimit, ' ') + "]");
  auto big = ParseJsonConfigFile(t / "big.json");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "read " + t / "big.json" + ": File too large (limit 67108864 bytes)");
}

}  // namespace
}  // namespace ostrel
