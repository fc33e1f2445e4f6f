// The MHI device table and controller bring-up: the device record with its controller, the shared
// area and its context elements, the register programming at READY and the module reset. Bring-up runs
// at PASSIVE_LEVEL from PrepareHardware under the device-table lock; programming runs on the state-event
// worker. The records live until the driver object is cleaned up.
#include "mhi.h"

// Devices[0] is the slot that bring-up fills. MhiCommandTimeoutTimer ignores its timer argument
// and finds its controller through this slot, so the slot must be NULL whenever no usable record
// stands behind it.
MHI_DEVICE_TABLE MhiDeviceTable;

// Has to run before the other table routines, since bring-up waits on this lock. DeviceCount goes
// up only when a bring-up has completed, so Devices[0] can already be set while the count is still
// 0.
ULONG MhiInitDeviceTable() {
    MhiDeviceTable.DeviceCount = 0;
    MhiOsInitMutex(&MhiDeviceTable.Lock);
    MhiDeviceTable.Devices[0] = NULL;
    MhiDeviceTable.Msi = NULL;
    MhiDeviceTable.Entries = NULL;
    return 0;
}

// The loop stops at DeviceCount, so a device whose bring-up is still under way is not found
// although its slot is filled. No lock is taken here: the caller has to keep the record from being
// freed while it uses the result.
PMHI_DEVICE MhiFindDevice(ULONG VendorId, ULONG DeviceId) {
    for (ULONG i = 0; i < MhiDeviceTable.DeviceCount && i < ARRAYSIZE(MhiDeviceTable.Devices); i++) {
        PMHI_DEVICE device = MhiDeviceTable.Devices[i];
        if (device != NULL && device->VendorId == VendorId && device->DeviceId == DeviceId) {
            return device;
        }
    }
    return NULL;
}

// Translates an address inside the shared area to the host's view of it. MhiOnCommandComplete
// passes addresses that the module reported, so a range that does not lie wholly inside the area
// gives NULL and callers must test for it.
PVOID MhiSharedPhysToVirt(PMHI_CONTROLLER Controller, ULONG64 Physical, ULONG64 Length) {
    ULONG64 base = Controller->SharedArea.AlignedPhysical;
    // The order of the tests keeps the unsigned subtractions from wrapping: Physical is at least
    // base and Length at most the area size before either difference is formed. With Length 16, an
    // offset of the area size minus 16 still passes and one byte more fails.
    if (base == 0 || Physical < base || Length > MHI_SHARED_AREA_SIZE ||
        Physical - base > MHI_SHARED_AREA_SIZE - Length) {
        return NULL;
    }
    return (PVOID)(Controller->SharedArea.AlignedVirtual + (Physical - base));
}

//
// Host-copy ring routines.
//
ULONG MhiRingFreeCount(const MHI_HOST_CONTEXT* Context) {
    ULONG writeIndex = MhiRingIndex(Context->RingBase, MhiHostWp(Context));
    ULONG readIndex = MhiRingIndex(Context->RingBase, MhiHostRp(Context));
    // One element is left unused, so that equal pointers mean an empty ring and never a full one.
    // Adding the ring size first keeps the unsigned sum from going below zero. On a ring of 8 with
    // read index 2 and write index 5, three are in use and (2 + 8 - 5 - 1) % 8 = 4 are free.
    return (readIndex + MHI_RING_ELEMENTS - writeIndex - 1) % MHI_RING_ELEMENTS;
}

