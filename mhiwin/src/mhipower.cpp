// MHI power transitions and idle: M0 requests, the decision at D0 entry between waking and
// re-initialising MHI, M3 before D0 exit, the inactivity timer and the idle reference pairs. The
// D0 paths run at PASSIVE_LEVEL in the framework's power callbacks; the inactivity timer at
// DISPATCH_LEVEL (its S0-idle change follows from a work item). IdleAllowed only under IdleLock.
#include "mhi.h"

// Turns a device index into its controller, or NULL if the index is out of range or its slot is
// empty. The range test comes first, so the table is never read past its end.
static PMHI_CONTROLLER MhiControllerOf(ULONG DeviceIndex) {
    if (DeviceIndex >= ARRAYSIZE(MhiDeviceTable.Devices) || MhiDeviceTable.Devices[DeviceIndex] == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "no MHI device %u", DeviceIndex);
        return NULL;
    }
    return &MhiDeviceTable.Devices[DeviceIndex]->Controller;
}

// Replaces only the state field of MHICTRL and writes the other bits back as the caller read them.
// Control must be a value already checked against MHI_LINK_DOWN_VALUE, or all its set bits would
// be written back. The barriers keep earlier writes ahead of the request and the request ahead of
// what follows.
static VOID MhiWriteRequestedState(PMHI_CONTROLLER Controller, ULONG Control, ULONG State) {
    MhiOsMemoryBarrier();
    MhiWriteRegister(Controller, MHI_REG_MHICTRL,
                     (Control & ~MHICTRL_STATE_MASK) | (State << MHICTRL_STATE_SHIFT));
    MhiOsMemoryBarrier();
}

VOID MhiRequestM0(PMHI_CONTROLLER Controller) {
    ULONG control = MhiReadRegister(Controller, MHI_REG_MHICTRL);
    ULONG64 seed;

    if (control == MHI_LINK_DOWN_VALUE) {
        MhiReportLinkDown(Controller);
        return;
    }
    MhiOsGetSystemTime(&seed);
    ULONG seed32 = (ULONG)seed;
    ULONG value = RtlRandomEx(&seed32);
    MhiOsWriteUlong(&Controller->M0RequestValue, value);  // a register dump may trace it meanwhile
    BhiWriteRegister(Controller, BHI_REG_IMGTXDB, value);
    MhiCount(&Controller->Statistics.M0Requests);
    MhiWriteRequestedState(Controller, control, MHI_STATE_M0);
    MhiOsWriteLong(&Controller->RequestedMhiState, MHI_STATE_M0);
}

// A re-initialisation at D0 entry from D3 failed: the clients are told 255, the child goes, and the
// device is reported failed with a restart, whose bring-up resets the module again. The device never
// stays up with its child plugged on a module that answers nothing. (The first D0 entry after a
// bring-up does not come here: a restart would only repeat that bring-up.)
static VOID MhiFailAtD0Entry(PMHI_CONTROLLER Controller) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                "D0 entry: re-initialisation failed, restarting the device");
    MhiSetState(Controller, MHI_STATE_SYS_ERR);
    MhiNotifyStatusCallbacks(Controller, MHI_EE_DEVICE_ERROR);
    MhiUnplugChildren(Controller, 3);
    MhiFailDevice(Controller);
}

