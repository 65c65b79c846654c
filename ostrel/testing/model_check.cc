// SPDX-License-Identifier: Apache-2.0
#include "ostrel/testing/model_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/testing/faulty_file_system.h"
#include "common/testing/memory_file_system.h"
#include "ostrel/check/contents.h"
#include "ostrel/install/install.h"
#include "ostrel/options.h"
#include "ostrel/testing/plain_install.h"
#include "ostrel/util/console.h"

namespace ostrel::test {

namespace {

// Everything below `root` in `fs`: kind and mode, a file's bytes, a link's
// target; one line each, sorted.
std::string State(common::test::MemoryFileSystem& fs, const std::string& root) {
  std::vector<std::string> lines;
  const std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    std::vector<common::util::DirEntry> names;
    if (fs.ListDir(dir, &names) != 0) return;
    for (const common::util::DirEntry& e : names) {
      const std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
      struct stat st {};
      if (fs.Lstat(path, &st) != 0) continue;
      std::string line = fmt::format("{} {:o}", path, st.st_mode);
      if (S_ISLNK(st.st_mode)) {
        std::string target;
        fs.ReadLink(path, &target);
        line += " -> " + target;
      } else if (S_ISREG(st.st_mode)) {
        int fd = -1;
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        if (fs.Open(path, O_RDONLY, 0, &fd) == 0) {
          fs.ReadAt(fd, bytes.data(), bytes.size(), 0, &got);
          fs.Close(fd);
        }
        bytes.resize(got);
        line += fmt::format(" {:?}", path.ends_with(".zip") ? "(archive)" : bytes);
      }
      lines.push_back(std::move(line));
      if (S_ISDIR(st.st_mode)) walk(path);
    }
  };
  walk(root);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The console records written while it lives, time prefixes removed.
class Transcript {
 public:
  Transcript() : fd_(memfd_create("console", MFD_CLOEXEC)), old_(util::SetOutputFd(fd_)) {}
  ~Transcript() {
    util::SetOutputFd(old_);
    close(fd_);
  }
  std::string Text() const {
    std::string raw(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    raw.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(fd_, raw.data(), raw.size(), 0))));
    // Each record starts "YYYY/MM/DD HH:MM:SS "; a record's later lines do not.
    std::string out;
    for (size_t pos = 0; pos < raw.size();) {
      size_t end = raw.find('\n', pos);
      end = end == std::string::npos ? raw.size() : end + 1;
      std::string_view line(raw.data() + pos, end - pos);
      if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':' &&
          line[16] == ':' && line[19] == ' ') {
        line.remove_prefix(20);
      }
      out += line;
      pos = end;
    }
    return out;
  }

 private:
  int fd_;
  int old_;
};

// The lines of `a` and `b` that differ, marked.
std::string Diff(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& s) {
    std::vector<std::string> v;
    for (size_t pos = 0; pos < s.size();) {
      size_t end = s.find('\n', pos);
      if (end == std::string::npos) end = s.size();
      v.push_back(s.substr(pos, end - pos));
      pos = end + 1;
    }
    return v;
  };
  std::vector<std::string> x = split(a), y = split(b);
  std::string out;
  for (const std::string& l : x) {
    if (std::find(y.begin(), y.end(), l) == y.end()) out += "  - " + l + "\n";
  }
  for (const std::string& l : y) {
    if (std::find(x.begin(), x.end(), l) == x.end()) out += "  + " + l + "\n";
  }
  return out;
}

struct Run {
  Status status;
  std::string console;
};

Run InstallIn(common::test::MemoryFileSystem& fs, const std::function<Status()>& install) {
  common::test::ScopedFileSystem use(&fs);
  Transcript console;
  Status st = install();
  return {std::move(st), console.Text()};
}

std::string Message(const Status& st) { return st ? "(success)" : st.error().message(); }

}  // namespace

ModelCheck CheckAgainstPlain(const Scenario& s) {
  const Options saved = options();
  Options o;
  o.package_dir = s.package_dir;
  o.auto_create_dir = s.auto_create_dir;
  SetOptions(o);
  ModelCheck out;
  common::test::MemoryFileSystem plain, real;
  s.Materialize(plain);
  s.Materialize(real);
  out.valid = true;
  {
    common::test::ScopedFileSystem use(&real);
    Transcript quiet;
    for (size_t k = 0; k < s.entries.size(); ++k) {
      if (!check::validateConfigFileContent(s.entries[k], k).empty()) out.valid = false;
    }
  }
  if (!out.valid) {
    SetOptions(saved);
    return out;
  }
  out.completed = true;
  for (const ConfigFile& entry : s.entries) {
    const std::string before = State(real, s.working_dir);
    const Run p =
        InstallIn(plain, [&] { return PlainInstall(s.comparison, s.multiplex, s.mirzel, entry); });
    const Run r = InstallIn(
        real, [&] { return install::install(s.comparison, s.multiplex, s.mirzel, entry); });
    const std::string want = p.status ? State(plain, s.working_dir) : before;
    const std::string got = State(real, s.working_dir);
    std::string why;
    if (Message(p.status) != Message(r.status)) {
      why += fmt::format("outcome: plain {:?}, tool {:?}\n", Message(p.status), Message(r.status));
    }
    if (p.status && p.console != r.console) {
      why += "console:\n" + Diff(p.console, r.console);
    }
    if (want != got) why += "files (- plain, + tool):\n" + Diff(want, got);
    if (real.open_files() != 0) why += fmt::format("{} files left open\n", real.open_files());
    if (!why.empty()) {
      out.mismatch = fmt::format("entry {}: {}", entry.ServiceName, why);
      break;
    }
    if (!p.status) {
      out.completed = false;
      break;
    }
  }
  SetOptions(saved);
  return out;
}

}  // namespace ostrel::test