// Takes the element at the write pointer and moves the host copy of that pointer past it. The
// caller fills the element afterwards and only then rings the doorbell, so it must hold the ring's
// lock throughout, as MhiSendCommand holds CommandLock. On NULL (ring full, or address outside the
// shared area) the pointer has not moved.
PMHI_RING_ELEMENT MhiRingNextElement(PMHI_CONTROLLER Controller, PMHI_HOST_CONTEXT Context, ULONG Size) {
    ULONG64 wp = MhiHostWp(Context);
    PMHI_RING_ELEMENT element;

    if (MhiRingOccupancy(Context->RingBase, wp, MhiHostRp(Context), Size) == MHI_RING_FULL) {
        return NULL;
    }
    element = (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(Controller, wp, sizeof(MHI_RING_ELEMENT));
    if (element == NULL) {
        return NULL;
    }
    // The slot may still hold an element from the previous lap of the ring. MhiSendCommand sets
    // nothing but Dword3 and relies on the other fields being zero.
    RtlZeroMemory(element, sizeof(*element));
    MhiHostSetWp(Context, MhiRingAdvance(Context->RingBase, wp));
    return element;
}

// Makes the ring empty by pointing both host pointers at its base; elements still queued are
// forgotten. RingBase must be set beforehand, and the shared context does not change until the
// caller writes it too.
VOID MhiRingResetPointers(PMHI_HOST_CONTEXT Context) {
    MhiHostSetRp(Context, Context->RingBase);
    MhiHostSetWp(Context, Context->RingBase);
}

// Writes the whole context, pointers included, to the copy that the module reads. There is no
// barrier here: MhiProgramMmio issues one before it gives the module the context addresses, and
// the command doorbell has its own.
VOID MhiCopyHostToShared(PMHI_RING_CONTEXT Shared, const MHI_HOST_CONTEXT* Host) {
    MhiOsWriteShared32(&Shared->Config, Host->Config);
    Shared->Type = Host->Type;
    Shared->Index = Host->Index;
    Shared->RingBase = Host->RingBase;
    Shared->RingLength = Host->RingLength;
    Shared->ReadPointer = MhiHostRp(Host);
    Shared->WritePointer = MhiHostWp(Host);
}

//
// Timers parented to the FDO: started and stopped under TimerLock, so that none is touched after the
// FDO has gone (MhiDetachDevice clears the handles under the same lock).
//
VOID MhiStartEngineTimer(PMHI_CONTROLLER Controller, WDFTIMER* Timer, ULONG64 Milliseconds,
                         const char* Name) {
    // The handle is passed by address so that it is read only once the lock is held; a handle
    // cleared by MhiDetachDevice is then seen as NULL. Callers must not hold TimerLock already,
    // which is why MhiArmCommandDeadline starts its timer directly.
    MhiOsAcquireSpinLock(&Controller->TimerLock);
    if (*Timer != NULL) {
        if (MhiOsStartTimer(*Timer, Milliseconds)) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "%s timer restarted (%llu ms)", Name,
                        (unsigned long long)Milliseconds);
        }
    }
    MhiOsReleaseSpinLock(&Controller->TimerLock);
}

// With a spin lock held there can be no waiting for a callback that is already running, so callers
// must be ready for the callback to run once more after this returns.
VOID MhiStopEngineTimer(PMHI_CONTROLLER Controller, WDFTIMER* Timer) {
    MhiOsAcquireSpinLock(&Controller->TimerLock);
    if (*Timer != NULL) {
        (void)MhiOsStopTimer(*Timer, FALSE);
    }
    MhiOsReleaseSpinLock(&Controller->TimerLock);
}

ULONG MhiAllocateSharedArea(PMHI_DEVICE Device) {
    MhiOsAllocateSharedArea(Device, 0xFFF);
    // Success is judged by the two aligned addresses: the engine needs the virtual one for its own
    // accesses and the physical one for the module, so either being zero counts as no memory.
    if (Device->Controller.SharedArea.AlignedVirtual == 0 ||
        Device->Controller.SharedArea.AlignedPhysical == 0) {
        MhiOsFreeSharedArea(&Device->Controller.SharedArea);
        return MHI_STATUS_NO_MEMORY;
    }
    // MhiInitRingContexts skips the invalid channels, so their shared contexts get their starting
    // value from this zeroing. MhiProgramMmio later reads and rewrites the Config of such
    // channels.
    RtlZeroMemory((PVOID)Device->Controller.SharedArea.AlignedVirtual, MHI_SHARED_AREA_SIZE);
    return MHI_STATUS_SUCCESS;
}

// Must run before the workers start, since they take these locks. The spin lock of an invalid
// channel is never set up, so check MhiChannelValid before taking a channel lock, as
// MhiSendCommand and MhiProgramMmio do.
VOID MhiInitLocks(PMHI_CONTROLLER Controller) {
    MhiOsInitMutex(&Controller->CommandLock);
    MhiOsInitMutex(&Controller->SignalLock);
    MhiOsInitMutex(&Controller->DeviceLock);
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        if (MhiChannelValid(c)) {
            MhiOsInitSpinLock(&Controller->ChannelLocks[c].Lock);
        }
    }
    for (ULONG e = 0; e < MHI_EVENT_RINGS; e++) {
        MhiOsInitSpinLock(&Controller->EventRingLocks[e].Lock);
    }
    MhiOsInitSpinLock(&Controller->IdleLock.Lock);
    MhiOsInitSpinLock(&Controller->TimerLock.Lock);
}

VOID MhiSetupMsi(PMHI_CONTROLLER Controller, ULONG MsiCount) {
    Controller->Msi.MsiCount = MsiCount;
    Controller->Msi.Controller = Controller;
    Controller->Msi.Handler = MhiMsiHandler;
    // Stored last and with release semantics: a reader that loads the pointer with acquire
    // semantics also sees the count, the controller and the handler set above.
    WritePointerRelease((PVOID volatile*)&MhiDeviceTable.Msi, &Controller->Msi);
}

