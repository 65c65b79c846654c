// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "ostrel/config_file.h"
#include "ostrel/testing/test_util.h"

namespace ostrel {
namespace {

using test::ConsoleCapture;
using test::TempDir;
using test::WriteFile;

// Each row writes a small file and looks up one key in it. Finding no key is a normal false
// result, not an error, even for an empty file.
TEST(KeyExistsTest, ReadingRules) {
  TempDir t;
  // The character right after the key decides many rows: "urlx=1" has an x there and "url =
  // jdbc:x" a blank, so neither defines url. The key is plain text, so the dot in "a.b" does not
  // match the X in "aXb". An empty key matches "=value", since the equals sign then stands at
  // position 0.
  struct Case {
    std::string content;
    std::string key;
    bool found;
  } cases[] = {
      {"url=jdbc:x\n", "url", true},
      {"  \turl=jdbc:x  \r\n", "url", true},
      {"url=", "url", true},
      {"url = jdbc:x\n", "url", false},
      {"URL=jdbc:x\n", "url", false},
      {"#url=jdbc:x\n", "url", false},
      {"  // url=jdbc:x\n//url=x\n", "url", false},
      {"urlx=1\n", "url", false},
      {"!url=1\n", "url", false},
      {"aXb=1\n", "a.b", false},
      {"a.b=1\n", "a.b", true},
      {"=value\n", "", true},
      {"x=1 \\\nurl=2\n", "url", true},      // backslashes mean nothing
      {"\u3000url=1\u3000\n", "url", true},  // Unicode white space is trimmed
      {"", "url", false},
  };
  for (const Case& c : cases) {
    WriteFile(t / "db.properties", c.content);
    // KeyExists looks for its argument and uses only File from the struct, so the driver key can
    // be arbitrary here.
    ConnectUrlFile f{t / "db.properties", c.key, "driver"};
    auto found = f.KeyExists(c.key);
    ASSERT_TRUE(found) << c.content;
    EXPECT_EQ(*found, c.found) << c.content;
  }
}

TEST(KeyExistsTest, LineLimitAndFirstDefinitionEndsTheRead) {
  TempDir t;
  // With its line break this line is exactly 65,536 bytes, the longest that is accepted; one more
  // x makes it 65,537.
  const std::string fits(65535, 'x');
  WriteFile(t / "p", fits + "\nurl=1\n");
  ConnectUrlFile f{t / "p", "url", "d"};
  EXPECT_TRUE(*f.KeyExists("url"));

  // Too long before the key: a scan error although the key is there.
  WriteFile(t / "p", fits + "x\nurl=1\n");
  auto e = f.KeyExists("url");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("文件扫描错误: line too long"))
      << e.error().message();

  // The too-long line after the defining line is never read.
  WriteFile(t / "p", "url=1\n" + fits + "x\n");
  // Getting true instead of a scan error shows that the search returns at the defining line.
  EXPECT_TRUE(*f.KeyExists("url"));
}

TEST(KeyExistsTest, LimitCountsTheLineEnd) {
  TempDir t;
  ConnectUrlFile f{t / "p", "url", "d"};
  // KeyExists sets two limits, 65,535 bytes for a line that has a line break and 65,536 for a last
  // line without one. The carriage return counts towards the first: 65,534 plus 1 still fits,
  // 65,535 plus 1 does not.
  struct Case {
    std::string content;
    bool scan_error;
  } cases[] = {
      {"url=" + std::string(65532, 'x'), false},         // last line without "\n": 65,536 bytes
      {"url=" + std::string(65533, 'x'), true},          // 65,537
      {std::string(65534, 'x') + "\r\nurl=1\n", false},  // "\r\n" counts: 65,536 with its end
      {std::string(65535, 'x') + "\r\nurl=1\n", true},
  };
  for (const Case& c : cases) {
    WriteFile(t / "p", c.content);
    auto found = f.KeyExists("url");
    // Here !found means that the call failed, not that the key is absent. Every row defines url,
    // so a call that succeeds must also return true.
    EXPECT_EQ(!found, c.scan_error) << c.content.size();
    if (found) {
      EXPECT_TRUE(*found) << c.content.size();
    } else {
      EXPECT_TRUE(found.error().message().starts_with("文件扫描错误: ")) << found.error().message();
    }
  }
}

TEST(KeyExistsTest, OpenAndReadFailures) {
  TempDir t;
  // The two failures carry different prefixes: a missing file fails on opening, while a directory
  // gets past that and fails on the first read.
  ConnectUrlFile missing{t / "none", "url", "d"};
  auto e = missing.KeyExists("url");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "文件打开失败: open " + t / "none" + ": No such file or directory");
  ConnectUrlFile dir{t.path(), "url", "d"};
  e = dir.KeyExists("url");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "文件扫描错误: read " + t.path() + ": Is a directory");
}

// The URL key is checked first and the first missing key ends the check, so a file that lacks both
// reports only db.url.
TEST(ValidateKeysTest, ReportsTheFirstMissingKey) {
  TempDir t;
  const std::string p = t / "db.properties";
  ConnectUrlFile f{p, "db.url", "db.driver"};
  struct Case {
    std::string content;
    std::string error;  // empty: passes
  } cases[] = {
      {"db.url=a\ndb.driver=b\n", ""},
      {"other=1\n", "配置项[db.url]在文件[" + p + "]中不存在"},
      {"db.url=a\n", "配置项[db.driver]在文件[" + p + "]中不存在"},
      {"db.driver=b\n", "配置项[db.url]在文件[" + p + "]中不存在"},
  };
  for (const Case& c : cases) {
    WriteFile(p, c.content);
    ConsoleCapture console;
    auto st = f.ValidateKeys();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(console.Text(), "");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The console hint names both keys, driver key first, whichever one is missing; only the
      // returned error tells which it was.
      EXPECT_EQ(console.Text(),
                "请检查配置项[db.driver]和配置项[db.url]在文件[" + p + "]中存在情况\n");
    }
  }
  // Open failures are returned without the hint.
  ConsoleCapture console;
  // The hint is meant for a file that was read and lacks a key, so an error from KeyExists is
  // passed up before anything is logged.
  ConnectUrlFile missing{t / "none", "db.url", "db.driver"};
  EXPECT_FALSE(missing.ValidateKeys());
  EXPECT_EQ(console.Text(), "");
}

}  // namespace
}  // namespace ostrel
