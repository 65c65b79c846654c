// SPDX-License-Identifier: Apache-2.0
#include "ostrel/testing/scenario.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/testing/memory_file_system.h"
#include "common/util/path.h"
#include "ostrel/testing/make_zip.h"

namespace ostrel::test {

namespace {

namespace cu = common::util;

// Turns a stream of random choices into a complete deployment under /s. Builder draws the options,
// archives, files, links and configuration entries from one Choices object and gathers paths in
// shared containers, until Emit flattens them into nodes with parents first. Describe prints the
// result, and Materialize replays the nodes in order into a memory file system. Since the draws
// share one stream, adding, removing or moving a draw changes what later draws yield for a given
// seed or fuzz input.
constexpr char kRoot[] = "/s";

template <typename T>
const T& Pick(Choices& c, const std::vector<T>& from) {
  // `from` must not be empty, as Below(0) is 0 and would index past the end. The result refers
  // into `from`, so a caller that passes a braced list has to copy it within the same statement.
  return from[c.Below(from.size())];
}

// The archive's bytes, made by libzip in a scratch file.
std::string ZipBytes(const std::vector<ZipItem>& items) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = fmt::format("{}/ostrel-scenario-{}.zip", tmp ? tmp : "/tmp", ::getpid());
  MakeZip(path, items);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::filesystem::remove(path);
  return bytes.str();
}

class Builder {
 public:
  explicit Builder(Choices& c) : c_(c) {}

  Scenario Build() {
    // The options come first because Archives spells its paths with package_dir and Services looks
    // at auto_create_dir. Emit comes last, once the containers are full. They are not cleared, so
    // a Builder serves for one scenario.
    Scenario s;
    s.working_dir = kRoot;
    s.auto_create_dir = c_.Percent(60);
    // From the working directory /s all three spellings name /s/pkg, where Archives and Templates
    // put the files.
    s.package_dir = Pick<std::string>(c_, {"pkg", "/s/pkg", "./pkg/"});
    Archives(s);
    Templates();
    Services(s);
    Emit(s);
    return s;
  }

 private:
  // A short content unique to this file of the scenario.
  std::string Unique(std::string_view what) { return fmt::format("{}#{}", what, ++count_); }

  // A second call for the same path replaces the first file. Services uses this to put connection
  // text over a palvantis.properties that OldFiles may have left.
  void File(const std::string& path, std::string content, mode_t mode = 0644) {
    files_[path] = {Scenario::Node::kFile, path, std::move(content), mode};
  }