// Fills one valid channel's host and shared context as at bring-up.
VOID MhiInitChannelContext(PMHI_CONTROLLER Controller, ULONG Channel) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PMHI_HOST_CONTEXT host = &Controller->HostContexts[Channel];
    PMHI_RING_CONTEXT shared = &MhiSharedArea(Controller)->ChannelContexts[Channel];
    ULONG burst = MHI_BRSTMODE_NONE;

    // Channel 102 has burst mode off whatever the configuration says, 100 and 101 follow
    // BurstMode, and the remaining channels keep the default chosen above.
    if (Channel == 102) {
        burst = MHI_BRSTMODE_OFF;
    } else if (Channel == 100 || Channel == 101) {
        burst = device->BurstMode != 0 ? MHI_BRSTMODE_ON : MHI_BRSTMODE_OFF;
    }
    // The low byte holds the channel state and is kept; everything above it is replaced by the
    // burst mode. A burst value of 2 over a state of 1 gives 0x201. MhiOnCommandComplete clears
    // Config before calling here and sets the state itself afterwards.
    host->Config = (burst << 8) | (host->Config & 0xFF);
    host->Type = MhiChannelInbound(Channel) ? MHI_CHTYPE_INBOUND : MHI_CHTYPE_OUTBOUND;
    host->Index = MhiChannelEventRing(Channel);
    host->RingBase = Controller->SharedArea.AlignedPhysical + MHI_OFFSET_TRANSFER_RING(Channel);
    host->RingLength = MHI_RING_BYTES;
    // Comes after RingBase is set, because the pointers are copied from it. Once the workers run,
    // the caller must hold the channel's lock here, or a submission could move the write pointer
    // in the middle of the change.
    MhiRingResetPointers(host);
    MhiCopyHostToShared(shared, host);
}

// Needs the shared area and the MSI count, so it follows MhiAllocateSharedArea and MhiSetupMsi. It
// takes no channel locks, which holds only because bring-up calls it before the workers start.
VOID MhiInitRingContexts(PMHI_CONTROLLER Controller, PMHI_DEVICE Device) {
    PMHI_SHARED_AREA area = MhiSharedArea(Controller);
    ULONG64 base = Controller->SharedArea.AlignedPhysical;

    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        if (MhiChannelValid(c)) {
            MhiInitChannelContext(Controller, c);
        }
    }
    for (ULONG e = 0; e < MHI_EVENT_RINGS; e++) {
        PMHI_HOST_CONTEXT host = &Controller->HostContexts[MHI_EVENT_CONTEXT_INDEX(e)];
        // The moderation value goes into the upper 16 bits, so 5 becomes 0x50000. Bring-up sets a
        // configured value for ring 2 alone; the other rings have zero from the cleared record.
        host->Config = Device->EventRingIntMod[e] != 0 ? (Device->EventRingIntMod[e] << 16) : 0;
        host->Type = MHI_ERTYPE_VALID;
        // With a single message all event rings signal through vector 0; otherwise each ring uses
        // the vector of its own number.
        host->Index = Controller->Msi.MsiCount == 1 ? 0 : e;
        host->RingBase = base + MHI_OFFSET_EVENT_RING(e);
        host->RingLength = MHI_RING_BYTES;
        MhiRingResetPointers(host);
        MhiCopyHostToShared(&area->EventContexts[e], host);
    }
    PMHI_HOST_CONTEXT command = &Controller->HostContexts[MHI_COMMAND_CONTEXT_INDEX];
    command->Config = 0;
    command->Type = 0;
    command->Index = 0;
    command->RingBase = base + MHI_OFFSET_COMMAND_RING;
    command->RingLength = MHI_RING_BYTES;
    MhiRingResetPointers(command);
    MhiCopyHostToShared(&area->CommandContext, command);
}

// The registers are read afresh for the trace, so they can differ from the value that made the
// caller ask for the dump. The M0 value comes from host memory and stays meaningful when the link
// is down and the registers read all ones.
VOID MhiDumpRegisters(PMHI_CONTROLLER Controller) {
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                "registers: M0 value 0x%08X MHIVER 0x%08X MHICFG 0x%08X MHICTRL 0x%08X MHISTATUS 0x%08X diag "
                "0x%08X EE 0x%08X",
                MhiOsReadUlong(&Controller->M0RequestValue), MhiReadRegister(Controller, MHI_REG_MHIVER),
                MhiReadRegister(Controller, MHI_REG_MHICFG), MhiReadRegister(Controller, MHI_REG_MHICTRL),
                MhiReadRegister(Controller, MHI_REG_MHISTATUS), MhiReadRegister(Controller, MHI_REG_DIAG),
                MhiReadRegister(Controller, MHI_REG_EXECENV));
}

