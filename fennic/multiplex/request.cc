// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/request.h"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/log/log.h"
#include "common/util/file.h"
#include "fennic/multiplex/failure.h"
#include "fennic/multiplex/gbk.h"
#include "fennic/multiplex/parameter.h"

namespace fennic::multiplex {
namespace {

// One write for the whole line, unbuffered, so lines of concurrent calls do
// not interleave.
void WriteStdoutLine(std::string_view prefix, std::string_view message) {
  std::string line;
  line.reserve(prefix.size() + message.size() + 2);
  line.append(prefix).append(" ").append(message).push_back('\n');
  (void)common::util::WriteFully(STDOUT_FILENO, line);
}

void ConversionFailed(std::string_view prefix, std::string_view message) {
  WriteStdoutLine(prefix, message);
  RecordFailure(FailureKind::kConversion, std::string(prefix).append(" ").append(message));
}

}  // namespace

namespace {

// A setting given as a whole number from `min` to `max`: its value, or
// nothing with an error record that names the key, the value, what it should
// be and what is taken instead.
std::optional<uint64_t> WholeSetting(std::string_view key, const std::string& text, uint64_t min,
                                     uint64_t max, std::string_view should_be,
                                     std::string_view instead) {
  if (text.empty()) return std::nullopt;
  const std::optional<uint64_t> n = WholeNumberFromText(text);
  if (n && *n >= min && *n <= max) return n;
  if (common::log::IsErrorEnabled()) {
    common::log::Error(fmt::format("{} \"{}\" is not {}: {}", key, text, should_be, instead));
  }
  return std::nullopt;
}

}  // namespace

HttpClient& TransformClient() {
  static HttpClient& client = *[] {
    const GlobalStaticParameter& record = privateGlobalStaticParameter();
    HttpSettings settings;
    // Plain concatenation: no slash added or removed, nothing escaped.
    settings.url = record.MirzelMultiServerUrl + "/multiplex/transformSql";
    settings.proxy = ProxyFromEnvironment(settings.url);
    // Beyond this the count of milliseconds would overflow.
    constexpr uint64_t kMaxSeconds = 9'000'000'000'000'000;
    if (auto seconds =
            WholeSetting("multi.server.timeout", record.MirzelMultiServerTimeout, 0, kMaxSeconds,
                         "a whole number of seconds", "calls have no time limit")) {
      settings.time_limit = std::chrono::seconds(*seconds);
    }
    if (auto cap = WholeSetting(
            "multi.server.max.answer.bytes", record.MirzelMultiServerMaxAnswerBytes, 1,
            std::numeric_limits<size_t>::max() - 1, "a whole number of bytes above 0",
            fmt::format("answers are capped at {} bytes (the default)", kDefaultMaxAnswerBytes))) {
      settings.max_answer_bytes = *cap;
    }
    if (auto idle = WholeSetting(
            "multi.server.idle.connections", record.MirzelMultiServerIdleConnections, 0,
            kMaxIdleConnections,
            fmt::format("a whole number of connections up to {}", kMaxIdleConnections),
            fmt::format("{} idle connections are kept (the default)", kDefaultIdleConnections))) {
      settings.idle_cap = *idle;
    }
    // A pool rather than a handle per host thread: it keeps at most
    // idle_cap idle connections however many threads the host has, closes
    // idle ones, and leaves nothing behind in host threads.
    return new HttpClient(std::move(settings));
  }();
  return client;
}

Result<MallocBuffer> RequestHttpTransformSql(HttpClient& client, std::string_view request) {
  long status = 0;
  auto response = client.Post(request, &status);
  if (response) {
    // The answer is returned whatever it is; the log says when the host gets
    // an error page or nothing at all, and so does the thread's last failure.
    const bool bad_status = status < 200 || status > 299;
    if (bad_status || response->empty()) {
      const std::string text = fmt::format("Unexpected answer: Post \"{}\": status {}, {} bytes",
                                           client.log_url(), status, response->size());
      RecordFailure(bad_status ? FailureKind::kHttpStatus : FailureKind::kEmptyAnswer, text);
      if (common::log::IsWarnEnabled()) common::log::Warn(text);
    }
    return std::move(*response);
  }
  const HttpFailure& f = response.error();
  std::string text;
  FailureKind kind = FailureKind::kConnection;
  switch (f.kind) {
    case HttpFailure::Kind::kRequest:
      text = fmt::format("Request failed: {}", f.message);
      break;
    case HttpFailure::Kind::kReadBody:
      text = fmt::format("Read body failed: {}", f.message);
      kind = FailureKind::kReadBody;
      break;
    case HttpFailure::Kind::kTooLarge:
      text = fmt::format(
          "Answer refused: {} (multi.server.max.answer.bytes): the call returns the empty answer",
          f.message);
      kind = FailureKind::kTooLarge;
      break;
  }
  if (f.timed_out) kind = FailureKind::kTimeLimit;
  RecordFailure(kind, text);
  if (common::log::IsErrorEnabled()) common::log::Error(text);
  return Fail(f.message);
}

Result<MallocBuffer> RequestHttpTransformSql(std::string_view request) {
  return RequestHttpTransformSql(TransformClient(), request);
}

MallocBuffer TransformRequest(HttpClient& client, std::string_view request, bool gbk) {
  ClearFailure();
  std::string converted;
  if (gbk) {
    Conversion c = GBKToUTF8(request);
    if (c.error) ConversionFailed("Error converting GBK to UTF-8:", c.error->message());
    converted = std::move(c.text);
    request = converted;
  }
  if (common::log::IsDebugEnabled()) common::log::Debug(fmt::format("接收的请求:{}", request));
  MallocBuffer response = RequestHttpTransformSql(client, request).value_or(MallocBuffer());
  if (common::log::IsDebugEnabled()) {
    common::log::Debug(std::string("返回的应答:").append(response.view()));
  }
  if (gbk) {
    std::optional<Error> error = UTF8ToGBKInPlace(response);
    if (error) ConversionFailed("Error converting UTF-8 to GBK:", error->message());
  }
  return response;
}

}  // namespace fennic::multiplex