  void Archives(Scenario& s) {
    struct Group {
      std::vector<std::string> names;  // candidates for one row
      unsigned none = 3;               // percent of archives without any
    };
    const auto archive = [&](std::string_view kind, const std::vector<Group>& groups,
                             const std::vector<std::string>& dirs) {
      std::vector<ZipItem> items;
      for (const Group& g : groups) {
        // With the default of 3, about 3 archives in 100 lack this group's names; a group given 80
        // appears in about 20 in 100.
        if (c_.Percent(g.none)) continue;
        const size_t n = 1 + c_.Below(2);
        for (size_t i = 0; i < n; ++i) {
          const std::string& name = Pick(c_, g.names);
          items.push_back({name, Unique(fmt::format("{}:{}", kind, name)), c_.Percent(50)});
        }
      }
      for (const std::string& d : dirs) {
        if (c_.Percent(30)) items.push_back({d, "", false, true});
      }
      if (c_.Percent(30)) items.push_back({"notes/README.txt", "readme"});
      // A Fisher-Yates shuffle drawn from Choices, so the entry order follows the same stream.
      // With three items, i = 3 swaps the last with one of indices 0 to 2, then i = 2 settles the
      // first two; zero or one item draws nothing.
      for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[c_.Below(i)]);
      const std::string name = fmt::format("Korvane1.0-{}-V1.zip", kind);
      // The node gets the absolute path, while the returned path keeps the spelling of
      // package_dir.
      File(fmt::format("{}/pkg/{}", kRoot, name), ZipBytes(items));
      return cu::JoinPath({s.package_dir, name});
    };
    s.mirzel =
        archive("mirzel",
                {{{"mirzel/lib/mirzel.linux.x86_64.so", "mirzel.linux.x86_64.so",
                   "lib/mirzel.linux.x86_64.debug.so"}},
                 {{"mirzel/jars/sql-convert-runtime-fat-2.0.jar", "sql-convert-runtime-fat-2.0.jar",
                   "sql-convert-runtime-fat-native-linux-2.0.jar"}},
                 {{"mirzel/jars/sql-convert-runtime-native-linux-2.0.jar",
                   "sql-convert-runtime-native-linux-1.0.jar"},
                  10}},
                {"mirzel/", "mirzel/jars/", "lib/"});
    s.comparison =
        archive("comparison",
                {{{"mirzel-compare-client-fat-2.0.jar", "cmp/mirzel-compare-client-fat-2.0.jar",
                   "mirzel-compare-client-fat-3.0.jar"}}},
                {"cmp/"});
    s.multiplex = archive("multiplex",
                          {{{"multiplex-filter-2.0.jar", "x/multiplex-filter-2.0.jar"}},
                           {{"multiplex-driver-2.0.jar", "multiplex-driver-2.1.0.jar"}},
                           {{"multiplex-filter-multiplex-driver-9.jar"}, 80}},
                          {"x/"});
  }

  void Templates() {
    File("/s/pkg/mirzel.conf", "mirzel.log.level=info\n");
    File("/s/pkg/palvantis.properties",
         Pick<std::string>(c_, {"# palvantis\nmulti.send.change.data.http.url=\n", "",
                                "multi.uuidServiceUrl=old\r\nx=1",
                                "multi.send.change.data.http.url = a\nmulti.uuidServiceUrl=\n"
                                "multi.send.change.data.http.url=b\n"}));
  }

  std::string ConnectionText() {
    // Each variant has both db.url and db.driver, the keys the entries ask for. They differ in
    // line ends, spacing and key order, and the last one gives db.url twice with different hosts.
    return Pick<std::string>(
        c_, {"db.url=jdbc:mysql://h:3306/d?useSSL=false\ndb.driver=com.mysql.Driver\n",
             "# datasource\r\ndb.url = jdbc:mysql://h/d\r\ndb.driver=x\r\nother=1",
             "db.driver=d\ndb.url=jdbc:mysql://h/d\ndb.url=jdbc:mysql://h2/d\n"});
  }

  // What an older release and the microservice's owner left in `dir`.
  void OldFiles(const std::string& dir) {
    // Some names equal ones the archives may carry, such as multiplex-driver-2.0.jar, so an old
    // file can sit where a new one lands; keep.jar matches no archive entry.
    static const std::vector<std::string> kOld = {"sql-convert-runtime-fat-1.0.jar",
                                                  "sql-convert-runtime-1.0.jar",
                                                  "sql-convert-runtime-native-linux-1.0.jar",
                                                  "mirzel-compare-client-1.0.jar",
                                                  "mirzel-compare-client-fat-2.0.jar",
                                                  "multiplex-filter-1.0.jar",
                                                  "multiplex-driver-2.0.jar",
                                                  "mirzel.linux.x86_64.so",
                                                  "libmirzel.linux.x86_64.so",
                                                  "keep.jar",
                                                  "old/multiplex-filter-0.9.jar",
                                                  "mirzel.conf",
                                                  "palvantis.properties"};
    static const std::vector<mode_t> kModes = {0644, 0600, 0755, 0640};
    for (const std::string& name : kOld) {
      if (c_.Percent(25)) File(dir + "/" + name, Unique("old " + name), Pick(c_, kModes));
    }
    // Links where the rows look: named like an old jar, at a template's
    // name, at a name a row installs.
    if (c_.Percent(10)) links_.push_back({dir + "/multiplex-driver-1.0.jar", "keep.jar"});
    // No step creates gone.jar, so this link dangles. The keep.jar link above does so too unless
    // keep.jar was drawn.
    if (c_.Percent(10)) links_.push_back({dir + "/multiplex-filter-2.0.jar", "gone.jar"});
    if (c_.Percent(10)) {
      // The target is made together with its link, so this one resolves. If mirzel.conf was also
      // drawn as a file, Emit drops the file in favour of the link.
      File(dir + "/conf.target", Unique("conf target"));
      links_.push_back({dir + "/mirzel.conf", "conf.target"});
    }
  }

