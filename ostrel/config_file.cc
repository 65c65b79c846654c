// SPDX-License-Identifier: Apache-2.0
#include "ostrel/config_file.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>

#include <functional>

#include "common/util/file.h"
#include "common/util/json_key.h"
#include "ostrel/util/json_kind.h"

namespace ostrel {

// Turns the text of the install configuration into ConfigFile entries. Comments are cut out first,
// rapidjson then parses what remains, and tables that pair a key with a decoder copy the values
// into the structs. A read from disk passes through ParseJsonConfigFile, DecodeConfigFile and
// ParseJsonText, after which DecodeEntry handles the array elements one at a time. The first error
// ends the work and is handed up, so a caller gets either the complete list or an error.
std::string removeComments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  bool escape = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // A comment needs a second character, so a slash at the very end of the text is copied as it
    // is: "x/" stays "x/".
    if (!in_string && c == '/' && i + 1 < s.size()) {
      if (s[i + 1] == '/') {
        // The cut ends at the line break and leaves it in place, so "a// x\r\nb" becomes "a\r\nb".
        // Without a line break the rest of the text is dropped.
        const size_t end = s.find_first_of("\r\n", i + 2);
        i = end == std::string_view::npos ? s.size() : end;
        continue;
      }
      if (s[i + 1] == '*') {
        const size_t end = s.find("*/", i + 2);
        i = end == std::string_view::npos ? s.size() : end + 2;
        continue;
      }
    }
    out.push_back(c);
    // The quote is tested against the escape state left by the character before it, so this line
    // must come before the update below. In b\\" the first backslash sets escape, the second
    // clears it, and the quote then closes the string.
    if (c == '"' && !escape) in_string = !in_string;
    escape = c == '\\' && !escape;
    ++i;
  }
  return out;
}

namespace {

using rapidjson::Value;

Error KindError(const Value& v, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                           util::JsonKindName(v), field, type));
}

Status DecodeText(const Value& v, std::string_view field, std::string* out) {
  // A null leaves the target untouched, so a null that follows an earlier value of the same key
  // does not erase that value.
  if (v.IsNull()) return {};
  if (!v.IsString()) return Fail(KindError(v, field, "string"));
  // The explicit length keeps text that contains an escaped NUL character, which a plain C string
  // copy would cut short.
  out->assign(v.GetString(), v.GetStringLength());
  return {};
}

Status DecodeBool(const Value& v, std::string_view field, bool* out) {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return Fail(KindError(v, field, "bool"));
  *out = v.GetBool();
  return {};
}

// Ties a JSON key to a function that stores its value. The functions used here capture a raw
// pointer to the struct being filled, so that struct must stay in place while its object is
// decoded.
struct Member {
  const char* key;
  std::function<Status(const Value&)> decode;
};

// Walks the object's members in document order, so that a later key (in any
// letter case) overrides an earlier one.
Status DecodeObject(const Value& obj, std::string_view record, const std::vector<Member>& members) {
  // A null in place of an object leaves the struct as it was, so a null element of a nested list
  // becomes a default-valued item.
  if (obj.IsNull()) return {};
  if (!obj.IsObject()) {
    return Fail(fmt::format("json: cannot unmarshal {} into value of type {}",
                            util::JsonKindName(obj), record));
  }
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    const std::string_view key(it->name.GetString(), it->name.GetStringLength());
    for (const Member& m : members) {
      if (common::util::JsonKeyMatches(key, m.key)) {
        if (auto st = m.decode(it->value); !st) return st;
        // A key goes to the first member it matches and no further. A key that matches none falls
        // out of the loop and is ignored, whatever its value.
        break;
      }
    }
  }
  return {};
}

// Decodes into a new vector and moves it into *out only after the last element succeeds, so a
// failure leaves *out unchanged. When a key is repeated, the later list replaces the earlier one
// rather than adding to it.
template <typename T>
Status DecodeList(const Value& v, std::string_view field, std::string_view type,
                  std::vector<T>* out, const std::function<Status(const Value&, T*)>& element) {
  if (v.IsNull()) {
    // Null empties a list, whereas a null text or bool keeps its earlier value.
    out->clear();
    return {};
  }
  if (!v.IsArray()) return Fail(KindError(v, field, type));
  // The vector gets its full size at once, so the element pointers stay valid during the loop.
  // Elements that are null keep their default: ["oracle", null] gives "oracle" and an empty
  // string.
  std::vector<T> items(v.Size());
  for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
    if (auto st = element(v[i], &items[i]); !st) return st;
  }
  *out = std::move(items);
  return {};
}

Status DecodeConnectUrlFile(const Value& v, ConnectUrlFile* f) {
  return DecodeObject(
      v, "ConnectUrlFile",
      {
          {"file", [f](const Value& x) { return DecodeText(x, "ConnectUrlFile.file", &f->File); }},
          {"url_key",
           [f](const Value& x) {
             return DecodeText(x, "ConnectUrlFile.url_key", &f->UrlConfigName);
           }},
          {"driver_key",
           [f](const Value& x) {
             return DecodeText(x, "ConnectUrlFile.driver_key", &f->DriverConfigName);
           }},
      });
}

