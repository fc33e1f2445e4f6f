// Error recovery and re-initialisation: the presence check of the PCI function, recovery from a system
// error, re-initialisation with or without a module reset, failing the device for a restart, and the
// S0-idle settings. Runs at PASSIVE_LEVEL on the state-event worker or on the power path; MhiSetS0Idle
// may be asked from DISPATCH_LEVEL and then applies the settings from a work item.
#include "mhi.h"

UCHAR MhiCheckDevicePresent(PMHI_CONTROLLER Controller) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    ULONG bus;
    ULONG address;
    ULONG value;

    if (!Controller->PciLocationKnown) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "presence check: PCI location unknown");
        return 1;
    }
    bus = Controller->PciBus;
    address = Controller->PciAddress;
    WRITE_PORT_ULONG((PULONG)(ULONG_PTR)0xCF8, 0x80000000u | ((bus & 0xFF) << 16) |
                                                   (((address >> 16) & 0x1F) << 11) | ((address & 0x7) << 8));
    value = READ_PORT_ULONG((PULONG)(ULONG_PTR)0xCFC);
    if ((value >> 16) != device->DeviceId || (value & 0xFFFF) != device->VendorId) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE,
                    "presence check: configuration dword 0 reads 0x%08X", value);
        return 1;
    }
    return 0;
}

VOID MhiFailDevice(PMHI_CONTROLLER Controller) {
    (void)MhiOsWait(&Controller->DeviceLock, MHI_WAIT_INFINITE);
    if (Controller->WdfDevice != NULL) {
        WdfDeviceSetFailed(Controller->WdfDevice, WdfDeviceFailedAttemptRestart);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "device failed after its FDO went away");
    }
    MhiOsReleaseMutex(&Controller->DeviceLock);
}

VOID MhiRecoverFromSysErr(PMHI_CONTROLLER Controller) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    BOOLEAN disableIdle = FALSE;

    MhiOsAcquireSpinLock(&Controller->IdleLock);
    if (Controller->IdleAllowed == 1) {
        MhiOsStopIdle(Controller->WdfDevice, FALSE, Controller);
        Controller->IdleAllowed = 0;
        disableIdle = TRUE;
    }
    MhiOsReleaseSpinLock(&Controller->IdleLock);
    // The settings change needs PASSIVE_LEVEL, so it follows once the idle lock is released.
    if (disableIdle) {
        (void)MhiSetS0Idle(Controller, FALSE, (BOOLEAN)(device->ExcludeD3Cold != 0), 1);
    }
    MhiCount(&Controller->Statistics.Recoveries);
    MhiSetState(Controller, MHI_STATE_SYS_ERR);
    LONG result = MhiReinitialize(Controller, TRUE);
    TraceEvents(result == 0 ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "recovery: %d",
                result);
}

// Quiesces the workers: each finishes the element in hand and then leaves its processing loop. The
// calling worker (Self, if any) is inside that loop itself and stops taking elements on its return.
static VOID MhiQuiesceQueues(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Self) {
    MhiPauseQueues(Controller, MHI_ALL_QUEUES);
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        PMHI_EVENT_QUEUE queue = &Controller->EventQueues[i];
        if (queue == Self) {
            continue;
        }
        ULONG waited = 0;
        while (MhiOsReadUlong(&queue->InElement) != 0 && waited < 5000) {
            (void)MhiOsDelay(FALSE, TRUE, 1);
            waited += 1;
        }
    }
}

// Lets paused workers go on (a stop request stays) and has them look at what arrived meanwhile.
static VOID MhiResumeQueues(PMHI_CONTROLLER Controller) {
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        (void)MhiOsCompareExchangeUlong(&Controller->EventQueues[i].RunState, MHI_RUN_IDLE, MHI_RUN_PAUSED);
        MhiOsSetEvent(&Controller->EventQueues[i].WorkEvent);
    }
}

static LONG MhiReinitializeCounted(PMHI_CONTROLLER Controller, BOOLEAN WithReset);

// Counted while it runs: a paused worker is then known to go on once it ends (every return of the
// re-initialisation resumes the queues before the count drops).
LONG MhiReinitialize(PMHI_CONTROLLER Controller, BOOLEAN WithReset) {
    InterlockedIncrement(&Controller->Reinitializing);
    InterlockedIncrement(&Controller->ReinitGeneration);
    LONG result = MhiReinitializeCounted(Controller, WithReset);
    InterlockedDecrement(&Controller->Reinitializing);
    return result;
}