  void Services(Scenario& s) {
    const std::vector<std::string> real = {"/s/a", "/s/a/jars", "/s/a/jars/inner", "/s/a/lib",
                                           "/s/b", "/s/b/jars", "/s/shared"};
    for (const std::string& d : real) {
      // A directory skipped here gets no old files, but it still exists if something below it is
      // made. /s/a, for one, is there in any case as an ancestor of conf/db.properties.
      if (c_.Percent(96)) {
        dirs_.insert(d);
        OldFiles(d);
      }
    }
    if (c_.Percent(10)) {
      dirs_.insert("/s/new/deep");
      OldFiles("/s/new/deep");
    }
    // A directory any account may write: its links are not to be followed.
    if (dirs_.contains("/s/shared") && c_.Percent(20)) {
      open_to_all_ = true;
      if (c_.Percent(50)) {
        // From /s/shared the target leads to /s/a/conf/db.properties, which is made further down.
        links_.push_back({"/s/shared/palvantis.properties", "../a/conf/db.properties"});
      }
    }
    links_.push_back({"/s/ln", "a/jars"});
    // Every way a directory is named: clean, relative, with a final "/",
    // through a link with and without one, missing.
    std::vector<std::string> dirs = {"/s/a",       "/s/a/jars", "/s/a/jars/inner", "/s/a/lib",
                                     "/s/b",       "/s/b/jars", "/s/shared",       "a/jars",
                                     "/s/a/jars/", "/s/ln",     "/s/ln/"};
    // A missing directory mostly where it will be made, so that most
    // scenarios pass the checks.
    if (s.auto_create_dir || c_.Percent(10)) dirs.push_back("/s/new/deep");

    // Five names for three files: the relative name and dblink.properties both lead to
    // /s/a/conf/db.properties, so one file can be reached under different names.
    const std::vector<std::string> conns = {"/s/a/conf/db.properties", "/s/a/db2.properties",
                                            "/s/a/dblink.properties", "a/conf/db.properties",
                                            "/s/shared/common.properties"};
    for (const char* f :
         {"/s/a/conf/db.properties", "/s/a/db2.properties", "/s/shared/common.properties"}) {
      File(f, ConnectionText(), Pick<mode_t>(c_, {0644, 0640, 0600}));
    }
    links_.push_back({"/s/a/dblink.properties", "conf/db.properties"});
    // palvantis.properties of a working directory through a link at a
    // connection file: the template lands in the connection file.
    if (c_.Percent(5)) links_.push_back({"/s/a/palvantis.properties", "conf/db.properties"});

    const size_t n = 1 + c_.Below(2);
    for (size_t k = 0; k < n; ++k) {
      ConfigFile e;
      e.ServiceName = k == 0 ? "a" : "b";
      e.SourceDialect = "mysql";
      e.TargetDialect = "POSTGRESQL";
      e.MultiplexTargetDialects = {"mysql", "POSTGRESQL"};
      e.Multiplex = c_.Percent(50);
      e.MirzelEnable = c_.Percent(50);
      e.ConfigDir = c_.Percent(50) ? (k == 0 ? "/s/a" : "/s/b") : Pick(c_, dirs);
      e.LibraryDir = Pick(c_, dirs);
      const size_t jars = c_.Below(4);
      for (size_t j = 0; j < jars; ++j) {
        // The test j > 0 comes first because an empty list has nothing to repeat. A repeat copies
        // the earlier element with its exact spelling, whereas a fresh pick may name the same
        // directory in another way.
        if (j > 0 && c_.Percent(25)) {
          e.JarLibraryDir.push_back(e.JarLibraryDir[c_.Below(j)]);
        } else {
          e.JarLibraryDir.push_back({Pick(c_, dirs)});
        }
      }
      const size_t files = c_.Below(4);
      for (size_t j = 0; j < files; ++j) {
        std::string f =
            j > 0 && c_.Percent(20) ? e.ConnectUrlFiles[c_.Below(j)].File : Pick(c_, conns);
        e.ConnectUrlFiles.push_back({f, "db.url", "db.driver"});
      }
      // dirs_ holds clean absolute paths, so a ConfigDir such as "a/jars" or "/s/ln/" fails this
      // test and the new file's path stays a plain one below a known directory.
      if (c_.Percent(3) && dirs_.contains(e.ConfigDir)) {
        // The working directory's palvantis.properties as a connection file.
        const std::string p = e.ConfigDir + "/palvantis.properties";
        File(p, ConnectionText());
        e.ConnectUrlFiles.push_back({p, "db.url", "db.driver"});
      }
      e.CompareServiceUrl =
          c_.Percent(2) ? " " : Pick<std::string>(c_, {"cmp.example:8080//", " http://cmp/ "});
      e.UuidServiceUrl = Pick<std::string>(c_, {"", "http://uuid.example/", "  "});
      s.entries.push_back(std::move(e));
    }
  }