// The keys of an entry and where each goes in `e`.
std::vector<Member> EntryMembers(ConfigFile* e) {
  return {
      {"user.dir",
       [e](const Value& x) { return DecodeText(x, "ConfigFile.user.dir", &e->ConfigDir); }},
      {"mirzel_lib_full_path",
       [e](const Value& x) {
         return DecodeText(x, "ConfigFile.mirzel_lib_full_path", &e->LibraryDir);
       }},
      {"config_file",
       [e](const Value& x) {
         return DecodeList<ConnectUrlFile>(x, "ConfigFile.config_file", "[]ConnectUrlFile",
                                           &e->ConnectUrlFiles, DecodeConnectUrlFile);
       }},
      {"mirzel_jar_dir",
       [e](const Value& x) {
         return DecodeList<JarDir>(
             x, "ConfigFile.mirzel_jar_dir", "[]JarDir", &e->JarLibraryDir,
             [](const Value& y, JarDir* d) -> Status {
               return DecodeObject(
                   y, "JarDir",
                   {{"dir", [d](const Value& z) { return DecodeText(z, "JarDir.dir", &d->Dir); }}});
             });
       }},
      {"source_dialect",
       [e](const Value& x) {
         return DecodeText(x, "ConfigFile.source_dialect", &e->SourceDialect);
       }},
      {"target_dialect",
       [e](const Value& x) {
         return DecodeText(x, "ConfigFile.target_dialect", &e->TargetDialect);
       }},
      {"multiplex",
       [e](const Value& x) { return DecodeBool(x, "ConfigFile.multiplex", &e->Multiplex); }},
      {"multiplex_target_dialects",
       [e](const Value& x) {
         return DecodeList<std::string>(
             x, "ConfigFile.multiplex_target_dialects", "[]string", &e->MultiplexTargetDialects,
             [](const Value& y, std::string* s) -> Status {
               return DecodeText(y, "ConfigFile.multiplex_target_dialects", s);
             });
       }},
      {"service_name",
       [e](const Value& x) { return DecodeText(x, "ConfigFile.service_name", &e->ServiceName); }},
      {"uuid_service_url",
       [e](const Value& x) {
         return DecodeText(x, "ConfigFile.uuid_service_url", &e->UuidServiceUrl);
       }},
      {"compare_service_url",
       [e](const Value& x) {
         return DecodeText(x, "ConfigFile.compare_service_url", &e->CompareServiceUrl);
       }},
      {"mirzel_enable",
       [e](const Value& x) { return DecodeBool(x, "ConfigFile.mirzel_enable", &e->MirzelEnable); }},
  };
}

Status DecodeEntry(const Value& v, ConfigFile* e) {
  return DecodeObject(v, "ConfigFile", EntryMembers(e));
}

}  // namespace

std::vector<std::string_view> EntryKeys() {
  ConfigFile scratch;
  std::vector<std::string_view> keys;
  for (const Member& m : EntryMembers(&scratch)) keys.emplace_back(m.key);
  return keys;
}

Result<std::string> ReadConfigFile(const std::string& path) {
  return common::util::ReadRegularFile(path, kConfigFileLimit);
}

Result<std::vector<ConfigFile>> ParseJsonConfigFile(const std::string& jsonFile) {
  auto content = ReadConfigFile(jsonFile);
  if (!content) return PassUp(content);
  return DecodeConfigFile(*content);
}

Status ParseJsonText(std::string_view content, rapidjson::Document* doc) {
  const std::string text = removeComments(content);
  // A plain memory stream: unlike the length-taking Parse(), it does not skip
  // a byte-order mark. Iterative: the call stack stays the same however deep
  // the arrays and objects nest.
  rapidjson::MemoryStream stream(text.data(), text.size());
  doc->ParseStream<rapidjson::kParseIterativeFlag>(stream);
  if (doc->HasParseError()) {
    return Fail(fmt::format("{} (at offset {})", rapidjson::GetParseError_En(doc->GetParseError()),
                            doc->GetErrorOffset()));
  }
  return {};
}

Result<std::vector<ConfigFile>> DecodeConfigFile(std::string_view content) {
  rapidjson::Document doc;
  if (auto st = ParseJsonText(content, &doc); !st) return PassUp(st);
  std::vector<ConfigFile> entries;
  // A document that is just null counts as a configuration without entries, unlike a null inside
  // the array, which is an error.
  if (doc.IsNull()) return entries;
  if (!doc.IsArray()) {
    return Fail(fmt::format("json: cannot unmarshal {} into value of type []ConfigFile",
                            util::JsonKindName(doc)));
  }
  // Sized once before decoding, since the decoders hold pointers into the elements and a later
  // reallocation would leave them dangling.
  entries.resize(doc.Size());
  for (rapidjson::SizeType i = 0; i < doc.Size(); ++i) {
    // An element that is null has no entry to read; reject it by position.
    if (doc[i].IsNull()) {
      return Fail(fmt::format("json: 第 {} 个配置为 null，不是一个配置对象", i + 1));
    }
    if (auto st = DecodeEntry(doc[i], &entries[i]); !st) return PassUp(st);
  }
  return entries;
}

}  // namespace ostrel
