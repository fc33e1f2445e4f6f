// PnP, power and power-policy callbacks of the FDO, the power policy set at device add and the
// directed-power participation in the power framework. The framework serialises the PnP and power
// callbacks (PASSIVE_LEVEL); the directed-power callbacks come on the power framework's threads and
// meet D0 exit and removal under the context's PowerLock, so a power-down completes exactly once.
#include "mhi.h"

// The power framework hands back the `DeviceContext` given at registration, which is the WDFDEVICE
// handle itself; the FDO's context is looked up from it.
static PDEVICE_CONTEXT MhiContextOf(PVOID Context) {
    return MhiGetDeviceContext((WDFDEVICE)Context);
}

// Serves both the normal policy (60000, one minute) and a directed power-down (1, so D3 follows
// almost at once when nothing holds a reference). `DriverManagedIdleTimeout` leaves the
// registration with the power framework to the driver, which makes it at D0 entry.
static NTSTATUS MhiAssignIdle(WDFDEVICE Device, ULONG TimeoutMs) {
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
    idle.DxState = PowerDeviceD3;
    idle.IdleTimeout = TimeoutMs;
    idle.UserControlOfIdleSettings = IdleAllowUserControl;
    idle.Enabled = WdfTrue;
    idle.PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    idle.IdleTimeoutType = DriverManagedIdleTimeout;
    idle.ExcludeD3Cold = WdfFalse;
    return WdfDeviceAssignS0IdleSettings(Device, &idle);
}

// Failures of the idle and wake settings are only traced, and the device goes on without them. A
// failed D3cold interface query is returned to the caller.
NTSTATUS MhiSetPowerPolicy(WDFDEVICE Device, PDEVICE_CONTEXT Context) {
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    NTSTATUS status;

    status = MhiAssignIdle(Device, 60000);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "S0-idle settings failed %!STATUS!", status);
    }
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    // `PowerDeviceMaximum` names no fixed Dx state: the framework takes the one the bus driver
    // reports for the system sleep state.
    wake.DxState = PowerDeviceMaximum;
    wake.UserControlOfWakeSettings = WakeAllowUserControl;
    wake.Enabled = WdfTrue;
    // The device is not armed merely because a child is, and the framework passes no wake on to
    // children. For a wake from S0, `MhiEvtDeviceWakeFromS0Triggered` tells them itself.
    wake.ArmForWakeIfChildrenAreArmedForWake = FALSE;
    wake.IndicateChildWakeOnParentWake = FALSE;
    status = WdfDeviceAssignSxWakeSettings(Device, &wake);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "wake settings failed %!STATUS!", status);
    }
    status =
        WdfFdoQueryForInterface(Device, &GUID_D3COLD_SUPPORT_INTERFACE, (PINTERFACE)&Context->D3ColdInterface,
                                sizeof(D3COLD_SUPPORT_INTERFACE), 1, NULL);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "D3cold interface query failed %!STATUS!", status);
        return status;
    }
    // The interface may be filled in without this routine, hence the check. The call permits
    // D3cold at the bus and goes with `ExcludeD3Cold` being false in the idle settings.
    if (Context->D3ColdInterface.SetD3ColdSupport != NULL) {
        Context->D3ColdInterface.SetD3ColdSupport(Context->D3ColdInterface.Context, TRUE);
    }
    return STATUS_SUCCESS;
}

// The name of a framework device power state for the traces: D0 to D3, and D3Final for the state
// before the first start and after the last stop.
static PCSTR MhiPowerStateName(WDF_POWER_DEVICE_STATE State) {
    switch (State) {
        case WdfPowerDeviceD0:
            return "D0";
        case WdfPowerDeviceD1:
            return "D1";
        case WdfPowerDeviceD2:
            return "D2";
        case WdfPowerDeviceD3:
            return "D3";
        case WdfPowerDeviceD3Final:
            return "D3Final";
        default:
            return "an unknown state";
    }
}

