// SPDX-License-Identifier: Apache-2.0
#include "ostrel/ctl/plan_report.h"

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <string_view>

#include "ostrel/util/console.h"

namespace ostrel::ctl {

namespace {

using install::FileChange;

// Turns a Report into either of two forms, text for a terminal or one JSON document, in a single
// pass over its services in their given order. Both forms end with figures from Count, so their
// summaries agree. The text form groups directories, removals and writes and folds unchanged files
// into a number, while the JSON form lists each file in plan order with its action. Nothing is
// kept between calls.
std::string_view ActionName(FileChange::Action a) {
  switch (a) {
    case FileChange::Action::kCreate:
      return "create";
    case FileChange::Action::kReplace:
      return "replace";
    case FileChange::Action::kRemove:
      return "remove";
    case FileChange::Action::kUnchanged:
      return "unchanged";
  }
  // Reached only with a value outside the four enumerators. With no default case, a compiler's
  // switch warning can still point out an enumerator added later.
  return "";
}

bool Changes(const FileChange& f) { return f.action != FileChange::Action::kUnchanged; }

std::string Plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// The length goes along because a string_view need not end in a NUL; a NUL inside the text is kept
// too.
void String(rapidjson::PrettyWriter<rapidjson::StringBuffer>& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

}  // namespace

Totals Count(const Report& report) {
  Totals t;
  for (const install::ServicePlan& s : report.services) {
    size_t n = 0;
    // The bool adds 0 or 1, so of three files with one unchanged n becomes 2.
    for (const FileChange& f : s.files) n += Changes(f);
    t.files += n;
    // A service that only gets directories counts as well, so a report can have 0 files and 1
    // service.
    t.services += n > 0 || !s.made_dirs.empty();
  }
  return t;
}

std::string RenderText(const Report& report) {
  std::string out;
  for (const install::ServicePlan& s : report.services) {
    out += fmt::format("{} ({}):\n", util::Escape(s.service), util::Escape(s.user_dir));
    size_t unchanged = 0;
    for (const std::string& d : s.made_dirs) out += fmt::format("  mkdir    {}\n", util::Escape(d));
    // Removals get a loop of their own so that they are listed ahead of the writes, wherever they
    // stand in the plan.
    for (const FileChange& f : s.files) {
      if (f.action == FileChange::Action::kRemove) {
        out += fmt::format("  remove   {}\n", util::Escape(f.path));
      }
    }
    for (const FileChange& f : s.files) {
      if (f.action == FileChange::Action::kRemove) continue;
      if (!Changes(f)) {
        ++unchanged;
        continue;
      }
      // IsRewrite is asked before the action, so a rewritten file is shown as "rewrite" whether it
      // is created or replaced.
      const std::string_view verb = install::IsRewrite(f)                     ? "rewrite"
                                    : f.action == FileChange::Action::kCreate ? "create"
                                                                              : "replace";
      const std::string from =
          install::IsRewrite(f) ? "" : fmt::format("from {}, ", util::Escape(f.source));
      // The verb is padded to 8 columns to line up with the mkdir and remove lines, and the second
      // line is indented to the path's column. The mode is octal here: 420 prints as 0644.
      out += fmt::format("  {:<8} {}\n           {}{} bytes, mode {:04o}, owner {}:{}, sha256 {}\n",
                         verb, util::Escape(f.path), from, f.size, f.mode, f.uid, f.gid, f.sha256);
    }
    if (unchanged > 0) out += fmt::format("  {} unchanged\n", Plural(unchanged, "file", "files"));
    for (const install::PropertiesDiff& d : s.diffs) {
      // Each line escaped, so that the text stays one line per line.
      size_t pos = 0;
      while (pos < d.unified.size()) {
        size_t end = d.unified.find('\n', pos);
        // A last line without a newline runs to the end of the text. For "a\nb" the ends are 1 and
        // 3, and pos goes 0, 2, 4, which stops the loop; a final newline adds no blank line.
        if (end == std::string::npos) end = d.unified.size();
        out += "    " + util::Escape(std::string_view(d.unified).substr(pos, end - pos)) + "\n";
        pos = end + 1;
      }
    }
  }
  for (const std::string& w : report.warnings) out += "warning: " + w + "\n";
  const Totals t = Count(report);
  // Both must be zero, since a plan that only makes directories has no changed files but still
  // changes something.
  if (t.files == 0 && t.services == 0) {
    out += "nothing would change\n";
  } else {
    out += fmt::format("{} in {} would change\n", Plural(t.files, "file", "files"),
                       Plural(t.services, "microservice", "microservices"));
  }
  return out;
}

std::string RenderJson(const Report& report) {
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  w.Key("format_version");
  w.Int(kPlanFormatVersion);
  w.Key("services");
  w.StartArray();
  for (const install::ServicePlan& s : report.services) {
    w.StartObject();
    w.Key("service");
    String(w, s.service);
    w.Key("user_dir");
    String(w, s.user_dir);
    w.Key("made_dirs");
    w.StartArray();
    for (const std::string& d : s.made_dirs) String(w, d);
    w.EndArray();
    w.Key("files");
    w.StartArray();
    for (const FileChange& f : s.files) {
      w.StartObject();
      w.Key("action");
      String(w, ActionName(f.action));
      w.Key("path");
      String(w, f.path);
      w.Key("source");
      String(w, f.source);
      w.Key("size");
      w.Uint64(f.size);
      w.Key("sha256");
      String(w, f.sha256);
      w.Key("mode");
      // Written as a plain decimal number, so permission bits 0644 appear as 420, unlike in the
      // text form.
      w.Uint(f.mode);
      w.Key("uid");
      w.Uint(f.uid);
      w.Key("gid");
      w.Uint(f.gid);
      w.EndObject();
    }
    w.EndArray();
    w.Key("diffs");
    w.StartArray();
    for (const install::PropertiesDiff& d : s.diffs) {
      w.StartObject();
      w.Key("path");
      String(w, d.path);
      w.Key("unified");
      String(w, d.unified);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("warnings");
  w.StartArray();
  for (const std::string& warning : report.warnings) String(w, warning);
  w.EndArray();
  const Totals t = Count(report);
  w.Key("summary");
  w.StartObject();
  w.Key("files");
  w.Uint64(t.files);
  w.Key("services");
  w.Uint64(t.services);
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace ostrel::ctl