static LONG MhiReinitializeCounted(PMHI_CONTROLLER Controller, BOOLEAN WithReset) {
    PMHI_SHARED_AREA area = MhiSharedArea(Controller);
    PMHI_EVENT_QUEUE self;
    LONG state = MhiGetState(Controller);
    ULONG value;
    ULONG waited;

    if (state == MHI_STATE_M2 || state == MHI_STATE_M3_FAST) {
        return 1;
    }
    MhiCount(&Controller->Statistics.Reinitializations);
    self = MhiCurrentWorkerQueue(Controller);

    // The workers are quiet before the module is touched: the READY that ends a reset is also announced
    // by the MSI handler, and a worker that took that event would start the module on rings that are
    // about to be reset under it. Every return before the rings are reset lets the workers go on.
    MhiQuiesceQueues(Controller, self);
    if (!WithReset) {
        // At D0 entry both sides were in RESET, the module's READY late. When that READY has been taken
        // up meanwhile the module is on its way to M0 with the rings as they are: they stay.
        value = MhiReadRegister(Controller, MHI_REG_MHISTATUS);
        if (MhiGetState(Controller) != MHI_STATE_RESET ||
            (value != MHI_LINK_DOWN_VALUE && MHISTATUS_STATE(value) > MHI_STATE_READY)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE,
                        "no re-initialisation: READY already handled (state %d, MHISTATUS 0x%08X)",
                        MhiGetState(Controller), value);
            MhiResumeQueues(Controller);
            return 0;
        }
    }

    // Set when the module took the RESET but the wait for its end is given up: the module has dropped
    // its rings, so the host's are brought back to their bases all the same, and a READY the module
    // shows later (taken up by the interrupt path) starts it on rings both sides agree on.
    BOOLEAN gaveUp = FALSE;
    if (WithReset) {
        value = MhiReadRegister(Controller, MHI_REG_MHICTRL);
        if (value == MHI_LINK_DOWN_VALUE) {
            MhiSetState(Controller, MHI_STATE_SYS_ERR);
            MhiResumeQueues(Controller);
            return -1;
        }
        MhiOsMemoryBarrier();
        MhiWriteRegister(Controller, MHI_REG_MHICTRL, value | MHICTRL_RESET);
        MhiSetState(Controller, MHI_STATE_RESET);
        LONG power = MhiOsReadLong(&Controller->DevicePowerState);
        if (power < 1 || power > 4) {
            MhiResumeQueues(Controller);
            return 1;
        }
        value = MhiReadRegister(Controller, MHI_REG_MHICTRL);
        if (value == MHI_LINK_DOWN_VALUE) {
            MhiSetState(Controller, MHI_STATE_SYS_ERR);
            MhiResumeQueues(Controller);
            return -1;
        }
        waited = 0;
        while ((value & MHICTRL_RESET) != 0 && waited < 20000) {
            (void)MhiOsDelay(FALSE, TRUE, 25);
            if (self != NULL && MhiOsReadUlong(&self->RunState) == MHI_RUN_STOP_REQUESTED) {
                MhiResumeQueues(Controller);
                return 1;
            }
            value = MhiReadRegister(Controller, MHI_REG_MHICTRL);
            if (value == MHI_LINK_DOWN_VALUE) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "link lost while the module was in reset");
                gaveUp = TRUE;
                break;
            }
            waited += 25;
        }
        if (!gaveUp && (value & MHICTRL_RESET) != 0) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "module kept RESET set for 20 s");
            MhiDumpRegisters(Controller);
            gaveUp = TRUE;
        }
    }

    if (!gaveUp) {
        value = MhiReadRegister(Controller, MHI_REG_MHICFG);
        if (value == MHI_LINK_DOWN_VALUE) {
            MhiSetState(Controller, MHI_STATE_SYS_ERR);
            MhiResumeQueues(Controller);
            return 1;
        }
        Controller->ChannelCount = MHICFG_NCH(value);
        MhiWriteRegister(Controller, MHI_REG_MHICFG, (value & 0xFF00FFFF) | 0x00040000);
        MhiOsMemoryBarrier();
    }
    MhiSetState(Controller, MHI_STATE_RESET);
    // Walks in progress finish under their ring locks before the rings are reset.
    for (ULONG e = 0; e < MHI_EVENT_RINGS; e++) {
        MhiOsAcquireSpinLock(&Controller->EventRingLocks[e]);
        MhiOsWriteUchar(&Controller->EventRingStalled[e], 0);
        PMHI_HOST_CONTEXT host = &Controller->HostContexts[MHI_EVENT_CONTEXT_INDEX(e)];
        MhiRingResetPointers(host);
        area->EventContexts[e].ReadPointer = host->RingBase;
        area->EventContexts[e].WritePointer = host->RingBase;
        RtlZeroMemory(area->EventRings[e], sizeof(area->EventRings[e]));
        MhiOsReleaseSpinLock(&Controller->EventRingLocks[e]);
    }
    MhiResetQueues(Controller);
    // The command ring goes back to its base: every command on it is dropped, whatever the channel's
    // environment (a command of another environment left pending would never complete, and keep its
    // channel from taking another). Before the environment's channels, which clear their own entries.
    BOOLEAN notifyReset[MHI_MAX_CHANNELS];
    (void)MhiOsWait(&Controller->CommandLock, MHI_WAIT_INFINITE);
    PMHI_HOST_CONTEXT command = &Controller->HostContexts[MHI_COMMAND_CONTEXT_INDEX];
    MhiRingResetPointers(command);
    area->CommandContext.ReadPointer = command->RingBase;
    area->CommandContext.WritePointer = command->RingBase;
    (void)MhiDropPendingCommands(Controller, notifyReset);
    MhiOsReleaseMutex(&Controller->CommandLock);
    MhiResetEnvironmentChannels(Controller, TRUE);
    MhiOsWriteUlong64(&Controller->BusyMask, 0);
    MhiResumeQueues(Controller);
    // Resets asked through ResetChannelAsync whose completion the dropped ring took with it are over:
    // their callers are called back, once, with no lock held.
    MhiNotifyDroppedResets(Controller, notifyReset);
    if (gaveUp) {
        return 1;
    }

    value = BhiReadRegister(Controller, BHI_REG_EXECENV);
    if (value == MHI_EE_EDL) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "module in EDL after reset");
        return MhiPostStateEvent(Controller, MHI_POST_EXEC_ENV, MHI_EE_EDL, 0) ? 0 : 1;
    }
    waited = 0;
    value = MhiReadRegister(Controller, MHI_REG_MHISTATUS);
    while ((value == MHI_LINK_DOWN_VALUE || (value & MHISTATUS_READY) == 0) && waited < 2000) {
        (void)MhiOsDelay(FALSE, TRUE, 25);
        waited += 25;
        value = MhiReadRegister(Controller, MHI_REG_MHISTATUS);
    }
    if (value == MHI_LINK_DOWN_VALUE || (value & MHISTATUS_READY) == 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "no READY within 2 s of re-initialisation");
        MhiDumpRegisters(Controller);
        return 1;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "re-initialised; queues %u %u %u %u %u",
                MhiOsReadUlong(&Controller->EventQueues[0].RunState),
                MhiOsReadUlong(&Controller->EventQueues[1].RunState),
                MhiOsReadUlong(&Controller->EventQueues[2].RunState),
                MhiOsReadUlong(&Controller->EventQueues[3].RunState),
                MhiOsReadUlong(&Controller->EventQueues[4].RunState));
    MhiOsWriteUchar(&Controller->ReadySeen, 1);
    return MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_READY) ? 0 : 1;
}