  // Nodes in an order that makes every parent first.
  void Emit(Scenario& s) {
    std::set<std::string> dirs = dirs_;
    dirs.insert("/s/pkg");
    for (const auto& [path, node] : files_) dirs.insert(cu::DirName(path));
    for (const auto& [path, target] : links_) dirs.insert(cu::DirName(path));
    std::set<std::string> all;
    for (const std::string& d : dirs) {
      // Climbs from each directory to just below "/", so "/s/new/deep" also adds "/s/new" and
      // "/s". The set sorts a path before any longer path that begins with it, which gives the
      // parents-first order.
      for (std::string p = d; p != "/" && !p.empty(); p = cu::DirName(p)) all.insert(p);
    }
    for (const std::string& d : all) {
      s.nodes.push_back(
          {Scenario::Node::kDir, d, "", d == "/s/shared" && open_to_all_ ? 0777u : 0755u});
    }
    std::set<std::string> linked;
    for (const auto& [path, target] : links_) linked.insert(path);
    for (const auto& [path, node] : files_) {
      // A path can be in both files_ and links_; the link wins, since the two cannot share one
      // name.
      if (!linked.contains(path)) s.nodes.push_back(node);
    }
    for (const auto& [path, target] : links_) {
      s.nodes.push_back({Scenario::Node::kLink, path, target, 0777});
    }
  }

  Choices& c_;
  // Goes up with each Unique call, so two copies of one jar name differ in their bytes.
  int count_ = 0;
  bool open_to_all_ = false;  // /s/shared is writable by every account
  std::set<std::string> dirs_;
  std::map<std::string, Scenario::Node> files_;
  // Nothing weeds out duplicates here, so a path is to be pushed once.
  std::vector<std::pair<std::string, std::string>> links_;
};

}  // namespace

Choices::Choices(uint64_t seed) {
  // std::function needs a copyable target, and sharing the generator means that copies of a
  // Choices continue one stream instead of repeating it.
  auto gen = std::make_shared<std::mt19937_64>(seed);
  next_ = [gen] { return (*gen)(); };
}

