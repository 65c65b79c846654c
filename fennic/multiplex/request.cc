// SPDX-License-Identifier: Apache-2.0
#include "fennic/multiplex/request.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "common/log/log.h"
#include "common/util/file.h"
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

}  // namespace

HttpClient& TransformClient() {
  static HttpClient& client = *[] {
    const GlobalStaticParameter& record = privateGlobalStaticParameter();
    HttpSettings settings;
    // Plain concatenation: no slash added or removed, nothing escaped.
    settings.url = record.MirzelMultiServerUrl + "/multiplex/transformSql";
    settings.proxy = ProxyFromEnvironment(settings.url);
    if (!record.MirzelMultiServerTimeout.empty()) {
      if (auto limit = TimeLimitFromText(record.MirzelMultiServerTimeout)) {
        settings.time_limit = *limit;
      } else if (common::log::IsWarnEnabled()) {
        common::log::Warn(fmt::format(
            "multi.server.timeout \"{}\" is not a number of seconds: calls have no time limit",
            record.MirzelMultiServerTimeout));
      }
    }
    if (!record.MirzelMultiServerMaxAnswerBytes.empty()) {
      if (auto cap = AnswerCapFromText(record.MirzelMultiServerMaxAnswerBytes)) {
        settings.max_answer_bytes = *cap;
      } else if (common::log::IsErrorEnabled()) {
        common::log::Error(fmt::format(
            "multi.server.max.answer.bytes \"{}\" is not a whole number of bytes above 0: "
            "answers are capped at {} bytes (the default)",
            record.MirzelMultiServerMaxAnswerBytes, kDefaultMaxAnswerBytes));
      }
    }
    // A pool rather than a handle per host thread: it keeps at most two idle
    // connections however many threads the host has, closes idle ones, and
    // leaves nothing behind in host threads. The price is a new connection
    // for each thread beyond two after a lull (bench/fennic-bench shows it
    // against a pool that keeps 64).
    return new HttpClient(std::move(settings));
  }();
  return client;
}

Result<MallocBuffer> RequestHttpTransformSql(HttpClient& client, std::string_view request) {
  long status = 0;
  auto response = client.Post(request, &status);
  if (response) {
    // The answer is returned whatever it is; the log says when the host gets
    // an error page or nothing at all.
    if ((status < 200 || status > 299 || response->empty()) && common::log::IsWarnEnabled()) {
      common::log::Warn(fmt::format("Unexpected answer: Post \"{}\": status {}, {} bytes",
                                    client.log_url(), status, response->size()));
    }
    return std::move(*response);
  }
  const HttpFailure& f = response.error();
  if (common::log::IsErrorEnabled()) {
    switch (f.kind) {
      case HttpFailure::Kind::kRequest:
        common::log::Error(fmt::format("Request failed: {}", f.message));
        break;
      case HttpFailure::Kind::kReadBody:
        common::log::Error(fmt::format("Read body failed: {}", f.message));
        break;
      case HttpFailure::Kind::kTooLarge:
        common::log::Error(fmt::format(
            "Answer refused: {} (multi.server.max.answer.bytes): the call returns the empty answer",
            f.message));
        break;
    }
  }
  return Fail(f.message);
}

Result<MallocBuffer> RequestHttpTransformSql(std::string_view request) {
  return RequestHttpTransformSql(TransformClient(), request);
}

MallocBuffer TransformRequest(HttpClient& client, std::string_view request, bool gbk) {
  std::string converted;
  if (gbk) {
    Conversion c = GBKToUTF8(request);
    if (c.error) WriteStdoutLine("Error converting GBK to UTF-8:", c.error->message());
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
    if (error) WriteStdoutLine("Error converting UTF-8 to GBK:", error->message());
  }
  return response;
}

}  // namespace fennic::multiplex
