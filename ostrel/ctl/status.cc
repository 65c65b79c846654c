// SPDX-License-Identifier: Apache-2.0
// ostrelctl status: what the record says is installed in each microservice,
// and the swaps that were cut and wait for recovery.
#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "common/util/file.h"
#include "common/util/path.h"
#include "ostrel/ctl/commands.h"
#include "ostrel/ctl/output.h"
#include "ostrel/state/record.h"
#include "ostrel/state/state_dir.h"
#include "ostrel/util/console.h"

namespace ostrel::ctl {

namespace {

namespace cu = common::util;

// Gathers what the state directory holds into a map keyed by service key, where an installation
// record and an open journal of the same service meet in one Known. Ordered then turns the map
// into a sorted list, and either Json or the two-argument Text renders it. A record that can't be
// read, or a journal directory that can't be listed, makes the exit status 1 but doesn't keep the
// rest from being shown.
constexpr int kStatusFormatVersion = 1;
const std::string kName = "ostrelctl status";

// One microservice the state directory knows: by its record, its open
// journal, or both.
struct Known {
  // Empty while the entry is in the map; Ordered fills it from the map key.
  std::string key;
  // Unset when only a journal was found for the key.
  std::optional<state::InstalledRecord> record;
  std::string journal;  // the open journal's path, or empty
};

// In the order of service names and directories; journals without a record
// last, by key.
std::vector<Known> Ordered(std::map<std::string, Known> known) {
  std::vector<Known> list;
  for (auto& [key, k] : known) {
    k.key = key;
    list.push_back(std::move(k));
  }
  // The leading 0 or 1 puts entries with a record before those without. The key comes last and
  // settles ties, so the order is the same on every run: services "b" and "a" and a lone journal
  // come out as a, b, journal.
  const auto rank = [](const Known& k) {
    return k.record ? std::tuple(0, k.record->service, k.record->user_dir_abs, k.key)
                    : std::tuple(1, std::string(), std::string(), k.key);
  };
  std::sort(list.begin(), list.end(),
            [&](const Known& a, const Known& b) { return rank(a) < rank(b); });
  return list;
}

// The name without its suffix, when it has it.
std::optional<std::string> Stem(const std::string& name, std::string_view suffix) {
  // A name with a leading dot is passed over even if it has the suffix.
  if (name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
  return name.substr(0, name.size() - suffix.size());
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Text(Writer& w, const char* key, const std::string& value) {
  w.Key(key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

std::string Json(const std::string& stateDir, const std::vector<Known>& known) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("format_version");
  w.Int(kStatusFormatVersion);
  Text(w, "state_dir", stateDir);
  w.Key("services");
  w.StartArray();
  for (const Known& k : known) {
    w.StartObject();
    Text(w, "key", k.key);
    // Without a record these members are left out altogether, not written as null; a reader must
    // expect entries with only the key and the recovery members.
    if (k.record) {
      const state::InstalledRecord& r = *k.record;
      Text(w, "service", r.service);
      Text(w, "user_dir", r.user_dir);
      Text(w, "user_dir_abs", r.user_dir_abs);
      Text(w, "release", r.release);
      Text(w, "time", r.time);
      Text(w, "package_dir", r.package_dir);
      w.Key("files");
      w.Uint64(r.files.size());
    }
    // Both recovery members come from the same path, so "journal" is null exactly when
    // "pending_recovery" is false.
    w.Key("pending_recovery");
    w.Bool(!k.journal.empty());
    w.Key("journal");
    if (k.journal.empty()) {
      w.Null();
    } else {
      w.String(k.journal.data(), static_cast<rapidjson::SizeType>(k.journal.size()));
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

std::string Text(const std::string& stateDir, const std::vector<Known>& known) {
  // Only the text form has a sentence for this; the JSON form gives an empty "services" array.
  if (known.empty()) return fmt::format("没有安装记录(状态目录 {})\n", util::Escape(stateDir));
  std::string out;
  for (const Known& k : known) {
    if (k.record) {
      const state::InstalledRecord& r = *k.record;
      out += fmt::format(
          "服务 {} ({})\n"
          "  版本: {}\n"
          "  安装时间: {}\n"
          "  包目录: {}\n"
          "  文件: {} 个\n",
          util::Escape(r.service), util::Escape(r.user_dir_abs), util::Escape(r.release),
          util::Escape(r.time), util::Escape(r.package_dir), r.files.size());
    } else {
      out += fmt::format("服务目录未知(记录键 {})\n", util::Escape(k.key));
    }
    out += k.journal.empty() ? std::string("  待恢复: 无\n")
                             : fmt::format("  待恢复: 有，替换被中断，下次运行 ostrel 时恢复({})\n",
                                           util::Escape(k.journal));
  }
  return out;
}

}  // namespace

int RunStatus(const std::vector<std::string>& args) {
  bool json = false;
  util::FlagSet flags("ostrelctl status");
  flags.Bool("json", &json, false, "print a versioned JSON document instead of text");
  if (auto stop = ParseCommandLine(kName, flags, args)) return *stop;

  auto root = state::StateDirPath();
  // The comma operator prints the complaint first and then yields 1 as the return value.
  if (!root) return Complain(kName, root.error().message()), 1;
  int status = 0;
  std::map<std::string, Known> known;
  auto records = state::RecordPaths();
  if (!records) return Complain(kName, records.error().message()), 1;
  for (const std::string& path : *records) {
    auto record = state::ReadRecord(path);
    if (!record) {
      Complain(kName, record.error().message());
      status = 1;
      continue;
    }
    // The key computed here has to equal the stem of the journal's file name, or one service would
    // be listed twice, once by its record and once by its journal.
    auto key = state::ServiceKey(record->user_dir_abs);
    if (!key) return Complain(kName, key.error().message()), 1;
    known[*key].record = std::move(*record);
  }
  const std::string journals = cu::JoinPath({*root, "journal"});
  if (auto names = cu::ListDir(journals); names) {
    for (const cu::DirEntry& e : *names) {
      if (auto key = Stem(e.name, state::kJournalSuffix)) {
        // Indexing adds an entry when no record had this key, which is how a service known only by
        // its journal gets into the list.
        known[*key].journal = cu::JoinPath({journals, e.name});
      }
    }
  } else if (!cu::IsNotExist(names.error())) {
    Complain(kName, names.error().message());
    status = 1;
  }

  Output out;
  const std::vector<Known> list = Ordered(std::move(known));
  out.Write(json ? Json(*root, list) : Text(*root, list));
  return out.Finish(status);
}

}  // namespace ostrel::ctl