// Undoes bring-up as far as the two flags say it got. The workers end first, because they use the
// event queues, the shared area and the record that are released after them. The controller is
// part of the record, so no pointer to either may be used afterwards.
static VOID MhiFreeDeviceRecord(PMHI_DEVICE Device, BOOLEAN WorkersStarted, BOOLEAN QueuesSetUp) {
    PMHI_CONTROLLER controller = &Device->Controller;
    if (WorkersStarted) {
        (void)MhiStopWorkers(controller);
    }
    if (QueuesSetUp) {
        MhiFreeEventQueues(controller);
    }
    // The published block lies inside the record about to be freed. It is withdrawn only if it is
    // still this controller's.
    if (ReadPointerAcquire((PVOID const volatile*)&MhiDeviceTable.Msi) == &controller->Msi) {
        WritePointerRelease((PVOID volatile*)&MhiDeviceTable.Msi, NULL);
    }
    // With KeepSharedArea set the memory is given up for good: if it were freed, late writes from
    // the module could land in pages that by then belong to someone else.
    if (controller->SharedArea.Virtual != 0 && MhiOsReadUchar(&controller->KeepSharedArea) == 0) {
        MhiOsFreeSharedArea(&controller->SharedArea);
    } else if (controller->SharedArea.Virtual != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                    "shared area at 0x%llx kept: the module behind the lost link may still write it",
                    (unsigned long long)controller->SharedArea.AlignedPhysical);
    }
    MhiFreeControlSignals(controller);
    MhiOsFreePool(Device);
}

// Returns 0 on success and 1 on any failure, with everything set up so far undone. The table lock
// is held from here to the end, so the workers started below must never wait for it. A module that
// does not reach READY in time is no failure.
ULONG MhiInitializeDevice(WDFDEVICE Device, PMHI_DEVICE_CONFIG Config, PVOID RegisterBase) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    PMHI_DEVICE device;
    PMHI_CONTROLLER controller;
    BOOLEAN queuesSetUp = FALSE;
    BOOLEAN workersStarted = FALSE;
    ULONG value;
    ULONG waited;

    if (MhiDeviceTable.DeviceCount >= 1) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "bring-up refused: an MHI device exists already");
        return 1;
    }
    if (MhiOsWait(&MhiDeviceTable.Lock, MHI_WAIT_INFINITE) != MHI_STATUS_SUCCESS) {
        return 1;
    }
    // Register reads below use fixed offsets, so the mapping must be long enough to hold them
    // before the first one is made.
    if (RegisterBase == NULL || context->RegisterLength < MHI_REG_MIN_LENGTH) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "bring-up refused: no usable register block");
        MhiOsReleaseMutex(&MhiDeviceTable.Lock);
        return 1;
    }

    device = (PMHI_DEVICE)MhiOsAllocatePool(sizeof(MHI_DEVICE));
    if (device == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "no memory for the MHI device record");
        MhiOsReleaseMutex(&MhiDeviceTable.Lock);
        return 1;
    }
    // The failure paths depend on this: timer handles not yet created are NULL and a shared area
    // not yet allocated has a zero address, so the unwinding can tell what exists.
    RtlZeroMemory(device, sizeof(*device));
    controller = &device->Controller;
    device->DeviceIndex = Config->DeviceIndex;
    device->DeviceId = Config->DeviceId;
    device->VendorId = Config->VendorId;
    device->MhiVersion = 0;
    device->DataWindowBase = Config->DataWindowBase;
    device->DataWindowSize = Config->DataWindowSize;
    device->EventRingIntMod[2] = Config->HwInERIntMod;
    device->CommandTimeoutMs = Config->CommandTimeoutMs;
    device->InactivityThresholdMs = Config->InactivityThresholdMs;
    device->ExcludeD3Cold = Config->S0IdleExcludeD3;
    device->OosWA = Config->OosWA;
    device->BurstMode = Config->BurstMode;
    device->OpenChannelCount = 0;
    device->Mmio = (volatile ULONG*)RegisterBase;
    device->FdoContext = context;
    controller->Mmio = (volatile ULONG*)RegisterBase;
    controller->RegisterLength = context->RegisterLength;
    controller->Owner = device;
    controller->WdfDevice = Device;
    controller->RequestedMhiState = -1;

