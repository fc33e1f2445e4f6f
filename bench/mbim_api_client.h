// The MBIM benchmark's user-mode side, kept in a translation unit of its own (it speaks the Win32 and
// Mobile Broadband API headers, which do not share one with the kernel's): a client of the Mobile
// Broadband API that does what the service does for its functionality-level query (the vendor device
// service's command session, a query of its CFUN command, a wait on a Win32 event that the query's
// completion sets), and the Win32 event's own wake-up time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mbimbench {

// Attaches the modem whose MBIM stream is served at `socketPath` to this process's Mobile Broadband
// service, waits for its interface, and opens the vendor device service's command session. False
// with `reason` when any step fails.
bool OpenVendorService(const std::string& socketPath, std::string* reason);
// One CFUN query: QueryCommand, then the wait for its completion (the sink sets a Win32 event).
// `seconds` is the time from the call to the end of the wait; `level` the level the answer holds.
bool QueryCfun(double* seconds, uint32_t* level, std::string* reason);
// Closes the session and detaches the modem.
void CloseVendorService();

// Wake-ups of a thread waiting on a Win32 event (WaitForSingleObject with a time-out, as the service
// waits) by another thread's SetEvent: `count` samples, each the time from the SetEvent call to the
// end of the other thread's wait, the two threads taking turns.
std::vector<double> Win32EventWakeUps(size_t count);

}  // namespace mbimbench
