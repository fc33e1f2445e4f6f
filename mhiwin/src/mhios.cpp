// The bus driver's operating-system layer: waits, delays, shared-area allocation, threads, timers,
// locks, pool, idle references, child plug and unplug, request buffers and the OS version. Holds no
// state of its own. IRQL per wrapper as declared in mhios.h.
#include "mhi.h"

static MHI_STATUS MhiOsWaitInternal(PVOID Object, ULONG Milliseconds, BOOLEAN Trace) {
    LARGE_INTEGER timeout;
    PLARGE_INTEGER timeoutPointer = NULL;
    NTSTATUS status;

    if (Object == NULL) {
        if (Trace) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "MhiOsWait: no object");
        }
        return MHI_STATUS_ERROR;
    }
    if (Milliseconds != MHI_WAIT_INFINITE) {
        timeout.QuadPart = -((LONGLONG)Milliseconds * 10000);
        timeoutPointer = &timeout;
    }
    status = KeWaitForSingleObject(Object, Executive, KernelMode, FALSE, timeoutPointer);
    if (status == STATUS_SUCCESS) {
        return MHI_STATUS_SUCCESS;
    }
    if (status == STATUS_TIMEOUT) {
        if (Trace) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "MhiOsWait: %u ms passed", Milliseconds);
        }
        return MHI_STATUS_TIMEOUT;
    }
    if (Trace) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "MhiOsWait: wait ended with 0x%08X", (ULONG)status);
    }
    return MHI_STATUS_ERROR;
}

MHI_STATUS MhiOsWait(PVOID Object, ULONG Milliseconds) {
    return MhiOsWaitInternal(Object, Milliseconds, TRUE);
}

MHI_STATUS MhiOsWaitSilent(PVOID Object, ULONG Milliseconds) {
    return MhiOsWaitInternal(Object, Milliseconds, FALSE);
}

// Sleeps by the same relative 100 ns conversion as the waits. There is no infinite case here:
// 0xFFFFFFFF is a finite delay of about 49.7 days. An alertable delay can end early, which shows
// in the returned status.
NTSTATUS MhiOsDelay(BOOLEAN KernelWait, BOOLEAN Alertable, ULONG Milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -((LONGLONG)Milliseconds * 10000);
    return KeDelayExecutionThread(KernelWait ? KernelMode : UserMode, Alertable, &interval);
}

VOID MhiOsAllocateSharedArea(PMHI_DEVICE Device, ULONG64 AlignmentMask) {
    PMHI_SHARED_AREA_DESCRIPTOR area = &Device->Controller.SharedArea;
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    PHYSICAL_ADDRESS physical;
    PVOID virtualAddress;

    RtlZeroMemory(area, sizeof(*area));
    area->Size = MHI_SHARED_AREA_SIZE;
    lowest.QuadPart = (LONGLONG)Device->DataWindowBase;
    highest.QuadPart = (LONGLONG)(Device->DataWindowBase + Device->DataWindowSize);
    boundary.QuadPart = 0;
    virtualAddress = MmAllocateContiguousMemorySpecifyCache((SIZE_T)(area->Size + AlignmentMask), lowest,
                                                            highest, boundary, MmNonCached);
    if (virtualAddress == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                    "shared area: no contiguous memory in [0x%llx, 0x%llx]",
                    (unsigned long long)lowest.QuadPart, (unsigned long long)highest.QuadPart);
        return;
    }
    area->Virtual = (ULONG64)virtualAddress;
    physical = MmGetPhysicalAddress(virtualAddress);
    area->Physical = (ULONG64)physical.QuadPart;
    if (area->Physical != 0) {
        area->AlignedPhysical = (area->Physical + AlignmentMask) & ~AlignmentMask;
        area->AlignedVirtual = (area->Virtual + AlignmentMask) & ~AlignmentMask;
    }
}