Choices::Choices(const uint8_t* data, size_t size) {
  // One byte is used per draw, and the bytes are not copied, so `data` must outlive this object.
  // After the end each draw is 0, which makes Percent true for any p above 0 and Pick take the
  // first element.
  auto pos = std::make_shared<size_t>(0);
  next_ = [data, size, pos]() -> uint64_t { return *pos < size ? data[(*pos)++] : 0; };
}

// An n of 0 or 1 gives 0 without a draw, which also avoids a modulo by zero. A draw of 137 with n
// = 100 gives 37, so Percent(40) is true and Percent(37) false.
size_t Choices::Below(size_t n) { return n <= 1 ? 0 : next_() % n; }

Scenario GenerateScenario(Choices& choices) { return Builder(choices).Build(); }

std::string Scenario::Describe() const {
  std::string out = fmt::format("cwd {}, -package_dir {}{}\n", working_dir, package_dir,
                                auto_create_dir ? ", -auto_create_dir" : "");
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::kDir:
        out += fmt::format("  dir  {}\n", n.path);
        break;
      case Node::kLink:
        out += fmt::format("  link {} -> {}\n", n.path, n.content);
        break;
      case Node::kFile:
        // An archive is shown by its size, as its bytes are binary. Other content is printed
        // escaped, which makes CRLF and a missing final newline visible.
        out += n.path.ends_with(".zip")
                   ? fmt::format("  zip  {} ({} bytes)\n", n.path, n.content.size())
                   : fmt::format("  file {} {:o} {:?}\n", n.path, n.mode, n.content);
        break;
    }
  }
  for (const ConfigFile& e : entries) {
    out += fmt::format("  entry {}: user.dir {}, lib {}, mirzel_enable {}, jars [", e.ServiceName,
                       e.ConfigDir, e.LibraryDir, e.MirzelEnable);
    for (const JarDir& j : e.JarLibraryDir) out += " " + j.Dir;
    out += " ], config_file [";
    for (const ConnectUrlFile& f : e.ConnectUrlFiles) out += " " + f.File;
    out += fmt::format(" ], compare {:?}, uuid {:?}\n", e.CompareServiceUrl, e.UuidServiceUrl);
  }
  return out;
}

void Scenario::Materialize(common::test::MemoryFileSystem& fs) const {
  for (const Node& n : nodes) {
    int err = 0;
    if (n.kind == Node::kDir) {
      // Made, then given its bits whatever the mask.
      int fd = -1;
      // Each step runs only if those before it succeeded, and an opened descriptor is closed
      // either way. A failed close counts as EIO only when there is no earlier error to report.
      err = fs.Mkdir(n.path, n.mode);
      if (err == 0) err = fs.Open(n.path, O_RDONLY | O_DIRECTORY, 0, &fd);
      if (err == 0) err = fs.Fchmod(fd, n.mode);
      if (fd >= 0 && fs.Close(fd) != 0 && err == 0) err = EIO;
    } else if (n.kind == Node::kLink) {
      err = fs.Symlink(n.content, n.path);
    } else {
      int fd = -1;
      // O_EXCL turns a path listed twice into an error instead of a silent overwrite.
      err = fs.Open(n.path, O_WRONLY | O_CREAT | O_EXCL, n.mode, &fd);
      size_t wrote = 0;
      if (err == 0) err = fs.Write(fd, n.content.data(), n.content.size(), &wrote);
      if (err == 0) err = fs.Fchmod(fd, n.mode);
      if (fd >= 0 && fs.Close(fd) != 0 && err == 0) err = EIO;
    }
    if (err != 0) throw std::runtime_error(fmt::format("making {}: errno {}", n.path, err));
  }
  // The working directory is itself one of the nodes, so this has to follow the loop.
  if (fs.Chdir(working_dir) != 0) throw std::runtime_error("chdir " + working_dir);
}

}  // namespace ostrel::test
