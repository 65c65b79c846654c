// SPDX-License-Identifier: Apache-2.0
// The library's export: the C boundary, where every failure ends.
#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
#include <type_traits>

#include "common/log/logger.h"
#include "fennic.h"
#include "fennic/multiplex/conf.h"
#include "fennic/multiplex/failure.h"
#include "fennic/multiplex/malloc_buffer.h"
#include "fennic/multiplex/parameter.h"
#include "fennic/multiplex/request.h"
#include "fennic/startup.h"

// The answer goes to the host in the buffer the response was read (or
// converted) into: no copy is made here.
extern "C" FENNIC_EXPORT char* TransformMultiSQL(char* request) {
  try {
    fennic::WaitUntilInitialised();
    const std::string_view text =
        request == nullptr ? std::string_view() : std::string_view(request);
    const bool gbk = fennic::multiplex::Charset.load(std::memory_order_relaxed) == 1;
    char* answer =
        fennic::multiplex::TransformRequest(fennic::multiplex::TransformClient(), text, gbk)
            .Release();
    if (answer == nullptr) {
      fennic::multiplex::RecordFailure(fennic::multiplex::FailureKind::kInternal,
                                       "out of memory for the answer");
    }
    return answer;
  } catch (const std::exception& e) {
    fennic::LogCaughtFailure(e.what());
    fennic::multiplex::RecordFailure(fennic::multiplex::FailureKind::kInternal, e.what());
  } catch (...) {
    fennic::LogCaughtFailure("TransformMultiSQL failed");
    fennic::multiplex::RecordFailure(fennic::multiplex::FailureKind::kInternal,
                                     "TransformMultiSQL failed");
  }
  return fennic::multiplex::MallocBuffer().Release();
}

static_assert(std::is_same_v<FennicLogCallback, common::log::RecordCallback>);
static_assert(FENNIC_LOG_DEBUG == common::log::kDebugLevel &&
              FENNIC_LOG_INFO == common::log::kInfoLevel &&
              FENNIC_LOG_WARN == common::log::kWarnLevel &&
              FENNIC_LOG_ERROR == common::log::kErrorLevel);
namespace {
using fennic::multiplex::FailureKind;
constexpr bool Same(int c, FailureKind k) { return c == static_cast<int>(k); }
static_assert(Same(FENNIC_FAILURE_NONE, FailureKind::kNone) &&
              Same(FENNIC_FAILURE_CONNECTION, FailureKind::kConnection) &&
              Same(FENNIC_FAILURE_TIME_LIMIT, FailureKind::kTimeLimit) &&
              Same(FENNIC_FAILURE_READ_BODY, FailureKind::kReadBody) &&
              Same(FENNIC_FAILURE_TOO_LARGE, FailureKind::kTooLarge) &&
              Same(FENNIC_FAILURE_HTTP_STATUS, FailureKind::kHttpStatus) &&
              Same(FENNIC_FAILURE_EMPTY, FailureKind::kEmptyAnswer) &&
              Same(FENNIC_FAILURE_CONVERSION, FailureKind::kConversion) &&
              Same(FENNIC_FAILURE_INTERNAL, FailureKind::kInternal));
}  // namespace

extern "C" FENNIC_EXPORT const char* FennicCharset(void) {
  try {
    fennic::WaitUntilInitialised();
  } catch (...) {
    // The settings are read as they are.
  }
  return fennic::multiplex::Charset.load(std::memory_order_relaxed) == 1 ? "GBK" : "UTF-8";
}

extern "C" FENNIC_EXPORT const char* FennicConfPath(void) {
  try {
    fennic::WaitUntilInitialised();
    // Written once by the initialisation, never again.
    return fennic::multiplex::confFile().c_str();
  } catch (...) {
    return "";
  }
}

extern "C" FENNIC_EXPORT int FennicLastFailure(char* message, size_t size) {
  const fennic::multiplex::FailureView last = fennic::multiplex::LastFailure();
  if (message != nullptr && size > 0) {
    const size_t n = std::min(size - 1, last.message.size());
    std::memcpy(message, last.message.data(), n);
    message[n] = '\0';
  }
  return static_cast<int>(last.kind);
}

extern "C" FENNIC_EXPORT void FennicSetLogCallback(FennicLogCallback callback, void* context) {
  try {
    fennic::WaitUntilInitialised();
    common::log::SetRecordCallback(callback, context);
  } catch (const std::exception& e) {
    fennic::LogCaughtFailure(e.what());
  } catch (...) {
    fennic::LogCaughtFailure("FennicSetLogCallback failed");
  }
}
