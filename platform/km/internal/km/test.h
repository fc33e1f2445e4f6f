// Platform-internal test interface of the kernel: what tests read back (pool usage by tag, thread
// priorities) and what they change (injected pool failures, the reported OS version, the routines
// MmGetSystemRoutineAddress finds, alerts, trace settings). Not for driver code.
#pragma once

#include <ntddk.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace km::test {

// A pool tag from its four characters as they read in memory: Tag("JMHI").
constexpr ULONG Tag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<UCHAR>(text[0])) |
           static_cast<ULONG>(static_cast<UCHAR>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<UCHAR>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<UCHAR>(text[3])) << 24;
}

//
// Pool.
//
struct PoolUsage {
    size_t blocks = 0;
    size_t bytes = 0;
};
// What is still allocated under `tag` (all tags for 0).
NTKERNELAPI PoolUsage PoolInUse(ULONG tag);
// Sizes of the live blocks of `tag`, oldest first.
NTKERNELAPI std::vector<size_t> PoolBlocks(ULONG tag);

// Makes pool allocations fail: among the allocations under `tag` (any tag for 0) from now on, let
// `skip` succeed, then fail the next `count` (UINT64_MAX: all). Replaces an earlier setting.
NTKERNELAPI void FailPoolAllocations(ULONG tag, uint64_t skip, uint64_t count);
NTKERNELAPI void ClearPoolFailures();
// Allocations failed by injection since the last FailPoolAllocations.
NTKERNELAPI uint64_t PoolFailuresInjected();

//
// Version reported by RtlGetVersion (default 10.0.19045, platform 2).
//
NTKERNELAPI void SetOsVersion(ULONG major, ULONG minor, ULONG build,
                              ULONG platformId = VER_PLATFORM_WIN32_NT);
NTKERNELAPI void ResetOsVersion();

//
// MmGetSystemRoutineAddress: makes a listed routine absent (or present again).
//
NTKERNELAPI void SetSystemRoutinePresent(const char* name, bool present);

//
// Threads.
//
// The priority last set with KeSetPriorityThread (8 for a new system thread).
NTKERNELAPI KPRIORITY ThreadPriority(PKTHREAD thread);
// Alerts a thread: its current or next alertable wait ends with STATUS_ALERTED.
NTKERNELAPI void AlertThread(PKTHREAD thread);
// System threads created and not yet ended.
NTKERNELAPI size_t RunningSystemThreads();
// Makes PsCreateSystemThread fail: from now on let `skip` creations succeed, then fail the next
// `count` (UINT64_MAX: all) with STATUS_INSUFFICIENT_RESOURCES, no thread started and no handle given.
// Replaces an earlier setting.
NTKERNELAPI void FailSystemThreadCreations(uint64_t skip, uint64_t count);
NTKERNELAPI void ClearSystemThreadFailures();
// Creations failed by injection since the last FailSystemThreadCreations.
NTKERNELAPI uint64_t SystemThreadFailuresInjected();

//
// Trace providers: level (TRACE_LEVEL_*) and flag bits of a control GUID.
//
NTKERNELAPI void SetTraceProvider(const GUID& control, int level, ULONG flags);

}  // namespace km::test