static VOID MhiApplyS0Idle(WDFDEVICE Device, BOOLEAN Enable, BOOLEAN ExcludeD3Cold, ULONG IdleTimeoutMs,
                           NTSTATUS* Status) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, IdleCanWakeFromS0);
    settings.DxState = PowerDeviceD3;
    settings.IdleTimeout = IdleTimeoutMs;
    settings.UserControlOfIdleSettings = IdleAllowUserControl;
    settings.Enabled = Enable ? WdfTrue : WdfFalse;
    settings.PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    settings.IdleTimeoutType = DriverManagedIdleTimeout;
    settings.ExcludeD3Cold = ExcludeD3Cold ? WdfTrue : WdfFalse;
    *Status = WdfDeviceAssignS0IdleSettings(Device, &settings);
    if (!NT_SUCCESS(*Status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "S0-idle settings not assigned: 0x%08X",
                    (ULONG)*Status);
    }
}

// Applies the latest S0-idle request, if one is pending. The caller holds DeviceLock at PASSIVE_LEVEL,
// so requests are applied one at a time and the last one asked is the last one applied.
static NTSTATUS MhiApplyPendingIdle(PMHI_CONTROLLER Controller) {
    NTSTATUS status = STATUS_SUCCESS;
    MhiOsAcquireSpinLock(&Controller->TimerLock);
    MHI_IDLE_REQUEST request = Controller->IdleRequest;
    Controller->IdleRequest.Pending = 0;
    MhiOsReleaseSpinLock(&Controller->TimerLock);
    if (!request.Pending) {
        return STATUS_SUCCESS;
    }
    if (Controller->WdfDevice == NULL) {
        return STATUS_NO_SUCH_DEVICE;
    }
    MhiApplyS0Idle(Controller->WdfDevice, request.Enable, request.ExcludeD3Cold, request.TimeoutMs, &status);
    return status;
}

