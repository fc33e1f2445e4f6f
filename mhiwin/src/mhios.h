// The bus driver's operating-system layer: thin wrappers over kernel and framework services through
// which the engine waits, locks, allocates, starts threads, sleeps, runs timers, takes and drops S0-idle
// references and plugs its child. Fixed conventions: every wait reports MHI_STATUS 0 (success), 6
// (time-out) or 1 (error); every time is in milliseconds (0xFFFFFFFF waits without limit); every pool
// block carries the tag "JMHI"; every spin lock remembers the IRQL it raised from.
//
// IRQL: waits with a time-out other than 0 and delays at or below APC_LEVEL; shared-area allocation and
// thread creation at PASSIVE_LEVEL; the spin-lock pair, events, pool, timer stop (no wait) and the idle
// calls (no wait for D0) up to DISPATCH_LEVEL.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "mhi_client.h"

// "JMHI": the tag's bytes in memory read J, M, H, I.
#define MHI_POOL_TAG ((ULONG)'J' | ((ULONG)'M' << 8) | ((ULONG)'H' << 16) | ((ULONG)'I' << 24))

#define MHI_STATUS_TIMEOUT ((MHI_STATUS)6)
#define MHI_WAIT_INFINITE 0xFFFFFFFFu

typedef struct _MHI_OS_SPIN_LOCK {
    KSPIN_LOCK Lock;
    KIRQL OldIrql;  // written by the acquire once the lock is held; valid only while it is held
} MHI_OS_SPIN_LOCK, *PMHI_OS_SPIN_LOCK;

typedef struct _MHI_OS_THREAD {
    HANDLE Handle;
    PKTHREAD Object;
} MHI_OS_THREAD, *PMHI_OS_THREAD;

// The shared area's allocation record, five u64 fields in this order.
typedef struct _MHI_SHARED_AREA_DESCRIPTOR {
    ULONG64 AlignedVirtual;
    ULONG64 Virtual;
    ULONG64 AlignedPhysical;
    ULONG64 Physical;
    ULONG64 Size;
} MHI_SHARED_AREA_DESCRIPTOR, *PMHI_SHARED_AREA_DESCRIPTOR;

static_assert(sizeof(MHI_SHARED_AREA_DESCRIPTOR) == 40, "shared-area descriptor: five u64 fields");

typedef struct _MHI_DEVICE MHI_DEVICE, *PMHI_DEVICE;
typedef struct _MHI_CONTROLLER MHI_CONTROLLER, *PMHI_CONTROLLER;

// Waits.
MHI_STATUS MhiOsWait(PVOID Object, ULONG Milliseconds);
MHI_STATUS MhiOsWaitSilent(PVOID Object, ULONG Milliseconds);
NTSTATUS MhiOsDelay(BOOLEAN KernelWait, BOOLEAN Alertable, ULONG Milliseconds);

// Memory.
VOID MhiOsAllocateSharedArea(PMHI_DEVICE Device, ULONG64 AlignmentMask);
VOID MhiOsFreeSharedArea(PMHI_SHARED_AREA_DESCRIPTOR Descriptor);
PVOID MhiOsAllocatePool(ULONG64 Size);
VOID MhiOsFreePool(PVOID Pointer);
PVOID MhiOsCopyMemory(PVOID Destination, const VOID* Source, ULONG64 Count);
PVOID MhiOsFillMemory(PVOID Destination, int Value, ULONG64 Count);
VOID MhiOsMemoryBarrier();

// Threads.
typedef VOID MHI_OS_THREAD_START(PVOID Context);
ULONG MhiOsCreateThread(MHI_OS_THREAD_START* StartRoutine, PVOID Context, PMHI_OS_THREAD Thread);
VOID MhiOsExitThread();

// Timers (framework timers, one-shot).
ULONG MhiOsCreateTimer(WDFOBJECT Parent, PFN_WDF_TIMER Callback, WDFTIMER* Timer);
BOOLEAN MhiOsStartTimer(WDFTIMER Timer, ULONG64 Milliseconds);
BOOLEAN MhiOsStopTimer(WDFTIMER Timer, BOOLEAN Wait);