// Runs before the interrupts are connected, so it only records the power state and settles the
// power-framework side; MHI itself is resumed in the post-interrupts callback. It returns success
// on every path: a failed registration is traced and, as `PoFxRegistered` stays 0, tried again at
// the next D0 entry.
NTSTATUS MhiEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    BOOLEAN reportPoweredOn = FALSE;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! entry from %s",
                MhiPowerStateName(PreviousState));
    // For the trace only: 0 means equal, 1 a different state or no controller, -1 a link that is
    // down. `MhiResumeAtD0Entry` reads the status again and acts on it.
    LONG compare = MhiCompareDeviceState(context->DeviceIndex);
    if (compare != 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                    "module state differs from the recorded one (%d)", compare);
    }
    // D0 must be recorded before the pending flag is tested below. A directed power-up that came
    // earlier left the flag for this callback; one that comes later sees D0 and reports by itself.
    // Either way there is one report.
    MhiOsAcquireSpinLock(&context->PowerLock);
    context->PowerState = WdfPowerDeviceD0;
    MhiOsReleaseSpinLock(&context->PowerLock);
    if (context->DirectedPowerEnabled == 0) {
        return STATUS_SUCCESS;
    }
    // The registration outlives D3: later D0 entries skip this block until `MhiPoFxUnregister`
    // clears the flag.
    if (context->PoFxRegistered == 0) {
        PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(Device);
        if (pdo == NULL) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                        "no physical device object: no power-framework registration");
        } else {
            PO_FX_DEVICE fx;
            PO_FX_COMPONENT_IDLE_STATE idleState;
            POHANDLE handle = NULL;
            RtlZeroMemory(&fx, sizeof(fx));
            RtlZeroMemory(&idleState, sizeof(idleState));
            idleState.TransitionLatency = 0;
            idleState.ResidencyRequirement = 0;
            idleState.NominalPower = PO_FX_UNKNOWN_POWER;
            // Version 3 of the structure is the one that carries the directed power-down and
            // power-up callbacks.
            fx.Version = PO_FX_VERSION_V3;
            fx.Flags = 0;
            fx.DirectedPowerDownCallback = MhiDirectedPowerDown;
            fx.DirectedPowerUpCallback = MhiDirectedPowerUp;
            fx.DirectedFxTimeoutInSeconds = 0;
            fx.DeviceContext = Device;
            // One component with the single state F0, so the component has no deeper idle state to
            // enter. `PO_FX_DEVICE` has room for one component; a second would need a larger
            // buffer than this local variable.
            fx.ComponentCount = 1;
            fx.Components[0].DeepestWakeableIdleState = 0;
            fx.Components[0].IdleStateCount = 1;
            fx.Components[0].IdleStates = &idleState;
            NTSTATUS status = PoFxRegisterDevice(pdo, &fx, &handle);
            if (NT_SUCCESS(status)) {
                // Handle and flag change together under the lock, so whoever sees `PoFxRegistered`
                // set also reads a valid handle.
                MhiOsAcquireSpinLock(&context->PowerLock);
                context->PoFxHandle = handle;
                context->PoFxRegistered = 1;
                MhiOsReleaseSpinLock(&context->PowerLock);
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                            "power-framework registration failed %!STATUS!", status);
            }
        }
    }
    MhiOsAcquireSpinLock(&context->PowerLock);
    if (context->PoweredOnReportPending == 1 && context->PoFxRegistered) {
        context->PoweredOnReportPending = 0;
        reportPoweredOn = TRUE;
    }
    POHANDLE handle = context->PoFxHandle;
    MhiOsReleaseSpinLock(&context->PowerLock);
    // Reported after the release: the directed-power callbacks take `PowerLock` too, and a spin
    // lock cannot be taken twice by the same thread.
    if (reportPoweredOn) {
        PoFxReportDevicePoweredOn(handle);
    }
    return STATUS_SUCCESS;
}

// `D0Entered` is set first because `MhiResumeAtD0Entry` requests M0 from READY only when it reads
// 1. `MhiEvtDeviceD0Entry` has already stored D0 (value 1) in `PowerState`, which the resume
// copies to the controller. The result is only traced, so a failed resume does not fail the
// power-up; the resume notifies clients or fails the device itself.
NTSTATUS MhiEvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    UNREFERENCED_PARAMETER(PreviousState);
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    MhiOsWriteUchar(&context->D0Entered, 1);
    LONG result = MhiResumeAtD0Entry(context->DeviceIndex);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!: MHI resume %d", result);
    return STATUS_SUCCESS;
}

