// SPDX-License-Identifier: Apache-2.0
#include "ostrel/check/contents.h"

#include <gtest/gtest.h>

#include "ostrel/options.h"
#include "ostrel/testing/fixtures.h"
#include "ostrel/testing/test_util.h"

namespace ostrel::check {
namespace {

using test::ConsoleCapture;
using test::MakeDirs;
using test::TempDir;
using test::WriteFile;

// Runs the content checks against real files in a temporary directory and compares their messages
// and console output as exact text, so a change of wording in the checks or their helpers shows up
// here. ContentsTest publishes the path of its configuration file through SetOptions, because
// validateConfigFile takes the path from the options. The ConfigFile entries are built separately
// in memory, so a test of the whole step keeps their number in line with the JSON it writes. The
// key list below must follow the order of the required keys, since missing ones are joined in that
// order.
const char* const kAllKeys =
    "user.dir,mirzel_lib_full_path,config_file,mirzel_jar_dir,source_dialect,target_dialect,"
    "multiplex,multiplex_target_dialects,service_name,uuid_service_url,compare_service_url";

// A complete entry object; `drop` keys are left out, `extra` is appended.
std::string EntryJson(const std::vector<std::string>& drop = {}, const std::string& extra = "") {
  const std::pair<const char*, const char*> members[] = {
      {"user.dir", "\"/u\""},
      {"mirzel_lib_full_path", "\"/l\""},
      {"config_file", "[]"},
      {"mirzel_jar_dir", "[]"},
      {"source_dialect", "\"oracle\""},
      {"target_dialect", "\"oracle\""},
      {"multiplex", "true"},
      {"multiplex_target_dialects", "[\"oracle\"]"},
      {"service_name", "\"s\""},
      {"uuid_service_url", "\"\""},
      {"compare_service_url", "\"http://c\""},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    // Length above 1 means a member already follows the brace. Dropping the first key, user.dir,
    // leaves the text at "{" when mirzel_lib_full_path is added, so no leading comma appears.
    if (out.size() > 1) out += ", ";
    out += "\"" + std::string(key) + "\": " + value;
  }
  if (!extra.empty()) out += (out.size() > 1 ? ", " : "") + extra;
  return out + "}";
}

class ContentsTest : public test::OptionsTest {
 protected:
  void SetUp() override { UseOptions(false); }

  // Replaces the whole option record, so fields not named here go back to their defaults.
  void UseOptions(bool auto_create) {
    Options opts;
    opts.config_file = config;
    opts.auto_create_dir = auto_create;
    SetOptions(opts);
  }

  // A checked entry whose directories exist and whose dialects pass.
  ConfigFile GoodEntry() const {
    // Jar directories and properties files stay empty, so those loops do nothing until a test
    // fills them in.
    ConfigFile e;
    e.ConfigDir = t.path();
    e.LibraryDir = t.path();
    e.SourceDialect = "oracle";
    e.TargetDialect = "oracle";
    e.MultiplexTargetDialects = {"oracle"};
    e.ServiceName = "s";
    return e;
  }