LONG MhiResumeAtD0Entry(ULONG DeviceIndex) {
    PMHI_CONTROLLER controller = MhiControllerOf(DeviceIndex);
    if (controller == NULL) {
        return 1;
    }
    PDEVICE_CONTEXT fdo = MhiFdoContext(MhiDeviceOf(controller));
    // D3 when the function comes back from a power-down; 0 at the first D0 entry after bring-up.
    LONG previousPower = MhiOsReadLong(&controller->DevicePowerState);
    MhiOsWriteLong(&controller->DevicePowerState, fdo != NULL ? (LONG)fdo->PowerState : 1);
    // The state events already posted (bring-up's READY, for one) are handled first: compared with a
    // recorded state that lags behind them, a module that is fine would look as if it had lost its state
    // and be reset under the worker's feet. A recovery in progress is waited for too: its module reset
    // would otherwise be taken for lost state and followed by a second one.
    BOOLEAN reinitialized = FALSE;
    if (!MhiWaitStateEventsHandled(controller, 5000, &reinitialized)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "D0 entry: state events still pending");
    }
    ULONG status = MhiReadRegister(controller, MHI_REG_MHISTATUS);
    if (status == MHI_LINK_DOWN_VALUE) {
        MhiReportLinkDown(controller);
        return -1;
    }
    LONG moduleState = (LONG)MHISTATUS_STATE(status);
    LONG state = MhiGetState(controller);
    ULONG vector = fdo != NULL ? fdo->Bhi.Vector : 5;
    // Back from D3, a module in RESET or READY lost its MHI state while the function was down, whatever
    // the driver recorded meanwhile (a channel reset in D3 records the RESET it reads): it shows READY
    // again only after a reset, so it is re-initialised with one. Without the reset it would wait for
    // ever, the child plugged and no transfer completing. A RESET or READY left by a re-initialisation
    // that ran meanwhile (a recovery from a system error) is where that re-initialisation brought the
    // module: it is on its way to M0, nothing was lost.
    BOOLEAN fromD3 = previousPower >= 2 && previousPower <= 4 && !reinitialized;
    if (fromD3 && (moduleState == MHI_STATE_RESET || moduleState == MHI_STATE_READY) &&
        (status & MHISTATUS_SYSERR) == 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                    "D0 entry: module state lost in D3 (MHISTATUS 0x%08X)", status);
        BhiWriteRegister(controller, BHI_REG_INTVEC, vector);
        if (MhiReinitialize(controller, TRUE) == 0) {
            return 0;
        }
        MhiFailAtD0Entry(controller);
        return 1;
    }
    if (moduleState == state) {
        switch (state) {
            case MHI_STATE_READY:
                if (fdo != NULL && MhiOsReadUchar(&fdo->D0Entered) == 1 &&
                    MhiOsReadLong(&controller->RequestedMhiState) != MHI_STATE_M0) {
                    MhiRequestM0(controller);
                }
                return 0;
            case MHI_STATE_RESET:
                if (MhiReinitialize(controller, FALSE) == 0) {
                    BhiWriteRegister(controller, BHI_REG_INTVEC, vector);
                    return 0;
                }
                // The first D0 entry of a module whose READY is late: the interrupt path still takes
                // the READY it shows later.
                MhiNotifyStatusCallbacks(controller, MHI_EE_DEVICE_ERROR);
                return 1;
            case MHI_STATE_M3:
            case MHI_STATE_M3_FAST:
                MhiRequestM0(controller);
                return 0;
            default:
                return 0;
        }
    }
    if (moduleState == MHI_STATE_RESET || moduleState == MHI_STATE_READY) {
        BhiWriteRegister(controller, BHI_REG_INTVEC, vector);
        if (MhiReinitialize(controller, TRUE) == 0) {
            return 0;
        }
        MhiNotifyStatusCallbacks(controller, MHI_EE_DEVICE_ERROR);
        return 1;
    }
    if ((status & MHISTATUS_SYSERR) != 0) {
        if (!MhiPostStateEvent(controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "SYS_ERR at D0 entry not posted");
        }
        return 0;
    }
    if (moduleState == MHI_STATE_M3) {
        MhiSetState(controller, MHI_STATE_M3);
        MhiRequestM0(controller);
    }
    return 0;
}

// Busy-waits (20 us stalls, about 5 s) for the state worker to record a state.
// Busy-waits, in 20-microsecond stalls, up to 5 seconds for `MhiState` to become State. The bound is
// time, not a number of polls: a stall comes back late while the processor serves others, and 250,000
// of them could take many times the 5 seconds they stand for.
static BOOLEAN MhiWaitForState(PMHI_CONTROLLER Controller, LONG State) {
    ULONG64 frequency = 0;
    ULONG64 start = MhiOsQueryPerformanceCounter(&frequency);
    ULONG64 limit = frequency * 5;
    while (MhiGetState(Controller) != State) {
        if (MhiOsQueryPerformanceCounter(NULL) - start >= limit) {
            return MhiGetState(Controller) == State;
        }
        KeStallExecutionProcessor(20);
    }
    return TRUE;
}

VOID MhiEnterM3(ULONG DeviceIndex, ULONG DevicePowerState) {
    PMHI_CONTROLLER controller = MhiControllerOf(DeviceIndex);
    if (controller == NULL || MhiGetState(controller) == MHI_STATE_SYS_ERR) {
        return;
    }
    MhiOsWriteLong(&controller->DevicePowerState, (LONG)DevicePowerState);
    if (MhiWorkPending(controller)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "entering M3 with work outstanding");
    }
    ULONG control = MhiReadRegister(controller, MHI_REG_MHICTRL);
    if (control == MHI_LINK_DOWN_VALUE) {
        MhiSetState(controller, MHI_STATE_SYS_ERR);
        return;
    }
    // A re-initialisation in progress has the module in RESET, its RESET bit possibly still set in the
    // MHICTRL value read above: an M3 request written with it would reset the module once more, and M0
    // and M3 would only be waited for in vain. D0 entry waits for the re-initialisation to end.
    if (MhiOsReadLong(&controller->Reinitializing) != 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "no M3 request during a re-initialisation");
        return;
    }
    LONG requested = MhiOsReadLong(&controller->RequestedMhiState);
    if (MhiGetState(controller) != MHI_STATE_M0 && requested != MHI_STATE_M0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "no M3 request in state %d",
                    MhiGetState(controller));
        return;
    }
    if (requested == MHI_STATE_M0 && !MhiWaitForState(controller, MHI_STATE_M0)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "M0 not reached before the M3 request");
    }
    MhiCount(&controller->Statistics.M3Requests);
    MhiWriteRequestedState(controller, control, MHI_STATE_M3);
    MhiOsWriteLong(&controller->RequestedMhiState, MHI_STATE_M3);
    if (!MhiWaitForState(controller, MHI_STATE_M3)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "module did not report M3");
    }
}

