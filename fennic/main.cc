// SPDX-License-Identifier: Apache-2.0
// The library's export: the C boundary, where every failure ends.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "fennic.h"
#include "fennic/multiplex/parameter.h"
#include "fennic/multiplex/request.h"
#include "fennic/startup.h"

namespace {

char* ToCString(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

extern "C" FENNIC_EXPORT char* TransformMultiSQL(char* request) {
  try {
    fennic::WaitUntilInitialised();
    const std::string_view text =
        request == nullptr ? std::string_view() : std::string_view(request);
    const bool gbk = fennic::multiplex::Charset.load(std::memory_order_relaxed) == 1;
    return ToCString(
        fennic::multiplex::TransformRequest(fennic::multiplex::TransformClient(), text, gbk));
  } catch (const std::exception& e) {
    fennic::LogCaughtFailure(e.what());
  } catch (...) {
    fennic::LogCaughtFailure("TransformMultiSQL failed");
  }
  return ToCString("");
}