  // Declared ahead of config, whose initialiser uses it; members are initialised in declaration
  // order.
  TempDir t;
  const std::string config = t / "c.json";
};

// A table of file text, entry count and expected notes. The count is set apart from the text so
// that files with fewer objects than entries can be tried. A key counts as present even with a
// null value, and a key in other letter case as missing.
TEST_F(ContentsTest, PresenceOfTheRequiredKeys) {
  const std::string note2 = "\n配置文件 " + config + " 中第 2 个配置中缺少的属性 [";
  struct Case {
    std::string json;
    size_t entries;
    std::vector<std::string> notes;
  } cases[] = {
      {"[" + EntryJson() + "]", 1, {}},  // mirzel_enable may be absent
      {"[" + EntryJson({"multiplex"}, "\"multiplex\": null") + "]", 1, {}},
      {"// comment\n[" + EntryJson() + ", /* x */ " +
           EntryJson({"uuid_service_url", "compare_service_url"}) + "]",
       2,
       {note2 + "uuid_service_url,compare_service_url] \n"}},
      {"[" + EntryJson() + ", {}]", 2, {note2 + kAllKeys + "] \n"}},
      {"[" + EntryJson() + ", " + EntryJson({"service_name"}, "\"Service_Name\": \"s\"") + "]",
       2,
       {note2 + "service_name] \n"}},
      // Fewer objects than entries: the rest lack everything.
      {"[" + EntryJson() + "]", 2, {note2 + kAllKeys + "] \n"}},
      {"null", 1, {"\n配置文件 " + config + " 中第 1 个配置中缺少的属性 [" + kAllKeys + "] \n"}},
      {"[null]", 1, {"\n配置文件 " + config + " 中第 1 个配置中缺少的属性 [" + kAllKeys + "] \n"}},
      {"[{} {}]",
       1,
       {"4 配置文件内容检查发现问题，解析 JSON 数据出错: Missing a comma or ']' after an array "
        "element. (at offset 4)"}},
      {"\xEF\xBB\xBF[]",
       0,
       {"4 配置文件内容检查发现问题，解析 JSON 数据出错: Invalid value. (at offset 0)"}},
      {"{}",
       0,
       {"4 配置文件内容检查发现问题，解析 JSON 数据出错: json: cannot unmarshal object into value "
        "of type []object"}},
      {"[1]",
       1,
       {"4 配置文件内容检查发现问题，解析 JSON 数据出错: json: cannot unmarshal number into value "
        "of type object"}},
  };
  for (const Case& c : cases) {
    WriteFile(config, c.json);
    // Default-built entries are enough, as validateConfigFile uses their number and none of their
    // fields.
    EXPECT_EQ(validateConfigFile(std::vector<ConfigFile>(c.entries)), c.notes) << c.json;
  }
  // Comes after the loop, which needs the options to name the file it writes. The failed read is
  // reported even for an empty entry list, because reading precedes the walk over entries.
  Options opts;
  opts.config_file = t / "missing.json";
  SetOptions(opts);
  EXPECT_EQ(validateConfigFile({}),
            std::vector<std::string>{"4 配置文件内容检查发现问题，读取配置文件 " +
                                     t / "missing.json" + " 失败: open " + t / "missing.json" +
                                     ": No such file or directory"});
}

TEST_F(ContentsTest, MissingKeyEndsTheStepBeforeTheSecondStage) {
  WriteFile(config, "[" + EntryJson() + ", " +
                        EntryJson({"uuid_service_url", "compare_service_url"}) + "]");
  ConfigFile broken;  // would yield issues if the second stage ran
  broken.ConfigDir = t / "nope";
  ConsoleCapture console;
  // Two entries match the two objects in the file, so the first has all its keys and just the
  // second is noted.
  auto st = checkConfigFileContents({broken, broken});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "4 配置文件内容检查发现问题，配置文件中配置的属性缺失: \n [\n配置文件 " + config +
                " 中第 2 个配置中缺少的属性 [uuid_service_url,compare_service_url] \n]");
  // The opening line alone proves that no entry was examined, since that logs a line first.
  EXPECT_EQ(console.Text(), "4 开始检查配置文件内容\n");
}

// Covers a directory that exists, one that is missing, a file in its place and a path below a
// file. The last fails with "Not a directory", which does not count as missing, so auto_create
// leaves that issue in place.
TEST_F(ContentsTest, DirectoryIssues) {
  WriteFile(t / "file", "x");
  WriteFile(t / "不存在", "x");
  const std::string hint = "可通过命令参数 -auto_create_dir 设置为 true 以自动创建。";
  struct Case {
    std::string dir;
    bool auto_create;
    std::string issue;  // empty: none
  } cases[] = {
      {t.path(), false, ""},
      {t / "missing", false,
       "检查 user.dir 配置项对应的目录 " + t / "missing" + " 出现错误。 目录 " + t / "missing" +
           " 不存在 。" + hint},
      {t / "missing", true, ""},
      {t / "file", false,
       "检查 user.dir 配置项对应的目录 " + t / "file" + " 出现错误。 " + t / "file" +
           " 不是一个目录 。"},
      {t / "file", true,
       "检查 user.dir 配置项对应的目录 " + t / "file" + " 出现错误。 " + t / "file" +
           " 不是一个目录 。"},
      {t / "file/sub", true,
       "检查 user.dir 配置项对应的目录 " + t / "file/sub" + " 出现错误。 检查目录 " +
           t / "file/sub" + " 时发生错误: stat " + t / "file/sub" + ": Not a directory 。"},
      {"", false, "检查 user.dir 配置项对应的目录  出现错误。 目录  不存在 。" + hint},
      // "不存在" in the path does not make a file a missing directory.
      {t / "不存在", true,
       "检查 user.dir 配置项对应的目录 " + t / "不存在" + " 出现错误。 " + t / "不存在" +
           " 不是一个目录 。"},
      {t / "不存在/sub", false,
       "检查 user.dir 配置项对应的目录 " + t / "不存在/sub" + " 出现错误。 检查目录 " +
           t / "不存在/sub" + " 时发生错误: stat " + t / "不存在/sub" + ": Not a directory 。"},
  };
  for (const Case& c : cases) {
    // The check reads auto_create_dir from the process-wide options, so they are set anew for each
    // case.
    UseOptions(c.auto_create);
    // The entry already in the list shows that the check appends and leaves earlier issues alone.
    std::vector<std::string> issues = {"before"};
    checkDirAndAppendIssue(c.dir, "user.dir", &issues);
    std::vector<std::string> want = {"before"};
    if (!c.issue.empty()) want.push_back(c.issue);
    EXPECT_EQ(issues, want) << c.dir << " " << c.auto_create;
  }
}

TEST_F(ContentsTest, IssueOrderAndLogOfOneEntry) {
  WriteFile(t / "db.properties", "url=x\n");
  ConfigFile e = GoodEntry();
  e.ConfigDir = t / "u";
  e.LibraryDir = t / "db.properties";
  // The middle directory exists, so issues for j1 and j2 show that the loop goes on after a
  // failure and adds nothing for a good one.
  e.JarLibraryDir = {{t / "j1"}, {t.path()}, {t / "j2"}};
  e.MultiplexTargetDialects = {"oracle", "mysql"};
  e.ConnectUrlFiles = {{t / "db.properties", "url", "driver"},
                       {t / "none.properties", "url", "driver"}};
  ConsoleCapture console;
  const std::vector<std::string> issues = validateConfigFileContent(e, 2);
  const std::string hint = "可通过命令参数 -auto_create_dir 设置为 true 以自动创建。";
  // Seven issues in the order of the checks: two single directories, two jar directories, the
  // dialect list, then one for each properties file.
  EXPECT_EQ(issues,
            (std::vector<std::string>{
                "检查 user.dir 配置项对应的目录 " + t / "u" + " 出现错误。 目录 " + t / "u" +
                    " 不存在 。" + hint,
                "检查 mirzel_lib_full_path 配置项对应的目录 " + t / "db.properties" +
                    " 出现错误。 " + t / "db.properties" + " 不是一个目录 。",
                "检查 mirzel_jar_dir.dir 配置项对应的目录 " + t / "j1" + " 出现错误。 目录 " +
                    t / "j1" + " 不存在 。" + hint,
                "检查 mirzel_jar_dir.dir 配置项对应的目录 " + t / "j2" + " 出现错误。 目录 " +
                    t / "j2" + " 不存在 。" + hint,
                "配置项 MultiplexTargetDialects(多发目标库列表) "
                "中只能有一个oracle或者一个mysql(源库只能放一个)， "
                "当前配置的多发目标库列表 [oracle mysql]",
                "配置项[driver]在文件[" + t / "db.properties" + "]中不存在",
                "文件打开失败: open " + t / "none.properties" + ": No such file or directory",
            }));
  // Texts given to Printf with or without a final line feed both end as one line. The line asking
  // to check driver and url appears for db.properties alone, as none.properties cannot be opened.
  EXPECT_EQ(console.Text(),
            "检查配置文件 " + config +
                " 中第 3 个配置\n"
                "\t检查配置的工作目录(user.dir) "
                "，该目录用于存放mirzel配置文件mirzel.conf和多发配置文件palvantis.properties \n"
                "\t检查配置的动态库目录(mirzel_lib_full_path)，该目录用于存放mirzel动态库(*.so) \n"
                "\t检查配置的jar包目录(mirzel_jar_dir.dir)，该目录用于存放多发比对依赖的jar包(sql-"
                "convert-runtime-fat-*.jar和mirzel-compare-client-fat-.*.jar) \n"
                "\t检查配置的源库，目标库和多发目标库列表信息\n"
                "\t\t源库信息: oracle\n"
                "\t\t目标库信息: oracle\n"
                "\t\t多发目标库列表信息: [oracle mysql]\n"
                "\t配置的伪多发，配置项multiplex=false \n"
                "\t检查配置的数据库连接串\n"
                "\t\t检查配置的数据源文件 " +
                t / "db.properties" +
                " 是否存在\n"
                "\t\t检查配置的数据源文件 " +
                t / "db.properties" +
                " 中配置项 driver 和配置项 url 是否存在\n"
                "请检查配置项[driver]和配置项[url]在文件[" +
                t / "db.properties" +
                "]中存在情况\n"
                "\t检查配置的数据库连接串\n"
                "\t\t检查配置的数据源文件 " +
                t / "none.properties" +
                " 是否存在\n"
                "\t\t检查配置的数据源文件 " +
                t / "none.properties" + " 中配置项 driver 和配置项 url 是否存在\n");
}

TEST_F(ContentsTest, OneReportForAllEntries) {
  // Three complete objects let the key stage pass, so the faults planted in the entries reach the
  // second stage.
  WriteFile(config, "[" + EntryJson() + "," + EntryJson() + "," + EntryJson() + "]");
  ConfigFile bad2 = GoodEntry();
  // The bad source and the db2 in the list give one issue each; the db2 target adds none of its
  // own.
  bad2.SourceDialect = "db2";
  bad2.MultiplexTargetDialects = {"oracle", "db2"};
  bad2.TargetDialect = "db2";
  ConfigFile bad3 = GoodEntry();
  bad3.LibraryDir = t / "lib";
  bad3.JarLibraryDir = {{t / "jar"}};
  ConsoleCapture console;
  // The good entry comes first to show that report numbers are positions in the list: the lines
  // start at 2, not 1.
  auto st = checkConfigFileContents({GoodEntry(), bad2, bad3});
  ASSERT_FALSE(st);
  const std::string all_types = test::kAllDbTypes;
  EXPECT_EQ(
      st.error().message(),
      "配置文件 " + config +
          " 中配置存在以下问题：\n"
          "第[2]个配置存在问题：配置项源库(source_dialect) db2 不支持，目前只支持oracle或者mysql\n"
          "第[2]个配置存在问题：无效的数据库类型: [db2]，当前配置的多发目标库列表 [oracle "
          "db2]，支持的多发目标库范围 " +
          all_types +
          "\n"
          "第[3]个配置存在问题：检查 mirzel_lib_full_path 配置项对应的目录 " +
          t / "lib" + " 出现错误。 目录 " + t / "lib" +
          " 不存在 。可通过命令参数 -auto_create_dir 设置为 true 以自动创建。\n"
          "第[3]个配置存在问题：检查 mirzel_jar_dir.dir 配置项对应的目录 " +
          t / "jar" + " 出现错误。 目录 " + t / "jar" +
          " 不存在 。可通过命令参数 -auto_create_dir 设置为 true 以自动创建。\n");
  const std::string log = console.Text();
  EXPECT_TRUE(
      log.starts_with("4 开始检查配置文件内容\n检查配置文件 " + config + " 中第 1 个配置\n"))
      << log;
  EXPECT_TRUE(log.ends_with("\t配置的伪多发，配置项multiplex=false \n4 配置文件内容检查发现问题\n"))
      << log;
  EXPECT_NE(log.find(" 中第 3 个配置\n"), std::string::npos);
}

// A NUL in a path would make the checks see the part before it while the
// writes go elsewhere: every path value with one is an issue, and the
// report shows it escaped, as it shows any control byte, one line per issue.
TEST_F(ContentsTest, NulInAnyPathIsAnIssueAndTheReportStaysOneLinePerIssue) {
  WriteFile(config, "[" + EntryJson() + "]");
  // The length is given because the constructor would otherwise stop at the leading NUL: 1 byte
  // for it plus 13 for /../../escape makes 14.
  const std::string nul = t.path() + std::string("\0/../../escape", 14);
  const std::string shown = t.path() + "\\x00/../../escape";
  ConfigFile e = GoodEntry();
  e.ConfigDir = nul;
  e.LibraryDir = nul;
  // The second path carries a real line feed and text shaped like a report line; the escaped form
  // expected below keeps it within its own issue.
  e.JarLibraryDir = {{nul}, {t / "jar\n第[9]个配置存在问题：forged"}};
  e.ConnectUrlFiles = {{nul, "url", "driver"}};
  ConsoleCapture console;
  auto st = checkConfigFileContents({e});
  ASSERT_FALSE(st);
  const std::string hint = "可通过命令参数 -auto_create_dir 设置为 true 以自动创建。";
  const std::string jar = t / "jar\\n第[9]个配置存在问题：forged";
  EXPECT_EQ(st.error().message(),
            "配置文件 " + config + " 中配置存在以下问题：\n" +
                "第[1]个配置存在问题：检查 user.dir 配置项对应的目录 " + shown +
                " 出现错误。 路径中含有 NUL 字符 。\n" +
                "第[1]个配置存在问题：检查 mirzel_lib_full_path 配置项对应的目录 " + shown +
                " 出现错误。 路径中含有 NUL 字符 。\n" +
                "第[1]个配置存在问题：检查 mirzel_jar_dir.dir 配置项对应的目录 " + shown +
                " 出现错误。 路径中含有 NUL 字符 。\n" +
                "第[1]个配置存在问题：检查 mirzel_jar_dir.dir 配置项对应的目录 " + jar +
                " 出现错误。 目录 " + jar + " 不存在 。" + hint + "\n" +
                "第[1]个配置存在问题：检查 config_file.file 配置项对应的文件 " + shown +
                " 出现错误。 路径中含有 NUL 字符 。\n");
  // The properties path is logged before its NUL test, so the console has to escape it as well.
  EXPECT_EQ(console.Text().find('\0'), std::string::npos);
}

TEST_F(ContentsTest, PassingEntriesAndAnEmptyList) {
  WriteFile(t / "db.properties", "# c\ndriver=d\nurl=u\n");
  ConfigFile e = GoodEntry();
  e.ConnectUrlFiles = {{t / "db.properties", "url", "driver"}};
  WriteFile(config, "[" + EntryJson() + "]");
  {
    ConsoleCapture console;
    EXPECT_TRUE(checkConfigFileContents({e}));
    const std::string log = console.Text();
    EXPECT_TRUE(log.ends_with("4 配置文件内容检查通过\n")) << log;
  }
  // Missing directories are no issue when they will be created.
  UseOptions(true);
  // Neither new nor u exists; the entry passes because auto-creation is now on.
  e.ConfigDir = t / "new/u";
  {
    ConsoleCapture console;
    EXPECT_TRUE(checkConfigFileContents({e}));
  }
  // An empty array with no entries passes: both stages have nothing to walk over, leaving the
  // first and last console lines.
  WriteFile(config, "[]");
  ConsoleCapture console;
  EXPECT_TRUE(checkConfigFileContents({}));
  EXPECT_EQ(console.Text(), "4 开始检查配置文件内容\n4 配置文件内容检查通过\n");
}

}  // namespace
}  // namespace ostrel::check