// The way out for failures once the record exists. It frees the record, releases the lock and
// returns, so nothing after it may touch device or controller. It does not delete timers: a
// failure after their creation has to do that first.
#define MHI_BRINGUP_FAIL()                                        \
    do {                                                          \
        MhiFreeDeviceRecord(device, workersStarted, queuesSetUp); \
        context->Controller = NULL;                               \
        MhiOsReleaseMutex(&MhiDeviceTable.Lock);                  \
        return 1;                                                 \
    } while (0)

    if (MhiAllocateSharedArea(device) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "no memory for the shared area");
        MHI_BRINGUP_FAIL();
    }
    context->DataWindowBase = device->DataWindowBase;
    context->DataWindowSize = device->DataWindowSize;

    // The function may need a while before its registers answer.
    value = MhiReadRegister(controller, MHI_REG_MHICFG);
    waited = 0;
    // All ones is what the bus returns for a device that does not answer. The wait goes in steps
    // of 50 ms, so after 200 of them the 10 s are used up.
    while (value == MHI_LINK_DOWN_VALUE) {
        (void)MhiOsDelay(FALSE, TRUE, 50);
        waited += 50;
        value = MhiReadRegister(controller, MHI_REG_MHICFG);
        if (waited >= 10000) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "registers read all ones for 10 s");
            MHI_BRINGUP_FAIL();
        }
    }
    controller->ChannelCount = MHICFG_NCH(value);
    ULONG channels = controller->ChannelCount;
    if (channels > MHI_MAX_CHANNELS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "module reports %u channels; the host serves 128",
                    channels);
    }
    // The lower 16 bits are written back as read and only the upper half is replaced, so a value
    // of 0x00000080 goes back as 0x03040080.
    MhiWriteRegister(controller, MHI_REG_MHICFG, (value & 0xFFFF) | 0x03040000);
    MhiOsMemoryBarrier();

    MhiInitLocks(controller);
    if (MhiInitEventQueues(controller) != 0) {
        MHI_BRINGUP_FAIL();
    }
    queuesSetUp = TRUE;
    MhiSetupMsi(controller, context->MessageCount);
    MhiInitRingContexts(controller, device);
    controller->DeviceIndex = Config->DeviceIndex;

    // A time-out of zero means no command deadline: CommandTimer stays NULL and
    // MhiArmCommandDeadline returns at once.
    if (device->CommandTimeoutMs != 0 &&
        MhiOsCreateTimer(Device, MhiCommandTimeoutTimer, &controller->CommandTimer) != 0) {
        MHI_BRINGUP_FAIL();
    }
    if (device->InactivityThresholdMs != 0 &&
        MhiOsCreateTimer(Device, MhiInactivityTimer, &controller->InactivityTimer) != 0) {
        // The timer belongs to the FDO, not to the record, so freeing the record would leave it
        // behind with a callback but no controller.
        if (controller->CommandTimer != NULL) {
            WdfObjectDelete(controller->CommandTimer);
        }
        MHI_BRINGUP_FAIL();
    }

    if (!NT_SUCCESS(MhiCreateIdleWorkItem(controller, Device))) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                    "idle work item not created: idle changes from DISPATCH_LEVEL are lost");
    }

    // Everything a worker may look at is in place before the workers start.
    MhiOsWriteLong(&controller->ExecEnv, 0);
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        controller->DoorbellMode[c] = MhiChannelValid(c) ? 1 : 0;
        controller->BusyBits[c] = (UCHAR)MhiChannelBusyBit(c);
    }
    controller->ReadySeen = 0;
    controller->DevicePowerState = 0;
    controller->IdleAllowed = 1;
    controller->MmioProgrammed = 0;
    context->Bhi.Vector = 5;
    controller->BhiVector = 5;
    device->StartTime = MhiOsQueryPerformanceCounter(NULL);
    RtlZeroMemory(&controller->Statistics, sizeof(controller->Statistics));
    context->Controller = controller;

    if (MhiStartWorkers(controller) != 0) {
        // Set on failure too, so that the unwinding stops those workers that did start before it
        // frees what they use.
        workersStarted = TRUE;
        if (controller->CommandTimer != NULL) {
            WdfObjectDelete(controller->CommandTimer);
        }
        if (controller->InactivityTimer != NULL) {
            WdfObjectDelete(controller->InactivityTimer);
        }
        MHI_BRINGUP_FAIL();
    }
    workersStarted = TRUE;
    MhiDeviceTable.Devices[0] = device;

// The way out once the device is in the table. The slot is cleared first, so a command timer that
// fires now finds no device; then the timers go, and the common unwinding frees the record.
#define MHI_BRINGUP_FAIL_LATE()                           \
    do {                                                  \
        MhiDeviceTable.Devices[0] = NULL;                 \
        if (controller->CommandTimer != NULL) {           \
            WdfObjectDelete(controller->CommandTimer);    \
        }                                                 \
        if (controller->InactivityTimer != NULL) {        \
            WdfObjectDelete(controller->InactivityTimer); \
        }                                                 \
        MHI_BRINGUP_FAIL();                               \
    } while (0)

    if (!MhiPostStateEvent(controller, MHI_POST_STATE, 0, MHI_STATE_RESET)) {
        MHI_BRINGUP_FAIL_LATE();
    }
    if (MhiReadRegister(controller, MHI_REG_EXECENV) == MHI_LINK_DOWN_VALUE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "execution-environment register reads all ones");
        MHI_BRINGUP_FAIL_LATE();
    }

    // Checks BHIOFF against the mapped registers; a block outside them leaves BHI not ready.
    (void)BhiInitialize(Device);

    // The workers already run and may have seen READY or a later state by now. The wait below is
    // for a module that has shown neither, or whose recorded state is RESET.
    if ((MhiGetExecEnv(controller) == 0 && MhiOsReadUchar(&controller->ReadySeen) == 0) ||
        MhiGetState(controller) == MHI_STATE_RESET) {
        value = MhiReadRegister(controller, MHI_REG_MHISTATUS);
        if (value == MHI_LINK_DOWN_VALUE) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "MHISTATUS reads all ones: no READY wait");
        } else {
            // A module in a system error or beyond READY still carries an earlier run. The
            // registers are programmed at READY, so it is reset to pass through that state again.
            if ((value & MHISTATUS_SYSERR) != 0 || MHISTATUS_STATE(value) > MHI_STATE_READY) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                            "module past READY (0x%08X): resetting it", value);
                MhiCount(&controller->Statistics.BringUpResets);
                if (MhiResetDevice(controller) != 0) {
                    MHI_BRINGUP_FAIL_LATE();
                }
                value = MhiReadRegister(controller, MHI_REG_MHISTATUS);
                if (value == MHI_LINK_DOWN_VALUE) {
                    MHI_BRINGUP_FAIL_LATE();
                }
            }
            waited = 0;
            // At most 200 steps of 25 ms. A link lost meanwhile also ends the loop, since a value
            // of all ones has the READY bit set.
            while ((value & MHISTATUS_READY) == 0 && waited < 5000) {
                (void)MhiOsDelay(FALSE, TRUE, 25);
                waited += 25;
                value = MhiReadRegister(controller, MHI_REG_MHISTATUS);
            }
            // The second test is needed for that reason: all ones would otherwise be taken for a
            // module that is ready.
            if ((value & MHISTATUS_READY) == 0 || value == MHI_LINK_DOWN_VALUE) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "no READY within 5 s: going on without it");
                MhiDumpRegisters(controller);
            } else {
                MhiOsWriteUchar(&controller->ReadySeen, 1);
                if (!MhiPostStateEvent(controller, MHI_POST_STATE, 0, MHI_STATE_READY)) {
                    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "READY not posted");
                }
            }
        }
    }

    MhiDeviceTable.DeviceCount += 1;
    MhiOsReleaseMutex(&MhiDeviceTable.Lock);
    // The channel count as MHICFG showed it before the workers started: a re-initialisation on a
    // worker may be reading it anew by now.
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                "MHI device 0x%04X:0x%04X brought up, %u channels, %u MSI", device->VendorId,
                device->DeviceId, channels, controller->Msi.MsiCount);
    return 0;