// Frees by the address the allocator returned, not by the aligned one, which may lie inside the
// block. Clearing the addresses makes a second call harmless and a call after a failed allocation
// a no-op; Size keeps its value.
VOID MhiOsFreeSharedArea(PMHI_SHARED_AREA_DESCRIPTOR Descriptor) {
    if (Descriptor->Virtual != 0) {
        MmFreeContiguousMemory((PVOID)Descriptor->Virtual);
    }
    Descriptor->AlignedVirtual = 0;
    Descriptor->Virtual = 0;
    Descriptor->AlignedPhysical = 0;
    Descriptor->Physical = 0;
}

typedef struct _MHI_OS_THREAD_START_BLOCK {
    MHI_OS_THREAD_START* Routine;
    PVOID Context;
} MHI_OS_THREAD_START_BLOCK;

ULONG MhiOsCreateThread(MHI_OS_THREAD_START* StartRoutine, PVOID Context, PMHI_OS_THREAD Thread) {
    NTSTATUS status;
    HANDLE handle = NULL;
    PVOID object = NULL;

    status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, (PKSTART_ROUTINE)StartRoutine,
                                  Context);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "system thread not created: 0x%08X", (ULONG)status);
        return 1;
    }
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "thread object not referenced: 0x%08X",
                    (ULONG)status);
        Thread->Handle = handle;
        Thread->Object = NULL;
        return 0;
    }
    Thread->Handle = handle;
    Thread->Object = (PKTHREAD)object;
    KeSetPriorityThread((PKTHREAD)object, HIGH_PRIORITY);
    return 0;
}

// Ends the calling thread, so it must be called on the system thread itself; code after a
// successful call does not run.
VOID MhiOsExitThread() {
    PsTerminateSystemThread(STATUS_SUCCESS);
}

ULONG MhiOsCreateTimer(WDFOBJECT Parent, PFN_WDF_TIMER Callback, WDFTIMER* Timer) {
    WDF_TIMER_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;

    WDF_TIMER_CONFIG_INIT(&config, Callback);
    config.Period = 0;
    config.AutomaticSerialization = TRUE;
    config.TolerableDelay = 0;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Parent;
    status = WdfTimerCreate(&config, &attributes, Timer);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "timer not created: 0x%08X", (ULONG)status);
        *Timer = NULL;
        return 1;
    }
    return 0;
}

// Negative again for a relative due time: 250 ms becomes -2500000. TRUE means that the timer was
// already queued; its due time is then replaced, not added to.
BOOLEAN MhiOsStartTimer(WDFTIMER Timer, ULONG64 Milliseconds) {
    return WdfTimerStart(Timer, -((LONGLONG)Milliseconds * 10000));
}

// TRUE means that the timer was still queued and has been taken out. With Wait FALSE a callback
// already under way may still be running on return; Wait TRUE waits for it and therefore needs
// PASSIVE_LEVEL.
BOOLEAN MhiOsStopTimer(WDFTIMER Timer, BOOLEAN Wait) {
    return WdfTimerStop(Timer, Wait);
}

// The old IRQL goes into a local first and reaches the shared field only once the lock is held.
// Written earlier, a contender spinning at DISPATCH_LEVEL would overwrite the value that the
// present holder needs for its release.
KIRQL MhiOsAcquireSpinLock(PMHI_OS_SPIN_LOCK Lock) {
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&Lock->Lock);
    Lock->OldIrql = oldIrql;
    return oldIrql;
}

VOID MhiOsReleaseSpinLock(PMHI_OS_SPIN_LOCK Lock) {
    // OldIrql is read as an argument while the lock is still held, before another processor can
    // acquire it and store its own value.
    KeReleaseSpinLock(&Lock->Lock, Lock->OldIrql);
}

// Takes the bare KSPIN_LOCK, so the OldIrql of a MHI_OS_SPIN_LOCK is not set here; the first
// acquire fills it. Must not be called on a lock that is in use.
VOID MhiOsInitSpinLock(PKSPIN_LOCK Lock) {
    KeInitializeSpinLock(Lock);
}

// An auto-reset event, not signalled at first: one set releases one waiter, and sets made before
// anybody waits collapse into a single wake-up. Waiters must therefore look for all outstanding
// work, not one item per wake-up.
VOID MhiOsInitEvent(PKEVENT Event) {
    KeInitializeEvent(Event, SynchronizationEvent, FALSE);
}