// Read-only check: 0 if module and record agree, 1 if they differ or there is no controller, -1
// with the link down. Unlike MhiResumeAtD0Entry it neither reports the link nor changes state.
LONG MhiCompareDeviceState(ULONG DeviceIndex) {
    PMHI_CONTROLLER controller = MhiControllerOf(DeviceIndex);
    if (controller == NULL) {
        return 1;
    }
    ULONG status = MhiReadRegister(controller, MHI_REG_MHISTATUS);
    if (status == MHI_LINK_DOWN_VALUE) {
        return -1;
    }
    return (LONG)MHISTATUS_STATE(status) == MhiGetState(controller) ? 0 : 1;
}

VOID MhiInactivityTimer(WDFTIMER Timer) {
    UNREFERENCED_PARAMETER(Timer);
    PMHI_DEVICE device = MhiDeviceTable.Devices[0];
    if (device == NULL) {
        return;
    }
    PMHI_CONTROLLER controller = &device->Controller;
    MhiOsWriteUchar(&controller->InactivityTimerArmed, 0);
    if (MhiWorkPending(controller) || MhiGetExecEnv(controller) != (LONG)MHI_EE_AMSS) {
        return;
    }
    if (MhiOsReadLong(&controller->DevicePowerState) != 1 || MhiGetState(controller) != MHI_STATE_M0) {
        return;
    }
    MhiOsAcquireSpinLock(&controller->IdleLock);
    if (controller->IdleAllowed == 0) {
        // At DISPATCH_LEVEL the settings change is queued to a work item, which applies it first.
        NTSTATUS status = MhiSetS0Idle(controller, TRUE, (BOOLEAN)(device->ExcludeD3Cold != 0), 1);
        if (NT_SUCCESS(status)) {
            MhiOsResumeIdle(controller->WdfDevice, controller);
            controller->IdleAllowed = 1;
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "idle not allowed: 0x%08X", (ULONG)status);
        }
    }
    MhiOsReleaseSpinLock(&controller->IdleLock);
}

// IdleAllowed makes this and MhiHoldPower a pair around a single reference, however often either
// is called. From 1, two holds take one reference and set 0; one allow then drops it and sets 1,
// and a second allow does nothing.
VOID MhiAllowIdle(PMHI_CONTROLLER Controller) {
    if (Controller == NULL) {
        return;
    }
    MhiOsAcquireSpinLock(&Controller->IdleLock);
    if (Controller->IdleAllowed == 0) {
        MhiOsResumeIdle(Controller->WdfDevice, Controller);
        Controller->IdleAllowed = 1;
    }
    MhiOsReleaseSpinLock(&Controller->IdleLock);
}

VOID MhiHoldPower(PMHI_CONTROLLER Controller) {
    if (Controller == NULL) {
        return;
    }
    MhiOsAcquireSpinLock(&Controller->IdleLock);
    if (Controller->IdleAllowed == 1) {
        // Must not wait for D0: the spin lock is held, so this runs at DISPATCH_LEVEL. On return
        // the device may still be powering up.
        MhiOsStopIdle(Controller->WdfDevice, FALSE, Controller);
        Controller->IdleAllowed = 0;
    }
    MhiOsReleaseSpinLock(&Controller->IdleLock);
}

// Stops the inactivity and command timers if they are configured (non-zero time) and armed. The
// flags are cleared after the stop, so a repeated call finds nothing to do.
VOID MhiStopTimers(PMHI_CONTROLLER Controller) {
    if (Controller == NULL) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "no controller: no timers to stop");
        return;
    }
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    if (device->InactivityThresholdMs != 0 && MhiOsReadUchar(&Controller->InactivityTimerArmed) == 1) {
        MhiStopEngineTimer(Controller, &Controller->InactivityTimer);
        MhiOsWriteUchar(&Controller->InactivityTimerArmed, 0);
    }
    if (device->CommandTimeoutMs != 0 && MhiOsReadUchar(&Controller->CommandTimerArmed) == 1) {
        MhiStopEngineTimer(Controller, &Controller->CommandTimer);
        MhiOsWriteUchar(&Controller->CommandTimerArmed, 0);
    }
}