#undef MHI_BRINGUP_FAIL
#undef MHI_BRINGUP_FAIL_LATE
}

// Both flags are TRUE because a device enters the table only after its queues and workers were set
// up. The slot is emptied before the record is freed, so a lookup through the table does not find
// a record being taken apart. No lock is taken, so no bring-up may run alongside.
ULONG MhiFreeAllDevices() {
    for (ULONG i = 0; i < ARRAYSIZE(MhiDeviceTable.Devices); i++) {
        PMHI_DEVICE device = MhiDeviceTable.Devices[i];
        if (device != NULL) {
            MhiDeviceTable.Devices[i] = NULL;
            MhiFreeDeviceRecord(device, TRUE, TRUE);
        }
    }
    MhiDeviceTable.DeviceCount = 0;
    if (MhiDeviceTable.Entries != NULL) {
        MhiOsFreePool(MhiDeviceTable.Entries);
        MhiDeviceTable.Entries = NULL;
    }
    return 0;
}

// Cuts the record's ties to the FDO while the record and its workers live on. The match is on
// WdfDevice, which is cleared here, so a second call for the same FDO finds nothing to do. Pass
// HandlesValid as FALSE once the FDO is being deleted.
VOID MhiDetachDevice(WDFDEVICE Device, BOOLEAN HandlesValid) {
    for (ULONG i = 0; i < ARRAYSIZE(MhiDeviceTable.Devices); i++) {
        PMHI_DEVICE device = MhiDeviceTable.Devices[i];
        if (device == NULL || device->Controller.WdfDevice != Device) {
            continue;
        }
        PMHI_CONTROLLER controller = &device->Controller;
        // Framework calls that engine threads make on the FDO hold DeviceLock; idle references hold
        // IdleLock; timers TimerLock. Clearing the handles under all three ends every such use.
        (void)MhiOsWait(&controller->DeviceLock, MHI_WAIT_INFINITE);
        // The mutex comes first because waiting for it is not possible with a spin lock held. Code
        // that needs more than one of these locks must take them in this order: DeviceLock,
        // IdleLock, TimerLock.
        MhiOsAcquireSpinLock(&controller->IdleLock);
        MhiOsAcquireSpinLock(&controller->TimerLock);
        // Once the FDO is being deleted its timers (its children) are gone already: only forget them.
        if (HandlesValid && controller->CommandTimer != NULL) {
            (void)MhiOsStopTimer(controller->CommandTimer, FALSE);
        }
        if (HandlesValid && controller->InactivityTimer != NULL) {
            (void)MhiOsStopTimer(controller->InactivityTimer, FALSE);
        }
        // With the handles NULL, the start and stop routines and MhiArmCommandDeadline do nothing
        // further with the timers, so workers may go on calling them.
        controller->CommandTimer = NULL;
        controller->InactivityTimer = NULL;
        MhiOsWriteUchar(&controller->CommandTimerArmed, 0);
        MhiOsWriteUchar(&controller->InactivityTimerArmed, 0);
        controller->IdleWorkItem = NULL;
        controller->IdleRequest.Pending = 0;
        MhiOsReleaseSpinLock(&controller->TimerLock);
        controller->WdfDevice = NULL;
        MhiOsReleaseSpinLock(&controller->IdleLock);
        WritePointerRelease((PVOID volatile*)&device->FdoContext, NULL);
        MhiOsReleaseMutex(&controller->DeviceLock);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "MHI device %u detached from its FDO",
                    device->DeviceIndex);
    }
}