// Synchronisation objects.
KIRQL MhiOsAcquireSpinLock(PMHI_OS_SPIN_LOCK Lock);
VOID MhiOsReleaseSpinLock(PMHI_OS_SPIN_LOCK Lock);
VOID MhiOsInitSpinLock(PKSPIN_LOCK Lock);
VOID MhiOsInitEvent(PKEVENT Event);
VOID MhiOsSetEvent(PKEVENT Event);
VOID MhiOsClearEvent(PKEVENT Event);
VOID MhiOsInitMutex(PKMUTEX Mutex);
VOID MhiOsReleaseMutex(PKMUTEX Mutex);

// Time.
VOID MhiOsGetSystemTime(ULONG64* Time);
ULONG64 MhiOsQueryPerformanceCounter(ULONG64* Frequency);

// S0 idle references; the caller holds the controller's idle lock.
VOID MhiOsStopIdle(WDFDEVICE Device, BOOLEAN WaitForD0, PMHI_CONTROLLER Controller);
VOID MhiOsResumeIdle(WDFDEVICE Device, PMHI_CONTROLLER Controller);

// Children (bit 0 names child 0; bit 1, a second child this system never creates, is ignored).
ULONG MhiPlugChildren(PMHI_CONTROLLER Controller, ULONG Mask);
ULONG MhiUnplugChildren(PMHI_CONTROLLER Controller, ULONG Mask);
ULONG MhiOsIndicateWakeToChildren(PMHI_CONTROLLER Controller);

// Requests and version.
NTSTATUS MhiOsRetrieveBuffers(WDFREQUEST Request, size_t OutputMinimum, size_t InputMinimum,
                              size_t OutputLength, size_t InputLength, PVOID* Output, PVOID* Input);
NTSTATUS MhiOsGetVersion(PMHI_OS_VERSION Version);

// Atomic access to words that several threads share without a lock (run states, MHI state, masks).
inline ULONG MhiOsReadUlong(const volatile ULONG* Value) {
    return ReadULongAcquire(Value);
}
inline VOID MhiOsWriteUlong(volatile ULONG* Value, ULONG NewValue) {
    WriteULongRelease(Value, NewValue);
}
inline LONG MhiOsReadLong(const volatile LONG* Value) {
    return ReadAcquire(Value);
}
inline VOID MhiOsWriteLong(volatile LONG* Value, LONG NewValue) {
    WriteRelease(Value, NewValue);
}
inline ULONG64 MhiOsReadUlong64(const volatile ULONG64* Value) {
    return ReadULong64Acquire(Value);
}
inline VOID MhiOsWriteUlong64(volatile ULONG64* Value, ULONG64 NewValue) {
    WriteULong64Release(Value, NewValue);
}
inline UCHAR MhiOsReadUchar(const volatile UCHAR* Value) {
    return ReadUCharAcquire(Value);
}
inline VOID MhiOsWriteUchar(volatile UCHAR* Value, UCHAR NewValue) {
    WriteUCharRelease(Value, NewValue);
}
inline VOID MhiOsOrUlong64(volatile ULONG64* Value, ULONG64 Bits) {
    (void)InterlockedOr64((LONG64 volatile*)Value, (LONG64)Bits);
}
inline VOID MhiOsAndUlong64(volatile ULONG64* Value, ULONG64 Bits) {
    (void)InterlockedAnd64((LONG64 volatile*)Value, (LONG64)Bits);
}
inline VOID MhiOsIncrement64(volatile ULONG64* Value) {
    (void)InterlockedIncrementNoFence64((LONG64 volatile*)Value);
}
// Sets *Value to NewValue if it holds Expected; returns the value it held.
inline ULONG MhiOsCompareExchangeUlong(volatile ULONG* Value, ULONG NewValue, ULONG Expected) {
    return (ULONG)InterlockedCompareExchange((LONG volatile*)Value, (LONG)NewValue, (LONG)Expected);
}

// Reads of memory that the module writes by DMA: the compiler must read it anew every time.
inline ULONG64 MhiOsReadShared64(const VOID* Address) {
    ULONG64 value;
    KeMemoryBarrierWithoutFence();
    __builtin_memcpy(&value, Address, sizeof(value));
    KeMemoryBarrierWithoutFence();
    return value;
}
// A 32-bit word of a context (CHSTATE in a channel's Config) is read whole: a driver thread may be
// rewriting it under the channel's lock while another, without that lock, traces or checks it.
inline ULONG MhiOsReadShared32(const VOID* Address) {
    return ReadULongNoFence((const volatile ULONG*)Address);
}
inline VOID MhiOsWriteShared32(VOID* Address, ULONG Value) {
    WriteULongNoFence((volatile ULONG*)Address, Value);
}
