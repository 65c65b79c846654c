// SPDX-License-Identifier: Apache-2.0
// The library's load-time initialisation: started on a thread of its own when
// the library is loaded, awaited by the first calls of the export.
#ifndef FENNIC_STARTUP_H_
#define FENNIC_STARTUP_H_

namespace fennic {

// Returns once the initialisation has finished: at once after that, the first
// callers block until then. If the initialisation thread could not be
// started, the first caller initialises instead.
void WaitUntilInitialised();

// Logs a failure caught at the library's edge, behind the error gate. Never
// throws.
void LogCaughtFailure(const char* what) noexcept;

}  // namespace fennic

#endif  // FENNIC_STARTUP_H_