VOID MhiOsSetEvent(PKEVENT Event) {
    (void)KeSetEvent(Event, 0, FALSE);
}

VOID MhiOsClearEvent(PKEVENT Event) {
    KeClearEvent(Event);
}

// The mutex starts free. It is taken with MhiOsWait, may be taken again by the thread that owns
// it, and needs as many releases as it had waits.
VOID MhiOsInitMutex(PKMUTEX Mutex) {
    KeInitializeMutex(Mutex, 0);
}

// Must run on the thread that owns the mutex; the kernel raises an exception for another thread.
VOID MhiOsReleaseMutex(PKMUTEX Mutex) {
    (void)KeReleaseMutex(Mutex, FALSE);
}

// Returns non-executable, non-paged memory, usable at DISPATCH_LEVEL. The contents are not zeroed,
// and NULL is returned when the pool is exhausted, so callers must check and initialise.
PVOID MhiOsAllocatePool(ULONG64 Size) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return ExAllocatePoolWithTag(NonPagedPoolNx, (SIZE_T)Size, MHI_POOL_TAG);
#pragma GCC diagnostic pop
}

// For blocks from MhiOsAllocatePool: the tag given here has to match the one used at allocation.
VOID MhiOsFreePool(PVOID Pointer) {
    ExFreePoolWithTag(Pointer, MHI_POOL_TAG);
}

// Source and destination must not overlap; RtlCopyMemory gives no guarantee for that case.
PVOID MhiOsCopyMemory(PVOID Destination, const VOID* Source, ULONG64 Count) {
    RtlCopyMemory(Destination, Source, (SIZE_T)Count);
    return Destination;
}

// Has memset's argument order, while RtlFillMemory takes the count before the value. Value is cut
// to its low byte: 0x1FF fills with 0xFF.
PVOID MhiOsFillMemory(PVOID Destination, int Value, ULONG64 Count) {
    RtlFillMemory(Destination, (SIZE_T)Count, (UCHAR)Value);
    return Destination;
}

VOID MhiOsMemoryBarrier() {
    KeMemoryBarrier();
}

// Gives 100 ns units since the start of 1601 in UTC. The clock can be set and advances in ticks,
// so use MhiOsQueryPerformanceCounter to measure intervals.
VOID MhiOsGetSystemTime(ULONG64* Time) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    *Time = (ULONG64)now.QuadPart;
}

// Returns raw counter ticks; divide a difference by Frequency, in ticks per second, to get time.
// Frequency may be NULL if the caller needs just the counter.
ULONG64 MhiOsQueryPerformanceCounter(ULONG64* Frequency) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(Frequency != NULL ? &frequency : NULL);
    if (Frequency != NULL) {
        *Frequency = (ULONG64)frequency.QuadPart;
    }
    return (ULONG64)counter.QuadPart;
}

// Takes a power reference that stops S0 idle until MhiOsResumeIdle drops it, so the two must be
// paired. With WaitForD0 FALSE the call can return before the device is back in D0. Controller
// must be valid, since its statistics are counted here.
VOID MhiOsStopIdle(WDFDEVICE Device, BOOLEAN WaitForD0, PMHI_CONTROLLER Controller) {
    if (Device == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "stop idle: the device is gone");
        return;
    }
    (void)WdfDeviceStopIdleWithTag(Device, WaitForD0, NULL);
    MhiCount(&Controller->Statistics.StopIdleCalls);
}

VOID MhiOsResumeIdle(WDFDEVICE Device, PMHI_CONTROLLER Controller) {
    if (Device == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "resume idle: the device is gone");
        return;
    }
    WdfDeviceResumeIdleWithTag(Device, NULL);
    MhiCount(&Controller->Statistics.ResumeIdleCalls);
}

ULONG MhiPlugChildren(PMHI_CONTROLLER Controller, ULONG Mask) {
    ULONG result = 0;
    if ((Mask & 1) != 0) {
        // DeviceLock keeps the FDO from going away while its child list is worked.
        (void)MhiOsWait(&Controller->DeviceLock, MHI_WAIT_INFINITE);
        NTSTATUS status =
            Controller->WdfDevice != NULL ? BusPlugChild(Controller->WdfDevice, 0) : STATUS_NO_SUCH_DEVICE;
        MhiOsReleaseMutex(&Controller->DeviceLock);
        if (NT_SUCCESS(status)) {
            MhiOsWriteUchar(&Controller->StatusSlots[0].ChildPresent, 1);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "child 0 not plugged: 0x%08X", (ULONG)status);
            result = 1;
        }
    }
    return result;
}

