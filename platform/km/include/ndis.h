// The one NDIS routine that the drivers call.
#pragma once

#include <ntddk.h>

extern "C" {

// Sleeps the calling thread for at least the given time on the platform clock. PASSIVE_LEVEL.
NTKERNELAPI VOID NdisMSleep(_In_ ULONG MicrosecondsToSleep);

}  // extern "C"
