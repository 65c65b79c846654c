// SPDX-License-Identifier: Apache-2.0
// The library's export: the C boundary, where every failure ends.
#include <cstring>
#include <exception>
#include <string_view>

#include "fennic.h"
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
    return fennic::multiplex::TransformRequest(fennic::multiplex::TransformClient(), text, gbk)
        .Release();
  } catch (const std::exception& e) {
    fennic::LogCaughtFailure(e.what());
  } catch (...) {
    fennic::LogCaughtFailure("TransformMultiSQL failed");
  }
  return fennic::multiplex::MallocBuffer().Release();
}