// M3 is requested while interrupts are still connected, since `MhiEnterM3` waits up to 5 seconds
// for the module's M3 to be recorded. It is given D3 whatever the target; the stored value 4 lies
// in the range 2 to 4 by which the next resume recognises a return from low power.
NTSTATUS MhiEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! to %s", MhiPowerStateName(TargetState));
    MhiStopTimers(context->Controller);
    MhiEnterM3(context->DeviceIndex, PowerDeviceD3);
    MhiOsWriteUchar(&context->D0Entered, 0);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    BOOLEAN complete = FALSE;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! to %s", MhiPowerStateName(TargetState));
    MhiOsAcquireSpinLock(&context->PowerLock);
    context->PowerState = TargetState;
    // Claiming the pending power-down under the lock keeps `MhiPoFxUnregister` from completing it
    // as well. A request that arrives after `PowerState` has left D0 is completed by
    // `MhiDirectedPowerDown` itself.
    if (context->DirectedPowerEnabled == 1 && context->DirectedPowerDownPending == 1 &&
        context->CompleteDirectedPowerDown != NULL && context->PoFxRegistered) {
        context->DirectedPowerDownPending = 0;
        complete = TRUE;
    }
    POHANDLE handle = context->PoFxHandle;
    MhiOsReleaseSpinLock(&context->PowerLock);
    if (complete) {
        context->CompleteDirectedPowerDown(handle);
    }
    return STATUS_SUCCESS;
}

// Outside D0 the request is completed at once. In D0 it is only marked pending, the device is made
// to idle, and `MhiEvtDeviceD0Exit` completes it later; success returned here therefore does not
// mean that the device is down.
NTSTATUS MhiDirectedPowerDown(PVOID Context, ULONG Flags) {
    PDEVICE_CONTEXT context = MhiContextOf(Context);
    BOOLEAN completeNow = FALSE;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! flags 0x%08X", Flags);
    if (context->DirectedPowerEnabled == 0) {
        return STATUS_SUCCESS;
    }
    MhiOsAcquireSpinLock(&context->PowerLock);
    if (context->PowerState != WdfPowerDeviceD0) {
        completeNow = context->CompleteDirectedPowerDown != NULL && context->PoFxRegistered;
    } else {
        context->DirectedPowerDownPending = 1;
    }
    POHANDLE handle = context->PoFxHandle;
    MhiOsReleaseSpinLock(&context->PowerLock);
    if (completeNow) {
        context->CompleteDirectedPowerDown(handle);
        return STATUS_SUCCESS;
    }
    if (context->PowerState == WdfPowerDeviceD0) {
        MhiStopTimers(context->Controller);
        // The short time-out is set before `MhiAllowIdle` drops the driver's reference, so that
        // the idle period starts with 1 ms instead of the usual minute. If setting it fails, the
        // reference is dropped all the same.
        NTSTATUS status = MhiAssignIdle((WDFDEVICE)Context, 1);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                        "idle settings for directed power-down failed %!STATUS!", status);
        }
        MhiAllowIdle(context->Controller);
    }
    return STATUS_SUCCESS;
}

NTSTATUS MhiDirectedPowerUp(PVOID Context, ULONG Flags) {
    PDEVICE_CONTEXT context = MhiContextOf(Context);
    BOOLEAN reportNow = FALSE;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! flags 0x%08X", Flags);
    if (context->DirectedPowerEnabled == 0) {
        return STATUS_SUCCESS;
    }
    MhiOsAcquireSpinLock(&context->PowerLock);
    if (context->PowerState == WdfPowerDeviceD0) {
        reportNow = context->PoFxRegistered;
    } else {
        // Set before `MhiHoldPower` below, which starts the power-up without waiting for it: the
        // D0 entry that follows finds the flag and makes the report.
        context->PoweredOnReportPending = 1;
    }
    POHANDLE handle = context->PoFxHandle;
    MhiOsReleaseSpinLock(&context->PowerLock);
    if (reportNow) {
        PoFxReportDevicePoweredOn(handle);
    } else {
        MhiHoldPower(context->Controller);
    }
    return STATUS_SUCCESS;
}