ULONG MhiUnplugChildren(PMHI_CONTROLLER Controller, ULONG Mask) {
    ULONG result = 0;
    if ((Mask & 1) != 0) {
        (void)MhiOsWait(&Controller->DeviceLock, MHI_WAIT_INFINITE);
        NTSTATUS status =
            Controller->WdfDevice != NULL ? BusUnplugChild(Controller->WdfDevice, 0) : STATUS_NO_SUCH_DEVICE;
        MhiOsReleaseMutex(&Controller->DeviceLock);
        if (NT_SUCCESS(status)) {
            MhiOsWriteUchar(&Controller->StatusSlots[0].ChildPresent, 0);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "child 0 not unplugged: 0x%08X", (ULONG)status);
            result = 1;
        }
    }
    return result;
}

ULONG MhiOsIndicateWakeToChildren(PMHI_CONTROLLER Controller) {
    WDFDEVICE device = Controller->WdfDevice;
    WDFDEVICE child = NULL;
    NTSTATUS last = STATUS_SUCCESS;

    if (device == NULL) {
        return 0;
    }
    WdfFdoLockStaticChildListForIteration(device);
    while ((child = WdfFdoRetrieveNextStaticChild(
                device, child, WdfRetrievePresentChildren | WdfRetrieveAddedChildren)) != NULL) {
        last = WdfDeviceIndicateWakeStatus(child, STATUS_SUCCESS);
        if (last == STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "wake indicated to child %p", (PVOID)child);
        } else if (last == STATUS_INVALID_PARAMETER) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "wake to child %p: invalid parameter",
                        (PVOID)child);
        } else if (last == STATUS_INVALID_DEVICE_REQUEST) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "wake to child %p: no wait-wake pending",
                        (PVOID)child);
        } else if (last == STATUS_INVALID_DEVICE_STATE) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "wake to child %p: invalid device state",
                        (PVOID)child);
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "wake to child %p: 0x%08X", (PVOID)child,
                        (ULONG)last);
        }
    }
    WdfFdoUnlockStaticChildListFromIteration(device);
    return NT_SUCCESS(last) ? 0 : 1;
}

// Checks the lengths exactly, not just as minimums: with a minimum and a length of 16, a 24-byte
// buffer is retrieved and then refused. A length of 0 skips that direction and leaves its pointer
// untouched, so callers must initialise it. Use the pointers only on success, since Output may
// already be set when the input check fails. For buffered requests both point to the same memory,
// so read the input before writing output.
NTSTATUS MhiOsRetrieveBuffers(WDFREQUEST Request, size_t OutputMinimum, size_t InputMinimum,
                              size_t OutputLength, size_t InputLength, PVOID* Output, PVOID* Input) {
    NTSTATUS status;
    size_t length = 0;

    if (OutputLength != 0) {
        status = WdfRequestRetrieveOutputBuffer(Request, OutputMinimum, Output, &length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (length != OutputLength) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (InputLength != 0) {
        status = WdfRequestRetrieveInputBuffer(Request, InputMinimum, Input, &length);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (length != InputLength) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS MhiOsGetVersion(PMHI_OS_VERSION Version) {
    RTL_OSVERSIONINFOW info;
    NTSTATUS status;

    if (Version == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(&info, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);
    status = RtlGetVersion(&info);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "RtlGetVersion failed: 0x%08X", (ULONG)status);
        return status;
    }
    Version->MajorVersion = info.dwMajorVersion;
    Version->MinorVersion = info.dwMinorVersion;
    Version->BuildNumber = info.dwBuildNumber;
    Version->PlatformId = info.dwPlatformId;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "OS version %u.%u build %u platform %u",
                info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber, info.dwPlatformId);
    return STATUS_SUCCESS;
}