static VOID MhiEvtIdleWorkItem(WDFWORKITEM WorkItem) {
    UNREFERENCED_PARAMETER(WorkItem);
    PMHI_DEVICE device = MhiDeviceTable.Devices[0];
    if (device == NULL) {
        return;
    }
    PMHI_CONTROLLER controller = &device->Controller;
    (void)MhiOsWait(&controller->DeviceLock, MHI_WAIT_INFINITE);
    (void)MhiApplyPendingIdle(controller);
    MhiOsReleaseMutex(&controller->DeviceLock);
}

NTSTATUS MhiSetS0Idle(PMHI_CONTROLLER Controller, BOOLEAN Enable, BOOLEAN ExcludeD3Cold,
                      ULONG IdleTimeoutMs) {
    NTSTATUS status;

    if (Enable) {
        MhiCount(ExcludeD3Cold ? &Controller->Statistics.S0IdleEnabledExcludeD3
                               : &Controller->Statistics.S0IdleEnabled);
    } else {
        MhiCount(&Controller->Statistics.S0IdleDisabled);
    }
    // Every request goes through one slot, the latest winning, whether it is applied here or by the
    // work item: a request made at PASSIVE_LEVEL never overtakes one deferred from a raised IRQL.
    KIRQL irql = MhiOsAcquireSpinLock(&Controller->TimerLock);
    Controller->IdleRequest.Pending = 1;
    Controller->IdleRequest.Enable = Enable;
    Controller->IdleRequest.ExcludeD3Cold = ExcludeD3Cold;
    Controller->IdleRequest.TimeoutMs = IdleTimeoutMs;
    // Queued under TimerLock, which also guards the work item's handle against the FDO's removal.
    BOOLEAN passive = irql == PASSIVE_LEVEL;
    BOOLEAN queued = FALSE;
    if (!passive && Controller->IdleWorkItem != NULL) {
        WdfWorkItemEnqueue(Controller->IdleWorkItem);
        queued = TRUE;
    }
    MhiOsReleaseSpinLock(&Controller->TimerLock);
    if (passive) {
        (void)MhiOsWait(&Controller->DeviceLock, MHI_WAIT_INFINITE);
        status = Controller->WdfDevice != NULL ? MhiApplyPendingIdle(Controller) : STATUS_NO_SUCH_DEVICE;
        MhiOsReleaseMutex(&Controller->DeviceLock);
        return status;
    }
    // Above PASSIVE_LEVEL (under the idle or a channel lock, or in the DISPATCH-level timer) the
    // settings follow from the work item.
    return queued ? STATUS_PENDING : STATUS_NO_SUCH_DEVICE;
}

NTSTATUS MhiCreateIdleWorkItem(PMHI_CONTROLLER Controller, WDFDEVICE Device) {
    WDF_WORKITEM_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFWORKITEM workItem;
    WDF_WORKITEM_CONFIG_INIT(&config, MhiEvtIdleWorkItem);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = Device;
    NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &workItem);
    if (NT_SUCCESS(status)) {
        Controller->IdleWorkItem = workItem;
    }
    return status;
}