// Returns 0 when programmed, -1 when the link is down and 1 when the register layout cannot be
// used. The registers are only read until the checks have passed, so a refusal leaves the module
// as it was. It may run again at a later READY.
LONG MhiProgramMmio(PMHI_CONTROLLER Controller) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PMHI_SHARED_AREA area = MhiSharedArea(Controller);
    ULONG64 base = Controller->SharedArea.AlignedPhysical;
    ULONG value;
    ULONG channelDoorbells;
    ULONG eventDoorbells;

    value = MhiReadRegister(Controller, MHI_REG_MHIREGLEN);
    Controller->MhiRegLenValue = value;
    if (value == MHI_LINK_DOWN_VALUE) {
        return -1;
    }
    if (value != MHI_REGLEN_EXPECTED) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "MHIREGLEN 0x%08X, expected 0x100", value);
        return 1;
    }
    // The doorbell arrays must lie inside the mapped register block.
    channelDoorbells = MhiReadRegister(Controller, MHI_REG_CHDBOFF);
    eventDoorbells = MhiReadRegister(Controller, MHI_REG_ERDBOFF);
    // Each offset is compared with the length before it is subtracted, so the difference cannot
    // wrap. A doorbell takes 8 bytes, so 128 channels need 0x400: in a block of 0x1000 bytes an
    // offset of 0xC00 just fits. The doorbells are written as 64-bit words, hence the test for a
    // multiple of 8.
    if (channelDoorbells > Controller->RegisterLength ||
        Controller->RegisterLength - channelDoorbells < MHI_MAX_CHANNELS * 8 ||
        eventDoorbells > Controller->RegisterLength ||
        Controller->RegisterLength - eventDoorbells < MHI_EVENT_RINGS * 8 || (channelDoorbells & 7) != 0 ||
        (eventDoorbells & 7) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE,
                    "doorbell offsets 0x%08X/0x%08X outside the %u-byte registers", channelDoorbells,
                    eventDoorbells, Controller->RegisterLength);
        return 1;
    }

    // Clients read the version under the device-table lock (MhiEnumerateDevices). This worker does
    // not take that lock: a failing bring-up holds it while it waits for the workers to end. The word
    // is stored atomically, and read so.
    ULONG version = MhiReadRegister(Controller, MHI_REG_MHIVER);
    MhiOsWriteUlong(&device->MhiVersion, version);
    if (version != MHI_VERSION_EXPECTED) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "MHIVER 0x%08X", version);
    }
    // A module that is READY runs no channel: each takes doorbells again once its START completes.
    for (ULONG c = 0; c < MHI_MAX_CHANNELS; c++) {
        if (MhiChannelValid(c)) {
            MhiOsAcquireSpinLock(&Controller->ChannelLocks[c]);
            MhiOsWriteUchar(&Controller->ChannelStarted[c], 0);
            MhiOsReleaseSpinLock(&Controller->ChannelLocks[c]);
        }
    }
    // A valid channel's context under its lock, as its submissions and command completions change it:
    // a programming again at READY may meet a submission still under way. Invalid channels have none.
    for (ULONG c = 0; c < MhiChannelLimit(Controller); c++) {
        BOOLEAN valid = MhiChannelValid(c);
        ULONG state = valid ? MHI_CHSTATE_ENABLED : MHI_CHSTATE_DISABLED;
        if (valid) {
            MhiOsAcquireSpinLock(&Controller->ChannelLocks[c]);
        }
        // Only the state in the low byte changes; the burst mode above it stays. Both copies are
        // changed, because MhiSendCommand reads the state from the shared one, while the host copy
        // is the source for later copying.
        Controller->HostContexts[c].Config = (Controller->HostContexts[c].Config & ~0xFFu) | state;
        MhiOsWriteShared32(&area->ChannelContexts[c].Config,
                           (MhiOsReadShared32(&area->ChannelContexts[c].Config) & ~0xFFu) | state);
        if (valid) {
            MhiOsReleaseSpinLock(&Controller->ChannelLocks[c]);
        }
    }
    // The doorbell addresses become usable only here, after their offsets were checked. Until the
    // command doorbell is published, MhiRingCommandDoorbell finds NULL and writes nothing.
    MhiPublishDoorbells(&Controller->ChannelDoorbells, (PUCHAR)Controller->Mmio + channelDoorbells);
    MhiPublishDoorbells(&Controller->EventDoorbells, (PUCHAR)Controller->Mmio + eventDoorbells);
    MhiPublishDoorbells(&Controller->CommandDoorbell, (PUCHAR)Controller->Mmio + MHI_REG_CRDB);

    // The contexts must be in memory before the module is told where they are. The barriers that
    // follow keep the register writes in this order.
    MhiOsMemoryBarrier();
    MhiWriteRegister64(Controller, MHI_REG_CCABAP, base + MHI_OFFSET_CHANNEL_CONTEXTS);
    MhiOsMemoryBarrier();
    MhiWriteRegister64(Controller, MHI_REG_ECABAP, base + MHI_OFFSET_EVENT_CONTEXTS);
    MhiOsMemoryBarrier();
    MhiWriteRegister64(Controller, MHI_REG_CRCBAP, base + MHI_OFFSET_COMMAND_CONTEXT);
    MhiOsMemoryBarrier();
    MhiWriteRegister64(Controller, MHI_REG_MHICTRLBASE, base);
    MhiOsMemoryBarrier();
    MhiWriteRegister64(Controller, MHI_REG_MHICTRLLIMIT, base + MHI_SHARED_AREA_SIZE);
    MhiOsMemoryBarrier();
    MhiWriteRegister64(Controller, MHI_REG_MHIDATABASE, device->DataWindowBase);
    MhiOsMemoryBarrier();
    MhiWriteRegister64(Controller, MHI_REG_MHIDATALIMIT, device->DataWindowBase + device->DataWindowSize);
    MhiOsMemoryBarrier();
    // Set last, so that the flag stands for published doorbells and a complete set of base
    // addresses.
    MhiOsWriteUchar(&Controller->MmioProgrammed, 1);
    return 0;
}

