// SPDX-License-Identifier: Apache-2.0
#include "ostrel/state/record.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <time.h>

#include <algorithm>

#include "common/util/file.h"
#include "common/util/path.h"
#include "common/util/sha256.h"
#include "ostrel/state/state_dir.h"

namespace ostrel::state {

namespace {

namespace cu = common::util;

constexpr std::string_view kSubdir = "installed";
constexpr std::string_view kSuffix = ".json";
// A record lists the files of one microservice: far below this.
constexpr size_t kMaxRecordBytes = 64 << 20;

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void Key(Writer& w, std::string_view key) {
  w.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

// The length is passed explicitly, so text containing a NUL byte is written whole; Fields::Text
// reads it back by length too.
void Text(Writer& w, std::string_view key, const std::string& value) {
  Key(w, key);
  w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

// ReadRecord refuses a record that lacks one of these members but ignores members it does not
// know. Removing or renaming one here therefore calls for the same change there and a new
// kRecordFormatVersion.
std::string Serialize(const InstalledRecord& r) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  Key(w, "format_version");
  w.Int(kRecordFormatVersion);
  Text(w, "service", r.service);
  Text(w, "user_dir", r.user_dir);
  Text(w, "user_dir_abs", r.user_dir_abs);
  Text(w, "release", r.release);
  Text(w, "package_dir", r.package_dir);
  Text(w, "time", r.time);
  Key(w, "files");
  w.StartArray();
  for (const InstalledFile& f : r.files) {
    w.StartObject();
    Text(w, "path", f.path);
    Key(w, "size");
    w.Uint64(f.size);
    Key(w, "crc32");
    w.Uint(f.crc32);
    Key(w, "mode");
    w.Uint(f.mode);
    Key(w, "uid");
    w.Uint(f.uid);
    Key(w, "gid");
    w.Uint(f.gid);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

// The members a record must have, each of the kind asked.
class Fields {
 public:
  // Both references are kept, not copied, so the JSON value and the string must outlive this
  // object. ReadRecord passes one `problem` to the reader of the top object and to those of its
  // files, which gathers their errors in one place.
  Fields(const rapidjson::Value& object, std::string& problem) : o_(object), problem_(problem) {}

  // A missing or mistyped member yields an empty value and a note in `problem_` instead of an
  // error, so the caller can read field after field and check once at the end. Until that check
  // the values mean nothing.
  std::string Text(const char* key) {
    const rapidjson::Value* v = Member(key);
    if (v == nullptr || !v->IsString()) return Wrong(key), std::string();
    return std::string(v->GetString(), v->GetStringLength());
  }
  uint64_t Number(const char* key) {
    const rapidjson::Value* v = Member(key);
    // Negative numbers and fractions are not Uint64 and count as wrong fields.
    if (v == nullptr || !v->IsUint64()) return Wrong(key), 0;
    return v->GetUint64();
  }
  const rapidjson::Value* Array(const char* key) {
    const rapidjson::Value* v = Member(key);
    if (v == nullptr || !v->IsArray()) return Wrong(key), nullptr;
    return v;
  }

 private:
  const rapidjson::Value* Member(const char* key) const {
    auto it = o_.FindMember(key);
    return it == o_.MemberEnd() ? nullptr : &it->value;
  }
  void Wrong(const char* key) {
    // Keeps the first problem only; for a record holding just format_version and service the
    // message names user_dir, though later fields are missing as well.
    if (problem_.empty()) problem_ = fmt::format("缺少或错误的字段 {}", key);
  }

  const rapidjson::Value& o_;
  std::string& problem_;
};

}  // namespace

Result<InstalledFile> Observe(const std::string& path) {
  auto file = cu::OpenRegular(path);
  if (!file) return PassUp(file);
  // Taken from the open descriptor, so mode and owner belong to the very file whose content is
  // read below, even if the path is replaced meanwhile.
  auto st = file->Stat();
  if (!st) return PassUp(st);
  if (!S_ISREG(st->st_mode)) return Fail(fmt::format("{} 不是普通文件", path));
  cu::ContentDigest digest;
  std::string buf(64 << 10, '\0');
  uint64_t size = 0;
  for (;;) {
    auto got = file->Read(buf.data(), buf.size());
    if (!got) return PassUp(got);
    if (*got == 0) break;
    digest.Update(std::string_view(buf.data(), *got));
    // The size is the number of bytes read, not st_size, so it matches the CRC-32 even when the
    // file grows or shrinks after Stat.
    size += *got;
  }
  // The mask 07777 keeps the setuid, setgid and sticky bits along with the nine permission bits,
  // and drops the file type.
  return InstalledFile{
      path, size, digest.crc32(), static_cast<mode_t>(st->st_mode & 07777), st->st_uid, st->st_gid};
}

std::string IsoTime(time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0: 1798761600 gives 127 and 0, hence
  // 2027-01-01T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> RecordPath(const std::string& userDir, bool make) {
  auto key = ServiceKey(userDir);
  if (!key) return PassUp(key);
  // With `make`, StateSubdir creates and checks the directory and its result already ends in
  // "installed", so the join below adds no middle part. Without it nothing is created or checked,
  // and the record may not exist.
  auto dir = make ? StateSubdir(std::string(kSubdir)) : StateDirPath();
  if (!dir) return PassUp(dir);
  return cu::JoinPath({*dir, make ? "" : kSubdir, *key + std::string(kSuffix)});
}

Status WriteRecord(const InstalledRecord& record, bool syncDir) {
  auto path = RecordPath(record.user_dir_abs, /*make=*/true);
  if (!path) return PassUp(path);
  // The temporary goes into the record's own directory, because a rename cannot cross file
  // systems.
  auto file = CreateStateFile(cu::DirName(*path));
  if (!file) return PassUp(file);
  if (auto st = file->Write(Serialize(record)); !st) return st;
  return PublishStateFile(*file, *path, syncDir);
}

Result<InstalledRecord> ReadRecord(const std::string& path) {
  auto text = cu::ReadRegularFile(path, kMaxRecordBytes);
  if (!text) return PassUp(text);
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(text->data(), text->size());
  if (doc.HasParseError()) {
    return Fail(fmt::format("安装记录 {} 无法解析: {} (at offset {})", path,
                            rapidjson::GetParseError_En(doc.GetParseError()),
                            doc.GetErrorOffset()));
  }
  if (!doc.IsObject()) return Fail(fmt::format("安装记录 {} 不是一个 JSON 对象", path));
  std::string problem;
  Fields top(doc, problem);
  // A missing version reads as 0 but has set `problem`, so it is reported as a missing field at
  // the end and not as version 0. Another version is refused here, before fields that its layout
  // may not have.
  if (const uint64_t v = top.Number("format_version");
      problem.empty() && v != kRecordFormatVersion) {
    return Fail(fmt::format("安装记录 {} 的格式版本 {} 不受支持", path, v));
  }
  InstalledRecord r;
  r.service = top.Text("service");
  r.user_dir = top.Text("user_dir");
  r.user_dir_abs = top.Text("user_dir_abs");
  r.release = top.Text("release");
  r.package_dir = top.Text("package_dir");
  r.time = top.Text("time");
  // Null means that Array has already noted the problem, so no separate error is needed.
  if (const rapidjson::Value* files = top.Array("files"); files != nullptr) {
    for (const rapidjson::Value& v : files->GetArray()) {
      if (!v.IsObject()) {
        problem = "files 的元素不是对象";
        break;
      }
      Fields f(v, problem);
      InstalledFile file;
      file.path = f.Text("path");
      file.size = f.Number("size");
      file.crc32 = static_cast<uint32_t>(f.Number("crc32"));
      file.mode = static_cast<mode_t>(f.Number("mode"));
      file.uid = static_cast<uid_t>(f.Number("uid"));
      file.gid = static_cast<gid_t>(f.Number("gid"));
      r.files.push_back(std::move(file));
    }
  }
  // The one check for all the fields above; a record with any wrong field is refused whole, never
  // returned in part.
  if (!problem.empty()) return Fail(fmt::format("安装记录 {} 有误: {}", path, problem));
  return r;
}

Result<std::vector<std::string>> RecordPaths() {
  auto root = StateDirPath();
  if (!root) return PassUp(root);
  const std::string dir = cu::JoinPath({*root, kSubdir});
  auto names = cu::ListDir(dir);
  if (!names) {
    // No directory yet means that nothing has been recorded, which is an empty list and not an
    // error.
    if (cu::IsNotExist(names.error())) return std::vector<std::string>{};
    return PassUp(names);
  }
  std::vector<std::string> paths;
  for (const cu::DirEntry& e : *names) {
    // Skips the temporaries of CreateStateFile, whose names start with a dot, and other files that
    // are not records.
    if (e.name.starts_with('.') || !e.name.ends_with(kSuffix)) continue;
    paths.push_back(cu::JoinPath({dir, e.name}));
  }
  // Makes the order independent of the directory listing. The names are digests, so it does not
  // follow the services' own paths.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace ostrel::state