// Clears the registration under the lock, so a second call finds no handle and does nothing. A
// power-down still pending is completed before `PoFxUnregisterDevice`, after which the handle must
// not be used.
VOID MhiPoFxUnregister(PDEVICE_CONTEXT Context) {
    BOOLEAN completePending = FALSE;
    MhiOsAcquireSpinLock(&Context->PowerLock);
    POHANDLE handle = Context->PoFxRegistered ? Context->PoFxHandle : NULL;
    if (handle != NULL && Context->DirectedPowerDownPending && Context->CompleteDirectedPowerDown != NULL) {
        completePending = TRUE;
    }
    Context->DirectedPowerDownPending = 0;
    Context->PoFxRegistered = 0;
    Context->PoFxHandle = NULL;
    MhiOsReleaseSpinLock(&Context->PowerLock);
    if (completePending) {
        Context->CompleteDirectedPowerDown(handle);
    }
    if (handle != NULL) {
        PoFxUnregisterDevice(handle);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "power-framework registration withdrawn");
    }
}

NTSTATUS MhiEvtDeviceSelfManagedIoInit(WDFDEVICE Device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
    MhiHoldPower(MhiGetDeviceContext(Device)->Controller);
    return STATUS_SUCCESS;
}

// After an idle power-down `IdleAllowed` is still 1, so the reference dropped then is taken again
// here, and the device stays in D0 until idling is next allowed. If it is 0, the reference is
// already held and nothing happens.
NTSTATUS MhiEvtDeviceSelfManagedIoRestart(WDFDEVICE Device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
    MhiHoldPower(MhiGetDeviceContext(Device)->Controller);
    return STATUS_SUCCESS;
}

// The framework calls this before the D0-exit callbacks, which repeat both steps. Once M3 is
// recorded, the second `MhiEnterM3` finds neither state M0 nor a request for it and returns
// without another M3 request.
NTSTATUS MhiEvtDeviceSelfManagedIoSuspend(WDFDEVICE Device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
    MhiStopTimers(context->Controller);
    MhiEnterM3(context->DeviceIndex, PowerDeviceD3);
    return STATUS_SUCCESS;
}

VOID MhiEvtDeviceSelfManagedIoFlush(WDFDEVICE Device) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
}

VOID MhiEvtDeviceSelfManagedIoCleanup(WDFDEVICE Device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
    // The last callback before the FDO's objects are deleted: from here on the engine's workers and
    // timers use none of its framework handles (its timers, work item, the device itself).
    MhiDetachDevice(Device, TRUE);
}

// Only leaves a mark for other threads to read; the teardown comes with the later removal
// callbacks.
VOID MhiEvtDeviceSurpriseRemoval(WDFDEVICE Device) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
    MhiOsWriteUchar(&MhiGetDeviceContext(Device)->SurpriseRemoved, 1);
}

NTSTATUS MhiEvtDeviceQueryStop(WDFDEVICE Device) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                "%!FUNC!: the device is never stopped for rebalancing");
    // A failing status makes the framework refuse the query, so the device stays started and keeps
    // its resources.
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS MhiEvtDeviceArmWakeFromS0(WDFDEVICE Device) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
    return STATUS_SUCCESS;
}

VOID MhiEvtDeviceDisarmWakeFromS0(WDFDEVICE Device) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
}

VOID MhiEvtDeviceWakeFromS0Triggered(WDFDEVICE Device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
    // A non-zero result is only traced, as this callback has no status to return.
    if (context->Controller != NULL && MhiOsIndicateWakeToChildren(context->Controller) != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "wake not indicated to every child");
    }
}

NTSTATUS MhiEvtDeviceArmWakeFromSx(WDFDEVICE Device) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
    return STATUS_SUCCESS;
}

VOID MhiEvtDeviceDisarmWakeFromSx(WDFDEVICE Device) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
}

VOID MhiEvtDeviceWakeFromSxTriggered(WDFDEVICE Device) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC!");
}