// Brings the rings of the current environment's channels back to their base after a reset.
VOID MhiResetEnvironmentChannels(PMHI_CONTROLLER Controller, BOOLEAN Disable) {
    PMHI_SHARED_AREA area = MhiSharedArea(Controller);
    ULONG ee = (ULONG)MhiGetExecEnv(Controller);
    for (ULONG c = 0; c < MhiChannelLimit(Controller); c++) {
        // Channels of other execution environments keep their rings and pending commands. The
        // environment is read once before the loop, so all channels are judged by the same value.
        if (!MhiChannelValid(c) || MhiChannelExecEnv(c) != ee) {
            continue;
        }
        PMHI_HOST_CONTEXT host = &Controller->HostContexts[c];
        MhiOsAcquireSpinLock(&Controller->ChannelLocks[c]);
        if (Disable) {
            host->Config &= ~0xFFu;
            MhiOsWriteShared32(&area->ChannelContexts[c].Config,
                               MhiOsReadShared32(&area->ChannelContexts[c].Config) & ~0xFFu);
        }
        // Host and shared pointers go back together under the channel lock. If only one side
        // moved, the host and the module would disagree about which elements are queued.
        MhiRingResetPointers(host);
        area->ChannelContexts[c].ReadPointer = host->RingBase;
        area->ChannelContexts[c].WritePointer = host->RingBase;
        MhiOsWriteUchar(&Controller->ChannelStarted[c], 0);
        MhiOsReleaseSpinLock(&Controller->ChannelLocks[c]);
        // An entry left pending would make MhiSendCommand refuse the channel's next command with
        // MHI_STATUS_COMMAND_PENDING.
        WriteUCharRelease(&Controller->PendingCommands[c].Pending, 0);
    }
}

// Returns 0 once the module has finished its reset, -1 if the link is lost and 1 if the module
// does not answer; bring-up gives up on either failure. It sleeps between reads, so it must be
// called at PASSIVE_LEVEL.
LONG MhiResetDevice(PMHI_CONTROLLER Controller) {
    ULONG value = MhiReadRegister(Controller, MHI_REG_MHICTRL);
    ULONG waited = 0;

    // Tested before the write, because the value is written back with the RESET bit added and all
    // ones would set every bit of the control register.
    if (value == MHI_LINK_DOWN_VALUE) {
        MhiSetState(Controller, MHI_STATE_SYS_ERR);
        return -1;
    }
    MhiOsMemoryBarrier();
    MhiWriteRegister(Controller, MHI_REG_MHICTRL, value | MHICTRL_RESET);
    MhiSetState(Controller, MHI_STATE_RESET);
    for (;;) {
        value = MhiReadRegister(Controller, MHI_REG_MHICTRL);
        if (value == MHI_LINK_DOWN_VALUE) {
            MhiSetState(Controller, MHI_STATE_SYS_ERR);
            return -1;
        }
        // The module clears the bit itself when it is done. The rings go back to their base only
        // then, since it may still be working on them before that.
        if ((value & MHICTRL_RESET) == 0) {
            MhiResetEnvironmentChannels(Controller, FALSE);
            return 0;
        }
        // Checked after the read, so the module still gets a last look at 2000 ms, after 80 waits
        // of 25 ms. The recorded state stays at RESET in this case, whereas a lost link records a
        // system error.
        if (waited >= 2000) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "module did not clear RESET within 2 s");
            MhiDumpRegisters(Controller);
            return 1;
        }
        (void)MhiOsDelay(FALSE, TRUE, 25);
        waited += 25;
    }
}
